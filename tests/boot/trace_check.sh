#!/bin/sh
# After the trace-file test: TRACE.TXT on the disk's FAT partition holds the
# start-up log (mtype), the volume passes fsck.fat, and the OS's partition
# is byte for byte what it was.
set -eu
dir=$1
PATH="$PATH:/usr/sbin:/sbin"
disk="$dir/trace_disk.img"
mtype -i "$disk@@1048576" ::TRACE.TXT > "$dir/trace_after.txt"
grep -q "Init devices" "$dir/trace_after.txt"
grep -q "Writing trace" "$dir/trace_after.txt" && { echo "the write's own lines are in the file" >&2; exit 1; }
grep -q "to be overwritten" "$dir/trace_after.txt" && { echo "the old content is still there" >&2; exit 1; }
dd if="$disk" of="$dir/trace_volume.img" bs=512 skip=2048 count=8192 status=none
fsck.fat -n "$dir/trace_volume.img" >/dev/null
dd if="$disk" of="$dir/trace_other.after" bs=512 skip=10240 count=4096 status=none
cmp "$dir/trace_other.bin" "$dir/trace_other.after"
