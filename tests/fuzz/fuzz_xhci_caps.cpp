// libFuzzer target: the shared xHCI controller's set-up on a register block
// the device controls. The input is the capability registers (HCSPARAMS1,
// HCCPARAMS1) and the dwords of the extended-capability area; the firmware
// never lets go. The memory map has no room, so the set-up ends after the
// walk, before its reservations. Whatever the input, the capability walk reads a bounded
// number of dwords, every one inside the BAR, the port protocol table names
// only ports the controller has, and the guest's copy reads 0 past its 4 KB.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kernel/error.h"
#include "kernel/partition.h"
#include "memory/memmap.h"
#include "tests/sim/sim_machine.h"
#include "usb/xhci_config.h"
#include "usb/xhci_share.h"

namespace {

constexpr u64 kBar = 0xFE000000;
constexpr u32 kBarSize = 0x10000;
constexpr u32 kCapArea = 0x1000;  // the fuzzed area: BAR offsets 0x1000 .. 0x1FFF
// Per capability its head and a port dword, the saved copies, one hand-off
// with its polls, and the last head again.
constexpr u32 kMaxReads = kXhciExtLimit * 2 + kXhciSavedCapsBytes / 4 + 210;

std::vector<u32> area;
u32 params1 = 0, ccParams = 0;
u32 reads = 0;
bool outside = false;
MemRange nodes[2];

u64 readRegister(u64 address, u8 width) {
    const u32 offset = static_cast<u32>(address - kBar);
    if (offset + width > kBarSize) outside = true;
    if (width == 1 && offset == 0) return 0x20;
    if (offset == kXhciRegHcsParams1) return params1;
    if (offset == kXhciRegHccParams1) return ccParams;
    if (offset == kXhciRegRuntimeOffset) return 0x3000;
    if (offset == kXhciRegDoorbellOffset) return 0x2000;
    if (offset == 0x20 + kXhciOpUsbSts) return kXhciStsHalted;
    if (offset >= kCapArea && offset < kCapArea + 4 * area.size()) {
        ++reads;
        return area[(offset - kCapArea) / 4];
    }
    if (offset >= 0x10000 - 0x100) ++reads;
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    if (size < 8) return 0;
    sim().reset();
    errReset();
    xhciShareReset();
    xhciConfigReset();
    nodes[0] = {&nodes[1], nullptr, nullptr, 0, kBar, kMemTypeHypervisor, kMemNoGuestAddress};
    nodes[1] = {nullptr, &nodes[0], nullptr, kBar, 0x100000000ull - kBar, kMemTypeDevice, kMemNoGuestAddress};
    memSetMap(nodes);
    memcpy(&params1, data, 4);
    memcpy(&ccParams, data + 4, 4);
    // Scratchpads are a memory question, not a parsing one; slots stay few.
    params1 = (params1 & 0xFF000000u) | (params1 & 0x7);
    area.assign((size - 8) / 4, 0);
    if (!area.empty()) memcpy(area.data(), data + 8, area.size() * 4);
    if (area.size() > kCapArea / 4) area.resize(kCapArea / 4);
    reads = 0;
    outside = false;
    sim().onMmio(kBar, kBarSize, readRegister, [](u64, u8, u64) {});
    xhciAddController(kBar, kBarSize, 0, 5, 0, nullptr);
    if (reads > kMaxReads || outside) abort();
    const u32 ports = params1 >> kXhciMaxPortsShift;
    for (u32 i = 0; i < kXhciProtocolPorts; ++i)
        if (xhciGetPortProtocol(i, nullptr, nullptr) == 0 && (ports == 0 || i >= ports)) abort();
    u32 word = 1;
    xhciVirtRegRead(&word, 4, kXhciSavedCapsBytes);
    if (word != 0) abort();
    xhciShareReset();
    memSetMap(nullptr);
    return 0;
}
