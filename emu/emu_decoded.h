// The decoded-instruction entries of the instruction layer (EmuDecoded in
// emu/emu_cpu.h): the forms decoded once and their handlers, which take
// the operands from the entry instead of the code bytes.
#pragma once

#include "emu/emu_cpu.h"
#include "kernel/types.h"

// The first bytes an entry may start with: the ALU operations' four
// ModR/M forms (00-3B), INC, DEC, PUSH and POP of a register (40-5F),
// Jcc rel8 (70-7F), MOV 88-8B, the shifts and rotates of a register (C1,
// D1, D3) and the operand-size prefix.
struct EmuDecodedFirst {
    bool entry[256];
};
constexpr EmuDecodedFirst emuBuildDecodedFirst() {
    EmuDecodedFirst t{};
    for (u32 op = 0; op < 0x40; ++op) t.entry[op] = (op & 7u) < 4;
    for (u32 op = 0x40; op < 0x60; ++op) t.entry[op] = true;
    for (u32 op = 0x70; op < 0x80; ++op) t.entry[op] = true;
    for (u32 op = 0x88; op <= 0x8B; ++op) t.entry[op] = true;
    t.entry[0xC1] = t.entry[0xD1] = t.entry[0xD3] = true;
    t.entry[0x66] = true;
    return t;
}
inline constexpr EmuDecodedFirst emuDecodedFirst = emuBuildDecodedFirst();

// Decodes the instruction at bytes (available of them held) for 32-bit
// code (big 1) or 16-bit code into *out; false, with *out untouched, for a
// form the entries do not cover or whose bytes are not all held.
bool emuDecodeForEntry(const u8* bytes, u32 available, u32 big, EmuDecoded* out);

// The handler of a shift or rotate (kind: the ModR/M reg field) of the
// register d.reg at a width of 1, 2 or 4 bytes by 1, by the count d.disp
// or by CL (countForm 0, 1, 2); in the file of the shifts.
constexpr u32 kEmuShiftByOne = 0;
constexpr u32 kEmuShiftByImm = 1;
constexpr u32 kEmuShiftByCl = 2;
EmuDecodedFn emuShiftEntry(u32 bytes, u32 kind, u32 countForm);

// The entry for the bytes at the cursor: its instruction starts at the
// cursor and all its bytes are held there as it was decoded from them.
inline bool emuDecodedHit(const EmuFetchCursor& f, const EmuDecoded& d, u32 big) {
    u32 held = 0;
    __builtin_memcpy(&held, &f.bytes[f.pos], sizeof held);
    return (held & d.mask) == d.bytes && d.code == big + 1 && f.pos + d.length <= f.stop;
}
inline EmuDecoded& emuDecodedSlot(EmuCpu* cpu) {
    const EmuFetchCursor& f = cpu->fetch;
    return cpu->decoded[(static_cast<u32>(f.bytesAt) + f.pos) % kEmuDecodedSlots];
}
