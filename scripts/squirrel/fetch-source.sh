#!/usr/bin/env bash
# Lays the source of Squirrel 3.1, with the project's patch applied, into DEST/source
# (a folder of a build tree), for the build to compile into the server. The source is
# the upstream tarball of Debian's squirrel3 source package (bullseye: Squirrel 3 is not
# packaged for bookworm), fetched with a private apt configuration (its own sources
# list and state folders under DEST/apt): the machine's apt sources and packages stay
# as they are. The tarball is checked against the hash in the suite's signed index and
# against the one below, and kept in DEST/download (the index is not kept); a DEST whose source already carries
# this tarball and this patch is left as it is, without asking the network. Debian's
# packaging of it (.dsc, .debian.tar.xz) is not used: the build compiles the library
# itself, and the registry this project reaches does not serve those files.
#
# Usage: fetch-source.sh DEST
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 DEST" >&2
  exit 2
fi
mkdir -p "$1"
DEST=$(cd "$1" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
PATCH=$HERE/squirrel3.patch

SUITE=bullseye
PACKAGE=squirrel3
VERSION=3.1-8
TARBALL=squirrel3_3.1.orig.tar.gz
TARBALL_SHA256=51942b8638a97b673e34ecf3ca50304996fa99bbdbfa7fe93d9744e6769b2f95

stamp="$TARBALL_SHA256 $(sha256sum < "$PATCH" | cut -d' ' -f1)"
if [ -f "$DEST/source/.stamp" ] && [ "$(cat "$DEST/source/.stamp")" = "$stamp" ]; then
  exit 0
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

tarball=$DEST/download/$TARBALL
if ! echo "$TARBALL_SHA256  $tarball" | sha256sum -c --status 2>/dev/null; then
  if ! source_line=$(system_debian_source); then
    echo "fetch-source: cannot find the Debian source in this machine's apt configuration" >&2
    exit 1
  fi
  mirror=${source_line%%$'\t'*}
  keyring=${source_line#*$'\t'}
  options=""
  if [ -n "$keyring" ]; then options="[signed-by=$keyring] "; fi
  apt_dir=$DEST/apt
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/parts" "$DEST/download"
  echo "deb-src ${options}${mirror} ${SUITE} main" > "$apt_dir/sources.list"
  APTOPTS=(-o "APT::Sandbox::User=root" -o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=$apt_dir/parts"
           -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
           -o "Dir::State::status=/var/lib/dpkg/status" -o "APT::Get::List-Cleanup=0")
  echo "fetch-source: fetching $TARBALL of $PACKAGE $VERSION ($SUITE)"
  apt-get "${APTOPTS[@]}" update -qq
  # Each file of the source package: 'URI' name size SHA256:hash, from the signed index.
  line=$(apt-get "${APTOPTS[@]}" source --print-uris -qq "$PACKAGE=$VERSION" | awk -v f="$TARBALL" '$2 == f')
  uri=$(echo "$line" | awk '{ gsub("\047", "", $1); print $1 }')
  hash=$(echo "$line" | awk '{ print $4 }')
  if [ -z "$uri" ] || [ "$hash" != "SHA256:$TARBALL_SHA256" ]; then
    echo "fetch-source: the $SUITE index does not list $TARBALL with the expected hash (${hash:-none})" >&2
    exit 1
  fi
  rm -f "$tarball.part"
  /usr/lib/apt/apt-helper "${APTOPTS[@]}" download-file "$uri" "$tarball.part" "$hash"
  mv "$tarball.part" "$tarball"
  rm -rf "$apt_dir"
fi

rm -rf "$DEST/source.new"
mkdir -p "$DEST/source.new"
tar -xzf "$tarball" -C "$DEST/source.new" --strip-components=1
patch -d "$DEST/source.new" -p1 --quiet --forward --no-backup-if-mismatch < "$PATCH"
echo "$stamp" > "$DEST/source.new/.stamp"
rm -rf "$DEST/source"
mv "$DEST/source.new" "$DEST/source"
echo "fetch-source: Squirrel source ready in $DEST/source"
