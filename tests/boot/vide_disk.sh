#!/bin/sh
# The disk of the virtual IDE test, made for each run: storage_disks.sh's MBR
# layout (LBA 2048, 6144, 10240, 4096 sectors each) filled with a pattern,
# and a copy of the whole disk that the check after the run compares with
# it outside the privileged OS's partition (LBA 6144-10239).
set -eu
dir=$1
PATH="$PATH:/usr/sbin:/sbin"
mkdir -p "$dir"
disk="$dir/vide_disk.img"
rm -f "$disk" "$dir/vide_before.img"
head -c 16777216 /dev/urandom > "$disk"
printf 'label: dos\nstart=2048, size=4096, type=7\nstart=6144, size=4096, type=17\nstart=10240, size=4096, type=83\n' |
  sfdisk -q "$disk" >/dev/null
cp "$disk" "$dir/vide_before.img"
