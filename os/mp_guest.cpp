// The virtual MP table of one OS: what the composer needs is collected from
// the OS's CPUs, the I/O APIC list, the OS's PCI device list and its registry
// keys; the table is then placed in guest memory reserved for the OS.
#include "config/registry.h"
#include "cpu/apic.h"
#include "cpu/ioapic.h"
#include "firmware/mp_tables.h"
#include "kernel/cpu.h"
#include "kernel/error.h"
#include "kernel/klib/klib.h"
#include "kernel/partition.h"
#include "kernel/units.h"
#include "memory/mem_reserve.h"
#include "memory/paging.h"
#include "os/load_common.h"
#include "os/os_memory.h"
#include "os/os_records.h"
#include "resources/pci_devices.h"
#include "resources/pci_irq.h"

namespace {

constexpr u32 kLocGuestOs = 0x0306A00A;
constexpr u32 kLocGuestReserve = 0x0306A00B;
constexpr u32 kLocGuestNoMemory = 0x0306A00C;
constexpr u32 kLocGuestMap = 0x0306A00D;
constexpr u32 kMaxCpus = 256;
constexpr u32 kMaxIoApics = 256;
constexpr u32 kMaxHpetIrqs = 16;
constexpr u8 kFloatAlignOrder = 4;  // the floating pointer is 16-byte aligned
constexpr u64 kBelow4Gb = k4GiB - 1;
constexpr u32 kPageMask = static_cast<u32>(kPageSize4K - 1);

// Heap arrays of one collection, freed together.
struct Collected {
    // Its array pointers lead into the other members and to pci, so the input is usable only while
    // this structure stays allocated.
    MptGuestInput in;
    u8 cpus[kMaxCpus];
    MptGuestIoApic ioApics[kMaxIoApics];
    u8 hpet[kMaxHpetIrqs];
    // A separate allocation because its length follows the device list; it stays null without a
    // list and has to be freed before the structure.
    MptGuestPciDevice* pci;
};

// False only when the list cannot be copied.
bool collectPci(const char* core, Collected* c) {
    const auto* entries = static_cast<const PciDeviceEntry*>(regGetValueData(core, kPciKeyDevices));
    const u32 count = regGetValueSize(core, kPciKeyDevices) / static_cast<u32>(sizeof(PciDeviceEntry));
    // A missing or empty list counts as success and leaves the zeroed pointer and count, so the
    // table is composed without PCI devices.
    if (entries == nullptr || count == 0) return true;
    c->pci = static_cast<MptGuestPciDevice*>(malloc(count * sizeof(MptGuestPciDevice)));
    if (c->pci == nullptr) return false;
    u32 n = 0;
    for (u32 i = 0; i < count; ++i) {
        const PciDeviceEntry& e = entries[i];
        const PciDevice* d = pciFindDevice(e.bus, e.device, e.realFunction);
        MptGuestPciDevice g = {e.bus, e.device, e.realFunction, 0, 255};
        if (d != nullptr) {
            g.interruptPin = d->intPin;
            g.interruptLine = d->irq;
        }
        c->pci[n++] = g;
    }
    c->in.pciDevices = c->pci;
    c->in.pciCount = n;
    return true;
}

// Relies on the caller having zeroed *c, because a missing registry key leaves its flag or count
// untouched. False when the CPU list or the PCI copy fails.
bool collect(const PartitionOs* os, Collected* c) {
    MptGuestInput& in = c->in;
    if (partitionListCpus(os->osNumber, kMaxCpus, c->cpus) != 0) return false;
    const u32 cpus = partitionCountCpus(os->osNumber);
    // partitionListCpus was told to store at most kMaxCpus ids, so the separately obtained count
    // is capped to the same bound.
    in.cpuCount = cpus < kMaxCpus ? cpus : kMaxCpus;
    in.cpuApicIds = c->cpus;
    in.bootApicId = os->bootCpu;

    const IoApicTable* table = ioApicGetTable();
    const u32 ioApics = table != nullptr ? table->count : 0;
    for (u32 i = 0; i < ioApics && i < kMaxIoApics; ++i) {
        const IoApicEntry& r = table->records[i];
        c->ioApics[i] = {r.id, r.version, r.gsiBase, r.inputs, r.address};
    }
    in.ioApics = c->ioApics;
    in.ioApicCount = ioApics < kMaxIoApics ? ioApics : kMaxIoApics;

    char core[16];
    snprintf(core, sizeof(core), "/_CORE/%02X", os->bootCpu);
    if (!collectPci(core, c)) return false;

    u32 vide = 0;
    // Accepted only as a full four bytes. The bus sits in bits 16 to 23 and the device in bits 11
    // to 15: 0x00021800 gives bus 2, device 3.
    if (regReadDword(core, "_vide_addr", &vide) == sizeof(u32)) {
        in.hasVirtualIde = true;
        in.videBus = static_cast<u8>(vide >> 16);
        in.videDevice = static_cast<u8>((vide >> 11) & 0x1F);
    }
    for (u32 n = 0; n < kMaxHpetIrqs; ++n) {
        char key[16];
        snprintf(key, sizeof(key), "_HPET_irq_%02u", n);
        u32 irq = 0;
        // The first absent number ends the scan, so the keys must be numbered without a gap: with
        // 00, 01 and 03 present, hpetCount ends as 2.
        if (regReadDword(core, key, &irq) != sizeof(u32)) break;
        c->hpet[n] = static_cast<u8>(irq);
        in.hpetCount = n + 1;
    }
    in.hpetIrqs = c->hpet;
    in.localApicAddress = apicGetRegisterBase();
    return true;
}

// Exact and relocated placement must yield the address at itself; the remaining placement searches
// from there up to 4 GB. *base means something only when 0 is returned.
u32 reserve(const PartitionOs* os, u8 placement, u64 at, u32 total, u32 numaMask, u64* base) {
    const u32 type = kMemTypeOsUseFirst + os->bootCpu;
    u32 error = 0;
    if (placement == kMptPlaceExact) {
        // Whole pages are reserved: a total of 0x234 becomes a size of 0x1000.
        const u64 size = (static_cast<u64>(total) + kPageMask) & ~static_cast<u64>(kPageMask);
        // The window is exactly as long as the request, so at is the only start that fits; the
        // comparison after it refuses a different result.
        error = memReserveRange(at, at + size, size, 0, type, kMemBottomUp, base);
        if (error == 0 && *base != at) error = kErrMpReserve;
    } else if (placement == kMptPlaceRelocated) {
        const u64 size = (static_cast<u64>(total) + kPageMask) & ~static_cast<u64>(kPageMask);
        u64 guest = at;
        u64 host = 0;
        // The host address is dropped here, since the caller reaches the memory through the OS's
        // own view.
        error = memReserveAligned(at, at + size, size, kMemPageOrder, kMemBottomUp, type, numaMask, &guest, &host);
        if (error == 0 && guest != at) error = kErrMpReserve;
        *base = at;
    } else {
        error = at < kBelow4Gb ? memReserveRange(at, kBelow4Gb, total, kFloatAlignOrder, type, kMemBottomUp, base)
                               : kErrMpReserve;
    }
    if (error != 0) return errSet(kErrMpReserve, kLocGuestReserve, static_cast<u32>(at), total, os->bootCpu);
    return 0;
}

}  // namespace

// *address is read as the wished start and overwritten only on success, when it holds the final
// one; size may be null. Once error is set the later steps are skipped, and control still reaches
// the common release of the heap blocks.
u32 mptBuildGuestTable(u32 osNumber, u8 placement, u64* address, u32* size) {
    const OsRecord* os = osFindById(osNumber);
    if (os == nullptr || address == nullptr) return errSet(kErrMpTable, kLocGuestOs, osNumber);
    auto* c = static_cast<Collected*>(malloc(sizeof(Collected)));
    // The zeroes also keep the final free of c->pci valid when collecting stops before the PCI
    // list is copied.
    if (c != nullptr) memset(c, 0, sizeof(Collected));
    u8* buffer = static_cast<u8*>(malloc(kMpGuestTableBytes));
    u32 error = 0;
    if (c == nullptr || buffer == nullptr) {
        error = errSet(kErrNotEnoughMemory, kLocGuestNoMemory, kMpGuestTableBytes);
    } else if (!collect(os, c)) {
        error = errSet(kErrNotEnoughMemory, kLocGuestNoMemory, osNumber);
    }
    MpTable table = {buffer, kMpGuestTableBytes};
    if (error == 0) error = mptComposeGuestTable(&c->in, &table);
    u32 written = 0;
    u64 base = 0;
    if (error == 0) {
        // The length comes from the composed table, which is why composing precedes the
        // reservation.
        const u32 total = static_cast<u32>(sizeof(MpFloatingPointer)) + mptBaseLength(&table);
        error = reserve(os, placement, *address, total, osNumaNodeMask(os), &base);
        if (error == 0) {
            GuestMemory view;
            osGuestMemory(os, &view);
            GuestMapping mapping;
            if (gmMap(&view, base, total, cpuGetApicId(), &mapping) != 0) {
                error = errSet(kErrMpTable, kLocGuestMap, static_cast<u32>(base), total);
            } else {
                error = mptWriteGuestTable(&table, base, total, &written, mapping.window);
                gmUnmap(&mapping);
            }
        }
    }
    // Published last, so a table that could not be written is not announced.
    if (error == 0) error = mptPublishGuestTable(os->bootCpu, base, written);
    if (c != nullptr) free(c->pci);
    free(c);
    free(buffer);
    if (error != 0) return error;
    *address = base;
    if (size != nullptr) *size = written;
    return 0;
}
