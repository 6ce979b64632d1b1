// String instructions. A repeated one performs one element per step and,
// while elements remain, leaves IP on itself: every element counts as an
// instruction of the run, and events are taken between elements.
#include "emu/emu_decode.h"
#include "emu/emu_ops.h"

namespace {

enum Kind { kMovs, kCmps, kStos, kLods, kScas, kIns, kOuts };

// Masking bit 0 folds the byte form and the wider form into one kind: 0xA4 and 0xA5 both give
// kMovs. Whatever matches no case becomes kOuts, so callers must pass string opcodes only.
Kind kindOf(u8 op) {
    switch (op & 0xFEu) {
    case 0xA4: return kMovs;
    case 0xA6: return kCmps;
    case 0xAA: return kStos;
    case 0xAC: return kLods;
    case 0xAE: return kScas;
    case 0x6C: return kIns;
    default: return kOuts;
    }
}

// DF set steps down, clear steps up. The sum is written back at the address size, so with 2-byte
// addresses an SI of 0xFFFE advanced by 4 wraps to 2.
void advance(EmuCpu* cpu, u32 n, u32 size, u32 addrBytes) {
    const u32 v = emuGetReg(cpu, n, addrBytes);
    emuSetReg(cpu, n, addrBytes, (cpu->eflags & kFlagDf) != 0 ? v - size : v + size);
}

// One element; false when it faulted (nothing moved).
bool element(EmuCpu* cpu, Kind kind, u32 size, u32 addrBytes) {
    const u32 si = emuGetReg(cpu, kGuestRsi, addrBytes);
    const u32 di = emuGetReg(cpu, kGuestRdi, addrBytes);
    const EmuOperand src{0, 0, si, emuDataSegment(cpu)};
    // The destination is ES whatever the prefixes.
    const EmuOperand dst{0, 0, di, &cpu->es};
    const u16 port = static_cast<u16>(emuGetReg(cpu, kGuestRdx, 2));
    u32 a = 0;
    u32 b = 0;
    switch (kind) {
    case kMovs:
        // Both accesses must succeed before either index moves; a fault on the write leaves SI and
        // DI on this element, so a restart repeats it whole.
        if (emuReadOperand(cpu, src, size, &a) != 0 || emuWriteOperand(cpu, dst, size, a) != 0) return false;
        advance(cpu, kGuestRsi, size, addrBytes);
        advance(cpu, kGuestRdi, size, addrBytes);
        return true;
    case kCmps:
        if (emuReadOperand(cpu, src, size, &a) != 0 || emuReadOperand(cpu, dst, size, &b) != 0) return false;
        // The source element is the left operand and the ES element the right one; only the flags
        // keep the result.
        emuAlu(kAluCmp, a, b, size, &cpu->eflags);
        advance(cpu, kGuestRsi, size, addrBytes);
        advance(cpu, kGuestRdi, size, addrBytes);
        return true;
    case kStos:
        if (emuWriteOperand(cpu, dst, size, emuGetReg(cpu, kGuestRax, size)) != 0) return false;
        advance(cpu, kGuestRdi, size, addrBytes);
        return true;
    case kLods:
        if (emuReadOperand(cpu, src, size, &a) != 0) return false;
        emuSetReg(cpu, kGuestRax, size, a);
        advance(cpu, kGuestRsi, size, addrBytes);
        return true;
    case kScas:
        if (emuReadOperand(cpu, dst, size, &b) != 0) return false;
        emuAlu(kAluCmp, emuGetReg(cpu, kGuestRax, size), b, size, &cpu->eflags);
        advance(cpu, kGuestRdi, size, addrBytes);
        return true;
    case kIns:
        if (emuPortIn(cpu, port, size, &a) != 0 || emuWriteOperand(cpu, dst, size, a) != 0) return false;
        advance(cpu, kGuestRdi, size, addrBytes);
        return true;
    default:
        // Memory is read first, so a faulting source sends nothing to the port.
        if (emuReadOperand(cpu, src, size, &a) != 0 || emuPortOut(cpu, port, size, a) != 0) return false;
        advance(cpu, kGuestRsi, size, addrBytes);
        return true;
    }
}

}  // namespace

template <u32 OpBytes, u32 AddrBytes>
void emuOpString(EmuCpu* cpu, u8 op) {
    const Kind kind = kindOf(op);
    const u32 size = (op & 1u) != 0 ? OpBytes : 1;
    // The count and index registers follow the address size.
    const u32 addrBytes = AddrBytes;
    const bool rep = (cpu->repPrefix & kEmuRep) != 0;
    if ((kind == kIns || kind == kOuts) && !emuIoAllowed(cpu, static_cast<u16>(emuGetReg(cpu, kGuestRdx, 2)), size))
        return;
    const u32 count = emuGetReg(cpu, kGuestRcx, addrBytes);
    if (rep && count == 0) return;
    // A fault returns before the count drops, so the count still includes the element that failed.
    if (!element(cpu, kind, size, addrBytes)) return;
    if (!rep) return;
    emuSetReg(cpu, kGuestRcx, addrBytes, count - 1);
    // count is the value from before the decrement, so 1 means this was the last element.
    bool again = count != 1;
    if (kind == kCmps || kind == kScas) {
        const bool zf = (cpu->eflags & kFlagZf) != 0;
        // REPNE goes on while ZF is clear, the other repeat while it is set. REPNE SCAS with a
        // count of 5 that matches on the second element stops with 3 left and DI one element
        // beyond the match.
        again = again && ((cpu->repPrefix & kEmuRepne) != 0 ? !zf : zf);
    }
    // The next step runs the same instruction, prefixes included.
    if (again) emuFetchRewind(cpu);
}

EMU_SIZED_INSTANCES(emuOpString, u8);
