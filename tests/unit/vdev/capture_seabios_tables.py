#!/usr/bin/env python3
"""Runs QEMU's own PC firmware (SeaBIOS) on an i440FX machine with two CPUs
and no boot device, then saves guest memory 0xE0000-0xFFFFF, where the
firmware left its MP and $PIR tables. Usage: capture_seabios_tables.py OUT"""
import os
import subprocess
import sys
import time

out = os.path.abspath(sys.argv[1])
os.makedirs(os.path.dirname(out), exist_ok=True)
if os.path.exists(out):
    os.remove(out)
qemu = subprocess.Popen(
    ["qemu-system-x86_64", "-M", "pc", "-smp", "2", "-m", "64", "-display", "none", "-nodefaults",
     "-monitor", "stdio", "-no-reboot"],
    stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, text=True)
time.sleep(3)  # POST has built its tables long before
qemu.stdin.write(f'pmemsave 0xe0000 0x20000 "{out}"\n')
qemu.stdin.flush()
for _ in range(50):
    if os.path.exists(out) and os.path.getsize(out) == 0x20000:
        break
    time.sleep(0.1)
qemu.stdin.write("quit\n")
qemu.stdin.flush()
try:
    qemu.wait(timeout=10)
except subprocess.TimeoutExpired:
    qemu.kill()
if not os.path.exists(out) or os.path.getsize(out) != 0x20000:
    sys.exit("no memory dump from QEMU")
