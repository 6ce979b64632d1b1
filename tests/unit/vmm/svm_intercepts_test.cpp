// The AMD-V permission maps and the VMCB's virtual-interrupt and injection
// fields, on byte buffers laid out as the processor reads them.
#include "vmm/svm_intercepts.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "vmm/vmcb.h"

namespace {

// Copies the word out with memcpy, because a byte buffer may not simply be read through a u32
// pointer. On the little-endian host, bit b of word w is then bit 32 * w + b of the map.
u32 mapWord(const std::vector<u8>& map, u32 word) {
    u32 value;
    memcpy(&value, map.data() + word * 4, 4);
    return value;
}

// The words and bits that changed between two maps.
std::vector<std::pair<u32, u32>> clearedBits(const std::vector<u8>& before, const std::vector<u8>& after) {
    // XOR catches a change in either direction, so a bit that was wrongly set would be listed too.
    // The pairs come out in ascending word and bit order, and the expected lists must be written
    // in that order for the vectors to compare equal.
    std::vector<std::pair<u32, u32>> cleared;
    for (u32 w = 0; w < kSvmMsrPermissionMapSize / 4; ++w) {
        const u32 diff = mapWord(before, w) ^ mapWord(after, w);
        for (u32 b = 0; b < 32; ++b)
            if ((diff >> b) & 1u) cleared.push_back({w, b});
    }
    return cleared;
}

// An MSR has two adjacent bits, read then write, and each range of 0x2000 MSRs fills 512 words.
// The position is therefore 512 * range + 2 * offset / 32, with the remainder as the bit. EFER has
// offset 0x80 in range 1: 2 * 0x80 = 256 bits is 8 words, giving word 520, bits 0 and 1. The cases
// include the first and last MSRs of ranges, where a wrong base or limit would show.
TEST(SvmMsrpm, SetEmuClearsTheReadAndWriteBitsOfTheMsrInItsRange) {
    struct Case {
        u32 msr;
        bool read, write;
        std::vector<std::pair<u32, u32>> cleared;  // (32-bit word, bit)
    };
    const Case cases[] = {
        {0xC0000080, true, true, {{520, 0}, {520, 1}}},  // EFER: range 1, MSR 0
        {0x00000000, true, true, {{0, 0}, {0, 1}}},
        {0x00000010, true, false, {{1, 0}}},    // TSC: bit 32 of range 0
        {0x00000277, false, true, {{39, 15}}},  // PAT: bit 2*0x277 + 1 = 1263
        {0x00001FFF, true, true, {{511, 30}, {511, 31}}},
        {0xC0001FFF, true, true, {{1023, 30}, {1023, 31}}},
        {0xC0010000, true, true, {{1024, 0}, {1024, 1}}},
        {0xC0011029, true, false, {{1282, 18}}},  // bit 2*0x1029 = 8274 of range 2
        {0xC0011FFF, false, true, {{1535, 31}}},
    };
    for (const Case& c : cases) {
        std::vector<u8> map(kSvmMsrPermissionMapSize);
        // The map starts with its intercept bits set, so the difference from this copy is exactly
        // what the next call opened.
        svmMsrpmInterceptAll(map.data());
        const std::vector<u8> before = map;
        EXPECT_EQ(svmMsrpmSetEmu(map.data(), c.read, c.write, c.msr), 0u) << std::hex << c.msr;
        EXPECT_EQ(clearedBits(before, map), c.cleared) << std::hex << c.msr;
        // The last argument picks the access: false asks about reads, true about writes. An access
        // that was opened must no longer be reported as intercepted, hence the negation.
        EXPECT_EQ(svmMsrpmIntercepts(map.data(), c.msr, false), !c.read) << std::hex << c.msr;
        EXPECT_EQ(svmMsrpmIntercepts(map.data(), c.msr, true), !c.write) << std::hex << c.msr;
    }
}

// The values sit mostly at the range edges: 0x2000, 0xC0002000 and 0xC0012000 are the first MSRs
// past a range, 0xBFFFFFFF and 0xC000FFFF the last ones before the next.
TEST(SvmMsrpm, SetEmuRefusesMsrsOutsideTheThreeRangesAndLeavesThemIntercepted) {
    // Folding these into range 0 would open MSR 0 (0x40000000) or 0x2000's
    // neighbours to the guest.
    for (u32 msr : {0x00002000u, 0x40000000u, 0xBFFFFFFFu, 0xC0002000u, 0xC000FFFFu, 0xC0012000u, 0xFFFFFFFFu}) {
        std::vector<u8> map(kSvmMsrPermissionMapSize);
        svmMsrpmInterceptAll(map.data());
        const std::vector<u8> before = map;
        EXPECT_EQ(svmMsrpmSetEmu(map.data(), true, true, msr), kErrSvmMsrOutsideMap) << std::hex << msr;
        // The refusal must come before any write, so the map has to be identical byte for byte and
        // not merely return the error.
        EXPECT_EQ(map, before) << std::hex << msr;
        // These MSRs have no bits in the map, so the query has to answer "intercepted" from the
        // number alone instead of reading a bit of some other MSR.
        EXPECT_TRUE(svmMsrpmIntercepts(map.data(), msr, false)) << std::hex << msr;
        EXPECT_TRUE(svmMsrpmIntercepts(map.data(), msr, true)) << std::hex << msr;
    }
}

// A false flag means "leave this access as it is", not "intercept it". Callers can therefore open
// reads and writes in separate calls without undoing an earlier one.
TEST(SvmMsrpm, SetEmuNeverSetsABitAndLeavesTheNeighboursAlone) {
    std::vector<u8> map(kSvmMsrPermissionMapSize, 0);
    // Only EFER's write intercept set (byte 0x820 is word 520): opening its read keeps it.
    map[0x820] = 0x02;
    ASSERT_EQ(svmMsrpmSetEmu(map.data(), true, false, 0xC0000080), 0u);
    EXPECT_EQ(map[0x820], 0x02);
    // The read bit is already clear here and read is false. Code that stored the inverted flags
    // would set bit 0 and leave 0x01; the expected 0x00 shows that bits are only cleared.
    ASSERT_EQ(svmMsrpmSetEmu(map.data(), false, true, 0xC0000080), 0u);
    EXPECT_EQ(map[0x820], 0x00);
    // The MSR above keeps both of its bits.
    std::vector<u8> full(kSvmMsrPermissionMapSize);
    svmMsrpmInterceptAll(full.data());
    ASSERT_EQ(svmMsrpmSetEmu(full.data(), true, true, 0xC0000080), 0u);
    EXPECT_TRUE(svmMsrpmIntercepts(full.data(), 0xC0000081, false));
    EXPECT_TRUE(svmMsrpmIntercepts(full.data(), 0xC0000081, true));
    EXPECT_TRUE(svmMsrpmIntercepts(full.data(), 0x1FFF, true));
}

TEST(SvmIopm, InterceptAllCoversEveryPortAndTheBitsPastTheTop) {
    // Starts from zero, so a port found intercepted below owes it to the call and not to the
    // initial contents.
    std::vector<u8> map(kSvmIoPermissionMapSize, 0);
    svmIopmInterceptAll(map.data());
    for (u32 port : {0u, 0x2F8u, 0x7FFFu, 0x8000u, 0xFFFFu})
        EXPECT_TRUE(svmIopmIntercepts(map.data(), static_cast<u16>(port)));
    // The last byte is checked directly because the query takes a 16-bit port and cannot name bits
    // past 0xFFFF. An access of several bytes at the top port also tests bits beyond it.
    EXPECT_EQ(map[kSvmIoPermissionMapSize - 1], 0xFF);
    // One bit per port: byte 0x2F8 / 8 = 0x5F holds ports 0x2F8 to 0x2FF, so both ends of that
    // byte open while 0x300, bit 0 of byte 0x60, stays intercepted.
    map[0x2F8 / 8] = 0;
    EXPECT_FALSE(svmIopmIntercepts(map.data(), 0x2F8));
    EXPECT_FALSE(svmIopmIntercepts(map.data(), 0x2FF));
    EXPECT_TRUE(svmIopmIntercepts(map.data(), 0x300));
}

// ---- virtual interrupts -------------------------------------------------------------------

// The VMCB as bytes, the way the processor reads the control area.
struct VmcbBytes {
    // Page-aligned as a real VMCB must be, and zeroed so that a test sees only the bits it or the
    // tested function set.
    alignas(4096) u8 bytes[4096] = {};
    // The functions write through the Vmcb fields while the tests read raw offsets from the same
    // bytes, so a field at the wrong offset in the structure fails the tests too.
    Vmcb* vmcb() { return reinterpret_cast<Vmcb*>(bytes); }
    u64 qword(u32 offset) const {
        u64 v;
        memcpy(&v, bytes + offset, 8);
        return v;
    }
    u32 dword(u32 offset) const {
        u32 v;
        memcpy(&v, bytes + offset, 4);
        return v;
    }
    void setQword(u32 offset, u64 v) { memcpy(bytes + offset, &v, 8); }
};

constexpr u32 kOffIntercept3 = 0x0C;
constexpr u32 kOffVirtualInterrupt = 0x60;
constexpr u32 kOffEventInj = 0xA8;

// The priority is the vector's upper four bits: 0x52 >> 4 = 5. In the fourth case this turns the
// low half 0x01100007 into 0x01150107: V_IRQ is bit 8, the 5 goes into bits 16 to 19, and the
// other fields stay. The old vector 0x31 does not block the request, since V_IRQ is clear.
TEST(SvmIntWindow, RequestSetsVIrqThePriorityOfTheHighestVectorAndTheVintrIntercept) {
    struct Case {
        const char* what;
        u64 before;  // the word at 0x60
        bool extInt;
        u8 highest;
        u64 after;
    };
    const Case cases[] = {
        {"vector 0x41 gives class 4", 0, false, 0x41, (1ull << 8) | (4ull << 16)},
        {"vector 0xEF gives class 14", 0, false, 0xEF, (1ull << 8) | (14ull << 16)},
        {"ExtINT gives 15 whatever the vector", 0, true, 0x20, (1ull << 8) | (15ull << 16)},
        {"V_TPR, V_IGN_TPR, masking and vector kept", 0x0000003101100007ull, false, 0x52, 0x0000003101150107ull},
        {"an older priority replaced", 9ull << 16, false, 0x30, (1ull << 8) | (3ull << 16)},
    };
    for (const Case& c : cases) {
        VmcbBytes v;
        v.setQword(kOffVirtualInterrupt, c.before);
        u8 waiting = 0;
        svmRequestIntWindow(v.vmcb(), c.extInt, c.highest, &waiting);
        EXPECT_EQ(v.qword(kOffVirtualInterrupt), c.after) << c.what;
        // The intercept word was zero, so equality also proves that no other intercept was
        // switched on.
        EXPECT_EQ(v.dword(kOffIntercept3), 1u << 4) << c.what;
        EXPECT_EQ(waiting, 1) << c.what;
    }
}

// V_IRQ together with a non-zero vector in bits 32 to 39 marks an interrupt already handed over.
// Even the higher 0xE0 must not disturb it, and the waiting flag stays 0 because no window was
// requested.
TEST(SvmIntWindow, RequestDoesNothingWhileAVectorIsOnItsWayIn) {
    VmcbBytes v;
    const u64 inFlight = (1ull << 8) | (5ull << 16) | (0x51ull << 32);
    v.setQword(kOffVirtualInterrupt, inFlight);
    u8 waiting = 0;
    svmRequestIntWindow(v.vmcb(), false, 0xE0, &waiting);
    EXPECT_EQ(v.qword(kOffVirtualInterrupt), inFlight);
    EXPECT_EQ(v.dword(kOffIntercept3), 0u);
    EXPECT_EQ(waiting, 0);
}

// V_IRQ with a zero vector is only an open window, so the request may be updated. The priority
// field must be replaced: merging class 9 into class 3 with OR would give 11.
TEST(SvmIntWindow, ASecondRequestWithTheWindowOpenTakesTheCurrentHighestVector) {
    VmcbBytes v;
    u8 waiting = 0;
    svmRequestIntWindow(v.vmcb(), false, 0x31, &waiting);
    ASSERT_EQ((v.qword(kOffVirtualInterrupt) >> 16) & 0xF, 3u);
    // Cleared again so that the final 1 can only come from the second call.
    waiting = 0;
    svmRequestIntWindow(v.vmcb(), false, 0x91, &waiting);
    EXPECT_EQ((v.qword(kOffVirtualInterrupt) >> 16) & 0xF, 9u);
    EXPECT_EQ(v.qword(kOffVirtualInterrupt) & (1ull << 8), 1ull << 8);
    EXPECT_EQ(v.dword(kOffIntercept3), 1u << 4);
    EXPECT_EQ(waiting, 1);
}

// Vector 0 stands for "nothing to deliver". For a real vector the priority becomes the larger of
// the old one and the vector's class: 2 against 0x61 gives 6, while 15 against 0x30 stays 15. Bit
// 24, the masking control, survives the clearing case.
TEST(SvmIntWindow, TheVintrExitHandsTheVectorOverOrClearsTheRequest) {
    struct Case {
        const char* what;
        u64 before;
        u8 vector;
        u64 after;
    };
    const Case cases[] = {
        {"a higher vector raises the priority", (1ull << 8) | (2ull << 16), 0x61,
         (1ull << 8) | (6ull << 16) | (0x61ull << 32)},
        {"a lower vector keeps the priority", (1ull << 8) | (15ull << 16), 0x30,
         (1ull << 8) | (15ull << 16) | (0x30ull << 32)},
        {"no vector clears V_IRQ, priority and vector", (1ull << 8) | (7ull << 16) | (0x77ull << 32) | (1ull << 24), 0,
         1ull << 24},
    };
    for (const Case& c : cases) {
        VmcbBytes v;
        v.setQword(kOffVirtualInterrupt, c.before);
        memcpy(v.bytes + kOffIntercept3, "\x11\x00\x04\x00", 4);  // INTR, VINTR, CPUID
        svmSetVirtualVector(v.vmcb(), c.vector);
        EXPECT_EQ(v.qword(kOffVirtualInterrupt), c.after) << c.what;
        EXPECT_EQ(v.dword(kOffIntercept3), 0x00040001u) << c.what;  // VINTR off, the rest kept
    }
}

TEST(SvmEventInjection, NmiAndExceptionsWriteTypeVectorErrorCodeAndValid) {
    VmcbBytes v;
    // Leftover contents that would spoil a merge: type 3 ORed with the NMI's type 2 stays 3, so
    // the field has to be written afresh.
    v.setQword(kOffEventInj, 0x0000000000000302ull);  // type exception, vector 2
    svmInjectNmi(v.vmcb());
    EXPECT_EQ(v.qword(kOffEventInj), 0x0000000080000202ull);

    // 0x80000B0D is valid (bit 31), error code present (bit 11), type 3 and vector 13; the error
    // code 0x18 fills the upper half.
    svmInjectException(v.vmcb(), 13, true, 0x18);
    EXPECT_EQ(v.qword(kOffEventInj), 0x0000001880000B0Dull);
    // With the flag false, the 0x18 passed here must be dropped and the one from the previous
    // injection must disappear as well.
    svmInjectException(v.vmcb(), 6, false, 0x18);
    EXPECT_EQ(v.qword(kOffEventInj), 0x0000000080000306ull);
}

// Each extra flag adds its own bits to the common set and changes nothing else. Bits 27 and 28 of
// the third word matter to the maps tested above: without them the processor would not consult the
// I/O and MSR permission maps.
TEST(SvmIntercepts, SetUpInterceptsWhatAGuestMustNotDoAndLeavesCrAndDrAccessesAlone) {
    struct Case {
        SvmGuestIntercepts extra;
        u32 exceptions, intercept3, intercept4;
    };
    const u32 base3 = (1u << 0) | (1u << 1) | (1u << 3) | (1u << 18) | (1u << 22) | (1u << 27) | (1u << 28) |
                      (1u << 29) | (1u << 31);
    const u32 base4 = 0x7Fu | (1u << 9) | (1u << 13);
    const Case cases[] = {
        {{0, 0, 0}, (1u << 1) | (1u << 30), base3, base4},
        {{1, 0, 0}, (1u << 1) | (1u << 6) | (1u << 30), base3, base4},
        {{0, 1, 0}, (1u << 1) | (1u << 30), base3 | (1u << 24), base4},
        {{0, 0, 1}, (1u << 1) | (1u << 30), base3, base4 | (1u << 10) | (1u << 11)},
    };
    for (const Case& c : cases) {
        VmcbBytes v;
        // Fills the five intercept words, offsets 0x00 to 0x13, with ones. The zeros expected for
        // CR and DR accesses then prove that the words are written, not just left alone.
        memset(v.bytes, 0xFF, 0x14);
        svmSetUpIntercepts(v.vmcb(), c.extra);
        EXPECT_EQ(v.dword(0x00), 0u);
        EXPECT_EQ(v.dword(0x04), 0u);
        EXPECT_EQ(v.dword(0x08), c.exceptions);
        EXPECT_EQ(v.dword(0x0C), c.intercept3);
        EXPECT_EQ(v.dword(0x10), c.intercept4);
    }
}

// Each case changes a VMCB that passes, so the rule returned can be traced to that one change. The
// allowed variants guard against a check that is too strict, such as refusing NW when CD is set as
// well.
TEST(SvmVmcbCheck, EachBrokenVmrunRuleIsNamedAndAGoodVmcbPasses) {
    struct Case {
        const char* what;
        void (*breakIt)(Vmcb*);
        u32 rule;
    };
    const Case cases[] = {
        {"consistent", [](Vmcb*) {}, kSvmVmcbConsistent},
        {"EFER.SVME clear", [](Vmcb* v) { v->efer &= ~(1ull << 12); }, kSvmVmcbNoSvme},
        {"CR0.NW without CD", [](Vmcb* v) { v->cr0 |= 1u << 29; }, kSvmVmcbCr0CacheBits},
        {"CR0.NW with CD is allowed", [](Vmcb* v) { v->cr0 |= 3u << 29; }, kSvmVmcbConsistent},
        {"CR0 above bit 31", [](Vmcb* v) { v->cr0 |= 1ull << 32; }, kSvmVmcbUpperBits},
        {"CR4 above bit 31", [](Vmcb* v) { v->cr4 |= 1ull << 40; }, kSvmVmcbUpperBits},
        {"DR6 above bit 31", [](Vmcb* v) { v->dr6 |= 1ull << 63; }, kSvmVmcbUpperBits},
        {"DR7 above bit 31", [](Vmcb* v) { v->dr7 |= 1ull << 33; }, kSvmVmcbUpperBits},
        {"EFER bit 16", [](Vmcb* v) { v->efer |= 1ull << 16; }, kSvmVmcbEferReserved},
        {"long mode without PAE", [](Vmcb* v) { v->cr4 &= ~(1ull << 5); }, kSvmVmcbLongWithoutPae},
        {"long mode without PE", [](Vmcb* v) { v->cr0 &= ~1ull; }, kSvmVmcbLongWithoutPe},
        {"64-bit code with D set", [](Vmcb* v) { v->cs.attributes |= 1u << 10; }, kSvmVmcbLongCodeAnd32},
        {"32-bit code with D outside long mode",
         [](Vmcb* v) {
             // Clears LME, then gives CS the attributes 0xC9B, with D (bit 10) set and L (bit 9)
             // clear. The D bit is legal here; it conflicts only with a 64-bit segment in long
             // mode.
             v->efer &= ~(1ull << 8);
             v->cs.attributes = 0xC9B;
         },
         kSvmVmcbConsistent},
        {"no VMRUN intercept", [](Vmcb* v) { v->intercept4 = 0; }, kSvmVmcbNoVmrunIntercept},
        {"ASID 0", [](Vmcb* v) { v->guestAsid = 0; }, kSvmVmcbAsidZero},
    };
    for (const Case& c : cases) {
        // Built anew for each case, so one case's damage does not reach the next.
        VmcbBytes bytes;
        Vmcb* v = bytes.vmcb();
        v->efer = (1ull << 12) | (1ull << 8) | (1ull << 10);  // SVME, LME, LMA
        // Paging and protection are both on. Together with LME and PAE this makes the long-mode
        // rules apply, so clearing PAE or PE alone is enough to break one.
        v->cr0 = 0x80000011;
        v->cr4 = 1u << 5;
        v->dr6 = 0xFFFF0FF0;
        v->dr7 = 0x400;
        // 0xA9B has L (bit 9) set and D (bit 10) clear; the case that sets D turns it into 0xE9B,
        // a combination long mode does not allow.
        v->cs = VmcbSegment{0x08, 0xA9B, 0xFFFFFFFF, 0};  // 64-bit code
        v->intercept4 = 1;
        v->guestAsid = 1;
        c.breakIt(v);
        EXPECT_EQ(svmVmcbCheck(v), c.rule) << c.what;
    }
}

}  // namespace
