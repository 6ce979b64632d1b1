#!/usr/bin/env bash
# Fetches one Debian binary package into a directory of the build tree and
# unpacks its files, for third-party code the build compiles but the
# repository never holds.
#
#   tools/fetch-deb.sh PACKAGE DESTDIR [VERSION]
#
# The package's files end up under DESTDIR/root; the .deb stays cached in
# DESTDIR/download. apt runs privately under DESTDIR (tools/apt-private.sh).
# A second run with the same package and version only checks the stamp and
# returns.
set -euo pipefail
. "$(dirname "$0")/apt-private.sh"
apt_private_setup deb root "$@"

download="$dest/download"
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
