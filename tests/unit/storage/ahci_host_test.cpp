/*
 * Runs the AHCI host driver against the scripted HBA and checks what is left in the controller
 * registers, the driver's records, the memory map and the serial log. A test scripts ports on the
 * fake, calls one driver entry point with the PCI record and then compares both sides. Time comes
 * from the simulated clock, so bounded waits are measured in simulated milliseconds. Later tests
 * skip the attach and cover the firmware's own port state: how it is recorded, and how it is put
 * back when the owning OS is reset.
 */
#include "storage/ahci_host.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/unit/storage/ahci_fixture.h"

namespace {

using namespace ahci_test;

// ---- Attach --------------------------------------------------------------------------

TEST_F(AhciHostTest, AttachSwitchesToAhciModeAndStartsEveryPortWithADevice) {
    // Ports 0 and 2 have devices and port 1 is only implemented, so PI becomes 7: three ports are
    // counted and the highest is number 2.
    hba.addDevice(0);
    hba.addDevice(2);
    hba.pi |= 1u << 1;  // implemented, nothing attached
    AhciController* c = ahciAttachController(&rec);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->portCount, 3u);
    EXPECT_EQ(c->highestPort, 2u);
    // Equality with AE alone also shows that the global interrupt enable is still off after the
    // attach.
    EXPECT_EQ(hba.ghc, kAhciGhcAe);
    EXPECT_EQ(hba.hbaResets, 0u) << "a firmware that left AE clear needs no HBA reset";
    for (u32 n : {0u, 2u}) {
        AhciPort* p = ahciFindPort(c, n);
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(p->present);
        EXPECT_EQ(p->signature, kAhciSigAta);
        EXPECT_EQ(p->sectorSize, 512u);
        EXPECT_EQ(p->device, kBound);
        EXPECT_EQ(hba.ports[n].clb, static_cast<u32>(p->commandList));
        EXPECT_EQ(hba.ports[n].fb, static_cast<u32>(p->receivedFis));
        EXPECT_EQ(hba.ports[n].cmd & kAhciCmdRunning, kAhciCmdRunning);
        EXPECT_EQ(hba.ports[n].ie, kAhciIeDefault);
        // One command is enough because addDevice puts a valid integrity signature in the IDENTIFY
        // block; a bad one would cause repeats.
        EXPECT_EQ(hba.ports[n].commandsRun, 1u);
        EXPECT_EQ(hba.ports[n].lastCommand, kAtaIdentifyDevice);
        // The fake takes this address from the command's PRD entry, which shows that the IDENTIFY
        // data went into the port's own buffer.
        EXPECT_EQ(hba.ports[n].lastDataAddress, p->buffer);
        EXPECT_GE(p->memoryBase, kPortMemoryFirst);
        EXPECT_EQ(p->ops.portNumber(p), static_cast<s32>(n));
    }
    // An implemented port keeps its record even when nothing answers on the link; it is marked
    // absent and never reaches the bind hook.
    AhciPort* empty = ahciFindPort(c, 1);
    ASSERT_NE(empty, nullptr);
    EXPECT_FALSE(empty->present);
    EXPECT_EQ(empty->device, nullptr);
    EXPECT_EQ(gBinds.size(), 2u);
    u64 base = 0, size = 0;
    EXPECT_TRUE(ahciGetControllerAbar(0, &base, &size));
    EXPECT_EQ(base, kAbar);
    EXPECT_EQ(ahciGetControllerByIndex(0), &rec);
    EXPECT_EQ(ahciAttachController(&rec), c) << "a second attach returns the same record";
}

TEST_F(AhciHostTest, AFirmwareThatLeftAhciModeOnGetsAnHbaResetFirst) {
    hba.addDevice(0);
    hba.ghc = kAhciGhcAe;
    ASSERT_NE(ahciAttachController(&rec), nullptr);
    EXPECT_EQ(hba.hbaResets, 1u);
    EXPECT_EQ(hba.ghc, kAhciGhcAe);
}

TEST_F(AhciHostTest, AnHbaResetThatNeverEndsFailsTheAttachInBoundedTime) {
    hba.addDevice(0);
    hba.ghc = kAhciGhcAe;
    // The fake keeps HR set after the reset request, so the driver's poll can end only by running
    // out of attempts.
    hba.hrNeverClears = true;
    const u64 start = nowMs();
    EXPECT_EQ(ahciAttachController(&rec), nullptr);
    EXPECT_EQ(errGetLast(), 145u);
    EXPECT_GE(nowMs() - start, kAhciHbaResetPollsMs);
    EXPECT_LT(nowMs() - start, 2 * kAhciHbaResetPollsMs);
    // A failed attach must leave no record behind, or a later lookup would find a controller that
    // was never brought up.
    EXPECT_EQ(ahciFindController(&rec), nullptr);
}

// Expected layout of one port's memory block for a given slot count.
struct SlotCase {
    u32 slots;
    u32 listBytes;
    u32 blockBytes;
};

TEST_F(AhciHostTest, TheCommandListFollowsTheSlotCountAndOneSlotIsEnough) {
    // A command header takes 32 bytes and the list grows in steps of 256: 8 slots fill 256 bytes
    // exactly, while 9 need 288 and get 512. The largest list puts the buffer at 1024 + 256 +
    // 0x2600 = 0x2B00, still inside the same three pages, so the block size does not change.
    const SlotCase cases[] = {{1, 256, 0x3000}, {8, 256, 0x3000}, {9, 512, 0x3000}, {32, 1024, 0x3000}};
    for (const SlotCase& t : cases) {
        SCOPED_TRACE(t.slots);
        TearDown();
        SetUp();
        hba.setSlots(t.slots);
        hba.addDevice(0);
        AhciController* c = ahciAttachController(&rec);
        ASSERT_NE(c, nullptr);
        AhciPort* p = ahciFindPort(c, 0);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->ncs, t.slots - 1);
        EXPECT_EQ(p->receivedFis - p->commandList, t.listBytes);
        EXPECT_EQ(p->commandTable - p->receivedFis, 256u);
        EXPECT_EQ(p->buffer - p->commandTable, 0x2600u);
        EXPECT_EQ(p->memorySize, t.blockBytes);
        EXPECT_EQ(hba.ports[0].commandsRun, 1u) << "IDENTIFY runs in slot 0 whatever the slot count";
        EXPECT_EQ(p->device, kBound);
    }
}

TEST_F(AhciHostTest, AnUnknownVersionIsRefusedWithItsValue) {
    hba.addDevice(0);
    // The fake's default of 0x00010300 is accepted; this value differs only in its low byte, so
    // the check must look at the whole register.
    hba.vs = 0x00010310;
    EXPECT_EQ(ahciAttachController(&rec), nullptr);
    EXPECT_EQ(errGetLast(), 145u);
    EXPECT_NE(serialText().find("AHCI controller version not supported (0x00010310)\n"), std::string::npos);
    EXPECT_EQ(ahciGetControllerByIndex(0), nullptr);
    EXPECT_EQ(hba.ports[0].commandsRun, 0u);
}

TEST_F(AhciHostTest, AControllerWithoutMsiIsRefusedUnlessOpenedForTheFileSearch) {
    hba.addDevice(0);
    rec.caps[kPciCapMsi].present = 0;
    EXPECT_EQ(ahciAttachController(&rec), nullptr);
    EXPECT_NE(serialText().find("Error: AHCI controller does not support MSI.\n"), std::string::npos);
    // The same record is tried again with the flag set, so the refusal before it must not have
    // left state that blocks a second attempt.
    rec.flags |= kPciFlagFileSearch;
    EXPECT_NE(ahciAttachController(&rec), nullptr);
    u64 base = 0, size = 0;
    EXPECT_FALSE(ahciGetControllerAbar(0, &base, &size)) << "a controller in temporary use maps no window";
}

TEST_F(AhciHostTest, TheFirmwaresSpeedLimitHoldsAndIsReported) {
    FakeAhciPort& fp = hba.addDevice(0);
    fp.sctl = 1u << kAhciSpdShift;  // GEN1 at most
    // The value reads as DET 3, speed 2 and IPM 1. When the link is brought up again, the fake
    // takes the lower of the limit and the device's speed, here 1 of 1 and 2, so the speed read
    // afterwards is GEN1.
    fp.ssts = 0x123;                // yet the link runs at GEN2
    AhciController* c = ahciAttachController(&rec);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(ahciSpd(fp.ssts), 1u);
    // Bits 4 to 7 hold the speed limit of 1, and bits 8 to 11 hold 3, which forbids both low-power
    // states.
    EXPECT_EQ(fp.sctl & 0xFF0, 0x310u) << "limit kept, partial and slumber off";
    EXPECT_TRUE(ahciFindPort(c, 0)->present);
    EXPECT_NE(serialText().find("AHCI V1.30 controller (0/31/2) Port 0: speed set to GEN1\n"), std::string::npos);
}

// ---- Port start ----------------------------------------------------------------------

struct StartCase {
    // One row of the timing table; the measured time must be at least minMs and strictly below
    // maxMs.
    const char* name;
    bool device;
    bool stuckCr;
    bool present;
    u64 minMs, maxMs;
};

TEST_F(AhciHostTest, PortStartWaitsAreBounded) {
    const StartCase cases[] = {
        {"no device: the link poll gives up", false, false, false, kAhciLinkPollsMs, 2 * kAhciLinkPollsMs},
        // The stop before the memory set-up and the stop in the start each
        // wait out their 500 ms; the COMRESET then lets the port start.
        {"CR never clears", true, true, true, 2 * kAhciStopPollsMs, 4 * kAhciStopPollsMs},
    };
    for (const StartCase& t : cases) {
        SCOPED_TRACE(t.name);
        TearDown();
        SetUp();
        if (t.device) hba.addDevice(0);
        // The port must count as implemented even in the row without a device, or the driver would
        // skip it and the link poll would not be exercised.
        hba.pi = 1;
        hba.ports[0].stuckCr = t.stuckCr;
        // CR is set before the driver's first access, as if an engine were already running;
        // stuckCr then keeps it set through later writes to the command register.
        hba.ports[0].cmd = t.stuckCr ? kAhciCmdCr : 0;
        const u64 start = nowMs();
        AhciController* c = ahciAttachController(&rec);
        ASSERT_NE(c, nullptr);
        const u64 took = nowMs() - start;
        EXPECT_GE(took, t.minMs);
        EXPECT_LT(took, t.maxMs);
        EXPECT_EQ(ahciFindPort(c, 0)->present, t.present);
    }
}

TEST_F(AhciHostTest, AnAtapiDeviceIsIdentifiedWithThePacketCommandAndHas2048ByteSectors) {
    hba.addDevice(0, kAhciSigAtapi);
    AhciController* c = ahciAttachController(&rec);
    ASSERT_NE(c, nullptr);
    // The fake's lastCommand starts at 0 and is overwritten by any command it runs, so 0 means
    // that the attach issued none on this port.
    EXPECT_EQ(hba.ports[0].lastCommand, 0u) << "the device layer identifies a packet device itself";
    ASSERT_EQ(gBinds.size(), 1u);
    EXPECT_TRUE(gBinds[0].atapi);
    EXPECT_EQ(gBinds[0].sectorSize, 2048u);
    u8 data[512];
    AhciPort* p = ahciFindPort(c, 0);
    // The caller uses the same operation for disks and packet devices; the command the fake
    // records shows that the port picked the packet form itself.
    EXPECT_EQ(p->ops.identify(p, data), 1u);
    EXPECT_EQ(hba.ports[0].lastCommand, kAtaIdentifyPacketDevice);
}

TEST_F(AhciHostTest, ADiskWith4096ByteSectorsIsRefusedAtBind) {
    FakeAhciPort& fp = hba.addDevice(0);
    setWord(fp, kAtaIdWordSectorSize, 0x5000);        // valid, logical sector longer than 256 words
    // The length is counted in 16-bit words, so 2048 words are 4096 bytes. The upper half of the
    // count stays zero from addDevice.
    setWord(fp, kAtaIdWordLogicalSectorWords, 2048);  // 4096 bytes
    AhciController* c = ahciAttachController(&rec);
    ASSERT_NE(c, nullptr) << "the rest of the controller works";
    AhciPort* p = ahciFindPort(c, 0);
    EXPECT_EQ(p->device, nullptr);
    EXPECT_FALSE(p->present) << "a refused disk is offered to nobody";
    EXPECT_TRUE(gBinds.empty());
    EXPECT_EQ(errGetLast(), 145u);
    EXPECT_NE(serialText().find(
                  "(0/31/2) Port 0: the disk has 4096-byte sectors; only 512-byte sectors are supported."),
              std::string::npos);
}

TEST_F(AhciHostTest, TheSectorSizeComesFromIdentifyWord106Only) {
    struct Case {
        u16 w106;
        u32 words;
        u32 bytes;
    };
    // Word 106 is valid only when bit 15 is clear and bit 14 is set, and bit 12 says that a sector
    // length follows. So 0x4000 ignores the 2048 words and 0xD000 is invalid, both giving 512
    // bytes, while 0x5000 uses the length. The last row needs the upper length word too: 0x20000
    // words are 0x40000 bytes.
    const Case cases[] = {{0, 0, 512},          {0x4000, 2048, 512}, {0x5000, 256, 512},
                          {0x5000, 2048, 4096}, {0xD000, 2048, 512}, {0x5000, 0x20000, 0x40000}};
    for (const Case& t : cases) {
        u8 id[512] = {};
        id[212] = static_cast<u8>(t.w106);
        id[213] = static_cast<u8>(t.w106 >> 8);
        // The length sits in words 117 and 118, low word first, so its bytes start at offset 234.
        id[234] = static_cast<u8>(t.words);
        id[235] = static_cast<u8>(t.words >> 8);
        id[236] = static_cast<u8>(t.words >> 16);
        EXPECT_EQ(ahciIdentifySectorSize(id), t.bytes) << std::hex << t.w106 << " " << t.words;
    }
}

TEST_F(AhciHostTest, IdentifyDataWithoutItsSignatureIsUsedAfterThreeAttempts) {
    FakeAhciPort& fp = hba.addDevice(0);
    fp.identify[kAtaIdentifyIntegrityByte] = 0x12;
    const u64 start = nowMs();
    AhciController* c = ahciAttachController(&rec);
    ASSERT_NE(c, nullptr);
    // Three attempts have two waits between them, which gives the lower bound; the device is still
    // bound afterwards.
    EXPECT_GE(nowMs() - start, 2 * kAhciIdentifyRetryWaitMs);
    EXPECT_EQ(fp.commandsRun, 3u);
    EXPECT_EQ(ahciFindPort(c, 0)->device, kBound);
    const std::string log = serialText();
    EXPECT_NE(log.find("AHCI Port 0: IDENTIFY_DEVICE signature error. 0x12\n"), std::string::npos);
    EXPECT_NE(log.find("AHCI Port 0: Device may not work properly.\n"), std::string::npos);
}

// ---- Loading the driver and the ABAR -------------------------------------------------

struct MoveCase {
    // One row of the relocation table: the BAR value at the start, the sources of free address
    // space on offer, and the address where the ABAR must end up.
    const char* name;
    u32 bar;
    bool rootWindow;
    u32 lowestBridge;
    u64 expected;  // 0: refused
};

// The hooks are plain functions without a context argument, so a row passes them its script
// through globals.
u32 gRootWindows = 0;
u32 rootWindows(AhciMemWindow* w, u32 room) {
    if (gRootWindows == 0 || room == 0) return 0;
    // First address, last address and length: 0xFEBFFFFF - 0xD0000000 + 1 = 0x2EC00000. The window
    // starts below the range the memory map lists as free, so the expected address is the start of
    // that range and not of the window.
    w[0] = {0xD0000000, 0xFEBFFFFF, 0x2EC00000};
    return 1;
}
u32 gLowest = 0;
u32 lowestBridge() { return gLowest; }

TEST_F(AhciHostTest, AnUnalignedAbarIsMovedIntoFreeAddressSpace) {
    // In the bridge row, 0xE8000000 lies inside the free range from 0xE0000000 to 0xEFFFFFFF and
    // is itself the expected address. The value 0xFFFFFFFF stands for no bridge window.
    const MoveCase cases[] = {
        {"aligned: stays", static_cast<u32>(kAbar), false, 0xFFFFFFFF, kAbar},
        {"unaligned, ACPI window", static_cast<u32>(kAbar) | 0x800, true, 0xFFFFFFFF, kFreeWindow},
        {"unaligned, bridge window", static_cast<u32>(kAbar) | 0x800, false, 0xE8000000, 0xE8000000},
        {"unaligned, no window", static_cast<u32>(kAbar) | 0x800, false, 0xFFFFFFFF, 0},
    };
    for (const MoveCase& t : cases) {
        SCOPED_TRACE(t.name);
        TearDown();
        SetUp();
        gRootWindows = t.rootWindow ? 1 : 0;
        gLowest = t.lowestBridge;
        AhciHostHooks hooks{};
        hooks.rootBusWindows = rootWindows;
        hooks.lowestBridgeWindow = lowestBridge;
        ahciSetHostHooks(&hooks);
        // An ABAR with bits 4-11 in use is a window smaller than a page.
        const u32 barSize = (t.bar & 0xFF0) != 0 ? 0x800 : 0x1000;
        // Offset 0x24 is BAR 5 in configuration space. The fake's BAR and the record must start
        // out equal, because the test later checks that both were moved.
        pci.bar(kBus, kDev, kFn, 0x24, t.bar, barSize);
        rec.barValue[5] = t.bar;
        rec.barSize[5] = barSize;
        // A second HBA waits at the target address, so the driver finds working registers there
        // once the BAR has moved.
        FakeAhciHba moved;
        moved.addDevice(0);
        moved.attach(t.expected != 0 ? t.expected : kFreeWindow);
        // In the aligned row both fakes sit at the same address, so both get a device.
        if (t.expected == kAbar) hba.addDevice(0);
        const u32 error = ahciConfigureController(&rec);
        if (t.expected == 0) {
            EXPECT_EQ(error, 145u);
            EXPECT_EQ(ahciFindController(&rec), nullptr);
            continue;
        }
        ASSERT_EQ(error, 0u);
        EXPECT_EQ(rec.barValue[5] & kPciBarAddressMask, t.expected);
        EXPECT_EQ(pci.read32(kBus, kDev, kFn, 0x24) & kPciBarAddressMask, t.expected);
        EXPECT_EQ(ahciFindController(&rec)->abar, t.expected);
        EXPECT_NE(rec.flags & kPciFlagHypervisorDriven, 0u);
        EXPECT_EQ(rec.interruptMode, kAhciInterruptModeMsi);
        // The whole page at the new address must lie in one range of the map, so that the type
        // check below covers all of it.
        const MemRange* n = memFindContaining(memGetMap(), t.expected, t.expected + 0x1000);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->type, kMemTypePrivate) << "the window is the hypervisor's";
        EXPECT_EQ(ahciConfigureController(&rec), 0u) << "a loaded driver is not loaded again";
    }
}

TEST_F(AhciHostTest, AConfiguredControllerWhoseDriverCannotLoadStopsTheSystem) {
    hba.vs = 0x00020000;
    // The simulated halt surfaces as an exception. Compare the row without a free window above,
    // where the same function returns an error and the system goes on.
    EXPECT_THROW(ahciConfigureController(&rec), SimHalted);
    EXPECT_NE(serialText().find("Error: Failed to load driver for AHCI controller   0/31/2\n"), std::string::npos);
}

// ---- DMA regions and detach ----------------------------------------------------------

TEST_F(AhciHostTest, ADrivenControllersDmaRegionsAreItsWholePortBlocks) {
    hba.addDevice(0);
    hba.addDevice(3);
    AhciController* c = ahciAttachController(&rec);
    ASSERT_NE(c, nullptr);
    u64 bases[8], sizes[8];
    // The count works both ways: it goes in as the room in the arrays and comes back as the number
    // of regions written.
    u32 count = 8;
    ahciGetHvDmaRegions(&rec, bases, sizes, &count);
    ASSERT_EQ(count, 2u);
    for (u32 i = 0; i < count; ++i) {
        // The regions come back with port 3 first, so index 0 is matched with port 3 and index 1
        // with port 0.
        const AhciPort* p = ahciFindPort(c, i == 0 ? 3 : 0);
        EXPECT_EQ(bases[i], p->memoryBase);
        EXPECT_EQ(sizes[i], p->memorySize);
        EXPECT_GE(p->memoryBase + p->memorySize, p->buffer + kAhciInternalBufferBytes);
    }
}

TEST_F(AhciHostTest, AnOsControllersDmaRegionsAreItsFirmwareAreas) {
    // The value 0x5 implements ports 0 and 2. There is no attach here, so the regions must come
    // from the port registers as the firmware left them.
    hba.pi = 0x5;
    hba.ports[0].ssts = kAhciDetPresent;
    hba.ports[0].clb = 0x9F000;
    hba.ports[0].fb = 0x9F400;
    // Port 0 counts as used through its link state, port 2 through its signature alone. Port 2 has
    // no FIS area, so it adds one region and the total is three.
    hba.ports[2].sig = kAhciSigAta;
    hba.ports[2].clb = 0x9E000;
    u64 bases[8], sizes[8];
    u32 count = 8;
    ahciGetHvDmaRegions(&rec, bases, sizes, &count);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(bases[0], 0x9F000u);
    EXPECT_EQ(sizes[0], 1024u);
    EXPECT_EQ(bases[1], 0x9F400u);
    EXPECT_EQ(sizes[1], 256u);
    EXPECT_EQ(bases[2], 0x9E000u);

    // A 1 KB window holds the registers of ports 0 to 5 only: port 6 is not read.
    hba.pi = 0x41;
    hba.ports[6].sig = kAhciSigAta;
    hba.ports[6].clb = 0x9D000;
    // Port 6's registers would start at 0x100 + 6 * 0x80 = 0x400, just past this window. The two
    // regions left are port 0's command list and FIS area.
    rec.barSize[5] = 0x400;
    count = 8;
    ahciGetHvDmaRegions(&rec, bases, sizes, &count);
    EXPECT_EQ(count, 2u);
}

TEST_F(AhciHostTest, DetachStopsThePortsAndGivesTheirMemoryBack) {
    hba.addDevice(0);
    AhciController* c = ahciAttachController(&rec);
    ASSERT_NE(c, nullptr);
    // The address is kept now because the port's record is not to be used after the detach.
    const u64 block = ahciFindPort(c, 0)->memoryBase;
    ASSERT_NE(nodeAt(block), nullptr);
    EXPECT_EQ(ahciDetachController(&rec), 0u);
    EXPECT_EQ(hba.ports[0].cmd & (kAhciCmdSt | kAhciCmdFre), 0u);
    EXPECT_EQ(hba.ports[0].ie, 0u);
    EXPECT_EQ(nodeAt(block), nullptr);
    EXPECT_EQ(ahciFindController(&rec), nullptr);
    EXPECT_EQ(ahciDetachController(&rec), 145u);
}

// ---- The firmware state --------------------------------------------------------------

struct RestoreCase {
    // One row of the reset table: the areas the firmware left in port 0, the conditions around
    // them, and whether they may be put back.
    const char* name;
    u64 clb, fb;
    bool iommu;
    bool restored;
    bool staggered = false;  // CAP.SSS: the link starts through spin-up
    bool ideMode = false;    // the firmware left AE clear
};

bool gIommu = false;
bool iommuHook(const PciDevice*) { return gIommu; }

TEST_F(AhciHostTest, AnOsResetRestoresTheFirmwaresAreasOnlyInsideTheOsMemory) {
    // An area must fit whole: the FIS area in the third row starts 0x80 bytes before the end of
    // the OS memory, but its 256 bytes run 0x80 past it. One bad area is enough to drop both. With
    // an IOMMU confining the device, addresses outside the OS memory are accepted. In IDE mode
    // nothing is restored even though the areas are inside.
    const RestoreCase cases[] = {
        {"inside", kOsBase + 0x1000, kOsBase + 0x1400, false, true},
        {"list outside", 0x9F000, kOsBase + 0x1400, false, false},
        {"FIS area outside", kOsBase + 0x1000, kOsBase + kOsSize - 0x80, false, false},
        {"outside, IOMMU confines", 0x9F000, 0x9F400, true, true},
        {"zero", 0, 0, false, false},
        {"inside, staggered spin-up", kOsBase + 0x1000, kOsBase + 0x1400, false, true, true},
        {"list outside, staggered spin-up", 0x9F000, kOsBase + 0x1400, false, false, true},
        {"inside, firmware in IDE mode", kOsBase + 0x1000, kOsBase + 0x1400, false, false, false, true},
    };
    for (const RestoreCase& t : cases) {
        SCOPED_TRACE(t.name);
        TearDown();
        SetUp();
        gIommu = t.iommu;
        AhciHostHooks hooks{};
        hooks.iommuConfines = iommuHook;
        ahciSetHostHooks(&hooks);
        // The confinement check needs a single owning OS, so the bench's split owner is replaced
        // by the one whose memory the map lists.
        rec.owner = kOsApic;
        pci.set32(kBus, kDev, kFn, 0x04, 0x0400);  // INTx off, nothing enabled
        FakeAhciPort& fp = hba.addDevice(0);
        hba.ghc = t.ideMode ? 0 : kAhciGhcAe | kAhciGhcIe;
        if (t.staggered) hba.cap |= kAhciCapSss;
        fp.clb = static_cast<u32>(t.clb);
        fp.fb = static_cast<u32>(t.fb);
        fp.ie = 0x5;
        fp.sig = kAhciSigAta;
        fp.ssts = 0x123;
        // Records the firmware's state. It has to run before the registers are changed below,
        // since the reset restores from this record.
        ahciIchSetup(&rec);
        const AhciFwState* s = ahciFwStateAt(0);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ((s->flags & kAhciFwAeSet) != 0, !t.ideMode);
        EXPECT_EQ(s->ports[0].present, 1);
        EXPECT_EQ(s->ports[0].clb, static_cast<u32>(t.clb));
        // The OS ran and left its own areas behind.
        fp.clb = 0x5550000;
        fp.fb = 0x5551000;
        fp.cmd = 0;
        // The fake's latches are cleared here so that what they show later comes from the reset
        // alone.
        fp.freEverSet = false;
        fp.engineEverStarted = false;
        ahciHbaReset(&rec);
        // Bits 0 to 2 turn on I/O, memory and bus mastering, and bit 10 must be clear again so
        // that INTx works as after a power-on.
        EXPECT_EQ(pci.read32(kBus, kDev, kFn, 0x04) & 0x0407, 0x0007u);
        EXPECT_EQ(hba.hbaResets, 1u);
        EXPECT_EQ(hba.ghc, t.ideMode ? 0 : kAhciGhcAe | kAhciGhcIe);
        EXPECT_EQ(fp.ie, t.ideMode ? 0 : 0x5u);
        EXPECT_EQ(fp.cmd & kAhciCmdSt, 0u) << "the firmware's command engine is left stopped";
        EXPECT_EQ((fp.cmd & kAhciCmdFre) != 0, t.restored) << "FIS reception as the firmware had it, on its own area";
        if (t.restored) {
            EXPECT_EQ(fp.clb, static_cast<u32>(t.clb));
            EXPECT_EQ(fp.fb, static_cast<u32>(t.fb));
            EXPECT_TRUE(fp.freEverSet);
            // ST is clear at the end, as checked above, so this latch is what shows that the
            // engine ran on the restored areas before it was stopped again.
            EXPECT_TRUE(fp.engineEverStarted);
        } else {
            // The addresses the OS left behind must be gone too; zero shows that they were cleared
            // and not merely left unused.
            EXPECT_EQ(fp.clb, 0u);
            EXPECT_EQ(fp.fb, 0u);
            EXPECT_FALSE(fp.freEverSet) << "FRE stays off on areas the OS does not own";
            EXPECT_FALSE(fp.engineEverStarted);
        }
    }
}

TEST_F(AhciHostTest, TheFirmwareTableHoldsEightControllersAndPortsUpToFifteen) {
    hba.pi = 0xFFFFFFFF;
    for (FakeAhciPort& p : hba.ports) p.sig = kAhciSigAta;
    // The same record is entered nine times, and each call takes a new entry until the eighth; the
    // ninth finds the table full and is dropped.
    for (u32 i = 0; i < 9; ++i) ahciIchSetup(&rec);
    EXPECT_NE(ahciFwStateAt(7), nullptr);
    EXPECT_EQ(ahciFwStateAt(8), nullptr);
    EXPECT_NE(ahciFwStateAt(0)->flags & kAhciFwAeClear, 0u);
    EXPECT_EQ(ahciFwStateAt(0)->ports[15].present, 1);
    EXPECT_EQ(ahciFwStateAt(0)->ports[16].present, 0);
    // This entry was recorded through the memory window, so there is no port pair to report.
    EXPECT_FALSE(ahciGetIdpPorts(0, nullptr, nullptr, nullptr));
}

TEST_F(AhciHostTest, AControllerWithAnIndexDataPairIsRecordedThroughIt) {
    rec.setCfg32(0, 0x26818086);
    // Bit 0 marks an I/O BAR, so the base is 0xC000; the index and data ports sit at 0x10 and 0x14
    // above it.
    rec.barValue[4] = 0xC001;
    // No fake answers at this address, so the port state checked below can have come only through
    // the index and data ports.
    rec.barValue[5] = 0xFEB20000;  // the memory window is not used for it
    hba.addDevice(1);
    hba.ghc = kAhciGhcAe;
    hba.ports[1].sig = kAhciSigAta;
    hba.ports[1].clb = 0x7000;
    hba.attachIndexData(0xC010, 0xC014);
    ahciIchSetup(&rec);
    u16 index = 0, data = 0;
    u32 abar = 0;
    ASSERT_TRUE(ahciGetIdpPorts(0, &index, &data, &abar));
    EXPECT_EQ(index, 0xC010);
    EXPECT_EQ(data, 0xC014);
    // The memory address is still reported with the pair, although the registers were not read
    // through it.
    EXPECT_EQ(abar, 0xFEB20000u);
    const AhciFwState* s = ahciFwStateAt(0);
    EXPECT_NE(s->flags & kAhciFwAeSet, 0u);
    EXPECT_EQ(s->ports[1].present, 1);
    EXPECT_EQ(s->ports[1].clb, 0x7000u);
    // Only one controller was recorded, so index 1 is past the end of the table's used entries.
    EXPECT_FALSE(ahciGetIdpPorts(1, &index, &data, &abar));
}

}  // namespace
