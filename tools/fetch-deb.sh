#!/usr/bin/env bash
# Fetches one Debian binary package into a directory of the build tree and
# unpacks its files, for third-party code the build compiles but the
# repository never holds.
#
#   tools/fetch-deb.sh PACKAGE DESTDIR [VERSION]
#
# The package's files end up under DESTDIR/root; the .deb stays cached in
# DESTDIR/download. apt runs with a private source list, package lists and
# cache under DESTDIR, so the system's apt configuration and state stay
# untouched. A second run with the same package and version only checks the
# stamp and returns.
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
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ] && [ -d "$dest/root" ]; then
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
echo "deb ${signed}$mirror $suite main" >"$state/sources.list"

apt_opts=(
  -o "Dir::Etc::SourceList=$state/sources.list"
  -o "Dir::Etc::SourceParts=$state/parts"
  -o "Dir::State::Lists=$state/lists"
  -o "Dir::Cache=$state/cache"
  -o "APT::Sandbox::User=root"
  -qq
)

# The index is fetched once; a later package of the same build reuses it.
if ! ls "$state/lists/"*Packages* >/dev/null 2>&1; then
  apt-get "${apt_opts[@]}" update
fi

download="$dest/download"
spec=$package
[ -n "$version" ] && spec="$package=$version"
# A cached .deb of the wanted package is kept across reconfigurations.
deb=$(ls "$download"/"${package}"_*.deb 2>/dev/null | head -n 1 || true)
if [ -z "$deb" ] || { [ -n "$version" ] && [ "$(dpkg-deb -f "$deb" Version)" != "$version" ]; }; then
  rm -rf "$download"
  mkdir -p "$download"
  (cd "$download" && apt-get "${apt_opts[@]}" download "$spec") >/dev/null
  deb=$(ls "$download"/"${package}"_*.deb | head -n 1)
fi

# apt has already checked the file against the signed index.
rm -rf "$dest/root"
mkdir -p "$dest/root"
dpkg-deb -x "$deb" "$dest/root"
echo "$want" >"$stamp"
