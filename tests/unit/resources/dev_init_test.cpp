// "Init devices": the order of its steps and its failures with recording
// services, and the device pieces (serial-log BAR, IDE split, COM ports, PIT
// and per-OS keys, RTC ports, Intel xHCI routing and its report) against the
// real port and IRQ tables.
#include "resources/dev_init.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "cpu/irq_owners.h"
#include "kernel/error.h"
#include "kernel/serial.h"
#include "start/dev_init_order.h"
#include "start/startup.h"
#include "start/wiring.h"
#include "tests/unit/resources/dev_fixture.h"

namespace {

// The recorder lambdas capture nothing, so they report through these file-scope variables. They
// outlive a single test, which is why DevInitTest::SetUp clears all three. gCalls holds service
// names in call order, gFail maps a name to the code it shall answer, and gTboot is what
// tbootPresent returns.
std::vector<std::string> gCalls;
std::map<std::string, u32> gFail;
bool gTboot = false;

// Records the call before looking up the answer, so a failing service still appears as the last
// entry of gCalls. The lookup uses find and not operator[], so asking about a service adds nothing
// to gFail. A name without an entry answers 0, which stands for success.
u32 called(const char* name) {
    gCalls.push_back(name);
    auto it = gFail.find(name);
    return it == gFail.end() ? 0 : it->second;
}

// The tables of "Init devices", installed together.
struct DevTables {
    // The braces leave a table nobody fills without services.
    // MissingServicesAreSkippedWithOneLineEach installs such empty tables on purpose, and
    // hypervisorTables leaves its storage table in this state.
    DevBaseHooks base{};
    DevPlatformHooks platform{};
    DevUsbHooks usb{};
    DevStorageHooks storage{};

    // Passes all four tables, including empty ones, so a set of recorders from an earlier call
    // does not stay mixed with the new entries.
    void install() const {
        devSetBaseHooks(&base);
        devSetPlatformHooks(&platform);
        devSetUsbHooks(&usb);
        devSetStorageHooks(&storage);
    }
};

// The hypervisor's own entries, as start-up installs them.
DevTables hypervisorTables() {
    // The storage table is left empty here: these tests exercise the base, platform and USB
    // entries against the real port and IRQ tables and need no drive services.
    DevTables t;
    t.base = devBaseHooksDefault();
    t.platform = kDevPlatformHooks;
    t.usb = kDevUsbHooks;
    return t;
}

// Every service records its name; the fallible ones answer what gFail says.
DevTables recordingServices() {
    // Services that return an error code pass on the value of called(). Those that return a bool
    // compare it with 0, so a non-zero entry in gFail turns their answer into false, whatever the
    // number is. A void service can only be recorded; an entry for it in gFail has no effect.
    DevTables s;
    s.base.serialPrintConfig = [] { called("serialPrintConfig"); };
    s.base.mtrrSnapshot = [] { called("mtrrSnapshot"); };
    s.platform.cmosReserveLock = [] { return called("cmosReserveLock"); };
    s.base.irqBuildTable = [] { return called("irqBuildTable"); };
    s.base.pciScanAndAssign = [] { return called("pciScanAndAssign"); };
    s.base.mcaInit = [] { called("mcaInit"); };
    s.storage.drvReadDriveSections = [] { return called("drvReadDriveSections"); };
    s.usb.xhciConfigure = [] { return called("xhciConfigure"); };
    s.platform.acpiEnumerateDevices = [] { return called("acpiEnumerateDevices"); };
    s.base.fadtBootFlags = [] { return static_cast<u16>(called("fadtBootFlags")); };
    s.base.pciAssignInterrupts = [] { return called("pciAssignInterrupts"); };
    s.base.iommuInit = [] { return called("iommuInit"); };
    // The comma operator records the call and then answers gTboot, so gFail does not influence
    // this service.
    s.platform.tbootPresent = [] { return called("tbootPresent"), gTboot; };
    s.platform.smbusDetect = [] { called("smbusDetect"); };
    s.platform.cgbcInit = [] { return called("cgbcInit") == 0; };
    s.base.ioRangesFromConfig = [] { return called("ioRangesFromConfig"); };
    // The answer is also the number of ports found. With no entry in gFail it is 0, so the
    // recording run has an empty COM list and the array passed in stays unwritten. The LPT
    // recorder works the same way.
    s.platform.comPorts = [](IrqPortEntry*, u32) { return called("comPorts"); };
    s.platform.lptPorts = [](IrqPortEntry*, u32) { return called("lptPorts"); };
    s.base.hpetInit = [] { called("hpetInit"); };
    s.base.hpetAssignFromConfig = [] { called("hpetAssignFromConfig"); };
    s.platform.acpiPnpResourcesPrint = [] { called("acpiPnpResourcesPrint"); };
    s.storage.drvConfigure = [] { return called("drvConfigure"); };
    s.base.irqAssignLogPort = [](const IrqPortEntry*, u32) { return called("irqAssignLogPort"); };
    s.base.irqUnrouteAll = [] { return called("irqUnrouteAll"); };
    s.base.ioRangePrint = [] { return called("ioRangePrint"); };
    s.base.smbiosSystemInfo = [] { return called("smbiosSystemInfo"); };
    s.base.cpuApplyPowerSettings = [] { return called("cpuApplyPowerSettings") == 0; };
    s.base.irqCheckGroups = [] { return called("irqCheckGroups"); };
    s.base.memComputeIdentityPoolSize = [] { called("memComputeIdentityPoolSize"); };
    s.base.iommuApplyQuirks = [] { return called("iommuApplyQuirks"); };
    s.base.memSetupPaging = [] { return called("memSetupPaging") == 0; };
    // Answers true unless gFail names it, so a run without failures goes on to memCreatePdpt and
    // the mapping steps listed in kFullOrder.
    s.base.cpuHasLongMode = [] { return called("cpuHasLongMode") == 0; };
    s.base.memCreatePdpt = [] { return called("memCreatePdpt"); };
    s.base.memMapIdentity = [](u64, u64) { return called("memMapIdentity") == 0; };
    s.base.acpiParseRootTables = [] { return called("acpiParseRootTables"); };
    s.base.ioApicInitAll = [] { return called("ioApicInitAll"); };
    s.base.iommuEnable = [] { return called("iommuEnable"); };
    s.storage.ahciMapControllerBars = [] { called("ahciMapControllerBars"); };
    s.storage.nvmeMapControllerBars = [] { called("nvmeMapControllerBars"); };
    s.usb.xhciMapController = [] { called("xhciMapController"); };
    s.base.memLoadPdpt = [] { return called("memLoadPdpt") == 0; };
    s.base.screenRedraw = [] { called("screenRedraw"); };
    s.base.cacheConfigure = [] { called("cacheConfigure"); };
    s.base.catReport = [] { called("catReport"); };
    s.base.numaInit = [] { called("numaInit"); };
    return s;
}

// clang-format off
const std::vector<std::string> kFullOrder = {
    "serialPrintConfig", "mtrrSnapshot", "cmosReserveLock", "irqBuildTable", "pciScanAndAssign", "mcaInit",
    "drvReadDriveSections", "xhciConfigure", "acpiEnumerateDevices", "fadtBootFlags", "pciAssignInterrupts",
    "iommuInit", "smbusDetect", "cgbcInit", "ioRangesFromConfig", "comPorts", "lptPorts", "hpetInit",
    "hpetAssignFromConfig", "acpiPnpResourcesPrint", "drvConfigure", "irqAssignLogPort", "irqUnrouteAll",
    "ioRangePrint", "smbiosSystemInfo", "cpuApplyPowerSettings", "memComputeIdentityPoolSize", "iommuApplyQuirks",
    "memSetupPaging", "cpuHasLongMode", "memCreatePdpt", "memMapIdentity", "acpiParseRootTables", "ioApicInitAll",
    "iommuEnable", "ahciMapControllerBars", "nvmeMapControllerBars", "xhciMapController", "memLoadPdpt",
    "screenRedraw", "cacheConfigure", "catReport", "numaInit",
};
// clang-format on

class DevInitTest : public DevTest {
protected:
    void SetUp() override {
        // The base set-up comes first because its resetAll calls devInitReset and rebuilds the
        // registry, PCI and IRQ tables. Installing the hooks afterwards makes sure that they are
        // the ones in force when the test body starts.
        DevTest::SetUp();
        gCalls.clear();
        gFail.clear();
        gTboot = false;
        // The hypervisor's own entries, as start-up installs them.
        hypervisorTables().install();
    }
    // Replaces the hypervisor's entries from SetUp with the recorders. Tests that don't call it
    // run the real device code.
    void install() { recordingServices().install(); }
};

// Compares the whole call list, so a step that moves, vanishes or runs twice fails the test.
// tbootPresent and irqCheckGroups have recorders but are absent from kFullOrder, so a call to
// either in this run fails it as well.
TEST_F(DevInitTest, StepsRunInTheirOrder) {
    install();
    pciSetRange(0xFE000000u, 0x1000);  // the hypervisor's device window is mapped in step 33
    EXPECT_EQ(startInitDevices(), 0u) << serialText();
    EXPECT_EQ(gCalls, kFullOrder);
    EXPECT_EQ(countOf(serialText(), "not available in this build"), 0u);
}

// Makes one service at a time answer 77 and expects two things: the code comes back unchanged, and
// no later service was called. 77 is just a recognisable number that the recorders do not return
// otherwise.
TEST_F(DevInitTest, AFailingStepEndsInitDevicesWithItsCode) {
    install();
    const char* fallible[] = {"cmosReserveLock",  "irqBuildTable",       "pciScanAndAssign",   "drvReadDriveSections",
                              "xhciConfigure",    "pciAssignInterrupts", "ioRangesFromConfig", "drvConfigure",
                              "irqAssignLogPort", "irqUnrouteAll",       "ioRangePrint",       "iommuApplyQuirks",
                              "ioApicInitAll",    "iommuEnable"};
    for (const char* step : fallible) {
        SCOPED_TRACE(step);
        gCalls.clear();
        // Assigning a whole new map drops the failure of the round before; otherwise the earlier
        // step would end the run first.
        gFail = {{step, 77}};
        // A run that gets far enough can leave entries in the real port table. Clearing it keeps
        // them from colliding with the same ranges in the next round.
        ioRangeReset();
        EXPECT_EQ(startInitDevices(), 77u);
        // back() on an empty vector is undefined, so the test has to stop here if nothing was
        // called.
        ASSERT_FALSE(gCalls.empty());
        EXPECT_EQ(gCalls.back(), step);
    }
}

// A page-table step that fails ends "Init devices" with error 2 there,
// before anything uses the mappings it was to make.
TEST_F(DevInitTest, AFailedPageTableStepEndsInitDevicesWithError2) {
    const char* steps[] = {"memSetupPaging", "memMapIdentity", "memLoadPdpt"};
    for (const char* step : steps) {
        SCOPED_TRACE(step);
        install();
        gCalls.clear();
        // These three services return a bool, so the 1 only makes them answer false. The expected
        // result is therefore kErrNotEnoughMemory and not the value entered here.
        gFail = {{step, 1}};
        ioRangeReset();
        // Clears the last error, so that the errGetLast check below cannot be met by the round
        // before.
        errReset();
        // Gives the hypervisor a device window of 0x1000 bytes, so that memMapIdentity has
        // something to map and its failure can be provoked.
        pciSetRange(0xFE000000u, 0x1000);
        EXPECT_EQ(startInitDevices(), kErrNotEnoughMemory);
        ASSERT_FALSE(gCalls.empty());
        EXPECT_EQ(gCalls.back(), step);
        EXPECT_EQ(errGetLast(), kErrNotEnoughMemory);
    }
}

// Runs the same failure twice. Without tboot the error 9 is tolerated and the run reaches
// numaInit, the final step. With tboot the code is returned, and tbootPresent is the last call,
// which shows that the question is asked after iommuInit has failed and before any further step.
TEST_F(DevInitTest, AFailedIommuSetUpStopsOnlyUnderTboot) {
    install();
    gFail = {{"iommuInit", 9}};
    EXPECT_EQ(startInitDevices(), 0u);
    EXPECT_EQ(gCalls.back(), "numaInit");

    gCalls.clear();
    // The first pass ran to its end, so its port ranges are removed before the second one starts.
    ioRangeReset();
    gTboot = true;
    EXPECT_EQ(startInitDevices(), 9u);
    EXPECT_EQ(gCalls.back(), "tbootPresent");
}

TEST_F(DevInitTest, MissingServicesAreSkippedWithOneLineEach) {
    // With no service in any table, the run must still return 0. Two of the skipped steps are
    // checked for exactly one log line each, and the drive table print must stay silent.
    const DevTables none;
    none.install();
    EXPECT_EQ(startInitDevices(), 0u);
    const std::string log = serialText();
    EXPECT_EQ(countOf(log, "IOMMU set-up is not available in this build.\n"), 1u) << log;
    EXPECT_EQ(countOf(log, "PCI interrupt assignment is not available in this build.\n"), 1u);
    EXPECT_EQ(countOf(log, "Drive table print is not available"), 0u);  // no controller asked for it
}

TEST_F(DevInitTest, SerialLogWindowReservesOnlyABarThatReachesPastIt) {
    // A window lists its kind, memory address, first port and length. The window at 0x3F8 covers
    // 0x3F8 to 0x3FF. A 16-byte BAR at 0x3F0 ends at 0x3FF too and is left alone, while a 32-byte
    // one ends at 0x40F and reserves the device. Port 0x3E8 lies below the BAR's base and does not
    // match. In the memory cases the BAR covers 0xFE000000 to 0xFE003FFF, so 0xFE004000 is the
    // first address outside it. Bit 0 in a BAR value marks I/O space.
    const struct {
        const char* what;
        DevSerialWindow window;
        u32 bar;
        u32 size;
        bool reserved;
    } cases[] = {
        {"port at the start of an 8-byte BAR", {kDevWindowIo, 0, 0x3F8, 8}, 0x3F8 | 1, 8, false},
        {"BAR ends with the window", {kDevWindowIo, 0, 0x3F8, 8}, 0x3F0 | 1, 16, false},
        {"BAR reaches past the window", {kDevWindowIo, 0, 0x3F8, 8}, 0x3F0 | 1, 32, true},
        {"port below the BAR", {kDevWindowIo, 0, 0x3E8, 8}, 0x3F0 | 1, 32, false},
        {"memory window inside a BAR", {kDevWindowMemory, 0xFE001000, 0, 8}, 0xFE000000, 0x4000, true},
        {"memory window beyond a BAR", {kDevWindowMemory, 0xFE004000, 0, 8}, 0xFE000000, 0x4000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Drops what the round before recorded; the checks for cases without a reservation expect
        // to read zeros for the hypervisor's function and range.
        pciDevicesReset();
        PciDevice r;
        std::memset(&r, 0, sizeof(r));
        r.bus = 3;
        r.device = 4;
        // BAR slot 2 is filled while slots 0 and 1 stay zero, so the search has to get past empty
        // slots to find the match.
        r.barValue[2] = c.bar;
        r.barSize[2] = c.size;
        DevSerialWindow w = c.window;
        // The return value is inverted: false means that this device was reserved, true that it
        // was not.
        EXPECT_EQ(devReserveSerialLogDevice(&r, &w), !c.reserved);
        u8 bus = 0, device = 0, function = 0;
        pciGetHvFunction(&bus, &device, &function);
        EXPECT_EQ(bus == 3 && device == 4, c.reserved);
        u32 base = 0, size = 0;
        pciGetRange(&base, &size);
        // Only a memory window also sets the hypervisor's device range, and then to the whole BAR
        // and not just the 8 bytes of the UART. A reserved I/O BAR leaves base and size at 0.
        const bool window = c.reserved && c.window.kind == kDevWindowMemory;
        EXPECT_EQ(base, window ? c.bar : 0u);
        EXPECT_EQ(size, window ? c.size : 0u);
    }
}

// The two channels go to different OSs, so the legacy ports and the bus master ports are divided
// between them and the controller's owner becomes kPciOwnerSplit.
TEST_F(DevInitTest, CompatibleIdeControllerIsSplitBetweenTwoOses) {
    addDevice(0, 31, 1, 0x27DF8086, 0x01018A00, kOs0);  // interface 0x8A: compatible, bus master
    PciDevice* ide = pciFindDevice(0, 31, 1);
    // addDevice leaves the BAR fields of the record at zero, so the test enters the value itself.
    // Bit 0 marks I/O space and the base is 0xC000: the primary channel gets 0xC000 to 0xC007 and
    // the secondary one 0xC008 to 0xC00F.
    ide->barValue[4] = 0xC001;
    setDword("/IDE", "primary", 0);
    setDword("/IDE", "secondary", 2);
    devSetupIdeChannels();

    // Checks first and last ports of the ranges, because an error in a length or base shows up at
    // the edges.
    const std::pair<u16, u32> expected[] = {{0x1F0, kOs0},  {0x1F7, kOs0},  {0x3F6, kOs0},
                                            {0x170, kOs2},  {0x377, kOs2},  {0xC000, kOs0},
                                            {0xC007, kOs0}, {0xC008, kOs2}, {0xC00F, kOs2}};
    for (const auto& e : expected) EXPECT_EQ(owner(e.first), e.second) << std::hex << e.first;
    EXPECT_EQ(ide->owner, kPciOwnerSplit);
    EXPECT_EQ(ide->sharedController, 1);
    EXPECT_NE(ide->flags & kPciFlagNoFlr, 0u);
    // The interface byte went in as 0x8A. After the split the bus master bit 0x80 is still set and
    // the bits 0x0A are gone.
    EXPECT_EQ(ide->progIf(), 0x80);
    const std::string log = serialText();
    EXPECT_NE(log.find("PCI IDE controller in Compatible Mode: 0/31/1\n"
                       "    primary   IDE channel assigned to OS  0\n"
                       "    secondary IDE channel assigned to OS  2\n"),
              std::string::npos)
        << log;
}

// Interface 0x80 is compatible mode as well. Without "primary" and "secondary" keys both channels
// fall to OS 2, the controller's owner, so nothing is split: the owner field stays as it was and
// no assignment lines are printed.
TEST_F(DevInitTest, IdeWithoutKeysGoesToTheControllerOwnerAndStaysWhole) {
    addDevice(0, 31, 1, 0x27DF8086, 0x01018000, kOs2);
    devSetupIdeChannels();
    EXPECT_EQ(owner(0x1F0), kOs2);
    EXPECT_EQ(owner(0x376), kOs2);
    EXPECT_EQ(pciFindDevice(0, 31, 1)->owner, kOs2);
    EXPECT_EQ(serialText().find("IDE channel assigned"), std::string::npos);
}

// In interface 0x8F, bits 0 and 2 put both channels in native mode, where they don't use the fixed
// legacy ports. The "primary" key therefore cannot be honoured: the log says so, no range is
// claimed and the owner remains OS 0.
TEST_F(DevInitTest, NativeModeIdeOnlyWarns) {
    addDevice(0, 31, 1, 0x27DF8086, 0x01018F00, kOs0);
    setDword("/IDE", "primary", 0);
    devSetupIdeChannels();
    EXPECT_EQ(ioRangeGetCount(), 0u);
    EXPECT_NE(serialText().find("Cannot assign primary and secondary IDE channels. No PCI IDE controller in\n"
                                "compatible mode found."),
              std::string::npos);
    EXPECT_EQ(pciFindDevice(0, 31, 1)->owner, kOs0);
}

// OS 2 already holds port 0x1F0 when the channel is to go to OS 0. The conflict is fatal rather
// than an error code; the simulation turns the halt into the SimHalted exception.
TEST_F(DevInitTest, ConflictingIdePortsStopTheCpu) {
    addDevice(0, 31, 1, 0x27DF8086, 0x01018000, kOs0);
    ASSERT_EQ(ioRangeAdd(0x1F0, 1, kOs2), 0u);
    EXPECT_THROW(devSetupIdeChannels(), SimHalted);
}

// The ACPI list the COM tests use: the log port, an OS's port, a port
// without IRQ, one beyond the IRQ count and one on a default IRQ.
std::vector<IrqPortEntry> gPorts;
// The list is parked in gPorts because the hook captures nothing. The remaining entries are the
// hypervisor's, so a test that calls this replaces just the source of the port list.
void installPorts(std::vector<IrqPortEntry> ports) {
    gPorts = std::move(ports);
    DevTables s = hypervisorTables();
    s.platform.comPorts = [](IrqPortEntry* out, u32 room) {
        // Copies no more than the caller's array holds but returns the full number of ports, so
        // the result can be larger than room.
        for (u32 i = 0; i < room && i < gPorts.size(); ++i) out[i] = gPorts[i];
        return static_cast<u32>(gPorts.size());
    };
    s.install();
}

TEST_F(DevInitTest, ComPortsFollowTheirIrqOwners) {
    // An entry is an IRQ followed by its port. The fixture sets an IRQ count of 24, which puts IRQ
    // 30 out of range. IRQ 5 gets no owner here, so the "default" key decides about it.
    installPorts({{4, 0x3F8}, {3, 0x2F8}, {0, 0x3E8}, {30, 0x2E8}, {5, 0x2E0}});
    ASSERT_EQ(irqSetOwner(3, kOs2), 0u);
    ASSERT_EQ(irqSetOwner(4, kOs0), 0u);
    setDword("/IRQ", "default", 0);
    devPrepareComPorts();
    devAssignComPorts();

    // 0x2FA is the FIFO control register of the UART at 0x2F8, base plus 2. The port belonging to
    // OS 2 must get the enable value exactly once.
    EXPECT_EQ(sim().portWrites(0x2FA).size(), 1u);
    EXPECT_EQ(sim().portWrites(0x2FA)[0].value, kDevComFifoEnable);
    EXPECT_EQ(owner(0x3F8), kIoOwnerHypervisor);  // the serial log's UART
    EXPECT_EQ(owner(0x2F8), kOs2);
    EXPECT_EQ(owner(0x2E0), kOs0);
    EXPECT_EQ(irqGetOwner(5), kOs0);  // the default OS took the free IRQ
    const u8* owners = devGetComOwners();
    ASSERT_NE(owners, nullptr);
    // One byte per port, in the order of the list. 0xFF stands for no owner. COM1 shows it
    // although IRQ 4 belongs to OS 0, because the log keeps that UART; COM3 has no usable IRQ and
    // COM4's is out of range.
    EXPECT_EQ(std::vector<u8>(owners, owners + 5), (std::vector<u8>{0xFF, kOs2, 0xFF, 0xFF, kOs0}));
    const std::string log = serialText();
    EXPECT_NE(log.find("COM1: I/O port 0x03F8 IRQ  4 unassigned\n"
                       "COM2: I/O port 0x02F8 IRQ  3 OS 2\n"
                       "COM3: I/O port 0x03E8 IRQ  0 unassigned\n"
                       "COM4: I/O port 0x02E8 IRQ 30 unassigned\n"
                       "COM5: I/O port 0x02E0 IRQ  5 OS 0\n"),
              std::string::npos)
        << log;
}

// OS 2 is shown the port 0x2F8 as its log port. Owning IRQ 3 in the table is then not enough to
// get the real UART: the port stays unassigned and the IRQ loses its owner. With an "IRQ_03" key
// that names OS 2, the same sequence hands the port over.
TEST_F(DevInitTest, AComPortAnOsShowsAsItsLogNeedsAnExplicitIrq) {
    installPorts({{3, 0x2F8}});
    setDword("/OS/2", "virtual_COM-to-log_port", 0x2F8);
    ASSERT_EQ(irqSetOwner(3, kOs2), 0u);
    devPrepareComPorts();
    devAssignComPorts();
    EXPECT_EQ(owner(0x2F8), kIoOwnerNone);
    EXPECT_EQ(irqGetOwner(3), kIrqNoOwner);

    ioRangeReset();
    setDword("/IRQ", "IRQ_03", 2);
    // The first pass released IRQ 3, so its owner has to be entered again before the second pass.
    ASSERT_EQ(irqSetOwner(3, kOs2), 0u);
    devPrepareComPorts();
    devAssignComPorts();
    EXPECT_EQ(owner(0x2F8), kOs2);
}

TEST_F(DevInitTest, PitAndPerOsKeysAssignTheirPorts) {
    // 0x102 & 0xFF is 2, so the PIT ports 0x40 to 0x43 go to OS 2 despite the extra bit above the
    // low byte.
    setDword("/TIMER", "PIT", 0x102);  // the low byte names the OS
    EXPECT_EQ(devAssignPit(), 0u);
    EXPECT_EQ(owner(0x40), kOs2);
    EXPECT_EQ(owner(0x43), kOs2);

    // keyboard_enable and graphics_enable default to `virtualized`.
    setDword("/OS/0", "virtualized", 1);
    // Each OS switches off one of the two devices and gets the other by default: OS 2 ends up with
    // the keyboard ports 0x60 and 0x64, OS 0 with the graphics ports from 0x3BB to 0x3DF.
    setDword("/OS/0", "keyboard_enable", 0);
    setDword("/OS/2", "virtualized", 1);
    setDword("/OS/2", "graphics_enable", 0);
    // The graphics ports are handed out only when a PC BIOS is present, as the next test shows, so
    // the checks on 0x3C0 and its neighbours depend on this line.
    biosSetPresent(true);
    EXPECT_EQ(devAssignOsKeys(), 0u);
    EXPECT_EQ(owner(0x60), kOs2);
    EXPECT_EQ(owner(0x64), kOs2);
    EXPECT_EQ(owner(0x3C0), kOs0);
    EXPECT_EQ(owner(0x3BB), kOs0);
    EXPECT_EQ(owner(0x3DF), kOs0);
}

// Without a PC BIOS two OSs may both enable boot graphics, since no legacy ports are handed out.
// With one, OS 0 gets the ports first, and OS 2's claim then ends the call with kErrIoRange. The
// ports already given to OS 0 are not taken back.
TEST_F(DevInitTest, BootGraphicsOnTwoOsesNeedsNoPcBiosToBeAllowed) {
    setDword("/OS/0", "graphics_enable", 1);
    setDword("/OS/2", "graphics_enable", 1);
    EXPECT_EQ(devAssignOsKeys(), 0u);
    EXPECT_EQ(owner(0x3C0), kIoOwnerNone);

    biosSetPresent(true);
    EXPECT_EQ(devAssignOsKeys(), kErrIoRange);
    EXPECT_EQ(owner(0x3C0), kOs0);
    const std::string log = serialText();
    EXPECT_NE(log.find("/OS/2 More than one OS with boot graphics configured.\n"
                       "Please check \"graphics_enable\" Keys in Configuration File.\n"),
              std::string::npos)
        << log;
}

TEST_F(DevInitTest, RtcPortsAndIrq8MustBelongTogether) {
    // Either side can supply the missing owner: unclaimed ports take the owner of IRQ 8, and an
    // unowned IRQ 8 takes the owner of the ports. Ports held by the hypervisor are accepted
    // whoever owns the IRQ. Split ports, shared ports and a mismatch between ports and IRQ return
    // kErrIoRange and leave the owners as they were.
    const struct {
        const char* what;
        u32 index, data;  // owners of 0x70 and 0x71, kIoOwnerNone for none
        u8 irq8;
        u32 result;
        u32 portsAfter;
        u8 irq8After;
        const char* message;
    } cases[] = {
        {"split", kOs0, kOs2, kIrqNoOwner, kErrIoRange, kOs0, kIrqNoOwner,
         "RTC/CMOS ports 0x70 and 0x71 must not be assigned to different OSs.\n"},
        {"hypervisor", kIoOwnerHypervisor, kIoOwnerHypervisor, kOs2, 0, kIoOwnerHypervisor, kOs2, nullptr},
        {"shared", kIoOwnerShared, kIoOwnerShared, kOs2, kErrIoRange, kIoOwnerShared, kOs2,
         "RTC/CMOS ports 0x70 and 0x71 cannot be shared.\n"},
        {"ports follow IRQ 8", kIoOwnerNone, kIoOwnerNone, kOs2, 0, kOs2, kOs2, nullptr},
        {"nobody", kIoOwnerNone, kIoOwnerNone, kIrqNoOwner, 0, kIoOwnerNone, kIrqNoOwner, nullptr},
        {"IRQ 8 follows the ports", kOs0, kOs0, kIrqNoOwner, 0, kOs0, kOs0, nullptr},
        {"same owner", kOs2, kOs2, kOs2, 0, kOs2, kOs2, nullptr},
        {"different owners", kOs0, kOs0, kOs2, kErrIoRange, kOs0, kOs2,
         "RTC resource conflict: IRQ 8 is assigned to OS 2 but I/O ports 0x70 and 0x71\n  are assigned to OS 0.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ioRangeReset();
        // ioRangeReset does not touch IRQ owners, and devCheckRtcPorts can change the one of IRQ
        // 8, so it is set anew for each case.
        ASSERT_EQ(irqSetOwner(8, c.irq8), 0u);
        // The two ports are entered as separate one-port ranges so that a case can give them
        // different owners. kIoOwnerNone means that no range is added at all.
        if (c.index != kIoOwnerNone) ASSERT_EQ(ioRangeAdd(0x70, 1, c.index), 0u);
        if (c.data != kIoOwnerNone) ASSERT_EQ(ioRangeAdd(0x71, 1, c.data), 0u);
        // Empties the captured output, so a message from an earlier case cannot satisfy the search
        // below.
        sim().clearPortLog();
        EXPECT_EQ(devCheckRtcPorts(), c.result);
        EXPECT_EQ(owner(0x70), c.portsAfter);
        EXPECT_EQ(irqGetOwner(8), c.irq8After);
        if (c.message != nullptr) EXPECT_NE(serialText().find(c.message), std::string::npos) << serialText();
    }
}

// Intel routing registers of the xHCI controller at 0/20/0.
struct Routing {
    // The order matches the offsets that controller() fills: 0xD0, 0xD4, 0xD8, 0xDC, 0xE4 and
    // 0xE8. The routing code changes pr and ssen; prm and ssprm limit which bits can be set in
    // them, and pdo2 and pdo3 carry per-port overrides.
    u32 pr, prm, ssen, ssprm, pdo2, pdo3;
};

class XhciRoutingTest : public DevInitTest {
protected:
    // Register addresses passed to the ehciHalt hook, in call order; controller() empties the
    // list.
    std::vector<u64> halted;

    void controller(u16 deviceId, const Routing& r) {
        halted.clear();
        // The cast has to come before the shift: a u16 is promoted to int, and 0x8C31 shifted by
        // 16 would not fit in a signed 32-bit value. The result for that ID is 0x8C318086, device
        // above vendor.
        addDevice(0, 20, 0, static_cast<u32>(deviceId) << 16 | 0x8086, 0x0C033000);
        pci.set32(0, 20, 0, 0xD0, r.pr);
        pci.set32(0, 20, 0, 0xD4, r.prm);
        pci.set32(0, 20, 0, 0xD8, r.ssen);
        pci.set32(0, 20, 0, 0xDC, r.ssprm);
        pci.set32(0, 20, 0, 0xE4, r.pdo2);
        pci.set32(0, 20, 0, 0xE8, r.pdo3);
    }
    // Adds an EHCI controller at 0/29/0 whose BAR 0 gives the address expected in halted, and
    // replaces the halt service with one that notes its argument.
    void ehci() {
        addDevice(0, 29, 0, 0x1E268086, 0x0C032000);
        PciDevice* e = pciFindDevice(0, 29, 0);
        e->barValue[0] = 0xFE100000;
        e->barSize[0] = 0x400;
        static XhciRoutingTest* self;
        // The lambda cannot capture this, so it reaches the fixture through a static pointer.
        // GoogleTest makes a new fixture object for each test, so the pointer has to be set on
        // every call and not just when the static is initialised.
        self = this;
        DevTables s = hypervisorTables();
        s.usb.ehciHalt = [](u64 registers, bool clear) {
            EXPECT_FALSE(clear);
            self->halted.push_back(registers);
        };
        s.install();
    }
    u32 reg(u16 offset) { return pci.read32(0, 20, 0, offset); }
};

TEST_F(XhciRoutingTest, ConfiguredRoutingIsWrittenAndTheEhciControllersHalted) {
    // Routing 0 copies the masks into pr and ssen, and another value clears both. Listed ports
    // count from 1: 3 and 5 are bits 0x04 and 0x10, which join the firmware's 0x1 to make 0x15,
    // and the mask 0x0F leaves 0x04 for ssen. 0 and 33 name no bit of a 32-bit register and are
    // ignored. In the override case 0x1F0 & 0x0F is 0 and 0x2 & 0x03 is 2. On 0F35 a routing other
    // than "all" is refused with a message.
    const struct {
        const char* what;
        u16 deviceId;
        Routing before;
        s32 routing;  // -1: key absent
        std::vector<u8> off;
        u32 ssOff;
        u32 pr, ssen;
        bool changed;
    } cases[] = {
        {"routing 0 with SuperSpeed off", 0x8C31, {0, 0xFF, 0x0F, 0x0F, 0, 0}, 0, {}, 1, 0xFF, 0, true},
        {"routing 0 takes the masks", 0x8C31, {0, 0xFF, 0, 0x0F, 0, 0}, 0, {}, 0, 0xFF, 0x0F, true},
        {"other routing routes nothing", 0x8C31, {0xFF, 0xFF, 0x0F, 0x0F, 0, 0}, 1, {}, 0, 0, 0, true},
        {"listed ports join the firmware's choice",
         0x8C31,
         {0x1, 0xFF, 0, 0x0F, 0, 0},
         -1,
         {3, 5, 0, 33},
         0,
         0x15,
         0x04,
         true},
        {"overrides join, masks limit", 0x8C31, {0, 0x0F, 0, 0x03, 0x1F0, 0x2}, -1, {}, 0, 0x00, 0x02, true},
        {"1E31 has no override registers", 0x1E31, {0, 0x0F, 0, 0x03, 0xF, 0x3}, -1, {}, 0, 0, 0, false},
        {"partial routing on 0F35 changes nothing", 0x0F35, {0, 0xFF, 0, 0x0F, 0, 0}, 1, {1, 2}, 0, 0, 0, false},
        {"all on 0F35 is fine", 0x0F35, {0, 0xFF, 0, 0x0F, 0, 0}, 0, {}, 0, 0xFF, 0x0F, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Rebuilds the whole fixture for each case. Otherwise registry keys of an earlier case,
        // such as "XHCI_routing", would still be present where -1 asks for an absent key, and the
        // device table would collect controllers.
        TearDown();
        SetUp();
        controller(c.deviceId, c.before);
        ehci();
        if (c.routing >= 0) setDword("/SYSTEM", "XHCI_routing", static_cast<u32>(c.routing));
        if (!c.off.empty())
            ASSERT_NE(regWriteBinary("/SYSTEM", "XHCI_routing_off", c.off.data(), static_cast<u32>(c.off.size())), -1);
        if (c.ssOff != 0) setDword("/SYSTEM", "XHCI_SS_off", 1);
        devApplyXhciRouting();
        EXPECT_EQ(reg(0xD0), c.changed ? c.pr : c.before.pr);
        EXPECT_EQ(reg(0xD8), c.changed ? c.ssen : c.before.ssen);
        EXPECT_EQ(halted, c.changed ? std::vector<u64>{0xFE100000} : std::vector<u64>{});
        // The register is written only if its value really changes. In the override case pr stays
        // 0, so no write to 0xD0 is expected even though ssen changes and the EHCI controller is
        // halted.
        EXPECT_EQ(pci.writesTo(0, 20, 0, 0xD0), c.changed && c.pr != c.before.pr ? 1u : 0u);
        const bool partial = c.deviceId == 0x0F35 && !c.changed;
        EXPECT_EQ(serialText().find("xHCI routing not fully supported on this platform\n") != std::string::npos,
                  partial);
    }
}

// The hand-off walks the controller's registers only as far as its BAR
// reaches: the size handed over is BAR 0's, not a fixed 64 KB.
TEST_F(XhciRoutingTest, TheSmiHandOffIsBoundedByTheControllersBar) {
    // Static because the lambda captures nothing, and cleared because its contents would survive a
    // repeated run of the test.
    static std::vector<std::pair<u64, u32>> handed;
    handed.clear();
    DevTables s = hypervisorTables();
    s.usb.xhciTakeOwnership = [](u64 registers, u32 windowSize) { handed.emplace_back(registers, windowSize); };
    s.install();
    PciDevice* x = addDevice(0, 20, 0, 0x8C318086, 0x0C033000);
    x->barValue[0] = 0xFE200000;
    // 8 KB, clearly less than 64 KB, so a fixed window size would be noticed in the last check.
    x->barSize[0] = 0x2000;
    setDword("/IRQ", "USB_SMI_disable", 1);
    devDisableSmi();
    ASSERT_EQ(handed.size(), 1u) << serialText();
    // Only a non-zero address is required, so the test does not depend on where the registers are
    // mapped.
    EXPECT_NE(handed[0].first, 0u);
    EXPECT_EQ(handed[0].second, 0x2000u);
}

TEST_F(XhciRoutingTest, ReportShowsEachRoutablePort) {
    // Port n is bit n - 1. Port 1 is set in pr (0x1) and is reported as xHCI. Port 2 is clear in
    // pr but set in ssen (0x2), so both controllers are named. Ports 3 and 4 carry the override
    // bits 0x4 in pdo3 and 0x8 in pdo2 and are reported as not available. Port 5 has no bit in any
    // of the registers and gets no line.
    controller(0x8C31, {0x1, 0x7, 0x2, 0x3, 0x8, 0x4});
    devPrintXhciRouting();
    const std::string log = serialText();
    EXPECT_NE(log.find("Intel xHCI port routing:\n"
                       " xHCI port  1: xHCI\n"
                       " xHCI port  2: xHCI and EHCI\n"
                       " xHCI port  3: Port not available\n"
                       " xHCI port  4: Port not available\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find(" xHCI port  5:"), std::string::npos);
}

TEST_F(XhciRoutingTest, ReportWithoutRoutableMaskWarnsOnlyWhenConfigured) {
    controller(0x8C31, {0, 0, 0, 0, 0, 0});
    devPrintXhciRouting();
    EXPECT_EQ(serialText().find("xHCI routing not supported by BIOS\n"), std::string::npos);
    // The value is 0, so the key asks for nothing, yet its presence counts as configuration and
    // brings out the warning.
    setDword("/SYSTEM", "XHCI_SS_off", 0);
    devPrintXhciRouting();
    EXPECT_NE(serialText().find("xHCI routing not supported by BIOS\n"), std::string::npos);
    EXPECT_EQ(serialText().find("Intel xHCI port routing:"), std::string::npos);
}

TEST_F(DevInitTest, SharedXhciIsRegisteredOrStopsWithoutAUsableBar) {
    addDevice(0, 20, 0, 0x8C318086, 0x0C033000);
    PciDevice* x = pciFindDevice(0, 20, 0);
    x->flags = kPciFlagHypervisorReserved;
    // The low bits of a BAR hold flags, here the 4 for a 64-bit memory BAR, and must be masked
    // off: the service is to receive 0xF7F00000. The upper half of the address comes from
    // barValue[1].
    x->barValue[0] = 0xF7F00004;  // 64-bit BAR below 4 GB
    x->barValue[1] = 0;
    x->barSize[0] = 0x10000;
    static std::vector<std::pair<u64, u32>> added;
    added.clear();
    DevTables t = hypervisorTables();
    t.usb.xhciAddController = [](u64 bar0, u32 size, u8, u8, u8, const PciDevice*) {
        added.emplace_back(bar0, size);
        return 0u;
    };
    t.install();
    EXPECT_TRUE(devMapXhci(x, nullptr));
    EXPECT_NE(x->flags & kPciFlagHypervisorDriven, 0u);
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].first, 0xF7F00000u);
    EXPECT_EQ(added[0].second, 0x10000u);

    // The address becomes 0x1F7F00000, which the hypervisor does not map. For a controller it has
    // to share, that ends in a halt and not in a false return value.
    x->barValue[1] = 1;  // now above 4 GB
    EXPECT_THROW(devMapXhci(x, nullptr), SimHalted);
    EXPECT_NE(serialText().find("xHCI controller 00/20/0 cannot be mapped\n    bar 0x0001F7F00000, size 0x10000\n"),
              std::string::npos)
        << serialText();
}

// 0x00100000 has bit 20 set; the fix clears it and sets bits 21 and 16, which gives 0x00210000.
// The second call finds the register already correct and must not write it again, so the count of
// writes stays at 1.
TEST_F(DevInitTest, AmdNorthbridgeLinkFixSetsItsBitsOnce) {
    addDevice(0, 0, 0, 0x11001022, 0x06000000);
    pci.set32(0, 0, 0, 0x68, 0x00100000);
    EXPECT_EQ(pciAmdNbLinkFix(), 0u);
    EXPECT_EQ(pci.read32(0, 0, 0, 0x68), 0x00210000u);
    EXPECT_EQ(pciAmdNbLinkFix(), 0u);
    EXPECT_EQ(pci.writesTo(0, 0, 0, 0x68), 1u);
}

// A serial_memory_base below 1 MB or inside the loader's RAM is refused
// with the configuration message; a device address above RAM is kept.
TEST_F(DevInitTest, SerialMemoryBaseMustBeDeviceMemory) {
    Mb1Info r{};
    r.flags = kMb1FlagMemory;
    // memUpper counts kilobytes from 1 MB upwards. 511 MB plus that first megabyte put the end of
    // RAM at 0x20000000, so 0x1FFFFFFF is its last byte and 0x20000000 the lowest address accepted
    // in the table.
    r.memUpper = 511 * 1024;  // RAM up to 512 MB
    const struct {
        u32 base;
        bool kept;
    } cases[] = {{3, false},          {256, false},       {0xFFFFF, false},  {0x1000000, false},
                 {0x1FFFFFFF, false}, {0x20000000, true}, {0xFE000000, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        // Starts each case with a fresh log. The accepted addresses come after the refused ones,
        // and an old refusal would make them look refused too.
        resetKernelLog("serial=0x3F8", kLogSinkSerial);
        // The loader's record is placed in simulated memory at 0x9000, and bootInfoRecord then
        // gets that address together with the Multiboot magic.
        sim().writeBytes(0x9000, &r, sizeof(r));
        bootInfoRecord(kMultiboot1Magic, 0x9000);
        EXPECT_EQ(devSerialMemoryBaseUsable(c.base), c.kept);
        const bool told = serialText().find("Key \"serial_memory_base\"") != std::string::npos &&
                          serialText().find("Please check Configuration File.\n") != std::string::npos;
        EXPECT_EQ(told, !c.kept) << serialText();
    }
}

// The UART's eight registers must fit below the end of the port space: a
// configured port past it is refused with its cause, and the log stays on
// the port it had, where every sink still shows the line.
TEST_F(DevInitTest, SerialIoPortMustLeaveRoomForTheUartsRegisters) {
    // Eight registers end at base plus 7. 0xFFF8 + 7 is 0xFFFF, the last port, while 0xFFF9 + 7 is
    // 0x10000 and no longer fits. The value 0x10000 itself needs more than 16 bits; cut down to a
    // u16 it would become port 0, so it must be checked at full width.
    const struct {
        u32 port;
        bool kept;
    } cases[] = {{0x3F8, true}, {0xFFF8, true}, {0xFFF9, false}, {0xFFFF, false}, {0x10000, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        serialSetSettings(nullptr);  // the port of the case before
        // Puts the log on 0x3F8 before the key is applied. That is the port a refused value has to
        // leave in place.
        resetKernelLog("serial=0x3F8", kLogSinkSerial);
        regWriteDword("/LOG", "serial_IO_port", c.port);
        sysApplySerialSettings();
        serialStart();
        EXPECT_EQ(serialGetPortBase(), c.kept ? c.port : 0x3F8u);
        const bool told = serialText().find("Key \"serial_IO_port\"") != std::string::npos &&
                          serialText().find(
                              "past I/O port 0xFFFF and is ignored.\nPlease check Configuration File.\n") !=
                              std::string::npos;
        EXPECT_EQ(told, !c.kept) << serialText();
    }
    // The last port tried must not reach later tests. resetAll does not reset the serial settings,
    // so they are cleared here by hand.
    regDeleteKey("/LOG", "serial_IO_port");
    serialSetSettings(nullptr);
}

TEST_F(DevInitTest, ALogPortPastThePortSpaceStopsWithItsCause) {
    resetKernelLog("serial=0xFFF9", kLogSinkSerial);
    // Offset 5 is the UART's line status register, and 0x20 reports an empty transmit register.
    // With it the simulated UART at 0xFFF9 appears ready to take the characters of the message.
    sim().setPortValue(0xFFF9 + 5, 0x20);
    EXPECT_THROW(devPrepareComPorts(), SimHalted);
    // Reads the output from the unusual log port and strips the terminal colour sequences, which
    // could otherwise interrupt the text being searched for.
    const std::string log = std::regex_replace(sim().portBytes(0xFFF9), std::regex("\x1b\\[[0-9;]*m"), "");
    EXPECT_NE(log.find("I/O ports 0xFFF9 through 0x10000 cannot be used for serial logging because\nthey run past the "
                       "end of the I/O port space (0xFFFF).\n"),
              std::string::npos)
        << log;
    // The halt must name the end of the port space as its cause, not a conflict with another owner
    // of the ports.
    EXPECT_EQ(log.find("already reserved"), std::string::npos) << log;
}

}  // namespace
