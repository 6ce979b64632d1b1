// Guest memory as the emulator sees it: segment:offset and linear accesses,
// the guest's paging with accessed and dirty bits, page splits, the
// supervisor and write-protect rules, and the instruction fetch. Every byte
// moves through the OS's checked guest memory; a physical address the OS
// does not own is refused (paging on or off) and stops the OS, a page-level
// violation raises #PF. Nothing falls back to host memory.
#pragma once

#include "emu/emu_cpu.h"
#include "emu/gmmu_walker.h"
#include "kernel/types.h"

constexpr u32 kVectorPageFault = 14;
// #PF error code bits.
constexpr u32 kPfPresent = 1u << 0;
constexpr u32 kPfWrite = 1u << 1;
constexpr u32 kPfUser = 1u << 2;
constexpr u32 kPfReserved = 1u << 3;

// The longest single access (an FXSAVE area is 512 bytes).
constexpr u32 kEmuMaxAccess = 4096;

// Guest paging translates data accesses when CR0.PG is set and the mode is
// not real mode.
bool emuPagingOn(const EmuCpu* cpu);

// The walker context of the CPU's CR3 and CR4.
void emuWalkerOf(const EmuCpu* cpu, GmmuWalker* walker);

// Translates access->linear through the guest's paging (accessed bits set)
// or takes it as physical. Returns the walk's result.
GmmuWalkResult emuTranslateLinear(EmuCpu* cpu, EmuAccess* access);

// 0 on success; on failure the guest got #PF or was stopped, and the
// destination is unspecified. Nothing is written unless every page of the
// access passed.
u32 emuReadLinear(EmuCpu* cpu, u64 linear, u32 length, void* destination);
u32 emuWriteLinear(EmuCpu* cpu, u64 linear, u32 length, const void* source);
// base + offset within the segment's limit through a segment whose type
// admits the read or the write (#GP(0), #SS(0) for the stack segment,
// otherwise).
// Inline: the segment's look on its cache is a few compares, and every
// memory operand takes this way.
inline u32 emuReadSegMem(EmuCpu* cpu, const EmuSegCache* segment, u64 offset, u32 length, void* destination) {
    if (const u32 e = emuCheckSegmentAccess(cpu, segment, offset, length, false); e != 0) return e;
    return emuReadLinear(cpu, segment->base + offset, length, destination);
}
inline u32 emuWriteSegMem(EmuCpu* cpu, const EmuSegCache* segment, u64 offset, u32 length, const void* source) {
    if (const u32 e = emuCheckSegmentAccess(cpu, segment, offset, length, true); e != 0) return e;
    return emuWriteLinear(cpu, segment->base + offset, length, source);
}
// Stack accesses at SS:offset.
inline u32 emuReadStack(EmuCpu* cpu, u64 offset, u32 length, void* destination) {
    return emuReadSegMem(cpu, &cpu->ss, offset, length, destination);
}
inline u32 emuWriteStack(EmuCpu* cpu, u64 offset, u32 length, const void* source) {
    return emuWriteSegMem(cpu, &cpu->ss, offset, length, source);
}
// Sets bits of the byte at linear by a locked update of its dword (the
// accessed and busy bits of descriptors), as a supervisor write.
u32 emuSetLinearBits8(EmuCpu* cpu, u64 linear, u8 bits);

// A locked read-modify-write of 1, 2 or 4 bytes at segment:offset: update
// gets the old value and gives the new one (false: nothing is written).
// Atomic towards other CPUs when the bytes lie in one aligned dword; an
// operand split across dwords is read and written as two accesses. *old
// receives the value the update saw. 0, or the access's error.
using EmuUpdateFn = bool (*)(void* context, u32 old, u32* value);
u32 emuLockedUpdateSegMem(EmuCpu* cpu, const EmuSegCache* segment, u64 offset, u32 length, EmuUpdateFn update,
                          void* context, u32* old);
// A locked compare-exchange of the qword at segment:offset (CMPXCHG8B):
// *seen receives the qword found, desired is stored when it equals
// expected. The destination is checked as a write either way, as the
// processor writes it in both cases. Atomic towards other CPUs when the
// qword is 8-byte aligned; otherwise it is read and written as two
// accesses. 0, or the access's error.
u32 emuLockedCmpxchg64SegMem(EmuCpu* cpu, const EmuSegCache* segment, u64 offset, u64 expected, u64 desired, u64* seen);

// ---- Instruction fetch ---------------------------------------------------------------------

// Places the cursor at segment base + offset and fetches the first bytes: a
// fetch that cannot be translated pushes event 16 (and #PF for a missing
// page); 0 on success. The bytes held never pass CS's limit; past it
// nothing is fetched, and the instruction's first fetch raises #GP(0).
u32 emuFetchCodeBytes(EmuCpu* cpu, const EmuSegCache* segment, u32 offset);
// Fetches the bytes at the cursor again (translating at a page boundary);
// 0, or an error after which the instruction must stop.
u32 emuFetchRefill(EmuCpu* cpu);
// The next code byte; the cursor moves on, translating again at each page
// boundary. 0, or an error after which the instruction must stop.
inline u32 emuFetchCodeByte(EmuCpu* cpu, u8* out) {
    EmuFetchCursor& f = cpu->fetch;
    if (f.pos >= f.fill) {
        const u32 error = emuFetchRefill(cpu);
        if (error != 0) return error;
    }
    *out = f.bytes[f.pos++];
    return 0;
}
// Bytes the current instruction consumed so far.
inline u32 emuFetchConsumed(const EmuCpu* cpu) { return cpu->fetch.pos - cpu->fetch.insnPos; }
// The linear address of the next code byte and of the instruction's first.
inline u64 emuFetchLinear(const EmuCpu* cpu) { return cpu->fetch.bytesAt + cpu->fetch.pos; }
inline u64 emuFetchInsnStart(const EmuCpu* cpu) {
    return cpu->fetch.bytesAt + static_cast<u64>(static_cast<s64>(static_cast<s32>(cpu->fetch.insnPos)));
}
// Marks the start of an instruction at the cursor. Without prefixes no
// instruction reaches the length bound, so the inline fetch runs to the
// end of the bytes held; a second prefix brings the bound in
// (emuFetchBoundLength).
inline void emuFetchBeginInsn(EmuCpu* cpu) {
    EmuFetchCursor& f = cpu->fetch;
    f.insnPos = f.pos;
    f.stop = f.fill;
}
// The longest instruction without prefixes is 11 bytes (opcode, ModR/M,
// SIB, a 32-bit displacement and a 32-bit immediate); one prefix keeps it
// within 15.
constexpr u32 kEmuUnboundedPrefixBytes = 1;
// Called by each prefix once consumed: the inline fetch stops at the
// instruction's 15th byte, where the checked fetch raises #GP.
inline void emuFetchBoundLength(EmuCpu* cpu) {
    EmuFetchCursor& f = cpu->fetch;
    const u32 used = f.pos - f.insnPos;
    if (used <= kEmuUnboundedPrefixBytes) return;
    const u32 room = used >= kEmuMaxInsnBytes ? 0 : kEmuMaxInsnBytes - used;
    if (f.stop - f.pos > room) f.stop = f.pos + room;
}
// Back to the first byte of the current instruction.
void emuFetchRewind(EmuCpu* cpu);
// Moves the cursor to `linear`, the target of a near transfer, when the
// bytes there come from the run's code page as it stands (no paging, the
// same page, view and generation): the batch need not end for a refetch.
// false leaves the cursor as it was. The Elsewhere form takes a target
// beyond the bytes at hand from the page's lines (read as needed).
bool emuFetchJumpElsewhereInPage(EmuCpu* cpu, u64 linear);
inline bool emuFetchJumpWithinPage(EmuCpu* cpu, u64 linear) {
    const EmuCodePage& page = cpu->codePage;
    EmuFetchCursor& f = cpu->fetch;
    // The bytes at hand serve when they hold the target and came from the
    // code page as it stands (the CPU's own writes into it drop the page;
    // a window never crosses a page).
    const u64 at = linear - f.bytesAt;
    if (at < f.fill && f.fromPage != 0 && page.valid != 0 && page.memory == cpu->memory &&
        page.generation == gmGeneration()) {
        f.pos = static_cast<u32>(at);
        f.insnPos = static_cast<u32>(at);
        f.stop = f.fill;
        return true;
    }
    return emuFetchJumpElsewhereInPage(cpu, linear);
}
// A run in progress (armed 1) may keep the code page it fetches from;
// either way the page held so far is dropped.
void emuCodePageArm(EmuCpu* cpu, u8 armed);
// The code page held so far is dropped (the guest's code may have changed
// beyond what the checked layer's generation tells).
inline void emuCodePageDrop(EmuCpu* cpu) { cpu->codePage.valid = 0; }
// The fetch translation: no accessed or dirty update, no protection check.
GmmuWalkResult emuFetchTranslate(EmuCpu* cpu, u64 linear, EmuAccess* access);
