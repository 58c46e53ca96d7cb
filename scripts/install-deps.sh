#!/usr/bin/env bash
# Brings every build, test and run dependency of the server onto a Debian 12 machine.
# Safe to run again: it returns at once when everything is already installed.
set -euo pipefail

export DEBIAN_FRONTEND=noninteractive

PACKAGES=(
  build-essential cmake pkg-config git ca-certificates curl tar
  clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libmozjs-102-dev
  liblua5.3-dev
  libenet-dev
  libwebsockets-dev
  libcurl4-openssl-dev
  libssl-dev
  zlib1g-dev
  libpng-dev
  libtinyxml-dev
  libcrypt-dev
)

SQUIRREL_PACKAGES=(libsquirrel3-0 libsquirrel-dev)
SQUIRREL_SUITE=bullseye

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${PACKAGES[@]}" "${SQUIRREL_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "install-deps: installing ${missing[*]}"

$SUDO apt-get update -qq
apt_missing=()
for p in "${missing[@]}"; do
  case " ${SQUIRREL_PACKAGES[*]} " in *" $p "*) ;; *) apt_missing+=("$p");; esac
done
if [ ${#apt_missing[@]} -gt 0 ]; then
  $SUDO apt-get install -y -qq --no-install-recommends "${apt_missing[@]}"
fi

# Squirrel 3 is not packaged for bookworm: fetch the bullseye packages with a private
# apt configuration (own sources list and state folders; the system's sources stay as they are).
need_sq=0
for p in "${SQUIRREL_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then need_sq=1; fi
done
if [ $need_sq -eq 1 ]; then
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  mkdir -p "$tmp/lists/partial" "$tmp/cache/archives/partial" "$tmp/parts" "$tmp/debs"
  echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian ${SQUIRREL_SUITE} main" > "$tmp/sources.list"
  APTOPTS=(-o "APT::Sandbox::User=root" -o "Dir::Etc::SourceList=$tmp/sources.list" -o "Dir::Etc::SourceParts=$tmp/parts"
           -o "Dir::State::Lists=$tmp/lists" -o "Dir::Cache=$tmp/cache"
           -o "Dir::State::status=/var/lib/dpkg/status" -o "APT::Get::List-Cleanup=0")
  apt-get "${APTOPTS[@]}" update -qq
  (cd "$tmp/debs" && apt-get "${APTOPTS[@]}" download "${SQUIRREL_PACKAGES[@]}")
  $SUDO dpkg -i "$tmp"/debs/*.deb
fi
