#!/usr/bin/env python3
"""Boots a kernel image under an emulator and checks what it prints on its
serial ports.

Loaders:
  mb1        QEMU's own Multiboot-1 loader (-kernel/-append/-initrd)
  grub-bios  a GRUB ISO (Multiboot-2) under SeaBIOS
  grub-efi   the same ISO under OVMF
  bochs      the same kind of ISO under Bochs (it has no Multiboot loader)

COM1, COM2 and COM3 are always captured to files. Checks read the stripped
text of one port (--port): --expect patterns must appear in order, each on a
later line than the one before; --reject patterns must appear nowhere; --empty
ports must stay empty; --reject-emulator patterns must appear nowhere in the
emulator's own output. --expect-on PORT PATTERN adds patterns expected in
order on another port, --reject-on PORT PATTERN patterns that must appear
nowhere on it. On a --screen-on port (a screen drawn with cursor moves,
no line ends) each move to a row starts a line. A pattern is a substring of a line, or with a "re:"
prefix a regular expression searched in the line. The replies of the
--monitor-after commands are one more text, "monitor", that --expect-on and
--reject-on read. --udp-listen PORT takes the datagrams sent to
127.0.0.1:PORT (where QEMU's user network delivers what the image sends to
10.0.2.2) into one more text, "udp", a line each: a binary log record as
"record SEQ LENGTH TEXT", any other datagram as its text; --udp-records
rejects any datagram that is not such a record, a sequence number that does
not follow the one before (from 0) and a length above the record's limit.

The emulator is ended once the expectations are met, unless --expect-exit
(the kernel ends QEMU through isa-debug-exit: status = value << 1 | 1) or
--hold (keep it running this many seconds more, checking) ask otherwise.
--expect-halt waits until the boot CPU is halted inside the image.

Exit status: 0 when every check passed, 1 when one failed (the captured logs
are printed), 2 on a usage or set-up error.
"""

import argparse
import ctypes
import fcntl
import hashlib
import json
import os
import pty
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

QEMU = "qemu-system-x86_64"
DEBUG_EXIT_PORT = "0xf4"
OVMF_IMAGES = ["/usr/share/ovmf/OVMF.fd", "/usr/share/qemu/OVMF.fd"]
BOCHS_BIOS = "/usr/share/bochs/BIOS-bochs-latest"
BOCHS_VGABIOS = "/usr/share/vgabios/vgabios.bin"

# IA32_APIC_BASE of the boot CPU at the default base: BSP, EXTD, EN.
X2APIC_BOOT_CPU_APIC_BASE = 0xFEE00000 | 1 << 8 | 1 << 10 | 1 << 11
# Under TCG the Skylake model less the features QEMU 7.2's TCG does not
# emulate: QEMU would drop them anyway, with one warning per feature and CPU
# before the first line of the image; the CPU the image sees is the same.
TCG_UNEMULATED = "-pcid,-x2apic,-tsc-deadline,-hle,-invpcid,-rtm,-rdseed,-3dnowprefetch,-xsavec"
DEFAULT_CPU = {"kvm": "max,-hypervisor", "tcg": "Skylake-Client,-hypervisor," + TCG_UNEMULATED,
               "bochs": "corei7_haswell_4770"}
DEFAULT_TIMEOUT = {"mb1": 30, "grub-bios": 60, "grub-efi": 90, "bochs": 180}
PORTS = ("com1", "com2", "com3")
# What --expect-on reads: the ports and the replies of the monitor commands.
TEXTS = PORTS + ("monitor", "udp")
# The binary log record: marker, sequence number, text length, then the text.
LOG_RECORD = struct.Struct("<HHH")
LOG_RECORD_MARKER = 0x1212
LOG_RECORD_TEXT_MAX = 1446
POLL_SECONDS = 0.05

# CSI sequences (colours, cursor moves, GRUB's and OVMF's screen clearing),
# other two-byte escapes, and the control characters left after them.
ANSI_CSI = re.compile(r"\x1b\[[0-?]*[ -/]*[@-~]")
ANSI_OTHER = re.compile(r"\x1b[@-Z\\-_]|\x1b[()][0-9A-Za-z]")
CONTROL = re.compile(r"[\x00-\x08\x0b-\x1f\x7f]")
# A cursor move to a row and column (ESC [ row ; column H).
SCREEN_ROW = re.compile(rb"\x1b\[[0-9]*(;[0-9]*)?H")
BOCHS_PROMPT = re.compile(r"<bochs:\d+>\s*$")


class SetupError(Exception):
    pass


# ---------------------------------------------------------------- text checks

def strip_ansi(data):
    text = data.decode("utf-8", errors="replace")
    text = ANSI_CSI.sub("", text)
    text = ANSI_OTHER.sub("", text)
    return CONTROL.sub("", text.replace("\r", ""))


def port_texts(logs, screens):
    """The stripped texts; on the ports in screens each cursor move to a row
    starts a line."""
    return {name: strip_ansi(SCREEN_ROW.sub(b"\n", read_file(logs[name])) if name in screens
                             else read_file(logs[name])) for name in TEXTS}


class Pattern:
    def __init__(self, text):
        self.text = text
        self.regex = re.compile(text[3:]) if text.startswith("re:") else None

    def matches(self, line):
        return self.regex.search(line) is not None if self.regex else self.text in line


class ExpectLines(argparse.Action):
    """The lines of a golden file as whole-line patterns, in their order."""

    def __call__(self, parser, namespace, path, option_string=None):
        try:
            with open(path, encoding="utf-8") as golden:
                lines = golden.read().splitlines()
        except OSError as error:
            parser.error("--expect-lines: %s" % error)
        patterns = getattr(namespace, self.dest) or []
        patterns.extend("re:^%s$" % re.escape(line) for line in lines if line)
        setattr(namespace, self.dest, patterns)


def count_in_order(lines, patterns):
    """How many of the patterns appear in order, each on a later line."""
    done = 0
    for line in lines:
        if done == len(patterns):
            break
        if patterns[done].matches(line):
            done += 1
    return done


def complete_lines(text, ended):
    lines = text.split("\n")
    return lines if ended else lines[:-1]


def read_file(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return b""


# ------------------------------------------------------------- the platforms

def kvm_usable():
    try:
        os.close(os.open("/dev/kvm", os.O_RDWR))
        return True
    except OSError:
        return False


def running_nested():
    # Inside a virtual machine KVM is nested: firmware and boot loaders, which
    # exit to the host on nearly every port access, run far slower there than
    # under TCG.
    try:
        with open("/proc/cpuinfo") as f:
            return any(line.startswith("flags") and " hypervisor" in line for line in f)
    except OSError:
        return False


def choose_accel(requested):
    if requested == "auto":
        return "kvm" if kvm_usable() and not running_nested() else "tcg"
    if requested == "kvm" and not kvm_usable():
        print("qvboot: /dev/kvm is not usable, using TCG", file=sys.stderr)
        return "tcg"
    return requested


def ovmf_image():
    for path in OVMF_IMAGES:
        if os.path.exists(path):
            return path
    raise SetupError("OVMF firmware not found (%s); run tools/setup.sh" % ", ".join(OVMF_IMAGES))


def elf_load_range(path):
    """Lowest and highest address the image's loadable segments occupy."""
    with open(path, "rb") as f:
        header = f.read(52)
        if len(header) < 52 or header[:4] != b"\x7fELF" or header[4] != 1:
            raise SetupError("%s is not a 32-bit ELF image" % path)
        phoff, = struct.unpack_from("<I", header, 28)
        phentsize, phnum = struct.unpack_from("<HH", header, 42)
        low, high = 0xFFFFFFFF, 0
        for i in range(phnum):
            f.seek(phoff + i * phentsize)
            ptype, _, _, paddr, _, memsz = struct.unpack("<6I", f.read(24))
            if ptype == 1 and memsz:
                low, high = min(low, paddr), max(high, paddr + memsz)
    return low, high


# -------------------------------------------------------------- the GRUB ISO

def grub_config(opts, image_name, names):
    lines = ["set timeout=0"]
    if not opts.grub_quiet:
        lines += ["serial --unit=0 --speed=115200", "terminal_input serial console",
                  "terminal_output serial console"]
    # Video drivers let GRUB set up the framebuffer the image asks for; under
    # UEFI there is no text mode to fall back to.
    lines.append("insmod all_video")
    if opts.firmware_x2apic:
        # What a firmware that hands over in x2APIC mode leaves: the boot
        # CPU's APIC enabled with EXTD set, the other CPUs untouched. The
        # read back shows on the log port before the image starts.
        lines += ["insmod wrmsr", "insmod rdmsr", "wrmsr 0x1B 0x%X" % X2APIC_BOOT_CPU_APIC_BASE, "rdmsr 0x1B"]
    lines.append(("multiboot2 /boot/%s %s" % (image_name, opts.cmdline)).rstrip())
    lines += ["module2 /boot/%s %s" % (name, name) for name in names]
    if opts.loader == "bochs":
        # GRUB 2.06 faults while setting Bochs's VBE mode for the image's
        # framebuffer request; the image then gets VGA text mode.
        lines.append("set gfxpayload=text")
    lines.append("boot")
    return "\n".join(lines) + "\n"


def module_names(modules):
    names, seen = [], set()
    for i, path in enumerate(modules):
        name = os.path.basename(path)
        if name in seen:
            name = "%d-%s" % (i, name)
        seen.add(name)
        names.append(name)
    return names


def build_iso(opts):
    """The ISO for this image, command line and module set, rebuilt only when
    one of its inputs changed. Tests running in parallel share it."""
    image_name = os.path.basename(opts.image)
    names = module_names(opts.module)
    config = grub_config(opts, image_name, names)

    recipe = hashlib.sha256(json.dumps([opts.image, opts.module, config]).encode()).hexdigest()[:16]
    content = hashlib.sha256(config.encode())
    for path in [opts.image] + opts.module:
        content.update(read_file(path))
    content = content.hexdigest()

    iso_dir = os.path.join(opts.build_dir, "boot-iso")
    os.makedirs(iso_dir, exist_ok=True)
    iso = os.path.join(iso_dir, recipe + ".iso")
    stamp = iso + ".stamp"
    with open(os.path.join(iso_dir, recipe + ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.exists(iso) and read_file(stamp).decode() == content:
            return iso
        with tempfile.TemporaryDirectory(dir=iso_dir) as work:
            boot = os.path.join(work, "root", "boot")
            os.makedirs(os.path.join(boot, "grub"))
            with open(os.path.join(boot, "grub", "grub.cfg"), "w") as f:
                f.write(config)
            shutil.copyfile(opts.image, os.path.join(boot, image_name))
            for path, name in zip(opts.module, names):
                shutil.copyfile(path, os.path.join(boot, name))
            out = os.path.join(work, "out.iso")
            result = subprocess.run(["grub-mkrescue", "-o", out, os.path.join(work, "root")],
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            if result.returncode != 0 or not os.path.exists(out):
                raise SetupError("grub-mkrescue failed:\n" + result.stdout.decode(errors="replace"))
            os.replace(out, iso)
        with open(stamp, "w") as f:
            f.write(content)
    return iso


# ------------------------------------------------------------- the emulators

def die_with_parent():
    # An emulator left behind by a killed runner would keep a CPU busy.
    try:
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


def qemu_command(opts, accel, logs, iso, qmp):
    cpu = opts.cpu or DEFAULT_CPU[accel]
    cmd = [QEMU, "-machine", opts.machine, "-accel", accel, "-cpu", cpu, "-m", str(opts.memory),
           "-smp", str(opts.smp), "-no-reboot",
           "-device", "isa-debug-exit,iobase=%s,iosize=0x04" % DEBUG_EXIT_PORT]
    if opts.interactive:
        # COM1 (the hypervisor's log) on the terminal; the guests' ports, when
        # asked for, into files that the caller can follow.
        guest_ports = ["null", "null"]
        if opts.guest_logs:
            os.makedirs(opts.guest_logs, exist_ok=True)
            guest_ports = ["file:" + os.path.join(opts.guest_logs, p + ".log") for p in ("com2", "com3")]
        cmd += ["-serial", "mon:stdio", "-serial", guest_ports[0], "-serial", guest_ports[1]]
        if not os.environ.get("DISPLAY"):
            cmd += ["-display", "none"]
    else:
        cmd += ["-display", "none", "-monitor", "none",
                "-serial", "file:" + logs["com1"], "-serial", "file:" + logs["com2"],
                "-serial", "file:" + logs["com3"]]
        if qmp:
            cmd += ["-qmp", "unix:%s,server=on,wait=off" % qmp]
    if opts.loader == "mb1":
        cmd += ["-kernel", opts.image, "-append", opts.cmdline]
        if opts.module:
            cmd += ["-initrd", ",".join(opts.module)]
    else:
        if opts.loader == "grub-efi":
            cmd += ["-bios", ovmf_image()]
        cmd += ["-cdrom", iso, "-boot", "d"]
    return cmd + opts.qemu_arg


def bochs_disk(path):
    """A raw image as the first hard disk (BIOS disk 0x80) beside the boot CD,
    its writes kept apart from the image: 4 heads of 32 sectors."""
    if not path:
        return []
    sectors = os.path.getsize(path) // 512
    if sectors == 0 or sectors % (4 * 32) != 0:
        raise SystemExit("--bochs-disk: %s is not a whole number of 4 x 32-sector cylinders" % path)
    return ["ata0-slave: type=disk, path=%s, mode=volatile, cylinders=%d, heads=4, spt=32" % (path, sectors // 128)]


def bochs_config(opts, logs, iso):
    cpu = opts.cpu or DEFAULT_CPU["bochs"]
    return "\n".join([
        "megs: %d" % opts.memory,
        "cpu: model=%s, count=%d, ips=50000000, reset_on_triple_fault=0" % (cpu, opts.smp),
        "romimage: file=" + BOCHS_BIOS,
        "vgaromimage: file=" + BOCHS_VGABIOS,
        "ata0-master: type=cdrom, path=%s, status=inserted" % iso,
    ] + bochs_disk(opts.bochs_disk) + [
        "boot: cdrom",
        "com1: enabled=1, mode=file, dev=" + logs["com1"],
        "com2: enabled=1, mode=file, dev=" + logs["com2"],
        "com3: enabled=1, mode=file, dev=" + logs["com3"],
        # This Bochs has no "nogui" display: the VNC one, not waiting for a viewer.
        'display_library: rfb, options="timeout=0"',
        "sound: waveoutdrv=dummy, waveindrv=dummy, midioutdrv=dummy",
        "speaker: enabled=0",
        "clock: sync=none, time0=local",
        "log: " + logs["bochs"],
        "panic: action=fatal",
        "error: action=report",
        "info: action=report",
        "debug: action=ignore",
    ]) + "\n"


class Emulator:
    """One emulator process; Bochs runs on a pseudo-terminal so that its
    debugger prompt, where it has one, can be answered."""

    def __init__(self, cmd, console_path, use_pty=False):
        self.cmd = cmd
        self.console = open(console_path, "wb")
        self.master = None
        self.prompts = 0
        self.tail = ""
        if use_pty:
            self.master, slave = pty.openpty()
            stdio = dict(stdin=slave, stdout=slave, stderr=slave)
        else:
            stdio = dict(stdin=subprocess.DEVNULL, stdout=self.console, stderr=self.console)
        self.proc = subprocess.Popen(cmd, start_new_session=True, preexec_fn=die_with_parent, **stdio)
        if use_pty:
            os.close(slave)
            os.set_blocking(self.master, False)

    def poll(self):
        """Exit status, or None while running. Answers the first debugger
        prompt with "continue"; a later one means the emulation stopped."""
        if self.master is not None:
            self.pump_console()
        return self.proc.poll()

    def pump_console(self):
        while True:
            try:
                data = os.read(self.master, 65536)
            except (BlockingIOError, OSError):
                return
            if not data:
                return
            self.console.write(data)
            self.console.flush()
            self.tail = (self.tail + strip_ansi(data))[-200:]
            if BOCHS_PROMPT.search(self.tail):
                self.tail = ""
                self.prompts += 1
                if self.prompts == 1:
                    os.write(self.master, b"c\n")

    def stopped_in_debugger(self):
        return self.prompts > 1

    def stop(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
                self.proc.wait(timeout=3)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
            except ProcessLookupError:
                pass
        if self.master is not None:
            self.pump_console()
            os.close(self.master)
            self.master = None
        self.console.close()


def qmp_command(path, command):
    """One human-monitor command through QMP; None when QEMU does not answer."""
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(2)
            s.connect(path)
            reader = s.makefile("rb")
            reader.readline()  # greeting
            s.sendall(b'{"execute":"qmp_capabilities"}\n')
            reader.readline()
            request = {"execute": "human-monitor-command", "arguments": {"command-line": command}}
            s.sendall(json.dumps(request).encode() + b"\n")
            while True:
                reply = json.loads(reader.readline() or b"{}")
                if "return" in reply or "error" in reply or not reply:
                    return reply.get("return")
    except (OSError, ValueError):
        return None


def halted_in_image(qmp, image_range):
    registers = qmp_command(qmp, "info registers") if qmp else None
    if not registers:
        return False
    eip = re.search(r"EIP=([0-9a-fA-F]+)", registers)
    low, high = image_range
    return "HLT=1" in registers and eip is not None and low <= int(eip.group(1), 16) < high


# ------------------------------------------------------------------ the run

class Run:
    """Watches one boot until its checks are decided."""

    def __init__(self, opts, logs):
        self.opts = opts
        self.logs = logs
        self.expect = [Pattern(p) for p in opts.expect]
        self.reject = [Pattern(p) for p in opts.reject]
        self.reject_emulator = [Pattern(p) for p in opts.reject_emulator]
        self.expect_on = {}
        for port, pattern in opts.expect_on:
            self.expect_on.setdefault(port, []).append(Pattern(pattern))
        self.reject_on = [(port, Pattern(pattern)) for port, pattern in opts.reject_on]
        # [port, pattern, pattern of --port, lines of port when that appeared, met]
        self.expect_after = [[port, Pattern(pattern), Pattern(after), None, False]
                             for port, pattern, after in opts.expect_on_after]
        self.image_range = elf_load_range(opts.image) if opts.expect_halt else None
        self.udp = None

    def texts(self):
        if self.udp is not None:
            self.udp.drain()
        return port_texts(self.logs, self.opts.screen_on)

    def monitor(self, qmp, command):
        reply = qmp_command(qmp, command)
        with open(self.logs["monitor"], "a") as f:
            f.write((reply or "").replace("\r", ""))

    def watch(self, emulator, qmp):
        """None on success, else the reason for failing."""
        opts = self.opts
        start = time.monotonic()
        deadline = start + opts.timeout
        met_at = None
        halted = not opts.expect_halt
        next_halt_check = 0.0
        nmi_pattern = Pattern(opts.nmi_after) if opts.nmi_after else None
        monitor_after = [(Pattern(p), c) for p, c in opts.monitor_after]
        while True:
            status = emulator.poll()
            ended = status is not None
            now = time.monotonic()
            texts = self.texts()
            lines = complete_lines(texts[opts.port], ended)

            violation = self.violation(texts, ended)
            if violation:
                return violation
            found = count_in_order(lines, self.expect)
            after_missing = self.missing_after(texts, lines, ended)
            other_missing = self.missing_on(texts, ended) or after_missing

            if nmi_pattern is not None and any(nmi_pattern.matches(line) for line in lines):
                qmp_command(qmp, "nmi")
                nmi_pattern = None
            while monitor_after and any(monitor_after[0][0].matches(line) for line in lines):
                self.monitor(qmp, monitor_after.pop(0)[1])

            if not halted and now >= next_halt_check:
                halted = halted_in_image(qmp, self.image_range)
                next_halt_check = now + 0.5

            if found == len(self.expect) and not other_missing and halted and met_at is None:
                met_at = now
            if emulator.stopped_in_debugger():
                return "the emulator stopped in its debugger (reset or fault)"

            if ended:
                if opts.expect_exit is None:
                    if met_at is None:
                        return "the emulator ended (status %d) before the checks were met%s%s" % (
                            status, self.missing(found), other_missing)
                    if now - met_at < opts.hold:
                        return "the emulator ended (status %d) within the %gs hold" % (status, opts.hold)
                    return None
                if status != opts.expect_exit:
                    return "exit status %#x, expected %#x%s" % (status, opts.expect_exit, self.missing(found))
                if found < len(self.expect):
                    return "the emulator ended%s" % self.missing(found)
                return None
            if met_at is not None and opts.expect_exit is None and now - met_at >= opts.hold:
                return None
            if now >= deadline:
                reason = "timeout after %ds" % opts.timeout
                if not halted:
                    reason += ", the CPU was not seen halted inside the image"
                if opts.expect_exit is not None and found == len(self.expect):
                    reason += ", waiting for exit status %#x" % opts.expect_exit
                return reason + self.missing(found) + other_missing
            time.sleep(POLL_SECONDS)

    def violation(self, texts, ended):
        """Rejected lines are matched once written out: a line still being
        written may be the prefix of an allowed one."""
        if self.udp is not None and self.udp.problem:
            return "UDP: " + self.udp.problem
        for port in self.opts.empty:
            if read_file(self.logs[port]):
                return "%s was expected to stay empty" % port.upper()
        for line in complete_lines(texts[self.opts.port], ended):
            for pattern in self.reject:
                if pattern.matches(line):
                    return "rejected line appeared: %r" % line
        for port, pattern in self.reject_on:
            for line in complete_lines(texts[port], ended):
                if pattern.matches(line):
                    return "rejected line appeared on %s: %r" % (port.upper(), line)
        if self.reject_emulator:
            for line in complete_lines(strip_ansi(read_file(self.logs["console"])), ended):
                for pattern in self.reject_emulator:
                    if pattern.matches(line):
                        return "rejected emulator line appeared: %r" % line
        return None

    def missing_on(self, texts, ended):
        """The first pattern of --expect-on still missing, as text ("" when none)."""
        for port, patterns in self.expect_on.items():
            done = count_in_order(complete_lines(texts[port], ended), patterns)
            if done < len(patterns):
                return "; missing on %s line %d of %d: %r" % (port.upper(), done + 1, len(patterns),
                                                              patterns[done].text)
        return ""

    def missing_after(self, texts, lines, ended):
        """The first --expect-on-after still missing, as text ("" when none).
        A line counts when it came after the poll that first saw its mark."""
        for entry in self.expect_after:
            port, pattern, after, mark, met = entry
            port_lines = complete_lines(texts[port], ended)
            if mark is None and any(after.matches(line) for line in lines):
                entry[3] = mark = len(port_lines)
            if not met and mark is not None and any(pattern.matches(line) for line in port_lines[mark:]):
                entry[4] = met = True
        for port, pattern, after, mark, met in self.expect_after:
            if not met:
                return "; missing on %s after %r: %r" % (port.upper(), after.text, pattern.text)
        return ""

    def missing(self, found):
        if found >= len(self.expect):
            return ""
        return "; missing expected line %d of %d: %r" % (found + 1, len(self.expect), self.expect[found].text)


class UdpListener:
    """The datagrams sent to 127.0.0.1:port, drained on each poll into the
    "udp" text; with records, each checked as the next binary log record."""

    def __init__(self, port, path, records):
        self.path = path
        self.records = records
        self.next_sequence = 0
        self.problem = None
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        try:
            self.sock.bind(("127.0.0.1", port))
        except OSError as error:
            self.sock.close()
            raise SetupError("--udp-listen %d: %s" % (port, error))
        self.sock.setblocking(False)

    def decode(self, data):
        if len(data) >= LOG_RECORD.size:
            marker, sequence, length = LOG_RECORD.unpack_from(data)
            if marker == LOG_RECORD_MARKER:
                problem = None
                if length != len(data) - LOG_RECORD.size:
                    problem = "record %d: length %d in a datagram of %d bytes" % (sequence, length, len(data))
                elif length > LOG_RECORD_TEXT_MAX:
                    problem = "record %d: length %d above %d" % (sequence, length, LOG_RECORD_TEXT_MAX)
                elif sequence != self.next_sequence:
                    problem = "record %d where %d was due" % (sequence, self.next_sequence)
                self.next_sequence = (sequence + 1) & 0xFFFF
                if self.records and problem and self.problem is None:
                    self.problem = problem
                text = data[LOG_RECORD.size:].split(b"\0")[0]
                return b"record %d %d %s" % (sequence, length, text.rstrip(b"\n"))
        if self.records and self.problem is None:
            self.problem = "a datagram that is no log record: %r" % data[:64]
        return data.rstrip(b"\n")

    def drain(self):
        lines = []
        while True:
            try:
                data = self.sock.recv(65536)
            except BlockingIOError:
                break
            lines.append(self.decode(data).replace(b"\n", b" ") + b"\n")
        if lines:
            with open(self.path, "ab") as f:
                f.write(b"".join(lines))

    def close(self):
        self.sock.close()


def print_failure(reason, cmd, logs, texts):
    print("FAIL: " + reason)
    print("command: " + " ".join(cmd))
    for name in TEXTS:
        if texts.get(name):
            print("----- %s (%s, escapes stripped)" % (name.upper(), logs[name]))
            print(texts[name].rstrip("\n"))
    console = strip_ansi(read_file(logs["console"]))
    if console.strip():
        print("----- emulator output (last lines of %s)" % logs["console"])
        print("\n".join(console.rstrip("\n").split("\n")[-30:]))


def prepare_logs(opts):
    work = opts.work_dir or os.path.join(opts.build_dir, "boot-logs", opts.name)
    os.makedirs(work, exist_ok=True)
    logs = {name: os.path.join(work, name + ".log") for name in TEXTS + ("console", "bochs")}
    for path in logs.values():
        if os.path.exists(path):
            os.remove(path)
    return logs


def start_emulator(opts, accel, logs, iso, qmp):
    if opts.loader == "bochs":
        config = os.path.join(os.path.dirname(logs["com1"]), "bochsrc")
        with open(config, "w") as f:
            f.write(bochs_config(opts, logs, iso))
        return Emulator(["bochs", "-q", "-f", config], logs["console"], use_pty=True)
    return Emulator(qemu_command(opts, accel, logs, iso, qmp), logs["console"])


def boot(opts):
    iso = build_iso(opts) if opts.loader != "mb1" else None
    accel = choose_accel(opts.accel) if opts.loader != "bochs" else "bochs"
    if opts.interactive:
        if opts.loader == "bochs":
            raise SetupError("--interactive runs QEMU only")
        cmd = qemu_command(opts, accel, None, iso, None)
        print(" ".join(cmd), file=sys.stderr)
        os.execvp(cmd[0], cmd)

    logs = prepare_logs(opts)
    with tempfile.TemporaryDirectory(prefix="qvboot-") as sockets:
        qmp = os.path.join(sockets, "qmp") if (opts.expect_halt or opts.nmi_after or opts.monitor_after) and accel != "bochs" else None
        started = time.monotonic()
        run = Run(opts, logs)
        # Listening before the emulator starts: the image's first lines are not lost.
        if opts.udp_listen is not None:
            run.udp = UdpListener(opts.udp_listen, logs["udp"], opts.udp_records)
        emulator = start_emulator(opts, accel, logs, iso, qmp)
        try:
            if accel == "kvm":
                # KVM that is present but refuses this machine: QEMU ends at once.
                time.sleep(0.5)
                if emulator.poll() not in (None, 0) and b"kvm" in read_file(logs["console"]).lower():
                    emulator.stop()
                    accel = "tcg"
                    print("qvboot: KVM failed, using TCG", file=sys.stderr)
                    logs = prepare_logs(opts)
                    emulator = start_emulator(opts, accel, logs, iso, qmp)
            reason = run.watch(emulator, qmp)
        finally:
            emulator.stop()
            if run.udp is not None:
                run.udp.close()
    texts = port_texts(logs, opts.screen_on)
    if reason is not None:
        print_failure(reason, emulator.cmd, logs, texts)
        return 1
    print("PASS: %s (%s, %s, %.1fs)" % (opts.name, opts.loader, accel, time.monotonic() - started))
    return 0


# -------------------------------------------------------------- the options

def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter,
                                epilog=__doc__.split("\n\n", 1)[1])
    p.add_argument("--loader", choices=sorted(DEFAULT_TIMEOUT), default="mb1")
    p.add_argument("--image", default=os.path.join(REPO, "build", "quorvane.elf"))
    p.add_argument("--build-dir", help="where ISOs and logs go (default: the image's directory)")
    p.add_argument("--name", help="test name; logs go to BUILD/boot-logs/NAME/")
    p.add_argument("--work-dir", help="directory for the logs instead")
    p.add_argument("--cmdline", default="", help="the image's command line")
    p.add_argument("--module", action="append", default=[], help="boot module file (repeatable)")
    p.add_argument("--expect", action="append", default=[], help="pattern expected in order (repeatable)")
    p.add_argument("--expect-lines", action=ExpectLines, dest="expect", metavar="FILE",
                   help="every line of FILE expected whole, in order, where it stands among the --expect patterns")
    p.add_argument("--reject", action="append", default=[], help="pattern that must not appear (repeatable)")
    p.add_argument("--expect-image-digest", action="store_true",
                   help="expect, in order after the --expect patterns, the module list's first line: the SHA-1 "
                        "of the image's text and read-only data as the ELF file holds them")
    p.add_argument("--reject-emulator", action="append", default=[],
                   help="pattern that must not appear in the emulator's own output (repeatable)")
    p.add_argument("--port", choices=PORTS, default="com1", help="port the patterns read")
    p.add_argument("--expect-on", nargs=2, action="append", default=[], metavar=("PORT", "PATTERN"),
                   help="pattern expected in order on that port, or in the monitor replies (repeatable)")
    p.add_argument("--expect-on-after", nargs=3, action="append", default=[], metavar=("PORT", "PATTERN", "AFTER"),
                   help="pattern expected on PORT in a line that came after AFTER appeared on --port (repeatable)")
    p.add_argument("--reject-on", nargs=2, action="append", default=[], metavar=("PORT", "PATTERN"),
                   help="pattern that must not appear on that port, or in the monitor replies (repeatable)")
    p.add_argument("--udp-listen", type=int, metavar="PORT",
                   help="take the datagrams to 127.0.0.1:PORT into the text \"udp\"")
    p.add_argument("--udp-records", action="store_true",
                   help="every datagram a binary log record, numbered on from 0, within the length limit")
    p.add_argument("--empty", action="append", choices=PORTS, default=[], help="port that must stay empty")
    p.add_argument("--screen-on", action="append", choices=PORTS, default=[],
                   help="port that carries a screen drawn with cursor moves: each move to a row starts a line")
    p.add_argument("--hold", type=float, default=0, help="seconds to keep checking after the expectations were met")
    p.add_argument("--expect-halt", action="store_true", help="wait until the CPU is halted inside the image (QEMU)")
    p.add_argument("--expect-exit", type=lambda s: int(s, 0), help="QEMU exit status expected (isa-debug-exit)")
    p.add_argument("--timeout", type=float, help="seconds (default by loader: %s)" % DEFAULT_TIMEOUT)
    p.add_argument("--accel", choices=("auto", "kvm", "tcg"), default=os.environ.get("QV_BOOT_ACCEL", "auto"),
                   help="QEMU accelerator (default $QV_BOOT_ACCEL or auto: KVM unless nested, else TCG)")
    p.add_argument("--cpu", help="CPU model (defaults: %s)" % DEFAULT_CPU)
    p.add_argument("--memory", type=int, default=256, help="MB")
    p.add_argument("--smp", type=int, default=1)
    p.add_argument("--machine", default="q35", help="QEMU machine type (q35 or pc)")
    p.add_argument("--nmi-after", help="inject an NMI once this pattern has appeared (QEMU)")
    p.add_argument("--monitor-after", nargs=2, action="append", default=[], metavar=("PATTERN", "COMMAND"),
                   help="run this monitor command once the pattern has appeared (QEMU; repeatable, in order)")
    p.add_argument("--firmware-x2apic", action="store_true",
                   help="GRUB switches the boot CPU's APIC to x2APIC mode before it boots the image")
    p.add_argument("--grub-quiet", action="store_true", help="GRUB keeps off the serial port")
    p.add_argument("--qemu-arg", action="append", default=[], help="extra QEMU argument (repeatable)")
    p.add_argument("--bochs-disk", help="raw disk image as Bochs's first hard disk (its writes not kept)")
    p.add_argument("--interactive", action="store_true", help="COM1 on the terminal, no checks (QEMU)")
    p.add_argument("--guest-logs", help="with --interactive: COM2 and COM3 into com2.log and com3.log there")
    opts = p.parse_args(argv)

    opts.image = os.path.abspath(opts.image)
    opts.module = [os.path.abspath(m) for m in opts.module]
    opts.build_dir = os.path.abspath(opts.build_dir or os.path.dirname(opts.image))
    opts.name = opts.name or "%s-%s" % (os.path.splitext(os.path.basename(opts.image))[0], opts.loader)
    if opts.timeout is None:
        opts.timeout = DEFAULT_TIMEOUT[opts.loader]
    if opts.loader == "bochs" and (opts.expect_exit is not None or opts.expect_halt):
        p.error("Bochs has no isa-debug-exit device and no QMP: --expect-exit, --expect-halt and --nmi-after are QEMU only")
    if opts.bochs_disk and opts.loader != "bochs":
        p.error("--bochs-disk needs the bochs loader (QEMU takes its disks through --qemu-arg)")
    if opts.firmware_x2apic and opts.loader == "mb1":
        p.error("--firmware-x2apic needs a GRUB loader")
    if opts.udp_records and opts.udp_listen is None:
        p.error("--udp-records needs --udp-listen")
    if opts.port in opts.empty and opts.expect:
        p.error("--port %s cannot also be --empty" % opts.port)
    for port, _ in opts.expect_on:
        if port not in TEXTS:
            p.error("--expect-on: unknown port %s" % port)
        if port == "monitor" and not opts.monitor_after:
            p.error("--expect-on monitor needs --monitor-after")
        if port == "udp" and opts.udp_listen is None:
            p.error("--expect-on udp needs --udp-listen")
        if port in opts.empty:
            p.error("--expect-on %s cannot also be --empty" % port)
    for port, _ in opts.reject_on:
        if port not in TEXTS:
            p.error("--reject-on: unknown port %s" % port)
        if port == "monitor" and not opts.monitor_after:
            p.error("--reject-on monitor needs --monitor-after")
    for path in [opts.image] + opts.module:
        if not os.path.isfile(path):
            p.error("no such file: %s" % path)
    if opts.expect_image_digest:
        opts.expect.append("re:^%s " % elf_read_only_digest(opts.image))
    return opts


def elf_read_only_digest(path):
    """SHA-1 (upper-case hex) of a 32-bit ELF image as its loader places it,
    from the symbol kernelImageStart up to initArrayEnd, the end of the
    read-only data: the part of the loaded image that never changes."""
    with open(path, "rb") as f:
        elf = f.read()
    if elf[:4] != b"\x7fELF" or elf[4] != 1:
        raise SetupError("%s: not a 32-bit ELF file" % path)
    phoff, shoff = struct.unpack_from("<II", elf, 28)
    phentsize, phnum, shentsize, shnum = struct.unpack_from("<HHHH", elf, 42)
    symbols = {}
    for i in range(shnum):
        _, kind, _, _, offset, size, link, _, _, entsize = struct.unpack_from("<10I", elf, shoff + i * shentsize)
        if kind != 2:  # SHT_SYMTAB
            continue
        strtab = struct.unpack_from("<10I", elf, shoff + link * shentsize)[4]
        for at in range(offset, offset + size, entsize):
            name, value = struct.unpack_from("<II", elf, at)
            end = elf.index(b"\0", strtab + name)
            symbols[elf[strtab + name:end].decode()] = value
    try:
        start, end = symbols["kernelImageStart"], symbols["initArrayEnd"]
    except KeyError as e:
        raise SetupError("%s: no symbol %s" % (path, e))
    memory = bytearray(end - start)
    for i in range(phnum):
        kind, offset, vaddr, _, filesz, _, _, _ = struct.unpack_from("<8I", elf, phoff + i * phentsize)
        if kind != 1:  # PT_LOAD
            continue
        lo, hi = max(vaddr, start), min(vaddr + filesz, end)
        if lo < hi:
            memory[lo - start:hi - start] = elf[offset + lo - vaddr:offset + hi - vaddr]
    return hashlib.sha1(memory).hexdigest().upper()


def main(argv):
    opts = parse_args(argv)
    # ctest ends a test that timed out with SIGTERM: stop the emulator too.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    try:
        return boot(opts)
    except SetupError as e:
        print("qvboot: %s" % e, file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
