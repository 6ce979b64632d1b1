# Sourced by the fetch scripts: argument checks, the stamp test and a private
# apt set-up under the destination directory, so that the system's apt
# configuration and state stay untouched.
#
#   apt_private_setup KIND OUTPUT PACKAGE DESTDIR [VERSION]
#
# KIND is "deb" or "deb-src" (the source list line), OUTPUT the directory
# below DESTDIR whose presence with a matching stamp means "already done".
# Sets dest, package, version, spec, stamp, want and apt_opts, fetches the
# index once, and exits the calling script when the stamp matches.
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
  want="$package ${version:-any}"
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ] && [ -d "$dest/$output" ]; then
    exit 0
  fi

  local mirror=${QV_DEBIAN_MIRROR:-http://deb.debian.org/debian}
  local suite=${QV_DEBIAN_SUITE:-}
  if [ -z "$suite" ] && [ -r /etc/os-release ]; then
    suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  fi
  suite=${suite:-bookworm}
  local keyring=/usr/share/keyrings/debian-archive-keyring.gpg

  local state="$dest/apt"
  mkdir -p "$state/lists/partial" "$state/cache/archives/partial" "$state/parts"
  local signed=""
  [ -r "$keyring" ] && signed="[signed-by=$keyring] "
  echo "$kind ${signed}$mirror $suite main" >"$state/sources.list"

  apt_opts=(
    -o "Dir::Etc::SourceList=$state/sources.list"
    -o "Dir::Etc::SourceParts=$state/parts"
    -o "Dir::State::Lists=$state/lists"
    -o "Dir::Cache=$state/cache"
    -o "APT::Sandbox::User=root"
    -qq
  )

  # The index is fetched once; a later package of the same build reuses it.
  local index=Packages
  [ "$kind" = "deb-src" ] && index=Sources
  if ! ls "$state/lists/"*"$index"* >/dev/null 2>&1; then
    apt-get "${apt_opts[@]}" update
  fi

  spec=$package
  if [ -n "$version" ]; then spec="$package=$version"; fi
}
