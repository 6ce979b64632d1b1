// The two virtual BIOS images built with the hypervisor, each a 32-byte
// SHA-256 digest of its body followed by the 64 KB body.
#pragma once

#include "kernel/types.h"

constexpr u32 kVbiosPackedSize = 32 + 0x10000;

// The image of segment 0xF000 or 0xE000; false for any other segment.
bool vbiosEmbeddedImage(u32 segment, const u8** image, u32* size);
