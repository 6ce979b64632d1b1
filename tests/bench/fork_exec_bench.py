#!/usr/bin/env python3
"""Fork+exec in Debian's kernel virtualized against bare: the Debian guest
of the boot tests (tests/guests/debian_guest.sh; its init,
tests/guests/debian_init.sh, times N fork+execs of busybox with qvforks=N
and N turns of a shell loop that only computes with qvloop=N) booted once
directly by QEMU (the kernel and initramfs as its -kernel and -initrd, one
CPU) and once as the virtualized OS of tests/boot/modules/vm_debian_guest.cfg
under the hypervisor (AMD-V with nested paging under QEMU TCG). Both take
the same kernel command line. The VM boots once with each loop and once
without, so that a loop's exit counts are the difference of two exit lines
("/OS/1 CPU 0 exits io=N ... other=N"). The report gives each loop's time
in the guest's clock (hundredths of a second) bare and virtualized, the
least of --runs interleaved repetitions, their ratio, its exits per 100
turns (of the last repetition), and the clock source each kernel chose.

Not part of the test run. Usage (after a build):

    cmake --build build --target quorvane.elf qv_mb_guests
    ctest --test-dir build -R build_qv_debian_guest
    tests/bench/fork_exec_bench.py [--build-dir build] [--forks 300] [--turns 20000] [--runs 3]
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
RUNNER = os.path.join(SOURCE, "tests", "boot", "qvboot.py")
CONFIG = os.path.join(SOURCE, "tests", "boot", "modules", "vm_debian_guest.cfg")
QEMU = "qemu-system-x86_64"
CPU = "EPYC,+svm,+npt,-hypervisor"
# The bootline of vm_debian_guest.cfg and what the hypervisor adds to it.
BOOTLINE = "console=ttyS1"
ADDED = "hpet=disable dis_ucode_ldr"
# Boot and power-off take about a minute under TCG; the margin for the loops.
TIMEOUT = 900
EXITS = re.compile(r"/OS/1 CPU \d+ (exits( \w+=\d+)+)")
FORKS = re.compile(r"QVLINUX-REAL forks=(\d+) cs=(\d+)")
LOOP = re.compile(r"QVLINUX-REAL loop=(\d+) sum=\d+ cs=(\d+)")
CLOCK = re.compile(r"clocksource: Switched to clocksource (\S+)")


def read(path):
    try:
        return open(path, errors="replace").read().replace("\r", "")
    except OSError:
        return ""


def guest_lines(text):
    forks = FORKS.search(text)
    loop = LOOP.search(text)
    return (int(forks.group(2)) if forks else None, int(loop.group(2)) if loop else None)


def bare(guest_dir, args, memory):
    with tempfile.TemporaryDirectory() as work:
        com2 = os.path.join(work, "com2.log")
        command = [QEMU, "-machine", "q35", "-cpu", CPU, "-accel", "tcg", "-smp", "1", "-m", str(memory),
                   "-display", "none", "-no-reboot", "-serial", "null", "-serial", "file:" + com2,
                   "-kernel", os.path.join(guest_dir, "vmlinuz"), "-initrd", os.path.join(guest_dir, "initrd.cpio"),
                   "-append", " ".join([BOOTLINE, ADDED] + args)]
        subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=TIMEOUT)
        return read(com2)


def virtualized(build_dir, guest_dir, args, name):
    config = os.path.join(build_dir, "tests", "bench", name + ".cfg")
    os.makedirs(os.path.dirname(config), exist_ok=True)
    text = read(CONFIG).replace('"bootline" = "%s"' % BOOTLINE, '"bootline" = "%s"' % " ".join([BOOTLINE] + args))
    with open(config, "w") as f:
        f.write(text)
    command = [sys.executable, RUNNER, "--loader", "mb1", "--image", os.path.join(build_dir, "quorvane.elf"),
               "--build-dir", build_dir, "--name", name, "--timeout", str(TIMEOUT),
               "--cmdline", "serial=0x3F8", "--smp", "4", "--memory", "512", "--machine", "q35",
               "--cpu", CPU, "--accel", "tcg", "--module", config,
               "--module", os.path.join(guest_dir, "vmlinuz"), "--module", os.path.join(guest_dir, "initrd.cpio"),
               "--module", os.path.join(build_dir, "tests", "guests", "mbguest_nrlc.bin"),
               "--expect-on", "com2", "QVLINUX-REAL done", "--expect", "re:/OS/1 CPU \\d+ exits",
               "--reject", "Hypervisor boot failed."]
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if result.returncode != 0:
        print(result.stdout, file=sys.stderr)
    logs = os.path.join(build_dir, "boot-logs", name)
    com1 = read(os.path.join(logs, "com1.log"))
    exits = EXITS.search(com1)
    return read(os.path.join(logs, "com2.log")), exits.group(1) if exits else None


def clocksource(text):
    """The kernel's last choice of clock: one on an exiting port costs an exit a read."""
    found = CLOCK.findall(text)
    return found[-1] if found else "?"


def counts(line):
    return {key: int(value) for key, value in re.findall(r"(\w+)=(\d+)", line or "")}


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build-dir", default=os.path.join(SOURCE, "build"))
    p.add_argument("--forks", type=int, default=300)
    p.add_argument("--turns", type=int, default=20000)
    p.add_argument("--runs", type=int, default=3, help="repetitions; the least time of each loop counts")
    p.add_argument("--memory", type=int, default=416, help="the bare run's RAM in MB (about the VM's 400 MB)")
    opts = p.parse_args()
    build_dir = os.path.abspath(opts.build_dir)
    guest_dir = os.path.join(build_dir, "debian-guest")
    forks, turns = "qvforks=%d" % opts.forks, "qvloop=%d" % opts.turns

    # Repetitions interleaved, the least time of each kept: the machine's
    # other load only ever lengthens a loop.
    times = {"bare_forks": [], "bare_loop": [], "vm_forks": [], "vm_loop": []}
    for _ in range(opts.runs):
        bare_text = bare(guest_dir, [forks, turns], opts.memory)
        fork_text, fork_exits = virtualized(build_dir, guest_dir, [forks], "fork_exec_bench_forks")
        loop_text, loop_exits = virtualized(build_dir, guest_dir, [turns], "fork_exec_bench_loop")
        for key, value in (("bare_forks", guest_lines(bare_text)[0]), ("bare_loop", guest_lines(bare_text)[1]),
                           ("vm_forks", guest_lines(fork_text)[0]), ("vm_loop", guest_lines(loop_text)[1])):
            if value is not None:
                times[key].append(value)
    _, idle_exits = virtualized(build_dir, guest_dir, [], "fork_exec_bench_idle")
    if any(len(values) != opts.runs for values in times.values()) or None in (fork_exits, loop_exits, idle_exits):
        print("a run did not report its loop or its exits (logs in %s/boot-logs/fork_exec_bench_*)" % build_dir)
        return 1
    bare_forks, bare_loop, vm_forks, vm_loop = (min(times[key]) for key in ("bare_forks", "bare_loop", "vm_forks",
                                                                              "vm_loop"))
    idle = counts(idle_exits)
    print("clocksource: bare %s, virtualized %s" % (clocksource(bare_text), clocksource(fork_text)))
    print("VM exits of a boot without the loops: " + idle_exits)
    for label, plain, virt, n, exits in (("fork+exec", bare_forks, vm_forks, opts.forks, fork_exits),
                                         ("computing loop", bare_loop, vm_loop, opts.turns, loop_exits)):
        ratio = virt / plain if plain else float("inf")
        print("%-15s n=%-6d bare %6d cs  virtualized %6d cs  ratio %.2f" % (label, n, plain, virt, ratio))
        more = counts(exits)
        print("    its boot's exits: " + exits)
        print("    the loop's, per 100 turns: " + " ".join(
            "%s=%.1f" % (key, 100.0 * (more[key] - idle.get(key, 0)) / n) for key in more))
    return 0


if __name__ == "__main__":
    sys.exit(main())
