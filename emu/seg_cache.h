// The emulated CPU's cache of one segment register: what the last load of
// the register found in its descriptor, in the forms the emulator checks
// (byte-granular limit) and the forms the virtual CPUs copy to and from the
// VMCS or VMCB (access rights).
#pragma once

#include "kernel/types.h"

// Codes of the segment registers in the system-wide register numbering.
enum EmuSegRegCode : u32 {
    kEmuRegCs = 24,
    kEmuRegSs = 25,
    kEmuRegDs = 26,
    kEmuRegEs = 27,
    kEmuRegFs = 28,
    kEmuRegGs = 29,
    kEmuRegTr = 30,
    kEmuRegLdtr = 53,
};

// Access rights in the VMX form: descriptor byte 5 in bits 0-7, the high
// nibble of descriptor byte 6 in bits 12-15.
constexpr u16 kSegAttrDplShift = 5;
constexpr u16 kSegAttrDplMask = 3u << kSegAttrDplShift;
constexpr u16 kSegAttrPresent = 1u << 7;
constexpr u16 kSegAttrLong = 1u << 13;
constexpr u16 kSegAttrDefaultBig = 1u << 14;
constexpr u16 kSegAttrGranularity = 1u << 15;

// Selector fields.
constexpr u16 kEmuSelectorRpl = 3;
constexpr u16 kEmuSelectorTi = 1u << 2;
constexpr u16 kEmuSelectorNoRpl = 0xFFFC;

// S and the code and expand-down type bits: a data segment that expands
// down has S and E set, code clear.
constexpr u16 kSegAttrKindMask = 0x1C;
constexpr u16 kSegAttrExpandDownData = 0x14;
// S, code and the writable (data) or readable (code) bit: what an access
// through the register may do in protected mode.
constexpr u16 kSegAttrUseMask = 0x1A;
constexpr u16 kSegAttrWritableData = 0x12;
constexpr u16 kSegAttrExecuteOnlyCode = 0x18;

struct EmuSegCache {
    u8 loaded;  // 1 after a successful load
    u64 base;
    u64 limit;     // the 20-bit limit as the descriptor holds it
    u64 effLimit;  // byte-granular: limit, or (limit << 12) | 0xFFF with G set
    u32 index;     // selector >> 3
    u32 dpl;
    u8 present;
    u8 granularity;
    u8 defaultBig;        // D/B: 32-bit code or stack
    u16 selector;         // what the descriptor load uses
    u16 visibleSelector;  // what the guest reads back
    u32 regCode;          // EmuSegRegCode
    u8 everLoaded;        // a non-null selector was loaded in protected mode
    u16 accessRights;     // VMX form, see kSegAttr*
};

// Whether offset .. offset + length - 1 lies within the segment's cached
// limit: 0 .. effLimit for a segment that expands up, effLimit + 1 .. 0xFFFF
// (0xFFFFFFFF with B set) for one that expands down. A few compares on the
// cache, so that every data and stack access can afford it.
inline bool emuSegWithinLimit(const EmuSegCache* s, u64 offset, u32 length) {
    const u64 last = offset + length - 1;
    if ((s->accessRights & kSegAttrKindMask) != kSegAttrExpandDownData) return last <= s->effLimit;
    const u64 top = s->defaultBig != 0 ? 0xFFFFFFFFull : 0xFFFFull;
    return offset > s->effLimit && last <= top;
}

// Whether the segment's type admits the access in protected mode: writes
// only to writable data, reads to anything but execute-only code.
inline bool emuSegTypeAllows(const EmuSegCache* s, bool write) {
    const u16 use = s->accessRights & kSegAttrUseMask;
    return write ? use == kSegAttrWritableData : use != kSegAttrExecuteOnlyCode;
}
