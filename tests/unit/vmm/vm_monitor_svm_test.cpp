// The AMD-V monitor's exit dispatch on a VMCB in memory, as the CPU leaves
// it after a #VMEXIT without next-RIP saving or decode assists: ports, CPUID,
// the checked MSRs, the SVM instructions, the interrupt command register and
// nested page faults, with the monitor's decoder of trapped accesses.
#include "vmm/vm_monitor_svm.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/registry.h"
#include "kernel/control_regs.h"
#include "kernel/msr.h"
#include "os/os_mode.h"
#include "os/os_records.h"
#include "resources/io_ranges.h"
#include "tests/sim/sim_machine.h"
#include "tests/unit/kernel/log_capture.h"
#include "tests/unit/memory/mem_fixture.h"
#include "tests/unit/vmm/task_switch_gdt.h"
#include "vmm/svm_exit.h"
#include "vmm/svm_intercepts.h"
#include "vmm/vmcb.h"

namespace {

constexpr u8 kOsKey = 2;
constexpr u8 kForeignCpu = 7;
constexpr u64 kRamBase = 0x100000;
constexpr u64 kRamSize = 0x100000;
constexpr u64 kForeign = 0x200000;
constexpr u64 kIoBitmap = 0x400000;
constexpr u16 kComBase = 0x2F8;
constexpr u64 kCode = kRamBase + 0x1000;  // guest RIP, in the OS's RAM
constexpr u64 kDevice = 0xFED00000;
constexpr u64 kEventUd = 0x80000306;  // valid, exception, vector 6
constexpr u64 kEventGp = 0x80000B0D;  // valid, exception, error code, vector 13

alignas(4096) Vmcb vmcb;
alignas(4096) u8 msrMap[kSvmMsrPermissionMapSize];

// A device range that records what reaches it.
class RecordingRange final : public MonRangeHandler {
public:
    struct Access {
        bool read;
        u64 physical;
        u32 size;
        u32 value;
    };
    std::vector<Access> seen;
    bool access(bool isRead, u64 physical, u32 size, void* buffer) override {
        u32 value = 0;
        if (!isRead) memcpy(&value, buffer, size < 4 ? size : 4);
        seen.push_back({isRead, physical, size, value});
        return true;
    }
};

class VmMonitorSvmTest : public MemTest {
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
        os.cpuCount = 1;
        cpus[0].apicId = kOsKey;
        mode.cpus = cpus;
        mode.ioBitmapBase = kIoBitmap;
        mode.ioBitmapSize = 0x3000;
        mode.ioBitmapMapping = reported.data();
        mode.comToLogPort = kComBase;
        perOs = vmMonitorOsCreate(&os, &mode);
        ASSERT_NE(perOs, nullptr);
        monitor = new VmMonitorSvm(kOsKey, &os, &mode, &cpus[0], perOs);
        memset(&vmcb, 0, sizeof(vmcb));
        svmBuildMsrMap(msrMap);
        monitor->attach(&vmcb, 0x700000, msrMap);
        vmcb.cs = VmcbSegment{0x08, 0xC9B, 0xFFFFFFFF, 0};  // 32-bit code
        vmcb.cr0 = 0x11;
        vmcb.efer = kEferSvme;
        vmcb.rflags = 2;
        vmcb.rip = kCode;
        seen = serialText().size();
    }
    void TearDown() override {
        delete monitor;
        delete perOs;
        ioRangeReset();
        regRelease();
        MemTest::TearDown();
    }
    std::string logSince() { return serialText().substr(seen); }
    void code(std::vector<u8> bytes) {
        bytes.resize(16, 0x90);
        sim().writeBytes(kCode, bytes.data(), bytes.size());
    }
    void exit(u64 code, u64 info1 = 0, u64 info2 = 0) {
        vmcb.exitCode = code;
        vmcb.exitInfo1 = info1;
        vmcb.exitInfo2 = info2;
    }
    static u64 ioInfo(u16 port, u64 flags) { return (static_cast<u64>(port) << kSvmIoioPortShift) | flags; }

    OsRecord os{};
    OsModeRecord mode{};
    OsModeCpu cpus[1]{};
    std::vector<u8> reported = std::vector<u8>(0x2000, 0);
    VmMonitorOs* perOs = nullptr;
    VmMonitorSvm* monitor = nullptr;
    size_t seen = 0;
};

TEST_F(VmMonitorSvmTest, ExitsTakeTheirActionsAndMoveRipByWhatTheExitGives) {
    sim().setCpuid(0x80000001, 0, CpuidRegs{0, 0, 0x5, 1u << 29});  // LAHF, SVM; long mode
    sim().setMsr(kMsrLstar, 0);
    struct Case {
        const char* what;
        u64 exitCode, info1, info2;
        u64 rax, rcx, rdx;
        bool continues;
        u64 rip;    // after the exit
        u64 event;  // injected
        u64 raxAfter;
        const char* logged;  // a line the exit prints, or ""
    };
    const Case cases[] = {
        {"OUT to another OS's port", kSvmExitIoio, ioInfo(0x3000, kSvmIoioSize8), kCode + 2, 0x55, 0, 0, true,
         kCode + 2, 0, 0x55, "/OS/1 Attempt to write 1 byte   to  I/O port 0x3000"},
        {"IN from the COM port's line status", kSvmExitIoio, ioInfo(kComBase + 5, kSvmIoioIn | kSvmIoioSize8),
         kCode + 1, 0xAABBCCDD, 0, 0, true, kCode + 1, 0, 0xAABBCC60, ""},
        {"reset request at 0xCF9", kSvmExitIoio, ioInfo(0xCF9, kSvmIoioSize8), kCode + 2, 6, 0, 0, false, kCode + 2, 0,
         6, ""},
        {"CPUID hides SVM", kSvmExitCpuid, 0, 0, 0x80000001, 0, 0, true, kCode + 2, 0, 0, ""},
        {"WRMSR LSTAR, long mode present", kSvmExitMsr, 1, 0, 0x80001000, kMsrLstar, 0xFFFFFFFF, true, kCode + 2, 0,
         0x80001000, ""},
        {"WRMSR LSTAR, not canonical", kSvmExitMsr, 1, 0, 0, kMsrLstar, 0x00008000, true, kCode, kEventGp, 0, ""},
        {"WRMSR XSS without XSAVES", kSvmExitMsr, 1, 0, 1, kMsrXss, 0, true, kCode, kEventGp, 1, ""},
        {"RDMSR of an intercepted MSR", kSvmExitMsr, 0, 0, 0x1234, 0xC0010114, 0x5678, true, kCode + 2, 0, 0, ""},
        {"WRMSR denied", kSvmExitMsr, 1, 0, 0x2, 0xC0010117, 0x1, true, kCode + 2, 0, 0x2,
         "/OS/1 Write to  MSR 0xC0010117 denied (0x0000000100000002). Ignoring."},
        {"VMMCALL", kSvmExitVmmcall, 0, 0, 0, 0, 0, true, kCode, kEventUd, 0, ""},
        {"VMRUN", kSvmExitVmrun, 0, 0, 0, 0, 0, true, kCode, kEventUd, 0, ""},
        {"HLT", kSvmExitHlt, 0, 0, 0, 0, 0, true, kCode + 1, 0, 0, ""},
        {"INIT on the boot core", kSvmExitInit, 0, 0, 0, 0, 0, false, kCode, 0, 0, ""},
        {"shutdown", kSvmExitShutdown, 0, 0, 0, 0, 0, false, kCode, 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vmcb.rip = kCode;
        vmcb.eventInjection = 0;
        vmcb.rax = c.rax;
        monitor->regs().slot[kGuestRcx] = c.rcx;
        monitor->regs().slot[kGuestRdx] = c.rdx;
        exit(c.exitCode, c.info1, c.info2);
        seen = serialText().size();
        EXPECT_EQ(monitor->handleExit(), c.continues);
        EXPECT_EQ(vmcb.rip, c.rip);
        EXPECT_EQ(vmcb.eventInjection, c.event);
        if (c.exitCode != kSvmExitCpuid) EXPECT_EQ(vmcb.rax, c.raxAfter);
        if (c.logged[0] != 0) EXPECT_NE(logSince().find(c.logged), std::string::npos) << logSince();
    }
}

TEST_F(VmMonitorSvmTest, AMovToCr4IsCheckedAsTheProcessorChecksIt) {
    // A processor with SMEP and OSXSAVE but without UMIP: a bit it lacks is
    // the OS's #GP at the instruction and CR4 stays; one it has is taken
    // and the MOV skipped, from any general register (REX.B in 64-bit code).
    constexpr u64 kUmip = 1u << 11, kSmep = 1u << 20, kOsxsave = 1u << 18, kPse = 1u << 4, kPae = 1u << 5;
    sim().setCpuid(0, 0, CpuidRegs{7, 0, 0, 0});
    sim().setCpuid(1, 0, CpuidRegs{0, 0, 1u << 26, 0});
    sim().setCpuid(7, 0, CpuidRegs{0, 1u << 7, 0, 0});
    const struct {
        const char* what;
        std::vector<u8> code;
        bool longMode;
        u32 reg;
        u64 value;
        bool handled;  // the OS runs on
        bool taken;
        u64 ripAfter;
    } cases[] = {
        {"UMIP the CPU lacks", {0x0F, 0x22, 0xE0}, false, kGuestRax, kPse | kUmip, true, false, kCode},
        {"VMXE on AMD", {0x0F, 0x22, 0xE0}, false, kGuestRax, kPse | (1u << 13), true, false, kCode},
        {"SMEP and OSXSAVE from EBX",
         {0x0F, 0x22, 0xE3},
         false,
         kGuestRbx,
         kPse | kSmep | kOsxsave,
         true,
         true,
         kCode + 3},
        {"PAE from R9 in 64-bit code", {0x41, 0x0F, 0x22, 0xE1}, true, 9, kPae, true, true, kCode + 4},
        {"PAE cleared in long mode", {0x0F, 0x22, 0xE0}, true, kGuestRax, kPse, true, false, kCode},
        {"not a MOV to CR4", {0x0F, 0x22, 0xD8}, false, kGuestRax, kPse, false, false, kCode},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        code(c.code);
        vmcb.rip = kCode;
        vmcb.eventInjection = 0;
        vmcb.cr4 = c.longMode ? kPae : kPse;
        vmcb.efer = kEferSvme | (c.longMode ? kEferLma | kEferLme : 0);
        vmcb.cs.attributes = c.longMode ? 0xA9B : 0xC9B;
        monitor->regs().slot[c.reg] = c.value;
        if (c.reg == kGuestRax) vmcb.rax = c.value;
        const u64 before = vmcb.cr4;
        exit(kSvmExitCr4Write);
        EXPECT_EQ(monitor->handleExit(), c.handled);
        EXPECT_EQ(vmcb.rip, c.ripAfter);
        EXPECT_EQ(vmcb.cr4, c.taken ? c.value : before);
        EXPECT_EQ(vmcb.eventInjection, c.handled && !c.taken ? kEventGp : 0u);
    }
}

TEST_F(VmMonitorSvmTest, CpuidAndCheckedMsrsFollowTheCpu) {
    sim().setCpuid(0x80000001, 0, CpuidRegs{0, 0, 0x5, 1u << 29});
    vmcb.rax = 0x80000001;
    exit(kSvmExitCpuid);
    ASSERT_TRUE(monitor->handleExit());
    EXPECT_EQ(monitor->regs().slot[kGuestRcx], 0x1u);
    EXPECT_EQ(monitor->regs().slot[kGuestRdx], 1u << 29);

    // LSTAR reaches the CPU only where it exists.
    sim().setMsr(kMsrLstar, 0);
    vmcb.rax = 0x80001000;
    monitor->regs().slot[kGuestRcx] = kMsrLstar;
    monitor->regs().slot[kGuestRdx] = 0xFFFFFFFF;
    exit(kSvmExitMsr, 1);
    ASSERT_TRUE(monitor->handleExit());
    EXPECT_EQ(sim().msr(kMsrLstar), 0xFFFFFFFF80001000ull);

    sim().setCpuid(0x80000001, 0, CpuidRegs{0, 0, 0, 0});
    sim().setMsr(kMsrLstar, 0);
    vmcb.eventInjection = 0;
    exit(kSvmExitMsr, 1);
    ASSERT_TRUE(monitor->handleExit());
    EXPECT_EQ(vmcb.eventInjection, kEventGp);
    EXPECT_EQ(sim().msr(kMsrLstar), 0u);
}

TEST_F(VmMonitorSvmTest, TheExitsAreCountedByReasonAndLoggedInOneLineWhenTheRunEnds) {
    code({0x0F, 0xA2, 0xF4, 0xF4});
    exit(kSvmExitCpuid);
    ASSERT_TRUE(monitor->handleExit());
    for (u32 i = 0; i < 2; ++i) {
        exit(kSvmExitHlt);
        ASSERT_TRUE(monitor->handleExit());
    }
    exit(kSvmExitVmmcall);
    ASSERT_TRUE(monitor->handleExit());
    EXPECT_EQ(monitor->exitCounts().count[static_cast<u32>(VmExitReason::Hlt)], 2u);
    EXPECT_EQ(logSince().find(" exits "), std::string::npos);  // nothing logged before the end
    monitor->reportExitCounts();
    const std::string expected = "/OS/" + std::to_string(monitor->osNumber()) + " CPU " +
                                 std::to_string(monitor->apicId()) +
                                 " exits io=0 cpuid=1 msr=0 cr=0 xsetbv=0 hlt=2 window=0 intr=0 exception=0 fault=0 "
                                 "task=0 other=1\n";
    EXPECT_NE(logSince().find(expected), std::string::npos) << logSince();
}

// An application core parked for its start-up: an INIT while the boot
// core's monitor runs is the OS's own and starts the core in real mode at the
// OS's start-up page; once the boot core's monitor has ended (or is not yet
// running) it is the hypervisor's kick and ends this monitor.
TEST_F(VmMonitorSvmTest, AnApplicationCoresInitStartsItOnlyWhileTheBootCoresMonitorRuns) {
    constexpr u8 kApCpu = 3;
    ASSERT_NE(regWriteDword("/_CORE/02", "_IPI_page", 0x9A000), -1);
    OsModeCpu both[2]{};
    both[0].apicId = kOsKey;
    both[1].apicId = kApCpu;
    mode.cpus = both;
    os.cpuCount = 2;
    const struct {
        u8 bootState;
        bool continues;
    } cases[] = {
        {kOsMonitorRunning, true},
        {kOsMonitorFinished, false},
        {kOsMonitorStarting, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.bootState));
        both[0].monitorState = c.bootState;
        VmMonitorSvm ap(kApCpu, &os, &mode, &both[1], perOs);
        ap.attach(&vmcb, 0x700000, msrMap);
        ap.setWaitingForStartup(true);
        vmcb.rip = kCode;
        vmcb.cs = VmcbSegment{0x08, 0xC9B, 0xFFFFFFFF, 0};
        exit(kSvmExitInit);
        EXPECT_EQ(ap.handleExit(), c.continues);
        EXPECT_EQ(ap.waitingForStartup(), !c.continues);
        EXPECT_EQ(vmcb.cs.selector, c.continues ? 0x9A00 : 0x08);
        EXPECT_EQ(vmcb.cs.base, c.continues ? 0x9A000u : 0u);
        EXPECT_EQ(vmcb.rip, c.continues ? 0u : kCode);
    }
    mode.cpus = cpus;
    os.cpuCount = 1;
}

// The OS's own INIT and start-up IPIs never reach the APIC (an INIT would
// reset the core in host mode where VM_CR.R_INIT is not honoured): the
// parked core finds them at its next HLT exit and starts at the vector's
// page in real mode, its HLTs no longer intercepted.
TEST_F(VmMonitorSvmTest, AParkedCoreStartsAtTheVectorTheOsSentWhenItsHltExits) {
    constexpr u8 kApCpu = 3;
    OsModeCpu both[2]{};
    both[0].apicId = kOsKey;
    both[1].apicId = kApCpu;
    both[0].monitorState = kOsMonitorRunning;
    mode.cpus = both;
    os.cpuCount = 2;
    VmMonitorSvm ap(kApCpu, &os, &mode, &both[1], perOs);
    ap.attach(&vmcb, 0x700000, msrMap);
    ap.setWaitingForStartup(true);
    vmcb.intercept3 |= kVmcbIntercept3Hlt;
    vmcb.rip = kCode;
    vmcb.cs = VmcbSegment{0x08, 0xC9B, 0xFFFFFFFF, 0};
    sim().setMsr(kMsrX2apicIcr, 0);
    sim().setCpuid(1, 0, CpuidRegs{0x800F12, 0, 0, 0});
    exit(kSvmExitHlt);
    ASSERT_TRUE(ap.handleExit());
    EXPECT_EQ(vmcb.rip, kCode + 1);  // still parked
    EXPECT_TRUE(ap.waitingForStartup());

    monitor->writeIcr(kApicIcrInit | kApicIcrAllButSelf, 0, true);
    monitor->writeIcr(kApicIcrStartup | kApicIcrAllButSelf | 0x9A, 0, true);
    EXPECT_EQ(sim().msr(kMsrX2apicIcr), 0u);
    exit(kSvmExitHlt);
    ASSERT_TRUE(ap.handleExit());
    EXPECT_FALSE(ap.waitingForStartup());
    EXPECT_EQ(vmcb.cs.selector, 0x9A00);
    EXPECT_EQ(vmcb.cs.base, 0x9A000u);
    EXPECT_EQ(vmcb.rip, 0u);
    EXPECT_EQ(vmcb.cr0, 0x10u);
    EXPECT_EQ(ap.regs().slot[kGuestRdx], 0x800F12u);
    EXPECT_EQ(vmcb.intercept3 & kVmcbIntercept3Hlt, 0u);
    mode.cpus = cpus;
    os.cpuCount = 1;
}

// The signature leaves answer only for an image that asked for the virtual
// MMU (mode byte 207 bit 2, set from the image-requires flag); otherwise the
// host's leaves pass through.
TEST_F(VmMonitorSvmTest, TheSignatureLeavesAnswerOnlyForAnImageThatAskedForTheVirtualMmu) {
    sim().setCpuid(0x40000000, 0, CpuidRegs{0xA, 0xB, 0xC, 0xD});
    sim().setCpuid(0x40000001, 0, CpuidRegs{0xE, 0xF, 0x10, 0x11});
    sim().setCpuid(1, 0, CpuidRegs{0x800F12, 0, 0x1, 0});
    const struct {
        u8 extras;
        u32 leaf;
        CpuidRegs answer;
    } cases[] = {
        {0, 0x40000000, {0xA, 0xB, 0xC, 0xD}},
        {0, 0x40000001, {0xE, 0xF, 0x10, 0x11}},
        {0, 1, {0x800F12, 0, 0x1, 0}},
        {kGuestExtrasNestedVt, 0x40000000, {0xA, 0xB, 0xC, 0xD}},
        {kGuestExtrasNeedsVirtualMmu, 0x40000000, {0x40000001, 0x51727651, 0x76517276, 0x72765172}},
        {kGuestExtrasNeedsVirtualMmu, 0x40000001, {1, 1, 1, 1}},
        {kGuestExtrasNeedsVirtualMmu, 1, {0x800F12, 0, 0x80000001, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.extras) + " leaf " + std::to_string(c.leaf));
        mode.guestExtras = c.extras;
        vmcb.rip = kCode;
        vmcb.rax = c.leaf;
        monitor->regs().slot[kGuestRcx] = 0;
        exit(kSvmExitCpuid);
        ASSERT_TRUE(monitor->handleExit());
        EXPECT_EQ(vmcb.rax, c.answer.eax);
        EXPECT_EQ(monitor->regs().slot[kGuestRbx], c.answer.ebx);
        EXPECT_EQ(monitor->regs().slot[kGuestRcx], c.answer.ecx);
        EXPECT_EQ(monitor->regs().slot[kGuestRdx], c.answer.edx);
        EXPECT_EQ(vmcb.rip, kCode + 2);
    }
    // "QvrQvrQvrQvr" in EBX, ECX, EDX, in memory order.
    const u32 words[3] = {0x51727651, 0x76517276, 0x72765172};
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(words), 12), "QvrQvrQvrQvr");
}

TEST_F(VmMonitorSvmTest, InterruptCommandsReachOnlyTheOssOwnCpus) {
    const struct {
        u32 low, destination;
        bool sent;
    } cases[] = {
        {kApicIcrInit, kForeignCpu, false},
        {kApicIcrStartup | 0x9A, kForeignCpu, false},
        {kIcrDeliveryNmi, kForeignCpu, false},
        {kApicIcrInit | kApicIcrAllButSelf, 0, false},
        {kApicIcrInit | kIcrLogical, 1, false},
        {kApicIcrInit, kOsKey, false},                    // carried out by the monitors, never sent
        {kIcrDeliveryNmi | kIcrShorthandSelf, 0, false},  // queued for the guest instead
        {kApicIcrFixed | 0x40, kForeignCpu, true},        // fixed interrupts are not restricted
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.low << " to " << c.destination);
        sim().setMsr(kMsrX2apicIcr, 0);
        vmcb.rip = kCode;
        vmcb.rax = c.low;
        monitor->regs().slot[kGuestRcx] = kMsrX2apicIcr;
        monitor->regs().slot[kGuestRdx] = c.destination;
        exit(kSvmExitMsr, 1);
        ASSERT_TRUE(monitor->handleExit());
        EXPECT_EQ(vmcb.rip, kCode + 2);
        EXPECT_EQ(sim().msr(kMsrX2apicIcr), c.sent ? (static_cast<u64>(c.destination) << 32) | c.low : 0u);
    }
}

TEST_F(VmMonitorSvmTest, AnNmiTheOsSendsItselfGoesIntoTheGuestAndNeverToTheApic) {
    constexpr u64 kInjectedNmi = kSvmEventValid | kSvmEventNmi;
    const struct {
        u32 low, destination;
    } toItself[] = {
        {kIcrDeliveryNmi | kIcrShorthandSelf, 0},
        {kIcrDeliveryNmi, kOsKey},  // by its own physical id
    };
    for (const auto& c : toItself) {
        SCOPED_TRACE(testing::Message() << std::hex << c.low << " to " << c.destination);
        sim().setMsr(kMsrX2apicIcr, 0);
        vmcb.rip = kCode;
        vmcb.eventInjection = 0;
        vmcb.intercept3 = 0;
        vmcb.rax = c.low;
        monitor->regs().slot[kGuestRcx] = kMsrX2apicIcr;
        monitor->regs().slot[kGuestRdx] = c.destination;
        exit(kSvmExitMsr, 1);
        ASSERT_TRUE(monitor->handleExit());
        EXPECT_EQ(sim().msr(kMsrX2apicIcr), 0u);
        EXPECT_TRUE(monitor->nmiPending());
        monitor->injectPendingNmi();
        EXPECT_EQ(vmcb.eventInjection & (kSvmEventValid | kSvmEventTypeMask), kInjectedNmi);
        EXPECT_FALSE(monitor->nmiPending());
        EXPECT_NE(vmcb.intercept3 & kVmcbIntercept3Iret, 0u);
        // Its handler returns (its IRET elsewhere); the next NMI may follow.
        vmcb.rip = kCode + 0x80;
        exit(kSvmExitIret);
        ASSERT_TRUE(monitor->handleExit());
    }
}

TEST_F(VmMonitorSvmTest, AQueuedNmiWaitsForTheEndOfTheGuestsNmiHandler) {
    constexpr u64 kInjectedNmi = kSvmEventValid | kSvmEventNmi;
    const u32 argument = static_cast<u32>(reinterpret_cast<uintptr_t>(monitor));
    // An NMI that reached the hypervisor on this core is the guest's.
    EXPECT_EQ(svmMonitorNmiHook(nullptr, argument), kHandlerHandled);
    monitor->injectPendingNmi();
    ASSERT_EQ(vmcb.eventInjection & (kSvmEventValid | kSvmEventTypeMask), kInjectedNmi);
    vmcb.eventInjection = 0;  // taken at VMRUN

    // A second one while the handler runs waits, through its IRET exit.
    EXPECT_EQ(svmMonitorNmiHook(nullptr, argument), kHandlerHandled);
    monitor->injectPendingNmi();
    EXPECT_EQ(vmcb.eventInjection, 0u);
    const u64 iret = kCode + 0x80;
    vmcb.rip = iret;
    exit(kSvmExitIret);
    ASSERT_TRUE(monitor->handleExit());
    EXPECT_EQ(vmcb.intercept3 & kVmcbIntercept3Iret, 0u);
    EXPECT_EQ(vmcb.rip, iret);  // the IRET itself runs in the guest
    // Until the IRET has run: the window after it is asked for, once.
    monitor->injectPendingNmi();
    EXPECT_EQ(vmcb.eventInjection, 0u);
    EXPECT_NE(vmcb.intercept3 & kVmcbIntercept3Vintr, 0u);
    exit(kSvmExitVintr);
    ASSERT_TRUE(monitor->handleExit());
    EXPECT_EQ(vmcb.intercept3 & kVmcbIntercept3Vintr, 0u);
    monitor->injectPendingNmi();
    EXPECT_EQ(vmcb.eventInjection, 0u);
    EXPECT_EQ(vmcb.intercept3 & kVmcbIntercept3Vintr, 0u);

    // Past the IRET, after an exception that goes in first.
    vmcb.rip = kCode;
    vmcb.eventInjection = kEventGp;
    monitor->injectPendingNmi();
    EXPECT_EQ(vmcb.eventInjection, kEventGp);
    vmcb.eventInjection = 0;
    monitor->injectPendingNmi();
    EXPECT_EQ(vmcb.eventInjection & (kSvmEventValid | kSvmEventTypeMask), kInjectedNmi);
    EXPECT_FALSE(monitor->nmiPending());

    // A nested page fault while it was delivered: it goes in again.
    vmcb.eventInjection = 0;
    vmcb.exitInterruptInfo = kInjectedNmi;
    code({0x8B, 0x05, 0x00, 0x00, 0x20, 0x00});    // MOV EAX, [0x200000]
    exit(kSvmExitNestedPageFault, 0x5, kForeign);  // present, read, user
    ASSERT_TRUE(monitor->handleExit());
    vmcb.exitInterruptInfo = 0;
    EXPECT_TRUE(monitor->nmiPending());
    monitor->injectPendingNmi();
    EXPECT_EQ(vmcb.eventInjection & (kSvmEventValid | kSvmEventTypeMask), kInjectedNmi);
}

TEST_F(VmMonitorSvmTest, OutsTakesTheSegmentOfItsPrefix) {
    code({0x64, 0x6E});  // OUTSB with FS
    vmcb.fs.base = kRamBase;
    vmcb.ds.base = 0;  // DS:ESI would be outside the OS's memory
    monitor->regs().slot[kGuestRsi] = 0x2000;
    const u8 letter = 'Q';
    sim().writeBytes(kRamBase + 0x2000, &letter, 1);
    exit(kSvmExitIoio, ioInfo(kComBase, kSvmIoioSize8 | kSvmIoioString | kSvmIoioAddress32), kCode + 2);
    ASSERT_TRUE(monitor->handleExit());
    EXPECT_EQ(vmcb.rip, kCode + 2);
    EXPECT_EQ(monitor->regs().slot[kGuestRsi], 0x2001u);
    ASSERT_EQ(perOs->com->length, 1u);
    EXPECT_EQ(perOs->com->text[0], 'Q');
}

TEST_F(VmMonitorSvmTest, AWriteToForeignMemoryIsSkippedByItsDecodedLength) {
    code({0x89, 0x05, 0x00, 0x00, 0x20, 0x00});    // MOV [0x200000], EAX
    exit(kSvmExitNestedPageFault, 0x7, kForeign);  // present, write, user
    ASSERT_TRUE(monitor->handleExit());
    EXPECT_EQ(vmcb.rip, kCode + 6);
    EXPECT_NE(logSince().find("/OS/1 Attempt to write data  to  physical address 0x000000200000. Ignoring."),
              std::string::npos)
        << logSince();

    // An instruction the decoder does not know stops this OS instead.
    code({0x0F, 0xFF});
    vmcb.rip = kCode;
    exit(kSvmExitNestedPageFault, 0x7, kForeign);
    EXPECT_FALSE(monitor->handleExit());
}

// The common moves are sized without the decoder, their
// bytes read through the window kept on the code page: each instruction at
// the same place is read anew. What the sizer leaves to the decoder is sized
// by it as before, and one it refuses still stops this OS.
TEST_F(VmMonitorSvmTest, ForeignWritesAreSkippedByTheLengthOfTheBytesThereNow) {
    const struct {
        std::vector<u8> bytes;
        bool done;
        u64 length;
    } cases[] = {
        {{0x89, 0x05, 0x00, 0x00, 0x20, 0x00}, true, 6},        // MOV [0x200000], EAX
        {{0xC6, 0x05, 0x00, 0x00, 0x20, 0x00, 0x5A}, true, 7},  // MOV byte [0x200000], 0x5A
        {{0x66, 0x89, 0x05, 0x00, 0x00, 0x20, 0x00}, true, 7},  // MOV [0x200000], AX
        {{0x09, 0x05, 0x00, 0x00, 0x20, 0x00}, true, 6},        // OR
        // Forms the trapped-access decoder does not perform, sized all the same.
        {{0x01, 0x83, 0x00, 0x00, 0x20, 0x00}, true, 6},                           // ADD [EBX+0x200000], EAX
        {{0x11, 0x05, 0x00, 0x00, 0x20, 0x00}, true, 6},                           // ADC [0x200000], EAX
        {{0x64, 0x66, 0x19, 0x05, 0x00, 0x00, 0x20, 0x00}, true, 8},               // SBB FS:[0x200000], AX
        {{0xF0, 0x29, 0x05, 0x00, 0x00, 0x20, 0x00}, true, 7},                     // LOCK SUB [0x200000], EAX
        {{0x81, 0x2D, 0x00, 0x00, 0x20, 0x00, 0x01, 0x00, 0x00, 0x00}, true, 10},  // SUB dword [0x200000], 1
        {{0x66, 0x83, 0x15, 0x00, 0x00, 0x20, 0x00, 0x01}, true, 8},               // ADC word [0x200000], 1
        {{0x0F, 0xFF}, false, 0},                                                  // UD0: refused
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "first byte 0x" << std::hex << static_cast<u32>(c.bytes[0]));
        code(c.bytes);
        vmcb.rip = kCode;
        exit(kSvmExitNestedPageFault, 0x7, kForeign);
        ASSERT_EQ(monitor->handleExit(), c.done);
        if (c.done) EXPECT_EQ(vmcb.rip, kCode + c.length);
    }
}

TEST_F(VmMonitorSvmTest, ARangeHandlersTrappedMoveIsPerformedThroughTheDecoder) {
    RecordingRange device;
    ASSERT_TRUE(monitor->addMmioHandler(kDevice, kDevice + 0xFFF, &device));
    code({0xC7, 0x05, 0x10, 0x00, 0xD0, 0xFE, 0x78, 0x56, 0x34, 0x12});  // MOV dword [0xFED00010], 0x12345678
    exit(kSvmExitNestedPageFault, 0x7, kDevice + 0x10);
    ASSERT_TRUE(monitor->handleExit());
    ASSERT_EQ(device.seen.size(), 1u);
    EXPECT_FALSE(device.seen[0].read);
    EXPECT_EQ(device.seen[0].physical, kDevice + 0x10);
    EXPECT_EQ(device.seen[0].size, 4u);
    EXPECT_EQ(device.seen[0].value, 0x12345678u);
    EXPECT_EQ(vmcb.rip, kCode + 10);
}

TEST(SvmMsrMap, InterceptsTheSvmControlsTheCheckedWritesAndTheIcr) {
    std::vector<u8> map(kSvmMsrPermissionMapSize, 0xEE);
    svmBuildMsrMap(map.data());
    auto bits = [&](u32 msr) {
        u32 offset = msr <= 0x1FFF ? 0 : msr < 0xC0010000 ? 0x800 : 0x1000;
        const u32 index = (msr & 0x1FFF) * 2;
        return (map[offset + index / 8] >> (index % 8)) & 3;
    };
    EXPECT_EQ(bits(0xC0010114), 3);
    EXPECT_EQ(bits(0xC0010119), 3);
    EXPECT_EQ(bits(0xC001011A), 0);
    EXPECT_EQ(bits(0xC001011B), 3);
    EXPECT_EQ(bits(kMsrLstar), 2);  // write only
    EXPECT_EQ(bits(kMsrXss), 2);
    EXPECT_EQ(bits(kMsrX2apicIcr), 2);
    EXPECT_EQ(bits(0x10), 0);  // the TSC stays the guest's
}

// A task switch in the OS is its own, not an end of it: a #GP through a task
// gate reaches the OS's handler task with its error code, a CALL or an INT n
// through a gate nests the new task (NT, back link), a JMP does not; the old
// task resumes past the instruction, which the monitor decodes.
TEST_F(VmMonitorSvmTest, ATaskSwitchSavesTheOldTaskAndEntersTheNewOne) {
    constexpr u64 kGdt = kRamBase + 0x10000;
    constexpr u32 kOldTss = static_cast<u32>(kRamBase) + 0x11000;
    constexpr u32 kNewTss = static_cast<u32>(kRamBase) + 0x12000;
    constexpr u32 kStack = static_cast<u32>(kRamBase) + 0x9000;
    const struct {
        const char* what;
        std::vector<u8> bytes;  // at the old task's EIP
        u64 info2, interruptInfo;
        u32 flags, esp, savedEip;
        u16 link;
    } cases[] = {
        {"far CALL", {0x9A, 0, 0, 0, 0, 0x28, 0}, 0, 0, 0x4302, kStack, static_cast<u32>(kCode) + 7, 0x20},
        {"far JMP through a memory operand",
         {0xFF, 0x2D, 0, 0, 0x20, 0},
         kSvmTaskSwitchJump,
         0,
         0x302,
         kStack,
         static_cast<u32>(kCode) + 6,
         0},
        {"#GP through a task gate",
         {0x90},
         kSvmTaskSwitchErrorCode | 0x18,
         kSvmEventValid | kSvmEventException | kSvmEventErrorValid | 13,
         0x4302,
         kStack - 4,
         static_cast<u32>(kCode),
         0x20},
        {"INT 0x30 through a task gate",
         {0xCD, 0x30},
         0,
         kSvmEventValid | kSvmEventTypeSoftInt | 0x30,
         0x4302,
         kStack,
         static_cast<u32>(kCode) + 2,
         0x20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        taskSwitchSetUp(kGdt, kOldTss, kNewTss, 0, kStack);
        code(c.bytes);
        vmcb.gdtr = VmcbSegment{0, 0, kTaskGdtLimit, kGdt};
        vmcb.tr = VmcbSegment{0x20, 0x8B, 0x67, kOldTss};
        vmcb.ss = VmcbSegment{0x10, 0xC93, 0xFFFFFFFF, 0};
        vmcb.cr0 = 0x11;
        vmcb.rflags = 0x46;
        vmcb.rip = kCode;
        vmcb.rsp = 0x9000;
        vmcb.rax = 0xA1;
        vmcb.exitInterruptInfo = c.interruptInfo;
        exit(kSvmExitTaskSwitch, 0x28, c.info2);
        ASSERT_TRUE(monitor->handleExit());

        EXPECT_EQ(vmcb.rip, 0x1234u);
        EXPECT_EQ(vmcb.rflags, c.flags);
        EXPECT_EQ(vmcb.rsp, c.esp);
        EXPECT_EQ(vmcb.rax, 0x11u);
        EXPECT_EQ(monitor->regs().slot[kGuestRdi], 0x88u);
        u32 pushed = 0;
        sim().readBytes(kStack - 4, &pushed, 4);
        EXPECT_EQ(pushed, c.esp != kStack ? 0x18u : kTaskNoErrorCode);
        EXPECT_NE(vmcb.cr0 & kCr0Ts, 0u);
        EXPECT_EQ(vmcb.tr.selector, 0x28u);
        EXPECT_EQ(vmcb.tr.base, kNewTss);
        EXPECT_EQ(vmcb.tr.attributes, 0x8Bu);
        EXPECT_EQ(vmcb.cs.attributes, 0xC9Bu);
        EXPECT_EQ(vmcb.cpl, 0u);
        EXPECT_EQ(vmcb.eventInjection, 0u);
        u32 saved[18] = {};
        sim().readBytes(kOldTss + 28, saved, sizeof(saved));
        EXPECT_EQ(saved[1], c.savedEip);
        EXPECT_EQ(saved[2], 0x46u);
        EXPECT_EQ(saved[3], 0xA1u);
        EXPECT_EQ(saved[7], 0x9000u);  // ESP
        u16 link = 0;
        sim().readBytes(kNewTss, &link, 2);
        EXPECT_EQ(link, c.link);
    }
    // A new TSS outside the OS's memory: nothing changes and the OS takes
    // #TS with the selector at the CALL.
    const u64 foreign = descriptor(kForeign, 0x67, 0x89, 0);
    taskSwitchSetUp(kGdt, kOldTss, kNewTss, 0, kStack);
    sim().writeBytes(kGdt + 0x28, &foreign, 8);
    code({0x9A, 0, 0, 0, 0, 0x28, 0});
    vmcb.tr = VmcbSegment{0x20, 0x8B, 0x67, kOldTss};
    vmcb.rip = kCode;
    vmcb.exitInterruptInfo = 0;
    exit(kSvmExitTaskSwitch, 0x28, 0);
    EXPECT_TRUE(monitor->handleExit());
    EXPECT_EQ(vmcb.rip, kCode);
    EXPECT_EQ(vmcb.tr.selector, 0x20u);
    EXPECT_EQ(vmcb.eventInjection, 0x80000B0Aull | (0x28ull << 32));
}

}  // namespace
