// The START common part: the mode bits it recomputes at every boot, the
// controls it takes from the processor, the IOMMU domain made once, the
// identity page directory, and the choice and register state of the guest
// entry.
#include "os/os_start.h"

#include <gtest/gtest.h>

#include <string>

#include "kernel/msr.h"
#include "memory/mem_reserve.h"
#include "memory/paging.h"
#include "os/os_mode.h"
#include "os/os_run.h"
#include "tests/unit/os/os_mgmt_fixture.h"

namespace {

using osmgmt::corePath;
using osmgmt::dwordAt;
using osmgmt::osPath;
using osmgmt::putDword;

// Drives osStartCommon and osEnterGuest on simulated registers, MSRs and memory, with OS 0 as the
// virtualized OS and OS 1 as the privileged one. A test writes registry keys and presets its
// OsModeRecord, starts the OS, then reads the bits, the serial text and the guest entry frame.
// Calls that must not come back are replaced by fakes that throw Restarted or Entered, so the test
// regains control and can tell which way the code went.
struct Restarted {};
struct Entered {};

void restartCpu() { throw Restarted{}; }
// Only restartCpu is replaced. The object has static lifetime because osSetRunHooks is handed its
// address.
const OsRunHooks kRunServices = [] {
    OsRunHooks s{};
    s.restartCpu = restartCpu;
    return s;
}();

GuestEntryFrame lastFrame;
u32 monitorStarts;
u32 iommuBuilds;
// The frame is copied before the throw, because unwinding may destroy the caller's stack on which
// it lies.
void captureEntry(const GuestEntryFrame* frame) {
    lastFrame = *frame;
    throw Entered{};
}
// Comes back to its caller, unlike captureEntry, to reach the code that follows a native entry.
void returningEntry(const GuestEntryFrame* frame) { lastFrame = *frame; }
void fakeMonitor(OsRecord*, OsModeRecord*) {
    ++monitorStarts;
    throw Entered{};
}
// The fixed root lets a test recognise it in iommuRoot, and the counter shows how often a domain
// was built; 0 reports success.
u32 fakeIommuTables(OsRecord*, bool, u64* root) {
    ++iommuBuilds;
    *root = 0x7000000;
    return 0;
}

class OsStartTest : public osmgmt::OsMgmtTest {
protected:
    void SetUp() override {
        OsMgmtTest::SetUp();
        // Locked with VMX enabled outside SMX, the state in which an Intel processor accepts
        // VMXON. The checks for kGuestKindVmxUsable build on it.
        sim().setMsr(kMsrFeatureControl, kFeatureControlLock | kFeatureControlVmxOutsideSmx);
        assign({{0, true, {1}, {}, 0}, {1, false, {2}, {}, 0}});
        for (u32 n = 0; n < 2; ++n) {
            records[n] = OsModeRecord{};
            // The mode record belongs to the fixture, so a test can preset bits before a start and
            // read them after it.
            osFindById(n)->modeRecord = &records[n];
            // Both OSes begin as booting, so a later kOsStatusStopped can only come from the code
            // under test.
            osSetStatus(osFindById(n)->bootCpu, kOsStatusBooting);
        }
        osSetRunHooks(&kRunServices);
        monitorStarts = 0;
        iommuBuilds = 0;
        lastFrame = GuestEntryFrame{};
    }
    void TearDown() override {
        // The OS records must not keep pointers into the fixture, whose records array goes away
        // with it.
        for (u32 n = 0; n < 2; ++n)
            if (osFindById(n) != nullptr) osFindById(n)->modeRecord = nullptr;
        osStartReset();
        osRunReset();
        OsMgmtTest::TearDown();
    }
    void start(u32 n) { osStartCommon(osFindById(n), &records[n]); }
    static bool logged(const std::string& text) { return serialText().find(text) != std::string::npos; }

    OsModeRecord records[2];
};

// The button, INIT-reset and S4 keys of a virtualized OS and the exitsFirmware bits they give.
TEST_F(OsStartTest, ButtonResetAndS4KeysSetTheirExitsFirmwareBits) {
    // The power button key has three results in two bits: hidden sets neither, read once sets the
    // first, read and clear sets both.
    constexpr u8 kButtons = kExitsFirmwarePowerButton | kExitsFirmwarePowerButtonClear;
    struct Case {
        // With a null key nothing is written to the registry, and the case checks the defaults.
        const char* key;
        u32 value;
        // The mask limits the comparison to the bits the key controls, as the rest of the byte is
        // recomputed from other keys.
        u8 mask, bits;
        const char* message;  // null: none expected
    } cases[] = {
        {nullptr, 0, kButtons | kExitsFirmwareSleepButton, kExitsFirmwarePowerButton | kExitsFirmwareSleepButton,
         nullptr},
        {"ACPI_power_button", 0, kButtons, 0, "/OS/0 ACPI Power Button status hidden\n"},
        {"ACPI_power_button", 1, kButtons, kExitsFirmwarePowerButton,
         "/OS/0 ACPI Power Button status read once allowed (default)\n"},
        {"ACPI_power_button", 2, kButtons, kButtons, "/OS/0 ACPI Power Button status read and clear allowed\n"},
        {"ACPI_power_button", 7, kButtons, kExitsFirmwarePowerButton, "read once allowed (default)"},
        {"ACPI_sleep_button", 0, kExitsFirmwareSleepButton, 0, "/OS/0 ACPI Sleep Button status hidden\n"},
        {"system_reset_on_INIT", 1, kExitsFirmwareResetOnInit, kExitsFirmwareResetOnInit,
         "/OS/0 System reset on INIT configured\n"},
        {"ACPI_S4", 1, kExitsFirmwareAcpiS4, kExitsFirmwareAcpiS4,
         "/OS/0 Support for ACPI Sleep State S4 configured\n"},
    };
    for (const Case& c : cases) {
        restart();
        records[0].exitsFirmware = 0xFF;  // every owned bit is recomputed
        if (c.key != nullptr) putDword(osPath(0), c.key, c.value);
        start(0);
        // With value 1 the byte starts as 0xFF and must end with the power button bit alone, so
        // the clear bit has to be taken away, not just left unset. Value 7 is out of range and
        // gives the same result as the default.
        EXPECT_EQ(records[0].exitsFirmware & c.mask, c.bits) << (c.key ? c.key : "defaults") << "=" << c.value;
        if (c.message != nullptr) EXPECT_TRUE(logged(c.message)) << c.message;
        // No case writes a VNET key, so the virtualized OS gets this bit by default.
        EXPECT_NE(records[0].cpuDevicePolicy & kCpuDevicePolicyVnet, 0);
    }
}

TEST_F(OsStartTest, ExitsOnHltAndMwaitFollowPowerSaveAndTheirKeys) {
    putDword("/SYSTEM", "power_save", 1);
    putDword(osPath(0), "HLT_exit", 1);
    // A leftover MWAIT bit from an earlier boot: with no MWAIT key it must be gone after the
    // start, while HLT_exit = 1 sets the HLT bit.
    records[0].exitsFirmware = kExitsFirmwareExitMwait;
    start(0);
    EXPECT_EQ(records[0].exitsFirmware & (kExitsFirmwareExitHlt | kExitsFirmwareExitMwait), kExitsFirmwareExitHlt);
    EXPECT_TRUE(logged("/OS/0 Power Save mode configured\n"));
    EXPECT_TRUE(logged("/OS/0 Exit on HLT enabled\n"));
    EXPECT_FALSE(logged("Exit on MWAIT"));
}

TEST_F(OsStartTest, MemoryThrottleStopsAt48) {
    // Support depends on the processor the test sees, so it is asked first and both outcomes are
    // accepted below.
    const bool supported = cpuGetThrottleEvent(nullptr, nullptr);
    // 48 is the last level accepted and 49 the first refused.
    for (u32 level : {48u, 49u}) {
        restart();
        putDword(osPath(0), "mem_access_throttle", level);
        start(0);
        if (level == 49) {
            // A level above the maximum is dropped to 0, not cut down to 48.
            EXPECT_EQ(records[0].memoryThrottle, 0);
            EXPECT_TRUE(logged("Key \"mem_access_throttle\" set to an invalid value. Maximum is 48.\n"));
        } else {
            EXPECT_TRUE(logged("/OS/0 Memory Access Throttle level 48\n"));
            EXPECT_EQ(records[0].memoryThrottle, supported ? 48 : 0);
            // The message must appear exactly when the processor lacks the throttle event.
            EXPECT_EQ(logged("Memory Access Throttle not supported for this CPU\n"), !supported);
        }
    }
}

// TSC offsetting, virtual APIC access and TPR shadow from the capability
// MSRs; the TPR shadow never without virtual APIC access.
TEST_F(OsStartTest, IntelControlsFollowTheCapabilities) {
    struct Case {
        bool secondaryAllowsApic;
        u32 systemApicKey;  // /SYSTEM virtual_APIC_access, 2 = missing
        u8 bits;
    } cases[] = {{true, 2, kHardwareVirtTscOffset | kHardwareVirtVirtualApic | kHardwareVirtTprShadow},
                 {false, 2, kHardwareVirtTscOffset},
                 {true, 0, kHardwareVirtTscOffset}};
    for (const Case& c : cases) {
        restart();
        // The VMX capability MSRs hold the allowed-1 settings in their upper half. The TSC
        // offsetting bit is widened to 64 bits before the shift, or it would be lost.
        sim().setMsr(kMsrVmxProcbasedCtls, kVmxProcbasedSecondaryControls | kVmxProcbasedTprShadow |
                                               (static_cast<u64>(kVmxProcbasedTscOffsetting) << kVmxAllowed1Shift));
        sim().setMsr(kMsrVmxProcbasedCtls2, c.secondaryAllowsApic ? kVmxProcbased2VirtualApicAccess : 0);
        if (c.systemApicKey != 2) putDword("/SYSTEM", "virtual_APIC_access", c.systemApicKey);
        start(0);
        constexpr u8 kMask = kHardwareVirtTscOffset | kHardwareVirtVirtualApic | kHardwareVirtTprShadow;
        // In the second case the processor still offers the TPR shadow, but without virtual APIC
        // access the bit stays clear. In the third the /SYSTEM key set to 0 removes both, although
        // the processor has them.
        EXPECT_EQ(records[0].hardwareVirt & kMask, c.bits) << c.secondaryAllowsApic << "/" << c.systemApicKey;
        EXPECT_NE(records[0].guestKind & kGuestKindVmxUsable, 0);
    }
}

TEST_F(OsStartTest, PrivilegedOsWithoutVirtualMmuIsLeftAlone) {
    putDword(osPath(1), "VNET", 0);
    start(1);
    // Without the virtual MMU bit the start leaves both fields at 0 and does not even report the
    // unsupported VNET value.
    EXPECT_EQ(records[1].guestKind, 0);
    EXPECT_EQ(records[1].cpuDevicePolicy, 0);
    EXPECT_FALSE(logged("VNET"));

    // With the virtual MMU it is checked, and VNET 0 is reported.
    records[1].hardwareVirt = kHardwareVirtVirtualMmu;
    start(1);
    EXPECT_NE(records[1].guestKind & kGuestKindVmxUsable, 0);
    EXPECT_TRUE(logged("Key \"VNET\" = 0 not supported for privileged mode OS with ID 1.\n"));
    EXPECT_TRUE(logged("/OS/1 Activating Virtual MMU\n"));
}

TEST_F(OsStartTest, BootSignalledByOsStopsAPrivilegedOs) {
    putDword(osPath(1), "boot_signaled_by_OS", 1);
    // The refusal ends in a halt, which the simulation raises as SimHalted; the status below is
    // written before that.
    EXPECT_THROW(start(1), SimHalted);
    EXPECT_TRUE(
        logged("/OS/1 Key \"boot_signaled_by_OS\" must not be set for this type of OS.\n"
               "Please remove Key from Section [/OS/1] of Configuration File.\n"));
    EXPECT_EQ(dwordAt(corePath(osFindById(1)->bootCpu), "_OS_status"), kOsStatusStopped);
    putDword(osPath(0), "boot_signaled_by_OS", 1);
    start(0);  // allowed for a virtualized OS
}

TEST_F(OsStartTest, IommuDomainIsMadeAtTheFirstBootOnly) {
    static const OsStartHooks services = [] {
        OsStartHooks s{};
        s.iommuBuildTables = fakeIommuTables;
        return s;
    }();
    osSetStartHooks(&services);
    records[1].hardwareVirt = kHardwareVirtIommu;
    start(1);
    start(1);
    // The second start finds the domain of the first and builds nothing.
    EXPECT_EQ(iommuBuilds, 1u);
    EXPECT_EQ(records[1].iommuRoot, 0x7000000u);
    EXPECT_TRUE(logged("/OS/1 Activating IOMMU\n"));
}

// A reload that reserves the OS's memory elsewhere gets a domain for the new
// ranges before the OS runs again; its devices keep no way into the old ones.
u32 iommuInstalls;
u32 fakeIommuSetup(const PartitionOs*, u64) {
    ++iommuInstalls;
    return 0;
}

TEST_F(OsStartTest, IommuDomainFollowsTheMemoryOfEachBoot) {
    static const OsStartHooks services = [] {
        OsStartHooks s{};
        s.iommuBuildTables = fakeIommuTables;
        s.iommuSetupOs = fakeIommuSetup;
        return s;
    }();
    osSetStartHooks(&services);
    iommuInstalls = 0;
    // Firmware takes the first 16 MB and the unlisted range begins at 128 MB, which leaves 16 MB
    // to 128 MB for the two reservations.
    memSetMap(makeList({{0, 0x1000000, kMemTypeFirmware}, {0x8000000, kMemTailSize - 0x8000000, kMemTypeUnlisted}}));
    // The memory type encodes the boot CPU, and memFreeOsRanges is given the same CPU below, so it
    // finds these ranges.
    const u8 owner = static_cast<u8>(kMemTypeOsUseFirst + osFindById(1)->bootCpu);
    const auto reserveAt = [owner](u64 base) {
        u64 at = 0;
        // The search window is exactly as long as the size asked for, so the range can only land
        // at base.
        ASSERT_EQ(memReserveRange(base, base + 0x1000000, 0x1000000, 0, owner, kMemBottomUp, &at), 0u);
        ASSERT_EQ(at, base);
    };
    records[1].hardwareVirt = kHardwareVirtIommu;
    reserveAt(0x1000000);
    start(1);
    EXPECT_EQ(iommuBuilds, 1u);
    EXPECT_EQ(iommuInstalls, 1u);

    // The reload frees the OS's memory and finds it somewhere else.
    ASSERT_EQ(memFreeOsRanges(osFindById(1)->bootCpu), 0u);
    reserveAt(0x4000000);
    start(1);
    EXPECT_EQ(iommuBuilds, 2u);
    EXPECT_EQ(iommuInstalls, 2u);
    start(1);  // nothing moved since
    EXPECT_EQ(iommuBuilds, 2u);
    // The first and last hit are the same, so the rebuild for the moved memory does not print the
    // line again.
    EXPECT_EQ(serialText().find("/OS/1 Activating IOMMU\n"), serialText().rfind("/OS/1 Activating IOMMU\n"));
}

TEST_F(OsStartTest, IdentityDirectoryWithoutUnrestrictedGuest) {
    constexpr u32 kPage = 0x300000;
    records[0].hardwareVirt = kHardwareVirtVirtualMmu;
    records[0].lowPageE1000 = reinterpret_cast<void*>(static_cast<uintptr_t>(kPage));
    // A known pattern tells entries that were written from those left alone.
    hwPhysFill(kPage, 0xAB, 4096);
    start(0);
    EXPECT_TRUE(logged("/OS/0 Activating Virtualized Mode\n"));
    // Each four-byte entry maps 4 MB: entry 1 covers 4 MB, and entry 0x300 (768) covers 768 * 4 MB
    // = 3 GB.
    const u32 low = hwPhysRead32(kPage + 4);           // 4 MB
    const u32 high = hwPhysRead32(kPage + 0x300 * 4);  // 3 GB
    EXPECT_EQ(low & 0xFFC00000u, 0x400000u);
    EXPECT_EQ(high & 0xFFC00000u, 0xC0000000u);
    // Present (1), writable (2) and large page (0x80).
    constexpr u32 kPresentWritableLarge = 0x83;
    constexpr u32 kCacheBits = 0x18;  // PCD, PWT
    EXPECT_EQ(low & kPresentWritableLarge, kPresentWritableLarge);
    EXPECT_EQ(low & kCacheBits, 0u);
    // The entry at 3 GB has caching turned off, the one at 4 MB does not.
    EXPECT_EQ(high & kCacheBits, kCacheBits);

    hwPhysFill(kPage, 0xAB, 4096);
    records[0].hardwareVirt = kHardwareVirtVirtualMmu | kHardwareVirtUnrestrictedGuest;
    start(0);
    // An unrestricted guest can run without paging, so no directory is written and the pattern
    // survives.
    EXPECT_EQ(hwPhysRead32(kPage + 4), 0xABABABABu);
}

// The entry after the common part, and what the native entry hands over.
TEST_F(OsStartTest, GuestEntryChoosesVmMonitorOrNative) {
    static const OsStartHooks services = [] {
        OsStartHooks s{};
        s.vmMonitorStartOs = fakeMonitor;
        s.enterNative = captureEntry;
        return s;
    }();
    osSetStartHooks(&services);
    OsRecord* privileged = osFindById(1);
    OsModeRecord& r = records[1];
    r.eip = 0x200000;
    r.eax = 0x2BADB002;
    r.ebx = 0x9000;
    r.ds = 0x18;
    // Paging is on and CR3 is not zero before the entry, so the checks below see real changes.
    sim().cr[0] = 0x80000011;
    sim().cr[3] = 0x1234000;
    EXPECT_THROW(osEnterGuest(privileged), Entered);
    EXPECT_EQ(lastFrame.eip, 0x200000u);
    EXPECT_EQ(lastFrame.eax, 0x2BADB002u);
    EXPECT_EQ(lastFrame.ebx, 0x9000u);
    EXPECT_EQ(lastFrame.cs, kGuestFlatCode);
    // DS comes from the mode record, while CS and SS are the flat selectors whatever the record
    // holds.
    EXPECT_EQ(lastFrame.ds, 0x18);
    EXPECT_EQ(lastFrame.ss, kGuestFlatData);
    EXPECT_EQ(lastFrame.esp, 0u);
    EXPECT_EQ(sim().cr[0] & 0x80000000u, 0u);  // paging off
    EXPECT_EQ(sim().cr[3], 0u);
    // Bit 9, OSFXSR, is the only one left set in CR4.
    EXPECT_EQ(sim().cr[4], 0x200u);
    EXPECT_EQ(sim().flags & kFlagsIf, 0u);
    EXPECT_EQ(monitorStarts, 0u);

    // The same privileged OS now goes to the monitor; this one bit makes the difference.
    r.hardwareVirt = kHardwareVirtSvmUsable;  // watched
    EXPECT_THROW(osEnterGuest(privileged), Entered);
    EXPECT_EQ(monitorStarts, 1u);

    // No virtual machine in this build: the OS is halted, the machine runs on.
    EXPECT_THROW(osEnterGuest(osFindById(0)), Restarted);
    EXPECT_TRUE(logged("/OS/0 cannot be started: the virtual machine is not available in this build.\n"));
    // The halt command is left in the registry and the CPU restarts, instead of stopping for good.
    EXPECT_EQ(dwordAt(corePath(osFindById(0)->bootCpu), "_OS_cmd"), kOsCmdHalt);
}

TEST_F(OsStartTest, NativeEntryThatReturnsStopsTheCpu) {
    static const OsStartHooks services = [] {
        OsStartHooks s{};
        s.enterNative = returningEntry;
        return s;
    }();
    osSetStartHooks(&services);
    records[1].eip = 0x100000;
    // A native entry that comes back must not let osEnterGuest return to its caller; the CPU stops
    // and the status says so.
    EXPECT_THROW(osEnterGuest(osFindById(1)), SimHalted);
    EXPECT_EQ(lastFrame.eip, 0x100000u);
    EXPECT_EQ(dwordAt(corePath(osFindById(1)->bootCpu), "_OS_status"), kOsStatusStopped);
}

}  // namespace
