# Sourced by the fetch scripts: argument checks, the stamp test and a private
# apt set-up under the destination directory, so that the system's apt
# configuration and state stay untouched.
#
#   apt_private_setup KIND OUTPUT PACKAGE DESTDIR [VERSION]
#
# KIND is "deb" or "deb-src" (the source list line), OUTPUT the directory
# below DESTDIR whose presence with a matching stamp means "already done".
# Sets dest, package, version, spec, stamp, want, mirror, suite and
# apt_opts, and exits the calling script when the stamp matches: the stamp
# names the package, the version asked for and the digest of its pins
# (tools/deps-pin.sh), so a changed pin fetches and unpacks again.
#
# Environment: QV_DEBIAN_MIRROR (default http://deb.debian.org/debian),
# QV_DEBIAN_SUITE (default: the running system's code name, else bookworm).

apt_private_setup() {
  local kind=$1 output=$2
  shift 2
  if [ $# -lt 2 ] || [ $# -gt 3 ]; then
    echo "usage: $0 PACKAGE DESTDIR [VERSION]" >&2
    exit 2
  fi
  package=$1
  dest=$2
  version=${3:-}

  mkdir -p "$dest"
  dest=$(cd "$dest" && pwd)
  stamp="$dest/.fetched"
  want="$package ${version:-any} pins $("$(dirname "${BASH_SOURCE[0]}")/deps-pin.sh" digest "$package")"
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ] && [ -d "$dest/$output" ]; then
    exit 0
  fi

  mirror=${QV_DEBIAN_MIRROR:-http://deb.debian.org/debian}
  suite=${QV_DEBIAN_SUITE:-}
  if [ -z "$suite" ] && [ -r /etc/os-release ]; then
    suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  fi
  suite=${suite:-bookworm}
  local keyring=/usr/share/keyrings/debian-archive-keyring.gpg

  local state="$dest/apt"
  mkdir -p "$state/lists/partial" "$state/cache/archives/partial" "$state/parts"
  local signed=""
  [ -r "$keyring" ] && signed="[signed-by=$keyring] "
  # An index read from another mirror or suite is dropped with its list.
  local line="$kind ${signed}$mirror $suite main"
  if [ "$(cat "$state/sources.list" 2>/dev/null)" != "$line" ]; then
    rm -rf "$state/lists"
    mkdir -p "$state/lists/partial"
    echo "$line" >"$state/sources.list"
  fi

  apt_opts=(
    -o "Dir::Etc::SourceList=$state/sources.list"
    -o "Dir::Etc::SourceParts=$state/parts"
    -o "Dir::State::Lists=$state/lists"
    -o "Dir::Cache=$state/cache"
    -o "APT::Sandbox::User=root"
    -qq
  )

  apt_index=Packages
  [ "$kind" = "deb-src" ] && apt_index=Sources
  apt_state=$state

  spec=$package
  if [ -n "$version" ]; then spec="$package=$version"; fi
}

# Fetches the index the first time a download needs it; a cached download
# that matches its pins needs none, so that configure also works offline.
apt_private_index() {
  if ! ls "$apt_state/lists/"*"$apt_index"* >/dev/null 2>&1; then
    echo "-- Reading the package index ($apt_index) of $mirror $suite"
    apt-get "${apt_opts[@]}" update
  fi
}

# One line before a download: what, from where, how large. Reads apt's
# "'URI' FILE SIZE DIGEST" lines (--print-uris).
apt_private_announce() {
  local what=$1 uris=$2
  echo "$uris" | sed "s/'//g" | awk -v what="$what" '
    NF >= 3 { n++; size += $3; uri = $1 }
    END {
      from = uri
      if (n > 1) { sub(/[^\/]*$/, "", from); from = from " (" n " files)" }
      if (size >= 1048576) s = sprintf("%.1f MiB", size / 1048576)
      else if (size >= 1024) s = sprintf("%.1f KiB", size / 1024)
      else s = size " bytes"
      printf "-- Fetching %s from %s, %s\n", what, from, s
    }'
}
