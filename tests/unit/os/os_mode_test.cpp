// The mode record: virtualization per vendor, virtual MMU, IOMMU and memory
// relocation, and the checks that enable VT-x or AMD-V.
#include "os/os_mode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/tboot.h"
#include "tests/unit/os/os_mgmt_fixture.h"

namespace {

using namespace osmgmt;

// TBOOT's shared page in simulated memory, as a measured launch leaves it.
void launchedByTboot() {
    constexpr u32 kShared = 0x800000;
    // Everything but the UUID stays zero, which is enough for tbootInitAt to accept the page.
    TbootSharedPage page{};
    std::memcpy(page.uuid, kTbootSharedUuid, kTbootUuidSize);
    sim().writeBytes(kShared, &page, sizeof(page));
    ASSERT_TRUE(tbootInitAt(kShared));
}

// Serves as a hook that offers its service to every OS; a hook left null means that the service is
// not available.
bool yes(const PartitionOs*) { return true; }

class OsModeTest : public OsMgmtTest {
protected:
    // One OS 1 of that kind and type on c CPUs; its evaluation, or a stop.
    OsRecord* prepare(const CpuSpec& cpu, bool virtualized, u32 type, u32 cpus,
                      std::vector<std::pair<const char*, u32>> keys = {}, u64 memorySize = 0) {
        // Replaces the default processor from SetUp. The record is returned without having been
        // evaluated, so a test can still add /SYSTEM keys before it calls osEvalModeSettings.
        detectCpu(cpu);
        std::vector<u8> list;
        // CPU positions from 1. assign() builds its default table of four CPUs, so cpus must not
        // exceed 4.
        for (u32 p = 1; p <= cpus; ++p) list.push_back(static_cast<u8>(p));
        assign({{1, virtualized, list, keys, memorySize}});
        OsRecord* os = osFindById(1);
        os->typeCode = type;
        // Class 0 is the starting point from which the relocation test sees a change.
        os->placementClass = 0;
        return os;
    }
};

constexpr CpuSpec kIntelFull = {kCpuVendorIntel, true, true, true, kSigIntel6};
constexpr CpuSpec kIntelNoUg = {kCpuVendorIntel, true, true, false, kSigIntel6};
constexpr CpuSpec kIntelNoEpt = {kCpuVendorIntel, true, false, true, kSigIntel6};
constexpr CpuSpec kCentaurFull = {kCpuVendorCentaur, true, true, true, kSigIntel6};
// unrestricted is false for AMD, yet the matrix expects kUg there: with NPT the record gets that
// bit without a separate feature.
constexpr CpuSpec kAmdNpt = {kCpuVendorAmd, true, true, false, kSigFamily17};
constexpr CpuSpec kAmdNoNpt = {kCpuVendorAmd, true, false, false, kSigFamily17};

// No evaluated case can yield this value, because the result is masked to bits 4 and 5 before it
// is compared.
constexpr u32 kStops = 0xFF;  // expected: the CPU stops
constexpr u8 kVmmu = kHardwareVirtVirtualMmu;
constexpr u8 kUg = kHardwareVirtUnrestrictedGuest;

// On Intel and Centaur, both virtualized mode and virtual_MMU need EPT. A missing unrestricted
// guest, or BIOS execution mode 2 hiding it, stops only a privileged OS with virtual_MMU on more
// than one CPU; a virtualized OS goes on without the bit. On AMD, NPT is what counts, and with
// several CPUs virtual_MMU also depends on the OS type: QNX passes, OS-9 does not. A privileged OS
// without virtual_MMU needs none of this.
TEST_F(OsModeTest, VirtualizationMatrixOverVendorPagingUnrestrictedGuestAndCpuCount) {
    const struct {
        const char* what;
        CpuSpec cpu;
        bool virtualized;
        bool virtualMmu;
        u32 type;
        u32 cpus;
        u32 biosMode;
        u32 expected204;  // bits 4 and 5, or kStops
        const char* message;
    } cases[] = {
        {"Intel: privileged vMMU, one CPU, no UG", kIntelNoUg, false, true, kOsTypeQnx, 1, 0, kVmmu, nullptr},
        {"Intel: privileged vMMU, two CPUs, no UG", kIntelNoUg, false, true, kOsTypeQnx, 2, 0, kStops,
         "\"virtual_MMU\" cannot be used with more than one CPU because processor feature\n"
         "'Unrestricted Guest' is not available.\n"},
        {"Intel: privileged vMMU, two CPUs, UG", kIntelFull, false, true, kOsTypeQnx, 2, 0, kVmmu | kUg, nullptr},
        {"Intel: BIOS execution mode 2 hides UG", kIntelFull, false, true, kOsTypeQnx, 1, 2, kVmmu, nullptr},
        // Mode 1 takes unrestricted guest only from the helper machine.
        {"Intel: BIOS execution mode 1 keeps UG", kIntelFull, true, false, kOsTypeLinux, 1, 1, kVmmu | kUg, nullptr},
        {"Intel: BIOS execution mode 2, two CPUs", kIntelFull, false, true, kOsTypeQnx, 2, 2, kStops,
         "Please configure only one \"CPU\" in [/OS/1] in order to use virtual_MMU.\n"},
        {"Intel: vMMU without EPT", kIntelNoEpt, false, true, kOsTypeQnx, 1, 0, kStops,
         "\"virtual_MMU\" cannot be activated because processor feature 'EPT'\nis not available.\n"},
        {"Intel: virtualized without EPT", kIntelNoEpt, true, false, kOsTypeLinux, 1, 0, kStops,
         "\"Virtualized Mode\" cannot be activated because processor feature 'EPT'\nis not available.\n"},
        {"Intel: virtualized, two CPUs, no UG is no refusal", kIntelNoUg, true, false, kOsTypeLinux, 2, 0, kVmmu,
         nullptr},
        {"Intel: virtualized with UG", kIntelFull, true, false, kOsTypeLinux, 2, 0, kVmmu | kUg, nullptr},
        {"Intel: privileged without vMMU needs nothing", kIntelNoEpt, false, false, kOsTypeVxWorks, 2, 0, 0, nullptr},
        {"Centaur follows Intel", kCentaurFull, true, false, kOsTypeLinux, 1, 0, kVmmu | kUg, nullptr},
        {"AMD: virtualized with NPT", kAmdNpt, true, false, kOsTypeLinux, 2, 0, kVmmu | kUg, nullptr},
        {"AMD: BIOS execution mode 1 keeps UG", kAmdNpt, true, false, kOsTypeLinux, 1, 1, kVmmu | kUg, nullptr},
        {"AMD: BIOS execution mode 2 keeps UG", kAmdNpt, true, false, kOsTypeLinux, 1, 2, kVmmu | kUg, nullptr},
        {"AMD: virtualized without NPT", kAmdNoNpt, true, false, kOsTypeLinux, 1, 0, kStops,
         "Virtualization cannot be activated because NPT is not available.\n"},
        {"AMD: privileged without NPT needs nothing", kAmdNoNpt, false, false, kOsTypeQnx, 1, 0, 0, nullptr},
        {"AMD: vMMU, two CPUs, allowed type", kAmdNpt, false, true, kOsTypeQnx, 2, 0, kVmmu | kUg, nullptr},
        {"AMD: vMMU, two CPUs, OS-9", kAmdNpt, false, true, kOsTypeOs9, 2, 0, kStops,
         "Using \"virtual_MMU\" with more than one CPU for this OS type on this processor\nis not supported.\n"},
        {"AMD: vMMU, one CPU, OS-9", kAmdNpt, false, true, kOsTypeOs9, 1, 0, kVmmu | kUg, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        // The mode is written even when it is 0, so the record must take over the configured
        // number in every case.
        std::vector<std::pair<const char*, u32>> keys = {{"BIOS_execution_mode", c.biosMode}};
        if (c.virtualMmu) keys.push_back({"virtual_MMU", 1});
        OsRecord* os = prepare(c.cpu, c.virtualized, c.type, c.cpus, keys);
        if (c.expected204 == kStops) {
            // Where the real CPU would halt, the simulation throws SimHalted, so the test can go
            // on and look at what was left behind.
            EXPECT_THROW(osEvalModeSettings(os), SimHalted);
            EXPECT_NE(errInHistory(kErrOsModeConfig), 0u);
            // An evaluation that stops must not leave a half-built record attached to the OS.
            EXPECT_EQ(os->modeRecord, nullptr);
        } else {
            ASSERT_EQ(osEvalModeSettings(os), 0u) << serialText();
            ASSERT_NE(os->modeRecord, nullptr);
            // Masked, so that other bits of hardwareVirt, such as the IOMMU one, do not affect the
            // comparison.
            EXPECT_EQ(os->modeRecord->hardwareVirt & (kVmmu | kUg), c.expected204);
            EXPECT_EQ(os->modeRecord->biosExecutionMode, c.biosMode);
        }
        if (c.message != nullptr) EXPECT_NE(serialText().find(c.message), std::string::npos) << serialText();
    }
}

TEST_F(OsModeTest, EptSwitchedOffInTheSystemSectionRefusesEveryVirtualizedOs) {
    OsRecord* os = prepare(kIntelFull, true, kOsTypeLinux, 1);
    // The processor offers EPT, but a 0 in /SYSTEM makes the evaluation treat it as missing, with
    // the same stop as on a processor without it. The key takes effect here because it is read
    // during the evaluation.
    putDword("/SYSTEM", "EPT", 0);
    EXPECT_THROW(osEvalModeSettings(os), SimHalted);
    EXPECT_NE(serialText().find("Key \"EPT\" ignored\n"), std::string::npos);
    EXPECT_NE(serialText().find("\"Virtualized Mode\" cannot be activated"), std::string::npos);
}

TEST_F(OsModeTest, RecordHoldsTheCpusAndIsBuiltWithTheWatchdogKeys) {
    OsRecord* os = prepare(kIntelFull, true, kOsTypeLinux, 3, {{"nested_VT", 1}});
    // The watchdog timeout is written below the runtime's own path, /OS/1/RUNTIME/0, so the OS is
    // given a runtime 0.
    addRuntime(1, {"image"});
    putDword("/SYSTEM", "VTLB_mode", 1);
    ASSERT_EQ(osEvalModeSettings(os), 0u);
    const OsModeRecord* record = os->modeRecord;
    EXPECT_EQ(record->cpus[0].apicId, apicOf(1));
    // cpus[] follows the OS's CPU list and holds APIC ids: the third entry is 0x12.
    EXPECT_EQ(record->cpus[2].apicId, apicOf(3));
    EXPECT_EQ(record->guestExtras, kGuestExtrasNestedVt);
    // dwordAt returns 0xDEADBEEF for a key that is not there, so 0xFFFFFFFF shows that the
    // evaluation wrote it.
    EXPECT_EQ(dwordAt("/OS/1/RUNTIME/0", "_boot_WD_timeout"), 0xFFFFFFFFu);
    EXPECT_EQ(dwordAt(corePath(os->bootCpu), "_boot_WD_runtime_ID"), 0xFFFFFFFFu);
    const std::string notice = "Configuration Key \"VTLB_mode\" is not applicable in this version. Ignoring Key.\n";
    EXPECT_NE(serialText().find(notice), std::string::npos);
    // Only the first evaluation tells.
    sim().clearPortLog();
    // Detaches the first record, so the second evaluation begins with a null field just as the
    // first did. Emptying the port log above is needed too, or the first notice would still be
    // found.
    os->modeRecord = nullptr;
    ASSERT_EQ(osEvalModeSettings(os), 0u);
    EXPECT_EQ(serialText().find(notice), std::string::npos);
}

TEST_F(OsModeTest, VirtualMmuOnATypeThatCannotUseItStops) {
    // The OS is privileged and of a type that does not allow virtual_MMU, so the key itself is the
    // error, whatever the processor offers.
    OsRecord* os = prepare(kIntelFull, false, kOsTypeLinux, 1, {{"virtual_MMU", 1}});
    EXPECT_THROW(osEvalModeSettings(os), SimHalted);
    EXPECT_NE(serialText().find("/OS/1 Key \"virtual_MMU\" must not be set for this type of OS.\n"
                                "Please remove Key from Section [/OS/1] of Configuration File.\n"),
              std::string::npos)
        << serialText();
    EXPECT_FALSE(osVirtualMmuForType(kOsTypeLinux, "/OS/2"));  // no key: no refusal
}

// Protection needs the front end's hook and IOMMU set in /SYSTEM, and IOMMU_disable takes a single
// OS out of it. After a measured launch neither key counts: the last case has the system key at 0
// and the disable key at 1, and the OS is protected all the same.
TEST_F(OsModeTest, IommuProtectionFromTheSystemKeyTheDisableKeyAndTrustedBoot) {
    const struct {
        const char* what;
        bool offered;
        bool trustedBoot;
        u32 systemIommu;  // 2: no key
        u32 disable;      // 2: no key
        bool protectedOs;
    } cases[] = {
        {"not offered by the front end", false, false, 1, 2, false},
        {"system key missing", true, false, 2, 2, false},
        {"system key set", true, false, 1, 2, true},
        {"disabled for the OS", true, false, 1, 1, false},
        {"trusted boot forces it", true, true, 0, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        OsModeHooks services = {};
        if (c.offered) services.iommuProtection = yes;
        osSetModeHooks(&services);
        // The fixture's clean-up does not cover the TBOOT state, so each case clears it before
        // deciding whether there was a measured launch.
        tbootReset();
        if (c.trustedBoot) launchedByTboot();
        std::vector<std::pair<const char*, u32>> keys;
        if (c.disable != 2) keys.push_back({"IOMMU_disable", c.disable});
        OsRecord* os = prepare(kIntelFull, false, kOsTypeVxWorks, 1, keys);
        if (c.systemIommu != 2) putDword("/SYSTEM", "IOMMU", c.systemIommu);
        ASSERT_EQ(osEvalModeSettings(os), 0u);
        EXPECT_EQ((os->modeRecord->hardwareVirt & kHardwareVirtIommu) != 0, c.protectedOs);
        // The notice has to appear after a measured launch and must be absent in the other cases.
        EXPECT_EQ(serialText().find("Trusted boot: IOMMU forced\n") != std::string::npos, c.trustedBoot);
    }
    // The last case left a measured launch behind, which would otherwise carry over into the part
    // below and into later tests.
    tbootReset();

    restart();
    OsModeHooks services = {};
    services.iommuProtection = yes;
    osSetModeHooks(&services);
    // IOMMU belongs in /SYSTEM. In an OS section it stops the CPU even with the value 1, and the
    // message points to IOMMU_disable.
    OsRecord* os = prepare(kIntelFull, false, kOsTypeVxWorks, 1, {{"IOMMU", 1}});
    EXPECT_THROW(osEvalModeSettings(os), SimHalted);
    EXPECT_NE(errInHistory(kErrOsKeyMisplaced), 0u);
    EXPECT_NE(serialText().find("Key 'IOMMU' is set in [/OS/1].\nPlease use 'IOMMU_disable' instead.\n"),
              std::string::npos);
}

// Without the key, relocation is on only if virtual MMU, IOMMU with interrupt remapping and a
// memory size all come together. The value 0 switches it off; 1 forces it even without remapping,
// but a missing memory size or virtual MMU then stops the CPU. A virtualized OS gets a message and
// stays unrelocated.
TEST_F(OsModeTest, MemoryRelocationByDefaultAndByConfiguration) {
    constexpr u32 kNoKey = 2;
    const struct {
        const char* what;
        bool virtualized;
        bool virtualMmu;
        bool intRemap;
        u64 memorySize;
        u32 key;      // memory_relocation, or kNoKey
        u32 outcome;  // 0 off, 1 on, kStops
        const char* message;
    } cases[] = {
        {"default: vMMU, IOMMU with remapping, memory size", false, true, true, 0x10000000, kNoKey, 1, nullptr},
        {"default off without memory size", false, true, true, 0, kNoKey, 0, nullptr},
        {"default off without remapping", false, true, false, 0x10000000, kNoKey, 0, nullptr},
        {"switched off", false, true, true, 0x10000000, 0, 0, "/OS/1 Memory relocation disabled by configuration.\n"},
        {"forced without remapping", false, true, false, 0x10000000, 1, 1, "Memory relocation forced by configuration"},
        {"forced without memory size", false, true, true, 0, 1, kStops,
         "Key \"memory_relocation\" must not be configured without \"memory_size.\"\n"},
        {"forced without vMMU", false, false, true, 0x10000000, 1, kStops,
         "Key \"memory_relocation\" must not be configured without \"virtual_MMU.\"\n"},
        {"a virtualized OS ignores it", true, false, true, 0x10000000, 1, 0,
         "/OS/1 Key \"memory_relocation\" must not be set for this type of OS.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        OsModeHooks services = {};
        services.iommuProtection = yes;
        // Left null when remapping is not offered, while IOMMU protection itself is offered in
        // every case.
        if (c.intRemap) services.intRemapAvailable = yes;
        osSetModeHooks(&services);
        std::vector<std::pair<const char*, u32>> keys;
        if (c.virtualMmu) keys.push_back({"virtual_MMU", 1});
        if (c.key != kNoKey) keys.push_back({"memory_relocation", c.key});
        // Linux does not accept virtual_MMU, so the privileged cases use QNX, which does.
        OsRecord* os = prepare(kIntelFull, c.virtualized, c.virtualized ? kOsTypeLinux : kOsTypeQnx, 1, keys,
                               c.memorySize);
        // Set in every case, so the IOMMU key never decides the outcome.
        putDword("/SYSTEM", "IOMMU", 1);
        if (c.outcome == kStops) {
            EXPECT_THROW(osEvalModeSettings(os), SimHalted);
        } else {
            ASSERT_EQ(osEvalModeSettings(os), 0u) << serialText();
            EXPECT_EQ(os->memoryRelocation, c.outcome);
            // Relocation also moves the OS to its own placement class; otherwise the 0 from
            // prepare() has to survive.
            EXPECT_EQ(os->placementClass, c.outcome == 1 ? kOsPlacementRelocated : 0u);
        }
        if (c.message != nullptr) EXPECT_NE(serialText().find(c.message), std::string::npos) << serialText();
    }
}

TEST_F(OsModeTest, CheckVirtSupportEnablesWhatTheFirmwareLeftUnlocked) {
    // Can be told from every real register value used here, the largest being a few low bits.
    constexpr u64 kMissing = ~0ull;
    // On Intel, bit 0 of the MSR is the lock and bit 2 permits VMX, so an unlocked 0 becomes 1 + 4
    // = 5, while a locked 1 is refused and stays as it is. On AMD a disabled but unlocked register
    // loses the disable bit and gains the lock; one that already allows SVM is not written, so its
    // 0 stays 0. Family 0x19 is refused although it offers SVM and NPT.
    const struct {
        const char* what;
        CpuSpec cpu;
        u64 msrBefore;  // IA32_FEATURE_CONTROL or VM_CR; kMissing: no such MSR
        u32 result;
        u64 msrAfter;
        u8 guestKind;
        u8 hardwareVirt;
    } cases[] = {
        {"Intel without VMX", {kCpuVendorIntel, false, false, false, kSigIntel6}, 0, kErrVirtNotSupported, 0, 0, 0},
        {"Intel, unlocked: locked with VMX on", kIntelFull, 0, 0, 5, kGuestKindVmxUsable, 0},
        {"Intel, locked with VMX on", kIntelFull, 5, 0, 5, kGuestKindVmxUsable, 0},
        {"Intel, locked without VMX", kIntelFull, 1, kErrVirtDisabledByFirmware, 1, 0, 0},
        {"Intel, no such MSR", kIntelFull, kMissing, kErrVirtDisabledByFirmware, kMissing, 0, 0},
        {"AMD without SVM", {kCpuVendorAmd, false, false, false, kSigFamily17}, 0, kErrVirtNotSupported, 0, 0, 0},
        {"AMD family 0x19", {kCpuVendorAmd, true, true, false, kSigFamily19}, 0, kErrOsModeConfig, 0, 0, 0},
        {"AMD, SVM enabled", kAmdNpt, 0, 0, 0, kGuestKindLongAllowed, kHardwareVirtSvmUsable},
        {"AMD, disabled but unlocked: enabled and locked", kAmdNpt, kVmCrSvmDisable, 0, kVmCrLock,
         kGuestKindLongAllowed, kHardwareVirtSvmUsable},
        {"AMD, disabled and locked", kAmdNpt, kVmCrSvmDisable | kVmCrLock, kErrOsModeConfig,
         kVmCrSvmDisable | kVmCrLock, 0, 0},
        {"another vendor", {kCpuVendorOther, false, false, false, kSigIntel6}, 0, kErrOsModeConfig, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        detectCpu(c.cpu);
        // The other vendors are given the Intel register, which the refused one must leave at 0.
        const u32 msr = c.cpu.vendor == kCpuVendorAmd ? kMsrVmCr : kMsrFeatureControl;
        // Simulated MSRs outlive restart(), so the register of an earlier case has to go for the
        // case that has none.
        sim().removeMsr(msr);
        if (c.msrBefore != kMissing) sim().setMsr(msr, c.msrBefore);
        OsModeRecord record = {};
        record.guestKind = kGuestKindVmxUsable;  // cleared unless usable on Intel
        if (c.cpu.vendor != kCpuVendorIntel) record.guestKind = 0;
        EXPECT_EQ(osCheckVirtSupport(cpuGetVendor(), &record), c.result);
        // A case without the register has nothing to read back; this also shows that a register
        // that is present was changed only where expected.
        if (sim().hasMsr(msr)) EXPECT_EQ(sim().msr(msr), c.msrAfter);
        EXPECT_EQ(record.guestKind, c.guestKind);
        EXPECT_EQ(record.hardwareVirt, c.hardwareVirt);
    }
}

// Two separate needs are at work. imageRequiresVmmu is only noted in guestExtras and lets the OS
// run without a virtual MMU; needsVirtualMmu makes its absence an error.
TEST_F(OsModeTest, ImageNeedsOfTheVirtualMmu) {
    OsRecord* os = prepare(kIntelFull, false, kOsTypeQnx, 1);
    EXPECT_EQ(osRequireVirtualMmu(os), kErrOsModeConfig);  // no mode record yet
    // A privileged QNX without the virtual_MMU key, so the record exists but its virtual MMU bit
    // is clear.
    ASSERT_EQ(osEvalModeSettings(os), 0u);
    os->imageRequiresVmmu = 1;
    EXPECT_EQ(osRequireVirtualMmu(os), 0u);
    EXPECT_EQ(os->modeRecord->guestExtras, kGuestExtrasNeedsVirtualMmu);
    os->needsVirtualMmu = 1;
    EXPECT_EQ(osRequireVirtualMmu(os), kErrOsModeConfig);
    EXPECT_NE(serialText().find("Operating system 1 cannot run without \"virtual_MMU\".\n"
                                "Please enable it in configuration file.\n"),
              std::string::npos);
    // Sets by hand the bit that the evaluation sets for virtual_MMU; with it the same need is met.
    os->modeRecord->hardwareVirt |= kHardwareVirtVirtualMmu;
    EXPECT_EQ(osRequireVirtualMmu(os), 0u);
}

TEST_F(OsModeTest, FeatureAllowedByProcessorAndSystemKey) {
    // Only VPID is switched off; PCID has no key in /SYSTEM and so counts as allowed.
    putDword("/SYSTEM", "VPID", 0);
    // The second argument false refuses the feature whatever the rest says. With the third
    // argument true, the 0 for VPID is passed over; with false it refuses the feature and the
    // reason is logged.
    EXPECT_FALSE(osFeatureAllowed("/OS/1", false, true, "PCID", "PCID"));
    EXPECT_TRUE(osFeatureAllowed("/OS/1", true, true, "VPID", "VPID"));
    EXPECT_TRUE(osFeatureAllowed("/OS/1", true, false, "PCID", "PCID"));
    EXPECT_FALSE(osFeatureAllowed("/OS/1", true, false, "VPID", "VPID"));
    EXPECT_NE(serialText().find("/OS/1 No use of VPID because it is switched off in config file.\n"),
              std::string::npos);
}

}  // namespace
