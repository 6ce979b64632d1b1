// Both BIOS images run in the emulator from F000:FFF0 against the
// hypervisor's service port and a fake disk: POST, the banner, the boot of
// the first partition and the boot sector's INT 13h and INT 15h calls.
#include <gtest/gtest.h>

#include <string>

#include "emu/emu_insn.h"
#include "kernel/error.h"
#include "tests/unit/vdev/vbios_boot_fixture.h"

using namespace vbios_boot;

namespace {

// Shared set-up for both images' boots: the base fixture supplies the CPU and the simulated
// machine, and gm maps guest address 0 to kHostBase. Helpers take guest addresses, so 0x7C00 lands
// at host 0x10007C00.
class VbiosBootTest : public EmuGuestTest {
protected:
    void SetUp() override {
        EmuGuestTest::SetUp();
        emuSetExecHooks(emuInstructionHooks());
        guestView(&gm);
        // The guest lives above the base fixture's OS memory.
        sim().onPhysRead = nullptr;
        sim().onPhysWrite = nullptr;
    }
};

TEST_F(VbiosBootTest, PostBootsThePartitionAndServesItsCalls) {
    loadImages(&gm);
    BootHost host(&gm);
    Vbios vb(&host, nullptr, nullptr, nullptr, nullptr);
    // The service must be started before the CPU runs, because emuPort hands port accesses
    // straight to it, and its E820 map is compared below.
    ASSERT_EQ(vb.start(), 0u);
    u32 steps = 0;
    // The run also returns on a fault, a reported boot failure or a spent budget, so the
    // assertions below first establish how far it got.
    const BootOutcome out = runEmulator(&cpu, &vb, &host, &steps);
    ErrRecord rec{};
    errCopyLast(&rec);
    ASSERT_EQ(stops, 0u) << "error " << rec.code << " at " << std::hex << rec.location << " " << rec.detail[0] << " "
                         << rec.detail[1] << " " << rec.detail[2] << ", after " << steps << " instructions at "
                         << std::hex << cpu.cs.selector << ":" << cpu.rip();
    ASSERT_TRUE(out.reachedEntry) << "after " << steps << " instructions at " << std::hex << cpu.cs.selector << ":"
                                  << cpu.rip();
    // The address is linear, CS base plus IP, so 0000:7C00 and 07C0:0000 would both match.
    EXPECT_EQ(out.entryLinear, kEntry);
    // DL and AX were sampled before the boot sector's first instruction. That matters because the
    // sector clears AX and loads DX with 0x0080 itself.
    EXPECT_EQ(out.entryDl, 0x80u);
    EXPECT_EQ(out.entryAx, 0xAA55u);
    ASSERT_TRUE(out.spun) << "after " << steps << " instructions at " << std::hex << cpu.cs.selector << ":" << cpu.rip()
                          << ", " << std::dec << out.calls.size() << " disk calls";

    // Row one joins the product and version from BootHost::banners, and HDD0 PT1 comes from
    // bootSelection. Trailing blanks and zero bytes are trimmed, so an untouched row compares as
    // an empty string.
    const std::vector<std::string> rows = {"Quorvane 1.0 test",
                                           "Third line",
                                           "Loading operating system from HDD0 PT1...",
                                           "Starting operating system.",
                                           "",
                                           "",
                                           "",
                                           ""};
    EXPECT_EQ(out.rows, rows);

    // The boot: geometry, extensions, the MBR and the partition's first
    // sector; then the 20-sector read in chunks of 8, 8 and 4.
    const std::vector<DiskCall> calls = {
        {0x08, 0, 0, 0, 0},
        {0x41, 0, 0, 0, 0},
        {0x48, 0, 0, 0x0800, 0},
        {0x42, 1, 0, 0x07C0, 0},
        {0x42, 1, kPartitionLba, 0x07C0, 0},
        {0x02, 8, 1, 0x1000, 0x0000},
        {0x02, 8, 9, 0x1000, 0x1000},
        {0x02, 4, 17, 0x1000, 0x2000},
    };
    // The failure text is decimal: the read of the partition's first sector shows as
    // {66,1,63,1984:0}, that is AH 0x42, one sector, LBA 63, 07C0:0000.
    std::string seen;
    for (const DiskCall& c : out.calls)
        seen += " {" + std::to_string(c.ah) + "," + std::to_string(c.count) + "," + std::to_string(c.lba) + "," +
                std::to_string(c.segment) + ":" + std::to_string(c.offset) + "}";
    // The sizes must match before the loop, which indexes out.calls by the length of the expected
    // list.
    ASSERT_EQ(out.calls.size(), calls.size()) << seen;
    for (size_t i = 0; i < calls.size(); ++i) EXPECT_TRUE(out.calls[i] == calls[i]) << "call " << i;
    EXPECT_EQ(out.readAx >> 8, 0u);
    EXPECT_EQ(out.readFlags & kVbiosCf, 0u);
    // CHS 0/0/2 is LBA 1, and the host filled each sector from 1 to 20 with its own number. Index
    // 8, the first sector of the second chunk, must therefore hold 9; a chunk stored at a wrong
    // offset would show here.
    for (u32 s = 0; s < 20; ++s) EXPECT_EQ(out.readData[s * 512 + 7], s + 1) << "sector " << s + 1;

    // INT 15h E820 gave the hypervisor's map, entry by entry.
    ASSERT_EQ(out.e820Entries, vb.e820Count());
    // The boot sector offers 24 bytes but advances DI by 20, hence the stride. collect keeps 160
    // bytes of the dump, eight entries; a longer map needs more room there.
    for (u32 i = 0; i < vb.e820Count(); ++i)
        EXPECT_EQ(std::memcmp(out.e820Dump.data() + 20 * i, &vb.e820()[i], 20), 0) << "entry " << i;

    // INT 10h went the 16-bit way; without the real video BIOS the
    // hypervisor answers it with cleared registers and CF set.
    EXPECT_EQ(out.videoAx, 0u);
    // The boot sector put 0x1234 in BX before the call, so zero is the answer and not a leftover.
    EXPECT_EQ(out.videoBx, 0u);
    EXPECT_EQ(out.videoFlags & kVbiosCf, kVbiosCf);
}

// INT 15h AX=E820h after the boot, from code at 0000:0600.
TEST_F(VbiosBootTest, E820CallsAfterTheBoot) {
    loadImages(&gm);
    BootHost host(&gm);
    Vbios vb(&host, nullptr, nullptr, nullptr, nullptr);
    ASSERT_EQ(vb.start(), 0u);
    u32 steps = 0;
    // The boot has to finish first: loadImages fills only the two image segments, so the INT 15h
    // vector in low memory is set up during the run.
    ASSERT_TRUE(runEmulator(&cpu, &vb, &host, &steps).spun);
    const u32 last = vb.e820Count() - 1;
    // EBX goes in as the entry index and comes back as the next one, or 0 after the last; ECX
    // returns the bytes stored. The first case turns EBX 0, ECX 24 into 1 and 20. Refusals set CF,
    // zero ECX and keep EBX, while a missing signature leaves all three registers as they were.
    struct Case {
        const char* name;
        u32 edx, ebx, ecx;
        u32 outEax, outEbx, outEcx;
        bool cf;
    } cases[] = {
        {"first entry", 0x534D4150, 0, 24, 0x534D4150, 1, 20, false},
        {"last entry ends the walk", 0x534D4150, last, 20, 0x534D4150, 0, 20, false},
        {"buffer of 19 bytes", 0x534D4150, 0, 19, 0x534D4150, 0, 0, true},
        {"past the last entry", 0x534D4150, last + 1, 24, 0x534D4150, last + 1, 0, true},
        {"no SMAP signature", 0x12345678, 0, 24, 0xE820, 0, 24, false},
    };
    const u8 code[4] = {0xCD, 0x15, 0xEB, 0xFE};  // int 0x15; jmp $
    put(&gm, 0x600, code, sizeof code);
    for (const Case& c : cases) {
        // Selector and cached base are set together, since the emulated CPU holds them separately
        // and the last case or the boot may have left others.
        cpu.cs.selector = cpu.cs.visibleSelector = 0;
        cpu.cs.base = 0;
        for (EmuSegCache* sg : {&cpu.ds, &cpu.es, &cpu.ss}) {
            sg->selector = sg->visibleSelector = 0;
            sg->base = 0;
        }
        cpu.rip() = 0x600;
        cpu.gpr(kGuestRsp) = 0x7000;
        cpu.gpr(kGuestRax) = 0xE820;
        cpu.gpr(kGuestRdx) = c.edx;
        cpu.gpr(kGuestRbx) = c.ebx;
        cpu.gpr(kGuestRcx) = c.ecx;
        cpu.gpr(kGuestRdi) = 0x4000;
        // Only the fixed bit 1 is set, so CF starts clear and a set CF afterwards comes from the
        // call.
        cpu.eflags = 2;
        EmuEngine engine(&cpu);
        // The INT takes two bytes, so a return lands on 0x602. The base is tested too, because a
        // handler in another segment may pass the same offset; the step limit ends a call that
        // does not return.
        for (u32 n = 0; n < 100000 && !(cpu.cs.base == 0 && cpu.rip() == 0x602); ++n) execEngineRun(&engine, 1);
        ASSERT_EQ(cpu.rip(), 0x602u) << c.name;
        EXPECT_EQ(cpu.gpr(kGuestRax) & 0xFFFFFFFF, c.outEax) << c.name;
        EXPECT_EQ(cpu.gpr(kGuestRbx) & 0xFFFFFFFF, c.outEbx) << c.name;
        EXPECT_EQ(cpu.gpr(kGuestRcx) & 0xFFFFFFFF, c.outEcx) << c.name;
        EXPECT_EQ((cpu.eflags & 1) != 0, c.cf) << c.name;
    }
}

// What the boot shows and does for a partition type that is not accepted
// and for a quiet OS, and the lines the hypervisor's log gets of it (a quiet
// OS's too).
TEST_F(VbiosBootTest, BootOutcomes) {
    const std::vector<std::string> booted = {"Quorvane 1.0 test", "Third line",
                                             "Loading operating system from HDD0 PT1...", "Starting operating system."};
    struct Case {
        const char* name;
        u8 partitionType;
        bool quiet;
        bool boots;
        std::vector<std::string> rows;
        // Rows always number eight, blanks included, while messages hold just the reported lines:
        // the refused type gives eight rows and five messages.
        std::vector<std::string> messages;
    } cases[] = {
        {"type 0x42 is not accepted",
         0x42,
         false,
         false,
         {"Quorvane 1.0 test", "Third line", "Loading operating system from HDD0 PT1...", "",
          "Operating system on HDD0 PT1 not found (error 3).", "",
          "NOTE: This does not affect other operating systems.", ""},
         {"Quorvane 1.0 test", "Third line", "Loading operating system from HDD0 PT1...",
          "Operating system on HDD0 PT1 not found (error 3).", "NOTE: This does not affect other operating systems."}},
        {"type 0x83 is",
         0x83,
         false,
         true,
         {"Quorvane 1.0 test", "Third line", "Loading operating system from HDD0 PT1...", "Starting operating system.",
          "", "", "", ""},
         booted},
        {"a quiet OS shows nothing and boots", 0x0C, true, true, {"", "", "", "", "", "", "", ""}, booted},
    };
    for (const Case& c : cases) {
        // Each case boots afresh, with the images loaded after the reset and a new host and
        // service; runEmulator resets the CPU.
        sim().reset();
        loadImages(&gm);
        BootHost host(&gm);
        // Only the type byte in the partition entry changes. The boot sector at LBA 63 stays
        // valid, so a refusal rests on the type alone.
        host.setPartitionType(c.partitionType);
        host.quietBoot = c.quiet;
        Vbios vb(&host, nullptr, nullptr, nullptr, nullptr);
        ASSERT_EQ(vb.start(), 0u);
        u32 steps = 0;
        const BootOutcome out = runEmulator(&cpu, &vb, &host, &steps);
        EXPECT_EQ(out.reachedEntry, c.boots) << c.name;
        EXPECT_EQ(out.spun, c.boots) << c.name;
        // bootFailedStop counts its calls and runEmulator leaves its loop once the count is
        // nonzero, so a refused boot ends there instead of using up the budget.
        EXPECT_EQ(host.bootFailed, c.boots ? 0u : 1u) << c.name;
        EXPECT_EQ(out.rows, c.rows) << c.name;
        EXPECT_EQ(host.messages, c.messages) << c.name;
    }
}

}  // namespace
