#!/usr/bin/env bash
# Fetches and unpacks one Debian source package into a directory of the build
# tree, for third-party code the build compiles but the repository never holds.
#
#   tools/fetch-source.sh PACKAGE DESTDIR [VERSION]
#
# The unpacked tree ends up in DESTDIR/src (Debian's patches applied). apt
# runs privately under DESTDIR (tools/apt-private.sh). A second run with the
# same package and version only checks the stamp and returns.
set -euo pipefail
. "$(dirname "$0")/apt-private.sh"
apt_private_setup deb-src src "$@"

download="$dest/download"
rm -rf "$download"
mkdir -p "$download"
(cd "$download" && apt-get "${apt_opts[@]}" source --download-only "$spec") >/dev/null

dsc=$(ls "$download"/*.dsc | head -n 1)
# apt has already checked every file against the signed index.
rm -rf "$dest/src"
dpkg-source --no-check -x "$dsc" "$dest/src" >/dev/null
echo "$want" >"$stamp"
