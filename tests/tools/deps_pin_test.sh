#!/usr/bin/env bash
# The pins of the third-party downloads on fixtures: a pinned file passes, a
# tampered one, another build of the package, an extra file and a package
# without pins stop the check with a message naming the package and the
# update command; update pins a package and keeps the others; a cached
# .deb that matches its pin is unpacked without the network, one that does
# not is never unpacked.
set -uo pipefail
tools=$(cd "$(dirname "$0")/../../tools" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export QV_DEPS_PINS="$work/pins.sha256"
failures=0

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# expect_check WANT(0|1|3) NAME PACKAGE DIR: the check's result, and on a
# refusal the message naming the package and the way to pin the files.
expect_check() {
  local want=$1 name=$2 package=$3 dir=$4 out rc
  out=$("$tools/deps-pin.sh" check "$package" "$dir" 2>&1)
  rc=$?
  if [ "$want" -eq 0 ]; then
    [ $rc -eq 0 ] || fail "$name: refused: $out"
    return
  fi
  [ $rc -eq "$want" ] || { fail "$name: check gave $rc, not $want"; return; }
  case "$out" in *"$package"*) ;; *) fail "$name: message does not name $package: $out" ;; esac
  case "$out" in *"tools/deps-pin.sh update $package $dir"*) ;; *) fail "$name: message gives no update command: $out" ;; esac
}

# Fixture: a pinned package "demo" and another package "other".
mkdir -p "$work/good" "$work/other"
printf 'pinned contents\n' >"$work/good/demo_1.0-1_all.deb"
printf 'other contents\n' >"$work/other/other_2.0.dsc"
printf '# comment kept on top\n' >"$QV_DEPS_PINS"
"$tools/deps-pin.sh" update demo "$work/good" >/dev/null || fail "update demo"
"$tools/deps-pin.sh" update other "$work/other" >/dev/null || fail "update other"
grep -qx '# comment kept on top' "$QV_DEPS_PINS" || fail "update dropped the comment"
[ "$(grep -c '_' "$QV_DEPS_PINS")" -eq 2 ] || fail "update: not one line per file: $(cat "$QV_DEPS_PINS")"
digest_before=$("$tools/deps-pin.sh" digest demo)

expect_check 0 "pinned file" demo "$work/good"
expect_check 0 "other package" other "$work/other"

# Refusals, one fixture directory each.
mkdir -p "$work/tampered" "$work/newer" "$work/extra" "$work/empty"
printf 'pinned contentz\n' >"$work/tampered/demo_1.0-1_all.deb"
cp "$work/good/demo_1.0-1_all.deb" "$work/newer/demo_1.0-2_all.deb"
cp "$work/good/demo_1.0-1_all.deb" "$work/extra/"
printf 'x\n' >"$work/extra/demo_1.0-1.debian.tar.xz"
expect_check 1 "tampered file" demo "$work/tampered"
expect_check 3 "another version" demo "$work/newer"
expect_check 1 "extra file" demo "$work/extra"
expect_check 1 "nothing downloaded" demo "$work/empty"
expect_check 1 "no pin" unpinned "$work/good"
expect_check 1 "another package's files" other "$work/good"

# Re-pinning changes the package's digest (the fetch stamp) and not the other's.
other_before=$("$tools/deps-pin.sh" digest other)
"$tools/deps-pin.sh" update demo "$work/newer" >/dev/null || fail "re-pin demo"
expect_check 0 "re-pinned build" demo "$work/newer"
expect_check 3 "old version after re-pin" demo "$work/good"
expect_check 0 "other package after re-pin" other "$work/other"
[ "$("$tools/deps-pin.sh" digest demo)" != "$digest_before" ] || fail "digest unchanged by re-pin"
[ "$("$tools/deps-pin.sh" digest other)" = "$other_before" ] || fail "re-pin of demo changed other's digest"
if "$tools/deps-pin.sh" update demo "$work/other" >/dev/null 2>&1; then fail "update pinned another package's files"; fi

# fetch-deb.sh with a cached .deb and no reachable mirror.
if command -v dpkg-deb >/dev/null; then
  export QV_DEBIAN_MIRROR="file://$work/no-mirror" QV_DEBIAN_SUITE=bookworm
  mkdir -p "$work/pkg/DEBIAN" "$work/pkg/usr/share/qvdemo"
  printf 'payload\n' >"$work/pkg/usr/share/qvdemo/file"
  printf 'Package: qvdemo\nVersion: 1.0-1\nArchitecture: all\nMaintainer: t <t@t>\nDescription: t\n' >"$work/pkg/DEBIAN/control"
  mkdir -p "$work/dest/download"
  dpkg-deb --build --root-owner-group "$work/pkg" "$work/dest/download/qvdemo_1.0-1_all.deb" >/dev/null
  "$tools/deps-pin.sh" update qvdemo "$work/dest/download" >/dev/null || fail "pin qvdemo"
  out=$("$tools/fetch-deb.sh" qvdemo "$work/dest" 2>&1) || fail "cached .deb not used offline: $out"
  [ -f "$work/dest/root/usr/share/qvdemo/file" ] || fail "cached .deb not unpacked"
  case "$out" in *"Using the cached qvdemo"*) ;; *) fail "no line for the cached package: $out" ;; esac
  # A second run with the same pins only checks the stamp.
  rm -rf "$work/dest/download"
  "$tools/fetch-deb.sh" qvdemo "$work/dest" >/dev/null 2>&1 || fail "stamp not honoured"
  # A tampered cache is refused and nothing is unpacked from it.
  mkdir -p "$work/dest/download"
  dpkg-deb --build --root-owner-group "$work/pkg" "$work/dest/download/qvdemo_1.0-1_all.deb" >/dev/null
  printf 'tampered\n' >"$work/pkg/usr/share/qvdemo/file"
  dpkg-deb --build --root-owner-group "$work/pkg" "$work/dest/download/qvdemo_1.0-1_all.deb" >/dev/null
  rm -f "$work/dest/.fetched"
  if "$tools/fetch-deb.sh" qvdemo "$work/dest" >/dev/null 2>&1; then fail "tampered cache accepted"; fi
  if grep -q tampered "$work/dest/root/usr/share/qvdemo/file" 2>/dev/null; then fail "tampered cache unpacked"; fi
fi

[ $failures -eq 0 ] && echo "deps pins: all cases pass"
exit $((failures != 0))
