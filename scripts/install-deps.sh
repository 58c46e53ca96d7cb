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

# The Debian source this machine's apt already uses for its own release, as
# "URI<TAB>Signed-By" (Signed-By may be empty): read from the deb822 .sources
# files and the one-line lists, the first enabled "deb" entry with the release's
# suite and the main component.
system_debian_source() {
  local codename
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  [ -n "$codename" ] || return 1
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk -v suite="$codename" '
      function flush() {
        if (types ~ /(^| )deb( |$)/ && (" " suites " ") ~ (" " suite " ") && (" " comps " ") ~ / main / && enabled != "no" && uris != "") {
          split(uris, u, " "); printf "%s\t%s\n", u[1], signed; found = 1; exit
        }
        types = uris = suites = comps = signed = enabled = ""
      }
      /^[ \t]*$/ { flush(); next }
      /^#/ { next }
      /^[A-Za-z-]+:/ {
        key = tolower($1); sub(/:$/, "", key); val = $0; sub(/^[^:]*:[ \t]*/, "", val)
        if (key == "types") types = val; else if (key == "uris") uris = val
        else if (key == "suites") suites = val; else if (key == "components") comps = val
        else if (key == "enabled") enabled = tolower(val)
        else if (key == "signed-by" && val ~ /^\//) signed = val
      }
      END { if (!found) flush() }
    ' "$f" | head -n1 | grep . && return 0
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk -v suite="$codename" '
      $1 == "deb" {
        signed = ""; i = 2
        if ($2 ~ /^\[/) {
          while (i <= NF) { if ($i ~ /^\[?signed-by=/) { signed = $i; sub(/^\[?signed-by=/, "", signed); sub(/\]$/, "", signed) }
                            if ($i ~ /\]$/) { i++; break } ; i++ }
        }
        uri = $i; s = $(i + 1)
        if (s != suite) next
        for (j = i + 2; j <= NF; j++) if ($j == "main") { printf "%s\t%s\n", uri, signed; exit }
      }
    ' "$f" | head -n1 | grep . && return 0
  done
  return 1
}

# Squirrel 3 is not packaged for bookworm: fetch the bullseye packages with a private
# apt configuration (own sources list and state folders; the system's sources stay as
# they are), from the same Debian mirror and keyring the system uses, only the suite changed.
need_sq=0
for p in "${SQUIRREL_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then need_sq=1; fi
done
if [ $need_sq -eq 1 ]; then
  if ! source_line=$(system_debian_source); then
    echo "install-deps: cannot find the Debian source in this machine's apt configuration" >&2
    exit 1
  fi
  mirror=${source_line%%$'\t'*}
  keyring=${source_line#*$'\t'}
  options=""
  if [ -n "$keyring" ]; then options="[signed-by=$keyring] "; fi
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  mkdir -p "$tmp/lists/partial" "$tmp/cache/archives/partial" "$tmp/parts" "$tmp/debs"
  echo "deb ${options}${mirror} ${SQUIRREL_SUITE} main" > "$tmp/sources.list"
  APTOPTS=(-o "APT::Sandbox::User=root" -o "Dir::Etc::SourceList=$tmp/sources.list" -o "Dir::Etc::SourceParts=$tmp/parts"
           -o "Dir::State::Lists=$tmp/lists" -o "Dir::Cache=$tmp/cache"
           -o "Dir::State::status=/var/lib/dpkg/status" -o "APT::Get::List-Cleanup=0")
  apt-get "${APTOPTS[@]}" update -qq
  (cd "$tmp/debs" && apt-get "${APTOPTS[@]}" download "${SQUIRREL_PACKAGES[@]}")
  $SUDO dpkg -i "$tmp"/debs/*.deb
fi
