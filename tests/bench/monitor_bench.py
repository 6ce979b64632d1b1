#!/usr/bin/env python3
"""Cost of a trapped exit under the monitor of a privileged OS: the
instructions the hypervisor executes for one write of its guest to a port it
does not own, for one CPUID and for one write to memory it does not own (the
exit, the handler, the re-entry), per vendor path, against a goal of at most
1,500 each.

The guest (tests/guests/benchguest.S, alone on one CPU with
tests/boot/modules/monitor_bench.cfg) times loops of port writes with RDTSC:
to its own UART (passed through) and to a port no OS owns (trapped), CPUIDs
against NOPs, stores to the hypervisor's memory (refused) against stores to
its own. The count is deterministic because the emulators' TSC advances once per executed
instruction:
  AMD-V  QEMU TCG -cpu EPYC,+svm,+npt,-hypervisor -icount shift=0
  VT-x   Bochs corei7_haswell_4770 (cpu: ips=..., clock: sync=none: the TSC
         is the instruction tick)
A loop of known length checks that claim first; the guest takes the least of
several rounds and subtracts the plain loop from the trapped one.

Not part of the test run. Usage (after a build):

    cmake --build build --target quorvane.elf qv_bench_guest
    tests/bench/monitor_bench.py [--build-dir build] [--path svm|vmx|both] [--goal 1500]
    tests/bench/monitor_bench.py --profile [--build-dir build]

--profile runs the AMD-V path once more with QEMU's translation and
execution log limited to the functions of the monitor's objects (vmm/) and
lists the instructions per exit by function, the largest first, for each
kind of exit: where to cut when a path misses the goal.

Exit status: 0 when every path measured meets the goal, 1 when one misses it
or could not be measured deterministically, 2 on a set-up error.
"""
import argparse
import collections
import glob
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
QVBOOT = os.path.join(SOURCE, "tests", "boot", "qvboot.py")
CONFIG = os.path.join(SOURCE, "tests", "boot", "modules", "monitor_bench.cfg")

RESULT = re.compile(r"QVBENCH trapped=(\d+) plain=(\d+) n=(\d+) per_write=(\d+)")
# The further exits, each against its plain loop: key, what is measured.
EXITS = (("write", "trapped port write", RESULT),
         ("cpuid", "CPUID", re.compile(r"QVBENCH cpuid=(\d+) plain=(\d+) n=(\d+) per_exit=(\d+)")),
         ("refused", "refused memory write",
          re.compile(r"QVBENCH refused=(\d+) plain=(\d+) n=(\d+) per_exit=(\d+)")))
CALIB = re.compile(r"QVBENCH calib=(\d+) loop=(\d+)")
# The monitor's exits by reason, logged when the guest has ended its OS.
EXIT_COUNTS = re.compile(r"/OS/\d+ CPU \d+ exits((?: \w+=\d+)+)")
# The known loop's cycles may exceed its instructions by the few around it
# (RDTSC, the loop count's load); more means the TSC does not count instructions.
CALIB_SLACK = 8

# name: (label, qvboot arguments)
PATHS = {
    "svm": ("AMD-V (QEMU TCG, -icount shift=0)",
            ["--loader", "mb1", "--accel", "tcg", "--machine", "q35", "--memory", "512",
             "--cpu", "EPYC,+svm,+npt,-hypervisor", "--qemu-arg=-icount", "--qemu-arg=shift=0",
             "--timeout", "120"]),
    "vmx": ("VT-x (Bochs corei7_haswell_4770, TSC = instruction ticks)",
            ["--loader", "bochs", "--cpu", "corei7_haswell_4770", "--timeout", "600"]),
}


def run_path(name, build_dir, extra=()):
    label, args = PATHS[name]
    work = os.path.join(build_dir, "boot-logs", "monitor_bench_" + name)
    cmd = [sys.executable, QVBOOT, "--name", "monitor_bench_" + name, "--work-dir", work,
           "--image", os.path.join(build_dir, "quorvane.elf"), "--build-dir", build_dir,
           "--cmdline", "serial=0x3F8 loglevel=3", "--module", CONFIG,
           "--module", os.path.join(build_dir, "tests", "guests", "benchguest.bin"),
           "--expect-on", "com2", "re:" + EXITS[-1][2].pattern,
           "--reject", "Hypervisor boot failed."] + args + list(extra)
    done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    text = ""
    com2 = os.path.join(work, "com2.log")
    if os.path.exists(com2):
        with open(com2, "rb") as f:
            text = f.read().decode("latin-1")
    results, calib = [pattern.search(text) for _, _, pattern in EXITS], CALIB.search(text)
    if done.returncode != 0 or None in results or calib is None:
        sys.stdout.write(done.stdout.decode("latin-1", "replace"))
        return label, None
    found = {"calib_cycles": int(calib.group(1)), "calib_instructions": int(calib.group(2))}
    for (key, _, _), result in zip(EXITS, results):
        found[key] = {"trapped": int(result.group(1)), "plain": int(result.group(2)),
                      "count": int(result.group(3)), "per_exit": int(result.group(4))}
    found["exits"] = run_exits(name, build_dir)
    return label, found


def run_exits(name, build_dir):
    """The monitor's exits by reason, from a second run of the guest that shows the log (the measured run
    keeps it quiet) and needs no instruction-exact TSC: {reason: count}, empty when not logged."""
    _, args = PATHS[name]
    args = [a for a in args if a not in ("--qemu-arg=-icount", "--qemu-arg=shift=0")]
    work = os.path.join(build_dir, "boot-logs", "monitor_bench_exits_" + name)
    cmd = [sys.executable, QVBOOT, "--name", "monitor_bench_exits_" + name, "--work-dir", work,
           "--image", os.path.join(build_dir, "quorvane.elf"), "--build-dir", build_dir,
           "--cmdline", "serial=0x3F8", "--module", CONFIG,
           "--module", os.path.join(build_dir, "tests", "guests", "benchguest.bin"),
           "--expect", "re:" + EXIT_COUNTS.pattern, "--reject", "Hypervisor boot failed."] + args
    subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    com1 = os.path.join(work, "com1.log")
    if not os.path.exists(com1):
        return {}
    with open(com1, "rb") as f:
        found = EXIT_COUNTS.search(f.read().decode("latin-1"))
    return {k: int(v) for k, v in (pair.split("=") for pair in found.group(1).split())} if found else {}


def symbols(path):
    """(address, size, name) of the text symbols path defines (size 0 when nm gives none)."""
    out = subprocess.run(["nm", "-S", "--defined-only", path],
                         stdout=subprocess.PIPE, universal_newlines=True).stdout
    found = []
    for line in out.splitlines():
        fields = line.split()
        if len(fields) == 4 and fields[2] in "tTW":
            found.append((int(fields[0], 16), int(fields[1], 16), fields[3]))
        elif len(fields) == 3 and fields[1] in "tTW":
            found.append((0, 0, fields[2]))
    return found


def monitor_ranges(build_dir, folders):
    """The address ranges of the functions of the objects in folders (of the
    kernel's tree) in the image, merged."""
    names = set()
    for folder in folders:
        for obj in glob.glob(os.path.join(build_dir, "CMakeFiles", "qv_kernel_objs.dir", folder, "*.o")):
            names.update(name for _, _, name in symbols(obj))
    ranges = sorted((a, a + size) for a, size, name in symbols(os.path.join(build_dir, "quorvane.elf"))
                    if name in names and size != 0)
    merged = []
    for first, end in ranges:
        if merged and first <= merged[-1][1] + 64:
            merged[-1] = (merged[-1][0], max(end, merged[-1][1]))
        else:
            merged.append((first, end))
    return merged


TRACE = re.compile(r"^Trace \d+: \S+ \[[0-9a-f]+/([0-9a-f]+)/")


def profile(build_dir, folders):
    ranges = monitor_ranges(build_dir, folders)
    if not ranges:
        print("monitor_bench: no objects of %s under %s" % (",".join(folders), build_dir), file=sys.stderr)
        return 2
    log = os.path.join(build_dir, "boot-logs", "monitor_bench_profile.log")
    if os.path.exists(log):
        os.remove(log)
    extra = ["--qemu-arg=-d", "--qemu-arg=in_asm,exec,nochain", "--qemu-arg=-D", "--qemu-arg=" + log,
             "--qemu-arg=-dfilter", "--qemu-arg=" + ",".join("0x%x+0x%x" % (a, e - a) for a, e in ranges)]
    label, r = run_path("svm", build_dir, extra)
    if r is None or not os.path.exists(log):
        print("%s: no result" % label)
        return 1
    # Instructions per translated block (its last translation); executions
    # per block by phase, each phase from the first entry of its exit
    # handler on (the set-up at boot before the first does not count). The
    # guest runs the port writes, then the CPUIDs, then the refused writes.
    phases = (("write", "ioioExit"), ("cpuid", "cpuidExit"), ("refused", "memViolation"))
    length, owner = {}, {}
    runs = {key: collections.Counter() for key, _ in phases}
    block, count, name, phase = None, 0, "?", -1
    with open(log, errors="replace") as f:
        for line in f:
            if line.startswith("IN:"):
                if block is not None:
                    length[block] = count
                block, count, name = None, 0, line[3:].strip() or "?"
            elif line.startswith("0x") and ":" in line[:12]:
                if block is None:
                    block = int(line.split(":")[0], 16)
                    owner[block] = name
                count += 1
            else:
                m = TRACE.match(line)
                if m:
                    if block is not None:
                        length[block], block = count, None
                    pc = int(m.group(1), 16)
                    if phase + 1 < len(phases) and phases[phase + 1][1] in owner.get(pc, ""):
                        phase += 1
                    if phase >= 0:
                        runs[phases[phase][0]][pc] += 1
    status = 0
    for (key, handler), (_, what, _) in zip(phases, EXITS):
        per_function = collections.Counter()
        for pc, times in runs[key].items():
            per_function[owner.get(pc, "?")] += length.get(pc, 0) * times
        exits = max((times for pc, times in runs[key].items() if handler in owner.get(pc, "")), default=0)
        if exits == 0:
            print("%s: no %s in the log" % (label, what))
            status = 1
            continue
        names = list(per_function)
        plain = subprocess.run(["c++filt"], input="\n".join(names), stdout=subprocess.PIPE,
                               universal_newlines=True).stdout.splitlines()
        print("%s: %d instructions per %s in all, %d exits logged" % (label, r[key]["per_exit"], what, exits))
        print("  per exit   function (the objects of %s/)" % "/, ".join(folders))
        inside = 0
        for (name, total), shown in sorted(zip(per_function.items(), plain), key=lambda x: -x[0][1]):
            if total < exits:
                break
            inside += total
            print("  %9.1f  %s" % (total / exits, shown[:100]))
        print("  %9.1f  elsewhere (outside %s/, the guest's own instructions)" % (
            r[key]["per_exit"] - inside / exits, "/, ".join(folders)))
    return status


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build-dir", default=os.path.join(SOURCE, "build"))
    p.add_argument("--path", choices=("svm", "vmx", "both"), default="both")
    p.add_argument("--goal", type=int, default=1500, help="instructions per exit")
    p.add_argument("--profile", action="store_true", help="instructions per exit by function (AMD-V)")
    p.add_argument("--objects", default="vmm",
                   help="with --profile: the folders of the kernel's tree whose functions are counted (vmm,memory,...)")
    opts = p.parse_args()
    build_dir = os.path.abspath(opts.build_dir)
    for needed in ("quorvane.elf", os.path.join("tests", "guests", "benchguest.bin")):
        if not os.path.exists(os.path.join(build_dir, needed)):
            print("monitor_bench: %s missing in %s (build quorvane.elf and qv_bench_guest)" % (needed, build_dir),
                  file=sys.stderr)
            return 2
    if opts.profile:
        return profile(build_dir, [f for f in opts.objects.split(",") if f])

    status = 0
    for name in (("svm", "vmx") if opts.path == "both" else (opts.path,)):
        label, r = run_path(name, build_dir)
        if r is None:
            print("%s: no result" % label)
            status = 1
            continue
        exact = r["calib_instructions"] <= r["calib_cycles"] <= r["calib_instructions"] + CALIB_SLACK
        print("%s:" % label)
        print("  known loop: %d instructions took %d TSC cycles (%s)" % (
            r["calib_instructions"], r["calib_cycles"],
            "the TSC counts instructions" if exact else "the TSC does NOT count instructions: not deterministic"))
        if r["exits"]:
            print("  monitor exits: %s" % " ".join("%s=%d" % kv for kv in r["exits"].items() if kv[1] != 0))
        if not exact:
            status = 1
        for key, what, _ in EXITS:
            e = r[key]
            verdict = "meets" if e["per_exit"] <= opts.goal else "misses"
            print("  %d of %s: %d, plain loop %d" % (e["count"], what, e["trapped"], e["plain"]))
            print("  per %s: %d instructions (goal at most %d: %s)" % (what, e["per_exit"], opts.goal, verdict))
            if e["per_exit"] > opts.goal:
                status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
