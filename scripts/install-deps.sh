#!/usr/bin/env bash
# Brings every build, test and run dependency of the server onto a Debian 12 machine.
# Safe to run again: it returns at once when everything is already installed.
#
# Usage: install-deps.sh [BUILD_DIR...]
# Squirrel and ENet are not taken from system packages: the server is linked against
# each built from Debian's source package with the project's patch (scripts/squirrel,
# scripts/enet). For each build tree named, their patched sources are laid into
# BUILD_DIR/squirrel3 and BUILD_DIR/enet (the build's configuration does the same for
# a build tree that lacks them).
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)

export DEBIAN_FRONTEND=noninteractive

PACKAGES=(
  build-essential cmake pkg-config git ca-certificates curl tar xz-utils patch
  clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libmozjs-102-dev
  liblua5.3-dev
  libwebsockets-dev
  libcurl4-openssl-dev
  libssl-dev
  zlib1g-dev
  libpng-dev
  libtinyxml-dev
  libcrypt-dev
  libfaketime
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

for build_dir in "$@"; do
  "$HERE/squirrel/fetch-source.sh" "$build_dir/squirrel3"
  "$HERE/enet/fetch-source.sh" "$build_dir/enet"
done
