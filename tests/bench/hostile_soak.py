#!/usr/bin/env python3
"""Soak of the hostile virtualized guest: the boot of the
mb1_vm_hostile_guest_seed*_svm tests (tests/boot/modules/vm_hostile_guest.cfg.in,
the hostile test guest on CPU 1 beside the native RTOS B on CPU 2, AMD-V
under QEMU TCG) for more seeds and longer runs, with the same checks: the
guest's done line, its VM stopped through the VM stop path after it, RTOS
B's heartbeat after that, and none of the hypervisor's fatal lines.

Not part of the test run. Usage (after a build):

    cmake --build build --target quorvane.elf qv_hostile_guest qv_mb_guests
    tests/bench/hostile_soak.py [--build-dir DIR] [--first-seed N] [--seeds N] [--secs S]
                                [--jobs J] [--options ",trace:K"]

Each seed's logs stay in BUILD/boot-logs/hostile_soak_seedN/. Exit status 1
when any seed failed; the report lists each seed's result and the guest's
last line (its last progress line, or its last action when traced). With
`--first-seed N --seeds 1 --options ",trace:K"` it replays that seed and
prints every action from the K-th on.
"""
import argparse
import concurrent.futures
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
RUNNER = os.path.join(SOURCE, "tests", "boot", "qvboot.py")
TEMPLATE = os.path.join(SOURCE, "tests", "boot", "modules", "vm_hostile_guest.cfg.in")
# Boot and the guest's PCI walk before its clock starts, and the margin for
# a slow machine: the runner's timeout is the run plus this.
START_SECONDS = 300


def configuration(build_dir, seed, secs, options):
    text = open(TEMPLATE).read()
    for key, value in (("HOSTILE_SEED", str(seed)), ("HOSTILE_SECS", str(secs)), ("HOSTILE_EXTRA", options)):
        text = text.replace("@%s@" % key, value)
    path = os.path.join(build_dir, "tests", "bench", "hostile_soak_seed%d.cfg" % seed)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    return path


def command(build_dir, seed, secs, options):
    guests = os.path.join(build_dir, "tests", "guests")
    return [sys.executable, RUNNER, "--loader", "mb1", "--image", os.path.join(build_dir, "quorvane.elf"),
            "--build-dir", build_dir, "--name", "hostile_soak_seed%d" % seed,
            "--timeout", str(secs + START_SECONDS),
            "--cmdline", "serial=0x3F8", "--smp", "4", "--memory", "512", "--machine", "q35",
            "--cpu", "EPYC,+svm,+npt,-hypervisor", "--accel", "tcg",
            "--module", configuration(build_dir, seed, secs, options),
            "--module", os.path.join(guests, "hostileguest.bin"),
            "--module", os.path.join(guests, "mbguest_nrlc.bin"),
            "--expect", "/OS/1 Activating Virtualized Mode", "--expect", "/OS/1 Booted", "--expect", "/OS/1 Halted",
            "--expect-on", "com2", "re:^QVHOSTILE start seed=%d secs=%d " % (seed, secs),
            "--expect-on", "com2", "re:^QVHOSTILE seed=%d t=%ds " % (seed, secs),
            "--expect-on", "com2", "QVHOSTILE done",
            "--expect-on-after", "com3", "QVGUEST heartbeat", "/OS/1 Halted",
            "--reject-on", "com2", "QVHOSTILE unexpected exception",
            "--reject", "Hypervisor boot failed.", "--reject", "An NMI (non-maskable interrupt) occurred",
            "--reject", "ERR: 00000048", "--reject", "Resetting PC.", "--reject", "Rebooting PC.",
            "--reject", "/OS/2 Halted"]


def last_progress(build_dir, seed):
    path = os.path.join(build_dir, "boot-logs", "hostile_soak_seed%d" % seed, "com2.log")
    try:
        lines = open(path, errors="replace").read().replace("\r", "").splitlines()
    except OSError:
        return "(no COM2 log)"
    progress = [line for line in lines if line.startswith("QVHOSTILE ")]
    return progress[-1] if progress else "(no line of the guest)"


def run(build_dir, seed, secs, options):
    result = subprocess.run(command(build_dir, seed, secs, options), stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    reason = next((line for line in result.stdout.splitlines() if line.startswith("FAIL")), "")
    return seed, result.returncode == 0, reason, last_progress(build_dir, seed)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build-dir", default=os.path.join(SOURCE, "build"))
    p.add_argument("--first-seed", type=int, default=100)
    p.add_argument("--seeds", type=int, default=8)
    p.add_argument("--secs", type=int, default=600, help="the guest's run time per seed")
    p.add_argument("--jobs", type=int, default=2, help="seeds at once (each emulator takes four CPUs)")
    p.add_argument("--options", default="", help="more of the guest's options, e.g. \",trace:5000\"")
    opts = p.parse_args()
    build_dir = os.path.abspath(opts.build_dir)
    seeds = range(opts.first_seed, opts.first_seed + opts.seeds)
    failed = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, opts.jobs)) as pool:
        for seed, ok, reason, progress in pool.map(lambda s: run(build_dir, s, opts.secs, opts.options), seeds):
            failed += not ok
            print("seed %d: %s%s" % (seed, "ok" if ok else "FAILED", "" if ok else " (" + reason + ")"))
            print("    " + progress)
    print("%d passed, %d failed" % (len(seeds) - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
