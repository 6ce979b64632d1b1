// Runtimes of an OS and the images they boot. The records are built once at
// start-up from the /OS/n/RUNTIME/m sections and live as long as the system.
#pragma once

#include "formats/boot_image.h"
#include "kernel/types.h"

constexpr u32 kRuntimeMax = 10;        // /OS/n/RUNTIME/0 to 9
constexpr u32 kImagesPerRuntime = 10;  // image_0 to image_9
constexpr u32 kBootlineSize = 2048;    // stored boot line with its zero byte

// One configured runtime (/OS/n/RUNTIME/m).
struct RuntimeNode {
    RuntimeNode* next;  // next runtime of the same OS, ascending number
    u32 number;         // m
    BootImage* images;  // first image
    u32 bootlineSize;   // bytes of the bootline buffer
    char* bootline;     // the runtime's boot line, or null
};
