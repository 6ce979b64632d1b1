#!/bin/sh
# The shared disk of the drive-boot test, made when the tests run: the disk
# test image (QVDISK, its boot partition at slot 1, LBA 2048) grown to 16 MB
# with a second partition at slot 2 (LBA 6144, 4096 sectors) for the other
# OS, filled with a pattern, and a copy of that partition's bytes that the
# test compares with the disk after the run.
set -eu
image=$1
dir=$2
mkdir -p "$dir"
disk="$dir/drive_boot.img"
rm -f "$disk" "$dir/drive_boot_other.bin"
cp "$image" "$disk"
truncate -s 16M "$disk"
# Slot 2: type 0x83, LBA 6144, 4096 sectors (little-endian), CHS fields 0xFF.
printf '\000\377\377\377\203\377\377\377\000\030\000\000\000\020\000\000' |
  dd of="$disk" bs=1 seek=478 conv=notrunc status=none
# The marker at LBA 2112 that has the boot sector try its hostile INT 13h
# calls, which only the hypervisor's disk service is to answer.
printf 'QVHOSTILE-INT13' | dd of="$disk" bs=512 seek=2112 conv=notrunc status=none
head -c 2097152 /dev/urandom | dd of="$disk" bs=512 seek=6144 conv=notrunc status=none
dd if="$disk" of="$dir/drive_boot_other.bin" bs=512 skip=6144 count=4096 status=none
