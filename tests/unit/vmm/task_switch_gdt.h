// What the monitors' task-switch tests run on: a GDT with flat code at
// 0x08, flat data at 0x10, the outgoing task's busy TSS at 0x20 and the
// incoming task's available one at 0x28, in the simulated machine's memory.
#pragma once

#include <cstring>

#include "kernel/types.h"
#include "tests/sim/sim_machine.h"

// A GDT descriptor: base, 20-bit limit, access byte and flags nibble.
inline u64 descriptor(u32 base, u32 limit, u32 access, u32 flags) {
    return (limit & 0xFFFF) | (static_cast<u64>(base & 0xFFFFFF) << 16) | (static_cast<u64>(access) << 40) |
           (static_cast<u64>((limit >> 16) & 0xF) << 48) | (static_cast<u64>(flags) << 52) |
           (static_cast<u64>(base >> 24) << 56);
}

constexpr u32 kTaskGdtEntries = 6;
constexpr u32 kTaskGdtLimit = kTaskGdtEntries * 8 - 1;
// Where no error code was pushed, the word below the incoming task's stack.
constexpr u32 kTaskNoErrorCode = 0xEEEEEEEE;

// The GDT at gdt, an empty outgoing TSS and the incoming one: CR3 cr3, EIP
// 0x1234, EFLAGS 0x302 (IF, TF), EAX .. EDI 0x11 .. 0x88 but ESP stack, flat
// selectors with FS null, no LDT.
inline void taskSwitchSetUp(u64 gdt, u32 oldTss, u32 newTss, u32 cr3, u32 stack) {
    const u64 entries[kTaskGdtEntries] = {0, descriptor(0, 0xFFFFF, 0x9B, 0xC), descriptor(0, 0xFFFFF, 0x93, 0xC),
                                          0, descriptor(oldTss, 0x67, 0x8B, 0), descriptor(newTss, 0x67, 0x89, 0)};
    sim().writeBytes(gdt, entries, sizeof(entries));
    u8 tss[104] = {};
    const u32 words[] = {cr3,  0x1234, 0x302, 0x11, 0x22, 0x33, 0x44, stack, 0x66,
                         0x77, 0x88,   0x10,  0x08, 0x10, 0x10, 0,    0x10,  0};  // CR3 .. GS, LDT
    memcpy(tss + 28, words, sizeof(words));
    sim().writeBytes(newTss, tss, sizeof(tss));
    u8 zero[104] = {};
    sim().writeBytes(oldTss, zero, sizeof(zero));
    sim().writeBytes(stack - 4, &kTaskNoErrorCode, 4);
}
