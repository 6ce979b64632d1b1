// The IOMMU front end with a recording vendor: the enable decision, the
// detection lines, domain allocation, the quirk and device walk, the record
// table, the bridge rule, OS isolation and the per-OS keys.
#include "resources/iommu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/unit/resources/dev_fixture.h"

namespace {

// The arguments of one addRequester call without the segment number, which fakeAddRequester drops.
// The equality operator lets a whole std::vector of them be compared in a single EXPECT_EQ, so
// order and count are checked together with the values.
struct RequesterCall {
    u8 bus, device, function;
    u16 domain;
    bool operator==(const RequesterCall& o) const {
        return bus == o.bus && device == o.device && function == o.function && domain == o.domain;
    }
};

std::vector<std::string> gCalls;
std::vector<RequesterCall> gRequesters;
u32 gInitResult;
bool gParseResult;
u32 gFailAddDeviceAt;  // 1-based call number, 0 none
u32 gAddDeviceCalls;
u32 gFailRequester;
u32 gBridgeResult;
bool gTboot;
IommuContext* gContextSeen;

// The counter goes up before the comparison, so the first call is number 1 and a gFailAddDeviceAt
// of 0 matches no call. 77 is an arbitrary code that a test can recognise when it comes back out
// of the front end.
u32 fakeAddDevice(IommuContext*, u16, PciDevice*) {
    gCalls.push_back("addDevice");
    return ++gAddDeviceCalls == gFailAddDeviceAt ? 77 : 0;
}
// The call is recorded before the result is chosen, so a refused requester still shows up in
// gRequesters. Nothing goes into gCalls, which is why call lists in the tests name addDevice and
// checkBridges but no requester.
u32 fakeAddRequester(IommuContext*, u16, u8 bus, u8 device, u8 function, u16 domain) {
    gRequesters.push_back({bus, device, function, domain});
    return gFailRequester;
}
u32 fakeCheckBridges(IommuContext*) {
    gCalls.push_back("checkBridges");
    return gBridgeResult;
}
u32 fakeEnable(IommuContext*) {
    gCalls.push_back("enable");
    return 0;
}
bool fakeQuery(u32 kind) { return kind == kIommuCapPresent; }

// The ops slots are filled even when gInitResult is about to report a failure. That makes the
// failing case meaningful: the front end has to drop a half-usable table itself, or fakeQuery
// would go on answering. The slots for setupOs, pollFaults and shutdown stay untouched, which the
// last test relies on.
u32 fakeInit(IommuOps* ops) {
    gCalls.push_back("init");
    gContextSeen = ops->context;
    iommuReserveDomains(ops->context);
    ops->addDevice = fakeAddDevice;
    ops->addRequester = fakeAddRequester;
    ops->checkBridges = fakeCheckBridges;
    ops->enable = fakeEnable;
    ops->query = fakeQuery;
    return gInitResult;
}
bool fakeParse() { return gParseResult; }

// Both tables use the same two functions and differ in the vendor id alone. The simulated CPU
// counts as Intel, so kFakeAmdOnly stands for a processor whose vendor has no entry.
const IommuVendor kFakeIntel[] = {{kCpuVendorIntel, fakeParse, fakeInit}};
const IommuVendor kFakeAmdOnly[] = {{kCpuVendorAmd, fakeParse, fakeInit}};
// The lambda reads gTboot when the hook is called, so a test may change the flag after the hooks
// have been set.
const IommuHooks kTboot = {[] { return gTboot; }};

class IommuTest : public DevTest {
protected:
    // Several tests call this again inside their case loops to start from a fresh machine. Any
    // global added for the fakes must be reset here too, or one case would leak into the next.
    void SetUp() override {
        DevTest::SetUp();
        iommuReset();
        iommuSetVendors(kFakeIntel, 1);
        iommuSetHooks(&kTboot);
        gCalls.clear();
        gRequesters.clear();
        gInitResult = 0;
        gParseResult = true;
        gFailAddDeviceAt = 0;
        gAddDeviceCalls = 0;
        gFailRequester = 0;
        gBridgeResult = 0;
        gTboot = false;
        gContextSeen = nullptr;
    }
    void TearDown() override {
        iommuReset();
        DevTest::TearDown();
    }

    // Turns the IOMMU on through the real key and iommuInit, then forgets the "init" entry so that
    // later call lists start empty. A failed ASSERT here leaves only this helper; the calling test
    // continues.
    void enable() {
        setDword("/SYSTEM", "IOMMU", 1);
        ASSERT_EQ(iommuInit(), 0u) << serialText();
        gCalls.clear();
    }

    // A PCIe-to-PCI bridge on bus 0 leading to `secondary`.
    PciDevice* expressToPciBridge(u8 device, u8 secondary) {
        PciDevice* b = addDevice(0, device, 0, 0x12348086, 0x06040000);
        b->p2pBridge = 1;
        b->config[0x19] = secondary;
        // The Express capability is placed at 0x40, so its capabilities register lies two bytes
        // further, at 0x42. The port type sits in bits 4 to 7 there: 0x70 >> 4 is 7, a PCIe-to-PCI
        // bridge. The offset given here and the config byte written next have to move together.
        b->caps[kPciCapExpress] = {1, 0x40};
        b->config[0x42] = 0x70;  // port type 7
        EXPECT_EQ(pciDeviceKind(b), kPciKindExpressToPci);
        return b;
    }

    // Takes the steps in the order a vendor would need: the OS keys are read into the record
    // before it is added, and the bridge is linked last because the link is made between records
    // already in the table. A test that wants IOMMU_disable to count must therefore set the key
    // before calling this.
    void addRecord(PciDevice* device, u64 requested, const PciDevice* bridge = nullptr, u32 flags = 0) {
        IommuDeviceRecord r{};
        r.device = device;
        r.requested = requested;
        r.flags = flags;
        iommuReadOsKeys(&r);
        ASSERT_EQ(iommuAddRecord(r), 0u);
        if (bridge != nullptr) iommuLinkBridge(device, bridge);
    }

    // Asking for an OS's domain also allocates one if it has none yet, so the first call for an OS
    // changes the context and the order of first calls decides the ids.
    u64 domainBitOf(u32 os) { return iommuDomainBit(iommuDomainOfOs(iommuGetContext(), os)); }
};

TEST_F(IommuTest, TheSystemKeyTrustedBootAndTheVendorDecideWhetherTheIommuIsUsed) {
    struct Case {
        const char* name;
        int key;  // -1: no key
        bool tboot;
        const IommuVendor* vendors;
        u32 initResult;
        u32 result;
        bool on;
        std::vector<std::string> lines;
        std::vector<std::string> absent;
    };
    // A key of 0 and a missing key both mean off with result 0, but trusted boot turns the missing
    // key into an error. With key 1, a vendor failure comes back unchanged (9 in, 9 out), while a
    // CPU without a matching vendor entry gives kErrIommu.
    const std::vector<Case> cases = {
        {"no key: off without touching the vendor", -1, false, kFakeIntel, 0, 0, false, {}, {"Init IOMMU"}},
        {"key 0: off", 0, false, kFakeIntel, 0, 0, false, {}, {"Init IOMMU"}},
        {"trusted boot without the key",
         -1,
         true,
         kFakeIntel,
         0,
         kErrIommu,
         false,
         {"Trusted boot: IOMMU has to be configured.\n", "Please enable IOMMU in configuration file.\n"},
         {"Init IOMMU"}},
        {"key 1 with a working unit", 1, false, kFakeIntel, 0, 0, true, {"Init IOMMU\n"}, {"not present"}},
        {"key 1, the vendor set-up fails",
         1,
         false,
         kFakeIntel,
         9,
         9,
         false,
         {"Init IOMMU\n", "IOMMU configured but not present or disabled in BIOS.\n",
          "Support for device memory protection and physical memory relocation disabled.\n"},
         {}},
        {"key 1 on a vendor without a driver",
         1,
         false,
         kFakeAmdOnly,
         0,
         kErrIommu,
         false,
         {"IOMMU configured but not present or disabled in BIOS.\n"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        iommuReset();
        iommuSetVendors(c.vendors, 1);
        iommuSetHooks(&kTboot);
        // The registry survives from one case to the next, so the key is deleted first; otherwise
        // the -1 cases would see the value of an earlier case.
        regDeleteKey("/SYSTEM", "IOMMU");
        if (c.key >= 0) setDword("/SYSTEM", "IOMMU", static_cast<u32>(c.key));
        gTboot = c.tboot;
        gInitResult = c.initResult;
        gCalls.clear();
        sim().clearPortLog();

        EXPECT_EQ(iommuInit(), c.result);
        EXPECT_EQ(iommuIsEnabled(), c.on);
        const bool initRan = !gCalls.empty();
        // The vendor's init may run for key 1 on the Intel table and in no other case. The
        // trusted-boot case has no key, so it must fail before reaching the vendor.
        EXPECT_EQ(initRan, c.key == 1 && c.vendors == kFakeIntel);
        const std::string log = serialText();
        for (const std::string& line : c.lines) EXPECT_NE(log.find(line), std::string::npos) << line << log;
        for (const std::string& text : c.absent) EXPECT_EQ(log.find(text), std::string::npos) << text << log;
        // A failed or skipped set-up leaves nothing that answers for the IOMMU.
        EXPECT_EQ(iommuQueryCapability(kIommuCapPresent), c.on);
        // Enabling is harmless when the IOMMU is off: it returns 0 rather than an error, so
        // callers need no check of their own.
        EXPECT_EQ(iommuEnable(), 0u);
        if (c.on) {
            EXPECT_EQ(gContextSeen, iommuGetContext());
            EXPECT_EQ(iommuGetOps()->context, iommuGetContext());
            // After the reservation ids 2 to 62 are free, which makes 61 allocatable domains.
            // Entry 63 reads 0 instead of the free mark, so the allocator cannot hand it out.
            for (u32 d = 2; d <= 62; ++d) EXPECT_EQ(iommuGetContext()->domainOwner[d], kIommuDomainFree);
            EXPECT_EQ(iommuGetContext()->domainOwner[63], 0u);
        }
    }
}

TEST_F(IommuTest, DetectionLineFollowsTheVendorsTable) {
    struct Case {
        const IommuVendor* vendors;
        bool parse;
        const char* line;
    };
    // Detection needs both a table entry for this CPU's vendor and a successful parse. The third
    // case has a parse that would succeed, but under the AMD entry it must not count.
    for (const Case& c : {Case{kFakeIntel, true, "IOMMU detected\n"}, Case{kFakeIntel, false, "IOMMU not detected\n"},
                          Case{kFakeAmdOnly, true, "IOMMU not detected\n"}}) {
        iommuSetVendors(c.vendors, 1);
        gParseResult = c.parse;
        sim().clearPortLog();
        EXPECT_EQ(iommuDetect(), c.parse && c.vendors == kFakeIntel);
        EXPECT_EQ(serialText(), c.line);
    }
}

TEST_F(IommuTest, DomainIdsAreHandedOutOnceAndRunOutAtTheSixtySecondOs) {
    enable();
    IommuContext* ctx = iommuGetContext();
    // Ids are given in order of first request, starting at 2. OS 0 gets 2 and OS 60 gets 62, the
    // last free one, so the next new OS, number 61, is turned away. The repeated request for OS 7
    // further down still succeeds because it finds an existing owner and needs no free id.
    for (u32 os = 0; os < 61; ++os) EXPECT_EQ(iommuDomainOfOs(ctx, os), os + 2) << os;
    EXPECT_EQ(iommuDomainOfOs(ctx, 61), kIommuNoDomain);
    // Asking again finds the same id; owners read back; 0 and 1 are never given.
    EXPECT_EQ(iommuDomainOfOs(ctx, 7), 9u);
    EXPECT_EQ(iommuDomainOwner(ctx, 9), 7u);
    EXPECT_EQ(iommuDomainOwner(ctx, 1), kIommuDomainReserved);
    EXPECT_EQ(iommuDomainOwner(ctx, 63), 0u);
}

TEST_F(IommuTest, QuirkDevicesBringFunctionOneAndTheHypervisorFunctionJoinsDomainOne) {
    enable();
    // A plain device as a control: it leads to an addDevice call but must add no requester of its
    // own.
    addDevice(0, 2, 0, 0x12348086, 0x02000000, kOs0);
    addDevice(3, 0, 0, 0x92301B4B, 0x01060100, kOs2);  // quirk, owned by OS 2
    addDevice(4, 0, 0, 0x01221C28, 0x01060100);        // quirk without an owner
    pciReserveForHypervisor(0, 25, 0);
    EXPECT_EQ(iommuApplyQuirks(), 0u);
    const u16 os2 = iommuDomainOfOs(iommuGetContext(), 2);
    // The aliases come first, in device order, and the reserved function follows. The quirk device
    // of OS 2 puts its function 1 into the domain of OS 2; the one without an owner falls back to
    // domain 1, the same domain that the hypervisor's function 0/25/0 gets.
    EXPECT_EQ(gRequesters, (std::vector<RequesterCall>{{3, 0, 1, os2}, {4, 0, 1, 1}, {0, 25, 0, 1}}));
    // Three devices give three addDevice calls. The reserved function goes through addRequester
    // alone, and the bridge check runs once, after the walk, when the records it would compare are
    // complete.
    EXPECT_EQ(gCalls, (std::vector<std::string>{"addDevice", "addDevice", "addDevice", "checkBridges"}));
    EXPECT_NE(serialText().find("IOMMU: Applying fix for PCI device 0x1B4B/0x9230 (3/0/0).\n"), std::string::npos);
}

TEST_F(IommuTest, AFailedAdditionIsTheResultEvenWhenTheBridgeCheckWouldPass) {
    struct Case {
        const char* name;
        u32 failDevice;
        u32 failRequester;
        u32 devicesVisited;
    };
    // In the first case the second addDevice call returns 77, so the third device is never
    // visited. In the second case the first device is added, its function 1 alias fails with 5,
    // and the walk stops with one addDevice call made.
    for (const Case& c : {Case{"second device", 2, 0, 2}, Case{"quirk alias", 0, 5, 1}}) {
        SCOPED_TRACE(c.name);
        SetUp();
        enable();
        addDevice(3, 0, 0, 0x92301B4B, 0x01060100, kOs2);
        addDevice(3, 1, 0, 0x12348086, 0x02000000, kOs2);
        addDevice(3, 2, 0, 0x12348086, 0x02000000, kOs2);
        gFailAddDeviceAt = c.failDevice;
        gFailRequester = c.failRequester;
        EXPECT_EQ(iommuApplyQuirks(), c.failDevice != 0 ? 77u : c.failRequester);
        EXPECT_EQ(gAddDeviceCalls, c.devicesVisited);
        EXPECT_EQ(std::count(gCalls.begin(), gCalls.end(), "checkBridges"), 0);
    }
}

TEST_F(IommuTest, RecordsMergeByRequesterIdAndKeepTheirBridgeLinksWhenTheTableGrows) {
    // The returned pointer is dropped on purpose: adding 24 more devices can move the device
    // table, so the bridge is looked up again afterwards.
    expressToPciBridge(1, 5);
    for (u8 d = 0; d < 24; ++d) addDevice(5, d, 0, 0x12348086, 0x02000000);
    // The device table has grown too: its records are taken once it is complete.
    PciDevice* bridge = pciFindDevice(0, 1, 0);
    addRecord(bridge, iommuDomainBit(2));
    std::vector<PciDevice*> devices;
    for (u8 d = 0; d < 24; ++d) devices.push_back(pciFindDevice(5, d, 0));
    for (PciDevice* d : devices) addRecord(d, iommuDomainBit(2), bridge);
    ASSERT_EQ(iommuRecordCount(), 25u);
    // Record 0 is the bridge itself and has no link, so the check begins at 1. Comparing the
    // linked record's device shows that the links still lead to the right record after the table
    // has grown; a stale pointer into the old storage would fail here.
    for (u32 i = 1; i < iommuRecordCount(); ++i) {
        ASSERT_NE(iommuRecordAt(i)->bridge, nullptr);
        EXPECT_EQ(iommuRecordAt(i)->bridge->device, bridge) << i;
    }
    // A second addition for 5/3/0: sets and the flags' top byte ORed, the
    // vendor bytes kept.
    IommuDeviceRecord again{};
    again.device = devices[3];
    again.requested = iommuDomainBit(4);
    again.joinedFor = iommuDomainBit(4);
    // The low bits 0x5 are there to be discarded. The first record was added with flags 0, so
    // after the merge only the explicit flag may remain.
    again.flags = kIommuRecordExplicit | 0x5;
    ASSERT_EQ(iommuAddRecord(again), 0u);
    EXPECT_EQ(iommuRecordCount(), 25u);
    IommuDeviceRecord* r = iommuFindRecord(0, 5, 3, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->requested, iommuDomainBit(2) | iommuDomainBit(4));
    EXPECT_EQ(r->joinedFor, iommuDomainBit(4));
    EXPECT_EQ(r->flags, kIommuRecordExplicit);
    // Clears the error state so that the code read below can only come from the failed lookup.
    errReset();
    EXPECT_EQ(iommuFindRecord(0, 9, 9, 0), nullptr);
    EXPECT_EQ(errGetLast(), kErrIommu);
}

TEST_F(IommuTest, DevicesBehindOnePcieToPciBridgeMustShareAnOwner) {
    struct Case {
        const char* name;
        u8 secondOwner;
        bool secondDisabled;
        bool bridgeDisabled;
        u32 result;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"one OS", kOs2, false, false, 0, {}},
        {"two OSes",
         kOs0,
         false,
         false,
         kErrIommu,
         {"Failed to initialize the IOMMU.\n",
          "Devices behind PCIe-to-PCI bridge 0/01/0 have to be assigned to the same OS:\n",
          "  Device   5/01/0 is assigned to OS 2\n", "  Device   5/02/0 is assigned to OS 0 Log device\n",
          "Please refer to user manual and check configuration file.\n"}},
        {"a protection-off bridge with a protected device",
         kOs2,
         false,
         true,
         kErrIommu,
         {"Either no device or all devices behind PCIe-to-PCI bridge 0/01/0\nhave to be configured with "
          "'IOMMU_disable' set to 1:\n",
          "  Device   5/01/0 is assigned to OS 2 IOMMU_disable\n",
          "  Device   5/02/0 is assigned to OS 2 Log device\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        enable();
        PciDevice* bridge = expressToPciBridge(1, 5);
        PciDevice* first = addDevice(5, 1, 0, 0x12348086, 0x02000000, kOs2);
        PciDevice* second = addDevice(5, 2, 0, 0x12348086, 0x02000000, c.secondOwner);
        if (c.bridgeDisabled) first->iommuFlags |= kIommuDeviceProtectionOff;  // carried to the bridge
        // Device owners are CPU numbers while domains belong to OSes, hence the conversion for the
        // second owner. When both owners are OS 2, the second request returns the same domain and
        // d1 equals d2.
        const u64 d1 = domainBitOf(2), d2 = domainBitOf(partitionIdOfCpu(c.secondOwner));
        // The bridge carries the union of the domains behind it, as it does after a real walk. Two
        // different bits reveal a shared bridge; the extra bit of domain 1 stands for a device
        // whose protection is off.
        addRecord(bridge, d1 | d2 | (c.bridgeDisabled ? iommuDomainBit(1) : 0));
        addRecord(first, d1, bridge);
        // The explicit flag is what adds "Log device" to the second device's line; the first
        // record has no flag and its line ends earlier.
        addRecord(second, d2, bridge, kIommuRecordExplicit);
        sim().clearPortLog();
        errReset();
        EXPECT_EQ(iommuCheckBridges(iommuGetContext()), c.result);
        const std::string log = serialText();
        // Searching from the previous hit enforces the order of the lines, not just their
        // presence. Once a line is missing, the position is npos and the later searches fail as
        // well.
        size_t at = 0;
        for (const std::string& line : c.lines) {
            at = log.find(line, at);
            EXPECT_NE(at, std::string::npos) << line << log;
        }
        if (c.result != 0) {
            ErrRecord e{};
            errCopyLast(&e);
            EXPECT_EQ(e.code, kErrIommu);
            // The first three details name the bridge as bus, device, function, here 0/1/0, not
            // one of the devices behind it.
            EXPECT_EQ((std::vector<u32>{e.detail[0], e.detail[1], e.detail[2]}), (std::vector<u32>{0, 1, 0}));
        } else {
            EXPECT_EQ(log, "");
        }
    }
    SetUp();
    EXPECT_EQ(iommuCheckBridges(iommuGetContext()), kErrIommu);  // no records at all
}

TEST_F(IommuTest, AnOsIsIsolatedOnlyWhenAllItsDevicesAreInItsOwnDomain) {
    struct Case {
        const char* name;
        bool enabled;
        bool disableKey;
        bool device;
        bool isolated;
    };
    // An OS without devices counts as isolated as long as the IOMMU is on, since nothing can reach
    // memory outside its domain. With the IOMMU off the same question is answered with no, even
    // though a record exists.
    for (const Case& c : {Case{"protected device", true, false, true, true},
                          Case{"IOMMU_disable: the device lies in domain 1", true, true, true, false},
                          Case{"no devices", true, false, false, true}, Case{"IOMMU off", false, false, true, false}}) {
        SCOPED_TRACE(c.name);
        SetUp();
        if (c.enabled) enable();
        if (c.disableKey) setDword("/OS/2", "IOMMU_disable", 1);
        if (c.device) addRecord(addDevice(0, 4, 0, 0x12348086, 0x02000000, kOs2), domainBitOf(2));
        // Only this step turns the requested sets into final ones, so it has to come between
        // adding records and asking about isolation.
        iommuPropagateDomains();
        EXPECT_EQ(iommuCheckOsIsolation(2), c.isolated);
        if (c.disableKey) {
            // With IOMMU_disable the device ends up in domain 1, and its own OS domain moves to
            // the disabled set instead of being lost.
            EXPECT_EQ(iommuRecordAt(0)->final, iommuDomainBit(1));
            EXPECT_EQ(iommuRecordAt(0)->disabled, domainBitOf(2));
        }
    }
}

TEST_F(IommuTest, TheObsoletePerOsKeyStopsTheCpu) {
    enable();
    setDword("/OS/2", "IOMMU", 1);
    IommuDeviceRecord r{};
    r.device = addDevice(0, 4, 0, 0x12348086, 0x02000000, kOs2);
    // The halt surfaces as a SimHalted exception in the simulation, so the test can go on to
    // inspect the message and the error history.
    EXPECT_THROW(iommuReadOsKeys(&r), SimHalted);
    EXPECT_NE(serialText().find("ERROR: Key 'IOMMU' is set for OS 2.\nPlease use 'IOMMU_disable' instead.\n"),
              std::string::npos);
    EXPECT_NE(errInHistory(kErrIommuKeyMisplaced), 0u);
    // A device without an OS owner reads no keys.
    r.device = addDevice(0, 5, 0, 0x12348086, 0x02000000);
    EXPECT_NO_THROW(iommuReadOsKeys(&r));
}

TEST_F(IommuTest, EmptySlotsAndAnIommuThatIsOff) {
    // While the IOMMU is off, OS set-up and fault polling succeed without doing anything. Once it
    // is on, a missing set-up slot is an error, because the OS would be left without its
    // translation, whereas missing fault polling is still fine.
    EXPECT_FALSE(iommuQueryCapability(kIommuCapLargePages));
    EXPECT_EQ(iommuSetupOs(kOs2, 0x1000000, 4), 0u);
    EXPECT_EQ(iommuPollFaults(), 0u);
    enable();
    EXPECT_EQ(iommuSetupOs(kOs2, 0x1000000, 4), kErrIommu);  // no slot 4
    EXPECT_EQ(iommuPollFaults(), 0u);
    EXPECT_EQ(iommuEnable(), 0u);
    EXPECT_EQ(gCalls, std::vector<std::string>{"enable"});
    iommuShutdown();  // no slot 1: nothing happens
}

}  // namespace
