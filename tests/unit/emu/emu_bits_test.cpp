// Double shifts, bit tests and scans, decimal adjusts, CMPXCHG, and the
// atomic read-modify-write of LOCK and XCHG on guest memory.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include "tests/unit/emu/emu_insn_fixture.h"

namespace {

constexpr u32 C = kFlagCf, P = kFlagPf, A = kFlagAf, Z = kFlagZf, S = kFlagSf, O = kFlagOf;

// flagsMask picks the flags a row checks, since many of these instructions leave some undefined.
// flagsOut must lie within the mask: only the actual flags are masked before the comparison, so an
// extra expected bit would always fail.
struct BitsCase {
    const char* name;
    bool big;
    std::vector<u8> bytes;
    u32 eax, edx, flagsIn;
    u32 eaxOut, edxOut;
    u32 flagsMask, flagsOut;
};

// Some rows worked out: SHRD by 0x8E uses 0x8E & 31 = 14, so 0xC000 >> 14 = 3 joins 3 << 18 =
// 0xC0000. DAA of 0x9A adds 6 and then 0x60, wrapping to 0 with carry. AAS on AX = 0 with AF
// subtracts 6 (0xFFFA), takes one more from AH (0xFEFA) and keeps the low nibble of AL, giving
// 0xFE0A. AAD 10 on 0x0207 computes 2 * 10 + 7 = 0x1B.
const BitsCase kCases[] = {
    {"shld by 1 sets of", true, {0x0F, 0xA4, 0xD0, 0x01}, 0x40000000, 0, 0, 0x80000000, 0, C | O | S | Z, O | S},
    {"shld by 0 changes nothing",
     true,
     {0x0F, 0xA4, 0xD0, 0x00},
     0x1234,
     0xFFFF,
     C | Z,
     0x1234,
     0xFFFF,
     kFlagsArith,
     C | Z},
    {"shld 16 by 16 moves the source", false, {0x0F, 0xA4, 0xD0, 0x10}, 0x1234, 0xABCD, 0, 0xABCD, 0xABCD, C, 0},
    {"shld 16 by 17 changes nothing",
     false,
     {0x0F, 0xA4, 0xD0, 0x11},
     0x1234,
     0xABCD,
     0,
     0x1234,
     0xABCD,
     kFlagsArith,
     0},
    {"shrd count masked to 5 bits", true, {0x0F, 0xAC, 0xD0, 0x8E}, 0x0000C000, 0x3, C, 0x000C0003, 3, C, 0},
    {"shrd by 3 sets of to cf", true, {0x0F, 0xAC, 0xD0, 0x03}, 0x4, 0, O, 0, 0, C | O | Z, C | O | Z},
    {"bt eax imm 0x25 tests bit 5", true, {0x0F, 0xBA, 0xE0, 0x25}, 0x20, 0, 0, 0x20, 0, C, C},
    {"bts reg", true, {0x0F, 0xAB, 0xD0}, 0, 33, 0, 2, 33, C, 0},
    {"btr reg", true, {0x0F, 0xB3, 0xD0}, 0xFF, 3, 0, 0xF7, 3, C, C},
    {"btc imm", true, {0x0F, 0xBA, 0xF8, 0x00}, 1, 0, 0, 0, 0, C, C},
    {"bsf of zero keeps the destination", true, {0x0F, 0xBC, 0xC2}, 0x77, 0, 0, 0x77, 0, Z, Z},
    {"bsr of 80000000", true, {0x0F, 0xBD, 0xC2}, 0, 0x80000000, Z, 31, 0x80000000, Z, 0},
    {"bsr 16 of 8000", false, {0x0F, 0xBD, 0xC2}, 0xAAAA0000, 0x8000, 0, 0xAAAA000F, 0x8000, Z, 0},
    {"daa of 9a", false, {0x27}, 0x9A, 0, 0, 0x00, 0, C | A | Z | P | S, C | A | Z | P},
    {"das of 67 with cf af", false, {0x2F}, 0x67, 0, C | A, 0x01, 0, C, C},
    {"das of 86 with af", false, {0x2F}, 0x86, 0, A, 0x80, 0, C | S, S},
    {"aas borrows from ah", false, {0x3F}, 0x0000, 0, A, 0xFE0A, 0, C | A, C | A},
    {"aad 10", false, {0xD5, 0x0A}, 0x0207, 0, 0, 0x001B, 0, P | Z | S, P},
    {"aad 0", false, {0xD5, 0x00}, 0x0207, 0, 0, 0x0007, 0, Z, 0},
    {"cmpxchg equal writes the source", true, {0x0F, 0xB1, 0xD0}, 5, 9, 0, 9, 9, Z, Z},
    {"cmpxchg unequal loads the accumulator", true, {0x0F, 0xB1, 0xC2}, 5, 7, 0, 7, 7, Z | C | S, C | S},
    {"imul 3-operand overflows", true, {0x6B, 0xD0, 0x02}, 0x40000000, 0, 0, 0x40000000, 0x80000000, C | O, C | O},
    {"bswap eax", true, {0x0F, 0xC8}, 0x11223344, 0, 0, 0x44332211, 0, 0, 0},
    {"bswap 16-bit keeps", false, {0x0F, 0xC8}, 0x11223344, 0, 0, 0x11223344, 0, 0, 0},
};

class BitsTest : public EmuInsnTest, public ::testing::WithParamInterface<BitsCase> {};

TEST_P(BitsTest, ResultAndFlags) {
    const BitsCase& c = GetParam();
    if (c.big) protectedMode();
    cpu.gpr(kGuestRax) = c.eax;
    cpu.gpr(kGuestRdx) = c.edx;
    cpu.eflags = 2 | c.flagsIn;
    exec(c.bytes);
    // A row that raised an exception could still match when it expects unchanged registers, so
    // this is checked as well.
    EXPECT_TRUE(raised().empty());
    EXPECT_EQ(reg(kGuestRax), c.eaxOut);
    EXPECT_EQ(reg(kGuestRdx), c.edxOut);
    EXPECT_EQ(cpu.eflags & c.flagsMask, c.flagsOut);
    EXPECT_EQ(ip(), c.bytes.size());
}

// Characters outside letters and digits become underscores to form valid GoogleTest names, so rows
// need names that stay distinct after that.
INSTANTIATE_TEST_SUITE_P(Table, BitsTest, ::testing::ValuesIn(kCases), [](const auto& info) {
    std::string n = info.param.name;
    for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return n;
});

TEST_F(EmuInsnTest, MemoryBitTestsAddressTheElementOfTheBitNumber) {
    protectedMode();
    cpu.gpr(kGuestRbx) = 0x100;
    // A register bit number is signed and selects the element as well as the bit. For -1 the
    // element offset is -1 dword, address 0xFC, and the bit is 31; for 33 it is +1 dword, address
    // 0x104, and the bit is 1.
    put32(kData + 0xFC, 0x80000000);
    put32(kData + 0x104, 0x2);
    // bt [ebx], eax with EAX = -1: bit 31 of the dword below.
    cpu.gpr(kGuestRax) = 0xFFFFFFFF;
    exec({0x0F, 0xA3, 0x03});
    EXPECT_NE(cpu.eflags & kFlagCf, 0u);
    // With EAX = 33: bit 1 of the dword above.
    cpu.eflags = 2;
    // The first BT left CF set, so without the reset of EFLAGS above, the next check would pass
    // even if this BT did nothing.
    cpu.gpr(kGuestRax) = 33;
    exec({0x0F, 0xA3, 0x03});
    EXPECT_NE(cpu.eflags & kFlagCf, 0u);
    // bts [ebx], 0x25 sets bit 5 of the operand itself.
    put32(kData + 0x100, 0);
    // An immediate bit number is reduced modulo the operand size, 0x25 & 31 = 5, and never moves
    // the address. The same number in a register would reach the dword above.
    exec({0x0F, 0xBA, 0x2B, 0x25});
    EXPECT_EQ(get32(kData + 0x100), 0x20u);
    // 16-bit: bts [bx], ax with AX = 0x11 sets bit 1 of the word above.
    realMode();
    cpu.gpr(kGuestRbx) = 0x200;
    cpu.gpr(kGuestRax) = 0x11;
    // 0x11 is 17: one word up, at 0x202, and bit 1 within it.
    put16(kData + 0x202, 0);
    exec({0x0F, 0xAB, 0x07});
    EXPECT_EQ(get16(kData + 0x202), 0x2u);
    // CF receives the bit as it was before the set, here 0.
    EXPECT_EQ(cpu.eflags & kFlagCf, 0u);
}

TEST_F(EmuInsnTest, GroupEightBelowFourIsUd) {
    // ModRM 0xD0 has 2 in its reg field; only 4 to 7 name BT, BTS, BTR and BTC.
    exec({0x0F, 0xBA, 0xD0, 0x01});
    ASSERT_EQ(raised().size(), 1u);
    EXPECT_EQ(raised()[0].vector, kVectorUd);
}

// Another CPU changes the dword between the emulator's read and its
// locked exchange (the simulated exchange reports itself as a read too:
// the second access of the dword).
class LockedTest : public EmuInsnTest {
protected:
    // Installs a read hook that stores value at the given address on the second access to exactly
    // that address. By then the emulator has computed its result from the old value, so its
    // exchange meets changed memory.
    void racingWriter(u64 at, u32 value) {
        sim().onPhysRead = [this, at, value](u64 a, u64) {
            if (a != at || fired || ++reads != 2) return;
            // Set before the store, so that the hook cannot fire a second time, even if the store
            // itself led back into it.
            fired = true;
            u32 v = value;
            sim().writeBytes(at, &v, 4);
        };
    }
    // Neither field is reset by racingWriter(), so one race per test is what the class supports.
    bool fired = false;
    u32 reads = 0;
};

TEST_F(LockedTest, LockedAddKeepsAnUpdateOfAnotherCpu) {
    protectedMode();
    put32(kData + 0x40, 0x10);
    racingWriter(kData + 0x40, 0x1000);
    cpu.gpr(kGuestRcx) = 1;
    const u32 before = sim().lockedPhysOps;
    exec({0xF0, 0x01, 0x0D, 0x40, 0, 0, 0});  // lock add [0x40], ecx
    EXPECT_TRUE(fired);
    // The emulator first computes 0x10 + 1, but finds 0x1000 at the exchange and must start over
    // from there: 0x1001. Storing the first result would leave 0x11 and lose the other update.
    EXPECT_EQ(get32(kData + 0x40), 0x1001u);
    // One locked operation for the failed exchange and at least one for the retry.
    EXPECT_GE(sim().lockedPhysOps - before, 2u);
}

TEST_F(LockedTest, XchgWithMemoryIsLockedWithoutAPrefix) {
    protectedMode();
    put32(kData + 0x40, 0x10);
    racingWriter(kData + 0x40, 0x2222);
    cpu.gpr(kGuestRdx) = 0x7777;
    exec({0x87, 0x15, 0x40, 0, 0, 0});  // xchg [0x40], edx
    EXPECT_TRUE(fired);
    EXPECT_EQ(get32(kData + 0x40), 0x7777u);
    // EDX must receive what the exchange actually replaced. A value kept from the earlier read
    // would be 0x10, and 0x2222 would vanish unseen.
    EXPECT_EQ(reg(kGuestRdx), 0x2222u);
}

TEST_F(LockedTest, LockedByteAndCmpxchgWorkInsideTheirDword) {
    protectedMode();
    put32(kData + 0x40, 0x44332211);
    // In little-endian order the byte at 0x42 of 0x44332211 is 0x33, so AL matches and CL replaces
    // it. The other three bytes must survive, although the locked access may cover the whole
    // dword.
    cpu.gpr(kGuestRax) = 0x33;
    cpu.gpr(kGuestRcx) = 0x99;
    exec({0xF0, 0x0F, 0xB0, 0x0D, 0x42, 0, 0, 0});  // lock cmpxchg [0x42], cl
    EXPECT_EQ(get32(kData + 0x40), 0x44992211u);
    EXPECT_NE(cpu.eflags & kFlagZf, 0u);
    // An unaligned dword split across dwords still completes.
    put32(kData + 0x42, 0x1);
    // The operand covers 0x42 to 0x45 and so touches the dwords at 0x40 and 0x44.
    exec({0xF0, 0xFF, 0x05, 0x42, 0, 0, 0});  // lock inc dword [0x42]
    EXPECT_EQ(get32(kData + 0x42), 0x2u);
}

TEST_F(LockedTest, LockedCmpxchg8bKeepsAQwordAnotherCpuWritesAtTheSameMoment) {
    // The other CPU's store lands while the emulator's write of the qword is
    // under way: a compare-exchange sees it and fails, a read followed by a
    // write would overwrite it.
    protectedMode();
    // The three values differ in both halves, so a result mixed from two writes cannot pass for
    // any of them.
    constexpr u64 kOld = 0x1111111122222222ull, kOther = 0x3333333344444444ull, kNew = 0x5555555566666666ull;
    put64(kData + 0x48, kOld);
    bool wrote = false;
    sim().onPhysWrite = [&wrote](u64 a, u64) {
        if (a != kData + 0x48 || wrote) return;
        // Set first so that the hook's own store cannot trigger it again.
        wrote = true;
        u64 v = kOther;
        sim().writeBytes(a, &v, 8);
    };
    // EDX:EAX equals the qword in memory, so a comparison made before the other store succeeds;
    // only one made together with the write can fail.
    cpu.gpr(kGuestRax) = static_cast<u32>(kOld);
    cpu.gpr(kGuestRdx) = static_cast<u32>(kOld >> 32);
    cpu.gpr(kGuestRbx) = static_cast<u32>(kNew);
    cpu.gpr(kGuestRcx) = static_cast<u32>(kNew >> 32);
    // ZF starts set, so finding it clear afterwards proves that the instruction reported the
    // failure.
    cpu.eflags = 2 | kFlagZf;
    exec({0xF0, 0x0F, 0xC7, 0x0D, 0x48, 0, 0, 0});  // lock cmpxchg8b [0x48]
    EXPECT_TRUE(wrote);
    EXPECT_TRUE(raised().empty());
    EXPECT_EQ(get64(kData + 0x48), kOther);
    EXPECT_EQ(cpu.eflags & kFlagZf, 0u);
    EXPECT_EQ(static_cast<u64>(reg(kGuestRdx)) << 32 | reg(kGuestRax), kOther);
}

TEST_F(LockedTest, LockedCmpxchg8bIsOneLockedQwordAccessWhenAligned) {
    struct Case {
        u32 offset;
        u32 lockedOps;  // a misaligned qword has no single locked access
    };
    // 0x40 is 8-byte aligned, 0x44 only 4-byte aligned, and the qword at 0xFFC runs across offset
    // 0x1000.
    for (const Case c : {Case{0x40, 1}, Case{0x44, 0}, Case{0xFFC, 0}}) {
        SCOPED_TRACE(c.offset);
        protectedMode();
        const u64 at = kData + c.offset;
        for (const bool match : {true, false}) {
            put64(at, 0x0123456789ABCDEFull);
            // The mismatch is in the lowest bit alone, so the comparison has to take in the
            // complete low half.
            const u64 expected = match ? 0x0123456789ABCDEFull : 0x0123456789ABCDEEull;
            cpu.gpr(kGuestRax) = static_cast<u32>(expected);
            cpu.gpr(kGuestRdx) = static_cast<u32>(expected >> 32);
            cpu.gpr(kGuestRbx) = 0xAAAAAAAA;
            cpu.gpr(kGuestRcx) = 0xBBBBBBBB;
            cpu.gpr(kGuestRsi) = c.offset;
            cpu.rip() = 0;
            const u32 before = sim().lockedPhysOps;
            exec({0xF0, 0x0F, 0xC7, 0x0E});  // lock cmpxchg8b [esi]
            // The count is the same for a match and a mismatch: a failed comparison is still one
            // locked access.
            EXPECT_EQ(sim().lockedPhysOps - before, c.lockedOps);
            EXPECT_EQ(get64(at), match ? 0xBBBBBBBBAAAAAAAAull : 0x0123456789ABCDEFull);
            EXPECT_EQ((cpu.eflags & kFlagZf) != 0, match);
            // The old value is expected in both outcomes: on a match EDX:EAX already holds it, on
            // a mismatch the instruction loads it.
            EXPECT_EQ(static_cast<u64>(reg(kGuestRdx)) << 32 | reg(kGuestRax), 0x0123456789ABCDEFull);
        }
    }
    EXPECT_TRUE(raised().empty());
    EXPECT_EQ(stops, 0u);
}

TEST_F(LockedTest, TwoEmulatedCpusCountingWithLockedCmpxchg8bLoseNoIncrement) {
    // Both CPUs run the same loop on their own thread: read the qword, add
    // 0x800 with carry into the high half, LOCK CMPXCHG8B, retry on failure,
    // EDI times; then they spin on JMP $.
    const std::vector<u8> loop = {
        0x8B, 0x06,                          // 0: mov eax, [esi]
        0x8B, 0x56, 0x04,                    // 2: mov edx, [esi+4]
        0x89, 0xC3,                          // 5: mov ebx, eax
        0x89, 0xD1,                          // 7: mov ecx, edx
        0x81, 0xC3, 0x00, 0x08, 0x00, 0x00,  // 9: add ebx, 0x800
        0x83, 0xD1, 0x00,                    // 15: adc ecx, 0
        0xF0, 0x0F, 0xC7, 0x0E,              // 18: lock cmpxchg8b [esi]
        0x75, 0xED,                          // 22: jnz 5 (EDX:EAX hold what was found)
        0x4F,                                // 24: dec edi
        0x75, 0xE5,                          // 25: jnz 0
        0xEB, 0xFE,                          // 27: jmp $
    };
    constexpr u64 kStart = 0x00000001FFFF0000ull;  // most updates carry into the high half
    constexpr u32 kLoops = 60000;
    // Offset of the closing JMP, where a finished CPU stays; the threads and the final checks
    // recognise completion by it.
    constexpr u32 kDone = 27;
    protectedMode();
    code(loop);
    put64(kData + 0x80, kStart);

    // The second CPU works on the same guest memory object. The stop callback, CR0 and mode are
    // copied from the fixture's CPU so that both run under the same conditions.
    EmuCpu other;
    emuCpuSetup(&other, &gm);
    other.stopOs = cpu.stopOs;
    other.stopOsContext = cpu.stopOsContext;
    other.cr0 = cpu.cr0;
    other.mode = cpu.mode;
    for (EmuCpu* c : {&cpu, &other}) {
        setSeg(&c->cs, kCode, 0x08, true);
        setSeg(&c->ds, kData, 0x10, true);
        setSeg(&c->ss, kStack, 0x18, true);
        c->rip() = 0;
        c->gpr(kGuestRsi) = 0x80;
        c->gpr(kGuestRdi) = kLoops;
    }
    std::atomic<bool> go{false};
    // Both threads wait for go, so neither gets far ahead while the other is still being created.
    // The round limit turns a CPU that never reaches kDone into a failed check instead of an
    // endless test.
    auto count = [&go](EmuCpu* c) {
        while (!go.load()) {
        }
        for (u32 round = 0; round < 10000 && static_cast<u32>(c->rip()) != kDone; ++round) {
            // Registers and IP live in the EmuCpu, so a new engine in each round carries on where
            // the last one stopped.
            EmuEngine engine(c);
            execEngineRun(&engine, 5000);
        }
    };
    std::thread a(count, &cpu);
    std::thread b(count, &other);
    go.store(true);
    // Both threads must have ended before the registers are read and before the second CPU is
    // destroyed.
    a.join();
    b.join();
    EXPECT_EQ(static_cast<u32>(cpu.rip()), kDone);
    EXPECT_EQ(static_cast<u32>(other.rip()), kDone);
    // 120000 additions of 0x800 make 0x0EA60000, so the qword must end at 0x000000020EA50000. Each
    // lost increment would leave it 0x800 short, and a lost carry would show in the high half.
    EXPECT_EQ(get64(kData + 0x80), kStart + 2ull * kLoops * 0x800);
    EXPECT_EQ(stops, 0u);
    EXPECT_TRUE(raised().empty());
    emuCpuDestroy(&other);
}

TEST_F(LockedTest, Cmpxchg8bWritesThroughPagingAsTheProcessorDoes) {
    // Two-level tables: code identity-mapped, data page 0x20000 writable at
    // frame 0x60000, page 0x21000 read-only at frame 0x61000; CR0.WP on.
    struct Case {
        const char* what;
        u32 linear;
        bool match;
        bool faults;
    };
    const Case cases[] = {
        {"writable, equal", 0x20040, true, false},
        {"writable, different", 0x20040, false, false},
        {"read-only, equal", 0x21040, true, true},
        {"read-only, different", 0x21040, false, true},
    };
    constexpr u64 kDir = 0x40000, kTable = 0x41000;
    constexpr u64 kOld = 0x0000000100000002ull, kNew = 0x0000000300000004ull;
    // The plain and the locked encoding must give the same results in every case below.
    for (const std::vector<u8>& form : {std::vector<u8>{0xF0, 0x0F, 0xC7, 0x0E}, std::vector<u8>{0x0F, 0xC7, 0x0E}}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (form.size() == 4 ? ", locked" : ""));
            raised().clear();
            protectedMode();
            // The entries are written again in each pass, which also clears accessed and dirty
            // bits left by the previous one. 7 is present, writable and user; 5 lacks writable.
            put32(kDir, static_cast<u32>(kTable) | 7);
            put32(kTable + 0x10 * 4, 0x10000 | 7);
            put32(kTable + 0x20 * 4, 0x60000 | 7);
            put32(kTable + 0x21 * 4, 0x61000 | 5);
            // Paging, write protect and protected mode are on. Without write protect, ring-0 code
            // could write the read-only page and the fault cases would not fault.
            cpu.cr0 = 0x80010011;
            cpu.cr3 = kDir;
            cpu.mode = kEmuModePaged;
            // A zero base makes ESI the linear address itself.
            setSeg(&cpu.ds, 0, 0x10, true);
            // Linear 0x20040 maps to 0x60040 and 0x21040 to 0x61040.
            const u64 frame = (c.linear & 0x1000 ? 0x61000 : 0x60000) + (c.linear & 0xFFF);
            put64(frame, kOld);
            const u64 expected = c.match ? kOld : kOld + 1;
            cpu.gpr(kGuestRax) = static_cast<u32>(expected);
            cpu.gpr(kGuestRdx) = static_cast<u32>(expected >> 32);
            cpu.gpr(kGuestRbx) = static_cast<u32>(kNew);
            cpu.gpr(kGuestRcx) = static_cast<u32>(kNew >> 32);
            cpu.gpr(kGuestRsi) = c.linear;
            cpu.eflags = 2;
            exec(form);
            const u32 pte = get32(kTable + (c.linear >> 12) * 4);
            // CMPXCHG8B performs its write even when the comparison fails, by storing the old
            // value back, so the read-only page faults in both cases.
            if (c.faults) {
                ASSERT_EQ(raised().size(), 1u);
                EXPECT_EQ(raised()[0].vector, kVectorPageFault);
                // No user bit is expected, because the access comes from ring 0.
                EXPECT_EQ(raised()[0].errorCode, kPfPresent | kPfWrite);
                EXPECT_EQ(cpu.cr2, c.linear);
                EXPECT_EQ(ip(), 0u);
                EXPECT_EQ(get64(frame), kOld);
                // The fault must leave no trace, so that the instruction can be restarted: EDX:EAX
                // still holds the comparand, even where it differed from memory.
                EXPECT_EQ(static_cast<u64>(reg(kGuestRdx)) << 32 | reg(kGuestRax), expected);
                EXPECT_EQ(pte & kPteDirty, 0u);
                continue;
            }
            EXPECT_TRUE(raised().empty());
            EXPECT_EQ(ip(), form.size());
            EXPECT_EQ(get64(frame), c.match ? kNew : kOld);
            EXPECT_EQ((cpu.eflags & kFlagZf) != 0, c.match);
            EXPECT_EQ(static_cast<u64>(reg(kGuestRdx)) << 32 | reg(kGuestRax), kOld);
            // Written either way, so the page is dirty either way.
            EXPECT_EQ(pte & (kPteAccessed | kPteDirty), kPteAccessed | kPteDirty);
        }
    }
    EXPECT_EQ(stops, 0u);
}

}  // namespace
