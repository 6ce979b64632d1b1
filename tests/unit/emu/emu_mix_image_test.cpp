// The instruction-mix image (tests/guests/emumix.S) run in the emulator from
// its Multiboot entry: it loads its own GDT, drops to real mode, takes its
// own INT 0x60 there, returns to protected mode and prints its checksum on
// COM1. The boot test emumix_qemu reads the same line from QEMU's CPU.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "emu/emu_engine.h"
#include "emu/emu_insn.h"
#include "tests/unit/emu/emu_fixture.h"

namespace {

constexpr u64 kImageBase = 0x10000;
constexpr u16 kCom1 = 0x3F8;
constexpr char kExpected[] = "EMUMIX CHECKSUM 930EFC13\n";

struct Serial {
    std::string text;
    std::vector<u16> otherPorts;
};

u32 serialPort(void* context, EmuCpu*, u16 port, u32, bool write, u32* value) {
    Serial* serial = static_cast<Serial*>(context);
    if (port == kCom1 && write) {
        serial->text.push_back(static_cast<char>(*value & 0xFF));
    } else if (port == kCom1 + 5 && !write) {
        *value = 0x20;  // transmitter empty
    } else {
        serial->otherPorts.push_back(port);
    }
    return 0;
}

class EmuMixImageTest : public EmuGuestTest {
protected:
    void SetUp() override {
        EmuGuestTest::SetUp();
        emuSetExecHooks(emuInstructionHooks());
    }
    // What a Multiboot loader leaves: flat 32-bit segments, PE, IF clear.
    void multibootEntry(u32 entry) {
        cpu.cr0 = 0x11;
        cpu.mode = kEmuModeProtected;
        for (EmuSegCache* s : {&cpu.cs, &cpu.ds, &cpu.es, &cpu.ss, &cpu.fs, &cpu.gs}) {
            s->base = 0;
            s->limit = s->effLimit = 0xFFFFFFFF;
            s->defaultBig = 1;
            s->present = 1;
            s->loaded = 1;
            s->selector = s->visibleSelector = s == &cpu.cs ? 0x08 : 0x10;
        }
        cpu.eflags = 2;
        cpu.rip() = entry;
    }
};

TEST_F(EmuMixImageTest, PrintsTheChecksumQemuPrints) {
    const std::vector<u8> image = readHostFile(QV_EMUMIX_BIN);
    ASSERT_GT(image.size(), 64u) << QV_EMUMIX_BIN;
    sim().writeBytes(kImageBase, image.data(), image.size());
    // The Multiboot header is the image's first word; the ELF's entry
    // follows it.
    ASSERT_EQ(get32(kImageBase), 0x1BADB002u);
    multibootEntry(static_cast<u32>(kImageBase + 12));
    Serial serial;
    cpu.portAccess = serialPort;
    cpu.portContext = &serial;

    // Runs end at each mode change the image makes; the line ends the test.
    for (u32 i = 0; i < 64 && serial.text.find('\n') == std::string::npos && stops == 0; ++i) {
        EmuEngine engine(&cpu);
        execEngineRun(&engine, 200000);
    }
    EXPECT_EQ(stops, 0u);
    EXPECT_EQ(serial.text, kExpected);
    EXPECT_TRUE(serial.otherPorts.empty());
    // It ends in protected mode, where it started.
    EXPECT_EQ(cpu.mode, static_cast<u32>(kEmuModeProtected));
    EXPECT_EQ(cpu.cs.visibleSelector, 0x08u);
}

}  // namespace
