// The namespace walk and the device table, with the ACPI kit running on the
// namespace fixtures (ns_dsdt.dsl, ns_ssdt.dsl) against the simulated machine.
#include "platform/acpi_devices.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cpu/cpu_ident.h"
#include "kernel/cpu.h"
#include "platform/acpica_env/acpica.h"
#include "platform/smi.h"
#include "start/wiring.h"
#include "tests/unit/platform/acpica_host.h"

namespace {

// Runs the ACPI kit over the namespace fixtures and checks what the walk records and what the
// kit's methods then do. A test starts the kit through acpiEnumerateDevices or acpiStartAcpica and
// reads the outcome back through the table getters, the serial log, or namespace objects evaluated
// by path. Counters and variables in the fixture's AML, such as SRSN or \PICM, thus witness that a
// control method ran. Registry settings go in before the start they are meant to influence. The
// power-off tests add port handlers that play the chipset and latch its registers at the moment of
// sleep.
u64 integerAt(const char* path) {
    // The kit allocates the result itself, so the buffer has to go back through acpi_os_free once
    // the value is copied out.
    acpi_buffer out{ACPI_ALLOCATE_BUFFER, nullptr};
    EXPECT_EQ(acpi_evaluate_object(nullptr, const_cast<char*>(path), nullptr, &out), AE_OK) << path;
    const acpi_object* o = static_cast<const acpi_object*>(out.pointer);
    // All ones stands for a missing or non-integer result, so it cannot pass for the small values
    // the tests expect, 0 included.
    u64 v = o != nullptr && o->type == ACPI_TYPE_INTEGER ? o->integer.value : ~0ull;
    acpi_os_free(out.pointer);
    return v;
}

// Asks \_OSI about one interface string; nonzero means the kit claims support. A missing result
// reads as 0, like an unsupported name, but the status check reports that case separately.
u64 osi(const char* name) {
    acpi_object arg{};
    arg.type = ACPI_TYPE_STRING;
    arg.string.pointer = const_cast<char*>(name);
    // ACPI string lengths leave out the terminating null, hence strlen here and not the array size
    // used for registry strings.
    arg.string.length = static_cast<u32>(std::strlen(name));
    acpi_object_list args{1, &arg};
    acpi_buffer out{ACPI_ALLOCATE_BUFFER, nullptr};
    EXPECT_EQ(acpi_evaluate_object(nullptr, const_cast<char*>("\\_OSI"), &args, &out), AE_OK);
    const acpi_object* o = static_cast<const acpi_object*>(out.pointer);
    u64 v = o != nullptr ? o->integer.value : 0;
    acpi_os_free(out.pointer);
    return v;
}

using AcpiDevicesTest = AcpicaTest;

TEST_F(AcpiDevicesTest, WalkFillsTheDeviceTable) {
    ASSERT_EQ(acpiEnumerateDevices(), 0u);
    EXPECT_TRUE(acpiAcpicaStarted());
    EXPECT_EQ(integerAt("\\PICM"), 1u);  // APIC model

    // Root bridge with its two memory windows; I/O and bus ranges skipped.
    ASSERT_EQ(acpiPciRootCount(), 1u);
    u8 bus = 0xFF;
    EXPECT_TRUE(acpiPciRootBusAt(0, &bus));
    EXPECT_EQ(bus, 0);
    EXPECT_FALSE(acpiPciRootBusAt(16, &bus));
    const AcpiPciWindow* windows = nullptr;
    // The return value is the number of windows, so it is asserted before the array is indexed.
    ASSERT_EQ(acpiFindPciRootByBus(0, &windows), 2u);
    EXPECT_EQ(windows[0].minimum, 0xA0000u);
    EXPECT_EQ(windows[0].maximum, 0xBFFFFu);
    // Length counts both ends: 0xBFFFF - 0xA0000 + 1 = 0x20000. By the same rule the second window
    // ends at 0xFEBFFFFF.
    EXPECT_EQ(windows[0].length, 0x20000u);
    EXPECT_EQ(windows[1].minimum, 0x80000000u);
    EXPECT_EQ(windows[1].length, 0x7EC00000u);
    // The pointer still holds the array of bus 0 here, so the null check that follows proves that
    // a failed lookup overwrites it.
    EXPECT_EQ(acpiFindPciRootByBus(1, &windows), 0u);
    EXPECT_EQ(windows, nullptr);
    ASSERT_NE(acpiGetPciRootUid(), nullptr);
    EXPECT_STREQ(acpiGetPciRootUid(), "ROOT0");

    // Serial ports in namespace order; the one with two I/O ranges and the
    // hidden subtree are left out.
    struct Port {
        const char* name;
        u8 irq;
        u16 base, length;
        u32 eisa;
        u8 flags;
    };
    const Port kCom[] = {{"COM1", 4, 0x3F8, 8, kAcpiEisaPnp0501, kAcpiIrqEdge},
                         {nullptr, 5, 0x3E8, 8, kAcpiEisaPnp0500, kAcpiIrqActiveLow | kAcpiIrqShareable}};
    const PortDeviceRecord* com = nullptr;
    ASSERT_EQ(acpiGetComPorts(&com), 2u);
    for (u32 i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        // An unnamed port must carry a null pointer, which is not the same as an empty string.
        if (kCom[i].name == nullptr) EXPECT_EQ(com[i].name, nullptr);
        else EXPECT_STREQ(com[i].name, kCom[i].name);
        EXPECT_EQ(com[i].irq, kCom[i].irq);
        EXPECT_EQ(com[i].ioBase, kCom[i].base);
        EXPECT_EQ(com[i].ioLength, kCom[i].length);
        EXPECT_EQ(com[i].eisaId, kCom[i].eisa);
        EXPECT_EQ(com[i].irqFlags, kCom[i].flags);
        EXPECT_EQ(com[i].flagLayout, kAcpiIrqLayoutIrq);
        EXPECT_EQ(com[i].valid, 1);
    }
    EXPECT_EQ(integerAt("\\_SB.PCI0.ISA.COM1.SRSN"), 1u);  // current settings re-applied
    const PortDeviceRecord* lpt = nullptr;
    ASSERT_EQ(acpiGetLptPorts(&lpt), 1u);
    EXPECT_EQ(lpt[0].irq, 7);
    EXPECT_EQ(lpt[0].ioBase, 0x378);
    EXPECT_EQ(lpt[0].eisaId, kAcpiEisaPnp0400);

    const AcpiEcRecord* ec = acpiGetEc();
    ASSERT_NE(ec, nullptr);
    EXPECT_EQ(ec->dataPort, 0x62);
    EXPECT_EQ(ec->commandPort, 0x66);
    EXPECT_EQ(acpiBatteryDeviceCount(), 1u);
    EXPECT_EQ(acpiPowerDeviceCount(), 1u);

    // The 1.2 record can be read although its base is 0. The 2.0 record holds a real range, 0x5000
    // bytes up to 0xFED44FFF.
    EXPECT_EQ(acpiGetTpm12Resource()->base, 0u);
    EXPECT_EQ(acpiGetTpm20Resource()->writeProtect, 1);
    EXPECT_EQ(acpiGetTpm20Resource()->base, 0xFED40000u);
    EXPECT_EQ(acpiGetTpm20Resource()->length, 0x5000u);
    EXPECT_TRUE(acpiKeyboardPresent());
    EXPECT_STREQ(acpiKeyboardHid(), "QVK0001");
    // Presence and hardware ID are separate facts: the mouse counts as absent, yet its ID is still
    // recorded.
    EXPECT_FALSE(acpiMousePresent(nullptr));
    EXPECT_STREQ(acpiMouseHid(), "PNP0F13");

    // Board devices from the second table: the fourth is ignored.
    const BoardDeviceRecord* boards = nullptr;
    ASSERT_EQ(acpiGetBoardDevices(&boards), 3u);
    EXPECT_STREQ(boards[0].id, "BUR0041");
    EXPECT_STREQ(boards[1].id, "BUR0042");
    ASSERT_EQ(boards[0].ioRangeCount, 1u);
    EXPECT_EQ(boards[0].ioRanges[0].minimum, 0xE00);
    EXPECT_EQ(boards[0].ioRanges[0].length, 0x10);
    EXPECT_EQ(boards[0].irqPresent, 1);
    EXPECT_EQ(boards[0].irq, 9);
    // IRQ 0 is a possible number, so whether a board has an interrupt is told by this flag and not
    // by the irq field.
    EXPECT_EQ(boards[1].irqPresent, 0);
    EXPECT_EQ(boards[2].ioRanges[0].minimum, 0xE20);

    // _OSC granted 0x1D; the AER bit is not taken.
    EXPECT_TRUE(acpiHasPciOscControl());
    // 0x1D is binary 11101; without bit 3 (0x08), the AER control, 10101 = 0x15 is left.
    EXPECT_EQ(acpiPciOscControl(), 0x15u);

    // The display adapter at 00:02.0 and its backlight output.
    const DisplayDeviceRecord* display = acpiFindDisplayDevice(0, 2, 0);
    ASSERT_NE(display, nullptr);
    ASSERT_EQ(display->dodCount, 2u);
    EXPECT_EQ(display->dodIds[1], 0x80010400u);
    ASSERT_EQ(display->outputCount, 1);
    const DisplayOutputRecord& out = display->outputs[0];
    // Matches the low 16 bits of the second _DOD entry above: 0x80010400 & 0xFFFF = 0x400.
    EXPECT_EQ(out.address, 0x400u);
    EXPECT_EQ(out.currentLevel, 60u);
    ASSERT_EQ(out.levelCount, 5u);
    EXPECT_EQ(out.levels[2], 20u);
    // Slots count from 1. This is the number acpiSetBacklightLevel takes, and it refuses 0.
    EXPECT_EQ(out.backlightSlot, 1u);
    EXPECT_EQ(acpiBacklightCount(), 1u);
    EXPECT_EQ(acpiFindDisplayDevice(0, 3, 0), nullptr);
    EXPECT_EQ(acpiGetDisplayInfo(), nullptr);

    // Both start at 1 so that the 0 expected for the first port proves the call wrote it.
    u16 hisb = 1, hicb = 1;
    acpiGetCgbcPorts(&hisb, &hicb);
    EXPECT_EQ(hisb, 0);
    EXPECT_EQ(hicb, 0x0E10);
    EXPECT_FALSE(acpiSmbusDevicePresent());
}

TEST_F(AcpiDevicesTest, BatteryPowerAndBacklightEvaluations) {
    ASSERT_EQ(acpiEnumerateDevices(), 0u);
    // Set after the walk and expected back in bst[2], so the battery method has to read the port
    // at evaluation time; a value cached by the walk would not match.
    sim().setPortValue(0x62, 0x55);  // the controller's data port

    u32 bst[4] = {};
    ASSERT_EQ(acpiEvalBst(0, bst), 0u);
    // The words keep the order of _BST: state, rate, remaining capacity, voltage. State 2 is the
    // charging bit, and the voltage is in millivolts.
    EXPECT_EQ(bst[0], 2u);
    EXPECT_EQ(bst[2], 0x55u);
    EXPECT_EQ(bst[3], 11800u);

    AcpiBatteryInfo info{};
    ASSERT_EQ(acpiEvalBif(0, &info), 0u);
    EXPECT_EQ(info.value[0], 1u);
    EXPECT_EQ(info.value[2], 4800u);
    EXPECT_EQ(info.value[8], 10u);
    EXPECT_STREQ(info.model, "QV-BAT");
    EXPECT_STREQ(info.oem, "QVTEST");
    // Ends the life of the strings in the record, so they are compared before this call. The
    // pointer must be null afterwards, or a later reader could follow it into freed memory.
    acpiFreeBatteryInfo(&info);
    EXPECT_EQ(info.model, nullptr);

    u32 power = 0;
    EXPECT_EQ(acpiEvalPsr(0, &power), 0u);
    EXPECT_EQ(power, 1u);

    // Indices past the counts are refused.
    EXPECT_EQ(acpiEvalPsr(1, &power), kErrAcpiKit);
    EXPECT_EQ(acpiEvalBst(1, bst), kErrAcpiKit);
    EXPECT_EQ(acpiEvalBif(1, &info), kErrAcpiKit);

    // With one backlight, slot 1 is the whole valid range: 0 lies below it and 2 above. BLVL shows
    // that the level reached the fixture's AML.
    EXPECT_EQ(acpiSetBacklightLevel(1, 40), 0u);
    EXPECT_EQ(integerAt("\\_SB.PCI0.GFX0.LCD0.BLVL"), 40u);
    EXPECT_EQ(acpiSetBacklightLevel(0, 40), kErrAcpiKit);
    EXPECT_EQ(acpiSetBacklightLevel(2, 40), kErrAcpiKit);
}

TEST_F(AcpiDevicesTest, AcpiOsKeepsTheConfiguredStringAndOlderOnes) {
    const char kWanted[] = "Windows 2001 SP1";  // the third operating-system string
    // Has to be stored before the kit starts, since the list of answered strings is expected to be
    // trimmed by the time the start returns. sizeof counts the terminating null as part of the
    // value.
    ASSERT_GE(regWriteString("/SYSTEM", "ACPI_OS", kWanted, sizeof kWanted), 0);
    ASSERT_EQ(acpiStartAcpica(), 0u);
    EXPECT_NE(osi("Windows 2000"), 0u);
    EXPECT_NE(osi("Windows 2001 SP1"), 0u);
    // Strings newer than the configured one must no longer be answered, even the next one in the
    // kit's list.
    EXPECT_EQ(osi("Windows 2001.1"), 0u);
    EXPECT_EQ(osi("Windows 2021"), 0u);
    EXPECT_NE(osi("Extended Address Space Descriptor"), 0u);  // feature strings stay
    EXPECT_NE(serialText().find("ACPI OS successfully set to \"Windows 2001 SP1\"."), std::string::npos);
}

TEST_F(AcpiDevicesTest, UnknownAcpiOsIsIgnored) {
    const char kWanted[] = "Windows 1999";
    ASSERT_GE(regWriteString("/SYSTEM", "ACPI_OS", kWanted, sizeof kWanted), 0);
    ASSERT_EQ(acpiStartAcpica(), 0u);
    // The newest string still answers, so an unknown setting trims nothing and does not fail the
    // start.
    EXPECT_NE(osi("Windows 2021"), 0u);
    EXPECT_NE(serialText().find("Key \"ACPI_OS\" will be ignored because \"Windows 1999\" is unknown."),
              std::string::npos);
}

TEST_F(AcpiDevicesTest, KitStartsOnceAndStops) {
    ASSERT_EQ(acpiStartAcpica(), 0u);
    // Starting a running kit is a success, so callers need not check first.
    EXPECT_EQ(acpiStartAcpica(), 0u);
    EXPECT_EQ(acpiSetPicMode(3), kErrAcpiModel);
    EXPECT_EQ(acpiSetPicMode(kAcpiPicModel), 0u);
    // \PICM holds the model the firmware was told: 0 for PIC, 1 for APIC.
    EXPECT_EQ(integerAt("\\PICM"), 0u);
    acpiStopAcpica();
    EXPECT_FALSE(acpiAcpicaStarted());
    ASSERT_EQ(acpiStartAcpica(), 0u);  // and starts again
    EXPECT_TRUE(acpiAcpicaStarted());
}

TEST_F(AcpiDevicesTest, NoRootPointerNoKit) {
    // Without the RSDP copy the kit has no way to the tables, so the walk fails before any root is
    // recorded.
    acpiSetRsdpCopy(nullptr);
    EXPECT_EQ(acpiEnumerateDevices(), kErrAcpiKit);
    EXPECT_FALSE(acpiAcpicaStarted());
    EXPECT_EQ(acpiPciRootCount(), 0u);
    // With no kit to use, shutdown reports 0; the power-off test gets kErrAcpiKit when S5 was
    // entered but the machine ran on.
    EXPECT_EQ(acpiShutdown(), 0u);
}

TEST_F(AcpiDevicesTest, PnpResourcesGoToTheDefaultOwner) {
    ASSERT_EQ(acpiEnumerateDevices(), 0u);
    acpiPnpResourcesPrint();
    const std::string log = serialText();
    // Matching the whole block in one search also pins the order: name, port range, then IRQ.
    EXPECT_NE(log.find("PNP: BUR0041\n    I/O port 0x0E00 length 0x0010\n    IRQ 9\n"), std::string::npos);
    EXPECT_NE(log.find("PNP: BUR0042\n    I/O port 0x0E10 length 0x0010\n"), std::string::npos);
}

// The power-off on an Intel chipset whose PM block is at the fixture FADT's
// PM1 ports (0x600): SMI_EN at 0x630, PM1 control at 0x604, with the hooks
// start-up installs. Firmware left the global SMI off and the chipset in
// legacy mode, as "Init devices" does under SMI_disable.
class AcpiPowerOffTest : public AcpicaTest {
protected:
    static constexpr u16 kPmBase = 0x600;
    // SLP_EN of the PM1 control register, 0x2000; writing it triggers the sleep state selected in
    // the same register.
    static constexpr u32 kSleepEnable = 1u << 13;
    // Contents of the two simulated registers. The port handlers and the test body share them, so
    // a test can preset the firmware's state and inspect what shutdown leaves.
    u32 smiEn = 0, pm1 = 0;
    // SMI_EN and PM1 control as the sleep-enable write reaches the chipset.
    bool slept = false;
    u32 smiEnAtSleep = 0, pm1AtSleep = 0;

    // Order matters: the CPUID leaves must be set before cpuDetect reads them, and the bridge and
    // its PM base must exist before smiFindPmBase looks for them.
    void SetUp() override {
        AcpicaTest::SetUp();
        smiReset();
        // The frequency is in kHz, so 1 ms is 1000 ticks and the step of 100000 below is 100 ms;
        // ten simulated seconds take 100 steps.
        cpuSetTscFrequency(1000);
        sim().tscStep = 100000;  // the kit's 10-second retry of S5 passes quickly
        sim().setCpuid(0, 0, CpuidRegs{0x17, 0x756E6547, 0x6C65746E, 0x49656E69});
        sim().setCpuid(1, 0, CpuidRegs{0x000906E9, 0, 0, kCpuid1EdxTsc});
        ASSERT_EQ(cpuDetect(), 0u);
        pci.add(0, 0x1E, 0, 0x29188086, 0x06010002);  // ICH9 LPC bridge
        // Bit 0 of the register marks an I/O address, so it holds 0x601, and the lookup at the end
        // of the set-up must return 0x600 without that bit.
        pci.set32(0, 0x1E, 0, kSmiLpcPmBaseRegister, kPmBase | 1);
        sim().onPortRead(kPmBase + kSmiEnable, [this](u16, u8) { return smiEn; });
        sim().onPortWrite(kPmBase + kSmiEnable, [this](u16, u8, u32 v) { smiEn = v; });
        sim().onPortRead(kPmBase + kSmiPm1Control, [this](u16, u8) { return pm1; });
        sim().onPortWrite(kPmBase + kSmiPm1Control, [this](u16, u8, u32 v) {
            // The sleep-enable bit is never stored, as it reads back as 0 on hardware too.
            pm1 = v & ~kSleepEnable;
            // Ordinary writes and repeated sleep requests stop here, so the snapshot keeps the
            // state of the first entry even if the kit tries S5 again.
            if ((v & kSleepEnable) == 0 || slept) return;
            slept = true;
            smiEnAtSleep = smiEn;
            pm1AtSleep = v;
        });
        startInstallHooks();
        ASSERT_EQ(smiFindPmBase(false), kPmBase);
    }
    void TearDown() override {
        smiReset();
        cpuSetTscFrequency(0);
        AcpicaTest::TearDown();
        // The port handlers would outlive the fixture they point into.
        sim().reset();
    }
};

TEST_F(AcpiPowerOffTest, SmisAreOnAndTheChipsetInAcpiModeWhenS5IsEntered) {
    struct Case {
        u32 smiDisable;
        bool globalOnAfter;  // once the kit stopped again (the machine ran on)
    };
    const Case kCases[] = {
        {1, false},  // the state saved when the kit started is put back
        {0, true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.smiDisable);
        acpiDevicesReset();  // drops the hooks too
        startInstallHooks();
        // Back to the state firmware left: global SMI off, legacy mode. Clearing slept as well
        // lets the write handler take a new snapshot for this case.
        smiEn = 0;
        pm1 = 0;
        slept = false;
        ASSERT_GE(regWriteDword("/IRQ", "SMI_disable", c.smiDisable), 0);
        // The simulated machine does not lose power, so control comes back and the call has to
        // report failure.
        EXPECT_EQ(acpiShutdown(), kErrAcpiKit);
        ASSERT_TRUE(slept);
        EXPECT_EQ(smiEnAtSleep & kSmiGlobalEnableBit, kSmiGlobalEnableBit);
        // SCI_EN set in the very value that carries the sleep bit means the chipset was in ACPI
        // mode at that moment.
        EXPECT_EQ(pm1AtSleep & kSmiPm1SciEnable, kSmiPm1SciEnable);
        EXPECT_EQ((smiEn & kSmiGlobalEnableBit) != 0, c.globalOnAfter);
        EXPECT_FALSE(acpiAcpicaStarted());
    }
}

}  // namespace
