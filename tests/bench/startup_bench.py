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
start-up by design, not overhead of the emulator. The pauses after a shown
warning are measured in the log (before the timer calibration their length
follows the emulator's port speed); the timer calibration counts the attempts
it actually made, read from the hypervisor's memory through the emulator's
monitor, each attempt being a fixed window of ten ticks.
"""
import argparse
import os
import statistics
import subprocess
import sys
import socket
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
    ("after a warning the log shows (logPauseIfShown), e.g. \"Please check Configuration File.\"; before the"
     " timer calibration a microsecond is one port read, so under emulation these run shorter", "3000 ms each"),
    ("timer calibration unless CPUID 15h: kCpuCalibrationSettleTicks + kCpuCalibrationTicks per attempt"
     " at 20 Hz, up to kCpuCalibrationAttempts", "150 + 500 ms/attempt"),
    ("PIC set-up (cpu/pic)", "1 ms"),
    ("CPU enumeration, one CPU after another from the MADT (no CPU_detection_method): kCpuInitWaitMs"
     " + 1-2 x kCpuSipiWaitUs per AP, then kCpuWakeSettleMs", "~10.4 ms/AP + 100 ms"),
    ("  (broadcast wake-up instead, CPU_detection_method set: kCpuBroadcastInitWaitMs"
     " + 2 x kCpuBroadcastSipiWaitUs + kCpuWakeSettleMs)", "110.4 ms"),
    ("OS entry: INIT/SIPI of every further CPU of an OS (cpuSendInitSipi)", "~10.4 ms/AP"),
    ("a boot predecessor's report: osPollWait steps (kOsPollMs), RTOS B only", "5 ms steps"),
    ("only when configured or present: development mode", "1000 ms"),
    ("  PCI device woken from D3 (kPciPowerWakeDelayUs)", "10 ms each"),
    ("  EHCI hand-off (kDevEhciHandoffWaitMs)", "up to 100 ms"),
]

# The start-up steps by their log lines (COM1), in order.
MILESTONES = [b"Init CPU", b"Init heap", b"Init registry", b"Read configuration", b"Init memory",
              b"Init interrupts", b"Init shared memory", b"Init devices", b"Init time synchronization",
              b"Init Registry", b"Setup Operating Systems", b"Starting Operating Systems"]

# Lines after which the hypervisor pauses for its reader (logPauseIfShown):
# the time from such a line to the next one is a fixed wait, measured,
# since before the timer calibration its length depends on the emulator.
PAUSE_LINES = [b"Please check Configuration File.", b"No OS specified in configuration file.",
               b"No use of ACPI because it is switched off in config file.",
               b"FCH SMI cannot be disabled (locked by BIOS).", b"Virtual Network initialization failed."]
PAUSE_SUFFIXES = [b"Ignoring key"]

# The fixed waits of the two-guest boot that are not pauses, by step (ms):
# the PIC set-up and the wake-up of the three further CPUs one after another
# (the configuration names no CPU_detection_method) in Init interrupts (the
# timer calibration is added per run from the attempts it made), the entry
# of the second guest's CPU.
APS = 3  # -smp 4
STEP_WAITS = {b"Init interrupts": 1.0 + APS * 10.4 + 100.0, b"Starting Operating Systems": 10.4}
CALIBRATION_PERIOD_MS = 50.0  # 20 Hz
CALIBRATION_SETTLE_TICKS = 3
CALIBRATION_TICKS = 10
CALIBRATION_SYMBOL = "calibrationAttempts"


def calibration_ms(attempts):
    return (CALIBRATION_SETTLE_TICKS + CALIBRATION_TICKS * attempts) * CALIBRATION_PERIOD_MS


def symbol_address(image, name):
    """Address of a data symbol of the image (the hypervisor runs where it is
    linked, so it is also the physical address), or None."""
    try:
        out = subprocess.run(["nm", "-C", image], capture_output=True, text=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return None
    for line in out.splitlines():
        parts = line.split(None, 2)
        if len(parts) == 3 and parts[2].endswith("::" + name) or (len(parts) == 3 and parts[2] == name):
            return int(parts[0], 16)
    return None


def read_word(monitor, address):
    """A 32-bit word of guest-physical memory through the emulator's monitor."""
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(5.0)
            s.connect(monitor)
            s.sendall(b"xp /1wx 0x%x\n" % address)
            data = b""
            key = b"%016x:" % address
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
                at = data.find(key)
                if at >= 0 and b"\n" in data[at:]:
                    return int(data[at:].split(b"\n")[0].split()[1], 16)
    except (OSError, ValueError, IndexError):
        return None
    return None


def plain(line):
    """A log line without its colour sequences and surrounding blanks."""
    out, i = bytearray(), 0
    while i < len(line):
        if line[i] == 0x1B:
            end = line.find(b"m", i)
            i = end + 1 if end >= 0 else len(line)
            continue
        out.append(line[i])
        i += 1
    return bytes(out).strip()


def is_pause(line):
    return line in PAUSE_LINES or any(line.endswith(s) for s in PAUSE_SUFFIXES)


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


def time_to_first_line(cmd, log, timeout, line_log=None, monitor=None, address=None):
    """Milliseconds from the emulator's start until the log holds the line;
    the lines of line_log, each with the milliseconds at which it appeared;
    the word at address read through the monitor once the line was seen."""
    for path in (log, line_log, monitor):
        if path is not None and os.path.exists(path):
            os.unlink(path)
    lines = []
    start = time.monotonic()
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while time.monotonic() - start < timeout:
            now = (time.monotonic() - start) * 1000.0
            if line_log is not None:
                finished = read(line_log).split(b"\n")[:-1]
                lines.extend((plain(text), now) for text in finished[len(lines):])
            if FIRST_LINE in read(log):
                word = read_word(monitor, address) if monitor is not None and address is not None else None
                return now, lines, word
            if proc.poll() is not None:
                break
            time.sleep(0.001)
        return None, lines, None
    finally:
        proc.kill()
        proc.wait()


def step_times(lines, total):
    """Per step: its duration and the pauses inside it (ms)."""
    marks = [(text, at) for text, at in lines if text in MILESTONES]
    out = {}
    for i, (name, at) in enumerate(marks):
        finish = marks[i + 1][1] if i + 1 < len(marks) else total
        paused = 0.0
        for j, (text, seen) in enumerate(lines):
            if at <= seen < finish and is_pause(text):
                paused += (lines[j + 1][1] if j + 1 < len(lines) else finish) - seen
        out[name] = (finish - at, paused)
    out["first"] = marks[0][1] if marks else total
    return out


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return b""


def machine(accel, work, monitor="none"):
    return [QEMU, "-machine", "q35", "-accel", accel, "-cpu", CPU[accel], "-m", "512", "-smp", str(APS + 1),
            "-no-reboot", "-display", "none", "-monitor", monitor,
            "-serial", "file:" + os.path.join(work, "com1.log"),
            "-serial", "file:" + os.path.join(work, "com2.log"),
            "-serial", "file:" + os.path.join(work, "com3.log")]


def median(values):
    return statistics.median(values) if values else 0.0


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
    attempts_at = symbol_address(image, CALIBRATION_SYMBOL)

    with tempfile.TemporaryDirectory(prefix="qv_bench_") as work:
        log = os.path.join(work, "com2.log")
        monitor = os.path.join(work, "monitor.sock")
        hypervisor = machine(accel, work, "unix:%s,server=on,wait=off" % monitor) + [
            "-kernel", image, "-append", "serial=0x3F8",
            "-initrd", ",".join([config, guest, os.path.join(guests, "mbguest_nrlc.bin")])]
        direct = machine(accel, work) + ["-kernel", guest, "-append", "com=0x2F8 rtos=a"]
        times = {"hypervisor": [], "direct": []}
        runs = []  # per hypervisor run: (total, steps, calibration attempts)
        for _ in range(opts.runs):
            for name, cmd in (("hypervisor", hypervisor), ("direct", direct)):
                own_log = os.path.join(work, "com1.log") if name == "hypervisor" else None
                ms, lines, attempts = time_to_first_line(cmd, log, opts.timeout, own_log,
                                                         monitor if own_log else None, attempts_at)
                if ms is None:
                    print("startup_bench: %s run saw no %r within %gs" % (name, FIRST_LINE.decode(), opts.timeout),
                          file=sys.stderr)
                    return 1
                times[name].append(ms)
                if name == "hypervisor":
                    runs.append((ms, step_times(lines, ms), attempts))

    print("accelerator: %s%s" % (accel, " (%s)" % why if why else ""))
    for name in ("hypervisor", "direct"):
        t = times[name]
        print("%-10s runs=%d median=%8.1f ms  min=%8.1f  max=%8.1f  [%s]" % (
            name, len(t), statistics.median(t), min(t), max(t), " ".join("%.0f" % v for v in t)))
    direct_ms = statistics.median(times["direct"])
    print("difference (median): %.1f ms" % (statistics.median(times["hypervisor"]) - direct_ms))
    attempts = [a for _, _, a in runs]
    print("timer calibration attempts per run (read from %s): %s" % (
        CALIBRATION_SYMBOL, " ".join("?" if a is None else str(a) for a in attempts)))
    print("  every attempt is a fixed wait of 10 ticks at 20 Hz: the attempts made count as fixed waits of"
          " Init interrupts, after the 3 settling ticks")

    def fixed_of(name, steps, tries):
        wait = STEP_WAITS.get(name, 0.0) + steps[name][1]
        if name == b"Init interrupts" and tries is not None:
            wait += calibration_ms(tries)
        return wait

    print("per step, median ms over the runs (fixed = pauses after shown warnings, measured, + the step's"
          " fixed waits; own = step - fixed):")
    print("  %-28s %8s %8s %8s %8s %8s" % ("step", "step", "fixed", "pauses", "calib.", "own"))
    own_total = []
    for total, steps, tries in runs:
        fixed = sum(fixed_of(n, steps, tries) for n in steps if n != "first")
        own_total.append(total - direct_ms - fixed)
    before = median([steps["first"] for _, steps, _ in runs if "first" in steps])
    print("  %-28s %8.1f %8.1f %8.1f %8.1f %8.1f" % ("(before Init CPU) - direct", before - direct_ms, 0.0, 0.0,
                                                     0.0, before - direct_ms))
    for m in MILESTONES:
        present = [(steps, tries) for _, steps, tries in runs if m in steps]
        if not present:
            continue
        took = median([steps[m][0] for steps, _ in present])
        fixed = median([fixed_of(m, steps, tries) for steps, tries in present])
        paused = median([steps[m][1] for steps, _ in present])
        calib = median([calibration_ms(t) for _, t in present if t is not None]) if m == b"Init interrupts" else 0.0
        own = median([steps[m][0] - fixed_of(m, steps, tries) for steps, tries in present])
        print("  %-28s %8.1f %8.1f %8.1f %8.1f %8.1f" % (m.decode(), took, fixed, paused, calib, own))
    if any(a is None for a in attempts):
        print("  (calibration attempts unknown in some runs: their windows count as own cost there)")
    print("own start-up cost (hypervisor - direct - fixed waits, median over the runs): %.1f ms"
          " (goal at most 100 ms)" % median(own_total))
    print("fixed waits in the hypervisor's start-up:")
    for what, how_long in FIXED_WAITS:
        print("  %-100s %s" % (what, how_long))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
