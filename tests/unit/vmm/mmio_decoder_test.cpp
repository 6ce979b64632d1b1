// The decoder of trapped accesses on a fake guest CPU (registers, flags, a
// small guest memory) with a fake device behind the trapped range: one table
// of byte sequences, each with the device accesses, register and flag
// results and the RIP advance it must produce.
#include "vmm/mmio_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "emu/guest_regs.h"
#include "tests/sim/sim_machine.h"

namespace {

constexpr u64 kDev = 0xFED00000ull;  // the device's page
constexpr u64 kMemBase = 0x10000;    // guest memory, identity mapped
constexpr u64 kMemSize = 0x2000;
// Wildcard for DevAccess::linear: an access logged or expected with this value matches whatever
// address stands on the other side.
constexpr u64 kAnyLinear = ~0ull;

// Bit positions as in the x86 EFLAGS register, so the masks can be compared directly with what the
// decoder passes to setFlags.
constexpr u32 kCf = 1u << 0, kPf = 1u << 2, kAf = 1u << 4, kZf = 1u << 6, kSf = 1u << 7, kDf = 1u << 10, kOf = 1u << 11;
// The six status flags that arithmetic instructions write. DF is left out because it steers string
// instructions and is not a result.
constexpr u32 kArith = kCf | kPf | kAf | kZf | kSf | kOf;

// One access as the device saw it. Tests compare whole logs, so the number and order of accesses
// count as well as their contents.
struct DevAccess {
    bool read;
    u64 phys;
    u32 size;
    u64 value;
    u64 linear;  // the guest-virtual address the decoder computed (guest path only)
    // The address takes part only when both sides know it. Because of the wildcard, two entries
    // that each equal a third need not equal each other.
    bool operator==(const DevAccess& o) const {
        return read == o.read && phys == o.phys && size == o.size && value == o.value &&
               (linear == kAnyLinear || o.linear == kAnyLinear || linear == o.linear);
    }
};

// GoogleTest prints mismatching logs through this. From the address on, the numbers are
// hexadecimal without a 0x prefix.
std::ostream& operator<<(std::ostream& os, const DevAccess& a) {
    return os << (a.read ? "read " : "write ") << std::hex << a.phys << " size " << a.size << " value " << a.value
              << " linear " << a.linear;
}

// Returns the same readValue for each read, whatever the address, and a write is logged without
// changing it. A read-modify-write case therefore shows its result in the logged write, not in a
// later read.
struct FakeDevice : MmioRangeAccess {
    u64 readValue = 0x8877665544332211ull;
    std::vector<DevAccess> log;
    bool access(bool isRead, u64 phys, u32 size, void* buffer, u64 linear) {
        // The access has to fit wholly in the device's page. Four bytes at kDev + 0xFFE are
        // refused, so an operand that crosses the page end passes only if the decoder asks the
        // device for the first two bytes alone.
        if (phys < kDev || phys + size > kDev + 0x1000) return false;
        u64 v = 0;
        if (isRead) {
            v = readValue;
            // Takes the low bytes of readValue, as a little-endian machine does: with the default
            // value a 2-byte read gives 0x2211 and a 4-byte read 0x44332211.
            memcpy(buffer, &v, size);
        } else {
            memcpy(&v, buffer, size);
        }
        // Keeps only the bytes the access covers, so expectations can be written at operand width.
        // Size 8 is handled apart because shifting a 64-bit value by 64 is undefined.
        log.push_back({isRead, phys, size, v & (size == 8 ? ~0ull : (1ull << (8 * size)) - 1), linear});
        return true;
    }
    // The range interface carries no guest-virtual address, so the log gets the wildcard and a
    // linear address in the expectation goes unchecked on this path.
    bool rangeAccess(bool isRead, u64 phys, u32 size, void* buffer) override {
        return access(isRead, phys, size, buffer, kAnyLinear);
    }
};

enum Mode { k32, k64, k16 };

// A processor reduced to plain arrays. Instruction bytes come from code, stack and string data
// from mem, and accesses with a known physical address go to device. These three are separate, so
// changing mem does not change the instruction that is fetched.
class FakeCpu : public GuestCpu {
public:
    u64 regs[kGuestRegSlots] = {};
    // Bit 1 of EFLAGS is reserved and reads as one, so 0x2 means no flag is set.
    u32 flags = 0x2;
    Mode mode = k32;
    u8 code[kGuestCpuFetchBytes] = {};
    bool fetchFails = false;
    // Indexed by the kGuestSeg constants. A base left at zero makes the segment flat.
    u64 segBase[6] = {};
    u8 mem[kMemSize] = {};
    // Not owned. It has to be set before a readGuest or writeGuest call with a physical address,
    // since those use it without a null check.
    FakeDevice* device = nullptr;
    u64 skipped = 0;

    // RIP plays no part here: each call returns the same bytes, which is what a REP instruction
    // that exits again at an unchanged RIP needs.
    bool fetchInstruction(u8 (&bytes)[kGuestCpuFetchBytes]) override {
        if (fetchFails) return false;
        memcpy(bytes, code, sizeof(code));
        return true;
    }
    bool isLongMode() override { return mode == k64; }
    // The L and D bits of the code segment select the default sizes: 1/0 is 64-bit code, 0/1 is
    // 32-bit and 0/0 is 16-bit.
    void getCodeSize(u8* csL, u8* csD) override {
        *csL = mode == k64 ? 1 : 0;
        *csD = mode == k32 ? 1 : 0;
    }
    bool isProtectedMode() override { return mode != k16; }
    u32 getFlags() override { return flags; }
    void setFlags(u32 f) override { flags = f; }
    u64 getReg(u32 r) override { return regs[r]; }
    // Narrow reads drop the upper bits. The 8-byte case avoids a shift by 64, which is undefined.
    u64 readReg(u32 r, u32 size) override { return size >= 8 ? regs[r] : regs[r] & ((1ull << (8 * size)) - 1); }
    void addToReg(u32 r, u64 v) override { regs[r] += v; }
    void subFromReg(u32 r, u64 v) override { regs[r] -= v; }
    // A 4-byte write clears bits 32-63 only when zeroExtend is set, as 64-bit mode requires.
    // Writes of 1 or 2 bytes keep the rest: AL = 0x11 turns 0xAABBCCDD into 0xAABBCC11. Size must
    // not exceed 8, the width of one slot.
    void writeReg(u32 r, u64 v, u32 size, bool zeroExtend) override {
        if (zeroExtend && size == 4) regs[r] = 0;
        memcpy(&regs[r], &v, size);
    }
    void skipInstruction(u32 length) override {
        regs[kGuestRip] += length;
        skipped += length;
    }
    // Without a physical address the access goes to guest memory and not to the device, which is
    // how the push and pop cases reach their stack.
    bool readVirt64(u64 a, u64* v) override { return readGuest(a, kGuestCpuNoTranslation, 8, v); }
    bool writeVirt(u64 a, u64 v, u32 size) override { return writeGuest(a, kGuestCpuNoTranslation, size, &v); }
    // Models flat 64-bit addressing and 32-bit addressing with a base. In the MOVSD case EDI
    // 0x10000 plus the ES base 0x100 gives 0x10100, where the test then looks for the data. Other
    // address sizes yield 0.
    u64 linearFromReg(u32 size, u32 seg, u32 r) override {
        if (size == 8) return regs[r];
        if (size != 4) return 0;
        const u64 base = (seg == kGuestSegEs || seg == kGuestSegSs || seg == kGuestSegDs) ? segBase[seg] : 0;
        // The register is cut to 32 bits before the base is added, so stale upper bits do not
        // reach the address.
        return (regs[r] & 0xFFFFFFFF) + base;
    }
    u64 translate(u64 a) override { return a; }
    // The physical address decides the target. If the caller supplies one, the device is accessed
    // and the linear address is only logged; otherwise the linear address selects a place in mem.
    bool readGuest(u64 a, u64 phys, u32 size, void* buffer) override {
        if (phys != kGuestCpuNoTranslation) return device->access(true, phys, size, buffer, a);
        // An access that starts or ends outside the fake memory fails, which the decoder sees as a
        // guest memory fault.
        if (a < kMemBase || a + size > kMemBase + kMemSize) return false;
        memcpy(buffer, mem + (a - kMemBase), size);
        return true;
    }
    bool writeGuest(u64 a, u64 phys, u32 size, const void* buffer) override {
        // The cast is needed because the device uses one function for both directions. With isRead
        // false the buffer is only read.
        if (phys != kGuestCpuNoTranslation) return device->access(false, phys, size, const_cast<void*>(buffer), a);
        if (a < kMemBase || a + size > kMemBase + kMemSize) return false;
        memcpy(mem + (a - kMemBase), buffer, size);
        return true;
    }
    // Does no range check, so the address must leave four bytes inside guest memory.
    u32 mem32(u64 a) const {
        u32 v = 0;
        memcpy(&v, mem + (a - kMemBase), 4);
        return v;
    }
};

// A register slot and its value, used for inputs to load as well as for results to check.
struct Reg {
    u32 reg;
    u64 value;
};

// One row of the table. The rows are brace-initialised by position up to advances, so those fields
// must keep their order; the later ones have defaults and are set by the helper functions below.
struct Case {
    const char* name;
    Mode mode;
    std::vector<u8> bytes;
    std::vector<Reg> in;
    std::vector<Reg> out;
    std::vector<DevAccess> accesses;
    std::vector<u32> advances;  // RIP advance after each exit; empty: refused
    u32 status = kMmioDecodeDone;
    // Physical address of the first exit. It is given to the decoder independently of the
    // registers, so a row without viaGuest need not have registers that form a matching address.
    u64 phys = kDev + 0x10;
    // The kind of access reported with the exit. Read-modify-write instructions such as OR to
    // memory count as writes here, although the device also sees a read.
    bool write = false;
    bool viaGuest = false;  // the decoder has no range device: readGuest/writeGuest with the address
    u64 deviceValue = 0x8877665544332211ull;
    u32 flagsIn = 0x2;
    u32 flagsMask = 0;
    u32 flagsOut = 0;
    // Zero means that no memory word is checked; zero lies outside the fake guest memory, so no
    // real check is lost.
    u64 memAddr = 0;  // a guest memory word the instruction must leave
    u32 memValue = 0;
};

// Found by GoogleTest through argument lookup; it prints the name in place of the raw bytes of the
// row.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Equal to kMemBase, so that addresses relative to RIP fall into the fake memory and can supply
// real data.
constexpr u64 kRip = 0x10000;
constexpr u32 kRax = kGuestRax, kRcx = kGuestRcx, kRdx = kGuestRdx, kRbx = kGuestRbx, kRsp = kGuestRsp,
              kRbp = kGuestRbp, kRsi = kGuestRsi, kRdi = kGuestRdi;

// The linear address can be left out where the row runs through the range device, which does not
// report it.
DevAccess rd(u64 phys, u32 size, u64 value, u64 linear = kAnyLinear) { return {true, phys, size, value, linear}; }
DevAccess wr(u64 phys, u32 size, u64 value, u64 linear = kAnyLinear) { return {false, phys, size, value, linear}; }

// Takes the range device away from the decoder, so accesses arrive through readGuest and
// writeGuest and the computed linear address is checked too.
Case guest(Case c) {
    c.viaGuest = true;
    return c;
}
// The check is (flags & mask) == out, so out may hold only bits that are in mask. Adding 0x7F to
// byte 1 gives 0x80: OF, SF and AF are set, while ZF, CF and PF are clear. AND leaves AF undefined
// on x86, so its row takes AF out of the mask.
Case flagsCase(Case c, u32 in, u32 mask, u32 out) {
    c.flagsIn = in;
    c.flagsMask = mask;
    c.flagsOut = out;
    return c;
}
Case device(Case c, u64 value) {
    c.deviceValue = value;
    return c;
}
// Moves the exit to another physical address or marks it as a write. The expected accesses are not
// adjusted and must be written to match.
Case at(Case c, u64 phys, bool write) {
    c.phys = phys;
    c.write = write;
    return c;
}
// Expects a 32-bit word in guest memory after the instruction, for rows whose result goes to the
// stack or to a string destination.
Case memory(Case c, u64 addr, u32 value) {
    c.memAddr = addr;
    c.memValue = value;
    return c;
}
// Leaves advances empty, which is what sends the test down its refusal branch. The status would
// not be looked at otherwise.
Case refused(const char* name, Mode mode, std::vector<u8> bytes, u32 status, std::vector<Reg> in = {}) {
    Case c{name, mode, std::move(bytes), std::move(in), {}, {}, {}};
    c.status = status;
    return c;
}

// Lies 0x10 into the page, so ordinary operands stay clear of the page end; rows about crossing it
// use kDev + 0xFFE.
const u64 D = kDev + 0x10;

// Builds the rows. Results follow from the defaults: BTS with index 33 on a dword uses 33 mod 32 =
// 1 and so writes 2. The order at the end of the table matters, because the last statement moves
// the second-last row, the FS load, to kDev + 0xFFE by its position. Rows added behind it would
// shift that change onto another instruction.
std::vector<Case> cases() {
    // The prefixes alone use up the 15 bytes an x86 instruction may have, so no opcode can follow.
    std::vector<u8> fifteenPrefixes(15, 0x66);
    // Thirteen segment prefixes and the three bytes of mov eax,[ebx-8] make 16. Opcode and ModRM
    // still fit in the first 15 bytes and the displacement does not, so the limit is hit in the
    // middle of an operand.
    std::vector<u8> sixteenBytes(13, 0x3E);
    sixteenBytes.insert(sixteenBytes.end(), {0x8B, 0x43, 0xF8});
    // clang-format off
    std::vector<Case> v = {
        // ModRM, SIB and displacements: the linear address reaches readGuest.
        guest({"mov eax,[ebx-8]: disp8 sign-extended", k32, {0x8B, 0x43, 0xF8}, {{kRbx, 0x400010}},
               {{kRax, 0x44332211}}, {rd(D, 4, 0x44332211, 0x400008)}, {3}}),
        guest(at({"mov [ebx+esi*4+0x100],ecx: SIB and disp32", k32, {0x89, 0x8C, 0xB3, 0x00, 0x01, 0x00, 0x00},
                  {{kRbx, 0x1000}, {kRsi, 2}, {kRcx, 0xCAFEBABE}}, {}, {wr(D, 4, 0xCAFEBABE, 0x1108)}, {7}},
                 D, true)),
        guest({"mov edx,[0x12345678]: mod 0 rm 5 absolute", k32, {0x8B, 0x15, 0x78, 0x56, 0x34, 0x12}, {},
               {{kRdx, 0x44332211}}, {rd(D, 4, 0x44332211, 0x12345678)}, {6}}),
        guest({"mov eax,[esi*8+0x20]: SIB without base", k32, {0x8B, 0x04, 0xF5, 0x20, 0, 0, 0}, {{kRsi, 3}},
               {{kRax, 0x44332211}}, {rd(D, 4, 0x44332211, 0x38)}, {7}}),
        guest({"mov eax,[esp+4]: SIB base ESP, no index", k32, {0x8B, 0x44, 0x24, 0x04}, {{kRsp, 0x8000}},
               {{kRax, 0x44332211}}, {rd(D, 4, 0x44332211, 0x8004)}, {4}}),
        guest({"mov al,[ebp+0x11223344]: disp32, AL merged", k32, {0x8A, 0x85, 0x44, 0x33, 0x22, 0x11},
               {{kRbp, 0x10}, {kRax, 0xAABBCCDD}}, {{kRax, 0xAABBCC11}}, {rd(D, 1, 0x11, 0x11223354)}, {6}}),
        {"mov ah,[eax]: AH without REX is bits 8-15", k32, {0x8A, 0x20}, {{kRax, 0xAABBCCDD}}, {{kRax, 0xAABB11DD}},
         {rd(D, 1, 0x11)}, {2}},
        at({"66 mov [edi],ax: operand-size override", k32, {0x66, 0x89, 0x07}, {{kRdi, 0x2000}, {kRax, 0x12345678}},
            {}, {wr(D, 2, 0x5678)}, {3}},
           D, true),
        guest({"67 mov eax,[bx+si+0x10]: 16-bit addressing", k32, {0x67, 0x8B, 0x40, 0x10},
               {{kRbx, 0x10001000}, {kRsi, 0xFFFF0020}}, {{kRax, 0x44332211}}, {rd(D, 4, 0x44332211, 0x1030)}, {4}}),
        {"real mode mov ax,[bp+di+2]", k16, {0x8B, 0x43, 0x02}, {{kRax, 0xAABBCCDD}}, {{kRax, 0xAABB2211}},
         {rd(D, 2, 0x2211)}, {3}},
        {"real mode 66 mov eax,[si]", k16, {0x66, 0x8B, 0x04}, {}, {{kRax, 0x44332211}}, {rd(D, 4, 0x44332211)}, {3}},
        guest({"REX.W mov rax,[rbx+8]", k64, {0x48, 0x8B, 0x43, 0x08}, {{kRbx, 0x7FFF00000000ull}},
               {{kRax, 0x8877665544332211ull}}, {rd(D, 8, 0x8877665544332211ull, 0x7FFF00000008ull)}, {4}}),
        guest({"REX.RXB mov r9d,[r12+r13*2]: zero-extends", k64, {0x47, 0x8B, 0x0C, 0x6C},
               {{12, 0x1000}, {13, 0x10}, {9, ~0ull}}, {{9, 0x44332211}}, {rd(D, 4, 0x44332211, 0x1020)}, {4}}),
        guest({"REX then 66: the REX byte is dropped", k64, {0x48, 0x66, 0x8B, 0x03}, {{kRbx, 0x20}, {kRax, ~0ull}},
               {{kRax, 0xFFFFFFFFFFFF2211ull}}, {rd(D, 2, 0x2211, 0x20)}, {4}}),
        // RIP-relative: the part in the next page is read at RIP + length + disp.
        at({"mov eax,[rip+0xFF8] across the page", k64, {0x8B, 0x05, 0xF8, 0x0F, 0, 0}, {},
            {{kRax, 0x01002211}}, {rd(kDev + 0xFFE, 2, 0x2211)}, {6}},
           kDev + 0xFFE, false),
        at({"67 mov eax,[eip+0xFF7]: the address wraps at 32 bits", k64, {0x67, 0x8B, 0x05, 0xF7, 0x0F, 0, 0},
            {{kGuestRip, 0x100010000ull}}, {{kRax, 0x01002211}}, {rd(kDev + 0xFFE, 2, 0x2211)}, {7}},
           kDev + 0xFFE, false),
        {"gs: mov eax,[rbx] inside the page", k64, {0x65, 0x8B, 0x03}, {}, {{kRax, 0x44332211}},
         {rd(D, 4, 0x44332211)}, {3}},
        guest({"es: mov eax,[ebx] adds the ES base", k32, {0x26, 0x8B, 0x03}, {{kRbx, 0x100}}, {{kRax, 0x44332211}},
               {rd(D, 4, 0x44332211, 0x200)}, {3}}),
        // Zero- and sign-extending loads.
        {"movzx eax,byte [ebx]", k32, {0x0F, 0xB6, 0x03}, {{kRax, ~0ull}}, {{kRax, 0x11}}, {rd(D, 1, 0x11)}, {3}},
        {"66 movzx ax,word [ebx]", k32, {0x66, 0x0F, 0xB7, 0x03}, {{kRax, 0xFFFFFFFF}}, {{kRax, 0xFFFF2211}},
         {rd(D, 2, 0x2211)}, {4}},
        device({"movsx eax,byte [ebx]", k32, {0x0F, 0xBE, 0x03}, {}, {{kRax, 0xFFFFFF81}}, {rd(D, 1, 0x81)}, {3}},
               0x81),
        device({"REX.W movsx rax,word [rbx]", k64, {0x48, 0x0F, 0xBF, 0x03}, {}, {{kRax, 0xFFFFFFFFFFFF8001ull}},
                {rd(D, 2, 0x8001)}, {4}},
               0x8001),
        // Logic and arithmetic with their flags.
        flagsCase(device(at({"or dword [ebx],1 clears a set ZF", k32, {0x83, 0x0B, 0x01}, {}, {},
                             {rd(D, 4, 0), wr(D, 4, 1)}, {3}},
                            D, true),
                         0),
                  0x2 | kZf | kCf | kOf, kArith, 0),
        flagsCase(device(at({"lock or [ebx],eax", k32, {0xF0, 0x09, 0x03}, {{kRax, 0x100}}, {},
                             {rd(D, 4, 0x11), wr(D, 4, 0x111)}, {3}},
                            D, true),
                         0x11),
                  0x2, kZf | kSf | kPf, kPf),
        flagsCase(device(at({"and [ebx],eax gives zero", k32, {0x21, 0x03}, {{kRax, 0x0F0F0F0F}}, {},
                             {rd(D, 4, 0xF0F0F0F0), wr(D, 4, 0)}, {2}},
                            D, true),
                         0xF0F0F0F0),
                  0x2 | kCf, kArith & ~kAf, kZf | kPf),
        flagsCase(device(at({"add byte [ebx],0x7F overflows", k32, {0x80, 0x03, 0x7F}, {}, {},
                             {rd(D, 1, 1), wr(D, 1, 0x80)}, {3}},
                            D, true),
                         1),
                  0x2, kArith, kOf | kSf | kAf),
        flagsCase(device({"cmp dword [ebx],0x80000000 writes nothing", k32, {0x81, 0x3B, 0, 0, 0, 0x80}, {}, {},
                          {rd(D, 4, 0x7FFFFFFF)}, {6}},
                         0x7FFFFFFF),
                  0x2, kArith, kCf | kOf | kSf | kPf),
        flagsCase(device({"test dword [ebx],0x100", k32, {0xF7, 0x03, 0x00, 0x01, 0, 0}, {}, {}, {rd(D, 4, 0x100)},
                          {6}},
                         0x100),
                  0x2 | kZf | kCf, kCf | kZf | kOf, 0),
        flagsCase({"xor eax,[ebx]", k32, {0x33, 0x03}, {{kRax, 0x44332211}}, {{kRax, 0}}, {rd(D, 4, 0x44332211)}, {2}},
                  0x2, kZf | kCf, kZf),
        flagsCase(device({"sub eax,[ebx] borrows", k32, {0x2B, 0x03}, {{kRax, 5}}, {{kRax, 0xFFFFFFFF}},
                          {rd(D, 4, 6)}, {2}},
                         6),
                  0x2, kArith, kCf | kSf | kAf | kPf),
        flagsCase(device(at({"bts dword [ebx],33: index wraps at 32", k32, {0x0F, 0xBA, 0x2B, 0x21}, {}, {},
                             {rd(D, 4, 0), wr(D, 4, 2)}, {4}},
                            D, true),
                         0),
                  0x2 | kCf, kCf, 0),
        flagsCase(device({"bt dword [ebx],3 only sets CF", k32, {0x0F, 0xBA, 0x23, 0x03}, {}, {}, {rd(D, 4, 8)}, {4}},
                         8),
                  0x2, kCf, kCf),
        // Plain moves.
        guest({"mov eax,[moffs32]", k32, {0xA1, 0x78, 0x56, 0x34, 0x12}, {}, {{kRax, 0x44332211}},
               {rd(D, 4, 0x44332211, 0x12345678)}, {5}}),
        guest(at({"REX.W mov [moffs64],rax", k64, {0x48, 0xA3, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11},
                  {{kRax, 0x0102030405060708ull}}, {}, {wr(D, 8, 0x0102030405060708ull, 0x1122334455667788ull)}, {10}},
                 D, true)),
        at({"mov dword [ebx],imm32", k32, {0xC7, 0x03, 0x78, 0x56, 0x34, 0x12}, {}, {}, {wr(D, 4, 0x12345678)}, {6}},
           D, true),
        at({"REX.W mov qword [rbx],-1: imm32 sign-extended", k64, {0x48, 0xC7, 0x03, 0xFF, 0xFF, 0xFF, 0xFF}, {}, {},
            {wr(D, 8, ~0ull)}, {7}},
           D, true),
        // String forms: REP moves one element per exit.
        at({"stosd", k32, {0xAB}, {{kRdi, 0x3000}, {kRax, 0xDEADBEEF}}, {{kRdi, 0x3004}}, {wr(D, 4, 0xDEADBEEF)},
            {1}},
           D, true),
        at({"rep stosd with ECX 2 needs two exits", k32, {0xF3, 0xAB}, {{kRdi, 0x3000}, {kRcx, 2}, {kRax, 7}},
            {{kRdi, 0x3008}, {kRcx, 0}}, {wr(D, 4, 7), wr(D + 4, 4, 7)}, {0, 2}},
           D, true),
        flagsCase(at({"rep stosb backwards (DF)", k32, {0xF3, 0xAA}, {{kRdi, 0x3000}, {kRcx, 1}, {kRax, 0x5A}},
                      {{kRdi, 0x2FFF}, {kRcx, 0}}, {wr(D, 1, 0x5A)}, {2}},
                     D, true),
                  0x2 | kDf, kDf, kDf),
        at({"rep stosd with ECX 0 touches nothing", k32, {0xF3, 0xAB}, {{kRdi, 0x3000}}, {{kRdi, 0x3000}}, {}, {2}},
           D, true),
        memory({"movsd from the device into ES:[EDI]", k32, {0xA5}, {{kRsi, 0x500}, {kRdi, 0x10000}},
                {{kRsi, 0x504}, {kRdi, 0x10004}}, {rd(D, 4, 0x44332211)}, {1}},
               0x10100, 0x44332211),
        // The stack side goes through guest memory.
        memory({"push dword [ebx]", k32, {0xFF, 0x33}, {{kRsp, 0x11000}}, {{kRsp, 0x10FFC}},
                {rd(D, 4, 0x44332211)}, {2}},
               0x10FFC, 0x44332211),
        at({"pop dword [ebx]", k32, {0x8F, 0x03}, {{kRsp, 0x10FFC}}, {{kRsp, 0x11000}}, {wr(D, 4, 0xFFFEFDFC)}, {2}},
           D, true),
        // Refusals change nothing.
        refused("unknown opcode (cpuid)", k32, {0x0F, 0xA2}, kMmioNotEmulated),
        refused("15 prefix bytes", k32, fifteenPrefixes, kMmioTooLong),
        refused("16 instruction bytes", k32, sixteenBytes, kMmioTooLong),
        refused("lock mov", k32, {0xF0, 0x89, 0x03}, kMmioNotEmulated),
        refused("lock cmp", k32, {0xF0, 0x83, 0x3B, 0x01}, kMmioNotEmulated),
        refused("register form mov eax,ebx", k32, {0x8B, 0xC3}, kMmioOperandRefused),
        refused("xor dword [ebx],1 (group 1 /6)", k32, {0x83, 0x33, 0x01}, kMmioHookRefused),
        refused("VEX / LES byte", k32, {0xC4, 0x03}, kMmioNotEmulated),
        refused("66 movq mm0,[ebx]", k32, {0x66, 0x0F, 0x6F, 0x03}, kMmioHookRefused),
        refused("fs: across the page with the FS base unknown", k64, {0x64, 0x8B, 0x03}, kMmioOperandRefused),
        at(refused("movsd from memory through FS in 64-bit mode", k64, {0x64, 0xA5}, kMmioOperandRefused), D,
           true),
    };
    // clang-format on
    v[v.size() - 2].phys = kDev + 0xFFE;
    return v;
}

class MmioDecoderTable : public ::testing::TestWithParam<Case> {};

// Runs one row from a fresh device, processor and decoder, then compares the device log,
// registers, flags and memory with it. A refused row is checked for the opposite: nothing may have
// changed.
TEST_P(MmioDecoderTable, PerformsTheInstruction) {
    const Case& c = GetParam();
    FakeDevice dev;
    dev.readValue = c.deviceValue;
    FakeCpu cpu;
    cpu.device = &dev;
    cpu.mode = c.mode;
    cpu.flags = c.flagsIn;
    // The only non-zero base. It makes a missing or wrongly added ES base visible: EBX 0x100 under
    // an ES prefix must give 0x200.
    cpu.segBase[kGuestSegEs] = 0x100;
    // Bytes past the 15 that are fetched stay unseen.
    memset(cpu.code, 0xCC, sizeof(cpu.code));
    // The 16-byte row is longer than the fetch buffer, so the copy is cut to the buffer's size.
    memcpy(cpu.code, c.bytes.data(), std::min(c.bytes.size(), sizeof(cpu.code)));
    // Each byte holds the low part of its offset, which makes loaded values predictable. The POP
    // from 0x10FFC reads FC FD FE FF, or 0xFFFEFDFC. For mov eax,[rip+0xFF8] the address is
    // 0x10000 + 6 + 0xFF8 = 0x10FFE; the device gives 0x2211 and the bytes 00 01 at 0x11000
    // complete 0x01002211.
    for (u64 i = 0; i < kMemSize; ++i) cpu.mem[i] = static_cast<u8>(i);
    cpu.regs[kGuestRip] = kRip;
    // Applied after the default RIP so that a row can replace it. The row with the 67 prefix
    // starts at 0x100010000: adding 7 and 0xFF7 gives 0x100010FFE, which must be cut to 0x10FFE to
    // land in the fake memory.
    for (const Reg& r : c.in) cpu.regs[r.reg] = r.value;
    // Taken after the inputs are in place, so the refusal branch compares against the state the
    // decoder was given.
    u64 before[kGuestRegSlots];
    memcpy(before, cpu.regs, sizeof(before));

    MmioDecoder decoder(&cpu, c.viaGuest ? nullptr : &dev, true);
    if (c.advances.empty()) {
        EXPECT_FALSE(vmMonDecodeAndEmulate(&decoder, !c.write, c.write, c.phys));
        EXPECT_EQ(decoder.status(), c.status);
        EXPECT_TRUE(dev.log.empty());
        // Compares the whole register array, including RIP: a refused instruction must not be
        // skipped.
        EXPECT_EQ(memcmp(before, cpu.regs, sizeof(before)), 0);
        EXPECT_EQ(cpu.flags, c.flagsIn);
        return;
    }
    // Each round stands for one exit of the same instruction, with the same decoder object used
    // again. For REP STOSD with ECX 2 the first exit leaves RIP in place and the second moves it
    // by 2.
    u64 phys = c.phys;
    for (u32 advance : c.advances) {
        const u64 rip = cpu.regs[kGuestRip];
        ASSERT_TRUE(vmMonDecodeAndEmulate(&decoder, !c.write, c.write, phys)) << "status " << decoder.status();
        EXPECT_EQ(cpu.regs[kGuestRip] - rip, advance);
        // The next exit of a repeated instruction comes from the next element. The step is fixed
        // at 4, so a row with several exits has to use dword elements and run forwards.
        phys += 4;
    }
    // Compared once after the last exit, so the log holds the accesses of all rounds in order.
    EXPECT_EQ(dev.log, c.accesses);
    for (const Reg& r : c.out) EXPECT_EQ(cpu.regs[r.reg], r.value) << "register " << r.reg;
    // With the default mask of 0 both sides are 0, so rows that do not care about flags pass here.
    EXPECT_EQ(cpu.flags & c.flagsMask, c.flagsOut);
    if (c.memAddr != 0) EXPECT_EQ(cpu.mem32(c.memAddr), c.memValue);
}

INSTANTIATE_TEST_SUITE_P(ByteSequences, MmioDecoderTable, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names. The index in front keeps two names apart when they become
                             // the same after the replacement.
                             std::string n;
                             for (const char* p = info.param.name; *p != 0; ++p)
                                 n += (isalnum(static_cast<unsigned char>(*p)) != 0) ? *p : '_';
                             return std::to_string(info.index) + "_" + n;
                         });

// A device register wide enough for the 16-byte moves.
struct WideDevice : MmioRangeAccess {
    // Ignores the address, so the vector rows need not compute one that matches. An access may be
    // at most 16 bytes, the size of this array.
    u8 reg[16] = {};
    std::vector<std::pair<bool, u32>> log;  // read?, size
    bool rangeAccess(bool isRead, u64, u32 size, void* buffer) override {
        log.emplace_back(isRead, size);
        if (isRead) memcpy(buffer, reg, size);
        else memcpy(reg, buffer, size);
        return true;
    }
};

// The MMX and XMM moves between the trapped operand and the processor's
// registers: the bytes moved, the width, the length skipped, and refusals
// that leave registers and device alone.
TEST(MmioDecoderVector, MovesBetweenTheDeviceAndMmxOrXmmRegisters) {
    // One MMX or XMM move. The fields load and xmm give direction and width, and reg is the
    // register number encoded in the instruction.
    struct VectorCase {
        const char* name;
        Mode mode;
        std::vector<u8> bytes;
        bool load;
        bool xmm;
        u32 reg;
        u32 length;  // 0: refused with status
        u32 status;
    };
    // The prefix selects the register file: plain 0F 6F is an MMX move, F3 0F 6F an unaligned XMM
    // move, and 66 0F 6F is among the refused forms. In the disp32 row the bytes 10 00 D0 FE spell
    // 0xFED00010, which is the trapped address D.
    const VectorCase cases[] = {
        {"movq mm3,[ebx]", k32, {0x0F, 0x6F, 0x1B}, true, false, 3, 3, 0},
        {"movq [ebx+4],mm5", k32, {0x0F, 0x7F, 0x6B, 0x04}, false, false, 5, 4, 0},
        {"movdqu xmm2,[ebx]", k32, {0xF3, 0x0F, 0x6F, 0x13}, true, true, 2, 4, 0},
        {"movdqu [eax+ecx*4+10h],xmm7", k32, {0xF3, 0x0F, 0x7F, 0x7C, 0x88, 0x10}, false, true, 7, 6, 0},
        {"movups xmm1,[disp32]", k32, {0x0F, 0x10, 0x0D, 0x10, 0x00, 0xD0, 0xFE}, true, true, 1, 7, 0},
        {"movupd [ebx],xmm4", k32, {0x66, 0x0F, 0x11, 0x23}, false, true, 4, 4, 0},
        {"movups xmm0,[bx+si] (16-bit)", k16, {0x0F, 0x10, 0x00}, true, true, 0, 3, 0},
        {"movups [rbx],xmm6 (64-bit)", k64, {0x0F, 0x11, 0x33}, false, true, 6, 3, 0},
        {"movdqa xmm0,[ebx] (66 0F 6F)", k32, {0x66, 0x0F, 0x6F, 0x03}, true, true, 0, 0, kMmioHookRefused},
        {"movsd xmm0,[ebx] (F2 0F 10)", k32, {0xF2, 0x0F, 0x10, 0x03}, true, true, 0, 0, kMmioHookRefused},
        {"movss [ebx],xmm0 (F3 0F 11)", k32, {0xF3, 0x0F, 0x11, 0x03}, false, true, 0, 0, kMmioHookRefused},
        {"movups xmm9,[rbx]", k64, {0x44, 0x0F, 0x10, 0x0B}, true, true, 9, 0, kMmioOperandRefused},
        {"movups xmm0,xmm1 (register form)", k32, {0x0F, 0x10, 0xC1}, true, true, 0, 0, kMmioOperandRefused},
        {"lock movq mm0,[ebx]", k32, {0xF0, 0x0F, 0x6F, 0x03}, true, false, 0, 0, kMmioNotEmulated},
    };
    for (const VectorCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The simulated vector registers are shared state outside this test, so each round starts
        // from a reset.
        sim().reset();
        // Gives each register byte its own value: XMM bytes run from 0x80 to 0xFF and MMX bytes
        // from 0x40 to 0x7F. A wrong register, a shifted byte or a mix-up of the two files then
        // shows in the comparison.
        for (u32 r = 0; r < 8; ++r) {
            for (u32 i = 0; i < 16; ++i) sim().xmm[r][i] = static_cast<u8>(0x80 + 16 * r + i);
            for (u32 i = 0; i < 8; ++i) sim().mmx[r][i] = static_cast<u8>(0x40 + 8 * r + i);
        }
        u8 xmmBefore[8][16];
        u8 mmxBefore[8][8];
        memcpy(xmmBefore, sim().xmm, sizeof xmmBefore);
        memcpy(mmxBefore, sim().mmx, sizeof mmxBefore);
        WideDevice dev;
        for (u32 i = 0; i < 16; ++i) dev.reg[i] = static_cast<u8>(0xD0 + i);
        u8 devBefore[16];
        memcpy(devBefore, dev.reg, sizeof devBefore);
        // Stands behind the CPU's guest path so that the device pointer is valid. The decoder is
        // given the wide device, whose log is the one that is checked.
        FakeDevice unused;
        FakeCpu cpu;
        cpu.device = &unused;
        cpu.mode = c.mode;
        memset(cpu.code, 0xCC, sizeof(cpu.code));
        memcpy(cpu.code, c.bytes.data(), c.bytes.size());
        cpu.regs[kGuestRip] = kRip;
        MmioDecoder decoder(&cpu, &dev, true);
        const bool done = vmMonDecodeAndEmulate(&decoder, c.load, !c.load, D);
        // Length 0 marks a refusal; the remaining checks of the round then make sure that RIP,
        // both register files and the device were left alone.
        if (c.length == 0) {
            EXPECT_FALSE(done);
            EXPECT_EQ(decoder.status(), c.status);
            EXPECT_TRUE(dev.log.empty());
            EXPECT_EQ(cpu.regs[kGuestRip], kRip);
            EXPECT_EQ(memcmp(xmmBefore, sim().xmm, sizeof xmmBefore), 0);
            EXPECT_EQ(memcmp(mmxBefore, sim().mmx, sizeof mmxBefore), 0);
            continue;
        }
        // An ASSERT leaves the whole test, so rows after a failing one do not run; the trace names
        // the row.
        ASSERT_TRUE(done) << "status " << decoder.status();
        EXPECT_EQ(cpu.regs[kGuestRip] - kRip, c.length);
        const u32 size = c.xmm ? 16 : 8;
        // Exactly one access of full width is expected. A 16-byte move split into two 8-byte
        // accesses would fail here.
        EXPECT_EQ(dev.log, (std::vector<std::pair<bool, u32>>{{c.load, size}}));
        const u8* reg = c.xmm ? sim().xmm[c.reg] : sim().mmx[c.reg];
        if (c.load) {
            EXPECT_EQ(memcmp(reg, devBefore, size), 0);
        } else {
            // A store is compared with the snapshot, not with the live register, so a decoder that
            // changed the source register as well would still be caught.
            EXPECT_EQ(memcmp(dev.reg, c.xmm ? xmmBefore[c.reg] : mmxBefore[c.reg], size), 0);
            EXPECT_EQ(memcmp(xmmBefore, sim().xmm, sizeof xmmBefore), 0);
        }
        // Moves do not touch the flags, so the starting value must still be there.
        EXPECT_EQ(cpu.flags, 0x2u);
    }
}

// The fallback's record holds 16 bytes: MOVQ and the 16-byte moves go
// through it (a store needs no old value).
TEST(MmioDecoderVector, TheRecordTakesMovqAndSixteenByteMoves) {
    // MMX register 1 and the low half of XMM register 1 get the same bytes, so one pattern serves
    // all three stores and is compared over the size of each.
    sim().reset();
    const u8 pattern[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    memcpy(sim().mmx[1], pattern, 8);
    memcpy(sim().xmm[1], pattern, 16);
    FakeDevice unused;
    FakeCpu cpu;
    cpu.device = &unused;
    struct Case {
        const char* what;
        std::vector<u8> bytes;
        u8 size;
    } cases[] = {
        {"movq [ebx],mm1", {0x0F, 0x7F, 0x0B}, 8},
        {"movups [ebx],xmm1", {0x0F, 0x11, 0x0B}, 16},
        {"movdqu [ebx],xmm1", {0xF3, 0x0F, 0x7F, 0x0B}, 16},
    };
    for (const Case& k : cases) {
        memset(cpu.code, 0xCC, sizeof(cpu.code));
        memcpy(cpu.code, k.bytes.data(), k.bytes.size());
        // Set again in each round because the previous execute moved it past its instruction.
        cpu.regs[kGuestRip] = kRip;
        // No range device and a false last argument: in this mode the operand goes through the
        // record's value buffer instead of to a device.
        MmioDecoder decoder(&cpu, nullptr, false);
        u8 value[kVmmioMaxAccess] = {};
        MmioAccessRecord record{};
        record.isWrite = 1;
        record.address = D;
        record.value = value;
        // Decoding fills in size and plainWrite, and executing then puts the register's bytes into
        // the buffer. The order matters, since the second call works on what the first has
        // decoded.
        ASSERT_TRUE(decoder.decodeAccess(&record)) << k.what;
        EXPECT_EQ(record.size, k.size) << k.what;
        EXPECT_EQ(record.plainWrite, 1u) << k.what;
        ASSERT_TRUE(decoder.executeAccess(&record)) << k.what;
        EXPECT_EQ(memcmp(value, pattern, k.size), 0) << k.what;
        EXPECT_EQ(cpu.regs[kGuestRip], kRip + k.bytes.size()) << k.what;
    }
}

// The MMIO fallback of virtualized OSes: the trapped operand is the access
// record's value; the decoder reports its size and whether the old value is
// needed.
struct RecordCase {
    // One instruction completed through a record: valueIn is what the operand holds before, and
    // valueOut and raxOut are what the record and RAX hold after.
    const char* name;
    std::vector<u8> bytes;
    bool write;
    u64 valueIn;
    u8 size;
    // 1 when the store does not depend on the old operand. OR needs it, so its row has 0 and must
    // turn 0x10 into 0x11; the load row has 0 as well.
    u8 plainWrite;
    u64 valueOut;
    u64 raxOut;
    u32 length;
};

TEST(MmioDecoderRecord, CompletesWithTheRecordValue) {
    const RecordCase cases[] = {
        {"mov [ebx],eax", {0x89, 0x03}, true, 0, 4, 1, 0xCAFEBABE, 0xCAFEBABE, 2},
        {"or dword [ebx],1", {0x83, 0x0B, 0x01}, true, 0x10, 4, 0, 0x11, 0xCAFEBABE, 3},
        {"movzx eax,word [ebx]", {0x0F, 0xB7, 0x03}, false, 0xBEEF, 2, 0, 0xBEEF, 0xBEEF, 3},
        {"66 mov word [ebx],imm16", {0x66, 0xC7, 0x03, 0x34, 0x12}, true, 0, 2, 1, 0x1234, 0xCAFEBABE, 5},
    };
    for (const RecordCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDevice dev;
        FakeCpu cpu;
        cpu.device = &dev;
        memset(cpu.code, 0xCC, sizeof(cpu.code));
        memcpy(cpu.code, c.bytes.data(), c.bytes.size());
        // Serves as source for the register store and as a marker elsewhere: rows that do not load
        // EAX expect it back unchanged.
        cpu.regs[kGuestRax] = 0xCAFEBABE;
        cpu.regs[kGuestRip] = kRip;
        MmioDecoder decoder(&cpu, nullptr, false);
        u64 value = c.valueIn;
        MmioAccessRecord record{c.write ? u8{1} : u8{0}, 0, kDev + 0x40, &value, 0};
        // Goes through the operations table rather than the member functions, so the wiring of its
        // entries is tested along with the decoder.
        ASSERT_TRUE(kMmioDecoderOps.decode(&decoder, &record));
        EXPECT_EQ(record.size, c.size);
        EXPECT_EQ(record.plainWrite, c.plainWrite);
        // Decoding alone must not move RIP; the instruction is skipped only when it is executed,
        // as the check further down confirms.
        EXPECT_EQ(cpu.regs[kGuestRip], kRip);
        ASSERT_TRUE(kMmioDecoderOps.execute(&decoder, &record, 0));
        EXPECT_EQ(value, c.valueOut);
        EXPECT_EQ(cpu.regs[kGuestRax], c.raxOut);
        EXPECT_EQ(cpu.regs[kGuestRip], kRip + c.length);
        // The operand travelled in the record, so the device must not have seen an access.
        EXPECT_TRUE(dev.log.empty());
    }
}

// The monitor's decoder does not serve the fallback's records and back.
TEST(MmioDecoderRecord, EachModeRefusesTheOthersPath) {
    FakeDevice dev;
    FakeCpu cpu;
    cpu.device = &dev;
    // This is mov [ebx],eax, a store that the record test above completes. The refusal here thus
    // comes from the decoder's mode and not from the instruction.
    const u8 code[] = {0x89, 0x03};
    memcpy(cpu.code, code, sizeof(code));
    MmioDecoder fallback(&cpu, nullptr, false);
    EXPECT_FALSE(vmMonDecodeAndEmulate(&fallback, false, true, kDev));
    EXPECT_TRUE(dev.log.empty());
    // RIP was never set in this test and starts at 0, so 0 means the instruction was not skipped.
    EXPECT_EQ(cpu.regs[kGuestRip], 0u);
}

TEST(MmioDecoderFetch, AFailedFetchIsRefusedAndReported) {
    FakeDevice dev;
    FakeCpu cpu;
    cpu.device = &dev;
    // The fetch fails before a byte is delivered, so the contents of code do not matter here.
    cpu.fetchFails = true;
    MmioDecoder decoder(&cpu, &dev, true);
    EXPECT_FALSE(vmMonDecodeAndEmulate(&decoder, true, false, kDev));
    // A failed fetch is reported in two ways, by its own query and by the status, and both have to
    // agree.
    EXPECT_TRUE(decoder.fetchFailed());
    EXPECT_EQ(decoder.status(), kMmioFetchFailed);
    EXPECT_TRUE(dev.log.empty());
}

// OUTS reads through its segment prefix; INS always writes ES.
TEST(MmioDecoderStringIo, ReportsTheSegmentAndAddressSize) {
    // Expected segment and address size of a port string instruction. The FS prefix on INS is
    // ignored in favour of ES, while a 67 prefix in 64-bit code reduces the address size from 8 to
    // 4. Opcode EE is OUT without a memory operand, so there is nothing to report.
    struct IoCase {
        Mode mode;
        std::vector<u8> bytes;
        bool ok;
        u32 segment;
        u32 addressSize;
    } cases[] = {
        {k32, {0x6E}, true, kGuestSegDs, 4},
        {k32, {0x2E, 0xF3, 0x6F}, true, kGuestSegCs, 4},
        {k64, {0x65, 0x67, 0x6F}, true, kGuestSegGs, 4},
        {k64, {0x64, 0x6C}, true, kGuestSegEs, 8},
        {k16, {0x26, 0x6F}, true, kGuestSegEs, 2},
        {k32, {0xEE}, false, 0, 0},
    };
    for (const IoCase& c : cases) {
        FakeCpu cpu;
        cpu.mode = c.mode;
        memset(cpu.code, 0xCC, sizeof(cpu.code));
        memcpy(cpu.code, c.bytes.data(), c.bytes.size());
        MmioDecoder decoder(&cpu, nullptr, true);
        // 99 is neither a segment nor a size expected in the table, so an output the decoder
        // forgot to write is noticed.
        u32 segment = 99;
        u32 addressSize = 99;
        ASSERT_EQ(decoder.decodeStringIo(&segment, &addressSize), c.ok) << c.bytes.size();
        if (!c.ok) continue;
        EXPECT_EQ(segment, c.segment);
        EXPECT_EQ(addressSize, c.addressSize);
    }
}

// The length a refused write is skipped by: the common moves are sized
// without the decoder, by the same rules; everything else is left to it (0).
TEST(MmioDecoderMoveLength, CommonMovesAreSizedAsTheDecoderSizesThem) {
    // The VM flag of EFLAGS. It has to override the 32-bit code size the fake CPU reports: 89 06
    // 34 12 is then a store to [0x1234] of 4 bytes, while plain 32-bit code would read 89 06 as
    // [ESI] and stop after 2.
    constexpr u32 kVm = 1u << 17;
    // Mode and flags together choose the default operand and address size. The last two rows mark
    // the length limit: ten prefixes and a 6-byte move make 16 and are not sized, and nine make 15
    // and are.
    struct LengthCase {
        Mode mode;
        u32 flags;
        std::vector<u8> bytes;
        u32 length;  // 0: left to the decoder
    } cases[] = {
        {k32, 0x2, {0x89, 0x35, 0, 0, 0, 1}, 6},                           // MOV [disp32], ESI
        {k32, 0x2, {0x89, 0x07}, 2},                                       // MOV [EDI], EAX
        {k32, 0x2, {0x88, 0x47, 0x10}, 3},                                 // MOV [EDI+disp8], AL
        {k32, 0x2, {0x8B, 0x87, 0, 1, 0, 0}, 6},                           // MOV EAX, [EDI+disp32]
        {k32, 0x2, {0x8A, 0x04, 0x24}, 3},                                 // MOV AL, [ESP] (SIB)
        {k32, 0x2, {0x89, 0x04, 0x25, 0, 0, 0, 1}, 7},                     // SIB without base: disp32
        {k32, 0x2, {0x89, 0x44, 0x24, 0x08}, 4},                           // SIB and disp8
        {k32, 0x2, {0xC7, 0x05, 0, 0, 0, 1, 0x78, 0x56, 0x34, 0x12}, 10},  // MOV [disp32], imm32
        {k32, 0x2, {0x66, 0xC7, 0x00, 0x34, 0x12}, 5},                     // MOV [EAX], imm16
        {k32, 0x2, {0xC6, 0x40, 0x04, 0x5A}, 4},                           // MOV [EAX+4], imm8
        {k32, 0x2, {0x67, 0x89, 0x06, 0x34, 0x12}, 5},                     // 16-bit address [disp16]
        {k32, 0x2, {0x2E, 0x3E, 0x66, 0x89, 0x01}, 5},                     // segments and operand size
        {k16, 0x2, {0x89, 0x06, 0x34, 0x12}, 4},                           // [disp16]
        {k16, 0x2, {0x89, 0x47, 0x02}, 3},
        {k16, 0x2, {0x66, 0xC7, 0x07, 1, 2, 3, 4}, 7},  // imm32 under 0x66
        {k16, 0x2, {0xC7, 0x07, 1, 2}, 4},
        {k16, 0x2, {0x67, 0x89, 0x05, 0, 0, 0, 1}, 7},  // 32-bit address [disp32]
        {k32, kVm | 0x2, {0x89, 0x06, 0x34, 0x12}, 4},  // virtual-8086: 16-bit
        {k32, kVm | 0x2, {0xC7, 0x07, 1, 2}, 4},
        // Left to the decoder: register forms, /r other than 0, LOCK and
        // REP, other opcodes, 64-bit code, more than 15 bytes.
        {k32, 0x2, {0x89, 0xC0}, 0},
        {k32, 0x2, {0xC7, 0x08, 0, 0, 0, 0}, 0},
        {k32, 0x2, {0xF0, 0x89, 0x07}, 0},
        {k32, 0x2, {0xF3, 0x89, 0x07}, 0},
        {k32, 0x2, {0x8C, 0x07}, 0},
        {k32, 0x2, {0x01, 0x07}, 0},
        {k64, 0x2, {0x89, 0x07}, 0},
        {k32, 0x2, {0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x89, 0x05, 0, 0, 0}, 0},
        {k32, 0x2, {0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x89, 0x05, 0, 0, 0, 1}, 15},
    };
    for (const LengthCase& c : cases) {
        // The trace reads the first two bytes, so each row must have at least two.
        SCOPED_TRACE(::testing::Message()
                     << "mode " << c.mode << " bytes " << c.bytes.size() << " first 0x" << std::hex
                     << static_cast<u32>(c.bytes[0]) << " second 0x" << static_cast<u32>(c.bytes[1]));
        FakeCpu cpu;
        cpu.mode = c.mode;
        cpu.flags = c.flags;
        memset(cpu.code, 0x90, sizeof(cpu.code));
        memcpy(cpu.code, c.bytes.data(), c.bytes.size());
        EXPECT_EQ(mmioMoveLength(&cpu), c.length);
        // Rows that are not sized end here, since they include forms that the decoder itself may
        // refuse.
        if (c.length == 0) continue;
        // The decoder agrees, as the vendors' skip would have found it.
        MmioDecoder decoder(&cpu, nullptr, true);
        u64 value = 0;
        MmioAccessRecord record{};
        // Set for the rows that load as well. Only the decoded length is compared, so the
        // direction has no influence on the expected result.
        record.isWrite = 1;
        record.address = kDev;
        record.value = &value;
        ASSERT_TRUE(decoder.decodeAccess(&record));
        EXPECT_EQ(decoder.length(), c.length);
    }
    // Uses the bytes of the first row, which are sized as 6 when the fetch works, so the 0 can
    // come only from the failed fetch.
    FakeCpu failing;
    failing.fetchFails = true;
    memcpy(failing.code, cases[0].bytes.data(), cases[0].bytes.size());
    EXPECT_EQ(mmioMoveLength(&failing), 0u);
}

}  // namespace
