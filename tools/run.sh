#!/usr/bin/env bash
# Boots build/quorvane.elf in QEMU with the two-partition demonstration
# (examples/two_rtos.cfg and the test guests built under build/tests/guests).
# The hypervisor's log is on this terminal (Ctrl-A X ends QEMU, Ctrl-A C
# switches to its monitor); the guests' serial ports COM2 and COM3 are shown
# beside it, each line marked with its port. QV_CONFIG picks another
# configuration; further arguments go to tests/boot/qvboot.py, e.g.
# --loader grub-efi or --cmdline "serial=0x3F8 loglevel=8".
set -euo pipefail
cd "$(dirname "$0")/.."

image=${QV_IMAGE:-build/quorvane.elf}
config=${QV_CONFIG:-examples/two_rtos.cfg}
guests=build/tests/guests
if [ ! -f "$image" ]; then
  echo "tools/run.sh: $image is not built yet (make build)" >&2
  exit 1
fi

modules=(--module "$config")
for guest in "$guests"/mbguest_lrlc.bin "$guests"/mbguest_nrlc.bin; do
  [ -f "$guest" ] && modules+=(--module "$guest")
done

logs=build/run-logs
rm -rf "$logs" && mkdir -p "$logs"
: > "$logs/com2.log"
: > "$logs/com3.log"
# The guests' ports, followed while this script runs: tail ends with it
# (also when it is killed), and sed with tail.
tail -n +1 -F --pid=$$ "$logs/com2.log" 2>/dev/null | sed -u 's/^/[COM2] /' &
tail -n +1 -F --pid=$$ "$logs/com3.log" 2>/dev/null | sed -u 's/^/[COM3] /' &

python3 tests/boot/qvboot.py --interactive --guest-logs "$logs" --image "$image" \
  --cmdline "serial=0x3F8" --smp 4 --memory 512 "${modules[@]}" "$@"
