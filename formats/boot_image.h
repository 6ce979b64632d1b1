// One image as the loaders and unpackers see it: where its bytes are, how it
// is packed and where its unpacked copy went. The OS's runtimes keep a list
// of them (os/boot_image.h).
#pragma once

#include "kernel/types.h"

// One configured image (`image_i`) of a runtime.
struct BootImage {
    BootImage* next;    // next image of the same runtime, in key order
    const char* name;   // the configured location, used in messages
    u8* imageAddress;   // readable bytes; null while not in memory
    u8* packedAddress;  // the packed bytes when packType is not 0
    u32 imageSize;      // for a packed image, the unpacked size
    u32 packedSize;
    u64 copyAddress;        // physical address of the unpacked copy, 0 when none
    u8 kept;                // brought into memory by the OS set-up itself
    u8 preloaded;           // the set-up's unpacked copy, left for the first load
    u32 packType;           // kImagePlain, kImageGzip or kImageZip
    u8 drive;               // 255 unless the image lives on a drive
    u8 partition;           // 255 unless the image lives on a partition
    u8 locationKind;        // 0 a boot module, 1 a BIOS hard disk "hd", 2 a configured drive
    u32 index;              // i of `image_i`
    u32 maxImageSize;       // `max_image_size_i`, 0 = the image's size
    u64 keptPartitionBase;  // physical base of its hidden partition, 0 when none
    u32 keptPartitionSize;
};

constexpr u32 kImagePlain = 0;
constexpr u32 kImageGzip = 1;
constexpr u32 kImageZip = 2;
