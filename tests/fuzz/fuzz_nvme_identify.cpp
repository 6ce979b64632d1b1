// libFuzzer target: what the NVMe driver takes from a controller's Identify
// data and from a buffer it is handed. The input is an Identify Namespace
// block, an Identify Controller block, CAP, and a buffer address and length.
// Whatever the input, a namespace the scan keeps has 512-byte sectors, no
// metadata and a non-zero size; a sector size is 0 or a power of two of at
// least 512; the controller's limits stay bounded (namespaces scanned,
// Host Memory Buffer size, a largest transfer that is 0 or a power of two);
// the PRPs of a buffer name its first byte and, with a list, only the
// following pages in order.
#include <cstring>

#include "kernel/hw.h"
#include "storage/nvme_host.h"
#include "tests/sim/sim_machine.h"

namespace {

constexpr u64 kList = 0x200000;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

bool powerOfTwo(u64 v) { return v != 0 && (v & (v - 1)) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    u8 ns[kNvmeIdentifyBytes] = {};
    u8 ctrl[kNvmeIdentifyBytes] = {};
    u64 cap = 0, address = 0;
    u32 length = 0;
    const size_t nsBytes = size < sizeof ns ? size : sizeof ns;
    memcpy(ns, data, nsBytes);
    size -= nsBytes;
    data += nsBytes;
    const size_t ctrlBytes = size < sizeof ctrl ? size : sizeof ctrl;
    memcpy(ctrl, data, ctrlBytes);
    size -= ctrlBytes;
    data += ctrlBytes;
    if (size >= 20) {
        memcpy(&cap, data, 8);
        memcpy(&address, data + 8, 8);
        memcpy(&length, data + 16, 4);
    }

    NvmeNamespaceInfo info{};
    const u32 verdict = nvmeParseNamespace(ns, &info);
    check((verdict == kNvmeNsInactive) == (info.sectors == 0));
    check(info.sectorSize == 0 || (powerOfTwo(info.sectorSize) && info.sectorSize >= 512));
    if (verdict == kNvmeNsActive) check(info.sectorSize == 512 && info.metadataBytes == 0 && info.sectors != 0);
    if (verdict == kNvmeNsMetadata) check(info.metadataBytes != 0);

    NvmeControllerInfo c{};
    nvmeParseController(ctrl, cap, &c);
    check(c.namespaceCount <= kNvmeMaxNamespaceScan);
    check(c.hmbPreferred <= kNvmeHmbMaxBytes && c.hmbPreferred % kNvmePageBytes == 0);
    check(c.maxTransferBytes == 0 || (powerOfTwo(c.maxTransferBytes) && c.maxTransferBytes >= kNvmePageBytes));
    check(c.shutdownWaitUs != 0);

    sim().reset();
    u64 prp1 = 0, prp2 = 0;
    if (nvmeBuildPrps(address, length, kList, &prp1, &prp2)) {
        check(prp1 == address && length != 0);
        const u64 firstEnd = (address | (kNvmePageBytes - 1)) + 1;
        const u64 rest = address + length > firstEnd ? address + length - firstEnd : 0;
        if (rest > kNvmePageBytes) {
            const u64 pages = (rest + kNvmePageBytes - 1) / kNvmePageBytes;
            check(prp2 == kList && pages <= kNvmePrpListEntries);
            for (u64 i = 0; i < pages; ++i) check(hwPhysRead64(kList + 8 * i) == firstEnd + i * kNvmePageBytes);
        } else {
            check(prp2 == (rest != 0 ? firstEnd : 0));
        }
    }
    return 0;
}
