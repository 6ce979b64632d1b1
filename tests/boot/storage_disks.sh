#!/bin/sh
# The disks of the storage boot tests, made when the tests run: a 16 MB MBR
# disk whose partitions two OSes share and a 16 MB GPT disk, in DIR.
set -eu
dir=$1
PATH="$PATH:/usr/sbin:/sbin"
mkdir -p "$dir"
rm -f "$dir/storage_mbr.img" "$dir/storage_gpt.img"
truncate -s 16M "$dir/storage_mbr.img"
printf 'label: dos\nstart=2048, size=4096, type=7\nstart=6144, size=4096, type=17\nstart=10240, size=4096, type=83\n' |
  sfdisk -q "$dir/storage_mbr.img" >/dev/null
truncate -s 16M "$dir/storage_gpt.img"
sgdisk -o -n 1:2048:6143 -t 1:8300 -n 2:6144:10239 -t 2:0700 "$dir/storage_gpt.img" >/dev/null
