#!/bin/sh
# The shared disk of the virtual AHCI test, made when the tests run: 96 MB
# with an MBR (sfdisk) whose partition 1 (LBA 2048, 8192 sectors) is the
# other OS's and partition 2 (LBA 10240, 112640 sectors) the Linux guest's,
# both filled with random bytes, and a copy of partition 1 that the test
# compares with the disk after the run. A second argument names another
# disk of the same shape (for a test that runs beside the first).
set -eu
dir=$1
name=${2:-ahci_linux}
PATH="$PATH:/usr/sbin:/sbin"
mkdir -p "$dir"
disk="$dir/$name.img"
rm -f "$disk" "$dir/${name}_other.bin"
truncate -s 96M "$disk"
printf 'label: dos\nstart=2048, size=8192, type=83\nstart=10240, size=112640, type=83\n' | sfdisk -q "$disk" >/dev/null
head -c 4194304 /dev/urandom | dd of="$disk" bs=512 seek=2048 conv=notrunc status=none
head -c 57671680 /dev/urandom | dd of="$disk" bs=512 seek=10240 conv=notrunc status=none
dd if="$disk" of="$dir/${name}_other.bin" bs=512 skip=2048 count=8192 status=none
