#!/usr/bin/env bash
# Fetches and unpacks one Debian source package into a directory of the build
# tree, for third-party code the build compiles but the repository never holds.
#
#   tools/fetch-source.sh PACKAGE DESTDIR [VERSION]
#
# The unpacked tree ends up in DESTDIR/src (Debian's patches applied). The
# package's files stay cached in DESTDIR/download and must match their pins
# in tools/deps.sha256 (tools/deps-pin.sh). apt runs privately under DESTDIR
# (tools/apt-private.sh). A second run with the same package, version and
# pins only checks the stamp and returns; cached files that match their pins
# are used without the network.
set -euo pipefail
. "$(dirname "$0")/apt-private.sh"
apt_private_setup deb-src src "$@"
pin="$(dirname "$0")/deps-pin.sh"

download="$dest/download"
cached() {
  QV_DEPS_QUIET=1 "$pin" check "$package" "$download" || return 1
  [ -z "$version" ] || grep -qx "Version: $version" "$download"/*.dsc
}

if cached; then
  echo "-- Using the cached source package $package ($(basename "$download"/*.dsc)), as pinned"
else
  apt_private_index
  uris=$(apt-get "${apt_opts[@]}" source --print-uris "$spec")
  apt_private_announce "source package $package $(echo "$uris" | awk '$2 ~ /\.dsc$/ { print $2 }' | sed 's/^[^_]*_//; s/\.dsc$//')" "$uris"
  rm -rf "$download"
  mkdir -p "$download"
  (cd "$download" && apt-get "${apt_opts[@]}" source --download-only "$spec") >/dev/null
  # apt has checked every file against the signed index; the pins keep a
  # newer build of the package from coming in unnoticed.
  rc=0
  "$pin" check "$package" "$download" || rc=$?
  # A new point release on the mirror (apt has checked it against the signed
  # index) is built with, loudly, unless QV_DEPS_STRICT=1; a changed file of
  # the pinned version always stops.
  if [ $rc -eq 3 ] && [ "${QV_DEPS_STRICT:-0}" != 1 ]; then
    echo "-- WARNING: building with $package as the mirror now serves it, not as pinned (see above)" >&2
  elif [ $rc -ne 0 ]; then
    exit $rc
  fi
fi

dsc=$(ls "$download"/*.dsc | head -n 1)
rm -rf "$dest/src"
dpkg-source --no-check -x "$dsc" "$dest/src" >/dev/null
echo "$want" >"$stamp"
