// Kernel test of image unpacking in the hypervisor itself: zlib built
// freestanding, its state and window on the hypervisor heap, a gzip and a zip
// boot module unpacked through the physical-memory seam and into the
// unpacked copy of a boot image, and a damaged member refused.
#include "config/boot_modules.h"
#include "cpu/cpu_ident.h"
#include "formats/unpack.h"
#include "kernel/cpu.h"
#include "kernel/heap.h"
#include "kernel/hw.h"
#include "kernel/klib/klib.h"
#include "memory/mem_init.h"
#include "memory/mem_reserve.h"
#include "os/boot_image.h"
#include "start/boot_main.h"
#include "tests/ktest/ktest.h"

namespace {

// Both modules hold the same data: 64-byte blocks made by blockText (the
// build writes them the same way, tests/ktest/make_unpack_modules.py).
constexpr u32 kBlocks = 65536;
constexpr u32 kBlockSize = 64;
constexpr u32 kDataSize = kBlocks * kBlockSize;

void blockText(u32 index, char* block) {
    int n = snprintf(block, kBlockSize + 1, "block %010u of the packed module, quorvane ktest", index);
    for (u32 i = static_cast<u32>(n); i < kBlockSize - 1; ++i) block[i] = '.';
    block[kBlockSize - 1] = '\n';
}

bool dataAt(u64 address) {
    char expected[kBlockSize + 1];
    char seen[kBlockSize];
    for (u32 b = 0; b < kBlocks; ++b) {
        blockText(b, expected);
        hwPhysRead(address + static_cast<u64>(b) * kBlockSize, seen, kBlockSize);
        if (memcmp(expected, seen, kBlockSize) != 0) return false;
    }
    return true;
}

BootModule module(const char* name) {
    BootModule m{};
    ktestCheck(bootModuleLookup(name, static_cast<u32>(strlen(name)) + 1, &m) == 0, name);
    return m;
}

// Through the seam into a reserved range, then as the copy of a boot image.
void unpackModule(const char* name, u32 packType) {
    BootModule m = module(name);
    const u32 size = m.end - m.start;
    ktestCheck(imagePackTypePhys(m.start, size) == packType, "pack type");
    ktestCheck(imageUnpackedSizePhys(m.start, size, packType) == kDataSize, "unpacked size");
    u64 buffer = 0;
    ktestCheck(memReserveRange(0x1000000, 0x100000000ull, kDataSize, 12, kImageCopyOwner, kMemTopDown, &buffer) == 0,
               "reservation");
    ktestCheck(imageUnpackPhys(m.start, size, buffer, kDataSize, packType) == kDataSize, "unpack through the seam");
    ktestCheck(dataAt(buffer), "data unpacked through the seam");
    memReleaseRangeAt(buffer);

    BootImage image{};
    image.name = name;
    image.packedAddress = reinterpret_cast<u8*>(static_cast<uintptr_t>(m.start));
    image.packedSize = size;
    image.imageSize = kDataSize;
    image.packType = packType;
    ktestCheck(imageLoadUnpacked(&image, 1) == kDataSize, "imageLoadUnpacked");
    ktestCheck(image.copyAddress >= kImageCopyLow && image.copyAddress % (2u << 20) == 0, "copy placement");
    ktestCheck(dataAt(image.copyAddress), "data of the copy");
    ktestCheck(imageRelease(&image) == 0 && image.copyAddress == 0, "imageRelease");
    logPrint(kKtestLogLevel, "KTEST %s ok (%u bytes packed)\n", name, size);
}

}  // namespace

void bootContinue() {
    ktestStart();
    startRunUpTo("Init memory", "Read configuration");
    unpackModule("unpack.gz", kImageGzip);
    unpackModule("unpack.zip", kImageZip);

    // The same member without the last bytes of its trailer.
    BootModule m = module("unpack.gz");
    u64 buffer = 0;
    ktestCheck(memReserveRange(0x1000000, 0x100000000ull, kDataSize, 12, kImageCopyOwner, kMemTopDown, &buffer) == 0,
               "reservation");
    ktestCheck(imageUnpackPhys(m.start, m.end - m.start - 3, buffer, kDataSize, kImageGzip) == 0,
               "a cut member was unpacked");
    memReleaseRangeAt(buffer);
    logPrint(kKtestLogLevel, "KTEST damaged member refused\n");
    ktestPass();
}
