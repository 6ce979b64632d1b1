// The guest's PCI IRQ routing table ($PIR): one slot entry per device of
// the guest PCI bus, with the links and IRQ bitmaps of the functions whose
// interrupt line is 3-15, and the host's interrupt router.
#pragma once

#include "kernel/types.h"

struct __attribute__((packed)) PirHeader {
    char signature[4];
    u16 version;
    u16 size;
    u8 routerBus;
    u8 routerDevfn;
    u16 exclusiveIrqs;
    u16 routerVendor;
    u16 routerDevice;
    u32 miniport;
    u8 reserved[11];
    u8 checksum;
};
static_assert(sizeof(PirHeader) == 32, "$PIR header");

struct __attribute__((packed)) PirLink {
    u8 link;
    u16 bitmap;
};
struct __attribute__((packed)) PirSlot {
    u8 bus;
    u8 devfn;
    PirLink pins[4];
    u8 slot;
    u8 reserved;
};
static_assert(sizeof(PirSlot) == 16, "$PIR slot entry");

constexpr u32 kErrPirHeader = 117;

struct FwtPirFunction {
    u8 bus, device, function;
    u32 config3C;  // configuration dword 0x3C
    u8 link;       // the bus's PIRQ link register for its pin, 0 none
};
struct FwtPirInput {
    const u8* hostTable;  // the host's $PIR, null when none
    u32 hostTableSize;
    const FwtPirFunction* functions;  // present functions in bus order
    u32 functionCount;
};

class FwtPirTable {
public:
    explicit FwtPirTable(const FwtPirInput& input);
    ~FwtPirTable();
    FwtPirTable(const FwtPirTable&) = delete;
    FwtPirTable& operator=(const FwtPirTable&) = delete;
    const u8* table() const { return table_; }
    u32 length() const { return length_; }

private:
    u8* table_ = nullptr;
    u32 length_ = 0;
};

// A valid $PIR (signature, size, checksum) in [base, base + size) on a
// 16-byte boundary: its offset from base, or -1.
s32 fwtFindPir(const u8* memory, u32 size);
