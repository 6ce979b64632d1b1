#!/usr/bin/env bash
# Fetches Debian's current amd64 kernel and busybox-static into the build
# tree and writes the guest the Debian-kernel boot test loads:
#
#   tests/guests/debian_guest.sh OUTDIR
#
# OUTDIR/vmlinuz and OUTDIR/initrd.cpio (busybox and debian_init.sh), and
# OUTDIR/initrd_ahci.cpio, the same with the kernel's AHCI and SCSI-disk
# modules under /lib/modules for the virtual AHCI test. The
# packages come through tools/fetch-deb.sh and are cached under OUTDIR.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out=$1
mkdir -p "$out"
out=$(cd "$out" && pwd)

# The guest is Debian's current kernel, not a pinned one: its packages are
# taken as apt checks them against the suite's signed index.
export QV_DEPS_UNPINNED=1

# The meta package names the kernel package of the suite.
"$root/tools/fetch-deb.sh" linux-image-amd64 "$out/meta"
depends=$(dpkg-deb -f "$out"/meta/download/*.deb Depends)
kernel=$(echo "$depends" | sed -n 's/^\(linux-image-[^ ,]*\).*/\1/p')
version=$(echo "$depends" | sed -n 's/.*(= \([^)]*\)).*/\1/p')
[ -n "$kernel" ] || { echo "no kernel package in: $depends" >&2; exit 1; }
"$root/tools/fetch-deb.sh" "$kernel" "$out/kernel" "$version"
"$root/tools/fetch-deb.sh" busybox-static "$out/busybox"

cp "$(ls "$out"/kernel/root/boot/vmlinuz-* | head -n 1)" "$out/vmlinuz"
python3 "$here/mkinitramfs.py" "$out/initrd.cpio" "$out/busybox/root/bin/busybox" "$here/debian_init.sh"

# The AHCI disk path as modules, in the order they load.
modules=$(ls -d "$out"/kernel/root/lib/modules/* | head -n 1)/kernel
extra=
for m in drivers/scsi/scsi_common drivers/scsi/scsi_mod drivers/ata/libata drivers/ata/libahci drivers/ata/ahci \
         crypto/crct10dif_common crypto/crct10dif_generic lib/crc-t10dif lib/crc64 crypto/crc64_rocksoft_generic \
         lib/crc64-rocksoft block/t10-pi drivers/scsi/sd_mod; do
    extra="$extra lib/modules/$(basename "$m").ko=$modules/$m.ko"
done
# shellcheck disable=SC2086  # one argument per module
python3 "$here/mkinitramfs.py" "$out/initrd_ahci.cpio" "$out/busybox/root/bin/busybox" "$here/debian_init.sh" $extra
