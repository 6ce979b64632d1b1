#!/bin/sh
# Seeds of the FAT target: small FAT12 volumes that mformat and mcopy build
# (a subdirectory, long and short names, a file of several clusters).
set -eu
out=$1
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
printf 'line\n' > "$tmp/small"
head -c 3000 /dev/zero | tr '\0' 'x' > "$tmp/big"
for sectors in 128 200; do
  img="$out/fat12_$sectors.img"
  rm -f "$img"
  mformat -C -i "$img" -T $sectors -h 1 -s 32 -c 1 -r 1 ::
  mmd -i "$img" "::Sub Dir"
  mcopy -i "$img" "$tmp/small" ::TRACE.TXT
  mcopy -i "$img" "$tmp/big" "::Sub Dir/A long file name.txt"
done
