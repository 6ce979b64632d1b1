#!/bin/busybox sh
# The init of the Debian-kernel boot test: what the guest sees of its
# virtual machine, then an ACPI power-off.
/bin/busybox mount -t proc proc /proc
/bin/busybox mount -t sysfs sysfs /sys
echo "QVLINUX-REAL init runs"
echo "QVLINUX-REAL cpus=$(/bin/busybox grep -c ^processor /proc/cpuinfo) vendor=$(/bin/busybox grep -m1 vendor_id /proc/cpuinfo | /bin/busybox cut -d: -f2)"
echo "QVLINUX-REAL pci=$(/bin/busybox ls /sys/bus/pci/devices | /bin/busybox tr '\n' ' ')"
echo "QVLINUX-REAL done"
/bin/busybox poweroff -f
