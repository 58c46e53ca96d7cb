#!/usr/bin/env bash
# Installs what is missing, builds the server and runs it from ./run, on the bundled
# default server.xml and example resources (kept across runs once copied there).
# Stop it with `quit` on its console or Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRIN_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)" --target ZelvoServer

RUN_DIR=${RUN_DIR:-run}
mkdir -p "$RUN_DIR"
# Copied beside and renamed over: a server still running from the old program
# keeps it (writing into a running program fails with "Text file busy").
cp "$BUILD_DIR/Server/ZelvoServer" "$RUN_DIR/.ZelvoServer.new.$$"
mv -f "$RUN_DIR/.ZelvoServer.new.$$" "$RUN_DIR/ZelvoServer"
[ -f "$RUN_DIR/server.xml" ] || cp Server/default/server.xml "$RUN_DIR/server.xml"
if [ -d Server/default/resources ]; then
  mkdir -p "$RUN_DIR/resources"
  cp -rn Server/default/resources/. "$RUN_DIR/resources/"
fi

cd "$RUN_DIR"
exec ./ZelvoServer "$@"
