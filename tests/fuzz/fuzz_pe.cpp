// libFuzzer target: the PE/TE header check and the loader on arbitrary bytes.
// The loader places images in a 1 MB gap of a small memory map, backed by the
// simulated machine; the input is a heap block of exactly its size, so a read
// past the image is caught by the sanitizer. A write outside the gap traps at
// once, and after a load every byte written must lie in the image it reports.
#include "formats/pe_image.h"
#include "memory/mem_reserve.h"
#include "memory/memmap.h"
#include "tests/sim/sim_machine.h"

namespace {

constexpr u64 kGapBase = 0x1000000;
constexpr u64 kGapEnd = 0x1100000;

// The lowest and the end of the highest byte written by the load.
u64 writtenLow;
u64 writtenEnd;

void resetMachine() {
    sim().reset();
    memReset();
    MemRange* low = memNewRangeNode(0, kGapBase, kMemTypeHypervisor);
    MemRange* high = memNewRangeNode(kGapEnd, kMemTailSize, kMemTypeUnlisted);
    memInsertAfter(low, high);
    memSetMap(low);
    writtenLow = ~0ull;
    writtenEnd = 0;
    sim().onPhysWrite = [](u64 address, u64 length) {
        if (address < kGapBase || address > kGapEnd || length > kGapEnd - address) __builtin_trap();
        if (length == 0) return;
        if (address < writtenLow) writtenLow = address;
        if (address + length > writtenEnd) writtenEnd = address + length;
    };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    if (!peIsImage(data, size)) return 0;
    resetMachine();
    u64 entry = 0, destination = 0, imageSize = 0;
    if (peImageLoad(0, kMemTypeOsUseFirst, 1, data, size, &entry, &destination, &imageSize)) {
        if (destination < kGapBase || imageSize > kGapEnd - destination) __builtin_trap();
        if (entry < destination || entry >= destination + imageSize) __builtin_trap();
        if (writtenEnd != 0 && (writtenLow < destination || writtenEnd > destination + imageSize)) __builtin_trap();
    }
    return 0;
}
