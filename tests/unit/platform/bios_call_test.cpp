/*
 * Drives the virtual-8086 monitor by hand: a test puts instruction bytes in simulated memory,
 * calls biosV86Monitor on a hand-built interrupt frame and reads the result back from the frame,
 * the stack, the I/O bitmap and the pending-switch flags. The later tests replace the routine that
 * enters the BIOS, or the one that makes BIOS32 far calls, with a scripted firmware and check both
 * the requests it receives and what the callers make of its answers. Much of the state is global
 * to the program (budget, I/O bitmap, hooks, BIOS presence, remembered PCI BIOS), so tests set
 * what they depend on and put hooks back after use. The last test repeats the E820 walk with
 * paging on, to check when the first megabyte is reachable.
 */
#include "platform/bios_call.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "cpu/descriptors.h"
#include "kernel/cpu.h"
#include "kernel/error.h"
#include "kernel/hw.h"
#include "tests/sim/sim_machine.h"
#include "tests/unit/memory/paging_fixture.h"

namespace {

// In real-mode terms the code lies at 0x1000 * 16 + 0x100 = 0x10100 and the empty stack starts at
// 0x2000 * 16 + 0x1000 = 0x21000, so pushes land at the top of the trampoline page.
constexpr u32 kCs = 0x1000, kIp = 0x0100, kSs = 0x2000, kSp = 0x1000;
constexpr u32 kPage = 0x20000;

// The monitor ends a call by marking a context switch rather than through its return value, so the
// tests look here to see whether the call is over. The whole array is scanned so that the answer
// does not depend on which vector was marked.
bool switchPending() {
    for (u32 i = 0; i < kIdtVectors; ++i)
        if (intSwitchPending[i] != 0) return true;
    return false;
}

// Holds a frame that looks like a general protection fault (vector 13) raised by BIOS code at
// kCs:kIp. Tests with several cases call SetUp again between them, because the monitor changes the
// frame, the I/O bitmap and the pending flags, and one case must not feed the next.
class BiosMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim().reset();
        cpuSetTscFrequency(0);
        memset(intSwitchPending, 0, sizeof(intSwitchPending));
        biosSetTrampolinePage(kPage);
        biosResetMonitorBudget();
        // A set bit traps the port, so every port starts closed and an opened one shows up as a
        // cleared bit.
        memset(cpuGetTss()->ioBitmap, 0xFF, sizeof(cpuGetTss()->ioBitmap));
        memset(&f, 0, sizeof(f));
        f.vector = 13;
        f.eflags = kBiosCallEflags;
        f.cs = kCs;
        f.eip = kIp;
        f.ss = kSs;
        f.esp = kSp;
    }
    void TearDown() override {
        memset(intSwitchPending, 0, sizeof(intSwitchPending));
        // The ports a call opened close again: the TSS is the CPU's, not the test's.
        memset(cpuGetTss()->ioBitmap, 0xFF, sizeof(cpuGetTss()->ioBitmap));
    }
    void code(std::vector<u8> bytes) { sim().writeBytes(kCs * 16 + kIp, bytes.data(), bytes.size()); }
    u16 stackWord(u32 sp) {
        u16 v = 0;
        sim().readBytes(kSs * 16 + sp, &v, 2);
        return v;
    }
    void putStack(u32 sp, std::vector<u16> words) { sim().writeBytes(kSs * 16 + sp, words.data(), words.size() * 2); }
    // One bit per port: 0x3F8 is bit 0 of byte 0x7F.
    bool portTrapped(u32 port) { return (cpuGetTss()->ioBitmap[port >> 3] >> (port & 7)) & 1; }
    InterruptFrame f;
};

// The bytes hold one instruction with its prefixes; firstPort and count give the ports it must
// open. The count follows the operand size: one for a byte, two for a word, four with a 0x66
// prefix.
struct PortCase {
    std::vector<u8> bytes;
    u32 dx;
    u32 firstPort;
    u32 count;
};

TEST_F(BiosMonitorTest, PortInstructionsOpenTheirPortsAndRestart) {
    const PortCase cases[] = {
        {{0xE4, 0x60}, 0, 0x60, 1},      {{0xE6, 0x80}, 0, 0x80, 1},
        {{0xE5, 0x70}, 0, 0x70, 2},      {{0x66, 0xE7, 0x40}, 0, 0x40, 4},
        {{0xEC}, 0x3F8, 0x3F8, 1},       {{0x2E, 0xEE}, 0x3FA, 0x3FA, 1},
        {{0xED}, 0xCFC, 0xCFC, 2},       {{0x66, 0xEF}, 0xCF8, 0xCF8, 4},
        {{0xF3, 0x6C}, 0x1F0, 0x1F0, 1}, {{0xF3, 0x66, 0x6D}, 0x170, 0x170, 4},
        {{0xEF}, 0xFFFF, 0xFFFF, 1},  // port+1 wraps to 0, never past the bitmap
    };
    for (const PortCase& c : cases) {
        SetUp();
        code(c.bytes);
        // The forms with an immediate port leave DX at 0, so opening the port from DX instead of
        // from the instruction byte would be noticed.
        f.edx = c.dx;
        EXPECT_EQ(biosV86Monitor(&f, 0), kHandlerHandled);
        // The monitor does not perform the access itself. It opens the ports and leaves EIP alone,
        // so the same instruction runs again and gets through.
        EXPECT_EQ(f.eip, kIp) << "restart";
        for (u32 i = 0; i < c.count; ++i) EXPECT_FALSE(portTrapped((c.firstPort + i) & 0xFFFF));
        // The neighbours on both sides must stay closed: a word access at 0x70 opens 0x70 and
        // 0x71, while 0x6F and 0x72 still trap.
        EXPECT_TRUE(portTrapped((c.firstPort + c.count) & 0xFFFF)) << std::hex << c.firstPort;
        EXPECT_TRUE(portTrapped((c.firstPort - 1) & 0xFFFF));
    }
}

TEST_F(BiosMonitorTest, PrefixChainsAreBoundedToFifteenBytes) {
    std::vector<u8> bytes(14, 0x2E);
    bytes.push_back(0xFA);  // CLI as the 15th byte: still an instruction
    code(bytes);
    // IF is set first so that the CLI has something to clear; otherwise the last check would pass
    // without the instruction being emulated.
    f.eflags |= kEflagsIf;
    EXPECT_EQ(biosV86Monitor(&f, 0), kHandlerHandled);
    EXPECT_EQ(f.eip, kIp + 15);
    EXPECT_EQ(f.eflags & kEflagsIf, 0u);

    SetUp();
    // With nothing but prefixes the scan has to give up by itself, and a refused instruction must
    // leave EIP where it was.
    std::vector<u8> endless(64, 0x66);
    code(endless);
    EXPECT_EQ(biosV86Monitor(&f, 0), kHandlerNotHandled);
    EXPECT_EQ(f.eip, kIp);

    SetUp();
    std::vector<u8> longInt(14, 0x3E);
    longInt.push_back(0xCD);  // the immediate would be the 16th byte
    code(longInt);
    EXPECT_EQ(biosV86Monitor(&f, 0), kHandlerNotHandled);
}

TEST_F(BiosMonitorTest, UnknownInstructionsAndProtectedFramesAreNotHandled) {
    code({0x0F, 0x20});
    EXPECT_EQ(biosV86Monitor(&f, 0), kHandlerNotHandled);
    // Without the VM flag the frame is not from virtual-8086 code. The CLI byte would be handled
    // otherwise, so the refusal here comes from the flags alone.
    f.eflags = 2;
    code({0xFA});
    EXPECT_EQ(biosV86Monitor(&f, 0), kHandlerNotHandled);
    EXPECT_EQ(biosV86Monitor(nullptr, 0), kHandlerNotHandled);
}

TEST_F(BiosMonitorTest, PushfAndPopfKeepTheMonitorBits) {
    code({0x9C});
    f.eflags = kBiosCallEflags | kEflagsIf | kEflagsCarry;
    ASSERT_EQ(biosV86Monitor(&f, 0), kHandlerHandled);
    EXPECT_EQ(f.esp, kSp - 2);
    // 0x0203 is IF (0x200), the fixed bit 1 and carry (1). The image is what the BIOS would see in
    // real mode, without the monitor's own bits.
    EXPECT_EQ(stackWord(kSp - 2), 0x0203);
    EXPECT_EQ(f.eip, kIp + 1);

    SetUp();
    code({0x66, 0x9C});
    ASSERT_EQ(biosV86Monitor(&f, 0), kHandlerHandled);
    EXPECT_EQ(f.esp, kSp - 4);
    // VM is bit 17, so it would appear as 2 in the upper word of the 32-bit image.
    EXPECT_EQ(stackWord(kSp - 2), 0) << "VM is not shown to the BIOS";

    // POPF: IOPL and VM cannot be changed; the upper half stays with 16 bits.
    SetUp();
    code({0x9D});
    // 0x3201 asks for IOPL 3, IF and carry; only IF and carry may arrive in the frame.
    putStack(kSp, {0x3201});
    ASSERT_EQ(biosV86Monitor(&f, 0), kHandlerHandled);
    EXPECT_EQ(f.esp, kSp + 2);
    EXPECT_EQ(f.eflags, kBiosCallEflags | kEflagsIf | kEflagsCarry);

    SetUp();
    code({0x66, 0x9D});
    // The words go low half first. The upper half is zero, so this image asks for VM to be
    // cleared.
    putStack(kSp, {0x0001, 0x0000});
    ASSERT_EQ(biosV86Monitor(&f, 0), kHandlerHandled);
    EXPECT_EQ(f.esp, kSp + 4);
    EXPECT_EQ(f.eflags, kBiosCallEflags | kEflagsCarry) << "a 32-bit POPF keeps VM";
}

// A pop may use the last byte of the 64 KB stack segment but must not run past it. POPF takes 2
// bytes, POPFD 4, IRET 6 and IRETD 12, so the last good start for IRETD is 0x10000 - 12 = 0xFFF4,
// and 0xFFF5 ends the call.
TEST_F(BiosMonitorTest, PopsBeyondTheStackSegmentEndTheCall) {
    struct Case {
        std::vector<u8> bytes;
        u32 sp;
        bool ends;
    };
    const Case cases[] = {
        {{0x9D}, 0xFFFE, false}, {{0x9D}, 0xFFFF, true}, {{0x66, 0x9D}, 0xFFFC, false}, {{0x66, 0x9D}, 0xFFFD, true},
        {{0xCF}, 0xFFFA, false}, {{0xCF}, 0xFFFB, true}, {{0x66, 0xCF}, 0xFFF4, false}, {{0x66, 0xCF}, 0xFFF5, true},
    };
    for (const Case& c : cases) {
        SetUp();
        code(c.bytes);
        f.esp = c.sp;
        // The result is the same in both outcomes; only the pending switch tells a finished call
        // from an emulated pop.
        EXPECT_EQ(biosV86Monitor(&f, 0), kHandlerHandled);
        EXPECT_EQ(switchPending(), c.ends) << std::hex << c.sp;
    }
}

TEST_F(BiosMonitorTest, IntIsReflectedThroughTheVectorTable) {
    // A real-mode vector is four bytes, offset before segment, so vector 0x1A is at 0x68 and leads
    // to F000:1234. The temporary vector lives until the end of the statement, long enough for the
    // copy.
    sim().writeBytes(0x1A * 4, std::vector<u16>{0x1234, 0xF000}.data(), 4);
    code({0xCD, 0x1A});
    f.eflags = kBiosCallEflags | kEflagsIf;
    ASSERT_EQ(biosV86Monitor(&f, 0), kHandlerHandled);
    EXPECT_EQ(f.cs, 0xF000u);
    EXPECT_EQ(f.eip, 0x1234u);
    EXPECT_EQ(f.esp, kSp - 6);
    // The pushed address is past the two bytes of INT 1Ah, so the return does not run it again.
    // Flags were pushed first, then CS, then IP, which puts IP lowest.
    EXPECT_EQ(stackWord(kSp - 6), kIp + 2);
    EXPECT_EQ(stackWord(kSp - 4), kCs);
    EXPECT_EQ(stackWord(kSp - 2), 0x0202);
    EXPECT_EQ(f.eflags & kEflagsIf, 0u);

    // IRET brings it back.
    sim().writeBytes(0xF0000 + 0x1234, std::vector<u8>{0xCF}.data(), 1);
    // The frame still stands in the handler from the first step, so this call fetches the IRET
    // from there and pops the six bytes pushed above. The popped 16-bit flags cannot hold VM, yet
    // it must survive.
    ASSERT_EQ(biosV86Monitor(&f, 0), kHandlerHandled);
    EXPECT_EQ(f.cs, kCs);
    EXPECT_EQ(f.eip, kIp + 2);
    EXPECT_EQ(f.esp, kSp);
    EXPECT_NE(f.eflags & kEflagsIf, 0u);
    EXPECT_NE(f.eflags & kEflagsVm, 0u);
}

// Vectors 32 to 39 map to 0x08 to 0x0F and 40 to 47 to 0x70 to 0x77, the real-mode places of the
// two interrupt controllers; the cases are both ends of each range. Each handler offset is set to
// the hardware vector, so a wrong mapping lands at a wrong EIP.
TEST_F(BiosMonitorTest, HardwareInterruptsGoToTheBiosVectors) {
    struct Case {
        u32 vector, realVector;
    };
    for (Case c : {Case{32, 0x08}, Case{39, 0x0F}, Case{40, 0x70}, Case{47, 0x77}}) {
        SetUp();
        sim().writeBytes(c.realVector * 4, std::vector<u16>{static_cast<u16>(c.vector), 0xF100}.data(), 4);
        f.vector = c.vector;
        EXPECT_EQ(biosV86Monitor(&f, 0), kHandlerHandledAcked);
        EXPECT_EQ(f.cs, 0xF100u);
        EXPECT_EQ(f.eip, c.vector);
        EXPECT_EQ(stackWord(kSp - 6), kIp) << "the interrupted instruction resumes";
    }
}

TEST_F(BiosMonitorTest, EndMarkerEndsTheCall) {
    f.vector = 6;
    u32 end = kPage + kBiosEndMarkerOffset;
    // Splits the linear address of the marker so that SS * 16 + ESP gives it back. It is the stack
    // pointer that is placed on the marker here; CS:EIP keeps its usual value.
    f.ss = (end & 0xFFFF0000u) >> 4;
    f.esp = end & 0xFFFF;
    EXPECT_EQ(biosV86Monitor(&f, 0), kHandlerHandled);
    EXPECT_TRUE(switchPending());
    // A call that ends normally leaves no error, unlike one cut off by the budget.
    EXPECT_EQ(biosTakeMonitorError(), 0u);
}

TEST_F(BiosMonitorTest, ARunawayBiosTimesOut) {
    code({0xFB});
    u32 n = 0;
    // The event limit also bounds this loop, so a monitor that never ends the call fails the test
    // instead of hanging it. EIP is put back each round because the emulated STI moves past
    // itself.
    while (!switchPending() && n <= kBiosMaxMonitorEvents) {
        f.eip = kIp;
        biosV86Monitor(&f, 0);
        ++n;
    }
    EXPECT_TRUE(switchPending());
    EXPECT_EQ(biosTakeMonitorError(), kErrBiosTimeout);
}

TEST_F(BiosMonitorTest, ACallPastItsTimeBudgetTimesOut) {
    cpuSetTscFrequency(1000);  // 1 MHz: 1000 cycles per ms
    biosResetMonitorBudget();
    code({0xFB});
    EXPECT_EQ(biosV86Monitor(&f, 0), kHandlerHandled);
    EXPECT_FALSE(switchPending());
    // One cycle more than the allowed time. The event before it, with the clock unmoved, shows
    // that a call within its budget goes on.
    sim().tsc += 1000ull * kBiosMaxCallMs + 1;
    f.eip = kIp;
    EXPECT_EQ(biosV86Monitor(&f, 0), kHandlerHandled);
    EXPECT_TRUE(switchPending());
    EXPECT_EQ(biosTakeMonitorError(), kErrBiosTimeout);
    // The frequency is global, so it must not stay set for later tests.
    cpuSetTscFrequency(0);
}

TEST(BiosCall, WithoutBiosEveryCallFails) {
    biosSetPresent(false);
    InterruptFrame frame;
    memset(&frame, 0, sizeof(frame));
    frame.eax = 0xB101;
    // The failure must also be visible in the frame: the registers come back as all ones, so a
    // caller that only looks at them does not take its own 0xB101 for an answer.
    EXPECT_EQ(biosCallInterrupt(&frame, 0x1A, 0), kErrInterruptConfig);
    EXPECT_EQ(frame.eax, 0xFFFFFFFFu);
    EXPECT_EQ(frame.v86Gs, 0xFFFFFFFFu);
}

TEST(BiosCall, EbdaStartAndSignatureSearch) {
    sim().reset();
    sim().writeBytes(0x40E, std::vector<u16>{0x9FC0}.data(), 2);
    biosDataAreaCopy();
    // The copy is made once; with an earlier test's copy, check the rule directly.
    const u8* copy = biosGetDataAreaCopy();
    ASSERT_NE(copy, nullptr);
    // Offset 0x0E of the copy is address 0x40E, the little-endian segment of the extended BIOS
    // data area. Segment 0x9FC0 gives 0x9FC00; a start at or below 0x7FFFF is reported as 0.
    u32 seg = static_cast<u32>(copy[0x0E] | (copy[0x0F] << 8));
    EXPECT_EQ(biosEbdaStart(), (seg << 4) > 0x7FFFF ? seg << 4 : 0);

    u32 sig = 0x5F4D505F;                       // "_MP_"
    sim().writeBytes(0x9FC00 + 0x20, &sig, 4);  // rejected
    sim().writeBytes(0xF0010, &sig, 4);         // accepted
    static std::vector<u64> seen;
    seen.clear();
    // The callback returns 0 to accept a candidate and anything else to go on. The list is static
    // so that the lambda can reach it without a capture.
    u64 found = biosSearchSignature(sig, [](u64 a) -> u32 {
        seen.push_back(a);
        return a == 0xF0010 ? 0 : 1;
    });
    EXPECT_EQ(found, 0xF0010u);
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0], 0x9FC20u);
    errReset();
    EXPECT_EQ(biosSearchSignature(0x12345678, nullptr), 0u);
    EXPECT_EQ(errGetLast(), kErrSignatureNotFound);
}

// A BIOS32 directory at 0xE0100 whose service answers "$PCI" with a base
// and offset, and a PCI BIOS that answers B101h.
struct FakeFirmware {
    static inline u32 calls = 0;
    static inline u8 serviceAl = 0;
    static void call(u32 entry, BiosFarCallRegs* r) {
        ++calls;
        // The directory answers with base 0xF0000 and offset 0x1230, whose sum is the entry
        // 0xF1230 expected for the second call. Every other entry or function gets the carry flag,
        // so a wrong address counts as a failure.
        if (entry == 0xE1000) {
            EXPECT_EQ(r->eax, kBios32PciService);
            r->eax = serviceAl;
            r->ebx = 0xF0000;
            r->edx = 0x1230;
        } else if (entry == 0xF1230 && r->eax == 0xB101) {
            r->eax = 0x0001;
            r->ebx = 0x0210;
            r->edx = kPciSignatureEdx;
            r->eflags = 0;
        } else {
            r->eflags = kEflagsCarry;
        }
    }
};

void placeDirectory(u32 entry) {
    u8 dir[16] = {'_', '3', '2', '_'};
    memcpy(dir + 4, &entry, 4);
    dir[9] = 1;
    u8 sum = 0;
    for (u8 b : dir) sum = static_cast<u8>(sum + b);
    // Makes all 16 bytes add up to 0. For entry 0xE1000 the others sum to 0x42, so this byte
    // becomes 0xBE. It must still be 0 while the sum is taken.
    dir[10] = static_cast<u8>(-sum);
    sim().writeBytes(0xE0100, dir, sizeof(dir));
}

TEST(BiosCall, PciBiosThroughTheBios32Directory) {
    sim().reset();
    biosResetPciBios();
    biosSetFarCallRoutine(FakeFirmware::call);
    placeDirectory(0xE1000);
    FakeFirmware::calls = 0;
    FakeFirmware::serviceAl = 0;
    InterruptFrame frame;
    memset(&frame, 0, sizeof(frame));
    ASSERT_TRUE(biosFindPciBios(&frame));
    EXPECT_EQ(frame.edx, kPciSignatureEdx);
    EXPECT_EQ(frame.edi, 0xF1230u);
    EXPECT_EQ(frame.ebx, 0x210u);
    // Known afterwards: no further firmware calls.
    EXPECT_TRUE(biosFindPciBios(nullptr));
    // One call to the directory and one to the PCI BIOS. The second search added none, which is
    // also why each later step resets the remembered result first.
    EXPECT_EQ(FakeFirmware::calls, 2u);

    // The service missing (AL = 0x80) fails with 54 then 55.
    biosResetPciBios();
    FakeFirmware::serviceAl = 0x80;
    errReset();
    EXPECT_FALSE(biosFindPciBios(&frame));
    EXPECT_EQ(errGetLast(), static_cast<u32>(kErrPciBios));
    EXPECT_NE(errInHistory(kErrBios32Service), 0u);

    // A bad checksum, or an entry outside the first megabyte, is never called.
    for (u32 entry : {0u, 0x200000u}) {
        biosResetPciBios();
        FakeFirmware::calls = 0;
        placeDirectory(entry);
        EXPECT_FALSE(biosFindPciBios(&frame));
        EXPECT_EQ(FakeFirmware::calls, 0u);
    }
    biosResetPciBios();
    placeDirectory(0xE1000);
    u8 broken = 0x55;
    // Byte 12 was 0, so the sum is now 0x55 while the signature and entry stay good.
    sim().writeBytes(0xE0100 + 12, &broken, 1);
    FakeFirmware::calls = 0;
    EXPECT_FALSE(biosFindPciBios(&frame));
    EXPECT_EQ(FakeFirmware::calls, 0u);
    biosResetPciBios();
}

}  // namespace

// ---- INT 15h E820 ----

namespace {

// A BIOS that answers E820 from a script: `entries` answers, the last with a
// continuation of 0 unless `endless`; answer `failAt` sets the carry flag,
// answer `badSignatureAt` leaves EAX without "SMAP".
struct E820Bios {
    u32 entries = 0;
    bool endless = false;
    u32 failAt = ~0u;
    // Like failAt, ~0u is a call number these scripts never reach, so it means no such fault.
    u32 badSignatureAt = ~0u;
    u32 calls = 0;
    bool requestsWellFormed = true;
} e820Bios;

void playE820(InterruptFrame* f) {
    E820Bios& b = e820Bios;
    const u32 n = b.calls++;
    u32 valid = 0;
    // The caller has to set the dword at offset 0x14 to 1 before every call, since the answer
    // written below covers the buffer again.
    sim().readBytes(kBiosE820Buffer + 0x14, &valid, 4);
    // EBX must return the continuation of the previous answer. This BIOS hands out n + 1, so call
    // n has to bring n, starting from 0. One bad request clears the flag for the rest of the walk.
    if (f->eax != kBiosE820Function || f->edx != kBiosE820Signature || f->ecx != 24 || f->v86Es != 0 ||
        f->edi != kBiosE820Buffer || f->ebx != n || valid != 1)
        b.requestsWellFormed = false;
    // Base, size and type all depend on n, so a lost, repeated or reordered answer shows in the
    // list: n = 2 gives 0x200000, 0x1002 and type 3.
    BiosE820Entry e{0x100000ull * n, 0x1000ull + n, 1 + n % 3, 1};
    sim().writeBytes(kBiosE820Buffer, &e, sizeof(e));
    f->eax = n == b.badSignatureAt ? 0 : kBiosE820Signature;
    f->ecx = 20;
    f->ebx = (!b.endless && n + 1 >= b.entries) ? 0 : n + 1;
    f->eflags = n == b.failAt ? (2u | kEflagsCarry) : 2u;
}

// Copies the nodes so they can be checked by index. The copied next pointers still refer to the
// original list and must not be followed once it is freed.
std::vector<MemRange> nodesOf(MemRange* list) {
    std::vector<MemRange> out;
    for (MemRange* n = list; n != nullptr; n = n->next) out.push_back(*n);
    return out;
}

}  // namespace

// A partial map would hide memory areas, so a failed answer drops the good ones before it as well:
// carry on call 3 means four calls and no list. The endless script is cut off after 129 answers.
TEST(BiosE820, WalkIsBoundedAndRefusesAFailedAnswer) {
    struct Case {
        const char* what;
        E820Bios bios;
        u32 nodes;  // 0: no map
        u32 calls;
    } cases[] = {
        {"three answers, the last ends the list", {3, false, ~0u, ~0u, 0, true}, 3, 3},
        {"a BIOS that never ends its list stops at 129", {0, true, ~0u, ~0u, 0, true}, 129, 129},
        {"carry after three good answers: no map at all", {5, false, 3, ~0u, 0, true}, 0, 4},
        {"an answer without the signature: no map", {5, false, ~0u, 1, 0, true}, 0, 2},
    };
    for (const Case& c : cases) {
        sim().reset();
        biosSetPresent(true);
        e820Bios = c.bios;
        biosSetEnterRoutine(playE820);
        MemRange* list = biosE820Map();
        // The real routine goes back before the checks, so the scripted one is in place only for
        // the walk.
        biosSetEnterRoutine(hwEnterSavedContext);
        std::vector<MemRange> nodes = nodesOf(list);
        EXPECT_EQ(nodes.size(), c.nodes) << c.what;
        EXPECT_EQ(e820Bios.calls, c.calls) << c.what;
        EXPECT_TRUE(e820Bios.requestsWellFormed) << c.what;
        for (u32 i = 0; i < nodes.size(); ++i) {
            EXPECT_EQ(nodes[i].base, 0x100000ull * i) << c.what;
            EXPECT_EQ(nodes[i].size, 0x1000ull + i) << c.what;
            EXPECT_EQ(nodes[i].type, 1 + i % 3) << c.what;
        }
        memFreeRangeList(list);
    }

    // Without a PC BIOS nothing is called.
    biosSetPresent(false);
    e820Bios = E820Bios{3, false, ~0u, ~0u, 0, true};
    biosSetEnterRoutine(playE820);
    EXPECT_EQ(biosE820Map(), nullptr);
    biosSetEnterRoutine(hwEnterSavedContext);
    EXPECT_EQ(e820Bios.calls, 0u);
}

// ---- Calls while the hypervisor runs paged ----

namespace {

// What the BIOS would reach from virtual-8086 code during the call: its
// vector, its return stack on the trampoline page and the caller's buffer.
struct PagedView {
    u64 vector, stack, buffer;
} pagedView;

void playE820Paged(InterruptFrame* f) {
    // The translations must be taken inside the call, because the mapping exists only then. Each
    // call overwrites the view, so the test sees that of the last one.
    pagedView = {simLowTranslate(0x15 * 4, true), simLowTranslate(f->ss * 16 + (f->esp & 0xFFFF), true),
                 simLowTranslate(kBiosE820Buffer, true)};
    playE820(f);
}

}  // namespace

TEST(BiosCallPaged, CallsAndTheirBuffersReachTheFirstMegabyteOnlyWhileTheyRun) {
    sim().reset();
    simTurnOnHypervisorPaging();
    biosSetPresent(true);
    e820Bios = E820Bios{2, false, ~0u, ~0u, 0, true};
    pagedView = {};
    biosSetEnterRoutine(playE820Paged);
    MemRange* list = nullptr;
    u32 faults = 0;
    {
        LowMemoryFaults watch;
        list = biosE820Map();
        // The count is read while the watch is still alive, and the checks follow after the scope.
        faults = watch.count;
    }
    biosSetEnterRoutine(hwEnterSavedContext);
    EXPECT_EQ(nodesOf(list).size(), 2u);
    memFreeRangeList(list);
    // The buffer fill before the call, the vector table and trampoline
    // writes and the answers read afterwards: none faulted.
    EXPECT_EQ(faults, 0u);
    // The BIOS itself found its vector, stack and buffer at their own
    // addresses, open to privilege 3.
    EXPECT_EQ(pagedView.vector, 0x15u * 4);
    EXPECT_EQ(pagedView.stack, biosGetTrampolinePage() + kBiosIpOffset);
    EXPECT_EQ(pagedView.buffer, kBiosE820Buffer);
    // Afterwards the first megabyte is closed again.
    EXPECT_EQ(simLowTranslate(0, false), kMemUnmapped);
    EXPECT_EQ(simLowTranslate(kBiosE820Buffer, false), kMemUnmapped);
    simTurnOffHypervisorPaging();
}
