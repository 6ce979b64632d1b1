// The guest's MP configuration table, built once from the host's table: the
// guest's own CPUs, its virtual I/O APICs, the host's buses and local
// interrupt entries, the host's entries of the ISA IRQs the OS owns and one
// entry per interrupting virtual PCI function. The virtual BIOS copies it
// into guest memory and writes the floating pointer.
#pragma once

#include "kernel/types.h"

struct __attribute__((packed)) MpConfigHeader {
    char signature[4];
    u16 baseLength;
    u8 revision;
    u8 checksum;
    char oemId[8];
    char productId[12];
    u32 oemTable;
    u16 oemTableSize;
    u16 entryCount;
    u32 lapicAddress;
    u16 extLength;
    u8 extChecksum;
    u8 reserved;
};
static_assert(sizeof(MpConfigHeader) == 44, "MP configuration header");
static_assert(__builtin_offsetof(MpConfigHeader, entryCount) == 0x22, "MP entry count");

enum MpEntryType : u8 { kMpProcessor = 0, kMpBus = 1, kMpIoApic = 2, kMpIoInterrupt = 3, kMpLocalInterrupt = 4 };

struct __attribute__((packed)) MpIoInterrupt {
    u8 type;
    u8 interruptType;
    u16 flags;
    u8 sourceBus;
    u8 sourceIrq;
    u8 destApic;
    u8 destIntin;
};
static_assert(sizeof(MpIoInterrupt) == 8, "MP I/O interrupt entry");

// What the VM gives the builder.
struct FwtMpCpu {
    u8 apicId;
};
struct FwtMpIoApic {
    u8 id;
    u8 version;
    u32 address;
    u32 gsiBase;
    u32 pins;
};
struct FwtMpPciFunction {
    u8 bus, device, function;
    u8 pin;   // configuration byte 0x3D, 1-4
    u32 gsi;  // its routed global interrupt
};
struct FwtMpInput {
    const u8* hostTable;  // the host's configuration table, null when none
    u32 hostTableSize;    // bytes readable at hostTable
    const FwtMpCpu* cpus;
    u32 cpuCount;
    u32 cpuSignature;
    u32 cpuFeatures;
    const FwtMpIoApic* ioApics;
    u32 ioApicCount;
    u32 irqCount;  // IRQs the hypervisor knows
    bool (*ownsIrq)(void* context, u32 irq);
    void* context;
    const FwtMpPciFunction* functions;
    u32 functionCount;
    // ISA IRQs of the VM's own devices (bit n = IRQ n: its PIT's 0, its
    // RTC's 8): listed like owned ones, their inputs are on the virtual
    // I/O APIC whoever owns the host line.
    u16 deviceIrqs = 0;
};

class FwtMpTable {
public:
    explicit FwtMpTable(const FwtMpInput& input);
    ~FwtMpTable();
    FwtMpTable(const FwtMpTable&) = delete;
    FwtMpTable& operator=(const FwtMpTable&) = delete;
    const u8* table() const { return table_; }
    u32 length() const { return length_; }

private:
    bool append(const void* entry, u32 size);
    u8* table_ = nullptr;
    u32 length_ = 0;
    u32 capacity_ = 0;
};

// The MP floating pointer in [base, base + size): its configuration table's
// physical address, 0 when none or a default configuration.
u32 fwtFindMpTable(const u8* memory, u32 base, u32 size);
