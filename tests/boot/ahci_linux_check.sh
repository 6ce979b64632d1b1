#!/bin/sh
# After the virtual AHCI test: the other OS's partition on the shared disk
# is byte for byte what it was before the run.
set -eu
dir=$1
dd if="$dir/ahci_linux.img" of="$dir/ahci_linux_other.after" bs=512 skip=2048 count=8192 status=none
cmp "$dir/ahci_linux_other.bin" "$dir/ahci_linux_other.after"
