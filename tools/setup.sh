#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need. Silent when
# nothing is missing, so that it can run before every build.
set -euo pipefail

packages=(
  g++-multilib cmake make python3
  qemu-system-x86 ovmf
  grub-pc-bin grub-efi-amd64-bin grub-common xorriso mtools dosfstools fdisk gdisk
  bochs bochsbios vgabios acpica-tools
  googletest libbenchmark-dev:i386 lib32asan8
  dpkg-dev bzip2 xz-utils gzip clang lld libclang-rt-14-dev clang-format
  libunicorn-dev:i386
  libcapstone-dev:i386
  locales unicode-data
)

# Host tests and benchmarks are 32-bit like the kernel: the benchmark library
# comes from the i386 architecture.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "tools/setup.sh: run as root:  dpkg --add-architecture i386 && apt-get update" >&2
    exit 1
  fi
  dpkg --add-architecture i386
  apt-get update
fi

missing=()
for p in "${packages[@]}"; do
  # One line per installed architecture (a package may be there for i386 too).
  dpkg-query -W -f='${db:Status-Status}\n' "$p" 2>/dev/null | grep -x installed >/dev/null || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

install_line="DEBIAN_FRONTEND=noninteractive apt-get install -y ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  echo "tools/setup.sh: missing packages: ${missing[*]}" >&2
  echo "Run as root:  apt-get update && $install_line" >&2
  exit 1
fi

echo "tools/setup.sh: installing ${missing[*]}"
# A fresh machine has no package lists yet; otherwise the ones present do.
if [ -z "$(ls -A /var/lib/apt/lists 2>/dev/null | grep -v -e '^lock$' -e '^partial$' -e '^auxfiles$')" ] ||
   ! DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"; then
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
fi
