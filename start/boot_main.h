// The boot processor's way in: the Multiboot entry (boot/entry.S) calls
// bootMain with the loader's registers; it records them, then continues into
// the start-up sequence in the hypervisor image, a test driver in kernel test
// images.
#pragma once

#include "kernel/types.h"

extern "C" [[noreturn]] void bootMain(u32 magic, u32 information);

// The continuation after the entry check, one per image.
[[noreturn]] void bootContinue();
