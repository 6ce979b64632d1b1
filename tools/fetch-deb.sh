#!/usr/bin/env bash
# Fetches one Debian binary package into a directory of the build tree and
# unpacks its files, for third-party code the build compiles but the
# repository never holds.
#
#   tools/fetch-deb.sh PACKAGE DESTDIR [VERSION]
#
# The package's files end up under DESTDIR/root; the .deb stays cached in
# DESTDIR/download and must match its pin in tools/deps.sha256
# (tools/deps-pin.sh). apt runs privately under DESTDIR (tools/apt-private.sh).
# A second run with the same package, version and pins only checks the stamp
# and returns; a cached .deb that matches its pin is used without the network.
set -euo pipefail
. "$(dirname "$0")/apt-private.sh"
apt_private_setup deb root "$@"
pin="$(dirname "$0")/deps-pin.sh"

download="$dest/download"
# QV_DEPS_UNPINNED=1: a package that follows the suite on purpose (the test
# guest's current Debian kernel, whose package name changes with each ABI)
# is taken as apt checked it against the signed index, without a pin.
unpinned() { [ "${QV_DEPS_UNPINNED:-0}" = 1 ]; }
cached() {
  local deb
  if unpinned; then
    ls "$download"/*.deb >/dev/null 2>&1 || return 1
  else
    QV_DEPS_QUIET=1 "$pin" check "$package" "$download" || return 1
  fi
  [ -z "$version" ] && return 0
  for deb in "$download"/*.deb; do
    [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || return 1
  done
}

if cached; then
  echo "-- Using the cached $package ($(basename "$download"/*.deb))$(unpinned || echo ", as pinned")"
else
  apt_private_index
  uris=$(apt-get "${apt_opts[@]}" --print-uris download "$spec")
  apt_private_announce "$package $(echo "$uris" | awk '{ print $2 }' | sed 's/^[^_]*_//; s/_[^_]*$//')" "$uris"
  rm -rf "$download"
  mkdir -p "$download"
  (cd "$download" && apt-get "${apt_opts[@]}" download "$spec") >/dev/null
  # apt has checked the file against the signed index; the pin keeps a newer
  # build of the package from coming in unnoticed.
  rc=0
  unpinned || "$pin" check "$package" "$download" || rc=$?
  # A new point release on the mirror (apt has checked it against the signed
  # index) is built with, loudly, unless QV_DEPS_STRICT=1; a changed file of
  # the pinned version always stops.
  if [ $rc -eq 3 ] && [ "${QV_DEPS_STRICT:-0}" != 1 ]; then
    echo "-- WARNING: building with $package as the mirror now serves it, not as pinned (see above)" >&2
  elif [ $rc -ne 0 ]; then
    exit $rc
  fi
fi

rm -rf "$dest/root"
mkdir -p "$dest/root"
dpkg-deb -x "$download"/*.deb "$dest/root"
echo "$want" >"$stamp"
