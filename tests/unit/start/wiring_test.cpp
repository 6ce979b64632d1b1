// The hook tables as start-up fills them, against the real modules on the
// simulated machine: the I/O APIC takes the interrupt modes of the COM ports
// that the ACPI namespace fixture lists.
#include "start/wiring.h"

#include <gtest/gtest.h>

#include <vector>

#include "cpu/apic.h"
#include "cpu/interrupts.h"
#include "cpu/ioapic.h"
#include "emu/emu_insn.h"
#include "emu/emu_interrupt.h"
#include "cpu/irq_owners.h"
#include "kernel/msr.h"
#include "platform/cmos.h"
#include "tests/unit/cpu/apic_model.h"
#include "tests/unit/platform/acpica_host.h"
#include "vmm/mmio_decoder.h"

namespace {

constexpr u8 kVector = 0x80;
constexpr u64 kModeBits = kIoApicPinActiveLow | kIoApicPinLevel;
constexpr u16 kComBases[] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};

class IoApicWiringTest : public AcpicaTest {
protected:
    LocalApicModel lapic;
    IoApicModel ioapic;

    void SetUp() override {
        AcpicaTest::SetUp();
        intResetState();
        apicResetState();
        ioApicResetState();
        memReset();
        memSetMap(makeList({{0, kMemTailSize, kMemTypeUnlisted}}));
        lapic.attach();
        lapic.regs[kApicRegVersion] = 5u << kApicVersionMaxLvtShift;
        sim().setCpuid(1, 0, CpuidRegs{6u << 8, 0, 0, kCpuid1EdxMsr | kCpuid1EdxApic});
        sim().setMsr(kMsrApicBase, 0xFEE00000ull | kApicBaseEnable | kApicBaseBsp);
        ioapic.attach();
    }
    void TearDown() override {
        ioApicResetState();
        apicResetState();
        intResetState();
        memReset();
        AcpicaTest::TearDown();
    }
};

TEST_F(IoApicWiringTest, ComPortPinsTakeTheModesOfTheirAcpiResources) {
    ASSERT_EQ(acpiEnumerateDevices(), 0u);
    wireIoApicFirmware();
    ASSERT_EQ(apicDetect(), 0u);
    ASSERT_EQ(apicSetup(), 0u);
    irqSetCount(ioApicGetInputCount());
    ASSERT_EQ(irqCreateOwnerTable(), 0u);
    intSetIoApicMode(true);

    // The fixture's COM1 has IRQNoFlags {4}, COM3 IRQ (Level, ActiveLow,
    // Shared) {5}; the port on IRQ 3 lists two I/O ranges and is not kept.
    struct Case {
        u32 gsi;
        u64 modes;
        int probedPort;  // the UART's interrupt-enable register, -1 none
    } const cases[] = {
        {4, 0, 0x3F9},
        {5, kModeBits, 0x3E9},
        {3, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gsi);
        // The opposite modes left by the firmware must not survive.
        ioapic.pins[c.gsi] = kIoApicPinMasked | (kModeBits & ~c.modes);
        sim().clearPortLog();
        ioApicProgramIrq(c.gsi, kVector);
        EXPECT_EQ(ioapic.pins[c.gsi] & kModeBits, c.modes);
        EXPECT_EQ(ioApicGetPin(c.gsi) & kModeBits, c.modes);
        std::vector<u16> quieted;
        for (const SimPortAccess& a : sim().portLog())
            for (u16 base : kComBases)
                if (a.write && a.port == base + kComInterruptEnable && a.value == 0) quieted.push_back(a.port);
        if (c.probedPort < 0) EXPECT_TRUE(quieted.empty());
        else EXPECT_EQ(quieted, std::vector<u16>{static_cast<u16>(c.probedPort)});
    }
}

// Start-up puts the instruction layer behind the emulator's run loop in
// place of the stubs; the CS reload at a mode change keeps its own.
TEST(EmulatorWiringTest, StartUpInstallsTheInstructionHooks) {
    emuSetExecHooks(nullptr);
    const EmuExecHooks stubs = emuExecHooks();
    startInstallHooks();
    const EmuExecHooks& hooks = emuExecHooks();
    EXPECT_EQ(hooks.execute32, &emuExecute32);
    EXPECT_EQ(hooks.execute16, &emuExecute16);
    EXPECT_EQ(hooks.deliverPending, &emuDeliverPendingHook);
    EXPECT_EQ(hooks.raiseException, &emuRaiseExceptionHook);
    EXPECT_EQ(hooks.loadCs, stubs.loadCs);
    EXPECT_NE(stubs.execute32, &emuExecute32);
    emuSetExecHooks(nullptr);
}

// Start-up gives the VMs' MMIO buses the trapped-access decoder: without it
// every trapped access would be 4 bytes wide, whatever the guest wrote.
TEST(VirtualMachineWiringTest, StartUpInstallsTheMmioDecoder) {
    vmmioSetDecoderOps(nullptr);
    startInstallHooks();
    EXPECT_EQ(vmmioDecoderOps(), &kMmioDecoderOps);
    vmmioSetDecoderOps(nullptr);
}

}  // namespace
