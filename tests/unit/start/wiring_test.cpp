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
#include "config/registry.h"
#include "cpu/irq_owners.h"
#include "kernel/msr.h"
#include "kernel/partition.h"
#include "platform/cmos.h"
#include "resources/dev_init.h"
#include "resources/pci_devices.h"
#include "storage/ahci_host.h"
#include "storage/ahci_cmd.h"
#include "storage/ata_request.h"
#include "storage/ata_device.h"
#include "cpu/reset.h"
#include "storage/drive_config.h"
#include "storage/drive_start.h"
#include "tests/sim/sim_machine.h"
#include "tests/unit/kernel/log_capture.h"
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

// "Init devices" reads the drive sections and drives only the AHCI
// controllers that hold a configured drive: without [/DRIVE] sections the
// controller stays as the firmware left it; with one, its attach is tried
// (here on a controller without an ABAR, which it refuses with 145).
class StorageWiringTest : public ::testing::Test {
protected:
    PartitionOs os1{1, 1, 0, nullptr};
    PciDevice* ahci = nullptr;

    void SetUp() override {
        resetKernelLog("serial=0x3F8", kLogSinkSerial);
        regRelease();
        ASSERT_TRUE(regCreate());
        partitionReset();
        partitionAddOs(&os1);
        pciDevicesReset();
        ASSERT_EQ(pciTableCreate(), 0u);
        PciDevice r{};
        r.bus = 0;
        r.device = 31;
        r.function = 2;
        r.owner = 0xFF;
        r.setCfg32(0x00, 0x29228086);
        r.setCfg32(0x08, kDrvClassAhci);
        ASSERT_EQ(pciTableAppend(r), 0u);
        ahci = pciFindDevice(0, 31, 2);
        ASSERT_NE(ahci, nullptr);
        drvResetForTests();
        ahciHostReset();
        startInstallHooks();
    }
    void TearDown() override {
        drvResetForTests();
        ahciHostReset();
        devSetStorageHooks(nullptr);
        pciDevicesReset();
        partitionReset();
        regRelease();
    }
};

TEST_F(StorageWiringTest, WithoutDriveSectionsNoControllerIsDriven) {
    EXPECT_EQ(devReadDriveSections(), 0u);
    EXPECT_EQ(drvGetCount(), 0u);
    EXPECT_EQ(ahci->flags & kPciFlagHypervisorDriven, 0u);
    EXPECT_EQ(ahciFindController(ahci), nullptr);
    EXPECT_EQ(serialText().find("not available in this build"), std::string::npos) << serialText();
}

TEST_F(StorageWiringTest, AControllerWithAConfiguredDriveIsAttached) {
    for (const char* key : {"bus", "device", "function", "port"})
        ASSERT_GE(regWriteDword("/DRIVE/0", key,
                                strcmp(key, "device") == 0     ? 31u
                                : strcmp(key, "function") == 0 ? 2u
                                                               : 0u),
                  0);
    EXPECT_EQ(devReadDriveSections(), kErrDrvStorage);
    EXPECT_EQ(drvGetCount(), 1u);
    EXPECT_EQ(ahci->flags & kPciFlagHypervisorDriven, 0u);
}

// The storage CPU's stop (as at shutdown and reset) sends the disk it
// serves to standby, once; the commands reach the port of its device.
TEST_F(StorageWiringTest, TheStorageCpuStoppingPutsItsDiskIntoStandbyOnce) {
    static std::vector<u8> commands;
    commands.clear();
    AhciPort port{};
    port.ops.identify = [](AhciPort*, u8* destination) {
        memset(destination, 0, kAtaIdentifyBytes);
        return 1u;
    };
    port.ops.submit = [](AhciPort*, AhciCommand* command) {
        commands.push_back(command->ata.command);
        return 1u;
    };
    ASSERT_EQ(ataInitRequestPool(1, 1), 0u);
    AtaDev* device = atadevCreate(ahci, &port, false, 512);
    ASSERT_NE(device, nullptr);
    DriveRecord drive{};
    drive.kind = kDrvKindAhci;
    drive.controller = ahci;
    drive.ataDevice = device;
    drvInsert(&drive);
    ASSERT_TRUE(drvIsServedByCpu(cpuGetApicId()));
    sysStopServiceCpu();
    EXPECT_EQ(commands, std::vector<u8>{0xE0});
    EXPECT_NE(serialText().find("[/DRIVE/0] is in standby mode.\n"), std::string::npos) << serialText();
    drvResetForTests();
    atadevFree(device);
}

// A drive whose device is not found starts its controller's driver; a
// controller that is no mass-storage controller stops start-up there.
TEST_F(StorageWiringTest, ADriveOnAControllerThatIsNoStorageControllerStopsStartUp) {
    ahci->setCfg32(0x08, 0x02000000);
    DriveRecord drive{};
    drive.kind = kDrvKindAhci;
    drive.controller = ahci;
    drvInsert(&drive);
    EXPECT_THROW(drvStartDrive(&drive, true), SimHalted);
    EXPECT_NE(serialText().find("Device 0/31/2 is no supported mass storage controller.\n"
                                "Please check configuration file.\n"),
              std::string::npos)
        << serialText();
}

}  // namespace
