// The run's code page: code is read from guest memory once per line and
// run, yet a change of the code or of the memory view through the checked
// layer is seen at the next fetch.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "tests/unit/emu/emu_insn_fixture.h"

namespace {

// Real mode at CS base kCode: BX counts the passes through offset 0, whose
// byte the pass at `patch` rewrites to 41 (INC CX) through CS; the second
// pass must see the new byte.
//   00: 43                 inc bx            (41 inc cx once rewritten)
//   01: 83 F9 01           cmp cx, 1
//   04: 74 08              je 0E
//   06: 2E C6 06 00 00 41  mov byte [cs:0], 41
//   0C: EB F2              jmp 00
//   0E: EB FE              jmp 0E
const std::vector<u8> kRewritesItself = {0x43, 0x83, 0xF9, 0x01, 0x74, 0x08, 0x2E, 0xC6,
                                         0x06, 0x00, 0x00, 0x41, 0xEB, 0xF2, 0xEB, 0xFE};

// A loop of the benchmark's kind: OUT 0x80 then back to the start, CX
// times.
//   00: E6 80     out 0x80, al
//   02: 49        dec cx
//   03: 75 FB     jnz 00
//   05: EB FE     jmp 05
const std::vector<u8> kOutLoop = {0xE6, 0x80, 0x49, 0x75, 0xFB, 0xEB, 0xFE};

// What the port hook does at each OUT 0x80.
struct Ports {
    GuestMemory* gm = nullptr;
    u32 outs = 0;
    u32 patchAt = 0;  // the OUT (1-based) at which the hook acts; 0 never
    enum { kWriteCode, kDropCodeWindow, kRenewView, kDropDataPage } action = kWriteCode;
};
Ports gPorts;

class EmuCodePageTest : public EmuInsnTest {
protected:
    void SetUp() override {
        EmuInsnTest::SetUp();
        gPorts = {};
        gPorts.gm = &gm;
        cpu.portAccess = port;
        cpu.portContext = &gPorts;
    }
    static u32 port(void* context, EmuCpu*, u16, u32, bool write, u32*) {
        Ports* p = static_cast<Ports*>(context);
        if (!write || ++p->outs != p->patchAt) return 0;
        if (p->action == Ports::kWriteCode) {
            // The hypervisor puts code where the loop's DEC CX was: INC BX.
            const u8 incBx = 0x43;
            return gmWrite(p->gm, EmuInsnTest::kCode + 2, &incBx, 1);
        }
        gmInit(p->gm, nullptr);
        // The same memory again, as a new view.
        if (p->action == Ports::kRenewView) return gmAddWindow(p->gm, 0, 0, kOsMemEnd);
        // The view keeps the code's page and loses the one after it.
        if (p->action == Ports::kDropDataPage) return gmAddWindow(p->gm, 0, 0, EmuInsnTest::kCode + 0x1000);
        // The view loses the page the code runs in.
        return gmAddWindow(p->gm, 0, 0, EmuInsnTest::kCode);
    }
    // A loop of ten turns whose second OUT took a page from the view: the
    // OS stopped at the third turn's first instruction, nothing outside its
    // memory touched.
    void expectStoppedAtTheThirdTurn() {
        EXPECT_EQ(run(100), kEmuEvStop);
        EXPECT_EQ(stops, 1u);
        EXPECT_EQ(gPorts.outs, 2u);
        EXPECT_EQ(reg(kGuestRcx), 8u);
        EXPECT_EQ(ip(), 0u);
        EXPECT_TRUE(outside.empty());
    }
};

TEST_F(EmuCodePageTest, CodeTheGuestRewritesInItsOwnPageRunsAtTheNextFetch) {
    code(kRewritesItself);
    run(20);
    EXPECT_EQ(reg(kGuestRbx), 1u) << "the old byte ran a second time";
    EXPECT_EQ(reg(kGuestRcx), 1u);
    EXPECT_EQ(ip(), 0x0Eu);
    EXPECT_EQ(get8(kCode), 0x41u);
    EXPECT_TRUE(raised().empty());
}

// Real mode: each of two passes jumps to a slot byte S (NOP at first)
// and then rewrites it to INC CX; the second pass must run the new byte,
// wherever S lies in the page: in the bytes fetched with the jump, in
// another line, in the page's last 16 bytes.
//   00:    43                 inc bx
//   01:    E9 rel16           jmp S
//   S:     90                 nop (41 inc cx once rewritten)
//   S+1:   2E C6 06 S 41      mov byte [cs:S], 41
//   S+7:   83 FB 02           cmp bx, 2
//   S+10:  0F 85 rel16        jne 00
//   S+14:  EB FE              jmp S+14
std::vector<u8> slotProgram(u16 slot) {
    std::vector<u8> b(slot + 16u, 0x90);
    const u16 toSlot = static_cast<u16>(slot - 4);
    const u16 back = static_cast<u16>(-(slot + 14));
    const u8 head[] = {0x43, 0xE9, static_cast<u8>(toSlot), static_cast<u8>(toSlot >> 8)};
    const u8 body[] = {0x90, 0x2E, 0xC6, 0x06, static_cast<u8>(slot), static_cast<u8>(slot >> 8), 0x41, 0x83,
                       0xFB, 0x02, 0x0F, 0x85, static_cast<u8>(back), static_cast<u8>(back >> 8), 0xEB, 0xFE};
    std::copy(head, head + sizeof head, b.begin());
    std::copy(body, body + sizeof body, b.begin() + slot);
    return b;
}

TEST_F(EmuCodePageTest, AJumpToCodeTheGuestRewroteRunsTheNewByte) {
    for (u16 slot : {u16{0x004}, u16{0x040}, u16{0xFF0}}) {
        SCOPED_TRACE(slot);
        reg(kGuestRbx) = 0;
        reg(kGuestRcx) = 0;
        cpu.rip() = 0;
        code(slotProgram(slot));
        run(40);
        EXPECT_EQ(reg(kGuestRbx), 2u);
        EXPECT_EQ(reg(kGuestRcx), 1u) << "the NOP ran again after the jump";
        EXPECT_EQ(ip(), slot + 14u);
        EXPECT_TRUE(raised().empty());
    }
}

TEST_F(EmuCodePageTest, TheGuestsWritesBesideTheCodePageKeepItAcrossJumps) {
    //   00: 2E A2 00 20   mov [cs:0x2000], al   (the next page but one)
    //   04: 49            dec cx
    //   05: 75 F9         jnz 00
    //   07: EB FE         jmp 07
    code({0x2E, 0xA2, 0x00, 0x20, 0x49, 0x75, 0xF9, 0xEB, 0xFE});
    reg(kGuestRax) = 0x5A;
    reg(kGuestRcx) = 100;
    u64 codeReads = 0;
    sim().onPhysRead = [&](u64 a, u64 n) {
        if (a < kCode + 0x1000 && a + n > kCode) codeReads += n;
    };
    run(301);
    EXPECT_EQ(reg(kGuestRcx), 0u);
    EXPECT_EQ(ip(), 7u);
    EXPECT_EQ(get8(kCode + 0x2000), 0x5Au);
    EXPECT_EQ(codeReads, kEmuCodeLineBytes);
}

TEST_F(EmuCodePageTest, ANewViewBetweenTwoJumpsInThePageFetchesTheCodeAgain) {
    code(kOutLoop);
    reg(kGuestRcx) = 10;
    gPorts.patchAt = 2;
    gPorts.action = Ports::kRenewView;
    u64 codeReads = 0;
    sim().onPhysRead = [&](u64 a, u64 n) {
        if (a < kCode + 0x1000 && a + n > kCode) codeReads += n;
    };
    run(31);
    EXPECT_EQ(gPorts.outs, 10u);
    EXPECT_EQ(reg(kGuestRcx), 0u);
    EXPECT_EQ(ip(), 5u);
    EXPECT_EQ(stops, 0u);
    // The line once for the first view and once for the second.
    EXPECT_EQ(codeReads, 2 * kEmuCodeLineBytes);
}

TEST_F(EmuCodePageTest, ALoopsCodeIsReadFromGuestMemoryOncePerRun) {
    code(kOutLoop);
    reg(kGuestRcx) = 100;
    u64 codeReads = 0;
    sim().onPhysRead = [&](u64 a, u64 n) {
        if (a < kCode + 0x1000 && a + n > kCode) codeReads += n;
    };
    run(301);
    EXPECT_EQ(gPorts.outs, 100u);
    EXPECT_EQ(reg(kGuestRcx), 0u);
    EXPECT_EQ(ip(), 5u);
    // One line, however often the loop jumped back.
    EXPECT_EQ(codeReads, kEmuCodeLineBytes);
}

TEST_F(EmuCodePageTest, CodeTheHypervisorWritesDuringTheRunRunsAtTheNextFetch) {
    code(kOutLoop);
    reg(kGuestRcx) = 3;
    gPorts.patchAt = 1;
    gPorts.action = Ports::kWriteCode;
    run(8);
    // OUT; DEC CX and JNZ from the bytes at hand; after the jump OUT,
    // INC BX (the new byte), JNZ on BX's flags, OUT, INC BX.
    EXPECT_EQ(get8(kCode + 2), 0x43u);
    EXPECT_EQ(reg(kGuestRcx), 2u) << "the old DEC CX ran after the jump";
    EXPECT_EQ(reg(kGuestRbx), 2u);
    EXPECT_EQ(gPorts.outs, 3u);
}

TEST_F(EmuCodePageTest, AFetchFromAPageTheViewNoLongerHoldsIsRefused) {
    code(kOutLoop);
    reg(kGuestRcx) = 10;
    gPorts.patchAt = 2;
    gPorts.action = Ports::kDropCodeWindow;
    // The second OUT ended with its DEC CX and JNZ in the bytes at hand;
    // the jump back fetched again and found the page gone.
    expectStoppedAtTheThirdTurn();
}

// The guest's writes into the page it runs from, through DS and through
// the stack (the boot-sector layout: the stack below the code in its
// page), re-read only the lines they overlap: the loop's own line is read
// once per run however often the write lands beside it.
TEST_F(EmuCodePageTest, WritesIntoTheCodePageRereadOnlyTheLinesTheyOverlap) {
    struct Case {
        const char* name;
        std::vector<u8> program;  // a loop of CX turns ending in JMP $ at `end`
        u32 end;
    };
    const Case cases[] = {
        //   00: 2E A2 00 08   mov [cs:0x800], al
        //   04: 49            dec cx
        //   05: 75 F9         jnz 00
        //   07: EB FE         jmp 07
        {"a data write", {0x2E, 0xA2, 0x00, 0x08, 0x49, 0x75, 0xF9, 0xEB, 0xFE}, 7},
        //   00: 50            push ax   (SS:SP in the code page)
        //   01: 5A            pop dx
        //   02: 49            dec cx
        //   03: 75 FB         jnz 00
        //   05: EB FE         jmp 05
        {"a push", {0x50, 0x5A, 0x49, 0x75, 0xFB, 0xEB, 0xFE}, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cpu.rip() = 0;
        setSeg(&cpu.ss, kCode, 0x1000, false);
        reg(kGuestRsp) = 0x800;
        reg(kGuestRax) = 0x5A;
        reg(kGuestRcx) = 100;
        code(c.program);
        u64 lineReads = 0;
        sim().onPhysRead = [&](u64 a, u64 n) {
            if (a < kCode + kEmuCodeLineBytes && a + n > kCode) lineReads += n;
        };
        run(100 * 4 + 1);
        EXPECT_EQ(reg(kGuestRcx), 0u);
        EXPECT_EQ(ip(), c.end);
        EXPECT_EQ(stops, 0u);
        EXPECT_EQ(lineReads, kEmuCodeLineBytes) << "a write beside the code dropped the whole page";
    }
    EXPECT_EQ(get8(kCode + 0x800), 0x5Au);
    EXPECT_EQ(get8(kCode + 0x7FE), 0x5Au);
}

// A write into the bytes the fetch already holds ahead of IP, without a
// jump between: the next instruction is the new one, in the bytes at hand
// and beyond them in the same line and the next.
TEST_F(EmuCodePageTest, AWriteIntoTheBytesAheadRunsTheNewInstruction) {
    for (u16 slot : {u16{0x06}, u16{0x30}, u16{0x40}}) {
        SCOPED_TRACE(slot);
        //   00: 2E C6 06 S 41   mov byte [cs:S], 41   (INC CX)
        //   06: 90 ...          NOPs up to S, then S: 90 (41 once rewritten)
        //   S+1: EB FE          jmp $
        std::vector<u8> b(slot + 3u, 0x90);
        const u8 head[] = {0x2E, 0xC6, 0x06, static_cast<u8>(slot), 0x00, 0x41};
        std::copy(head, head + sizeof head, b.begin());
        b[slot + 1u] = 0xEB;
        b[slot + 2u] = 0xFE;
        cpu.rip() = 0;
        reg(kGuestRcx) = 0;
        code(b);
        run(1 + (slot - 6u) + 1 + 2);
        EXPECT_EQ(reg(kGuestRcx), 1u) << "the NOP held in the fetched bytes ran";
        EXPECT_EQ(ip(), slot + 1u);
    }
}

// A data page whose window the run keeps open leaves the view between two
// reads: the next read is refused and stops the OS instead of reaching the
// page through the old window.
TEST_F(EmuCodePageTest, ADataPageTheViewNoLongerHoldsIsNotReachedThroughTheKeptWindow) {
    //   00: 2E A0 00 10   mov al, [cs:0x1000]   (the next page)
    //   04: E6 80         out 0x80, al          (the second one drops that page)
    //   06: 49            dec cx
    //   07: 75 F7         jnz 00
    //   09: EB FE         jmp 09
    code({0x2E, 0xA0, 0x00, 0x10, 0xE6, 0x80, 0x49, 0x75, 0xF7, 0xEB, 0xFE});
    put8(kCode + 0x1000, 0x77);
    reg(kGuestRcx) = 10;
    gPorts.patchAt = 2;
    gPorts.action = Ports::kDropDataPage;
    expectStoppedAtTheThirdTurn();
}

}  // namespace
