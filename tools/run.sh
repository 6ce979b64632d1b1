#!/usr/bin/env bash
# Boots build/quorvane.elf in QEMU with the example configuration, the serial
# log on this terminal (Ctrl-A X ends QEMU, Ctrl-A C switches to its monitor).
# Further arguments go to tests/boot/qvboot.py, e.g. --loader grub-efi or
# --cmdline "serial=0x3F8 loglevel=8".
set -euo pipefail
cd "$(dirname "$0")/.."

image=${QV_IMAGE:-build/quorvane.elf}
if [ ! -f "$image" ]; then
  echo "tools/run.sh: $image is not built yet (make build)" >&2
  exit 1
fi

modules=()
if [ -f examples/quorvane.cfg ]; then
  modules+=(--module examples/quorvane.cfg)
fi

# The example divides four CPUs between its two operating systems.
exec python3 tests/boot/qvboot.py --interactive --image "$image" \
  --cmdline "serial=0x3F8" --smp 4 --memory 1024 "${modules[@]}" "$@"
