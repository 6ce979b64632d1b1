#!/bin/sh
# The disk of the trace-file test, made when the tests run: a 16 MB MBR disk
# whose partition 0 (LBA 2048, 8192 sectors, type 0x0C) holds a FAT volume
# with TRACE.TXT in its root (mformat, mcopy), and whose partition 1 (LBA
# 10240, type 0x83, the OS's) is filled with a pattern kept in a copy that
# the check compares with the disk after the run.
set -eu
dir=$1
PATH="$PATH:/usr/sbin:/sbin"
mkdir -p "$dir"
disk="$dir/trace_disk.img"
rm -f "$disk" "$dir/trace_other.bin" "$dir/trace_before.txt"
truncate -s 16M "$disk"
printf 'label: dos\nstart=2048, size=8192, type=c\nstart=10240, size=4096, type=83\n' | sfdisk -q "$disk" >/dev/null
mformat -i "$disk@@1048576" -T 8192 -h 16 -s 32 ::
printf 'This file is to be overwritten by the trace.\n' > "$dir/trace_before.txt"
mcopy -i "$disk@@1048576" "$dir/trace_before.txt" ::TRACE.TXT
head -c 2097152 /dev/urandom | dd of="$disk" bs=512 seek=10240 conv=notrunc status=none
dd if="$disk" of="$dir/trace_other.bin" bs=512 skip=10240 count=4096 status=none
