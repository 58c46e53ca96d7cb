#!/usr/bin/env bash
# Lays the source of ENet 1.3.18, with the project's patch applied, into DEST/source
# (a folder of a build tree), for the build to link into the server, its tests and
# benchmarks in place of the system's libenet. The source is the upstream tarball of
# Debian's enet source package, from trixie: the registry this project reaches does
# not serve the tarball of bookworm's 1.3.17. scripts/debian-source.sh says how it is
# fetched and checked.
#
# Usage: fetch-source.sh DEST
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/../debian-source.sh"
lay_debian_source ENet trixie enet 1.3.18+ds-1 enet_1.3.18+ds.orig.tar.xz \
  f1ba5f8aaf253cb19b9545031450bf74122f151435998259ca978808e9e4fec3 "$HERE/enet.patch" "$@"
