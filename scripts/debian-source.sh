# Sourced by the fetch-source.sh of each library the project builds from Debian's
# source packages with a patch of its own (scripts/squirrel, scripts/enet).
#
# lay_debian_source NAME SUITE PACKAGE VERSION TARBALL TARBALL_SHA256 PATCH DEST
# lays the upstream source of PACKAGE=VERSION, with PATCH applied, into
# DEST/source (a folder of a build tree); DEST is the one argument the calling
# script was given. The tarball is fetched with a private
# apt configuration (its own sources list and state folders under DEST/apt): the
# machine's apt sources and packages stay as they are. It is checked against the
# hash in the suite's signed index and against TARBALL_SHA256, and kept in
# DEST/download (the index is not kept); a DEST whose source already carries this
# tarball and this patch is left as it is, without asking the network. Debian's
# packaging (.dsc, .debian.tar.*) is not used: the build compiles the library
# itself, and the registry this project reaches does not serve those files.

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

lay_debian_source() {
  local name=$1 suite=$2 package=$3 version=$4 tarball_name=$5 tarball_sha256=$6 patch=$7
  if [ $# -ne 8 ]; then
    echo "usage: $0 DEST" >&2
    return 2
  fi
  local dest_arg=$8
  mkdir -p "$dest_arg"
  local dest
  dest=$(cd "$dest_arg" && pwd)

  local stamp
  stamp="$tarball_sha256 $(sha256sum < "$patch" | cut -d' ' -f1)"
  if [ -f "$dest/source/.stamp" ] && [ "$(cat "$dest/source/.stamp")" = "$stamp" ]; then
    return 0
  fi

  local tarball=$dest/download/$tarball_name
  if ! echo "$tarball_sha256  $tarball" | sha256sum -c --status 2>/dev/null; then
    local source_line
    if ! source_line=$(system_debian_source); then
      echo "fetch-source: cannot find the Debian source in this machine's apt configuration" >&2
      return 1
    fi
    local mirror=${source_line%%$'\t'*}
    local keyring=${source_line#*$'\t'}
    local options=""
    if [ -n "$keyring" ]; then options="[signed-by=$keyring] "; fi
    local apt_dir=$dest/apt
    mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/parts" "$dest/download"
    echo "deb-src ${options}${mirror} ${suite} main" > "$apt_dir/sources.list"
    local APTOPTS=(-o "APT::Sandbox::User=root" -o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=$apt_dir/parts"
             -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
             -o "Dir::State::status=/var/lib/dpkg/status" -o "APT::Get::List-Cleanup=0")
    echo "fetch-source: fetching $tarball_name of $package $version ($suite)"
    apt-get "${APTOPTS[@]}" update -qq
    # Each file of the source package: 'URI' name size SHA256:hash, from the signed index.
    local line uri hash
    line=$(apt-get "${APTOPTS[@]}" source --print-uris -qq "$package=$version" | awk -v f="$tarball_name" '$2 == f')
    uri=$(echo "$line" | awk '{ gsub("\047", "", $1); print $1 }')
    hash=$(echo "$line" | awk '{ print $4 }')
    if [ -z "$uri" ] || [ "$hash" != "SHA256:$tarball_sha256" ]; then
      echo "fetch-source: the $suite index does not list $tarball_name with the expected hash (${hash:-none})" >&2
      return 1
    fi
    rm -f "$tarball.part"
    /usr/lib/apt/apt-helper "${APTOPTS[@]}" download-file "$uri" "$tarball.part" "$hash"
    mv "$tarball.part" "$tarball"
    rm -rf "$apt_dir"
  fi

  rm -rf "$dest/source.new"
  mkdir -p "$dest/source.new"
  # tar finds the compression (gzip, xz) itself.
  tar -xf "$tarball" -C "$dest/source.new" --strip-components=1
  patch -d "$dest/source.new" -p1 --quiet --forward --no-backup-if-mismatch < "$patch"
  echo "$stamp" > "$dest/source.new/.stamp"
  rm -rf "$dest/source"
  mv "$dest/source.new" "$dest/source"
  echo "fetch-source: $name source ready in $dest/source"
}
