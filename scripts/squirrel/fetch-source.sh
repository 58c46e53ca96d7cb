#!/usr/bin/env bash
# Lays the source of Squirrel 3.1, with the project's patch applied, into DEST/source
# (a folder of a build tree), for the build to compile into the server. The source is
# the upstream tarball of Debian's squirrel3 source package (bullseye: Squirrel 3 is not
# packaged for bookworm); scripts/debian-source.sh says how it is fetched and checked.
#
# Usage: fetch-source.sh DEST
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/../debian-source.sh"
lay_debian_source Squirrel bullseye squirrel3 3.1-8 squirrel3_3.1.orig.tar.gz \
  51942b8638a97b673e34ecf3ca50304996fa99bbdbfa7fe93d9744e6769b2f95 "$HERE/squirrel3.patch" "$@"
