#!/bin/sh
# After the virtual AHCI test: the other OS's partition on the shared disk
# is byte for byte what it was before the run.
set -eu
dir=$1
name=${2:-ahci_linux}
dd if="$dir/$name.img" of="$dir/${name}_other.after" bs=512 skip=2048 count=8192 status=none
cmp "$dir/${name}_other.bin" "$dir/${name}_other.after"
