#!/usr/bin/env python3
"""Start-up cost of the hypervisor: the time from the emulator's start to the
first line of the first guest ("QVGUEST start" on COM2), booted by the
hypervisor with the two-guest configuration, against the same guest booted
directly as the emulator's only Multiboot kernel. Several repetitions of
each, interleaved, in one run; medians and the difference in milliseconds.

Not part of the test run. Usage (after a build):

    tests/bench/startup_bench.py [--build-dir DIR] [--runs N] [--accel auto|kvm|tcg]

With --accel auto KVM is used when /dev/kvm opens read-write and this host is
not itself a virtual machine (nested KVM exits to the outer host on every
port access and runs the hypervisor's serial log far slower than TCG), else
TCG; the report says which and why.
The hypervisor's fixed waits are listed separately: they are part of its
start-up by design, not overhead of the emulator.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
QEMU = "qemu-system-x86_64"
FIRST_LINE = b"QVGUEST start"
CPU = {"kvm": "max,-hypervisor", "tcg": "Skylake-Client,-hypervisor"}

# The fixed waits on the way to the first guest's first line, in the order
# start-up meets them (the constants named are in the code).
FIXED_WAITS = [
    ("CPU enumeration, broadcast wake-up: kCpuBroadcastInitWaitMs + 2 x kCpuBroadcastSipiWaitUs"
     " + kCpuWakeSettleMs", "110.4 ms"),
    ("  (MADT fallback instead: kCpuInitWaitMs + 1-2 x kCpuSipiWaitUs per AP, then kCpuWakeSettleMs)",
     "~10.4 ms/AP + 100 ms"),
    ("timer calibration unless CPUID 15h: kCpuCalibrationSettleTicks + 1 + kCpuCalibrationTicks at 20 Hz"
     " (up to kCpuCalibrationAttempts)", "~700 ms"),
    ("PIC set-up (cpu/pic)", "1 ms"),
    ("OS entry: INIT/SIPI of every further CPU of an OS (cpuSendInitSipi)", "~10.4 ms/AP"),
    ("a boot predecessor's report: osPollWait steps (kOsPollMs), RTOS B only", "5 ms steps"),
    ("only when configured or present: development mode", "1000 ms"),
    ("  a warning the log shows, e.g. \"no interrupts assigned to an OS\" in Init devices, which the"
     " two-guest configuration hits (logPauseIfShown)", "3000 ms each"),
    ("  PCI device woken from D3 (kPciPowerWakeDelayUs)", "10 ms each"),
    ("  EHCI hand-off (kDevEhciHandoffWaitMs)", "up to 100 ms"),
]

# The fixed waits the two-guest boot meets, by the step whose log line they
# follow (ms): the broadcast wake-up in Init CPU, the PIC set-up and one timer
# calibration attempt in Init interrupts, the warning pause in Init devices,
# the entry of the second guest's CPU. Further calibration attempts are not
# counted here and show as own cost of Init interrupts.
STEP_WAITS = {b"Init CPU": 110.4, b"Init interrupts": 1.0 + 700.0, b"Init devices": 3000.0,
              b"Starting Operating Systems": 10.4}

# Lines of the hypervisor's log (COM1) timed on the way, for the breakdown.
MILESTONES = [b"Init CPU", b"Init interrupts", b"Init shared memory", b"Init devices",
              b"Init time synchronization", b"Setup Operating Systems", b"Starting Operating Systems"]


def kvm_usable():
    try:
        os.close(os.open("/dev/kvm", os.O_RDWR))
        return True
    except OSError:
        return False


def running_nested():
    try:
        with open("/proc/cpuinfo") as f:
            return any(line.startswith("flags") and " hypervisor" in line for line in f)
    except OSError:
        return False


def time_to_first_line(cmd, log, timeout, milestone_log=None):
    """Milliseconds from the emulator's start until the log holds the line,
    and the milliseconds at which each milestone appeared in milestone_log."""
    for path in (log, milestone_log):
        if path is not None and os.path.exists(path):
            os.unlink(path)
    seen = {}
    start = time.monotonic()
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while time.monotonic() - start < timeout:
            now = (time.monotonic() - start) * 1000.0
            if milestone_log is not None and len(seen) < len(MILESTONES):
                text = read(milestone_log)
                for m in MILESTONES:
                    if m not in seen and m in text:
                        seen[m] = now
            if FIRST_LINE in read(log):
                return now, seen
            if proc.poll() is not None:
                break
            time.sleep(0.001)
        return None, seen
    finally:
        proc.kill()
        proc.wait()


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return b""


def machine(accel, work):
    return [QEMU, "-machine", "q35", "-accel", accel, "-cpu", CPU[accel], "-m", "512", "-smp", "4",
            "-no-reboot", "-display", "none", "-monitor", "none",
            "-serial", "file:" + os.path.join(work, "com1.log"),
            "-serial", "file:" + os.path.join(work, "com2.log"),
            "-serial", "file:" + os.path.join(work, "com3.log")]


def main(argv):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build-dir", default=os.path.join(SOURCE, "build"))
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--accel", choices=["auto", "kvm", "tcg"], default="auto")
    p.add_argument("--timeout", type=float, default=60.0)
    opts = p.parse_args(argv)

    accel, why = opts.accel, "asked for"
    if accel != "tcg" and not kvm_usable():
        accel, why = "tcg", "/dev/kvm not usable"
    elif accel == "auto":
        accel, why = ("tcg", "nested KVM: this host is a virtual machine") if running_nested() else ("kvm", "")
    image = os.path.join(opts.build_dir, "quorvane.elf")
    guests = os.path.join(opts.build_dir, "tests", "guests")
    guest = os.path.join(guests, "mbguest_lrlc.bin")
    config = os.path.join(SOURCE, "tests", "boot", "modules", "mb_two_guests.cfg")
    for path in (image, guest, config):
        if not os.path.exists(path):
            print("startup_bench: missing %s (build first)" % path, file=sys.stderr)
            return 2

    with tempfile.TemporaryDirectory(prefix="qv_bench_") as work:
        log = os.path.join(work, "com2.log")
        hypervisor = machine(accel, work) + [
            "-kernel", image, "-append", "serial=0x3F8",
            "-initrd", ",".join([config, guest, os.path.join(guests, "mbguest_nrlc.bin")])]
        direct = machine(accel, work) + ["-kernel", guest, "-append", "com=0x2F8 rtos=a"]
        times = {"hypervisor": [], "direct": []}
        marks = {m: [] for m in MILESTONES}
        for _ in range(opts.runs):
            for name, cmd in (("hypervisor", hypervisor), ("direct", direct)):
                watch = os.path.join(work, "com1.log") if name == "hypervisor" else None
                ms, seen = time_to_first_line(cmd, log, opts.timeout, watch)
                for m, at in seen.items():
                    marks[m].append(at)
                if ms is None:
                    print("startup_bench: %s run saw no %r within %gs" % (name, FIRST_LINE.decode(), opts.timeout),
                          file=sys.stderr)
                    return 1
                times[name].append(ms)

    print("accelerator: %s%s" % (accel, " (%s)" % why if why else ""))
    for name in ("hypervisor", "direct"):
        t = times[name]
        print("%-10s runs=%d median=%8.1f ms  min=%8.1f  max=%8.1f  [%s]" % (
            name, len(t), statistics.median(t), min(t), max(t), " ".join("%.0f" % v for v in t)))
    print("difference (median): %.1f ms" % (statistics.median(times["hypervisor"]) - statistics.median(times["direct"])))
    print("hypervisor log lines, median ms after the emulator's start:")
    for m in MILESTONES:
        if marks[m]:
            print("  %-30s %8.1f" % (m.decode(), statistics.median(marks[m])))
    print("per step, median ms (fixed waits of the step apart; own cost = step - its fixed waits):")
    steps = [m for m in MILESTONES if marks[m]]
    ends = steps[1:] + [None]
    for m, end in zip(steps, ends):
        finish = statistics.median(marks[end]) if end is not None else statistics.median(times["hypervisor"])
        took = finish - statistics.median(marks[m])
        wait = STEP_WAITS.get(m, 0.0)
        print("  %-30s %8.1f   fixed %7.1f   own %8.1f" % (m.decode(), took, wait, took - wait))
    own = statistics.median(times["hypervisor"]) - statistics.median(times["direct"]) - sum(STEP_WAITS.values())
    print("own start-up cost (difference - fixed waits): %.1f ms (goal at most 100 ms)" % own)
    print("fixed waits in the hypervisor's start-up:")
    for what, how_long in FIXED_WAITS:
        print("  %-100s %s" % (what, how_long))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
