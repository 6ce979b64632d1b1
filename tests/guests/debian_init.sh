#!/bin/busybox sh
# The init of the Debian-kernel boot test: what the guest sees of its
# virtual machine, then an ACPI power-off. With qvforks=N on the kernel's
# command line it first times N fork+execs of busybox, with qvloop=N N turns
# of a loop that computes in the shell alone (tests/bench/fork_exec_bench.py).
# With quiet there, where every character on the console is an exit of a slow
# emulator, it first replays the kernel's lines that the boot tests check
# from the kernel's log.
/bin/busybox mount -t proc proc /proc
/bin/busybox mount -t sysfs sysfs /sys
if /bin/busybox grep -qw quiet /proc/cmdline; then
    /bin/busybox dmesg | /bin/busybox grep -e "Command line: " -e "Run /init as init process"
fi
echo "QVLINUX-REAL init runs"
echo "QVLINUX-REAL cpus=$(/bin/busybox grep -c ^processor /proc/cpuinfo) vendor=$(/bin/busybox grep -m1 vendor_id /proc/cpuinfo | /bin/busybox cut -d: -f2)"
echo "QVLINUX-REAL pci=$(/bin/busybox ls /sys/bus/pci/devices | /bin/busybox tr '\n' ' ')"

# The number N of KEY=N on the command line, empty without one.
cmdline_number() {
    /bin/busybox sed -n "s/.*\\<$1=\\([0-9][0-9]*\\).*/\\1/p" /proc/cmdline
}
# The uptime in hundredths of a second (/proc/uptime has two decimals; the
# leading 1 keeps a fraction such as 08 from reading as octal).
uptime_cs() {
    read -r up idle </proc/uptime
    echo $((${up%.*} * 100 + 1${up#*.} - 100))
}

forks=$(cmdline_number qvforks)
if [ -n "$forks" ]; then
    start=$(uptime_cs)
    i=0
    while [ $i -lt "$forks" ]; do
        /bin/busybox true
        i=$((i + 1))
    done
    echo "QVLINUX-REAL forks=$i cs=$(($(uptime_cs) - start))"
fi
turns=$(cmdline_number qvloop)
if [ -n "$turns" ]; then
    start=$(uptime_cs)
    i=0
    sum=0
    while [ $i -lt "$turns" ]; do
        sum=$(((sum * 31 + i) % 65521))
        i=$((i + 1))
    done
    echo "QVLINUX-REAL loop=$i sum=$sum cs=$(($(uptime_cs) - start))"
fi
# With qvahci: the disk of the virtual AHCI function. Its modules load, the
# function is found by its ids, the disk shows the OS's partition only; a
# pattern written to it reads back with the same checksum, and a write to
# LBA 2048 (the first sector of the other OS's partition) fails.
if /bin/busybox grep -qw qvahci /proc/cmdline; then
    /bin/busybox mount -t devtmpfs devtmpfs /dev
    for m in scsi_common scsi_mod libata libahci ahci crct10dif_common crct10dif_generic crc-t10dif crc64 \
             crc64_rocksoft_generic crc64-rocksoft t10-pi sd_mod; do
        /bin/busybox insmod /lib/modules/$m.ko || echo "QVLINUX-REAL insmod $m failed"
    done
    for d in /sys/bus/pci/devices/*; do
        if [ "$(/bin/busybox cat "$d/vendor")" = 0xfffc ] && [ "$(/bin/busybox cat "$d/device")" = 0x4148 ]; then
            echo "QVLINUX-REAL ahci function $(/bin/busybox basename "$d") class=$(/bin/busybox cat "$d/class")"
        fi
    done
    i=0
    while [ ! -e /sys/block/sda ] && [ $i -lt 60 ]; do
        /bin/busybox sleep 1
        i=$((i + 1))
    done
    parts=$(/bin/busybox ls /sys/block/sda 2>/dev/null | /bin/busybox grep '^sda' | /bin/busybox tr '\n' ' ')
    echo "QVLINUX-REAL partitions=$parts"
    part=/dev/$(echo $parts | /bin/busybox cut -d' ' -f1)
    mb=$(cmdline_number qvahci_mb)
    /bin/busybox mkdir -p /tmp
    /bin/busybox dd if=/dev/urandom of=/tmp/pattern bs=1M count="${mb:-16}" 2>/dev/null
    want=$(/bin/busybox md5sum </tmp/pattern | /bin/busybox cut -d' ' -f1)
    # qvahci_cpu=N: the copy runs on the guest's CPU N only (off the CPU that
    # serves the drives when N > 0).
    pin=""
    cpu=$(cmdline_number qvahci_cpu)
    [ -n "$cpu" ] && pin="/bin/busybox taskset $((1 << cpu))"
    $pin /bin/busybox dd if=/tmp/pattern of="$part" bs=1M conv=fsync 2>/dev/null || echo "QVLINUX-REAL write failed"
    echo 3 >/proc/sys/vm/drop_caches
    got=$($pin /bin/busybox dd if="$part" bs=1M count="${mb:-16}" 2>/dev/null | /bin/busybox md5sum | /bin/busybox cut -d' ' -f1)
    if [ "$want" = "$got" ]; then echo "QVLINUX-REAL checksums match"; else echo "QVLINUX-REAL checksums differ"; fi
    if /bin/busybox dd if=/dev/zero of=/dev/sda bs=512 seek=2048 count=1 oflag=direct conv=fsync 2>/dev/null; then
        echo "QVLINUX-REAL outside written"
    else
        echo "QVLINUX-REAL outside refused"
    fi
fi
echo "QVLINUX-REAL done"
/bin/busybox poweroff -f
