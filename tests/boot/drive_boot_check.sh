#!/bin/sh
# After the drive-boot test: the other OS's partition on the shared disk is
# byte for byte what it was before the run.
set -eu
dir=$1
dd if="$dir/drive_boot.img" of="$dir/drive_boot_other.after" bs=512 skip=6144 count=4096 status=none
cmp "$dir/drive_boot_other.bin" "$dir/drive_boot_other.after"
