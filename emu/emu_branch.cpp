// Near control transfers and the conditions: Jcc, JMP, LOOP and its kin,
// JCXZ, CALL and RET near, CMOVcc and SETcc. A taken transfer ends the
// batch (event 1) so that the run loop fetches at the new IP.
#include "emu/emu_decode.h"
#include "emu/emu_ops.h"

namespace {

// next + disp at the operand size.
template <u32 OpBytes>
void relativeA(EmuCpu* cpu, u32 disp) {
    // The next instruction's IP: this one's and the bytes it consumed.
    const u32 next = static_cast<u32>(cpu->rip()) + emuFetchConsumed(cpu);
    // The mask wraps the target at the operand size: at 16 bits, next 0xFFF0 plus 0x20 lands on
    // 0x0010. The displacement must have been fetched already, because next counts the bytes
    // consumed so far.
    emuBranchInline(cpu, (next + disp) & emuWidthMask(OpBytes));
}

// The displacement at its width, sign-extended; inline so that the fetch
// is the width's.
template <u32 Bytes>
inline u32 readRel(EmuCpu* cpu, u32* disp) {
    // The extension lets callers add the displacement as a plain u32. A byte 0xFE becomes
    // 0xFFFFFFFE, so a two-byte jump with it targets its own start. On an error the callers drop
    // the value.
    const u32 error = emuFetchImm(cpu, Bytes, disp);
    *disp = emuSignExtend(*disp, Bytes);
    return error;
}

}  // namespace

// The low four opcode bits are the condition. The displacement is fetched before the test, since a
// jump not taken must consume it as well or the next fetch would start inside this instruction.
template <u32 OpBytes, u32 AddrBytes>
void emuOpJccShort(EmuCpu* cpu, u8 op) {
    u32 disp = 0;
    if (readRel<1>(cpu, &disp) != 0) return;
    if (emuCondition(cpu->eflags, op & 15u)) relativeA<OpBytes>(cpu, disp);
}

// The same jump with its condition fixed at compile time, so the opcode argument is not used and
// no condition is decoded at run time.
template <u32 OpBytes, u32 AddrBytes, u32 Cc>
void emuOpJccShortCc(EmuCpu* cpu, u8) {
    u32 disp = 0;
    if (readRel<1>(cpu, &disp) != 0) return;
    if (emuConditionCc<Cc>(cpu->eflags)) relativeA<OpBytes>(cpu, disp);
}

// As the short form, but the displacement has the operand size: 2 or 4 bytes.
template <u32 OpBytes, u32 AddrBytes>
void emuOpJccNear(EmuCpu* cpu, u8 op) {
    u32 disp = 0;
    if (readRel<OpBytes>(cpu, &disp) != 0) return;
    if (emuCondition(cpu->eflags, op & 15u)) relativeA<OpBytes>(cpu, disp);
}

template <u32 OpBytes, u32 AddrBytes>
void emuOpJmpShort(EmuCpu* cpu, u8) {
    u32 disp = 0;
    if (readRel<1>(cpu, &disp) == 0) relativeA<OpBytes>(cpu, disp);
}

template <u32 OpBytes, u32 AddrBytes>
void emuOpJmpNear(EmuCpu* cpu, u8) {
    u32 disp = 0;
    if (readRel<OpBytes>(cpu, &disp) == 0) relativeA<OpBytes>(cpu, disp);
}

// Decrements the count register and jumps while it is not zero. E1 also needs ZF set and E0 needs
// it clear.
template <u32 OpBytes, u32 AddrBytes>
void emuOpLoop(EmuCpu* cpu, u8 op) {
    u32 disp = 0;
    if (readRel<1>(cpu, &disp) != 0) return;
    // The count register follows the address size.
    const u32 bytes = AddrBytes;
    // A count of zero wraps to the largest value of the address size, 0xFFFF for CX, and so counts
    // as not finished. The decrement is plain arithmetic and leaves EFLAGS alone.
    const u32 count = (emuGetReg(cpu, kGuestRcx, bytes) - 1) & emuWidthMask(bytes);
    emuSetReg(cpu, kGuestRcx, bytes, count);
    const bool zf = (cpu->eflags & kFlagZf) != 0;
    const bool taken = count != 0 && (op == 0xE2 || (op == 0xE1 && zf) || (op == 0xE0 && !zf));
    if (taken) relativeA<OpBytes>(cpu, disp);
}

template <u32 OpBytes, u32 AddrBytes>
void emuOpJcxz(EmuCpu* cpu, u8) {
    u32 disp = 0;
    if (readRel<1>(cpu, &disp) != 0) return;
    // Tests CX or ECX by the address size, without the decrement that LOOP does. The operand size
    // only affects the width of the target.
    if (emuGetReg(cpu, kGuestRcx, AddrBytes) == 0) relativeA<OpBytes>(cpu, disp);
}

template <u32 OpBytes, u32 AddrBytes>
void emuOpCallNear(EmuCpu* cpu, u8) {
    const u32 bytes = OpBytes;
    u32 disp = 0;
    if (readRel<OpBytes>(cpu, &disp) != 0) return;
    // Read after the displacement was fetched, so it is the address behind the whole instruction.
    // It serves both as the base of the target and as the return address.
    const u32 next = emuNextIp(cpu);
    // The target's limit check comes before the push.
    const u32 target = (next + disp) & emuWidthMask(bytes);
    if (!emuCodeOffsetValid(cpu, target)) return emuCodeOffsetFault(cpu);
    // A failed push returns before the branch, so IP does not move to the target.
    if (emuPush(cpu, bytes, next) != 0) return;
    emuBranch(cpu, target);
}

template <u32 OpBytes, u32 AddrBytes>
void emuOpRetNear(EmuCpu* cpu, u8 op) {
    const u32 bytes = OpBytes;
    u32 release = 0;
    // Only C2 carries a 16-bit count of extra bytes to release. The other form keeps release at 0
    // and fetches nothing.
    if (op == 0xC2 && emuFetchImm(cpu, 2, &release) != 0) return;
    u32 ip = 0;
    // The stack pointer moves only once the target passed its limit check.
    if (emuPeekStack(cpu, 0, bytes, &ip) != 0) return;
    ip &= emuWidthMask(bytes);
    if (!emuCodeOffsetValid(cpu, ip)) return emuCodeOffsetFault(cpu);
    // The release follows the stack's width like the pop itself.
    emuSetStackPointer(cpu, emuStackPointer(cpu) + bytes + release);
    emuBranch(cpu, ip);
}

// Shared end of near jumps and calls whose target is a value rather than a displacement. The
// caller must have consumed the whole instruction first, because emuNextIp supplies the return
// address.
template <u32 OpBytes, u32 AddrBytes>
void emuNearIndirect(EmuCpu* cpu, bool call, u32 target) {
    const u32 bytes = OpBytes;
    // At a 2-byte operand size the upper half of the target is dropped: 0x12345 becomes 0x2345.
    // The limit check then sees the offset that will be used.
    const u32 ip = target & emuWidthMask(bytes);
    if (!emuCodeOffsetValid(cpu, ip)) return emuCodeOffsetFault(cpu);
    if (call && emuPush(cpu, bytes, emuNextIp(cpu)) != 0) return;
    emuBranch(cpu, ip);
}

void emuOpCmov(EmuCpu* cpu, u8 op) {
    const u32 bytes = emuOpBytes(cpu);
    u8 modrm = 0;
    if (emuFetch8(cpu, &modrm) != 0) return;
    EmuOperand rm{};
    if (emuDecodeRm(cpu, modrm, bytes, &rm) != 0) return;
    u32 v = 0;
    // The source is read before the condition is tested, so a bad memory operand faults even when
    // nothing is moved. A false condition leaves the destination register untouched.
    if (emuReadOperand(cpu, rm, bytes, &v) != 0) return;
    if (emuCondition(cpu->eflags, op & 15u)) emuSetReg(cpu, emuModrmReg(modrm), bytes, v);
}

template <u32 OpBytes, u32 AddrBytes>
void emuOpSetcc(EmuCpu* cpu, u8 op) {
    u8 modrm = 0;
    if (emuFetch8(cpu, &modrm) != 0) return;
    EmuOperand rm{};
    if (emuDecodeRmA<AddrBytes>(cpu, modrm, 1, &rm) != 0) return;
    // The operand is one byte whatever the operand size, and it is written in both cases, with 1
    // or 0.
    emuWriteOperand(cpu, rm, 1, emuCondition(cpu->eflags, op & 15u) ? 1 : 0);
}

EMU_SIZED_INSTANCES(emuOpJccShort, u8);
// The fixed-condition form is instantiated for all 16 conditions, but only where operand and
// address size agree, 2 and 2 or 4 and 4. Using a mixed pair from another source file would fail
// to link.
template void emuOpJccShortCc<2, 2, 0>(EmuCpu*, u8);
template void emuOpJccShortCc<2, 2, 1>(EmuCpu*, u8);
template void emuOpJccShortCc<2, 2, 2>(EmuCpu*, u8);
template void emuOpJccShortCc<2, 2, 3>(EmuCpu*, u8);
template void emuOpJccShortCc<2, 2, 4>(EmuCpu*, u8);
template void emuOpJccShortCc<2, 2, 5>(EmuCpu*, u8);
template void emuOpJccShortCc<2, 2, 6>(EmuCpu*, u8);
template void emuOpJccShortCc<2, 2, 7>(EmuCpu*, u8);
template void emuOpJccShortCc<2, 2, 8>(EmuCpu*, u8);
template void emuOpJccShortCc<2, 2, 9>(EmuCpu*, u8);
template void emuOpJccShortCc<2, 2, 10>(EmuCpu*, u8);
template void emuOpJccShortCc<2, 2, 11>(EmuCpu*, u8);
template void emuOpJccShortCc<2, 2, 12>(EmuCpu*, u8);
template void emuOpJccShortCc<2, 2, 13>(EmuCpu*, u8);
template void emuOpJccShortCc<2, 2, 14>(EmuCpu*, u8);
template void emuOpJccShortCc<2, 2, 15>(EmuCpu*, u8);
template void emuOpJccShortCc<4, 4, 0>(EmuCpu*, u8);
template void emuOpJccShortCc<4, 4, 1>(EmuCpu*, u8);
template void emuOpJccShortCc<4, 4, 2>(EmuCpu*, u8);
template void emuOpJccShortCc<4, 4, 3>(EmuCpu*, u8);
template void emuOpJccShortCc<4, 4, 4>(EmuCpu*, u8);
template void emuOpJccShortCc<4, 4, 5>(EmuCpu*, u8);
template void emuOpJccShortCc<4, 4, 6>(EmuCpu*, u8);
template void emuOpJccShortCc<4, 4, 7>(EmuCpu*, u8);
template void emuOpJccShortCc<4, 4, 8>(EmuCpu*, u8);
template void emuOpJccShortCc<4, 4, 9>(EmuCpu*, u8);
template void emuOpJccShortCc<4, 4, 10>(EmuCpu*, u8);
template void emuOpJccShortCc<4, 4, 11>(EmuCpu*, u8);
template void emuOpJccShortCc<4, 4, 12>(EmuCpu*, u8);
template void emuOpJccShortCc<4, 4, 13>(EmuCpu*, u8);
template void emuOpJccShortCc<4, 4, 14>(EmuCpu*, u8);
template void emuOpJccShortCc<4, 4, 15>(EmuCpu*, u8);
EMU_SIZED_INSTANCES(emuOpJccNear, u8);
EMU_SIZED_INSTANCES(emuOpJmpShort, u8);
EMU_SIZED_INSTANCES(emuOpJmpNear, u8);
EMU_SIZED_INSTANCES(emuOpLoop, u8);
EMU_SIZED_INSTANCES(emuOpJcxz, u8);
EMU_SIZED_INSTANCES(emuOpCallNear, u8);
EMU_SIZED_INSTANCES(emuOpRetNear, u8);
EMU_SIZED_INSTANCES(emuNearIndirect, bool, u32);
EMU_SIZED_INSTANCES(emuOpSetcc, u8);
