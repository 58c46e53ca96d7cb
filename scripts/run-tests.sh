#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test. Any sanitizer report fails the run.
# A server built without sanitizers is built beside it for the one case that runs
# the server under an address-space limit, which leaves AddressSanitizer no room.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${BUILD_DIR:-build-test}
JOBS=${JOBS:-$(nproc)}

PLAIN_DIR="$BUILD_DIR-plain"

./scripts/install-deps.sh "$BUILD_DIR" "$PLAIN_DIR"

cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Debug -DTAVRIN_SANITIZE=ON -DTAVRIN_BUILD_TESTS=ON >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS"
cmake -S . -B "$PLAIN_DIR" -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BUILD_TESTS=OFF >/dev/null
cmake --build "$PLAIN_DIR" -j "$JOBS" --target ZelvoServer
export TAVRIN_PLAIN_SERVER="$PWD/$PLAIN_DIR/Server/ZelvoServer"

export ASAN_OPTIONS="detect_leaks=1:strict_init_order=1:check_initialization_order=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

cd "$BUILD_DIR"
ctest --output-on-failure --no-tests=error -j "$JOBS" </dev/null
