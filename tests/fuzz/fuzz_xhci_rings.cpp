// libFuzzer target: the guest TRB walk of one doorbell on a command ring and
// a transfer ring the guest wrote. The input is 64 KB of guest memory (its
// first bytes also place the rings and their cycle states). Whatever the
// input, the walk ends, reads nothing outside the guest's memory but the
// hypervisor's own rings, writes only the host rings and their tables, and
// keeps the host enqueue index inside the ring.
#include <cstdlib>
#include <cstring>

#include "kernel/error.h"
#include "memory/memmap.h"
#include "tests/sim/sim_machine.h"
#include "usb/xhci_rings.h"
#include "usb/xhci_share.h"

namespace {

constexpr u64 kBar = 0xFE000000;
constexpr u32 kBarSize = 0x10000;
constexpr u64 kGuestBase = 0x100000;
constexpr u32 kGuestSize = 0x10000;
constexpr u64 kHostGuest = 0x3000000;  // the guest memory's host place
constexpr u64 kCommandRing = 0x4000000;
constexpr u64 kPool = 0x5000000;
constexpr u64 kInputCopy = 0x6000000;

XhciController controller;
XhciCommandShadow shadow[kXhciCommandRingTrbs];
XhciSlotRecord record;
XhciPoolEntry pool;
bool stray = false;

bool inside(u64 address, u64 length, u64 base, u64 size) { return address >= base && address + length <= base + size; }
// The hypervisor's own places: the host rings, the input-context copy, the registers.
bool hypervisors(u64 address, u64 length) {
    return inside(address, length, kPool, kXhciPoolEntryBytes) ||
           inside(address, length, kCommandRing, kXhciCommandRingTrbs * 16) ||
           inside(address, length, kInputCopy, kXhciInputContextBytes) || inside(address, length, kBar, kBarSize);
}

bool translate(const void*, u64 guest, u64 size, u64* host) {
    if (guest < kGuestBase || guest + size > kGuestBase + kGuestSize) return false;
    *host = guest - kGuestBase + kHostGuest;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    if (size < 16) return 0;
    sim().reset();
    errReset();
    xhciRingsReset();
    memSetMap(nullptr);
    sim().onMmio(
        kBar, kBarSize, [](u64, u8) -> u64 { return 0; }, [](u64, u8, u64) {});
    sim().writeBytes(kHostGuest, data, size < kGuestSize ? size : kGuestSize);

    memset(&controller, 0, sizeof(controller));
    controller.registers = static_cast<u32>(kBar);
    controller.doorbells = 0x2000;
    controller.maxSlots = 8;
    controller.commandRing = kCommandRing;
    controller.commandCycle = 1;
    controller.shadow = shadow;
    pool = XhciPoolEntry{kPool, kXhciPoolEntryBytes, static_cast<u32>(kPool), 1};
    memset(&record, 0, sizeof(record));
    record.inputCopy = kInputCopy;
    XhciEndpointRecord& ep = record.endpoints[0];
    ep.pool = &pool;
    ep.hostRing = kPool;
    ep.table = kPool + kXhciTransferRingBytes;
    ep.hostCycle = 1;
    u16 transferAt = 0, commandAt = 0;
    memcpy(&commandAt, data, 2);
    memcpy(&transferAt, data + 2, 2);
    ep.guestRing = kGuestBase + (transferAt & (kGuestSize - 1) & ~0xFu);
    ep.guestCycle = data[4] & 1;
    ep.hostEnqueue = data[5] * 16u % kXhciTransferLinkSlot;  // a ring already part full
    ep.hostDequeue = data[6] * 16u % kXhciTransferLinkSlot;
    controller.slotRecords[0] = &record;
    xhciAddSlotOwner(1, 1);

    XhciGuestRings state{};
    state.os = 1;
    state.memory = XhciGuestAccess{nullptr, translate};
    state.portAssigned = [](u32, u32 port) { return port == 1; };
    state.stopOs = [](u32) {};
    state.commandRing = kGuestBase + (commandAt & (kGuestSize - 1) & ~0xFu);
    state.commandCycle = data[4] >> 1 & 1;

    stray = false;
    sim().onPhysRead = [](u64 address, u64 length) {
        if (!inside(address, length, kHostGuest, kGuestSize) && !hypervisors(address, length)) stray = true;
    };
    sim().onPhysWrite = [](u64 address, u64 length) {
        if (!hypervisors(address, length)) stray = true;
    };
    const u32 inFlightBefore = kXhciTransferLinkSlot - 1 - xhciTransferRingFree(&ep);
    xhciRingsDoorbell(&state, &controller, 0, 0, 0);
    xhciRingsDoorbell(&state, &controller, 1, 1, 0);
    xhciRingsDoorbell(&state, &controller, 1, data[7] % 40, 0);
    sim().onPhysRead = nullptr;
    sim().onPhysWrite = nullptr;
    if (stray) abort();
    if (ep.hostEnqueue >= kXhciTransferLinkSlot || ep.hostDequeue >= kXhciTransferLinkSlot) abort();
    if (xhciTransferRingFree(&ep) > kXhciTransferLinkSlot - 1) abort();
    // Copies add to what is in flight; only a Set TR Dequeue empties the ring.
    const u32 inFlight = kXhciTransferLinkSlot - 1 - xhciTransferRingFree(&ep);
    if (inFlight < inFlightBefore && ep.hostEnqueue != 0 && ep.hostDequeue != 0) abort();
    if (controller.outstanding > kXhciMaxOutstanding) abort();
    return 0;
}
