#!/usr/bin/env bash
# Fetches and unpacks one Debian source package into a directory of the build
# tree, for third-party code the build compiles but the repository never holds.
#
#   tools/fetch-source.sh PACKAGE DESTDIR [VERSION]
#
# The unpacked tree ends up in DESTDIR/src (Debian's patches applied). apt
# runs with a private source list, package lists and cache under DESTDIR, so
# the system's apt configuration and state stay untouched. A second run with
# the same package and version only checks the stamp and returns.
#
# Environment: QV_DEBIAN_MIRROR (default http://deb.debian.org/debian),
# QV_DEBIAN_SUITE (default: the running system's code name, else bookworm).
set -euo pipefail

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
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ] && [ -d "$dest/src" ]; then
  exit 0
fi

mirror=${QV_DEBIAN_MIRROR:-http://deb.debian.org/debian}
suite=${QV_DEBIAN_SUITE:-}
if [ -z "$suite" ] && [ -r /etc/os-release ]; then
  suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
fi
suite=${suite:-bookworm}
keyring=/usr/share/keyrings/debian-archive-keyring.gpg

state="$dest/apt"
mkdir -p "$state/lists/partial" "$state/cache/archives/partial" "$state/parts"
signed=""
[ -r "$keyring" ] && signed="[signed-by=$keyring] "
echo "deb-src ${signed}$mirror $suite main" >"$state/sources.list"

apt_opts=(
  -o "Dir::Etc::SourceList=$state/sources.list"
  -o "Dir::Etc::SourceParts=$state/parts"
  -o "Dir::State::Lists=$state/lists"
  -o "Dir::Cache=$state/cache"
  -o "APT::Sandbox::User=root"
  -qq
)

# The index is fetched once; a later package of the same build reuses it.
if ! ls "$state/lists/"*Sources* >/dev/null 2>&1; then
  apt-get "${apt_opts[@]}" update
fi

download="$dest/download"
rm -rf "$download"
mkdir -p "$download"
spec=$package
[ -n "$version" ] && spec="$package=$version"
(cd "$download" && apt-get "${apt_opts[@]}" source --download-only "$spec") >/dev/null

dsc=$(ls "$download"/*.dsc | head -n 1)
# apt has already checked every file against the signed index.
rm -rf "$dest/src"
dpkg-source --no-check -x "$dsc" "$dest/src" >/dev/null
echo "$want" >"$stamp"
