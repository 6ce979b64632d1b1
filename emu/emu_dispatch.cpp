// Prefixes and the four opcode tables, one per operand and address size
// (A 32/32, B 16/16, C 32/16, D 16/32). Each has 1024 entries: one-byte
// opcodes, the byte after DF, the byte after DB, the 0F map. An entry is a
// handler, `invalid` (#UD: no instruction starts so) or `unsupported` (an
// instruction this emulator does not do, which stops only the OS).
#include "emu/emu_decode.h"
#include "emu/emu_decoded.h"
#include "emu/emu_engine.h"
#include "emu/emu_insn.h"
#include "emu/emu_interrupt.h"
#include "emu/emu_ops.h"
#include "emu/emu_step.h"

namespace {

constexpr u32 kTableSize = 1024;
constexpr u32 kQuarterDf = 256;
constexpr u32 kQuarterDb = 512;
constexpr u32 kQuarter0F = 768;

void unsupported(EmuCpu* cpu, u8) { emuUnsupportedOpcode(cpu); }
// A byte that no instruction of the processor starts with.
void invalid(EmuCpu* cpu, u8) { emuInvalidOpcode(cpu); }
// The hint space 0F 0D and 0F 18-1F (NOP r/m, prefetches): the operand is
// decoded for its length and not accessed.
void hintNop(EmuCpu* cpu, u8) {
    u8 modrm = 0;
    if (emuFetch8(cpu, &modrm) != 0) return;
    EmuOperand rm{};
    emuDecodeRm(cpu, modrm, emuOpBytes(cpu), &rm);
}
void ud2(EmuCpu* cpu, u8) {
    u8 unused = 0;
    if (emuCallHandlers(&cpu->ud2Handlers, cpu, &unused) == kEmuHandled) return;
    emuInvalidOpcode(cpu);
}

struct EmuOpTable {
    EmuOpFn entry[kTableSize];
};

constexpr void fill(EmuOpTable* m, u32 first, u32 last, EmuOpFn fn) {
    for (u32 i = first; i <= last; ++i) m->entry[i] = fn;
}

// The prefixes and escapes of the table with these sizes; each reads the
// next byte and calls its entry in the table the prefix leads to.
template <u32 OpBytes, u32 AddrBytes>
void escape0F(EmuCpu* cpu, u8);
template <u32 OpBytes, u32 AddrBytes>
void escapeDb(EmuCpu* cpu, u8);
template <u32 OpBytes, u32 AddrBytes>
void escapeDf(EmuCpu* cpu, u8);
template <u32 OpBytes, u32 AddrBytes>
void prefixOpSize(EmuCpu* cpu, u8);
template <u32 OpBytes, u32 AddrBytes>
void prefixAddrSize(EmuCpu* cpu, u8);
template <u32 OpBytes, u32 AddrBytes, u32 Sreg>
void prefixSegment(EmuCpu* cpu, u8);
template <u32 OpBytes, u32 AddrBytes>
void prefixLock(EmuCpu* cpu, u8);
template <u32 OpBytes, u32 AddrBytes, u32 Rep>
void prefixRep(EmuCpu* cpu, u8);

template <u32 OpBytes, u32 AddrBytes>
constexpr void fillPrefixes(EmuOpTable* m) {
    m->entry[0x66] = prefixOpSize<OpBytes, AddrBytes>;
    m->entry[0x67] = prefixAddrSize<OpBytes, AddrBytes>;
    m->entry[0x26] = prefixSegment<OpBytes, AddrBytes, 0>;
    m->entry[0x2E] = prefixSegment<OpBytes, AddrBytes, 1>;
    m->entry[0x36] = prefixSegment<OpBytes, AddrBytes, 2>;
    m->entry[0x3E] = prefixSegment<OpBytes, AddrBytes, 3>;
    m->entry[0x64] = prefixSegment<OpBytes, AddrBytes, 4>;
    m->entry[0x65] = prefixSegment<OpBytes, AddrBytes, 5>;
    m->entry[0xF0] = prefixLock<OpBytes, AddrBytes>;
    m->entry[0xF2] = prefixRep<OpBytes, AddrBytes, kEmuRep | kEmuRepne>;
    m->entry[0xF3] = prefixRep<OpBytes, AddrBytes, kEmuRep>;
}

// Jcc rel8 for conditions Cc..15, each through its own handler.
template <u32 OpBytes, u32 AddrBytes, u32 Cc>
constexpr void fillJccShort(EmuOpTable* m) {
    m->entry[0x70 + Cc] = emuOpJccShortCc<OpBytes, AddrBytes, Cc>;
    if constexpr (Cc < 15) fillJccShort<OpBytes, AddrBytes, Cc + 1>(m);
}

// Rows Alu..7 of the ALU block, each through its own handler.
template <u32 OpBytes, u32 AddrBytes, u32 Alu>
constexpr void fillAluRows(EmuOpTable* m) {
    fill(m, 8 * Alu, 8 * Alu + 5, emuOpAluRow<OpBytes, AddrBytes, Alu>);
    if constexpr (Alu < 7) fillAluRows<OpBytes, AddrBytes, Alu + 1>(m);
}

template <u32 OpBytes, u32 AddrBytes>
constexpr EmuOpTable buildTable() {
    EmuOpTable m{};
    fill(&m, 0, kTableSize - 1, unsupported);
    fillPrefixes<OpBytes, AddrBytes>(&m);
    if constexpr (OpBytes == AddrBytes) {
        fillAluRows<OpBytes, AddrBytes, 0>(&m);
    } else {
        for (u32 k = 0; k < 8; ++k) fill(&m, 8 * k, 8 * k + 5, emuOpAlu<OpBytes, AddrBytes>);
    }
    m.entry[0x06] = m.entry[0x0E] = m.entry[0x16] = m.entry[0x1E] = emuOpPushSreg;
    m.entry[0x07] = m.entry[0x17] = m.entry[0x1F] = emuOpPopSreg;
    m.entry[0x0F] = escape0F<OpBytes, AddrBytes>;
    m.entry[0x27] = m.entry[0x2F] = m.entry[0x37] = m.entry[0x3F] = emuOpDecimal;
    m.entry[0xD4] = emuOpAam;
    m.entry[0xD5] = emuOpAad;
    m.entry[0xD6] = emuOpSalc;
    m.entry[0xF1] = emuOpInt1;
    m.entry[0xD8] = m.entry[0xDA] = m.entry[0xDC] = m.entry[0xDE] = emuOpFpuArith;
    m.entry[0x9B] = emuOpFpuWait;
    m.entry[0xD9] = m.entry[0xDD] = emuOpFpuD9Dd;
    m.entry[0xDB] = escapeDb<OpBytes, AddrBytes>;
    m.entry[0xDF] = escapeDf<OpBytes, AddrBytes>;
    fill(&m, kQuarterDb, kQuarterDb + 0xFF, emuFpuDbByte);
    fill(&m, kQuarterDf, kQuarterDf + 0xFF, emuFpuDfByte);
    m.entry[kQuarter0F + 0xAE] = emuOpGroup15;
    fill(&m, 0x40, 0x4F, emuOpIncDecReg<OpBytes, AddrBytes>);
    fill(&m, 0x50, 0x57, emuOpPushReg<OpBytes, AddrBytes>);
    fill(&m, 0x58, 0x5F, emuOpPopReg<OpBytes, AddrBytes>);
    m.entry[0x60] = emuOpPusha;
    m.entry[0x61] = emuOpPopa;
    m.entry[0x62] = emuOpBound;
    m.entry[0x63] = emuOpArpl;
    m.entry[0x68] = emuOpPushImm<OpBytes, AddrBytes>;
    m.entry[0x69] = emuOpImulImm;
    m.entry[0x6A] = emuOpPushImm<OpBytes, AddrBytes>;
    m.entry[0x6B] = emuOpImulImm;
    if constexpr (OpBytes == AddrBytes) {
        fillJccShort<OpBytes, AddrBytes, 0>(&m);
    } else {
        fill(&m, 0x70, 0x7F, emuOpJccShort<OpBytes, AddrBytes>);
    }
    fill(&m, 0x80, 0x83, emuOpGroup1<OpBytes, AddrBytes>);
    fill(&m, 0x84, 0x85, emuOpTest<OpBytes, AddrBytes>);
    fill(&m, 0x86, 0x87, emuOpXchg<OpBytes, AddrBytes>);
    fill(&m, 0x88, 0x8B, emuOpMov<OpBytes, AddrBytes>);
    m.entry[0x8C] = emuOpMovSreg;
    m.entry[0x8D] = emuOpLea<OpBytes, AddrBytes>;
    m.entry[0x8E] = emuOpMovSreg;
    m.entry[0x8F] = emuOpPopRm;
    m.entry[0x90] = emuOpNop;
    fill(&m, 0x91, 0x97, emuOpXchgAcc<OpBytes, AddrBytes>);
    m.entry[0x98] = emuOpCbw;
    m.entry[0x99] = emuOpCwd;
    m.entry[0x9C] = emuOpPushf;
    m.entry[0x9D] = emuOpPopf;
    m.entry[0x9E] = emuOpSahf;
    m.entry[0x9F] = emuOpLahf;
    fill(&m, 0xA0, 0xA3, emuOpMovMoffs<OpBytes, AddrBytes>);
    fill(&m, 0xA8, 0xA9, emuOpTest<OpBytes, AddrBytes>);
    fill(&m, 0xB0, 0xBF, emuOpMovRegImm<OpBytes, AddrBytes>);
    fill(&m, 0xC0, 0xC1, emuOpGroup2<OpBytes, AddrBytes>);
    fill(&m, 0xC2, 0xC3, emuOpRetNear<OpBytes, AddrBytes>);
    fill(&m, 0xC4, 0xC5, emuOpFarPointer);
    fill(&m, 0xC6, 0xC7, emuOpMovRmImm<OpBytes, AddrBytes>);
    m.entry[0xC8] = emuOpEnter;
    m.entry[0xC9] = emuOpLeave;
    fill(&m, 0xD0, 0xD3, emuOpGroup2<OpBytes, AddrBytes>);
    m.entry[0xD7] = emuOpXlat;
    fill(&m, 0xE0, 0xE2, emuOpLoop<OpBytes, AddrBytes>);
    m.entry[0xE3] = emuOpJcxz<OpBytes, AddrBytes>;
    m.entry[0xE8] = emuOpCallNear<OpBytes, AddrBytes>;
    m.entry[0xE9] = emuOpJmpNear<OpBytes, AddrBytes>;
    m.entry[0xEB] = emuOpJmpShort<OpBytes, AddrBytes>;
    m.entry[0xF5] = emuOpFlagOp;
    fill(&m, 0xF6, 0xF7, emuOpGroup3);
    fill(&m, 0xF8, 0xFD, emuOpFlagOp);
    fill(&m, 0x6C, 0x6F, emuOpString<OpBytes, AddrBytes>);
    fill(&m, 0xA4, 0xA7, emuOpString<OpBytes, AddrBytes>);
    fill(&m, 0xAA, 0xAF, emuOpString<OpBytes, AddrBytes>);
    fill(&m, 0xE4, 0xE7, emuOpInOut<OpBytes, AddrBytes>);
    fill(&m, 0xEC, 0xEF, emuOpInOut<OpBytes, AddrBytes>);
    m.entry[0xF4] = emuOpHlt;
    m.entry[0x9A] = emuOpFarCall;
    fill(&m, 0xCA, 0xCB, emuOpRetFar);
    fill(&m, 0xCC, 0xCE, emuOpInt);
    m.entry[0xCF] = emuOpIret;
    m.entry[0xEA] = emuOpFarJmp;
    m.entry[0xFE] = emuOpGroup4<OpBytes, AddrBytes>;
    m.entry[0xFF] = emuOpGroup5<OpBytes, AddrBytes>;

    constexpr u8 kNoInstruction[] = {0x04, 0x0A, 0x0C, 0x0E, 0x0F, 0x36, 0x37, 0x39, 0xA6, 0xA7, 0xAA, 0xB9, 0xFF};
    for (u8 op : kNoInstruction) m.entry[kQuarter0F + op] = invalid;
    fill(&m, kQuarter0F + 0x24, kQuarter0F + 0x27, invalid);
    fill(&m, kQuarter0F + 0x3B, kQuarter0F + 0x3F, invalid);
    m.entry[kQuarter0F + 0x0D] = hintNop;
    fill(&m, kQuarter0F + 0x18, kQuarter0F + 0x1F, hintNop);
    fill(&m, kQuarter0F + 0x00, kQuarter0F + 0x03, emuOpSystem);
    m.entry[kQuarter0F + 0x08] = emuOpSystem;
    m.entry[kQuarter0F + 0x06] = m.entry[kQuarter0F + 0x09] = emuOpSystem;
    fill(&m, kQuarter0F + 0x20, kQuarter0F + 0x23, emuOpSystem);
    fill(&m, kQuarter0F + 0x30, kQuarter0F + 0x32, emuOpSystem);
    m.entry[kQuarter0F + 0xA2] = emuOpSystem;
    m.entry[kQuarter0F + 0x0B] = ud2;
    fill(&m, kQuarter0F + 0x40, kQuarter0F + 0x4F, emuOpCmov);
    fill(&m, kQuarter0F + 0x80, kQuarter0F + 0x8F, emuOpJccNear<OpBytes, AddrBytes>);
    fill(&m, kQuarter0F + 0x90, kQuarter0F + 0x9F, emuOpSetcc<OpBytes, AddrBytes>);
    m.entry[kQuarter0F + 0xA0] = emuOpPushSreg;
    m.entry[kQuarter0F + 0xA1] = emuOpPopSreg;
    m.entry[kQuarter0F + 0xA8] = emuOpPushSreg;
    m.entry[kQuarter0F + 0xA9] = emuOpPopSreg;
    m.entry[kQuarter0F + 0xAF] = emuOpImulRm;
    m.entry[kQuarter0F + 0xA4] = m.entry[kQuarter0F + 0xA5] = emuOpDoubleShift;
    m.entry[kQuarter0F + 0xAC] = m.entry[kQuarter0F + 0xAD] = emuOpDoubleShift;
    m.entry[kQuarter0F + 0xA3] = m.entry[kQuarter0F + 0xAB] = emuOpBitTest;
    m.entry[kQuarter0F + 0xB3] = m.entry[kQuarter0F + 0xBB] = emuOpBitTest;
    m.entry[kQuarter0F + 0xBA] = emuOpGroup8;
    m.entry[kQuarter0F + 0xBC] = m.entry[kQuarter0F + 0xBD] = emuOpBitScan;
    m.entry[kQuarter0F + 0xB0] = m.entry[kQuarter0F + 0xB1] = emuOpCmpxchg;
    m.entry[kQuarter0F + 0xC0] = m.entry[kQuarter0F + 0xC1] = emuOpXadd;
    m.entry[kQuarter0F + 0xC7] = emuOpGroup9;
    m.entry[kQuarter0F + 0xB2] = emuOpFarPointer;
    m.entry[kQuarter0F + 0xB4] = emuOpFarPointer;
    m.entry[kQuarter0F + 0xB5] = emuOpFarPointer;
    fill(&m, kQuarter0F + 0xB6, kQuarter0F + 0xB7, emuOpMovx<OpBytes, AddrBytes>);
    fill(&m, kQuarter0F + 0xBE, kQuarter0F + 0xBF, emuOpMovx<OpBytes, AddrBytes>);
    fill(&m, kQuarter0F + 0xC8, kQuarter0F + 0xCF, emuOpBswap);
    return m;
}

// The four tables by operand and address size: A 32/32, B 16/16, C 32/16,
// D 16/32.
constexpr EmuOpTable emuOpcodeTables[4] = {buildTable<4, 4>(), buildTable<2, 2>(), buildTable<4, 2>(),
                                           buildTable<2, 4>()};

template <u32 OpBytes, u32 AddrBytes>
constexpr const EmuOpTable& tableOf() {
    static_assert((OpBytes == 2 || OpBytes == 4) && (AddrBytes == 2 || AddrBytes == 4), "sizes");
    if constexpr (OpBytes == AddrBytes) return emuOpcodeTables[OpBytes == 4 ? 0 : 1];
    return emuOpcodeTables[OpBytes == 4 ? 2 : 3];
}

// LOCK is allowed only on the read-modify-write forms with a memory
// destination: the ALU operations but CMP, group 1 but CMP, XCHG, NOT,
// NEG, INC, DEC, BTS, BTR, BTC, CMPXCHG, XADD and CMPXCHG8B.
bool lockableWithModrm(bool twoByte, u8 op, u8 modrm) {
    if (emuModrmIsReg(modrm)) return false;
    const u32 sub = emuModrmReg(modrm);
    if (twoByte) {
        switch (op) {
        case 0xAB:
        case 0xB3:
        case 0xBB:
        case 0xB0:
        case 0xB1:
        case 0xC0:
        case 0xC1: return true;
        case 0xBA: return sub >= 5;
        case 0xC7: return sub == 1;
        default: return false;
        }
    }
    if (op < 0x40) return (op & 7u) <= 1 && op < 0x38;
    if (op >= 0x80 && op <= 0x83) return sub != 7;
    if (op == 0x86 || op == 0x87) return true;
    if (op == 0xF6 || op == 0xF7) return sub == 2 || sub == 3;
    if (op == 0xFE || op == 0xFF) return sub <= 1;
    return false;
}

// Looks ahead at the opcode's second byte and ModR/M byte without
// consuming them; false with insnFaulted set when a fetch failed.
bool lockAllowed(EmuCpu* cpu, u8 op, bool* allowed) {
    const EmuFetchCursor saved = cpu->fetch;
    bool twoByte = false;
    u8 next = 0;
    if (op == 0x0F) {
        if (emuFetch8(cpu, &next) != 0) return false;
        twoByte = true;
        op = next;
    }
    u8 modrm = 0;
    if (emuFetch8(cpu, &modrm) != 0) return false;
    cpu->fetch = saved;
    *allowed = lockableWithModrm(twoByte, op, modrm);
    return true;
}

// The byte after a prefix through the table of the sizes in force; the
// opcode of a LOCK-prefixed instruction is checked before it runs.
template <u32 OpBytes, u32 AddrBytes>
__attribute__((always_inline)) inline void dispatchOpcode(EmuCpu* cpu) {
    emuFetchBoundLength(cpu);
    u8 op = 0;
    if (emuFetch8(cpu, &op) != 0) return;
    if (cpu->lockPrefix != 0 && !emuIsLegacyPrefix(op)) {
        bool allowed = false;
        if (!lockAllowed(cpu, op, &allowed)) return;
        if (!allowed) return emuInvalidOpcode(cpu);
    }
    tableOf<OpBytes, AddrBytes>().entry[op](cpu, op);
}

template <u32 OpBytes, u32 AddrBytes>
void escape0F(EmuCpu* cpu, u8) {
    u8 op = 0;
    if (emuFetch8(cpu, &op) != 0) return;
    tableOf<OpBytes, AddrBytes>().entry[kQuarter0F + op](cpu, op);
}
template <u32 OpBytes, u32 AddrBytes>
void escapeDb(EmuCpu* cpu, u8) {
    u8 op = 0;
    if (emuFetch8(cpu, &op) != 0) return;
    tableOf<OpBytes, AddrBytes>().entry[kQuarterDb + op](cpu, op);
}
template <u32 OpBytes, u32 AddrBytes>
void escapeDf(EmuCpu* cpu, u8) {
    u8 op = 0;
    if (emuFetch8(cpu, &op) != 0) return;
    tableOf<OpBytes, AddrBytes>().entry[kQuarterDf + op](cpu, op);
}

// 66 and 67 give the opposite of the code segment's default size; a
// repeated prefix changes nothing more. Each prefix puts its state back at
// rest once the instruction has run, so an instruction without prefixes
// pays for no resets.
template <u32 OpBytes, u32 AddrBytes>
void prefixOpSize(EmuCpu* cpu, u8) {
    if (cpu->codeSize32 != 0) {
        cpu->opSize32 = 0;
        dispatchOpcode<2, AddrBytes>(cpu);
    } else {
        cpu->opSize32 = 1;
        dispatchOpcode<4, AddrBytes>(cpu);
    }
    cpu->opSize32 = cpu->codeSize32;
}
template <u32 OpBytes, u32 AddrBytes>
void prefixAddrSize(EmuCpu* cpu, u8) {
    if (cpu->codeSize32 != 0) {
        cpu->addrSize32 = 0;
        dispatchOpcode<OpBytes, 2>(cpu);
    } else {
        cpu->addrSize32 = 1;
        dispatchOpcode<OpBytes, 4>(cpu);
    }
    cpu->addrSize32 = cpu->codeSize32;
}
template <u32 OpBytes, u32 AddrBytes, u32 Sreg>
void prefixSegment(EmuCpu* cpu, u8) {
    cpu->segOverride = emuSregOf(cpu, Sreg);
    dispatchOpcode<OpBytes, AddrBytes>(cpu);
    cpu->segOverride = nullptr;
}
template <u32 OpBytes, u32 AddrBytes>
void prefixLock(EmuCpu* cpu, u8) {
    cpu->lockPrefix = 1;
    dispatchOpcode<OpBytes, AddrBytes>(cpu);
    cpu->lockPrefix = 0;
}
template <u32 OpBytes, u32 AddrBytes, u32 Rep>
void prefixRep(EmuCpu* cpu, u8) {
    cpu->repPrefix |= Rep;
    dispatchOpcode<OpBytes, AddrBytes>(cpu);
    cpu->repPrefix = 0;
}

// One instruction: its first byte through table A or B by the code
// segment's default; prefixes nest as calls, bounded by the 15-byte limit
// of the code fetch, and put their state back at rest themselves.
//
// An instruction of a decoded entry runs from the entry; one that may get
// an entry is decoded for it before it runs through the table.
template <u32 Big>
__attribute__((always_inline)) inline void executeInBatch(EmuCpu* cpu) {
    EmuFetchCursor& f = cpu->fetch;
    const u32 at = f.pos;
    // A byte beyond the bytes held is stale: its entry's bound check fails.
    const bool candidate = emuDecodedFirst.entry[f.bytes[at]];
    EmuDecoded& d = emuDecodedSlot(cpu);
    if (candidate) {
        if (emuDecodedHit(f, d, Big)) {
            f.pos = at + d.length;
            return d.run(cpu, d);
        }
    }
    u8 op = 0;
    if (emuFetch8(cpu, &op) != 0) return;
    // Not when the fetch moved the bytes on.
    if (candidate && f.pos == at + 1) emuDecodeForEntry(&f.bytes[at], f.fill - at, Big, &d);
    tableOf<Big != 0 ? 4 : 2, Big != 0 ? 4 : 2>().entry[op](cpu, op);
}
template <u32 Big>
void execute(EmuCpu* cpu) {
    cpu->codeSize32 = Big;
    executeInBatch<Big>(cpu);
}

// The run loop's steps around each instruction, the table walk inline; no
// instruction of a batch changes the code segment's size without an event,
// which ends the batch.
u32 executeBatch32(EmuCpu* cpu, u32 count) {
    cpu->codeSize32 = 1;
    return emuStepBatch(cpu, count, [](EmuCpu* c) { executeInBatch<1>(c); });
}
u32 executeBatch16(EmuCpu* cpu, u32 count) {
    cpu->codeSize32 = 0;
    return emuStepBatch(cpu, count, [](EmuCpu* c) { executeInBatch<0>(c); });
}

constexpr EmuExecHooks instructionHooks() {
    EmuExecHooks s{};
    s.execute32 = emuExecute32;
    s.execute16 = emuExecute16;
    s.deliverPending = emuDeliverPendingHook;
    s.loadCs = nullptr;
    s.raiseException = emuRaiseExceptionHook;
    s.executeBatch32 = executeBatch32;
    s.executeBatch16 = executeBatch16;
    return s;
}
const EmuExecHooks kHooks = instructionHooks();

}  // namespace

void emuExecute32(EmuCpu* cpu) { execute<1>(cpu); }
void emuExecute16(EmuCpu* cpu) { execute<0>(cpu); }

const EmuExecHooks* emuInstructionHooks() { return &kHooks; }

// ---- Shared steps ----------------------------------------------------------------------

void emuInvalidOpcode(EmuCpu* cpu) {
    emuFetchRewind(cpu);
    emuRaiseException(cpu, kVectorUd, 0, false);
}

u32 emuNextIp(EmuCpu* cpu) { return static_cast<u32>(cpu->rip()) + emuFetchConsumed(cpu); }

void emuBranch(EmuCpu* cpu, u32 ip) { emuBranchInline(cpu, ip); }

void emuCodeOffsetFault(EmuCpu* cpu) {
    emuFetchRewind(cpu);
    emuRaiseException(cpu, kVectorGp, 0, true);
}

EmuSegCache* emuSregOf(EmuCpu* cpu, u32 n) {
    switch (n) {
    case 0: return &cpu->es;
    case 1: return &cpu->cs;
    case 2: return &cpu->ss;
    case 3: return &cpu->ds;
    case 4: return &cpu->fs;
    case 5: return &cpu->gs;
    default: return nullptr;
    }
}

u32 emuLoadSreg(EmuCpu* cpu, EmuSegCache* seg, u16 selector) {
    const u16 oldSelector = seg->selector;
    seg->selector = selector;
    const u32 error = emuLoadSegmentDescriptor(cpu, seg);
    if (error != 0) {
        seg->selector = oldSelector;
        cpu->insnFaulted = 1;
        return error;
    }
    seg->visibleSelector = selector;
    return 0;
}

u32 emuLoadSregChecked(EmuCpu* cpu, EmuSegCache* seg, u16 selector) {
    if (const u32 error = emuCheckSegmentLoad(cpu, seg, selector); error != 0) {
        cpu->insnFaulted = 1;
        return error;
    }
    if ((cpu->cr0 & kEmuCr0Pe) != 0) return emuLoadSreg(cpu, seg, selector);
    // In real mode the load changes the base alone: a limit and attributes
    // cached in protected mode (big real mode) stay, as on the processor.
    const EmuSegCache kept = *seg;
    const u32 error = emuLoadSreg(cpu, seg, selector);
    seg->limit = kept.limit;
    seg->effLimit = kept.effLimit;
    seg->granularity = kept.granularity;
    seg->defaultBig = kept.defaultBig;
    seg->accessRights = kept.accessRights;
    seg->present = kept.present;
    return error;
}

void emuOpFlagOp(EmuCpu* cpu, u8 op) {
    switch (op) {
    case 0xF5: cpu->eflags ^= kFlagCf; return;
    case 0xF8: cpu->eflags &= ~kFlagCf; return;
    case 0xF9: cpu->eflags |= kFlagCf; return;
    case 0xFA:
        if (emuIfChangeAllowed(cpu)) emuSetGuestIf(cpu, 0);
        return;
    case 0xFB:
        if (!emuIfChangeAllowed(cpu)) return;
        // Only an STI that sets IF holds interrupts off one instruction.
        if ((cpu->eflags & kFlagIf) == 0) emuOpenInterruptShadow(cpu);
        emuSetGuestIf(cpu, 1);
        return;
    case 0xFC: cpu->eflags &= ~kFlagDf; return;
    default: cpu->eflags |= kFlagDf; return;
    }
}
