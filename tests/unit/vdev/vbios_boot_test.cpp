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
    ASSERT_EQ(vb.start(), 0u);
    u32 steps = 0;
    const BootOutcome out = runEmulator(&cpu, &vb, &host, &steps);
    ErrRecord rec{};
    errCopyLast(&rec);
    ASSERT_EQ(stops, 0u) << "error " << rec.code << " at " << std::hex << rec.location << " " << rec.detail[0] << " "
                         << rec.detail[1] << " " << rec.detail[2] << ", after " << steps << " instructions at " << std::hex << cpu.cs.selector << ":"
                         << cpu.rip();
    ASSERT_TRUE(out.reachedEntry) << "after " << steps << " instructions at "
                                  << std::hex << cpu.cs.selector << ":" << cpu.rip();
    EXPECT_EQ(out.entryLinear, kEntry);
    EXPECT_EQ(out.entryDl, 0x80u);
    EXPECT_EQ(out.entryAx, 0xAA55u);
    ASSERT_TRUE(out.spun) << "after " << steps << " instructions at " << std::hex << cpu.cs.selector << ":"
                          << cpu.rip() << ", " << std::dec << out.calls.size() << " disk calls";

    const std::vector<std::string> rows = {"Quorvane 1.0 test", "Third line", "Loading operating system from HDD0 PT1...",
                                           "Starting operating system.", ""};
    EXPECT_EQ(out.rows, rows);

    // The boot: geometry, extensions, the MBR and the partition's first
    // sector; then the 20-sector read in chunks of 8, 8 and 4.
    const std::vector<DiskCall> calls = {
        {0x08, 0, 0, 0, 0},          {0x41, 0, 0, 0, 0},          {0x48, 0, 0, 0x0800, 0},
        {0x42, 1, 0, 0x07C0, 0},     {0x42, 1, kPartitionLba, 0x07C0, 0},
        {0x02, 8, 1, 0x1000, 0x0000}, {0x02, 8, 9, 0x1000, 0x1000}, {0x02, 4, 17, 0x1000, 0x2000},
    };
    std::string seen;
    for (const DiskCall& c : out.calls)
        seen += " {" + std::to_string(c.ah) + "," + std::to_string(c.count) + "," + std::to_string(c.lba) + "," +
                std::to_string(c.segment) + ":" + std::to_string(c.offset) + "}";
    ASSERT_EQ(out.calls.size(), calls.size()) << seen;
    for (size_t i = 0; i < calls.size(); ++i) EXPECT_TRUE(out.calls[i] == calls[i]) << "call " << i;
    EXPECT_EQ(out.readAx >> 8, 0u);
    EXPECT_EQ(out.readFlags & kVbiosCf, 0u);
    for (u32 s = 0; s < 20; ++s) EXPECT_EQ(out.readData[s * 512 + 7], s + 1) << "sector " << s + 1;

    // INT 15h E820 gave the hypervisor's map, entry by entry.
    ASSERT_EQ(out.e820Entries, vb.e820Count());
    for (u32 i = 0; i < vb.e820Count(); ++i)
        EXPECT_EQ(std::memcmp(out.e820Dump.data() + 20 * i, &vb.e820()[i], 20), 0) << "entry " << i;

    // INT 10h went the 16-bit way; without the real video BIOS the
    // hypervisor answers it with cleared registers and CF set.
    EXPECT_EQ(out.videoAx, 0u);
    EXPECT_EQ(out.videoBx, 0u);
    EXPECT_EQ(out.videoFlags & kVbiosCf, kVbiosCf);
}

}  // namespace
