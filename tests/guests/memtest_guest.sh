#!/usr/bin/env bash
# Fetches Debian's memtest86+ into the build tree for the memory-tester
# boot tests:
#
#   tests/guests/memtest_guest.sh OUTDIR
#
# OUTDIR/memtest.bin (the 64-bit image a BIOS boot loader starts) and
# OUTDIR/memtest.efi (its EFI application). The package comes through
# tools/fetch-deb.sh, pinned in tools/deps.sha256, and is cached under OUTDIR.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out=$1
mkdir -p "$out"
out=$(cd "$out" && pwd)

"$root/tools/fetch-deb.sh" memtest86+ "$out/package" 6.10-4
cp "$out/package/root/boot/memtest86+x64.bin" "$out/memtest.bin"
cp "$out/package/root/boot/memtest86+x64.efi" "$out/memtest.efi"
