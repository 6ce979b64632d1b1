// The AMD virtual CPU's exit dispatch on a VMCB in memory, as the processor
// leaves it after a #VMEXIT without next-RIP saving or decode assists: the
// next RIP worked out from the instruction's prefixes, port exits through
// the VM's bus (plain, string and REP forms), the MSR model with its checks,
// XSETBV, the V_IRQ hand-over, re-injection of a cut-short event, the halt
// and the idle loop that stop the VM, and writes to pages the OS does not
// own.
#include "vm/vm_svm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "config/registry.h"
#include "kernel/error.h"
#include "kernel/kit/page_pool.h"
#include "kernel/msr.h"
#include "memory/guest_memory.h"
#include "memory/paging.h"
#include "services/page_pool.h"
#include "os/os_mode.h"
#include "os/os_records.h"
#include "resources/io_ranges.h"
#include "tests/sim/sim_machine.h"
#include "tests/unit/kit/kit_cpu.h"
#include "vdev/vlapic.h"
#include "vm/vm_components.h"
#include "vm/vm_os.h"
#include "vm/vm_vbios_host.h"
#include "vmm/svm_intercepts.h"
#include "vmm/vm_bus.h"

namespace {

constexpr u8 kCpu = 2;
constexpr u64 kGuestBase = 0x100000;
constexpr u64 kHostBase = 0x300000;
constexpr u32 kGuestSize = 0x10000;
constexpr u64 kCode = kGuestBase + 0x1000;  // guest RIP
constexpr u64 kData = kGuestBase + 0x4000;  // guest buffer
constexpr u16 kDevicePort = 0x510;
constexpr u64 kEventGp = 0x80000B0D;
constexpr u64 kEventUd = 0x80000306;

alignas(4096) Vmcb vmcb;

struct PortLog {
    struct Access {
        bool read;
        u32 port;
        u32 size;
        u32 value;
    };
    std::vector<Access> seen;
    void access(IoAccess* a) {
        seen.push_back({a->isRead != 0, a->port, a->size, a->value});
        if (a->isRead != 0) a->value = 0x5A5A0000u | a->port;
    }
};

std::vector<u32>* gEvents = nullptr;
void recordEvent(EmuCpu* cpu, u32 event) {
    if (gEvents != nullptr) gEvents->push_back(event);
    emuQueueEvent(cpu, event);
}

void cpuidModel(void*, EmuCpu* cpu) {
    cpu->gpr(kGuestRax) = 0x11;
    cpu->gpr(kGuestRbx) = 0x22;
    cpu->gpr(kGuestRcx) = 0x33;
    cpu->gpr(kGuestRdx) = 0x44;
}

struct Source {
    u8 vector = 0;
    u32 accepted = 0;
    static bool pending(void* c, bool* ext, u8* highest) {
        Source* s = static_cast<Source*>(c);
        *ext = false;
        *highest = s->vector;
        return s->vector != 0;
    }
    static u8 accept(void* c) {
        Source* s = static_cast<Source*>(c);
        const u8 v = s->vector;
        s->vector = 0;
        if (v != 0) ++s->accepted;
        return v;
    }
    static bool nmi(void*) { return false; }
};

class VmSvmTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim().reset();
        errReset();
        regRelease();
        ASSERT_TRUE(regCreate());
        ioRangeReset();
        kittest::currentApicId = kCpu;
        hooks.queueEvent = recordEvent;
        vmOsSetHooks(&hooks);
        gEvents = &events;

        os.osNumber = 1;
        os.bootCpu = kCpu;
        os.cpuCount = 1;
        os.modeRecord = &mode;
        vm = new VmOs;
        vm->os = &os;
        vm->views = new VmOsView[1];
        vm->viewCount = 1;
        vm->views[0].hostCpu = kCpu;
        vm->views[0].vm = vm;
        ASSERT_EQ(pagePoolInitOwned(&pool, 16 * 0x1000), 0u);
        vm->bus = new VmBus;
        vmmioBusInit(&vm->bus->mmio, vm, &pool, nullptr, kCpu, false);
        vioBusInitFor(&vm->bus->io, vm, kCpu, false, iopm.data());
        IoTrapDesc trap{};
        trap.first = kDevicePort;
        trap.last = kDevicePort + 3;
        trap.handler = portHandlerBind(&ports, &PortLog::access);
        trap.owner = &ports;
        ASSERT_TRUE(vioAddHandler(&vm->bus->io, &trap));

        gmInit(&guestView, nullptr);
        ASSERT_EQ(gmAddWindow(&guestView, kGuestBase, kHostBase, kGuestSize), 0u);
        state = new VmCpuState;
        state->vm = vm;
        vm->views[0].cpuState = state;
        emuCpuSetup(&state->emu, &guestView);
        state->emu.cpuid = cpuidModel;

        svm = new VmSvm(vm, &vm->views[0], state, kCpu);
        memset(&vmcb, 0, sizeof(vmcb));
        svm->attach(&vmcb, 0x700000, nullptr, nullptr, 0, 0);
        vmcb.cs = VmcbSegment{0x08, 0xC9B, 0xFFFFFFFF, 0};  // 32-bit code
        vmcb.ds = vmcb.es = vmcb.ss = VmcbSegment{0x10, 0xC93, 0xFFFFFFFF, 0};
        vmcb.cr0 = 0x11;
        vmcb.efer = kEferSvme;
        vmcb.rflags = 2;
        vmcb.rip = kCode;
    }
    void TearDown() override {
        delete svm;
        vm->views[0].cpuState = nullptr;
        delete state;
        delete vm->bus;
        vm->bus = nullptr;
        delete vm;
        pagePoolDestroy(&pool);
        vmOsSetHooks(nullptr);
        gEvents = nullptr;
        ioRangeReset();
        regRelease();
    }
    void code(std::vector<u8> bytes) {
        bytes.resize(16, 0x90);
        sim().writeBytes(kHostBase + (kCode - kGuestBase), bytes.data(), bytes.size());
    }
    void exit(u64 exitCode, u64 info1 = 0, u64 info2 = 0) {
        vmcb.exitCode = exitCode;
        vmcb.exitInfo1 = info1;
        vmcb.exitInfo2 = info2;
        vmcb.eventInjection = 0;
    }
    static u64 ioInfo(u16 port, u64 flags) { return (static_cast<u64>(port) << kSvmIoioPortShift) | flags; }
    u32 obs() {
        u32 value = 0;
        regReadDword("/_CORE/02", kVmObsKey, &value);
        return value;
    }
    u64& reg(u32 n) { return state->emu.gpr(n); }

    kittest::ThreadCpus cpus;
    std::vector<u8> iopm = std::vector<u8>(kSvmIoPermissionMapSize, 0xFF);
    OsRecord os{};
    OsModeRecord mode{};
    PagePool pool;
    VmOsHooks hooks{};
    std::vector<u32> events;
    GuestMemory guestView{};
    PortLog ports;
    VmOs* vm = nullptr;
    VmCpuState* state = nullptr;
    VmSvm* svm = nullptr;
};

volatile u32* simWord(u32 address) { return reinterpret_cast<volatile u32*>(sim().page(address) + (address & 0xFFF)); }

TEST_F(VmSvmTest, SetUpWritesTheControlAreaAndLoadsTheGuestStateFromTheCpuState) {
    constexpr u32 kPool = 0x01000000;
    constexpr u32 kPoolSize = 16 * 0x1000;
    pagePoolSetWordResolver(simWord);
    ASSERT_TRUE(pagePoolInitBlock(kPool, kPoolSize));
    std::vector<u8> msr(kSvmMsrPermissionMapSize, 0);
    svm->attach(&vmcb, 0x700000, nullptr, msr.data(), kPool, kPoolSize);
    mode.exitsFirmware = kExitsFirmwareExitHlt;
    EmuCpu& c = state->emu;
    c.cs.selector = 0x08;
    c.cs.base = 0x1000;
    c.cs.effLimit = 0xFFFFF;
    c.cs.accessRights = 0xC09B;
    c.ss.selector = 0x10;
    c.ss.effLimit = 0xFFFFFFFF;
    c.ss.accessRights = 0xC093;
    c.cr0 = 0x11;
    c.rip() = 0x1234;
    c.gpr(kGuestRsp) = 0x8000;
    c.gpr(kGuestRax) = 5;
    c.eflags = 0x202 | (1u << 3);  // bit 3 must not reach the VMCB
    c.gdtr = EmuTableReg{0x17, 0x5000};
    memset(&vmcb, 0xCC, sizeof(vmcb));

    ASSERT_TRUE(svm->setUpVmcb());
    EXPECT_EQ(vmcb.intercept3 & (kVmcbIntercept3Hlt | kVmcbIntercept3Vintr), kVmcbIntercept3Hlt);
    EXPECT_EQ(vmcb.iopmBase, memVirtToPhys(iopm.data()));
    EXPECT_EQ(vmcb.msrpmBase, memVirtToPhys(msr.data()));
    struct MsrCase {
        u32 msr;
        bool read, write;  // intercepted
    };
    const MsrCase msrs[] = {{kMsrEfer, true, true},       {0x174, false, false},     {0xC0000102, false, false},
                            {0x17, false, true},          {0xC0000103, false, true}, {0xC0011020, false, true},
                            {0x10, true, true},           {0x1B, true, true}};
    for (const MsrCase& m : msrs) {
        EXPECT_EQ(svmMsrpmIntercepts(msr.data(), m.msr, false), m.read) << std::hex << m.msr;
        EXPECT_EQ(svmMsrpmIntercepts(msr.data(), m.msr, true), m.write) << std::hex << m.msr;
    }
    EXPECT_EQ(vmcb.guestAsid, 1u);
    EXPECT_EQ(vmcb.tlbControl, 1);
    EXPECT_EQ(vmcb.virtualInterrupt, kVmcbVIntrMasking);
    EXPECT_EQ(vmcb.eventInjection, 0u);
    EXPECT_EQ(vmcb.nestedPagingEnable, 1u);
    EXPECT_NE(vmcb.nestedCr3, 0u);
    EXPECT_EQ(vmcb.nestedCr3 & 0xFFF, 0u);
    EXPECT_EQ(vmcb.cs.selector, 0x08);
    EXPECT_EQ(vmcb.cs.attributes, 0xC9B);
    EXPECT_EQ(vmcb.cs.limit, 0xFFFFFu);
    EXPECT_EQ(vmcb.cs.base, 0x1000u);
    EXPECT_EQ(vmcb.ss.attributes, 0xC93);
    EXPECT_EQ(vmcb.efer, kEferSvme);
    EXPECT_EQ(vmcb.cr0, 0x11u);
    EXPECT_EQ(vmcb.rip, 0x1234u);
    EXPECT_EQ(vmcb.rsp, 0x8000u);
    EXPECT_EQ(vmcb.rax, 5u);
    EXPECT_EQ(vmcb.rflags, 0x202u);
    EXPECT_EQ(vmcb.gdtr.base, 0x5000u);
    EXPECT_EQ(vmcb.gdtr.limit, 0x17u);
    EXPECT_EQ(vmcb.cpl, 0);
    EXPECT_EQ(svmVmcbCheck(&vmcb), kSvmVmcbConsistent);

    // Without the mode byte HLT runs in the guest.
    mode.exitsFirmware = 0;
    ASSERT_TRUE(svm->setUpVmcb());
    EXPECT_EQ(vmcb.intercept3 & kVmcbIntercept3Hlt, 0u);
    // The nested tree goes back to the pool with the vCPU.
    delete svm;
    svm = nullptr;
    pagePoolSetWordResolver(nullptr);
}

TEST_F(VmSvmTest, StoringTheGuestStateConvertsAttributesAndReportsModeAndIfChanges) {
    EmuCpu& c = state->emu;
    c.cr0 = 0x10;  // real mode before
    c.eflags = 2;
    vmcb.cr0 = 0x11;
    vmcb.cs = VmcbSegment{0x08, 0xA9B, 0xFFFFFFFF, 0};
    vmcb.rflags = 0x202 | (1u << 5);
    vmcb.rip = 0x4321;
    svm->storeGuestState(0);
    EXPECT_EQ(c.cs.accessRights, 0xA09B);
    EXPECT_EQ(c.cs.selector, 0x08);
    EXPECT_EQ(c.rip(), 0x4321u);
    EXPECT_EQ(c.eflags & (1u << 5), 0u);
    EXPECT_EQ(c.eflags & (1u << 9), 1u << 9);
    EXPECT_EQ(emuDequeueEvent(&c.eventRing), kEmuEvPeChanged);
}

TEST_F(VmSvmTest, SkippedInstructionsGetTheirNextRipFromTheirPrefixesAndOpcode) {
    struct Case {
        const char* what;
        u64 exitCode;
        std::vector<u8> bytes;
        u64 rip;  // after the exit
    };
    const Case cases[] = {
        {"CPUID", kSvmExitCpuid, {0x0F, 0xA2}, kCode + 2},
        {"CPUID after an operand-size and a segment prefix", kSvmExitCpuid, {0x66, 0x2E, 0x0F, 0xA2}, kCode + 4},
        {"RDMSR", kSvmExitMsr, {0x0F, 0x32}, kCode + 2},
        {"RDMSR after REP", kSvmExitMsr, {0xF3, 0x0F, 0x32}, kCode + 3},
        {"WBINVD", kSvmExitWbinvd, {0x0F, 0x09}, kCode + 2},
        {"INVD", kSvmExitInvd, {0x0F, 0x08}, kCode + 2},
        {"MONITOR", kSvmExitMonitor, {0x0F, 0x01, 0xC8}, kCode + 3},
    };
    for (const Case& c : cases) {
        code(c.bytes);
        vmcb.rip = kCode;
        reg(kGuestRcx) = 0x10;  // the TSC, for RDMSR
        exit(c.exitCode);
        EXPECT_TRUE(svm->handleExit()) << c.what;
        EXPECT_EQ(vmcb.rip, c.rip) << c.what;
    }
}

TEST_F(VmSvmTest, WithNextRipSavingTheProcessorsNextRipIsTaken) {
    code({0x66, 0x0F, 0xA2});
    svm->setNextRipSaving(true);
    exit(kSvmExitCpuid);
    vmcb.nextRip = kCode + 7;
    EXPECT_TRUE(svm->handleExit());
    EXPECT_EQ(vmcb.rip, kCode + 7);
}

TEST_F(VmSvmTest, CpuidAnswersFromTheVmsModelIntoTheVmcbAndTheRegisterBlock) {
    code({0x0F, 0xA2});
    vmcb.rax = 0;
    exit(kSvmExitCpuid);
    ASSERT_TRUE(svm->handleExit());
    EXPECT_EQ(vmcb.rax, 0x11u);  // RAX travels in the VMCB
    EXPECT_EQ(reg(kGuestRbx), 0x22u);
    EXPECT_EQ(reg(kGuestRcx), 0x33u);
    EXPECT_EQ(reg(kGuestRdx), 0x44u);
}

TEST_F(VmSvmTest, PortExitsGoThroughTheBusAndKeepTheOtherBitsOfRax) {
    struct Case {
        const char* what;
        u64 info;
        u64 raxBefore, raxAfter;
        std::vector<PortLog::Access> seen;
    };
    const Case cases[] = {
        {"OUT dword to the device", ioInfo(kDevicePort, kSvmIoioSize32), 0xAABBCCDD11223344ull, 0xAABBCCDD11223344ull,
         {{false, kDevicePort, 4, 0x11223344}}},
        {"IN byte from the device", ioInfo(kDevicePort, kSvmIoioIn | kSvmIoioSize8), 0xAABBCCDD11223344ull,
         0xAABBCCDD11223310ull, {{true, kDevicePort, 1, 0xFFFFFFFF}}},
        {"IN word from a port nobody gave the OS", ioInfo(0x600, kSvmIoioIn | kSvmIoioSize16), 0xAABBCCDD11223344ull,
         0xAABBCCDD1122FFFFull, {}},
        {"IN dword from a port nobody gave the OS", ioInfo(0x600, kSvmIoioIn | kSvmIoioSize32), 0xAABBCCDD11223344ull,
         0xAABBCCDDFFFFFFFFull, {}},
    };
    for (const Case& c : cases) {
        ports.seen.clear();
        vmcb.rip = kCode;
        vmcb.rax = c.raxBefore;
        exit(kSvmExitIoio, c.info, kCode + 2);
        ASSERT_TRUE(svm->handleExit()) << c.what;
        EXPECT_EQ(vmcb.rax, c.raxAfter) << c.what;
        EXPECT_EQ(vmcb.rip, kCode + 2) << c.what;  // the exit names the next RIP
        ASSERT_EQ(ports.seen.size(), c.seen.size()) << c.what;
        for (size_t i = 0; i < c.seen.size(); ++i) {
            EXPECT_EQ(ports.seen[i].read, c.seen[i].read) << c.what;
            EXPECT_EQ(ports.seen[i].port, c.seen[i].port) << c.what;
            EXPECT_EQ(ports.seen[i].size, c.seen[i].size) << c.what;
            if (!c.seen[i].read) EXPECT_EQ(ports.seen[i].value, c.seen[i].value) << c.what;
        }
    }
}

TEST_F(VmSvmTest, RepOutsbWithEcxThreeSendsThreeBytesInOneExit) {
    const u8 bytes[] = {'a', 'b', 'c', 'd'};
    sim().writeBytes(kHostBase + (kData - kGuestBase), bytes, sizeof bytes);
    code({0xF3, 0x6E});  // REP OUTSB
    reg(kGuestRcx) = 0xFFFF000000000003ull;
    reg(kGuestRsi) = kData;
    reg(kGuestRdx) = kDevicePort;
    exit(kSvmExitIoio, ioInfo(kDevicePort, kSvmIoioSize8 | kSvmIoioString | kSvmIoioRep | kSvmIoioAddress32),
         kCode + 2);
    ASSERT_TRUE(svm->handleExit());
    ASSERT_EQ(ports.seen.size(), 3u);
    for (u32 i = 0; i < 3; ++i) EXPECT_EQ(ports.seen[i].value & 0xFF, bytes[i]) << i;
    EXPECT_EQ(reg(kGuestRcx), 0xFFFF000000000000ull);  // only ECX counts down
    EXPECT_EQ(reg(kGuestRsi), kData + 3);
    EXPECT_EQ(vmcb.rip, kCode + 2);
}

TEST_F(VmSvmTest, RepInsWithACountOfZeroPerformsNoElement) {
    code({0xF3, 0x6C});  // REP INSB
    reg(kGuestRcx) = 0;
    reg(kGuestRdi) = kData;
    exit(kSvmExitIoio,
         ioInfo(kDevicePort, kSvmIoioIn | kSvmIoioSize8 | kSvmIoioString | kSvmIoioRep | kSvmIoioAddress32),
         kCode + 2);
    ASSERT_TRUE(svm->handleExit());
    EXPECT_TRUE(ports.seen.empty());
    EXPECT_EQ(reg(kGuestRdi), kData);
    EXPECT_EQ(vmcb.rip, kCode + 2);
}

TEST_F(VmSvmTest, InsIntoMemoryTheOsDoesNotOwnIsNotHandled) {
    code({0x6C});  // INSB
    reg(kGuestRdi) = kGuestBase + kGuestSize;  // just past the OS's memory
    exit(kSvmExitIoio, ioInfo(kDevicePort, kSvmIoioIn | kSvmIoioSize8 | kSvmIoioString | kSvmIoioAddress32),
         kCode + 1);
    EXPECT_FALSE(svm->handleExit());
    EXPECT_EQ(vmcb.rip, kCode);
}

TEST_F(VmSvmTest, MsrReadsFollowTheModelAndWritesAreChecked) {
    struct Case {
        const char* what;
        bool write;
        u32 msr;
        u64 value;   // written (EDX:EAX)
        u64 event;   // injected, 0 none
        u64 edxEax;  // read back, for reads
    };
    const Case cases[] = {
        {"MTRR physical mask 1", false, 0x203, 0, 0, 0x0000FFFFFFFFF800ull},
        {"MTRR capabilities", false, 0xFE, 0, 0, 0x508},
        {"an unknown MSR reads 0", false, 0x12345, 0, 0, 0},
        {"EFER reads the shadow", false, kMsrEfer, 0, 0, 0},
        {"EFER with a reserved bit", true, kMsrEfer, 1ull << 2, kEventGp, 0},
        {"EFER with SVME: the guest sees no SVM", true, kMsrEfer, kEferSvme, kEventGp, 0},
        {"an unknown write is ignored", true, 0x12345, 0x77, 0, 0},
    };
    for (const Case& c : cases) {
        code({0x0F, static_cast<u8>(c.write ? 0x30 : 0x32)});
        vmcb.rip = kCode;
        reg(kGuestRcx) = c.msr;
        vmcb.rax = 0xFFFFFFFF00000000ull | static_cast<u32>(c.value);
        reg(kGuestRdx) = 0xFFFFFFFF00000000ull | static_cast<u32>(c.value >> 32);
        exit(kSvmExitMsr, c.write ? 1 : 0);
        ASSERT_TRUE(svm->handleExit()) << c.what;
        EXPECT_EQ(vmcb.eventInjection, c.event) << c.what;
        EXPECT_EQ(vmcb.rip, c.event != 0 ? kCode : kCode + 2) << c.what;
        if (!c.write) {
            // Upper halves cleared.
            EXPECT_EQ(vmcb.rax, c.edxEax & 0xFFFFFFFF) << c.what;
            EXPECT_EQ(reg(kGuestRdx), c.edxEax >> 32) << c.what;
        }
    }
}

TEST_F(VmSvmTest, TheApicBaseMsrMovesTheVirtualLocalApicAndKeepsItsBspFlag) {
    Vlapic lapic;
    lapic.apicBase = 0xFEE00000u | kVlapicBaseEnable | kVlapicBaseBsp;
    svm->useVlapic(&lapic);
    code({0x0F, 0x30});
    reg(kGuestRcx) = 0x1B;
    vmcb.rax = 0xFEC00000u | kVlapicBaseEnable;
    reg(kGuestRdx) = 0;
    exit(kSvmExitMsr, 1);
    ASSERT_TRUE(svm->handleExit());
    EXPECT_EQ(vmcb.eventInjection, 0u);
    EXPECT_EQ(lapic.apicBase, 0xFEC00000u | kVlapicBaseEnable | kVlapicBaseBsp);

    code({0x0F, 0x32});
    vmcb.rip = kCode;
    vmcb.rax = 0;
    exit(kSvmExitMsr, 0);
    ASSERT_TRUE(svm->handleExit());
    EXPECT_EQ(vmcb.rax, 0xFEC00000u | kVlapicBaseEnable | kVlapicBaseBsp);
    EXPECT_EQ(reg(kGuestRdx), 0u);
    svm->useVlapic(nullptr);
}

TEST_F(VmSvmTest, EferWritesKeepSvmeInTheVmcbAndRefuseAnLmeChangeWhilePagingIsOn) {
    code({0x0F, 0x30});
    reg(kGuestRcx) = kMsrEfer;
    vmcb.rax = kEferLme | 1;  // LME, SCE
    reg(kGuestRdx) = 0;
    exit(kSvmExitMsr, 1);
    ASSERT_TRUE(svm->handleExit());
    EXPECT_EQ(vmcb.eventInjection, 0u);
    EXPECT_EQ(svm->shadowEfer(), kEferLme | 1);
    EXPECT_EQ(vmcb.efer, kEferLme | 1 | kEferSvme);

    vmcb.rip = kCode;
    vmcb.cr0 = 0x80000011;
    vmcb.rax = 1;  // LME off with paging on
    exit(kSvmExitMsr, 1);
    ASSERT_TRUE(svm->handleExit());
    EXPECT_EQ(vmcb.eventInjection, kEventGp);
    EXPECT_EQ(svm->shadowEfer(), kEferLme | 1);
}

TEST_F(VmSvmTest, XsetbvTakesOnlyTheX87OnlyValueAtCplZero) {
    struct Case {
        u32 ecx;
        u64 value;
        u8 cpl;
        bool accepted;
    };
    const Case cases[] = {{0, 1, 0, true}, {0, 7, 0, false}, {1, 1, 0, false}, {0, 1, 3, false}};
    for (const Case& c : cases) {
        code({0x0F, 0x01, 0xD1});
        vmcb.rip = kCode;
        vmcb.cpl = c.cpl;
        reg(kGuestRcx) = c.ecx;
        vmcb.rax = static_cast<u32>(c.value);
        reg(kGuestRdx) = c.value >> 32;
        exit(kSvmExitXsetbv);
        ASSERT_TRUE(svm->handleExit());
        EXPECT_EQ(vmcb.eventInjection, c.accepted ? 0 : kEventGp) << c.value;
        EXPECT_EQ(vmcb.rip, c.accepted ? kCode + 3 : kCode) << c.value;
    }
}

TEST_F(VmSvmTest, SvmInstructionsAreTheGuestsUndefinedOpcodeAndATaskSwitchIsNotHandled) {
    for (u64 code : {kSvmExitVmrun, kSvmExitVmmcall, kSvmExitVmload, kSvmExitStgi, kSvmExitSkinit}) {
        exit(code);
        EXPECT_TRUE(svm->handleExit()) << code;
        EXPECT_EQ(vmcb.eventInjection, kEventUd) << code;
        EXPECT_EQ(vmcb.rip, kCode) << code;
    }
    exit(0x7D);
    EXPECT_FALSE(svm->handleExit());
}

TEST_F(VmSvmTest, UndefinedOpcodeEndsTheHelpersRunOnlyOnItsReturnTrap) {
    // The helper machine's port forwarder, its trap page at the VM's code.
    VmComponents* parts = nullptr;
    vmCreateContainer(&parts, 0);
    vm->components = parts;
    VmV86PortsPart* forwarder = new VmV86PortsPart(vm, 0x86000);
    parts->slot[kVmcV86Ports] = forwarder;
    forwarder->ports.start(&state->emu);
    code({0x0F, 0x0B, 0xCC, 0xCC});
    const struct {
        const char* name;
        u64 csBase;  // linear of the UD2 = base + IP
        bool onTrap;
    } cases[] = {
        {"UD2 of the trap", kGuestBase, true},
        {"a #UD elsewhere is the firmware's", kGuestBase + 0x10, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        while (!emuEventRingEmpty(&state->emu.eventRing)) emuDequeueEvent(&state->emu.eventRing);
        vmcb.cs = VmcbSegment{static_cast<u16>(c.csBase >> 4), 0x9B, 0xFFFF, c.csBase};
        vmcb.rip = kCode & 0xFFFF;
        exit(kSvmExitExceptionUd);
        ASSERT_TRUE(svm->handleExit());
        EXPECT_EQ(vmcb.eventInjection, c.onTrap ? 0u : kEventUd);
        std::vector<u32> queued;
        while (!emuEventRingEmpty(&state->emu.eventRing)) queued.push_back(emuDequeueEvent(&state->emu.eventRing));
        EXPECT_EQ(std::count(queued.begin(), queued.end(), kEmuEvBiosLeave), c.onTrap ? 1 : 0);
        EXPECT_EQ(vmcb.rip, kCode & 0xFFFF);
    }
    // A VM without the forwarder gets every #UD back.
    parts->slot[kVmcV86Ports] = nullptr;
    vmcb.cs = VmcbSegment{0x1000, 0x9B, 0xFFFF, kGuestBase};
    exit(kSvmExitExceptionUd);
    ASSERT_TRUE(svm->handleExit());
    EXPECT_EQ(vmcb.eventInjection, kEventUd);
    delete forwarder;
    vm->components = nullptr;
    delete parts;
}

TEST_F(VmSvmTest, AnEventTheExitCutShortIsInjectedAgain) {
    code({0x0F, 0xA2});
    exit(kSvmExitCpuid);
    vmcb.exitInterruptInfo = 0x80000041;  // external interrupt 0x41 on its way in
    ASSERT_TRUE(svm->handleExit());
    EXPECT_EQ(vmcb.eventInjection, 0x80000041u);
}

TEST_F(VmSvmTest, TheVintrExitHandsTheSourcesVectorToTheGuest) {
    Source source;
    const VmSvmIrqSource irq{&source, Source::pending, Source::accept, Source::nmi};
    svm->setIrqSource(&irq);
    source.vector = 0x61;
    vmcb.virtualInterrupt = kVmcbVIntrMasking | kVmcbVIrq | (6ull << kVmcbVIntrPrioShift);
    vmcb.intercept3 = kVmcbIntercept3Vintr | kVmcbIntercept3Cpuid;
    exit(kSvmExitVintr);
    ASSERT_TRUE(svm->handleExit());
    EXPECT_EQ(vmcb.virtualInterrupt, kVmcbVIntrMasking | kVmcbVIrq | (6ull << kVmcbVIntrPrioShift) | (0x61ull << 32));
    EXPECT_EQ(vmcb.intercept3, kVmcbIntercept3Cpuid);
    EXPECT_EQ(source.accepted, 1u);
    EXPECT_EQ(svm->counters().injected, 1u);
}

TEST_F(VmSvmTest, TheVirtualLocalApicAnswersItsHighestDeliverableVectorAtEachVintrExit) {
    Vlapic lapic;
    lapic.hostCpu = kCpu;
    svm->useVlapic(&lapic);
    for (u8 v : {u8{0x41}, u8{0x61}, u8{0x32}}) vlapicSetIrr(&lapic, v, kCpu);
    // Each step: an EOI first or not, then the V_IRQ exit and the vector it hands over.
    const struct {
        bool eoiFirst;
        u8 vector;
    } steps[] = {
        {false, 0x61},
        {false, 0},  // 0x41 waits below the class of 0x61 in service
        {true, 0x41},
        {true, 0x32},
        {true, 0},
    };
    u32 injected = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.vector);
        if (s.eoiFirst) vlapicWrite(&lapic, kVlapicEoi);
        vmcb.virtualInterrupt = kVmcbVIrq;
        vmcb.intercept3 = kVmcbIntercept3Vintr;
        exit(kSvmExitVintr);
        ASSERT_TRUE(svm->handleExit());
        EXPECT_EQ((vmcb.virtualInterrupt & kVmcbVIntrVectorMask) >> kVmcbVIntrVectorShift, s.vector);
        EXPECT_EQ((vmcb.virtualInterrupt & kVmcbVIrq) != 0, s.vector != 0);
        if (s.vector != 0) {
            ++injected;
            EXPECT_EQ(lapic.highestIsr, s.vector);
        }
        EXPECT_EQ(svm->counters().injected, injected);
    }
    svm->useVlapic(nullptr);
}

TEST_F(VmSvmTest, HaltWithInterruptsOffStopsTheOneCpuOs) {
    code({0xF4});
    vmcb.rflags = 2;
    exit(kSvmExitHlt);
    ASSERT_TRUE(svm->handleExit());
    EXPECT_EQ(vm->stopping, 1);
    EXPECT_EQ(obs(), kVmObsStopped);
    EXPECT_EQ(events, std::vector<u32>{kVmStopEvent});
}

TEST_F(VmSvmTest, HaltWithInterruptsOnAndAnInterruptWaitingSkipsTheHaltAndKeepsTheOsRunning) {
    struct Case {
        const char* what;
        u8 sourceVector;  // waiting at the source
        u64 virtualInterrupt;
    };
    const Case cases[] = {
        {"a vector at the source", 0x41, kVmcbVIntrMasking},
        {"a vector already in V_IRQ", 0, kVmcbVIntrMasking | kVmcbVIrq | (0x41ull << 32)},
    };
    for (const Case& c : cases) {
        Source source;
        source.vector = c.sourceVector;
        const VmSvmIrqSource irq{&source, Source::pending, Source::accept, Source::nmi};
        svm->setIrqSource(&irq);
        code({0xF4});
        vmcb.rip = kCode;
        vmcb.rflags = 0x202;
        vmcb.virtualInterrupt = c.virtualInterrupt;
        exit(kSvmExitHlt);
        ASSERT_TRUE(svm->handleExit()) << c.what;
        EXPECT_EQ(vmcb.rip, kCode + 1) << c.what;
        EXPECT_EQ(vm->stopping, 0) << c.what;
        EXPECT_TRUE(events.empty()) << c.what;
        svm->setIrqSource(nullptr);
    }
}

TEST_F(VmSvmTest, SeventeenInterruptExitsAtAJumpToItselfWithInterruptsOffStopTheOsSixteenDoNot) {
    code({0xEB, 0xFE});
    vmcb.rflags = 2;
    for (u32 n = 1; n <= 16; ++n) {
        exit(kSvmExitIntr);
        ASSERT_TRUE(svm->handleExit()) << n;
        ASSERT_EQ(vm->stopping, 0) << n;
    }
    exit(kSvmExitIntr);
    ASSERT_TRUE(svm->handleExit());
    EXPECT_EQ(vm->stopping, 1);
    EXPECT_EQ(obs(), kVmObsStopped);
}

TEST_F(VmSvmTest, InterruptExitsAtAJumpToItselfWithInterruptsOnNeverStopTheOs) {
    code({0xEB, 0xFE});
    vmcb.rflags = 0x202;
    for (u32 n = 1; n <= 40; ++n) {
        exit(kSvmExitIntr);
        ASSERT_TRUE(svm->handleExit()) << n;
    }
    EXPECT_EQ(vm->stopping, 0);
}

TEST_F(VmSvmTest, AWriteToAPageTheOsDoesNotOwnIsDroppedAndSkippedByItsDecodedLength) {
    code({0xC7, 0x07, 0xEF, 0xBE, 0xAD, 0xDE});  // mov dword [edi], 0xDEADBEEF
    const u64 foreign = 0x500000;
    sim().writeBytes(foreign, "\x11\x22\x33\x44", 4);
    reg(kGuestRdi) = foreign;
    exit(kSvmExitNestedPageFault, 0x100000007ull, foreign);  // final translation, write, present
    ASSERT_TRUE(svm->handleExit());
    EXPECT_EQ(vmcb.rip, kCode + 6);
    EXPECT_EQ(svm->counters().refusedPages, 1u);
    u8 after[4];
    sim().readBytes(foreign, after, 4);
    EXPECT_EQ(memcmp(after, "\x11\x22\x33\x44", 4), 0);
    EXPECT_EQ(vm->stopping, 0);
}

TEST_F(VmSvmTest, AnInstructionFetchFromAPageTheOsDoesNotOwnIsNotHandled) {
    exit(kSvmExitNestedPageFault, 0x100000014ull, 0x500000);  // fetch
    EXPECT_FALSE(svm->handleExit());
    EXPECT_EQ(svm->counters().refusedPages, 0u);
}

}  // namespace
