#!/usr/bin/env python3
"""The boot checker's rejected lines on a fixture: a line still being written
is not judged until it ends, so the prefix of an allowed line never fails a
run, and a finished rejected line still does; the replies of the monitor
commands are judged the same way."""
import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "boot"))
import qvboot  # noqa: E402

ALLOW_ONLY = r"re:^QVPT walk (?!00:01[.]0 |01:00[.]0 id=0x11E81234)"


ORANGE = "0x00aa5500"


def check(text, ended, port="com2"):
    with tempfile.TemporaryDirectory() as work:
        args = ["--work-dir", work, "--reject-on", "com2", ALLOW_ONLY, "--reject-on", "monitor", ORANGE,
                "--monitor-after", "heartbeat", "xp /4wx 0"]
        opts = qvboot.parse_args(args)
        logs = {name: os.path.join(work, name + ".log") for name in qvboot.TEXTS + ("console",)}
        with open(logs[port], "w") as f:
            f.write(text)
        run = qvboot.Run(opts, logs)
        return run.violation(run.texts(), ended)


def main():
    cases = [
        # (COM2 so far, emulator ended, rejected)
        ("QVPT walk 00:01.0 id=1\nQVPT walk 01:00.0", False, False),
        ("QVPT walk 00:01.0 id=1\nQVPT walk 01:00.0 id=0x11E81234\n", False, False),
        ("QVPT walk 00:01.0 id=1\nQVPT walk 02:00.0 id=0x1\n", False, True),
        ("QVPT walk 02:00.0 id=0x1", False, False),
        ("QVPT walk 02:00.0 id=0x1", True, True),
        ("c0180540: 0x000000aa 0x000000aa\n", False, False, "monitor"),
        ("c0180540: 0x000000aa 0x00aa5500\n", False, True, "monitor"),
    ]
    failed = 0
    for text, ended, rejected, *port in cases:
        got = check(text, ended, *port)
        if bool(got) != rejected:
            print("FAIL: %r ended=%s: %r" % (text, ended, got))
            failed += 1
    print("%d of %d cases passed" % (len(cases) - failed, len(cases)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
