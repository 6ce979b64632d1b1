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
echo "QVLINUX-REAL done"
/bin/busybox poweroff -f
