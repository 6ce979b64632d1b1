// The VT-x monitor: its controls from the capability MSRs, the guest state
// it enters the OS with, and its exit dispatch on a VMCS as the CPU leaves it
// after a VM exit (ports, CPUID, MSRs, the VMX instructions, control
// registers, the interrupt command register, EPT violations, INIT and SIPI).
#include "vmm/vm_monitor_vmx.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/registry.h"
#include "cpu/cpu_ident.h"
#include "kernel/control_regs.h"
#include "kernel/error.h"
#include "kernel/msr.h"
#include "os/os_mode.h"
#include "os/os_records.h"
#include "resources/io_ranges.h"
#include "start/wiring.h"
#include "tests/sim/sim_machine.h"
#include "tests/sim/sim_vmcs.h"
#include "tests/unit/kernel/log_capture.h"
#include "tests/unit/memory/mem_fixture.h"
#include "tests/unit/vmm/task_switch_gdt.h"
#include "vmm/vm_monitor_start.h"
#include "vmm/vm_monitor_svm.h"

namespace {

constexpr u8 kOsKey = 2;
constexpr u8 kForeignCpu = 7;
constexpr u64 kRamBase = 0x100000;
constexpr u64 kRamSize = 0x100000;
constexpr u64 kForeign = 0x200000;
constexpr u64 kIoBitmap = 0x400000;
constexpr u16 kComBase = 0x2F8;
constexpr u64 kCode = kRamBase + 0x1000;  // guest RIP, in the OS's RAM
constexpr u64 kEventUd = 0x80000306;      // valid, exception, vector 6
constexpr u64 kEventGp = 0x80000B0D;      // valid, exception, error code, vector 13
constexpr u64 kCr0Fixed0 = 0x80000021;    // PG, NE, PE
constexpr u64 kCr4Fixed0 = 0x2000;        // VMXE

// A capability word: bits that must be 1, bits that may be 1.
constexpr u64 caps(u32 mustBe1, u32 mayBe1) { return (static_cast<u64>(mayBe1 | mustBe1) << 32) | mustBe1; }

VmxCapabilities fullCapabilities() {
    VmxCapabilities c{};
    c.basic = kVmxBasicTrueControls | (1ull << 54) | 0x12;  // TRUE controls, INS/OUTS information
    c.pin = caps(0x16, 0x7F);
    c.proc = caps(0x0401E172, 0xFFFFFFFF);
    c.proc2 = caps(0, 0x001010FF);
    c.exit = caps(0x00036DFF, 0x003FFFFF);
    c.entry = caps(0x000011FF, 0x0000FFFF);
    c.cr0Fixed0 = kCr0Fixed0;
    c.cr0Fixed1 = 0xFFFFFFFF;
    c.cr4Fixed0 = kCr4Fixed0;
    c.cr4Fixed1 = 0x003727FF;
    return c;
}

TEST(VmxControls, EveryWordKeepsItsRequiredBitsAndGainsWhatTheMonitorNeeds) {
    const VmxCapabilities c = fullCapabilities();
    VmxControls out{};
    ASSERT_EQ(vmxComputeControls(c, true, false, &out), 0u);
    EXPECT_EQ(out.pin, 0x16u);
    EXPECT_EQ(out.proc, 0x0401E172u | kVmxProcSecondary | kVmxProcMsrBitmaps | kVmxProcIoBitmaps);
    EXPECT_EQ(out.proc2,
              kVmxProc2Ept | kVmxProc2UnrestrictedGuest | kVmxProc2Rdtscp | kVmxProc2Invpcid | kVmxProc2Xsaves);
    EXPECT_EQ(out.exit, 0x00036DFFu | kVmxExitSavePat | kVmxExitLoadPat | kVmxExitSaveEfer | kVmxExitLoadEfer);
    EXPECT_EQ(out.exit & kVmxExitHostLong, 0u);
    EXPECT_EQ(out.entry, 0x000011FFu | kVmxEntryLoadPat | kVmxEntryLoadEfer);
    EXPECT_EQ(out.entry & kVmxEntryGuestLong, 0u);

    // Without an I/O bitmap all ports are the OS's; a long-mode host says so
    // at each exit.
    ASSERT_EQ(vmxComputeControls(c, false, true, &out), 0u);
    EXPECT_EQ(out.proc & (kVmxProcIoBitmaps | kVmxProcUnconditionalIo), 0u);
    EXPECT_NE(out.exit & kVmxExitHostLong, 0u);
}

TEST(VmxControls, ACpuWithoutAFeatureTheMonitorNeedsHasNoMonitor) {
    struct Case {
        const char* what;
        void (*strip)(VmxCapabilities*);
        bool ioBitmaps;
        u32 missing;
    };
    const Case cases[] = {
        {"no secondary controls", [](VmxCapabilities* c) { c->proc = caps(0x0401E172, 0x7FFFFFFF); }, true,
         kVmxMissingSecondary},
        {"no MSR bitmaps", [](VmxCapabilities* c) { c->proc = caps(0x0401E172, 0xEFFFFFFF); }, true,
         kVmxMissingMsrBitmaps},
        {"no I/O bitmaps, the OS has one", [](VmxCapabilities* c) { c->proc = caps(0x0401E172, 0xFDFFFFFF); }, true,
         kVmxMissingIoBitmaps},
        {"no EPT", [](VmxCapabilities* c) { c->proc2 = caps(0, 0xFD); }, true, kVmxMissingEpt},
        {"no unrestricted guest", [](VmxCapabilities* c) { c->proc2 = caps(0, 0x7F); }, true, kVmxMissingUnrestricted},
        {"no PAT loading at exit", [](VmxCapabilities* c) { c->exit = caps(0x00036DFF, 0x0037FFFF & ~(1u << 19)); },
         true, kVmxMissingPat},
        {"no EFER loading at entry", [](VmxCapabilities* c) { c->entry = caps(0x000011FF, 0x00007FFF); }, true,
         kVmxMissingPat},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VmxCapabilities capabilities = fullCapabilities();
        c.strip(&capabilities);
        VmxControls out{};
        EXPECT_EQ(vmxComputeControls(capabilities, c.ioBitmaps, false, &out), c.missing);
    }
    // What is only offered stays off where the CPU does not offer it.
    VmxCapabilities plain = fullCapabilities();
    plain.proc2 = caps(0, kVmxProc2Ept | kVmxProc2UnrestrictedGuest);
    VmxControls out{};
    ASSERT_EQ(vmxComputeControls(plain, false, false, &out), 0u);
    EXPECT_EQ(out.proc2, kVmxProc2Ept | kVmxProc2UnrestrictedGuest);
}

class VmxCapabilityMsrs : public MemTest {};

TEST_F(VmxCapabilityMsrs, TheTrueControlsAreReadWhereTheBasicMsrOffersThem) {
    sim().setMsr(kMsrVmxPinbasedCtls, 0x1111);
    sim().setMsr(kMsrVmxProcbasedCtls, caps(0x2222, 0xFFFFFFFF));
    sim().setMsr(kMsrVmxExitCtls, 0x3333);
    sim().setMsr(kMsrVmxEntryCtls, 0x4444);
    sim().setMsr(kMsrVmxTruePinbasedCtls, 0x5555);
    sim().setMsr(kMsrVmxTrueProcbasedCtls, caps(0x6666, 0x7FFFFFFF));  // no secondary controls
    sim().setMsr(kMsrVmxTrueExitCtls, 0x7777);
    sim().setMsr(kMsrVmxTrueEntryCtls, 0x8888);
    sim().setMsr(kMsrVmxProcbasedCtls2, caps(0, 0xFF));
    sim().setMsr(kMsrVmxCr0Fixed0, kCr0Fixed0);

    sim().setMsr(kMsrVmxBasic, 0x12);
    VmxCapabilities c{};
    vmxReadCapabilities(&c);
    EXPECT_EQ(c.pin, 0x1111u);
    EXPECT_EQ(c.proc, caps(0x2222, 0xFFFFFFFF));
    EXPECT_EQ(c.exit, 0x3333u);
    EXPECT_EQ(c.entry, 0x4444u);
    EXPECT_EQ(c.proc2, caps(0, 0xFF));
    EXPECT_EQ(c.cr0Fixed0, kCr0Fixed0);

    sim().setMsr(kMsrVmxBasic, kVmxBasicTrueControls | 0x12);
    vmxReadCapabilities(&c);
    EXPECT_EQ(c.pin, 0x5555u);
    EXPECT_EQ(c.proc, caps(0x6666, 0x7FFFFFFF));
    EXPECT_EQ(c.exit, 0x7777u);
    EXPECT_EQ(c.entry, 0x8888u);
    // The primary controls cannot activate them: no secondary controls.
    EXPECT_EQ(c.proc2, 0u);
}

TEST(VmxMsrBitmap, HidesTheVmxCapabilitiesAndChecksTheIcr) {
    std::vector<u8> bitmap(kVmxMsrBitmapSize, 0xEE);
    vmxBuildMsrBitmap(bitmap.data());
    auto bit = [&](u32 base, u32 msr) {
        const u32 offset = base + ((msr & 0xC0000000u) != 0 ? 0x400 : 0) + (msr & 0x1FFF) / 8;
        return (bitmap[offset] >> (msr % 8)) & 1;
    };
    const struct {
        u32 msr;
        int read, write;
    } cases[] = {
        {0x47F, 0, 0},         {0x480, 1, 1}, {0x48D, 1, 1},    {0x491, 1, 1},     {0x492, 0, 0},
        {kMsrX2apicIcr, 0, 1}, {0x10, 0, 0},  {kMsrEfer, 0, 0}, {kMsrLstar, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.msr);
        EXPECT_EQ(bit(0, c.msr), c.read);
        EXPECT_EQ(bit(0x800, c.msr), c.write);
    }
}

TEST(VmxControls, WithoutUnrestrictedGuestCr3AccessesExitWhereTheCpuLetsThem) {
    VmxCapabilities c = fullCapabilities();
    c.proc = caps(0x04006172, 0xFFFFFFFF);  // CR3 exits not required
    c.proc2 = caps(0, 0xFF & ~kVmxProc2UnrestrictedGuest);
    VmxControls out{};
    EXPECT_EQ(vmxComputeControls(c, true, false, &out), kVmxMissingUnrestricted);
    ASSERT_EQ(vmxComputeControls(c, true, false, &out, false), 0u);
    EXPECT_EQ(out.proc2 & kVmxProc2UnrestrictedGuest, 0u);
    EXPECT_NE(out.proc2 & kVmxProc2Ept, 0u);
    EXPECT_EQ(out.proc & (kVmxProcCr3Load | kVmxProcCr3Store), kVmxProcCr3Load | kVmxProcCr3Store);
    // With unrestricted guest they stay at what the CPU requires.
    c.proc2 = caps(0, 0xFF);
    ASSERT_EQ(vmxComputeControls(c, true, false, &out), 0u);
    EXPECT_EQ(out.proc & (kVmxProcCr3Load | kVmxProcCr3Store), 0u);
}

TEST(VmxMsrBitmap, EferExitsOnlyForAnOsWithoutUnrestrictedGuest) {
    std::vector<u8> bitmap(kVmxMsrBitmapSize, 0xEE);
    const u32 low = (kMsrEfer & 0x1FFF) / 8;
    const u8 bit = static_cast<u8>(1u << (kMsrEfer % 8));
    vmxBuildMsrBitmap(bitmap.data(), true);
    EXPECT_EQ(bitmap[0x400 + low] & bit, bit);
    EXPECT_EQ(bitmap[0xC00 + low] & bit, bit);
    // Its neighbours and the low MSR of the same number stay the CPU's.
    EXPECT_EQ(bitmap[0x400 + low] & ~bit, 0);
    EXPECT_EQ(bitmap[low] & bit, 0);
    EXPECT_EQ(bitmap[0x400 + low + 1], 0);
    vmxBuildMsrBitmap(bitmap.data(), false);
    EXPECT_EQ(bitmap[0x400 + low], 0);
    EXPECT_EQ(bitmap[0xC00 + low], 0);
}

TEST(VmxMsrBitmap, TheCacheAllocationMsrsExitOnReadAndWrite) {
    std::vector<u8> bitmap(kVmxMsrBitmapSize, 0xEE);
    vmxBuildMsrBitmap(bitmap.data());
    // The masks and the partition association; their neighbours stay the CPU's.
    const struct {
        u32 msr;
        int exits;
    } cases[] = {{0xC80, 0}, {0xC81, 1}, {0xC8F, 1}, {0xC90, 1}, {0xD4F, 1}, {0xD50, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.msr);
        EXPECT_EQ((bitmap[c.msr / 8] >> (c.msr % 8)) & 1, c.exits);
        EXPECT_EQ((bitmap[0x800 + c.msr / 8] >> (c.msr % 8)) & 1, c.exits);
    }
}

class VmMonitorVmxTest : public MemTest {
protected:
    void SetUp() override {
        MemTest::SetUp();
        ASSERT_TRUE(regCreate());
        ioRangeReset();
        ASSERT_EQ(ioRangeAdd(0x60, 1, kOsKey), 0u);
        ASSERT_EQ(ioRangeAdd(0x3000, 0x10, 5), 0u);
        memSetMap(makeList({{0, kRamBase, kMemTypeHypervisor},
                            {kRamBase, kRamSize, kOsKey},
                            {kForeign, 0x1000, 5},
                            {kForeign + 0x1000, 0x10000000, kMemTypeHypervisor}}));
        os.osNumber = 1;
        os.bootCpu = kOsKey;
        os.cpuCount = 2;
        cpus[0].apicId = kOsKey;
        cpus[1].apicId = kOsKey + 1;
        mode.cpus = cpus;
        mode.ioBitmapBase = kIoBitmap;
        mode.ioBitmapSize = 0x2000;
        mode.ioBitmapMapping = reported.data();
        mode.comToLogPort = kComBase;
        mode.lowPageE0000 = lowPage.data();
        mode.e0000GuestAddress = 0xE0000;
        mode.cr0 = 1;  // PE
        mode.eip = kCode;
        mode.hardwareVirt = kHardwareVirtVirtualMmu | kHardwareVirtUnrestrictedGuest;
        mode.esp = kRamBase + 0x8000;
        mode.eax = 0x2BADB002;
        mode.ebx = 0x9500;
        perOs = vmMonitorOsCreate(&os, &mode);
        ASSERT_NE(perOs, nullptr);
        monitor = makeMonitor(kOsKey, &cpus[0]);
        // The state an exit leaves: 32-bit flat code, paging off.
        vmcs.fields[kVmcsGuestCsAccess] = 0xC09B;
        vmcs.fields[kVmcsGuestCr0] = 0x31;
        vmcs.fields[kVmcsCr0Shadow] = 0x11;
        vmcs.fields[kVmcsCr0Mask] = 0x20;
        vmcs.fields[kVmcsGuestRflags] = 2;
        vmcs.fields[kVmcsGuestRip] = kCode;
        seen = serialText().size();
    }
    void TearDown() override {
        delete monitor;
        delete second;
        delete perOs;
        ioRangeReset();
        regRelease();
        MemTest::TearDown();
    }
    VmMonitorVmx* makeMonitor(u32 apicId, OsModeCpu* slot) {
        auto* m = new VmMonitorVmx(apicId, &os, &mode, slot, perOs);
        VmxControls controls{};
        EXPECT_EQ(vmxComputeControls(fullCapabilities(), true, false, &controls), 0u);
        m->attach(&vmcs, fullCapabilities(), controls);
        vmcs.fields[kVmcsEntryControls] = controls.entry;
        return m;
    }
    std::string logSince() { return serialText().substr(seen); }
    void code(std::vector<u8> bytes) {
        bytes.resize(16, 0x90);
        sim().writeBytes(kCode, bytes.data(), bytes.size());
    }
    void exit(u32 reason, u64 qualification = 0, u32 length = 0) {
        vmcs.fields[kVmcsExitReason] = reason;
        vmcs.fields[kVmcsExitQualification] = qualification;
        vmcs.fields[kVmcsExitInstructionLength] = length;
    }
    static u64 ioQualification(u16 port, u32 size, bool in) {
        return (static_cast<u64>(port) << 16) | (size - 1) | (in ? 1u << 3 : 0);
    }
    u64 rip() { return vmcs.get(kVmcsGuestRip); }
    // The GDT of taskSwitchSetUp and its TSS at 0x20 the outgoing task.
    void taskSwitchFrom(u64 gdt, u32 oldTss) {
        vmcs.fields[kVmcsGuestGdtrBase] = gdt;
        vmcs.fields[kVmcsGuestGdtrLimit] = kTaskGdtLimit;
        vmcs.fields[kVmcsGuestTrSelector] = 0x20;
        vmcs.fields[kVmcsGuestTrBase] = oldTss;
        vmcs.fields[kVmcsGuestTrLimit] = 0x67;
        vmcs.fields[kVmcsGuestTrAccess] = 0x8B;
    }

    SimVmcs vmcs;
    OsRecord os{};
    OsModeRecord mode{};
    OsModeCpu cpus[2]{};
    std::vector<u8> reported = std::vector<u8>(0x2000, 0);
    std::vector<u8> lowPage = std::vector<u8>(0x1000, 0);
    VmMonitorOs* perOs = nullptr;
    VmMonitorVmx* monitor = nullptr;
    VmMonitorVmx* second = nullptr;
    size_t seen = 0;
};

// The capability MSRs in the simulated CPU, VMX unlocked by the firmware.
void simSetCapabilities(const VmxCapabilities& c) {
    sim().setMsr(kMsrVmxBasic, c.basic);
    sim().setMsr(kMsrVmxTruePinbasedCtls, c.pin);
    sim().setMsr(kMsrVmxTrueProcbasedCtls, c.proc);
    sim().setMsr(kMsrVmxTrueExitCtls, c.exit);
    sim().setMsr(kMsrVmxTrueEntryCtls, c.entry);
    sim().setMsr(kMsrVmxProcbasedCtls2, c.proc2);
    sim().setMsr(kMsrVmxCr0Fixed0, c.cr0Fixed0);
    sim().setMsr(0x487, c.cr0Fixed1);
    sim().setMsr(kMsrVmxCr4Fixed0, c.cr4Fixed0);
    sim().setMsr(0x489, c.cr4Fixed1);
    sim().setMsr(kMsrFeatureControl, 0);
}

// Everything a core needs is checked before the CPU is touched: the first
// thing init changes is IA32_FEATURE_CONTROL, which it locks with VMX on.
TEST_F(VmMonitorVmxTest, ACoreWithoutAnEptRootOrTheFeaturesItNeedsLeavesTheCpuAlone) {
    std::vector<u8> area(0x2000, 0);
    std::vector<u8> bitmap(kVmxMsrBitmapSize, 0);
    mode.msrMap = static_cast<u32>(reinterpret_cast<uintptr_t>(bitmap.data()));
    std::vector<u8> directory(0x1000, 0);
    struct Case {
        const char* what;
        u64 root;
        bool area;
        u32 proc2;  // allowed secondary controls
        bool touched;
        bool restricted = false;  // the OS runs without unrestricted guest
        bool directory = true;    // and has its identity directory
    };
    const Case cases[] = {
        {"no EPT root", 0, true, 0xFF, false},
        {"no area for VMXON and the VMCS", 0x1234001E, false, 0xFF, false},
        {"no unrestricted guest", 0x1234001E, true, 0x7F, false},
        {"everything it needs", 0x1234001E, true, 0xFF, true},
        {"an OS without unrestricted guest", 0x1234001E, true, 0x7F, true, true},
        {"an OS without unrestricted guest or its identity directory", 0x1234001E, true, 0x7F, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mode.hardwareVirt = c.restricted ? kHardwareVirtVirtualMmu
                                         : kHardwareVirtVirtualMmu | kHardwareVirtUnrestrictedGuest;
        mode.lowPageE1000 = c.restricted && c.directory ? directory.data() : nullptr;
        mode.e1000GuestAddress = c.restricted && c.directory ? 0xE1000 : 0;
        VmxCapabilities capabilities = fullCapabilities();
        capabilities.proc2 = caps(0, c.proc2);
        simSetCapabilities(capabilities);
        cpus[0].slatRoot = c.root;
        cpus[0].virtArea = c.area ? area.data() : nullptr;
        cpus[0].virtAreaSize = c.area ? 0x2000 : 0;
        VmMonitorVmx core(kOsKey, &os, &mode, &cpus[0], perOs);
        // The simulated CPU has no paging for VMX operation: init never
        // succeeds here.
        EXPECT_FALSE(core.init());
        EXPECT_EQ(sim().msr(kMsrFeatureControl), c.touched ? kFeatureControlLock | kFeatureControlVmxOutsideSmx : 0u);
        EXPECT_EQ(sim().cr[4] & kCr4Vmxe, 0u);
    }
}

TEST_F(VmMonitorVmxTest, ExitsTakeTheirActionsAndMoveRipByTheExitsLength) {
    sim().setCpuid(1, 0, CpuidRegs{0x306C3, 0, 0x7FFAFBFF, 0xBFEBFBFF});  // VMX, XSAVE, OSXSAVE
    sim().setCpuid(0xD, 0, CpuidRegs{0x7, 0, 0, 0});
    struct Case {
        const char* what;
        u32 reason;
        u64 qualification;
        u32 length;
        u64 rax, rcx, rdx;
        bool continues;
        u64 rip;    // after the exit
        u64 event;  // injected
        u64 raxAfter;
        const char* logged;  // a line the exit prints, or ""
    };
    const Case cases[] = {
        {"OUT to another OS's port", kVmxExitIo, ioQualification(0x3000, 1, false), 2, 0x55, 0, 0, true, kCode + 2, 0,
         0x55, "/OS/1 Attempt to write 1 byte   to  I/O port 0x3000"},
        {"IN from the COM port's line status", kVmxExitIo, ioQualification(kComBase + 5, 1, true), 1, 0xAABBCCDD, 0, 0,
         true, kCode + 1, 0, 0xAABBCC60, ""},
        {"reset request at 0xCF9", kVmxExitIo, ioQualification(0xCF9, 1, false), 2, 6, 0, 0, false, kCode + 2, 0, 6,
         ""},
        {"CPUID hides VMX", kVmxExitCpuid, 0, 2, 1, 0, 0, true, kCode + 2, 0, 0x306C3, ""},
        {"RDMSR of a VMX capability", kVmxExitRdmsr, 0, 2, 0x1234, 0x480, 0x5678, true, kCode + 2, 0, 0, ""},
        {"WRMSR of a VMX capability", kVmxExitWrmsr, 0, 2, 0x2, 0x491, 0x1, true, kCode + 2, 0, 0x2,
         "/OS/1 Write to  MSR 0x491 denied (0x0000000100000002). Ignoring."},
        {"WRMSR of a cache-allocation mask", kVmxExitWrmsr, 0, 2, 0x2, 0xC90, 0x1, true, kCode + 2, 0, 0x2,
         "/OS/1 Write to CAT MSR 0xC90 denied (0x0000000100000002). Ignoring."},
        {"RDMSR of the partition association", kVmxExitRdmsr, 0, 2, 0x1234, 0xC8F, 0x5678, true, kCode + 2, 0, 0, ""},
        {"RDMSR the CPU refuses", kVmxExitRdmsr, 0, 2, 0x1234, 0x40000000, 0, true, kCode, kEventGp, 0x1234, ""},
        {"VMCALL", kVmxExitVmcall, 0, 3, 0, 0, 0, true, kCode, kEventUd, 0, ""},
        {"VMXON", kVmxExitVmxon, 0, 4, 0, 0, 0, true, kCode, kEventUd, 0, ""},
        {"INVEPT", kVmxExitInvept, 0, 5, 0, 0, 0, true, kCode, kEventUd, 0, ""},
        {"HLT", kVmxExitHlt, 0, 1, 0, 0, 0, true, kCode + 1, 0, 0, ""},
        {"XSETBV of a state the CPU lacks", kVmxExitXsetbv, 0, 3, 0x1F, 0, 0, true, kCode, kEventGp, 0x1F, ""},
        {"XSETBV of x87, SSE and AVX", kVmxExitXsetbv, 0, 3, 0x7, 0, 0, true, kCode + 3, 0, 0x7, ""},
        {"XSETBV of XCR1", kVmxExitXsetbv, 0, 3, 0x3, 1, 0, true, kCode, kEventGp, 0x3, ""},
        {"SIPI on the boot core", kVmxExitSipi, 0x9A, 0, 0, 0, 0, false, kCode, 0, 0, ""},
        {"task switch to a TSS the GDT does not hold", kVmxExitTaskSwitch, 0x28, 0, 0, 0, 0, true, kCode, 0x80000B0A, 0,
         ""},
        {"triple fault", kVmxExitTripleFault, 0, 0, 0, 0, 0, false, kCode, 0, 0, ""},
        {"invalid guest state", kVmxExitInvalidState, 0, 0, 0, 0, 0, false, kCode, 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vmcs.fields[kVmcsGuestRip] = kCode;
        vmcs.fields[kVmcsEntryInterruption] = 0;
        vmcs.fields[kVmcsGuestCr4] = kCr4Fixed0 | (1u << 18);  // OSXSAVE
        monitor->regs().slot[kGuestRax] = c.rax;
        monitor->regs().slot[kGuestRcx] = c.rcx;
        monitor->regs().slot[kGuestRdx] = c.rdx;
        exit(c.reason, c.qualification, c.length);
        seen = serialText().size();
        EXPECT_EQ(monitor->handleExit(), c.continues);
        EXPECT_EQ(rip(), c.rip);
        EXPECT_EQ(vmcs.get(kVmcsEntryInterruption), c.event);
        EXPECT_EQ(monitor->regs().slot[kGuestRax], c.raxAfter);
        if (c.logged[0] != 0) EXPECT_NE(logSince().find(c.logged), std::string::npos) << logSince();
    }
}

TEST_F(VmMonitorVmxTest, ATaskSwitchSavesTheOldTaskAndLoadsTheNewOneFromTheGuestsTss) {
    constexpr u64 kGdt = kRamBase + 0x10000;
    constexpr u32 kOldTss = static_cast<u32>(kRamBase) + 0x11000;
    constexpr u32 kNewTss = static_cast<u32>(kRamBase) + 0x12000;
    constexpr u32 kStack = static_cast<u32>(kRamBase) + 0x9000;  // the new task's ESP
    // A CALL and an event through a task gate nest the new task: NT set in
    // its flags (TF as its TSS holds it), its back link naming the old task,
    // both busy. A JMP leaves the old task idle and unlinked; an IRET
    // returns to a busy task without NT. The old task resumes after a CALL,
    // JMP, IRET or INT n, where an interrupt or a fault hit; an exception
    // with an error code pushes it on the new task's stack.
    const struct {
        const char* what;
        u32 source;  // the exit qualification's
        u32 length;
        u64 vectoring, vectoringError;
        u8 newAccess;  // the new TSS's descriptor before the switch
        u32 flags, esp, savedEip;
        u16 link;
        u8 oldAccess;  // the old TSS's descriptor after it
    } cases[] = {
        {"far CALL", 0, 7, 0, 0, 0x89, 0x4302, kStack, static_cast<u32>(kCode) + 7, 0x20, 0x8B},
        {"far JMP", 2, 7, 0, 0, 0x89, 0x302, kStack, static_cast<u32>(kCode) + 7, 0, 0x89},
        {"IRET", 1, 1, 0, 0, 0x8B, 0x302, kStack, static_cast<u32>(kCode) + 1, 0, 0x89},
        {"#PF through a task gate", 3, 0, 0x80000B0E, 0x2, 0x89, 0x4302, kStack - 4, static_cast<u32>(kCode), 0x20,
         0x8B},
        {"an interrupt through a task gate", 3, 0, 0x80000020, 0, 0x89, 0x4302, kStack, static_cast<u32>(kCode), 0x20,
         0x8B},
        {"INT 0x30 through a task gate", 3, 2, 0x80000430, 0, 0x89, 0x4302, kStack, static_cast<u32>(kCode) + 2, 0x20,
         0x8B},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        taskSwitchSetUp(kGdt, kOldTss, kNewTss, 0x5000, kStack);
        sim().writeBytes(kGdt + 0x28 + 5, &c.newAccess, 1);
        taskSwitchFrom(kGdt, kOldTss);
        vmcs.fields[kVmcsGuestCr3] = 0x7000;
        vmcs.fields[kVmcsGuestCr0] = 0x31;
        vmcs.fields[kVmcsCr0Shadow] = 0x11;
        vmcs.fields[kVmcsGuestRsp] = 0x9000;
        vmcs.fields[kVmcsGuestRflags] = 0x46;
        vmcs.fields[kVmcsGuestRip] = kCode;
        vmcs.fields[kVmcsGuestCsSelector] = 0x08;
        monitor->regs().slot[kGuestRax] = 0xA1;
        exit(kVmxExitTaskSwitch, 0x28 | (static_cast<u64>(c.source) << 30), c.length);
        vmcs.fields[kVmcsIdtVectoring] = c.vectoring;
        vmcs.fields[kVmcsIdtVectoringError] = c.vectoringError;
        ASSERT_TRUE(monitor->handleExit());
        EXPECT_EQ(vmcs.get(kVmcsEntryInterruption), 0u);

        EXPECT_EQ(rip(), 0x1234u);
        EXPECT_EQ(vmcs.get(kVmcsGuestCr3), 0x5000u);
        EXPECT_EQ(vmcs.get(kVmcsGuestRflags), c.flags);
        EXPECT_EQ(vmcs.get(kVmcsGuestRsp), c.esp);
        u32 pushed = 0;
        sim().readBytes(kStack - 4, &pushed, 4);
        EXPECT_EQ(pushed, c.vectoringError != 0 ? c.vectoringError : kTaskNoErrorCode);
        // The new task's first FPU instruction faults.
        EXPECT_NE(vmcs.get(kVmcsGuestCr0) & kCr0Ts, 0u);
        EXPECT_NE(vmcs.get(kVmcsCr0Shadow) & kCr0Ts, 0u);
        EXPECT_EQ(monitor->regs().slot[kGuestRax], 0x11u);
        EXPECT_EQ(monitor->regs().slot[kGuestRdi], 0x88u);
        EXPECT_EQ(vmcs.get(kVmcsGuestTrSelector), 0x28u);
        EXPECT_EQ(vmcs.get(kVmcsGuestTrBase), kNewTss);
        EXPECT_EQ(vmcs.get(kVmcsGuestTrLimit), 0x67u);
        EXPECT_EQ(vmcs.get(kVmcsGuestTrAccess), 0x8Bu);
        EXPECT_EQ(vmcs.get(kVmcsGuestCsAccess), 0xC09Bu);
        EXPECT_EQ(vmcs.get(kVmcsGuestEsLimit + kVmcsSegmentStride * kGuestSegCs), 0xFFFFFFFFu);
        EXPECT_EQ(vmcs.get(kVmcsGuestSsAccess), 0xC093u);
        EXPECT_EQ(vmcs.get(kVmcsGuestEsAccess + kVmcsSegmentStride * kGuestSegFs), 0x10000u);  // unusable
        EXPECT_EQ(vmcs.get(kVmcsGuestLdtrAccess), 0x10000u);
        // The old task in its TSS, the new one linked back to it where it nests.
        u32 saved[18] = {};
        sim().readBytes(kOldTss + 28, saved, sizeof(saved));
        EXPECT_EQ(saved[0], 0x7000u);
        EXPECT_EQ(saved[1], c.savedEip);
        EXPECT_EQ(saved[2], 0x46u);
        EXPECT_EQ(saved[3], 0xA1u);
        EXPECT_EQ(saved[7], 0x9000u);  // ESP
        EXPECT_EQ(saved[12], 0x08u);   // CS
        u16 link = 0;
        sim().readBytes(kNewTss, &link, 2);
        EXPECT_EQ(link, c.link);
        u8 oldAccess = 0, newAccess = 0;
        sim().readBytes(kGdt + 0x20 + 5, &oldAccess, 1);
        sim().readBytes(kGdt + 0x28 + 5, &newAccess, 1);
        EXPECT_EQ(oldAccess, c.oldAccess);
        EXPECT_EQ(newAccess, 0x8Bu);
    }

    // A new TSS outside the OS's memory, a 16-bit one, one too short or not
    // present, an old TSS too short to save a 32-bit task in: nothing
    // changes and the OS takes #TS with the selector at the instruction.
    const struct {
        const char* what;
        u64 descriptor;
        u32 trLimit;
    } refused[] = {
        {"outside the OS's memory", descriptor(kForeign, 0x67, 0x89, 0), 0x67},
        {"16-bit", descriptor(kNewTss, 0x67, 0x81, 0), 0x67},
        {"too short", descriptor(kNewTss, 0x2B, 0x89, 0), 0x67},
        {"not present", descriptor(kNewTss, 0x67, 0x09, 0), 0x67},
        {"the old TSS too short", descriptor(kNewTss, 0x67, 0x89, 0), 0x2B},
    };
    vmcs.fields[kVmcsIdtVectoring] = 0;
    for (const auto& r : refused) {
        SCOPED_TRACE(r.what);
        taskSwitchSetUp(kGdt, kOldTss, kNewTss, 0x5000, kStack);
        sim().writeBytes(kGdt + 0x28, &r.descriptor, 8);
        vmcs.fields[kVmcsGuestRip] = kCode;
        vmcs.fields[kVmcsGuestTrSelector] = 0x20;
        vmcs.fields[kVmcsGuestTrBase] = kOldTss;
        vmcs.fields[kVmcsGuestTrLimit] = r.trLimit;
        exit(kVmxExitTaskSwitch, 0x28);
        EXPECT_TRUE(monitor->handleExit());
        EXPECT_EQ(vmcs.get(kVmcsEntryInterruption), 0x80000B0Au);
        EXPECT_EQ(vmcs.get(kVmcsEntryErrorCode), 0x28u);
        EXPECT_EQ(rip(), kCode);
        EXPECT_EQ(vmcs.get(kVmcsGuestTrSelector), 0x20u);
        u32 savedEip = 0;
        sim().readBytes(kOldTss + 32, &savedEip, 4);
        EXPECT_EQ(savedEip, 0u);
    }
}

// Under PAE paging the entry takes the PDPTEs from the VMCS: a switch to a
// task with other tables loads the incoming CR3's.
TEST_F(VmMonitorVmxTest, ATaskSwitchUnderPaePagingLoadsTheIncomingTasksPdptes) {
    constexpr u64 kGdt = kRamBase + 0x10000;
    constexpr u32 kOldTss = static_cast<u32>(kRamBase) + 0x11000;
    constexpr u32 kNewTss = static_cast<u32>(kRamBase) + 0x12000;
    constexpr u32 kStack = static_cast<u32>(kRamBase) + 0x9000;
    constexpr u32 kNewPdpt = static_cast<u32>(kRamBase) + 0x20000;
    constexpr u32 kDirectory = static_cast<u32>(kRamBase) + 0x21000;
    // One 2 MB page maps the OS's low memory one to one.
    const u64 pdpt[4] = {kDirectory | 1u, 0, 0, 0};
    const u64 pde = 0x83;  // present, writable, 2 MB
    sim().writeBytes(kNewPdpt, pdpt, sizeof(pdpt));
    sim().writeBytes(kDirectory, &pde, sizeof(pde));
    taskSwitchSetUp(kGdt, kOldTss, kNewTss, kNewPdpt, kStack);
    taskSwitchFrom(kGdt, kOldTss);
    vmcs.fields[kVmcsGuestCr0] = 0x80000031;
    vmcs.fields[kVmcsCr0Shadow] = 0x80000011;
    vmcs.fields[kVmcsGuestCr4] = kCr4Fixed0 | kCr4Pae;
    vmcs.fields[kVmcsGuestCr3] = kNewPdpt;  // the old task's tables map the same
    for (u32 i = 0; i < 4; ++i) vmcs.fields[kVmcsGuestPdpte0 + 2 * i] = 0xDEAD0001;
    const u32 otherCr3 = kNewPdpt + 0x20;  // a second PDPT with the same entries
    sim().writeBytes(otherCr3, pdpt, sizeof(pdpt));
    sim().writeBytes(kNewTss + 28, &otherCr3, 4);
    exit(kVmxExitTaskSwitch, 0x28, 7);  // far CALL
    ASSERT_TRUE(monitor->handleExit());
    EXPECT_EQ(vmcs.get(kVmcsGuestCr3), otherCr3);
    EXPECT_EQ(vmcs.get(kVmcsGuestPdpte0), kDirectory | 1u);
    EXPECT_EQ(vmcs.get(kVmcsGuestPdpte0 + 2), 0u);
    EXPECT_EQ(rip(), 0x1234u);
}

TEST_F(VmMonitorVmxTest, CpuidClearsVmxAndShowsTheGuestsOwnOsxsave) {
    sim().setCpuid(1, 0, CpuidRegs{0x306C3, 0, (1u << 5) | (1u << 26) | (1u << 27), 0});
    sim().setCpuid(0x40000000, 0, CpuidRegs{0x11, 0x22, 0x33, 0x44});
    const struct {
        u32 leaf;
        u64 cr4;
        u8 extras;
        CpuidRegs want;
    } cases[] = {
        {1, 0, 0, {0x306C3, 0, 1u << 26, 0}},
        {1, 1u << 18, 0, {0x306C3, 0, (1u << 26) | (1u << 27), 0}},
        {1, 0, 1u << 2, {0x306C3, 0, (1u << 26) | (1u << 31), 0}},
        {0x40000000, 0, 0, {0x11, 0x22, 0x33, 0x44}},  // no signature: the host's answer
        {0x40000000, 0, 1u << 2, {0x40000001, 0x51727651, 0x76517276, 0x72765172}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.leaf << " cr4 " << c.cr4 << " extras " << int(c.extras));
        mode.guestExtras = c.extras;
        vmcs.fields[kVmcsGuestCr4] = c.cr4 | kCr4Fixed0;
        vmcs.fields[kVmcsCr4Mask] = kCr4Fixed0;
        monitor->regs().slot[kGuestRax] = 0xFFFFFFFF00000000ull | c.leaf;
        monitor->regs().slot[kGuestRcx] = 0;
        exit(kVmxExitCpuid, 0, 2);
        ASSERT_TRUE(monitor->handleExit());
        EXPECT_EQ(monitor->regs().slot[kGuestRax], c.want.eax);
        EXPECT_EQ(monitor->regs().slot[kGuestRbx], c.want.ebx);
        EXPECT_EQ(monitor->regs().slot[kGuestRcx], c.want.ecx);
        EXPECT_EQ(monitor->regs().slot[kGuestRdx], c.want.edx);
    }
}

TEST_F(VmMonitorVmxTest, InterruptCommandsReachOnlyTheOssOwnCpus) {
    const struct {
        u32 low, destination;
        bool sent;
    } cases[] = {
        {kApicIcrInit, kForeignCpu, false},
        {kApicIcrStartup | 0x9A, kForeignCpu, false},
        {kIcrDeliveryNmi, kForeignCpu, false},
        {kApicIcrInit | kApicIcrAllButSelf, 0, false},
        {kApicIcrInit | kIcrLogical, 1, false},
        {kApicIcrInit, kOsKey, false},                    // INIT and start-up are never sent:
        {kApicIcrStartup | 0x9A, kOsKey + 1, false},      // the monitors carry them out
        {kIcrDeliveryNmi | kIcrShorthandSelf, 0, false},  // queued for the guest instead
        {kIcrDeliveryNmi, kOsKey + 1, true},              // the second CPU's monitor takes it
        {kApicIcrFixed | 0x40, kForeignCpu, true},        // fixed interrupts are not restricted
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.low << " to " << c.destination);
        sim().setMsr(kMsrX2apicIcr, 0);
        vmcs.fields[kVmcsGuestRip] = kCode;
        monitor->regs().slot[kGuestRax] = c.low;
        monitor->regs().slot[kGuestRcx] = kMsrX2apicIcr;
        monitor->regs().slot[kGuestRdx] = c.destination;
        exit(kVmxExitWrmsr, 0, 2);
        ASSERT_TRUE(monitor->handleExit());
        EXPECT_EQ(rip(), kCode + 2);
        EXPECT_EQ(sim().msr(kMsrX2apicIcr), c.sent ? (static_cast<u64>(c.destination) << 32) | c.low : 0u);
    }
}

TEST_F(VmMonitorVmxTest, ControlRegisterExitsKeepTheForcedBitsAndShowTheGuestItsOwn) {
    vmcs.fields[kVmcsCr0Mask] = 0x20;  // NE, forced by VMX
    vmcs.fields[kVmcsGuestCr0] = 0x31;
    vmcs.fields[kVmcsCr0Shadow] = 0x11;
    // MOV CR0, EBX clearing NE: the CPU keeps it, the guest reads its value.
    monitor->regs().slot[kGuestRbx] = 0x13;
    exit(kVmxExitCrAccess, (3u << 8) | 0, 3);
    ASSERT_TRUE(monitor->handleExit());
    EXPECT_EQ(vmcs.get(kVmcsGuestCr0), 0x33u);
    EXPECT_EQ(monitor->getCr0(), 0x13u);
    EXPECT_EQ(rip(), kCode + 3);

    // MOV CR3, EAX and back into ESI.
    monitor->regs().slot[kGuestRax] = 0x0012A000;
    exit(kVmxExitCrAccess, 3, 3);
    ASSERT_TRUE(monitor->handleExit());
    EXPECT_EQ(vmcs.get(kVmcsGuestCr3), 0x0012A000u);
    exit(kVmxExitCrAccess, (6u << 8) | (1u << 4) | 3, 3);
    ASSERT_TRUE(monitor->handleExit());
    EXPECT_EQ(monitor->regs().slot[kGuestRsi], 0x0012A000u);
    EXPECT_EQ(rip(), kCode + 9);

    // Paging on with EFER.LME: long mode for the next entry.
    vmcs.fields[kVmcsGuestEfer] = kEferLme;
    monitor->regs().slot[kGuestRax] = 0x80000011;
    exit(kVmxExitCrAccess, 0, 3);
    ASSERT_TRUE(monitor->handleExit());
    EXPECT_EQ(vmcs.get(kVmcsGuestEfer), kEferLme | kEferLma);
    EXPECT_NE(vmcs.get(kVmcsEntryControls) & kVmxEntryGuestLong, 0u);

    // PG without PE is the guest's #GP, at the instruction.
    const u64 before = rip();
    monitor->regs().slot[kGuestRax] = 0x80000010;
    exit(kVmxExitCrAccess, 0, 3);
    ASSERT_TRUE(monitor->handleExit());
    EXPECT_EQ(vmcs.get(kVmcsEntryInterruption), kEventGp);
    EXPECT_EQ(rip(), before);
    EXPECT_EQ(vmcs.get(kVmcsCr0Shadow), 0x80000011u);

    // A CR the monitor does not know ends the OS.
    exit(kVmxExitCrAccess, 2, 3);
    EXPECT_FALSE(monitor->handleExit());
}

TEST_F(VmMonitorVmxTest, AnNmiInTheHypervisorReachesTheGuestAtItsNextNmiWindow) {
    VmxControls controls{};
    ASSERT_EQ(vmxComputeControls(fullCapabilities(), true, false, &controls), 0u);
    vmcs.fields[kVmcsPinControls] = controls.pin;
    vmcs.fields[kVmcsProcControls] = controls.proc;
    const u32 argument = static_cast<u32>(reinterpret_cast<uintptr_t>(monitor));
    EXPECT_EQ(vmxMonitorNmiHook(nullptr, argument), kHandlerHandled);
    EXPECT_EQ(vmcs.get(kVmcsPinControls), controls.pin | kVmxPinNmiExiting | kVmxPinVirtualNmis);
    EXPECT_EQ(vmcs.get(kVmcsProcControls), controls.proc | kVmxProcNmiWindow);
    EXPECT_EQ(vmcs.get(kVmcsEntryInterruption), 0u);

    // A further NMI while the window is awaited waits for the same window.
    exit(kVmxExitExceptionNmi);
    vmcs.fields[kVmcsExitInterruption] = 0x80000202;
    ASSERT_TRUE(monitor->handleExit());
    EXPECT_EQ(vmcs.get(kVmcsEntryInterruption), 0u);

    exit(kVmxExitNmiWindow);
    ASSERT_TRUE(monitor->handleExit());
    EXPECT_EQ(vmcs.get(kVmcsPinControls), controls.pin);
    EXPECT_EQ(vmcs.get(kVmcsProcControls), controls.proc);
    EXPECT_EQ(vmcs.get(kVmcsEntryInterruption), 0x80000202u);
    EXPECT_EQ(rip(), kCode);

    // An exception exit is nothing the monitor asked for: the OS stops.
    exit(kVmxExitExceptionNmi);
    vmcs.fields[kVmcsExitInterruption] = 0x80000B0E;
    EXPECT_FALSE(monitor->handleExit());

    // Without NMI-window exiting the NMI goes in at the next entry.
    VmxCapabilities plain = fullCapabilities();
    plain.proc = caps(0x0401E172, 0xFFFFFFFF & ~kVmxProcNmiWindow);
    monitor->attach(&vmcs, plain, controls);
    vmcs.fields[kVmcsEntryInterruption] = 0;
    EXPECT_EQ(vmxMonitorNmiHook(nullptr, argument), kHandlerHandled);
    EXPECT_EQ(vmcs.get(kVmcsEntryInterruption), 0x80000202u);
    EXPECT_EQ(vmcs.get(kVmcsPinControls), controls.pin);
}

TEST_F(VmMonitorVmxTest, AnNmiTheOsSendsItselfWaitsForItsNmiWindowAndNeverReachesTheApic) {
    const u32 toItself[] = {kIcrDeliveryNmi | kIcrShorthandSelf, kIcrDeliveryNmi};
    VmxControls controls{};
    ASSERT_EQ(vmxComputeControls(fullCapabilities(), true, false, &controls), 0u);
    for (const u32 low : toItself) {
        SCOPED_TRACE(testing::Message() << std::hex << low);
        sim().setMsr(kMsrX2apicIcr, 0);
        vmcs.fields[kVmcsPinControls] = controls.pin;
        vmcs.fields[kVmcsProcControls] = controls.proc;
        vmcs.fields[kVmcsGuestRip] = kCode;
        monitor->regs().slot[kGuestRax] = low;
        monitor->regs().slot[kGuestRcx] = kMsrX2apicIcr;
        monitor->regs().slot[kGuestRdx] = kOsKey;
        exit(kVmxExitWrmsr, 0, 2);
        ASSERT_TRUE(monitor->handleExit());
        EXPECT_EQ(sim().msr(kMsrX2apicIcr), 0u);
        EXPECT_EQ(vmcs.get(kVmcsPinControls), controls.pin | kVmxPinNmiExiting | kVmxPinVirtualNmis);
        EXPECT_EQ(vmcs.get(kVmcsProcControls), controls.proc | kVmxProcNmiWindow);
        exit(kVmxExitNmiWindow);
        ASSERT_TRUE(monitor->handleExit());
        EXPECT_EQ(vmcs.get(kVmcsEntryInterruption), 0x80000202u);
        vmcs.fields[kVmcsEntryInterruption] = 0;
    }
}

TEST_F(VmMonitorVmxTest, AWriteToForeignMemoryIsSkippedByItsDecodedLength) {
    code({0x89, 0x05, 0x00, 0x00, 0x20, 0x00});  // MOV [0x200000], EAX
    vmcs.fields[kVmcsGuestPhysical] = kForeign;
    exit(kVmxExitEptViolation, 0x2 | (1u << 7), 0x7777);  // write; the length field means nothing here
    ASSERT_TRUE(monitor->handleExit());
    EXPECT_EQ(rip(), kCode + 6);
    EXPECT_NE(logSince().find("/OS/1 Attempt to write data  to  physical address 0x000000200000. Ignoring."),
              std::string::npos)
        << logSince();

    // Forms the trapped-access decoder does not perform are sized all the
    // same, whatever the length field says.
    const struct {
        std::vector<u8> bytes;
        u64 length;
    } forms[] = {
        {{0x01, 0x83, 0x00, 0x00, 0x20, 0x00}, 6},              // ADD [EBX+0x200000], EAX
        {{0x64, 0x66, 0x19, 0x05, 0x00, 0x00, 0x20, 0x00}, 8},  // SBB FS:[0x200000], AX
        {{0xF0, 0x29, 0x05, 0x00, 0x00, 0x20, 0x00}, 7},        // LOCK SUB [0x200000], EAX
    };
    for (const auto& form : forms) {
        SCOPED_TRACE(::testing::Message() << "length " << form.length);
        code(form.bytes);
        vmcs.fields[kVmcsGuestRip] = kCode;
        exit(kVmxExitEptViolation, 0x2 | (1u << 7), 0x7777);
        ASSERT_TRUE(monitor->handleExit());
        EXPECT_EQ(rip(), kCode + form.length);
    }

    // An instruction the decoder does not know stops this OS instead.
    code({0x0F, 0xFF});
    vmcs.fields[kVmcsGuestRip] = kCode;
    EXPECT_FALSE(monitor->handleExit());
}

TEST_F(VmMonitorVmxTest, RepOutsbRunsInChunksAndMovesRipOnlyAfterTheLast) {
    code({0xF3, 0x64, 0x6E});  // REP OUTSB with FS
    vmcs.fields[kVmcsGuestEsBase + kVmcsSegmentStride * kGuestSegFs] = kRamBase;
    std::vector<u8> text(100, 'x');
    sim().writeBytes(kRamBase + 0x2000, text.data(), text.size());
    monitor->regs().slot[kGuestRsi] = 0x2000;
    monitor->regs().slot[kGuestRcx] = 100;
    const u64 q = ioQualification(kComBase, 1, false) | (1u << 4) | (1u << 5);
    // The exit's instruction information: 32-bit addresses, FS.
    vmcs.fields[kVmcsExitInstructionInfo] = (1u << 7) | (kGuestSegFs << 15);
    exit(kVmxExitIo, q, 3);
    ASSERT_TRUE(monitor->handleExit());
    EXPECT_EQ(rip(), kCode);
    EXPECT_EQ(monitor->regs().slot[kGuestRcx], 100u - kVmMonStringChunk);
    ASSERT_TRUE(monitor->handleExit());
    EXPECT_EQ(rip(), kCode + 3);
    EXPECT_EQ(monitor->regs().slot[kGuestRcx], 0u);
    EXPECT_EQ(monitor->regs().slot[kGuestRsi], 0x2000u + 100);

    // Without the instruction information the prefix names the segment.
    VmxCapabilities plain = fullCapabilities();
    plain.basic &= ~(1ull << 54);
    VmxControls controls{};
    ASSERT_EQ(vmxComputeControls(plain, true, false, &controls), 0u);
    monitor->attach(&vmcs, plain, controls);
    vmcs.fields[kVmcsGuestRip] = kCode;
    vmcs.fields[kVmcsExitInstructionInfo] = 0;  // would say ES
    monitor->regs().slot[kGuestRsi] = 0x2000;
    monitor->regs().slot[kGuestRcx] = 1;
    perOs->com->length = 0;
    ASSERT_TRUE(monitor->handleExit());
    EXPECT_EQ(rip(), kCode + 3);
    ASSERT_EQ(perOs->com->length, 1u);
    EXPECT_EQ(perOs->com->text[0], 'x');
}

TEST_F(VmMonitorVmxTest, TheBootCoreStartsAtTheEntryPointAnotherCoreAfterItsStartupIpi) {
    ASSERT_TRUE(monitor->setUpGuest());
    EXPECT_EQ(rip(), kCode);
    EXPECT_EQ(vmcs.get(kVmcsGuestRsp), kRamBase + 0x8000);
    EXPECT_EQ(vmcs.get(kVmcsGuestCr0), 0x31u);  // PE and ET, NE forced by VMX, PG the guest's
    EXPECT_EQ(vmcs.get(kVmcsCr0Shadow), 0x11u);
    EXPECT_EQ(monitor->getCr0(), 0x11u);
    EXPECT_EQ(vmcs.get(kVmcsGuestCr4), kCr4Fixed0 | kCr4Pse);
    EXPECT_EQ(monitor->getCr4(), kCr4Pse);
    EXPECT_EQ(vmcs.get(kVmcsGuestCsAccess), 0xC09Bu);  // no GDT of its own: flat
    EXPECT_EQ(vmcs.get(kVmcsGuestLdtrAccess), 0x10000u);
    EXPECT_EQ(vmcs.get(kVmcsLinkPointer), ~0ull);
    EXPECT_EQ(monitor->regs().slot[kGuestRax], 0x2BADB002u);
    EXPECT_EQ(monitor->regs().slot[kGuestRbx], 0x9500u);
    EXPECT_FALSE(monitor->waitingForStartup());

    // The second core waits in the low page's HLT loop, each HLT an exit.
    cpus[0].monitorState = kOsMonitorRunning;
    second = makeMonitor(kOsKey + 1, &cpus[1]);
    ASSERT_TRUE(second->setUpGuest());
    EXPECT_EQ(rip(), 0xE0000u + 0xFFD);
    EXPECT_EQ(lowPage[0xFFD], 0xF4);
    EXPECT_TRUE(second->waitingForStartup());
    EXPECT_NE(vmcs.get(kVmcsProcControls) & kVmxProcHlt, 0u);
    exit(kVmxExitInit);
    ASSERT_TRUE(second->handleExit());
    EXPECT_EQ(vmcs.get(kVmcsGuestActivity), kVmxActivityWaitSipi);
    sim().setCpuid(1, 0, CpuidRegs{0x306C3, 0, 0, 0});
    exit(kVmxExitSipi, 0x9A);
    ASSERT_TRUE(second->handleExit());
    EXPECT_EQ(vmcs.get(kVmcsGuestActivity), kVmxActivityActive);
    EXPECT_EQ(rip(), 0u);
    EXPECT_EQ(vmcs.get(kVmcsGuestCsSelector), 0x9A00u);
    EXPECT_EQ(vmcs.get(kVmcsGuestEsBase + kVmcsSegmentStride * kGuestSegCs), 0x9A000u);
    EXPECT_EQ(second->getCr0(), 0x10u);
    EXPECT_EQ(second->regs().slot[kGuestRdx], 0x306C3u);
    EXPECT_FALSE(second->waitingForStartup());
    // A second start-up IPI, the hypervisor's end of the monitor, ends it.
    exit(kVmxExitSipi, 0x9A);
    EXPECT_FALSE(second->handleExit());
}

// The OS's own INIT and start-up IPIs never reach the APIC: the parked core
// finds them at its next HLT exit and starts at the vector's page in real
// mode; its HLTs no longer exit. Once the boot core's monitor has ended, a
// start-up IPI reaching a parked core is the hypervisor's kick and ends it.
TEST_F(VmMonitorVmxTest, AParkedCoreStartsAtTheVectorTheOsSentWhenItsHltExits) {
    cpus[0].monitorState = kOsMonitorRunning;
    second = makeMonitor(kOsKey + 1, &cpus[1]);
    ASSERT_TRUE(second->setUpGuest());
    sim().setCpuid(1, 0, CpuidRegs{0x306C3, 0, 0, 0});
    exit(kVmxExitHlt, 0, 1);
    ASSERT_TRUE(second->handleExit());
    EXPECT_EQ(rip(), 0xE0000u + 0xFFE);  // still parked: past the HLT, to the jump back
    EXPECT_TRUE(second->waitingForStartup());

    monitor->writeIcr(kApicIcrInit, kOsKey + 1, true);
    monitor->writeIcr(kApicIcrStartup | 0x9A, kOsKey + 1, true);
    exit(kVmxExitHlt, 0, 1);
    ASSERT_TRUE(second->handleExit());
    EXPECT_FALSE(second->waitingForStartup());
    EXPECT_EQ(rip(), 0u);
    EXPECT_EQ(vmcs.get(kVmcsGuestCsSelector), 0x9A00u);
    EXPECT_EQ(vmcs.get(kVmcsGuestEsBase + kVmcsSegmentStride * kGuestSegCs), 0x9A000u);
    EXPECT_EQ(second->getCr0(), 0x10u);
    EXPECT_EQ(second->regs().slot[kGuestRdx], 0x306C3u);
    EXPECT_EQ(vmcs.get(kVmcsProcControls) & kVmxProcHlt, 0u);
    delete second;
    second = nullptr;

    cpus[0].monitorState = kOsMonitorFinished;
    second = makeMonitor(kOsKey + 1, &cpus[1]);
    ASSERT_TRUE(second->setUpGuest());
    exit(kVmxExitInit);
    ASSERT_TRUE(second->handleExit());
    exit(kVmxExitSipi, 0x9A);
    EXPECT_FALSE(second->handleExit());
}

// ---- without unrestricted guest ----------------------------------------------------------

// A CPU with VT-x and EPT but without unrestricted guest, on which CR3
// exits are not required.
VmxCapabilities restrictedCapabilities() {
    VmxCapabilities c = fullCapabilities();
    c.proc = caps(0x04006172, 0xFFFFFFFF);
    c.proc2 = caps(0, 0x001010FF & ~kVmxProc2UnrestrictedGuest);
    return c;
}

constexpr u64 kE1000 = 0xE1000;
constexpr u64 kCr0MaskRestricted = 0xE0000021;  // PE, NE, CD, NW, PG
constexpr u64 kCr4MaskFixed = 0xFFC8F800;       // VMXE and what fixed1 excludes
constexpr u64 kCr4MaskPagingOff = kCr4MaskFixed | 0xB0;
constexpr u64 kCr3Exits = kVmxProcCr3Load | kVmxProcCr3Store;

class VmMonitorVmxRestrictedTest : public VmMonitorVmxTest {
protected:
    void SetUp() override {
        VmMonitorVmxTest::SetUp();
        mode.hardwareVirt = kHardwareVirtVirtualMmu;
        mode.e1000GuestAddress = kE1000;
        mode.lowPageE1000 = directory.data();
        delete monitor;
        monitor = makeRestricted(kOsKey, &cpus[0]);
        sim().setCpuid(0x80000001, 0, CpuidRegs{0, 0, 0, (1u << 11) | (1u << 20) | (1u << 29)});
    }
    VmMonitorVmx* makeRestricted(u32 apicId, OsModeCpu* slot) {
        auto* m = new VmMonitorVmx(apicId, &os, &mode, slot, perOs);
        VmxControls controls{};
        EXPECT_EQ(vmxComputeControls(restrictedCapabilities(), true, false, &controls, false), 0u);
        m->attach(&vmcs, restrictedCapabilities(), controls);
        vmcs.fields[kVmcsEntryControls] = controls.entry;
        vmcs.fields[kVmcsProcControls] = controls.proc;
        return m;
    }
    // One exit of the instruction at RIP (3 bytes); true when handled.
    bool crExit(u32 cr, u32 type, u64 value, u32 lmswData = 0) {
        vmcs.fields[kVmcsEntryInterruption] = 0;
        monitor->regs().slot[kGuestRax] = value;
        exit(kVmxExitCrAccess, cr | (type << 4) | (static_cast<u64>(lmswData) << 16), 3);
        return monitor->handleExit();
    }
    bool msrExit(bool write, u64 value = 0) {
        vmcs.fields[kVmcsEntryInterruption] = 0;
        monitor->regs().slot[kGuestRcx] = kMsrEfer;
        monitor->regs().slot[kGuestRax] = value & 0xFFFFFFFF;
        monitor->regs().slot[kGuestRdx] = value >> 32;
        exit(write ? kVmxExitWrmsr : kVmxExitRdmsr, 0, 2);
        return monitor->handleExit();
    }
    u64 cr3Exits() { return vmcs.get(kVmcsProcControls) & kCr3Exits; }
    std::vector<u8> directory = std::vector<u8>(0x1000, 0);
};

TEST_F(VmMonitorVmxRestrictedTest, TheOsStartsWithPagingOffOnTheIdentityDirectory) {
    ASSERT_TRUE(monitor->setUpGuest());
    EXPECT_EQ(vmcs.get(kVmcsCr0Mask), kCr0MaskRestricted);
    EXPECT_EQ(vmcs.get(kVmcsGuestCr0), 0x80000031u);  // PG and PE forced
    EXPECT_EQ(monitor->getCr0(), 0x11u);
    EXPECT_EQ(vmcs.get(kVmcsGuestCr3), kE1000);
    EXPECT_EQ(vmcs.get(kVmcsCr4Mask), kCr4MaskPagingOff);
    EXPECT_EQ(vmcs.get(kVmcsGuestCr4), kCr4Fixed0 | kCr4Pse);
    EXPECT_EQ(monitor->getCr4(), kCr4Pse);
    EXPECT_EQ(cr3Exits(), kCr3Exits);
    EXPECT_FALSE(monitor->guestPaging());

    // Entered with its own paging: its CR3 and CR4 are the CPU's.
    mode.cr0 = 0x80000001;
    mode.cr3 = 0x150000;
    mode.cr4 = kCr4Pse | kCr4Pae;
    ASSERT_TRUE(monitor->setUpGuest());
    EXPECT_EQ(vmcs.get(kVmcsGuestCr3), 0x150000u);
    EXPECT_EQ(vmcs.get(kVmcsCr4Mask), kCr4MaskFixed);
    EXPECT_EQ(vmcs.get(kVmcsGuestCr4), kCr4Fixed0 | kCr4Pse | kCr4Pae);
    EXPECT_EQ(cr3Exits(), 0u);
    EXPECT_TRUE(monitor->guestPaging());

    // Real-mode code cannot run with PE forced.
    mode.cr0 = 0;
    EXPECT_FALSE(monitor->setUpGuest());
    // Neither can a second core's real-mode start after its start-up IPI.
    mode.cr0 = 1;
    second = makeRestricted(kOsKey + 1, &cpus[1]);
    ASSERT_TRUE(second->setUpGuest());
    EXPECT_TRUE(second->waitingForStartup());
    exit(kVmxExitSipi, 0x9A);
    EXPECT_FALSE(second->handleExit());
}

// What the OS's control-register writes leave in the CPU and what it reads
// back, one exit after the other.
TEST_F(VmMonitorVmxRestrictedTest, ControlRegisterExitsSwitchBetweenTheIdentityDirectoryAndTheOssTables) {
    ASSERT_TRUE(monitor->setUpGuest());
    struct Step {
        const char* what;
        u32 cr, type;
        u64 value;
        u32 lmsw;
        u64 guestCr0, visibleCr0, guestCr3, visibleCr3, guestCr4, visibleCr4;
        bool paging;
    };
    const Step steps[] = {
        {"CR4 with paging off: OSFXSR reaches the CPU, PSE stays on", 4, 0, 0x200, 0, 0x80000031, 0x11, kE1000, 0,
         0x2210, 0x200, false},
        {"CR3 with paging off is kept", 3, 0, 0x120000, 0, 0x80000031, 0x11, kE1000, 0x120000, 0x2210, 0x200, false},
        {"paging on: the kept CR3 and the OS's CR4", 0, 0, 0x80000011, 0, 0x80000031, 0x80000011, 0x120000, 0x120000,
         0x2200, 0x200, true},
        {"CR3 with paging on reaches the CPU", 3, 0, 0x130000, 0, 0x80000031, 0x80000011, 0x130000, 0x130000, 0x2200,
         0x200, true},
        {"LMSW sets TS and cannot clear PE", 0, 3, 0, 0x8, 0x80000039, 0x80000019, 0x130000, 0x130000, 0x2200, 0x200,
         true},
        {"paging off: back to the identity directory, CR3 kept", 0, 0, 0x19, 0, 0x80000039, 0x19, kE1000, 0x130000,
         0x2210, 0x200, false},
    };
    u64 expectedRip = kCode;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        ASSERT_TRUE(crExit(s.cr, s.type, s.value, s.lmsw));
        EXPECT_EQ(vmcs.get(kVmcsEntryInterruption), 0u);
        EXPECT_EQ(rip(), expectedRip += 3);
        EXPECT_EQ(vmcs.get(kVmcsGuestCr0), s.guestCr0);
        EXPECT_EQ(monitor->getCr0(), s.visibleCr0);
        EXPECT_EQ(vmcs.get(kVmcsGuestCr3), s.guestCr3);
        EXPECT_EQ(monitor->keptCr3(), s.visibleCr3);
        EXPECT_EQ(vmcs.get(kVmcsGuestCr4), s.guestCr4);
        EXPECT_EQ(monitor->getCr4(), s.visibleCr4);
        EXPECT_EQ(monitor->guestPaging(), s.paging);
        EXPECT_EQ(vmcs.get(kVmcsCr4Mask), s.paging ? kCr4MaskFixed : kCr4MaskPagingOff);
        EXPECT_EQ(cr3Exits(), s.paging ? 0u : kCr3Exits);
        // MOV EAX, CR3 reads what the OS wrote, whatever the CPU holds.
        ASSERT_TRUE(crExit(3, 1, 0));
        EXPECT_EQ(monitor->regs().slot[kGuestRax], s.visibleCr3);
        expectedRip += 3;
    }
    // Clearing PE asks for real mode: the OS ends.
    EXPECT_FALSE(crExit(0, 0, 0x18));
}

TEST_F(VmMonitorVmxRestrictedTest, EferIsKeptUntilPagingTurnsLongModeOn) {
    ASSERT_TRUE(monitor->setUpGuest());
    // LME and NXE with paging off: the CPU gets NXE only.
    ASSERT_TRUE(msrExit(true, kEferLme | kEferNxe));
    EXPECT_EQ(vmcs.get(kVmcsEntryInterruption), 0u);
    EXPECT_EQ(vmcs.get(kVmcsGuestEfer), kEferNxe);
    ASSERT_TRUE(msrExit(false));
    EXPECT_EQ(monitor->regs().slot[kGuestRax], kEferLme | kEferNxe);
    EXPECT_EQ(rip(), kCode + 4);

    // PAE, then paging: long mode.
    ASSERT_TRUE(crExit(4, 0, kCr4Pse | kCr4Pae));
    EXPECT_EQ(vmcs.get(kVmcsGuestCr4), kCr4Fixed0 | kCr4Pse);
    ASSERT_TRUE(crExit(0, 0, 0x80000011));
    EXPECT_EQ(vmcs.get(kVmcsGuestEfer), kEferLme | kEferLma | kEferNxe);
    EXPECT_NE(vmcs.get(kVmcsEntryControls) & kVmxEntryGuestLong, 0u);
    EXPECT_EQ(vmcs.get(kVmcsGuestCr4), kCr4Fixed0 | kCr4Pse | kCr4Pae);

    // LME cannot change with paging on; unknown bits never.
    const u64 before = rip();
    ASSERT_TRUE(msrExit(true, kEferNxe));
    EXPECT_EQ(vmcs.get(kVmcsEntryInterruption), kEventGp);
    EXPECT_EQ(rip(), before);
    EXPECT_EQ(monitor->keptEfer(), kEferLme | kEferLma | kEferNxe);

    // Paging off: out of long mode, LME kept for the next time.
    ASSERT_TRUE(crExit(0, 0, 0x11));
    EXPECT_EQ(vmcs.get(kVmcsGuestEfer), kEferNxe);
    EXPECT_EQ(vmcs.get(kVmcsEntryControls) & kVmxEntryGuestLong, 0u);
    EXPECT_EQ(monitor->keptEfer(), kEferLme | kEferNxe);
    ASSERT_TRUE(msrExit(true, kEferSvme));
    EXPECT_EQ(vmcs.get(kVmcsEntryInterruption), kEventGp);
    EXPECT_EQ(monitor->keptEfer(), kEferLme | kEferNxe);

    // LME without PAE cannot page.
    ASSERT_TRUE(crExit(4, 0, kCr4Pse));
    ASSERT_TRUE(crExit(0, 0, 0x80000011));
    EXPECT_EQ(vmcs.get(kVmcsEntryInterruption), kEventGp);
    EXPECT_FALSE(monitor->guestPaging());
    EXPECT_EQ(vmcs.get(kVmcsGuestCr3), kE1000);
}

TEST_F(VmMonitorVmxRestrictedTest, ACr4BitTheProcessorLacksIsTheGuestsGpAndChangesNothing) {
    // CR4_FIXED1 of these capabilities offers OSXSAVE but not UMIP: a write
    // of UMIP faults at the instruction, as on the processor, and the OS
    // reads back its CR4 as it was; a bit the processor has is taken, with
    // paging off and on.
    constexpr u64 kCr4Umip = 1u << 11;
    constexpr u64 kCr4Osxsave = 1u << 18;
    const struct {
        const char* what;
        u32 cr0;
        u64 value;
        bool taken;
    } cases[] = {
        {"UMIP, paging off", 0x11, kCr4Pse | kCr4Umip, false},
        {"UMIP, paging on", 0x80000011, kCr4Pse | kCr4Umip, false},
        {"a reserved bit", 0x80000011, kCr4Pse | (1u << 31), false},
        {"OSXSAVE, paging off", 0x11, kCr4Pse | kCr4Osxsave, true},
        {"OSXSAVE, paging on", 0x80000011, kCr4Pse | kCr4Osxsave, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(monitor->setUpGuest());
        vmcs.fields[kVmcsGuestRip] = kCode;
        ASSERT_TRUE(crExit(0, 0, c.cr0));
        vmcs.fields[kVmcsGuestRip] = kCode;
        const u64 guestCr4 = vmcs.get(kVmcsGuestCr4);
        ASSERT_TRUE(crExit(4, 0, c.value));
        EXPECT_EQ(vmcs.get(kVmcsEntryInterruption), c.taken ? 0u : kEventGp);
        EXPECT_EQ(rip(), c.taken ? kCode + 3 : kCode);
        EXPECT_EQ(monitor->getCr4(), c.taken ? c.value : kCr4Pse);
        if (!c.taken) EXPECT_EQ(vmcs.get(kVmcsGuestCr4), guestCr4);
        if (c.taken) EXPECT_NE(vmcs.get(kVmcsGuestCr4) & kCr4Osxsave, 0u);
    }
}

TEST_F(VmMonitorVmxRestrictedTest, PaePagingLoadsThePdptesFromTheKeptCr3InsideTheOssMemory) {
    ASSERT_TRUE(monitor->setUpGuest());
    const u64 pdpt = kRamBase + 0x4000;
    const u64 entries[4] = {0x201001, 0x202001, 0x203001, 0x204001};
    sim().writeBytes(pdpt, entries, sizeof(entries));
    ASSERT_TRUE(crExit(4, 0, kCr4Pse | kCr4Pae));

    // Tables in someone else's memory: #GP, paging stays off.
    ASSERT_TRUE(crExit(3, 0, kForeign));
    ASSERT_TRUE(crExit(0, 0, 0x80000011));
    EXPECT_EQ(vmcs.get(kVmcsEntryInterruption), kEventGp);
    EXPECT_FALSE(monitor->guestPaging());
    EXPECT_EQ(vmcs.get(kVmcsGuestCr3), kE1000);
    EXPECT_EQ(vmcs.get(kVmcsGuestPdpte0), 0u);

    ASSERT_TRUE(crExit(3, 0, pdpt));
    ASSERT_TRUE(crExit(0, 0, 0x80000011));
    EXPECT_EQ(vmcs.get(kVmcsEntryInterruption), 0u);
    EXPECT_TRUE(monitor->guestPaging());
    EXPECT_EQ(vmcs.get(kVmcsGuestCr3), pdpt);
    for (u32 i = 0; i < 4; ++i) EXPECT_EQ(vmcs.get(kVmcsGuestPdpte0 + 2 * i), entries[i]);
    EXPECT_EQ(vmcs.get(kVmcsEntryControls) & kVmxEntryGuestLong, 0u);

    // A new CR3 with PAE paging on brings its own PDPTEs.
    const u64 entries2[4] = {0x301001, 0x302001, 0x303001, 0x304001};
    sim().writeBytes(pdpt + 0x20, entries2, sizeof(entries2));
    ASSERT_TRUE(crExit(3, 0, pdpt + 0x20));
    EXPECT_EQ(vmcs.get(kVmcsGuestCr3), pdpt + 0x20);
    EXPECT_EQ(vmcs.get(kVmcsGuestPdpte0 + 6), 0x304001u);
}

// A core gets a monitor (whose init fails here for want of an EPT root and
// records so) only when the OS's entry state can run without unrestricted
// guest.
TEST_F(VmMonitorVmxRestrictedTest, AnOsEnteredInRealModeHasNoMonitorWithoutUnrestrictedGuest) {
    sim().setCpuid(0, 0, CpuidRegs{0x17, 0x756E6547, 0x6C65746E, 0x49656E69});  // GenuineIntel
    sim().setCpuid(1, 0, CpuidRegs{0x106E5, 0, 1u << 5, 0});                    // VMX
    simSetCapabilities(restrictedCapabilities());
    ASSERT_EQ(cpuDetect(), 0u);
    ASSERT_TRUE(vmxMonitorAvailable(false));
    ASSERT_FALSE(vmxMonitorAvailable(true));
    mode.monitorObject = perOs;
    const struct {
        const char* what;
        u32 cr0;
        u32 monitors;
    } cases[] = {{"real mode", 0, 0}, {"protected mode", 1, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        errReset();
        mode.cr0 = c.cr0;
        EXPECT_EQ(vmMonitorCreate(kOsKey, &os, &mode), static_cast<u32>(kCpuVendorIntel));
        EXPECT_EQ(errInHistory(kErrMonitor), c.monitors);
    }
    mode.monitorObject = nullptr;
}

}  // namespace
