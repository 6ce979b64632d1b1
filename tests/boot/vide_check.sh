#!/bin/sh
# After the virtual IDE test: the disk is byte for byte what it was outside
# the privileged OS's partition (LBA 6144-10239), and that partition holds
# the sectors the guest wrote (its PIO sector at LBA 6400 differs).
set -eu
dir=$1
disk="$dir/vide_disk.img"
before="$dir/vide_before.img"
cmp -n 3145728 "$before" "$disk"
cmp -i 5242880 "$before" "$disk"
if cmp -s -i 3276800 -n 512 "$before" "$disk"; then
  echo "the guest's PIO write at LBA 6400 is not on the disk" >&2
  exit 1
fi
