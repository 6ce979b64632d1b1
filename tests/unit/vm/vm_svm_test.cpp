// The AMD virtual CPU's exit dispatch on a VMCB in memory, as the processor
// leaves it after a #VMEXIT without next-RIP saving or decode assists: the
// next RIP worked out from the instruction's prefixes, port exits through
// the VM's bus (plain, string and REP forms), the MSR model with its checks,
// XSETBV, the V_IRQ hand-over, re-injection of a cut-short event, the halt
// and the idle loop that stop the VM, writes to pages the OS does not own,
// the task switch through the 32-bit TSSes in the OS's memory and the
// SYSENTER registers of the guest state.
#include "vm/vm_svm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <cstring>
#include <vector>

#include "config/registry.h"
#include "cpu/cpu_ident.h"
#include "kernel/error.h"
#include "kernel/heap.h"
#include "kernel/hw.h"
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
#include "vmm/mmio_decoder.h"
#include "vmm/slat.h"
#include "vmm/vm_bus.h"

namespace {

// Hands a VmSvm object exits written by hand into a VMCB and checks what it leaves there. A
// typical test puts instruction bytes at kCode, sets registers, calls exit() and then
// handleExit(), and reads back RIP, the injected event, counters and memory. RAX, RSP, RIP and
// RFLAGS travel in the VMCB; the other general registers stay in the CPU state's register block.
// Derived fixtures add what some paths need: a scripted VMRUN, task state segments, a device above
// 4 GB, or a small table pool. The VMCB is shared file-wide, so SetUp clears it.
constexpr u8 kCpu = 2;
constexpr u64 kGuestBase = 0x100000;
// Guest and host addresses differ on purpose: guest 0x101000 is host 0x301000, so code that forgot
// to translate would read other bytes.
constexpr u64 kHostBase = 0x300000;
constexpr u32 kGuestSize = 0x10000;
constexpr u64 kCode = kGuestBase + 0x1000;  // guest RIP
constexpr u64 kData = kGuestBase + 0x4000;  // guest buffer
constexpr u16 kDevicePort = 0x510;
// Layout of an injected event: bit 31 valid, bit 11 error code present, bits 8 to 10 the type (3
// is an exception), bits 0 to 7 the vector. 0x80000B0D is therefore #GP with an error code, and
// the error code itself, in the upper 32 bits, is 0.
constexpr u64 kEventGp = 0x80000B0D;
// Vector 6 with type 3 and without bit 11, because #UD carries no error code.
constexpr u64 kEventUd = 0x80000306;

// The processor takes a VMCB by its page address, so it has to be aligned to 4 KB. The physical
// address given to attach() is a separate number.
alignas(4096) Vmcb vmcb;

struct PortLog {
    struct Access {
        bool read;
        u32 port;
        u32 size;
        u32 value;
    };
    std::vector<Access> seen;
    // The entry is logged before a read is answered, so for a read the log holds the value the
    // access arrived with, not the one the device gave.
    void access(IoAccess* a) {
        seen.push_back({a->isRead != 0, a->port, a->size, a->value});
        // The answer carries the port number: port 0x510 reads 0x5A5A0510, of which a byte access
        // keeps 0x10.
        if (a->isRead != 0) a->value = 0x5A5A0000u | a->port;
    }
};

std::vector<u32>* gEvents = nullptr;
void recordEvent(EmuCpu* cpu, u32 event) {
    // The event is noted and then still queued on the CPU, so a test can look at the list or at
    // the CPU's ring. The null check covers calls outside a test, when no list is set.
    if (gEvents != nullptr) gEvents->push_back(event);
    emuQueueEvent(cpu, event);
}

void cpuidModel(void*, EmuCpu* cpu) {
    // Four different values, so that two registers swapped on their way to the guest would show.
    cpu->gpr(kGuestRax) = 0x11;
    cpu->gpr(kGuestRbx) = 0x22;
    cpu->gpr(kGuestRcx) = 0x33;
    cpu->gpr(kGuestRdx) = 0x44;
}

// An interrupt source with one slot for a vector, where 0 means that nothing waits, and a count of
// NMIs. The callbacks come in pairs, one that looks and one that takes, and the tests rely on the
// difference: a halt may end because something waits while the item stays for the next entry.
struct Source {
    u8 vector = 0;
    u32 accepted = 0;
    // Looks without taking: the vector stays in its slot until accept() is called.
    static bool pending(void* c, bool* ext, u8* highest) {
        Source* s = static_cast<Source*>(c);
        *ext = false;
        *highest = s->vector;
        return s->vector != 0;
    }
    // Takes the vector and empties the slot. An accept on an empty slot returns 0 and is not
    // counted, so accepted equals the number of vectors really handed over.
    static u8 accept(void* c) {
        Source* s = static_cast<Source*>(c);
        const u8 v = s->vector;
        s->vector = 0;
        if (v != 0) ++s->accepted;
        return v;
    }
    // For tests without NMIs; these pass null as the fifth callback, nmiWaiting.
    static bool nmi(void*) { return false; }
    // NMIs waiting at the source.
    u32 nmis = 0;
    // Takes one NMI per call and returns false once none is left, so the count cannot go below 0.
    static bool takeNmi(void* c) {
        Source* s = static_cast<Source*>(c);
        if (s->nmis == 0) return false;
        --s->nmis;
        return true;
    }
    static bool nmiWaiting(void* c) { return static_cast<Source*>(c)->nmis != 0; }
};

// Builds the VM by hand instead of through vmOsCreate, with one view, a bus and a CPU state, so
// that each piece is under the test's control. The fixture therefore owns these objects and takes
// them apart itself.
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
        // The permission map is the fixture's own buffer and starts with all bits set, which means
        // that every port is intercepted.
        vioBusInitFor(&vm->bus->io, vm, kCpu, false, iopm.data());
        IoTrapDesc trap{};
        // The handler covers four ports, 0x510 to 0x513; both ends are included.
        trap.first = kDevicePort;
        trap.last = kDevicePort + 3;
        trap.handler = portHandlerBind(&ports, &PortLog::access);
        trap.owner = &ports;
        ASSERT_TRUE(vioAddHandler(&vm->bus->io, &trap));

        gmInit(&guestView, nullptr);
        // The OS's whole memory: guest 0x100000 to 0x10FFFF. Tests that need a page the OS does
        // not own take an address outside this window.
        ASSERT_EQ(gmAddWindow(&guestView, kGuestBase, kHostBase, kGuestSize), 0u);
        state = new VmCpuState;
        state->vm = vm;
        vm->views[0].cpuState = state;
        emuCpuSetup(&state->emu, &guestView);
        state->emu.cpuid = cpuidModel;

        svm = new VmSvm(vm, &vm->views[0], state, kCpu);
        memset(&vmcb, 0, sizeof(vmcb));
        // Attached without host save area, MSR map or table pool, which single exits do not need.
        // Tests that set up the control area or build a nested tree attach again with real ones.
        svm->attach(&vmcb, 0x700000, nullptr, nullptr, 0, 0);
        vmcb.cs = VmcbSegment{0x08, 0xC9B, 0xFFFFFFFF, 0};  // 32-bit code
        vmcb.ds = vmcb.es = vmcb.ss = VmcbSegment{0x10, 0xC93, 0xFFFFFFFF, 0};
        // Protected mode without paging: PE (bit 0) and ET (bit 4). Linear addresses are then
        // guest-physical ones.
        vmcb.cr0 = 0x11;
        vmcb.efer = kEferSvme;
        // In RFLAGS 2 is the bit that is fixed at 1; interrupts are off unless a test sets 0x202.
        vmcb.rflags = 2;
        vmcb.rip = kCode;
    }
    void TearDown() override {
        // The virtual CPU goes first, because it was built on the state, the view and the VM. The
        // pointers to the state and the bus are cleared as these are deleted, so that the VM does
        // not hold a dangling one when its own turn comes.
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
        // Fills up to 16 bytes with NOPs. An instruction is at most 15 bytes long, so a decoder
        // reading ahead does not meet the bytes of an earlier case.
        bytes.resize(16, 0x90);
        sim().writeBytes(kHostBase + (kCode - kGuestBase), bytes.data(), bytes.size());
    }
    void exit(u64 exitCode, u64 info1 = 0, u64 info2 = 0) {
        vmcb.exitCode = exitCode;
        vmcb.exitInfo1 = info1;
        vmcb.exitInfo2 = info2;
        // Cleared as a processor leaves it after the entry, so that an event found later was put
        // there by this exit's handling. exitInterruptInfo is not touched here; a test that needs
        // it writes it after this call.
        vmcb.eventInjection = 0;
    }
    // Builds EXITINFO1 of a port exit: the port number in the upper half, size, direction and
    // string flags below it.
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
    // The resolver has to be set before the pool is formatted: the pool's header words are then
    // written to simulated memory and not to a raw address.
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
    // With 0xCC in each byte, a field that setUpVmcb forgot to write would not pass for a zero or
    // for a value left by the fixture.
    memset(&vmcb, 0xCC, sizeof(vmcb));

    ASSERT_TRUE(svm->setUpVmcb());
    // Both bits are masked out but one is expected: HLT is intercepted because the mode byte asks
    // for it, and the interrupt window is not, because no interrupt waits yet.
    EXPECT_EQ(vmcb.intercept3 & (kVmcbIntercept3Hlt | kVmcbIntercept3Vintr), kVmcbIntercept3Hlt);
    EXPECT_EQ(vmcb.iopmBase, memVirtToPhys(iopm.data()));
    EXPECT_EQ(vmcb.msrpmBase, memVirtToPhys(msr.data()));
    struct MsrCase {
        u32 msr;
        bool read, write;  // intercepted
    };
    // The rows touch the three MSR ranges that the permission map covers, starting at 0, at
    // 0xC0000000 and at 0xC0010000. Three behaviours are expected: both directions intercepted,
    // both free, or reads free and writes intercepted.
    const MsrCase msrs[] = {{kMsrEfer, true, true}, {0x174, false, false},     {0xC0000102, false, false},
                            {0x17, false, true},    {0xC0000103, false, true}, {0xC0011020, false, true},
                            {0x10, true, true},     {0x1B, true, true}};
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
    // The CPU state keeps the attributes with a four-bit gap, as 0xC09B, and the VMCB packs them
    // into 12 bits: the low byte 0x9B stays and the flag nibble 0xC moves down next to it, giving
    // 0xC9B.
    EXPECT_EQ(vmcb.cs.attributes, 0xC9B);
    // The effective limit is copied as it stands. It is not scaled again, although the granularity
    // bit is set in the attributes.
    EXPECT_EQ(vmcb.cs.limit, 0xFFFFFu);
    EXPECT_EQ(vmcb.cs.base, 0x1000u);
    EXPECT_EQ(vmcb.ss.attributes, 0xC93);
    EXPECT_EQ(vmcb.efer, kEferSvme);
    EXPECT_EQ(vmcb.cr0, 0x11u);
    EXPECT_EQ(vmcb.rip, 0x1234u);
    EXPECT_EQ(vmcb.rsp, 0x8000u);
    EXPECT_EQ(vmcb.rax, 5u);
    // The CPU state held 0x20A; the reserved bit 3 is gone and bit 1 and the interrupt flag
    // remain.
    EXPECT_EQ(vmcb.rflags, 0x202u);
    EXPECT_EQ(vmcb.gdtr.base, 0x5000u);
    EXPECT_EQ(vmcb.gdtr.limit, 0x17u);
    EXPECT_EQ(vmcb.cpl, 0);
    EXPECT_EQ(svmVmcbCheck(&vmcb), kSvmVmcbConsistent);

    // Without the mode byte HLT runs in the guest.
    mode.exitsFirmware = 0;
    ASSERT_TRUE(svm->setUpVmcb());
    EXPECT_EQ(vmcb.intercept3 & kVmcbIntercept3Hlt, 0u);
    // Unasked, every CPU of a VM of several still halts in the host: parked
    // with interrupts off, only the host sees the NMI that wakes it.
    vm->viewCount = 2;
    ASSERT_TRUE(svm->setUpVmcb());
    EXPECT_EQ(vmcb.intercept3 & kVmcbIntercept3Hlt, kVmcbIntercept3Hlt);
    vm->viewCount = 1;
    // The nested tree goes back to the pool with the vCPU.
    delete svm;
    svm = nullptr;
    // Removed after the virtual CPU and not before: giving back the nested tree changes the pool's
    // words, which are reached through this resolver. With svm null, the delete in TearDown does
    // nothing.
    pagePoolSetWordResolver(nullptr);
}

TEST_F(VmSvmTest, StoringTheGuestStateConvertsAttributesAndReportsModeAndIfChanges) {
    EmuCpu& c = state->emu;
    // PE is clear in the CPU state and set in the VMCB. The store compares old and new, and that
    // difference is what puts kEmuEvPeChanged first in the ring.
    c.cr0 = 0x10;  // real mode before
    c.eflags = 2;
    vmcb.cr0 = 0x11;
    vmcb.cs = VmcbSegment{0x08, 0xA9B, 0xFFFFFFFF, 0};
    // 0x222: the interrupt flag has to arrive in the CPU state, the reserved bit 5 has to be
    // dropped.
    vmcb.rflags = 0x202 | (1u << 5);
    vmcb.rip = 0x4321;
    svm->storeGuestState(0);
    // The packing of the load in reverse: 0xA9B opens up to 0xA09B.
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
    // The expected RIP is the start plus prefixes plus opcode: 66 2E 0F A2 gives 2 + 2 = 4 bytes.
    // No next RIP is offered by the exit, so the bytes at kCode are the source of the length.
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
    // The instruction is 3 bytes long, but the VMCB says 7. The odd number shows which source is
    // used: with next-RIP saving on, the field wins over the bytes.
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

// Whole runs on an AMD host in long mode with nested paging and XSAVE: each
// VMRUN plays the guest up to the exit that play() names.
class VmSvmRunTest : public VmSvmTest {
protected:
    static constexpr u32 kPool = 0x01000000;
    static constexpr u32 kPoolSize = 16 * 0x1000;
    void SetUp() override {
        // The base fixture runs first and attaches without a pool. The steps after it describe the
        // host processor, then detect it, then attach again with a save area, an MSR map and the
        // pool that run() needs.
        VmSvmTest::SetUp();
        heapReset();
        heapAddRegion(heapArea, sizeof(heapArea));
        u32 vendor[3];
        memcpy(vendor, "AuthenticAMD", 12);
        // The vendor words are stored in text order, while the text is spread over EBX, EDX, ECX;
        // hence the indexes 0, 2, 1 for EBX, ECX, EDX.
        sim().setCpuid(0, 0, CpuidRegs{0x0D, vendor[0], vendor[2], vendor[1]});
        sim().setCpuid(1, 0, CpuidRegs{0x00800F12, 0, 1u << 26, kCpuid1EdxTsc});  // XSAVE
        // Leaf 0xD: EAX 7 offers x87, SSE and AVX state. 0x240 is 512 bytes of legacy area plus a
        // 64-byte header, and 0x340 adds 256 bytes for AVX.
        sim().setCpuid(0xD, 0, CpuidRegs{0x7, 0x240, 0x340, 0});
        sim().setCpuid(0x80000000, 0, CpuidRegs{0x8000000A, 0, 0, 0});
        sim().setCpuid(0x80000001, 0, CpuidRegs{0, 0, 0, kCpuidExt1EdxLongMode});
        sim().setCpuid(0x8000000A, 0, CpuidRegs{1, 1, 0, 1});  // nested paging
        ASSERT_EQ(cpuDetect(), 0u);
        sim().efer = kEferLme | kEferLma;
        sim().setMsr(kMsrVmHsavePa, 0);
        pagePoolSetWordResolver(simWord);
        ASSERT_TRUE(pagePoolInitBlock(kPool, kPoolSize));
        svm->attach(&vmcb, 0x700000, hostSave, msrMap.data(), kPool, kPoolSize);
        EmuCpu& c = state->emu;
        c.cs.selector = 0x08;
        c.cs.effLimit = 0xFFFFFFFF;
        c.cs.accessRights = 0xC09B;
        c.ss.selector = c.ds.selector = c.es.selector = 0x10;
        c.ss.effLimit = c.ds.effLimit = c.es.effLimit = 0xFFFFFFFF;
        c.ss.accessRights = c.ds.accessRights = c.es.accessRights = 0xC093;
        c.cr0 = 0x11;
        c.eflags = 0x202;
        c.rip() = kCode;
        // The post-increment hands step 0 to the first VMRUN and leaves in runs the number of
        // entries made.
        sim().onVmrun = [this] { play(runs++); };
    }
    void TearDown() override {
        sim().onVmrun = nullptr;
        sim().onCpuid = nullptr;
        // The virtual CPU is deleted here, before the resolver goes, since its nested tree lives
        // in the pool. The base TearDown then deletes a null pointer.
        delete svm;
        svm = nullptr;
        pagePoolSetWordResolver(nullptr);
        heapReset();
        VmSvmTest::TearDown();
    }
    // The guest's exit at the VMRUN of that number; past the script a halt
    // with interrupts off ends the run.
    void exitAt(u32 run, u64 code, std::function<void()> before = nullptr) {
        // Steps may be given in any order and with gaps: a slot that was not filled keeps code 0
        // and plays as the closing halt.
        if (script.size() <= run) script.resize(run + 1);
        script[run] = {code, std::move(before)};
    }
    void play(u32 run) {
        // Says that no event was cut short on the way in; a value left from an earlier exit would
        // make the handling inject that event again.
        vmcb.exitInterruptInfo = 0;
        if (run < script.size() && script[run].code != 0) {
            // The step's callback stands for the guest running: it sees the VMCB as the entry left
            // it and may change registers. The exit code is written after it, so a callback cannot
            // set that itself.
            if (script[run].before) script[run].before();
            vmcb.exitCode = script[run].code;
            return;
        }
        // Interrupts off and a halt: for an OS with one CPU and no NMI waiting nothing can end
        // that, so run() comes back.
        vmcb.rflags = 2;
        vmcb.exitCode = kSvmExitHlt;
    }
    struct Step {
        u64 code = 0;
        std::function<void()> before;
    };
    std::vector<Step> script;
    u32 runs = 0;
    alignas(4096) u8 hostSave[2 * 4096] = {};
    std::vector<u8> msrMap = std::vector<u8>(kSvmMsrPermissionMapSize, 0);
    alignas(16) u8 heapArea[4096];
};

// Passes leaf 0xD to the processor, as the VM's model does.
void hostLeafModel(void*, EmuCpu* cpu) {
    CpuidRegs r{};
    hwCpuid(static_cast<u32>(cpu->gpr(kGuestRax)), static_cast<u32>(cpu->gpr(kGuestRcx)), &r);
    cpu->gpr(kGuestRax) = r.eax;
    cpu->gpr(kGuestRbx) = r.ebx;
    cpu->gpr(kGuestRcx) = r.ecx;
    cpu->gpr(kGuestRdx) = r.edx;
}

TEST_F(VmSvmRunTest, CpuidLeafDAnswersTheSizeOfTheGuestsXcr0) {
    // The processor's leaf 0xD sizes follow the XCR0 it holds.
    sim().onCpuid = [](u32 leaf, u32 subleaf, CpuidRegs* r) {
        // The size is made to depend on the XCR0 loaded at the moment CPUID executes, so the
        // answer tells whose XCR0 was in place: 0x340 for the guest's, 0x240 for the host's.
        if (leaf == 0xD && subleaf == 0) r->ebx = (sim().xcr0 & kXcr0Avx) != 0 ? 0x340 : 0x240;
    };
    code({0x0F, 0xA2});
    state->emu.cpuid = hostLeafModel;
    state->emu.xcr0 = kXcr0X87 | kXcr0Sse | kXcr0Avx;
    u64 ebx = 0;
    exitAt(0, kSvmExitCpuid, [] {
        vmcb.rax = 0xD;
        vmcb.rip = kCode;
    });
    exitAt(1, kSvmExitHlt, [&] {
        // The result is read at the second entry, after run() has handled the CPUID exit and put
        // the answer into the register block.
        ebx = state->emu.gpr(kGuestRbx);
        vmcb.rflags = 2;
    });
    svm->run(0);
    EXPECT_EQ(runs, 2u);
    EXPECT_EQ(ebx, 0x340u) << "the size of the host's XCR0 (x87 only)";
    EXPECT_EQ(sim().xcr0, 1u);  // the host's again after the run
}

TEST_F(VmSvmRunTest, AnNmiWaitsForTheIretOfTheHandlerOfTheLastOne) {
    Source source;
    source.nmis = 2;
    const VmSvmIrqSource irq{&source, Source::pending, Source::accept, Source::takeNmi, Source::nmiWaiting};
    svm->setIrqSource(&irq);
    constexpr u64 kIret = kCode + 0x20;  // the handler's IRET
    struct Entry {
        bool nmi, iretIntercepted;
    };
    std::vector<Entry> entries;
    // Notes two things at each entry: whether an NMI is being injected, judged by the valid bit
    // and the type but not the vector, and whether IRET is intercepted, which is how the end of
    // the handler is noticed.
    auto record = [&] {
        entries.push_back(
            {(vmcb.eventInjection & (kSvmEventValid | kSvmEventTypeMask)) == (kSvmEventValid | kSvmEventNmi),
             (vmcb.intercept3 & kVmcbIntercept3Iret) != 0});
        vmcb.eventInjection = 0;  // taken, as the processor clears it
    };
    // The first NMI's handler reaches its IRET; the IRET runs; a host
    // interrupt leaves the guest after it.
    exitAt(0, kSvmExitIret, [&] {
        record();
        vmcb.rip = kIret;
    });
    exitAt(1, kSvmExitIntr, [&] {
        record();
        vmcb.rip = kCode;
    });
    exitAt(2, kSvmExitIntr, [&] { record(); });
    // Three scripted entries are recorded. An entry after them takes the closing halt of play(),
    // which does not record, so the size checked below stays 3.
    svm->run(0);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_TRUE(entries[0].nmi);
    EXPECT_TRUE(entries[0].iretIntercepted);
    EXPECT_FALSE(entries[1].nmi) << "a second NMI inside the first one's handler";
    EXPECT_FALSE(entries[1].iretIntercepted);
    EXPECT_TRUE(entries[2].nmi);
    EXPECT_EQ(source.nmis, 0u);
}

TEST_F(VmSvmTest, HaltWithInterruptsOnEndsForAWaitingNmi) {
    Source source;
    source.nmis = 1;
    const VmSvmIrqSource irq{&source, Source::pending, Source::accept, Source::takeNmi, Source::nmiWaiting};
    svm->setIrqSource(&irq);
    code({0xF4});
    // Interrupts are on, so the halt itself is legitimate. What has to end it is the NMI seen
    // through nmiWaiting, which looks without taking.
    vmcb.rflags = 0x202;
    exit(kSvmExitHlt);
    ASSERT_TRUE(svm->handleExit());  // the simulated HLT would throw: nothing would end the wait
    EXPECT_EQ(vmcb.rip, kCode + 1);
    EXPECT_EQ(source.nmis, 1u);  // taken before the next entry, not here
    EXPECT_EQ(vm->stopping, 0);
    svm->setIrqSource(nullptr);
}

// A CPU of a VM of several parked with interrupts off (as a tester parks
// the CPUs it waits for) is woken by another CPU's NMI: it goes on after
// the HLT, where the NMI is injected.
TEST_F(VmSvmTest, HaltWithInterruptsOffOnAVmOfTwoCpusEndsForAnNmi) {
    Source source;
    source.nmis = 1;
    const VmSvmIrqSource irq{&source, Source::pending, Source::accept, Source::takeNmi, Source::nmiWaiting};
    svm->setIrqSource(&irq);
    // The halt decides by the number of views whether another CPU could wake this one. The array
    // still has a single element, so the count is raised for the exit alone and put back at the
    // end of the test.
    vm->viewCount = 2;
    code({0xF4});
    vmcb.rflags = 2;
    exit(kSvmExitHlt);
    ASSERT_TRUE(svm->handleExit());
    EXPECT_EQ(vmcb.rip, kCode + 1);
    EXPECT_EQ(vm->stopping, 0);
    EXPECT_TRUE(events.empty());
    // An empty ring together with an empty event list shows that the halt ended by going on, not
    // by a stop event.
    EXPECT_TRUE(emuEventRingEmpty(&state->emu.eventRing)) << "the CPU's run ended for good";
    vm->viewCount = 1;
    svm->setIrqSource(nullptr);
}

// The notice of an interrupt its IF=0 holds off does not end such a CPU's
// halt: it waits on in the host instead of stopping for good.
TEST_F(VmSvmTest, HaltWithInterruptsOffOnAVmOfTwoCpusOutlastsAMaskedInterruptsNotice) {
    Source source;
    const VmSvmIrqSource irq{&source, Source::pending, Source::accept, Source::takeNmi, Source::nmiWaiting};
    svm->setIrqSource(&irq);
    vm->viewCount = 2;
    code({0xF4});
    vmcb.rflags = 2;
    // The notice is queued before the halt, so the wait finds it at once. It has to be consumed,
    // as the ring is empty at the end, without counting as a reason to wake.
    emuQueueEvent(&state->emu, kEmuEvDeliverPending);
    exit(kSvmExitHlt);
    const u32 halts = sim().haltCount;
    // The simulated HLT throws, which is how the test leaves a wait that has no end. The halt
    // count, up by one, shows that the host HLT was reached exactly once.
    EXPECT_THROW(svm->handleExit(), SimHalted);
    EXPECT_EQ(sim().haltCount, halts + 1);
    EXPECT_EQ(vm->stopping, 0);
    EXPECT_TRUE(emuEventRingEmpty(&state->emu.eventRing)) << "the CPU's run ended for good";
    vm->viewCount = 1;
    svm->setIrqSource(nullptr);
}

TEST_F(VmSvmTest, PortExitsGoThroughTheBusAndKeepTheOtherBitsOfRax) {
    struct Case {
        const char* what;
        u64 info;
        u64 raxBefore, raxAfter;
        std::vector<PortLog::Access> seen;
    };
    // The cases trace how much of RAX changes. The device answers 0x5A5A0510, so a byte read turns
    // ...3344 into ...3310. An unclaimed port answers all ones: a word read gives ...FFFF, and a
    // dword read fills the low half while the upper half 0xAABBCCDD stays. An OUT sends the low 32
    // bits and changes nothing.
    const Case cases[] = {
        {"OUT dword to the device",
         ioInfo(kDevicePort, kSvmIoioSize32),
         0xAABBCCDD11223344ull,
         0xAABBCCDD11223344ull,
         {{false, kDevicePort, 4, 0x11223344}}},
        {"IN byte from the device",
         ioInfo(kDevicePort, kSvmIoioIn | kSvmIoioSize8),
         0xAABBCCDD11223344ull,
         0xAABBCCDD11223310ull,
         {{true, kDevicePort, 1, 0xFFFFFFFF}}},
        {"IN word from a port nobody gave the OS",
         ioInfo(0x600, kSvmIoioIn | kSvmIoioSize16),
         0xAABBCCDD11223344ull,
         0xAABBCCDD1122FFFFull,
         {}},
        {"IN dword from a port nobody gave the OS",
         ioInfo(0x600, kSvmIoioIn | kSvmIoioSize32),
         0xAABBCCDD11223344ull,
         0xAABBCCDDFFFFFFFFull,
         {}},
    };
    for (const Case& c : cases) {
        ports.seen.clear();
        vmcb.rip = kCode;
        vmcb.rax = c.raxBefore;
        // No instruction bytes are written for these cases: a port exit brings the next RIP in
        // EXITINFO2, so nothing has to be decoded.
        exit(kSvmExitIoio, c.info, kCode + 2);
        ASSERT_TRUE(svm->handleExit()) << c.what;
        EXPECT_EQ(vmcb.rax, c.raxAfter) << c.what;
        EXPECT_EQ(vmcb.rip, kCode + 2) << c.what;  // the exit names the next RIP
        ASSERT_EQ(ports.seen.size(), c.seen.size()) << c.what;
        for (size_t i = 0; i < c.seen.size(); ++i) {
            EXPECT_EQ(ports.seen[i].read, c.seen[i].read) << c.what;
            EXPECT_EQ(ports.seen[i].port, c.seen[i].port) << c.what;
            EXPECT_EQ(ports.seen[i].size, c.seen[i].size) << c.what;
            // For a read the logged value is what came in before the device answered, so it is not
            // compared.
            if (!c.seen[i].read) EXPECT_EQ(ports.seen[i].value, c.seen[i].value) << c.what;
        }
    }
}

TEST_F(VmSvmTest, EveryExitIsCountedUnderItsNeutralReason) {
    code({0x0F, 0xA2});
    exit(kSvmExitCpuid);
    ASSERT_TRUE(svm->handleExit());
    for (u32 i = 0; i < 2; ++i) {
        vmcb.rip = kCode;
        exit(kSvmExitIoio, ioInfo(kDevicePort, kSvmIoioSize8), kCode + 1);
        ASSERT_TRUE(svm->handleExit());
    }
    // An NMI exit is counted together with interrupts. VMMCALL, which is answered with #UD, has no
    // reason of its own here and goes to Other.
    exit(kSvmExitNmi);
    ASSERT_TRUE(svm->handleExit());
    exit(kSvmExitVmmcall);
    ASSERT_TRUE(svm->handleExit());
    const VmExitCounts& counts = svm->exitCounts();
    EXPECT_EQ(counts.count[static_cast<u32>(VmExitReason::Cpuid)], 1u);
    EXPECT_EQ(counts.count[static_cast<u32>(VmExitReason::Io)], 2u);
    EXPECT_EQ(counts.count[static_cast<u32>(VmExitReason::Interrupt)], 1u);
    EXPECT_EQ(counts.count[static_cast<u32>(VmExitReason::Other)], 1u);
    EXPECT_EQ(counts.count[static_cast<u32>(VmExitReason::Msr)], 0u);
}

TEST_F(VmSvmTest, RepOutsbWithEcxThreeSendsThreeBytesInOneExit) {
    // One byte more than the count, so that a loop running too far would send 'd' and make the log
    // four entries long.
    const u8 bytes[] = {'a', 'b', 'c', 'd'};
    sim().writeBytes(kHostBase + (kData - kGuestBase), bytes, sizeof bytes);
    code({0xF3, 0x6E});  // REP OUTSB
    // The exit reports 32-bit addressing, so the counter is ECX. The set bits in the upper half
    // must neither enlarge the count nor be lost.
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
    // With REP the count is tested before the first element. A zero count must leave the port, the
    // buffer and RDI alone, but the instruction still completes and RIP moves on.
    reg(kGuestRcx) = 0;
    reg(kGuestRdi) = kData;
    exit(kSvmExitIoio,
         ioInfo(kDevicePort, kSvmIoioIn | kSvmIoioSize8 | kSvmIoioString | kSvmIoioRep | kSvmIoioAddress32), kCode + 2);
    ASSERT_TRUE(svm->handleExit());
    EXPECT_TRUE(ports.seen.empty());
    EXPECT_EQ(reg(kGuestRdi), kData);
    EXPECT_EQ(vmcb.rip, kCode + 2);
}

TEST_F(VmSvmTest, InsIntoMemoryTheOsDoesNotOwnIsNotHandled) {
    code({0x6C});                              // INSB
    reg(kGuestRdi) = kGuestBase + kGuestSize;  // just past the OS's memory
    exit(kSvmExitIoio, ioInfo(kDevicePort, kSvmIoioIn | kSvmIoioSize8 | kSvmIoioString | kSvmIoioAddress32), kCode + 1);
    // The port belongs to the device, so it is the destination that makes this fail. The exit is
    // reported as not handled and RIP stays on the instruction.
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
    // Reads show values the VM makes up: the mask 0x0000FFFFFFFFF800 arrives as EDX 0x0000FFFF and
    // EAX 0xFFFFF800. EFER reads 0 although the VMCB holds SVME, because the guest is shown a
    // shadow. Writes are checked against that same view, so setting SVME is a #GP.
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
        // The upper halves of RAX and RDX are filled with ones. A write has to ignore them, since
        // the value is EDX:EAX, and a read has to clear them.
        vmcb.rax = 0xFFFFFFFF00000000ull | static_cast<u32>(c.value);
        reg(kGuestRdx) = 0xFFFFFFFF00000000ull | static_cast<u32>(c.value >> 32);
        // EXITINFO1 tells the two instructions apart: 1 for WRMSR, 0 for RDMSR.
        exit(kSvmExitMsr, c.write ? 1 : 0);
        ASSERT_TRUE(svm->handleExit()) << c.what;
        EXPECT_EQ(vmcb.eventInjection, c.event) << c.what;
        // A fault belongs to the instruction, so RIP stays on it; otherwise the two opcode bytes
        // are skipped.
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
    // The virtual APIC starts as that of the bootstrap processor. The value written below leaves
    // the BSP flag out, and the flag has to survive because it is not the guest's to change.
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
    // The APIC is a local of this test, so the virtual CPU has to let go of it before it goes out
    // of scope.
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
    // Two copies are kept: the shadow holds what the guest wrote, and the VMCB holds that plus
    // SVME, without which VMRUN refuses the VMCB.
    EXPECT_EQ(svm->shadowEfer(), kEferLme | 1);
    EXPECT_EQ(vmcb.efer, kEferLme | 1 | kEferSvme);

    vmcb.rip = kCode;
    // CR0 now has paging on (bit 31) next to PE and ET. The write of 1 would turn LME from 1 to 0,
    // which the architecture forbids while paging is on, so it ends in #GP and the shadow keeps
    // its old value.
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
    // One accepted row and three that break one condition each: a value of 7 asks for more than
    // x87, ECX 1 names another register, and CPL 3 lacks the privilege.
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
    // The task-switch exit. The fixture has loaded neither a GDT nor a task register and has put
    // no far transfer at RIP, so there is nothing to carry out and the exit comes back as not
    // handled.
    exit(0x7D);
    EXPECT_FALSE(svm->handleExit());
}

TEST_F(VmSvmTest, UndefinedOpcodeEndsTheHelpersRunOnlyOnItsReturnTrap) {
    // The helper machine's port forwarder, its trap page at the VM's code.
    VmComponents* parts = nullptr;
    vmCreateContainer(&parts, 0);
    vm->components = parts;
    VmV86PortsPart* forwarder = new VmV86PortsPart(vm, 0x86000);
    // The forwarder is found through its slot in the VM's component container. start() then ties
    // it to this CPU, before the first #UD is raised.
    parts->slot[kVmcV86Ports] = forwarder;
    forwarder->ports.start(&state->emu);
    code({0x0F, 0x0B, 0xCC, 0xCC});
    const struct {
        const char* name;
        // The trap is recognised by its linear address. IP is 0x1000 in both rows: base 0x100000
        // gives 0x101000, where the UD2 stands, and base 0x100010 gives 0x101010, which is 16
        // bytes further on.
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
        // On the trap the #UD is used up and one kEmuEvBiosLeave is queued to end the helper's
        // run. Elsewhere it is the other way round: the guest gets its #UD and nothing is queued.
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
    // The slot was emptied above, so the container does not reach the forwarder any more. The VM's
    // pointer is cleared before the container goes too.
    delete forwarder;
    vm->components = nullptr;
    delete parts;
}

TEST_F(VmSvmTest, AnEventTheExitCutShortIsInjectedAgain) {
    code({0x0F, 0xA2});
    exit(kSvmExitCpuid);
    vmcb.exitInterruptInfo = 0x80000041;  // external interrupt 0x41 on its way in
    ASSERT_TRUE(svm->handleExit());
    // The word is copied unchanged from the exit's field into the injection field. Without this
    // the interrupt would be lost, because its source already regards it as delivered.
    EXPECT_EQ(vmcb.eventInjection, 0x80000041u);
}

TEST_F(VmSvmTest, TheVintrExitHandsTheSourcesVectorToTheGuest) {
    Source source;
    const VmSvmIrqSource irq{&source, Source::pending, Source::accept, Source::nmi, nullptr};
    svm->setIrqSource(&irq);
    source.vector = 0x61;
    // The state while a window is awaited: a virtual interrupt of priority 6 with an empty vector
    // field. Priority is the upper half of the vector, 0x61 >> 4 = 6.
    vmcb.virtualInterrupt = kVmcbVIntrMasking | kVmcbVIrq | (6ull << kVmcbVIntrPrioShift);
    vmcb.intercept3 = kVmcbIntercept3Vintr | kVmcbIntercept3Cpuid;
    exit(kSvmExitVintr);
    ASSERT_TRUE(svm->handleExit());
    // The window is open, so the accepted vector goes into the field at bit 32 and the guest takes
    // it at the next entry. V_IRQ and the priority stay as they were.
    EXPECT_EQ(vmcb.virtualInterrupt, kVmcbVIntrMasking | kVmcbVIrq | (6ull << kVmcbVIntrPrioShift) | (0x61ull << 32));
    // The window intercept has done its work and is dropped, or the guest would exit again when it
    // takes the interrupt. The CPUID intercept in the same word has to stay.
    EXPECT_EQ(vmcb.intercept3, kVmcbIntercept3Cpuid);
    EXPECT_EQ(source.accepted, 1u);
    EXPECT_EQ(svm->counters().injected, 1u);
}

TEST_F(VmSvmTest, TheVirtualLocalApicAnswersItsHighestDeliverableVectorAtEachVintrExit) {
    Vlapic lapic;
    lapic.hostCpu = kCpu;
    svm->useVlapic(&lapic);
    // Three requests of classes 4, 6 and 3, set out of order. The steps then expect them by
    // priority: 0x61, 0x41, 0x32.
    for (u8 v : {u8{0x41}, u8{0x61}, u8{0x32}}) vlapicSetIrr(&lapic, v, kCpu);
    // Each step: an EOI first or not, then the V_IRQ exit and the vector it hands over.
    const struct {
        bool eoiFirst;
        u8 vector;
    } steps[] = {
        {false, 0x61}, {false, 0},  // 0x41 waits below the class of 0x61 in service
        {true, 0x41},  {true, 0x32}, {true, 0},
    };
    u32 injected = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.vector);
        if (s.eoiFirst) vlapicWrite(&lapic, kVlapicEoi);
        // Each step starts from the same window exit, so the vector and V_IRQ found afterwards
        // come from this step alone.
        vmcb.virtualInterrupt = kVmcbVIrq;
        vmcb.intercept3 = kVmcbIntercept3Vintr;
        exit(kSvmExitVintr);
        ASSERT_TRUE(svm->handleExit());
        EXPECT_EQ((vmcb.virtualInterrupt & kVmcbVIntrVectorMask) >> kVmcbVIntrVectorShift, s.vector);
        // With nothing deliverable V_IRQ has to be cleared; left set, it would offer the guest an
        // interrupt with vector 0.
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
    // One CPU, interrupts off and no NMI source: nothing could wake the guest again, so the halt
    // is taken as the OS's end. The reason is published and the stop event is queued.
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
    // An interrupt can wait in two places, and the halt has to look at both: still at the source,
    // or already taken from it and placed in the VMCB. In the second row the source is empty, so
    // asking it alone would put the CPU to sleep over a pending vector.
    const Case cases[] = {
        {"a vector at the source", 0x41, kVmcbVIntrMasking},
        {"a vector already in V_IRQ", 0, kVmcbVIntrMasking | kVmcbVIrq | (0x41ull << 32)},
    };
    for (const Case& c : cases) {
        Source source;
        source.vector = c.sourceVector;
        const VmSvmIrqSource irq{&source, Source::pending, Source::accept, Source::nmi, nullptr};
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
    // EB FE is a jump by -2, back to its own first byte. With interrupts off the guest cannot
    // leave this loop by itself.
    code({0xEB, 0xFE});
    vmcb.rflags = 2;
    // Host interrupts strike at arbitrary moments, so a few hits on such a jump prove little.
    // Sixteen in a row are tolerated and the seventeenth counts as an idle loop that has ended the
    // OS.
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
    // Forty exits are well past the limit of sixteen. With interrupts on, the loop is an ordinary
    // wait for an interrupt and must not be taken for the end.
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
    // Opcode, ModRM and a four-byte immediate make 6 bytes. The exit gives no length, so the
    // decoder has to find it, or the guest would go on in the middle of the immediate.
    EXPECT_EQ(vmcb.rip, kCode + 6);
    EXPECT_EQ(svm->counters().refusedPages, 1u);
    u8 after[4];
    sim().readBytes(foreign, after, 4);
    EXPECT_EQ(memcmp(after, "\x11\x22\x33\x44", 4), 0);
    EXPECT_EQ(vm->stopping, 0);
}

// A REP string write that starts in a page the OS does not own drops the
// elements there one by one and goes on where it left off: the rest of the
// string reaches the OS's own memory behind that page.
TEST_F(VmSvmTest, ARefusedRepStringWriteDropsOnlyItsElementsInTheRefusedPage) {
    // 0xFFFF8, so exactly two dwords lie in front of the OS's memory at 0x100000. Of the four
    // elements two are dropped, and the third would land on the OS's first word.
    constexpr u64 kRefused = kGuestBase - 8;  // the last words below the OS's memory
    struct Case {
        const char* what;
        std::vector<u8> bytes;
        u64 rsiStep;  // how far RSI moves with each element
    };
    const Case cases[] = {
        {"rep stosd", {0xF3, 0xAB}, 0},
        {"rep movsd", {0xF3, 0xA5}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        code(c.bytes);
        vmcb.rip = kCode;
        reg(kGuestRcx) = 4;
        reg(kGuestRdi) = kRefused;
        reg(kGuestRsi) = kData;
        for (u64 element = 1; element <= 2; ++element) {
            // The fault address advances with the string, 0xFFFF8 and then 0xFFFFC, as the
            // processor would report it when the instruction is started again.
            exit(kSvmExitNestedPageFault, 0x100000006ull, kRefused + 4 * (element - 1));
            ASSERT_TRUE(svm->handleExit()) << element;
            EXPECT_EQ(vmcb.rip, kCode) << element;  // the instruction goes on with the next element
            EXPECT_EQ(reg(kGuestRcx), 4 - element) << element;
            EXPECT_EQ(reg(kGuestRdi), kRefused + 4 * element) << element;
            EXPECT_EQ(reg(kGuestRsi), kData + c.rsiStep * element) << element;
        }
        // The next element is the OS's first word: nothing was skipped.
        EXPECT_EQ(reg(kGuestRdi), kGuestBase);
        // The counter runs on through both rows, so the expected total comes from the row's index:
        // 2 after the first, 4 after the second.
        EXPECT_EQ(svm->counters().refusedPages, 2u * static_cast<u64>(&c - cases + 1));
        EXPECT_EQ(vm->stopping, 0);
    }
    // The last element of a string ends the instruction.
    code({0xF3, 0xAB});
    vmcb.rip = kCode;
    reg(kGuestRcx) = 1;
    reg(kGuestRdi) = kRefused;
    exit(kSvmExitNestedPageFault, 0x100000006ull, kRefused);
    ASSERT_TRUE(svm->handleExit());
    // With a count of 1 the dropped element is also the last. RCX reaches 0 and RIP has to move
    // past the two bytes; left in place, it would run the instruction again for nothing.
    EXPECT_EQ(vmcb.rip, kCode + 2);
    EXPECT_EQ(reg(kGuestRcx), 0u);
}

// The same with the guest's own PAE paging on, 2 MB pages one to one, its
// directory-pointer entry marked accessed as the processor's walk leaves it.
TEST_F(VmSvmTest, UnderPaePagingAWriteToAPageTheOsDoesNotOwnIsDroppedAndSkipped) {
    const u64 pdpt = kGuestBase + 0x8000, pd = kGuestBase + 0x9000;
    // 0x21 is present and accessed. 0x83 is present, writable and large, so the entries map 2 MB
    // at 0, where the code lies, and 2 MB at 0x400000.
    const u64 pdptEntry = pd | 0x21, low = 0x83, foreignEntry = 0x400000 | 0x83;
    sim().writeBytes(kHostBase + (pdpt - kGuestBase), &pdptEntry, 8);
    sim().writeBytes(kHostBase + (pd - kGuestBase), &low, 8);
    // Byte offset 16 is entry 2 of the directory: 0x500B6B >> 21 = 2. The guest's own tables thus
    // allow the access, and the refusal comes from the nested level alone.
    sim().writeBytes(kHostBase + (pd - kGuestBase) + 16, &foreignEntry, 8);
    vmcb.cr0 = 0x80000011;
    vmcb.cr4 = 0x30;  // PAE, PSE
    vmcb.cr3 = pdpt;
    code({0x89, 0x33});  // mov [ebx], esi
    const u64 foreign = 0x500B6B;
    reg(kGuestRbx) = foreign;
    exit(kSvmExitNestedPageFault, 0x100000006ull, foreign);
    ASSERT_TRUE(svm->handleExit()) << errGetLast();
    EXPECT_EQ(vmcb.rip, kCode + 2);
    EXPECT_EQ(vm->stopping, 0);
}

TEST_F(VmSvmTest, AnInstructionFetchFromAPageTheOsDoesNotOwnIsNotHandled) {
    exit(kSvmExitNestedPageFault, 0x100000014ull, 0x500000);  // fetch
    // A write can be dropped and a read can be answered, but a fetch has no instruction to go on
    // with. It is handed back as not handled and is not counted as a refused page.
    EXPECT_FALSE(svm->handleExit());
    EXPECT_EQ(svm->counters().refusedPages, 0u);
}

// ---- task switch ----

constexpr u64 kGdt = kGuestBase + 0x6000;
constexpr u64 kTssOld = kGuestBase + 0x7000;
constexpr u64 kTssNew = kGuestBase + 0x8000;
constexpr u64 kForeign = 0x500000;  // host memory the OS does not own
// A selector is the entry's index times 8, so 0x18 to 0x38 are entries 3 to 7 of the table built
// in SetUp, in this order.
constexpr u16 kSelOld = 0x18, kSelNew = 0x20, kSelShort = 0x28, kSelForeign = 0x30, kSelEdge = 0x38;

// Takes a guest address inside the window and writes to the host memory behind it. Host pages
// outside the window, such as kForeign, are written through sim() directly.
void putGuest(u64 guest, const void* bytes, size_t size) {
    sim().writeBytes(kHostBase + (guest - kGuestBase), bytes, size);
}
void getGuest(u64 guest, void* bytes, size_t size) { sim().readBytes(kHostBase + (guest - kGuestBase), bytes, size); }
u32 u32of(u64 value) { return static_cast<u32>(value); }
u32 guestDword(u64 guest) {
    u32 v = 0;
    getGuest(guest, &v, 4);
    return v;
}
u64 descriptor(u32 base, u32 limit, u8 access, u8 flags) {
    // Scatters base and limit the way a descriptor stores them: a flat code segment with limit
    // 0xFFFFF, access 0x9B and flags 0xC becomes 0x00CF9B000000FFFF.
    return (limit & 0xFFFFull) | (static_cast<u64>(base & 0xFFFFFF) << 16) | (static_cast<u64>(access) << 40) |
           (static_cast<u64>((limit >> 16) & 0xF) << 48) | (static_cast<u64>(flags) << 52) |
           (static_cast<u64>(base >> 24) << 56);
}

class VmSvmTaskSwitchTest : public VmSvmTest {
protected:
    void SetUp() override {
        VmSvmTest::SetUp();
        // The last entries are the faulty ones: one with limit 0x40 instead of 0x67, one based in
        // memory the OS does not own, and one based 0x40 bytes before the end of the window, so
        // that 0x28 of its 0x68 bytes lie outside.
        const u64 gdt[8] = {0,
                            descriptor(0, 0xFFFFF, 0x9B, 0xC),
                            descriptor(0, 0xFFFFF, 0x93, 0xC),
                            descriptor(u32of(kTssOld), 0x67, 0x8B, 0),
                            descriptor(u32of(kTssNew), 0x67, 0x89, 0),
                            descriptor(u32of(kGuestBase + 0x9000), 0x40, 0x89, 0),
                            descriptor(u32of(kForeign), 0x67, 0x89, 0),
                            descriptor(u32of(kGuestBase + kGuestSize - 0x40), 0x67, 0x89, 0)};
        putGuest(kGdt, gdt, sizeof(gdt));
        // 0x68 bytes are the smallest 32-bit TSS. The filler marks the fields that a switch must
        // leave alone, since they still read 0xA5A5A5A5 afterwards.
        std::vector<u8> fill(0x68, 0xA5);
        putGuest(kTssOld, fill.data(), fill.size());
        // The incoming task: flat 32-bit segments, its own registers.
        u32 tss[26] = {};
        tss[0] = 0xBEEF;  // back-link, overwritten by the switch
        tss[7] = 0x123000;
        tss[8] = u32of(kGuestBase + 0x2000);
        // Bits 3 and 5 are reserved, and the entered task has to show 0x202 without them.
        tss[9] = 0x202 | (1u << 3) | (1u << 5);
        // Dwords 10 to 17 are EAX, ECX, EDX, EBX, ESP, EBP, ESI, EDI, so EBX receives 0x1003 and
        // EDI 0x1007.
        for (u32 i = 0; i < 8; ++i) tss[10 + i] = 0x1000 + i;
        // The order in a TSS is ES, CS, SS, DS, FS, GS, which is why the code selector 0x08 stands
        // second.
        const u16 segs[6] = {0x10, 0x08, 0x10, 0x10, 0x10, 0x10};
        for (u32 i = 0; i < 6; ++i) tss[18 + i] = segs[i];
        putGuest(kTssNew, tss, sizeof(tss));
        // The far CALL that switches, unless a case puts its own source there.
        const u8 call[7] = {0x9A, 0, 0, 0, 0, 0x20, 0};
        putGuest(kCode, call, sizeof(call));
        sim().writeBytes(kForeign, std::vector<u8>(0x1000, 0x77).data(), 0x1000);
        vmcb.gdtr = VmcbSegment{0, 0, sizeof(gdt) - 1, kGdt};
        vmcb.tr = VmcbSegment{kSelOld, 0x8B, 0x67, kTssOld};
        vmcb.cr3 = 0x55000;
        // The outgoing registers hold 0xA0 to 0xA7 in TSS order, so the saved image can be checked
        // with one loop. RAX and RSP are set in the VMCB, where the exit leaves them.
        vmcb.rax = 0xA0;
        vmcb.rsp = 0xA4;
        reg(kGuestRcx) = 0xA1;
        reg(kGuestRdx) = 0xA2;
        reg(kGuestRbx) = 0xA3;
        reg(kGuestRbp) = 0xA5;
        reg(kGuestRsi) = 0xA6;
        reg(kGuestRdi) = 0xA7;
    }
    // The access byte of a GDT descriptor: 0x89 an idle 32-bit TSS, 0x8B a busy one.
    u8 accessOf(u16 selector) {
        u8 access = 0;
        getGuest(kGdt + selector + 5, &access, 1);
        return access;
    }
    void setAccess(u16 selector, u8 access) { putGuest(kGdt + selector + 5, &access, 1); }
    // ESP is dword 14 of the TSS, at byte 56.
    void setIncomingEsp(u32 esp) { putGuest(kTssNew + 56, &esp, 4); }
    // A copy of the OS's whole memory plus the foreign page. Comparing two of these shows that a
    // refused switch wrote nothing, including places no single check would look at.
    std::vector<u8> guestImage() {
        std::vector<u8> bytes(kGuestSize + 0x1000);
        sim().readBytes(kHostBase, bytes.data(), kGuestSize);
        sim().readBytes(kForeign, bytes.data() + kGuestSize, 0x1000);
        return bytes;
    }
    std::vector<u32> drainEvents() {
        std::vector<u32> seen;
        while (!emuEventRingEmpty(&state->emu.eventRing)) seen.push_back(emuDequeueEvent(&state->emu.eventRing));
        return seen;
    }
};

TEST_F(VmSvmTaskSwitchTest, EverySourceSavesTheOutgoingTaskLinksTheIncomingOneAndEntersIt) {
    // CALL and an event nest the incoming task: its back-link names the
    // outgoing one, NT is set, both descriptors stay busy. JMP and IRET leave
    // the outgoing task idle and the incoming back-link alone; an IRET's
    // target is busy already and the task it leaves is saved without NT.
    // The outgoing task resumes past a CALL, JMP, IRET or INT n, where any
    // other event hit (an event the gate delivered is not re-injected). An exception with an
    // error code pushes it on the incoming task's stack.
    constexpr u64 kStack = kGuestBase + 0x5000;
    constexpr u32 kNt = 1u << 14;
    struct Case {
        const char* what;
        u64 info2;
        u64 exitInterruptInfo;
        std::vector<u8> code;
        u32 resumeAfter;
        u32 outgoingFlags, savedFlags;  // EFLAGS of the outgoing task, as found and as saved
        bool nests;                     // back-link, NT and the outgoing task kept busy
        u32 incomingEsp, esp;           // ESP in the incoming TSS, after the switch
        bool pushesErrorCode;
    };
    // EXITINFO2 tells the source: bit 36 an IRET, bit 38 a JMP, bit 44 an error code in the low
    // half, and none of these for a CALL or a plain event. An event is told from a CALL by
    // exitInterruptInfo, where 0x80000480 is the software interrupt 0x80. The resume offsets are
    // instruction lengths: FF 5C 24 08 is 4 bytes, and 0 means the event hit before the
    // instruction.
    const Case cases[] = {
        {"CALL ptr16:32", 0, 0, {0x9A, 0, 0, 0, 0, 0x20, 0}, 7, 0x2, 0x2, true, 0x1004, 0x1004, false},
        {"CALL m16:32 with SIB and disp8", 0, 0, {0xFF, 0x5C, 0x24, 0x08}, 4, 0x2, 0x2, true, 0x1004, 0x1004, false},
        {"JMP m16:32", 1ull << 38, 0, {0xFF, 0x2D, 0x00, 0x10, 0x00, 0x00}, 6, 0x2, 0x2, false, 0x1004, 0x1004, false},
        {"JMP ptr16:16 after 0x66",
         1ull << 38,
         0,
         {0x66, 0xEA, 0, 0, 0x20, 0},
         6,
         0x2,
         0x2,
         false,
         0x1004,
         0x1004,
         false},
        {"IRET", 1ull << 36, 0, {0xCF}, 1, 0x2, 0x2, false, 0x1004, 0x1004, false},
        {"IRET from a nested task", 1ull << 36, 0, {0xCF}, 1, 0x2 | kNt, 0x2, false, 0x1004, 0x1004, false},
        {"#DF through a task gate",
         1ull << 44,
         0x80000B08,
         {0x90},
         0,
         0x2,
         0x2,
         true,
         u32of(kStack),
         u32of(kStack) - 4,
         true},
        {"#GP(0x18) through a task gate",
         (1ull << 44) | 0x18,
         0x80000B0D,
         {0x90},
         0,
         0x2,
         0x2,
         true,
         u32of(kStack),
         u32of(kStack) - 4,
         true},
        {"INT 0x80 through a task gate", 0, 0x80000480, {0xCD, 0x80}, 2, 0x2, 0x2, true, 0x1004, 0x1004, false},
    };
    for (const Case& k : cases) {
        // Each case on a fresh machine.
        TearDown();
        // The test framework has already run SetUp once, so the loop tears down first. Its final
        // TearDown then matches the last SetUp made here.
        SetUp();
        vmcb.rflags = k.outgoingFlags;
        const bool iret = (k.info2 & (1ull << 36)) != 0;
        // An IRET goes back to a task that was left busy, so the target's descriptor needs the
        // busy type here; with 0x89 the switch would be refused.
        if (iret) setAccess(kSelNew, 0x8B);
        setIncomingEsp(k.incomingEsp);
        const u32 belowStack = 0xDDDDDDDD;
        // A marker in the slot just below the stack top. It stays unless an error code is pushed
        // over it.
        putGuest(kStack - 4, &belowStack, 4);
        putGuest(kCode, k.code.data(), static_cast<u32>(k.code.size()));
        exit(kSvmExitTaskSwitch, kSelNew, k.info2);
        vmcb.exitInterruptInfo = k.exitInterruptInfo;
        ASSERT_TRUE(svm->handleExit()) << k.what;
        // The outgoing TSS: CR3 to the LDT selector, nothing around it.
        EXPECT_EQ(guestDword(kTssOld + 28), 0x55000u) << k.what;
        // The saved EIP decides where the outgoing task resumes: kCode + 7 after the far CALL, but
        // kCode itself for an exception, so that its instruction runs again.
        EXPECT_EQ(guestDword(kTssOld + 32), u32of(kCode) + k.resumeAfter) << k.what;
        EXPECT_EQ(guestDword(kTssOld + 36), k.savedFlags) << k.what;
        for (u32 i = 0; i < 8; ++i) EXPECT_EQ(guestDword(kTssOld + 40 + 4 * i), 0xA0u + i) << k.what << i;
        // FS and GS were left zero by the fixture, so they are saved as 0.
        const u32 segs[6] = {0x10, 0x08, 0x10, 0x10, 0, 0};
        for (u32 i = 0; i < 6; ++i) EXPECT_EQ(guestDword(kTssOld + 72 + 4 * i) & 0xFFFF, segs[i]) << k.what << i;
        EXPECT_EQ(guestDword(kTssOld + 96) & 0xFFFF, 0u) << k.what;
        // Bytes 0, 24 and 100 border the saved area from 28 to 96 or belong to fields the
        // processor reads only. The filler has to be intact in them.
        EXPECT_EQ(guestDword(kTssOld + 0), 0xA5A5A5A5u) << k.what;
        EXPECT_EQ(guestDword(kTssOld + 24), 0xA5A5A5A5u) << k.what;
        EXPECT_EQ(guestDword(kTssOld + 100), 0xA5A5A5A5u) << k.what;
        // The incoming TSS's back-link; both descriptors' busy bits.
        EXPECT_EQ(guestDword(kTssNew) & 0xFFFF, k.nests ? kSelOld : 0xBEEFu) << k.what;
        EXPECT_EQ(accessOf(kSelNew), 0x8B) << k.what;
        EXPECT_EQ(accessOf(kSelOld), k.nests ? 0x8B : 0x89) << k.what;
        // The incoming task's state in the VMCB.
        EXPECT_EQ(vmcb.tr.selector, kSelNew) << k.what;
        EXPECT_EQ(vmcb.tr.base, kTssNew) << k.what;
        EXPECT_EQ(vmcb.tr.limit, 0x67u) << k.what;
        EXPECT_EQ(vmcb.tr.attributes & 0x8F, 0x8B) << k.what;
        EXPECT_EQ(vmcb.cr3, 0x123000u) << k.what;
        // TS is set by a task switch, so that the first FPU instruction of the new task traps. It
        // has to appear in the VMCB and in the CPU state alike.
        EXPECT_EQ(vmcb.cr0, 0x11u | (1u << 3)) << k.what;  // TS
        EXPECT_EQ(state->emu.cr0 & (1u << 3), 1u << 3) << k.what;
        EXPECT_EQ(vmcb.rip, kGuestBase + 0x2000) << k.what;
        // For a nested task NT (0x4000) is added to the loaded flags: 0x202 becomes 0x4202.
        EXPECT_EQ(vmcb.rflags, 0x202u | (k.nests ? kNt : 0)) << k.what;
        EXPECT_EQ(vmcb.rax, 0x1000u) << k.what;
        EXPECT_EQ(vmcb.rsp, k.esp) << k.what;
        EXPECT_EQ(reg(kGuestRbx), 0x1003u) << k.what;
        EXPECT_EQ(reg(kGuestRdi), 0x1007u) << k.what;
        // The cast drops bit 44 and leaves the error code: 0 for the double fault, 0x18 for the
        // #GP. Rows without a push have to find the marker.
        EXPECT_EQ(guestDword(kStack - 4), k.pushesErrorCode ? u32of(k.info2) : belowStack) << k.what;
        EXPECT_EQ(vmcb.cs.selector, 0x08) << k.what;
        EXPECT_EQ(vmcb.cs.attributes & 0xFFF, 0xC9B) << k.what;
        EXPECT_EQ(vmcb.cs.limit, 0xFFFFFFFFu) << k.what;
        EXPECT_EQ(vmcb.ss.selector, 0x10) << k.what;
        EXPECT_EQ(vmcb.fs.selector, 0x10) << k.what;
        // The event went into the incoming task through the gate. Injecting it again would deliver
        // it twice.
        EXPECT_EQ(vmcb.eventInjection, 0u) << k.what;
        // CR3 has changed with the task, so translations cached for the old one must not be used
        // at the next entry.
        EXPECT_EQ(vmcb.tlbControl, 1) << k.what;
        EXPECT_EQ(state->emu.eflags & (1u << 9), 1u << 9) << k.what;
        const std::vector<u32> seen = drainEvents();
        EXPECT_NE(std::find(seen.begin(), seen.end(), static_cast<u32>(kEmuEvCsLoaded)), seen.end()) << k.what;
        EXPECT_EQ(std::find(seen.begin(), seen.end(), static_cast<u32>(kEmuEvModeCheck)), seen.end()) << k.what;
        EXPECT_EQ(vm->stopping, 0) << k.what;
    }
}

TEST_F(VmSvmTaskSwitchTest, ASwitchIntoAVirtual8086TaskLoadsRealModeSegmentsAndAsksForAModeCheck) {
    // Bit 17 is VM. Offsets 36 and 76 of the TSS are EFLAGS and CS.
    const u32 eflags = 0x2 | (1u << 17);
    putGuest(kTssNew + 36, &eflags, 4);
    const u32 cs = 0x1234;
    putGuest(kTssNew + 76, &cs, 4);
    exit(kSvmExitTaskSwitch, kSelNew);
    ASSERT_TRUE(svm->handleExit());
    EXPECT_EQ(vmcb.cs.selector, 0x1234);
    // In this mode a segment's base is the selector times 16, 0x1234 << 4 = 0x12340, and no
    // descriptor is read. The privilege level is 3 by definition.
    EXPECT_EQ(vmcb.cs.base, 0x12340u);
    EXPECT_EQ(vmcb.cpl, 3);
    const std::vector<u32> seen = drainEvents();
    EXPECT_NE(std::find(seen.begin(), seen.end(), static_cast<u32>(kEmuEvModeCheck)), seen.end());
}

TEST_F(VmSvmTaskSwitchTest, ASwitchWhoseInstructionIsNoFarTransferIsRefusedWithoutAnyWrite) {
    // EXITINFO2 names an IRET where a CALL stands, or the bytes are no far
    // CALL, JMP or IRET at all: the resume address cannot be known.
    struct Case {
        const char* what;
        u64 info2;
        std::vector<u8> code;
    };
    const Case cases[] = {
        {"IRET named, CALL found", 1ull << 36, {0x9A, 0, 0, 0, 0, 0x20, 0}},
        {"CALL named, IRET found", 0, {0xCF}},
        {"a near CALL", 0, {0xFF, 0xD0}},
        {"no instruction of the kind", 1ull << 38, {0x90}},
    };
    for (const Case& k : cases) {
        TearDown();
        SetUp();
        putGuest(kCode, k.code.data(), static_cast<u32>(k.code.size()));
        // An IRET's target is busy, so that only the instruction is wrong.
        if ((k.info2 & (1ull << 36)) != 0) setAccess(kSelNew, 0x8B);
        const std::vector<u8> before = guestImage();
        exit(kSvmExitTaskSwitch, kSelNew, k.info2);
        // The exit is not handled, in contrast to a bad TSS, which becomes the guest's own #TS.
        // Here the exit information and the code contradict each other, so no fault can be charged
        // to the guest.
        EXPECT_FALSE(svm->handleExit()) << k.what;
        EXPECT_TRUE(guestImage() == before) << k.what;
        EXPECT_EQ(vmcb.tr.selector, kSelOld) << k.what;
    }
}

TEST_F(VmSvmTaskSwitchTest, ABadTaskStateSegmentIsRefusedWithoutAnyWrite) {
    constexpr u64 kIret = 1ull << 36, kJmp = 1ull << 38, kErrorCode = 1ull << 44;
    constexpr u64 kGpThroughGate = 0x80000B0D;
    struct Case {
        const char* what;
        u16 selector;
        u64 oldBase;
        u32 oldLimit;
        // The defaults describe a valid far CALL, with an idle target, a busy outgoing task and a
        // usable stack. A row names just the fields that make it invalid.
        u64 info2 = 0;  // a far CALL unless named
        u64 exitInterruptInfo = 0;
        u8 incomingAccess = 0x89;
        u8 outgoingAccess = 0x8B;
        u32 incomingEsp = 0x1004;
        u16 incomingSs = 0x10;
    };
    // Some limits behind the rows: the GDT ends at 0x3F, so selector 0x48 is outside. A TSS at
    // 0xFFFFFFE0 with limit 0x67 would end at 0x100000047. With ESP 0x1004 and a flat stack the
    // error code would go to 0x1000, below the OS's memory, and with ESP 2 the push would wrap.
    const Case cases[] = {
        {"the current TSS is shorter than 104 bytes", kSelNew, kTssOld, 0x40},
        {"the current TSS lies outside the OS's memory", kSelNew, kForeign, 0x67},
        {"the current TSS runs past the end of the OS's memory", kSelNew, kGuestBase + kGuestSize - 0x20, 0x67},
        {"the current TSS wraps at 4 GB", kSelNew, 0xFFFFFFE0ull, 0x67},
        {"the new TSS is shorter than 104 bytes", kSelShort, kTssOld, 0x67},
        {"the new TSS lies outside the OS's memory", kSelForeign, kTssOld, 0x67},
        {"the new TSS runs past the end of the OS's memory", kSelEdge, kTssOld, 0x67},
        {"the selector lies beyond the GDT", 0x48, kTssOld, 0x67},
        {"the selector names the LDT", kSelNew | 4, kTssOld, 0x67},
        {"the selector is null", 0, kTssOld, 0x67},
        {"the selector names a code segment", 0x08, kTssOld, 0x67},
        {"an IRET returns to a task that is not busy", kSelNew, kTssOld, 0x67, kIret},
        {"a CALL enters a busy task", kSelNew, kTssOld, 0x67, 0, 0, 0x8B},
        {"an event enters a busy task", kSelNew, kTssOld, 0x67, 0, kGpThroughGate, 0x8B},
        {"a JMP leaves a task whose descriptor is no busy TSS", kSelNew, kTssOld, 0x67, kJmp, 0, 0x89, 0x93},
        {"the error code's slot lies outside the OS's memory", kSelNew, kTssOld, 0x67, kErrorCode, kGpThroughGate},
        {"the error code's push wraps ESP below 0", kSelNew, kTssOld, 0x67, kErrorCode, kGpThroughGate, 0x89, 0x8B, 2},
        {"the error code's stack is a code segment", kSelNew, kTssOld, 0x67, kErrorCode, kGpThroughGate, 0x89, 0x8B,
         u32of(kGuestBase + 0x5000), 0x08},
        {"the error code's stack is null", kSelNew, kTssOld, 0x67, kErrorCode, kGpThroughGate, 0x89, 0x8B,
         u32of(kGuestBase + 0x5000), 0},
    };
    for (const Case& k : cases) {
        // Each case on a fresh machine.
        TearDown();
        SetUp();
        vmcb.tr = VmcbSegment{kSelOld, 0x8B, k.oldLimit, k.oldBase};
        const u8 iret = 0xCF;
        if ((k.info2 & kIret) != 0) putGuest(kCode, &iret, 1);
        if ((k.info2 & kJmp) != 0) putGuest(kCode, std::vector<u8>{0xEA, 0, 0, 0, 0, 0x20, 0}.data(), 7);
        setAccess(kSelNew, k.incomingAccess);
        setAccess(kSelOld, k.outgoingAccess);
        setIncomingEsp(k.incomingEsp);
        const u32 ss = k.incomingSs;
        putGuest(kTssNew + 80, &ss, 4);
        const std::vector<u8> before = guestImage();
        exit(kSvmExitTaskSwitch, k.selector, k.info2);
        vmcb.exitInterruptInfo = k.exitInterruptInfo;
        // The guest's #TS with the selector, at the instruction or event.
        EXPECT_TRUE(svm->handleExit()) << k.what;
        // The checks have to be finished before the first write. A switch that saved the outgoing
        // task and then failed would leave half a state in the guest's memory.
        EXPECT_TRUE(guestImage() == before) << k.what;
        EXPECT_EQ(vmcb.tr.selector, kSelOld) << k.what;
        EXPECT_EQ(vmcb.rip, kCode) << k.what;
        // #TS with its error code in the upper 32 bits. The mask clears the two low bits of the
        // selector and keeps the table bit, so 0x24, the LDT row, is reported as 0x24.
        EXPECT_EQ(vmcb.eventInjection, 0x80000B0Aull | (static_cast<u64>(k.selector & 0xFFFC) << 32)) << k.what;
        EXPECT_EQ(vm->stopping, 0) << k.what;
    }
}

TEST_F(VmSvmTaskSwitchTest, AnErrorCodeIsPushedThroughTheIncomingStackSegment) {
    // The slot is SS:ESP-4 by the incoming SS's descriptor (from the GDT or
    // the incoming task's LDT): a 16-bit stack wraps SP and keeps ESP's upper
    // half, an expand-down one holds only offsets above its limit.
    constexpr u64 kSlot = kGuestBase + 0x5000;
    constexpr u64 kLdt = kGuestBase + 0xA000;
    // Reuses entry 5, whose short TSS plays no part in these cases.
    constexpr u16 kSelStack = kSelShort;  // the short TSS's entry is free here
    struct Case {
        const char* what;
        u64 stack;  // the descriptor at kSelStack
        u16 ss;
        u16 ldt;
        u32 incomingEsp;
        bool pushed;
        u32 esp;  // after the switch
    };
    // Row one: base 0x105000 - 0xFFFC = 0xF5004, and SP 0 - 4 wraps to 0xFFFC, so the slot is
    // 0x105000 and ESP keeps its upper half 0xABCD. In an expand-down segment valid offsets lie
    // above the limit: 0x5000 passes with limit 0xFFF and fails with limit 0x5000.
    const Case cases[] = {
        {"a 16-bit stack at SP 0", descriptor(u32of(kSlot) - 0xFFFC, 0xFFFF, 0x93, 0), kSelStack, 0, 0xABCD0000, true,
         0xABCDFFFC},
        {"an expand-down 32-bit stack above its limit", descriptor(u32of(kGuestBase), 0xFFF, 0x97, 0x4), kSelStack, 0,
         0x5004, true, 0x5000},
        {"a stack segment in the incoming task's LDT", descriptor(u32of(kLdt), 0xF, 0x82, 0), 0x0C, kSelStack, 0x5004,
         true, 0x5000},
        {"a 16-bit stack whose slot passes its limit", descriptor(u32of(kSlot) - 0xFFFC, 0xFFF, 0x93, 0), kSelStack, 0,
         0, false, 0},
        {"an expand-down stack at its limit", descriptor(u32of(kGuestBase), 0x5000, 0x97, 0x4), kSelStack, 0, 0x5004,
         false, 0},
        {"an LDT selector for SS without an LDT", descriptor(u32of(kLdt), 0xF, 0x82, 0), 0x0C, 0, 0x5004, false, 0},
        {"a read-only stack", descriptor(u32of(kGuestBase), 0xFFFF, 0x91, 0x4), kSelStack, 0, 0x5004, false, 0},
    };
    for (const Case& k : cases) {
        TearDown();
        SetUp();
        putGuest(kGdt + kSelStack, &k.stack, 8);
        // The LDT's entry 1: a flat 32-bit data segment based on the guest.
        const u64 ldt[2] = {0, descriptor(u32of(kGuestBase), 0xFFFF, 0x93, 0x4)};
        putGuest(kLdt, ldt, sizeof(ldt));
        // SS 0x0C is entry 1 with the table bit set, so it is looked up in the LDT of the incoming
        // task, not in that of the task being left.
        const u32 ss = k.ss, ldtSelector = k.ldt;
        putGuest(kTssNew + 80, &ss, 4);
        putGuest(kTssNew + 96, &ldtSelector, 4);
        setIncomingEsp(k.incomingEsp);
        const std::vector<u8> before = guestImage();
        exit(kSvmExitTaskSwitch, kSelNew, (1ull << 44) | 0x2B);
        vmcb.exitInterruptInfo = 0x80000B0A;  // #TS
        // True for both outcomes: a stack that cannot take the error code is answered with a #TS
        // naming the incoming TSS, which is a handled exit.
        ASSERT_TRUE(svm->handleExit()) << k.what;
        if (!k.pushed) {
            EXPECT_TRUE(guestImage() == before) << k.what;
            EXPECT_EQ(vmcb.eventInjection, 0x80000B0Aull | (static_cast<u64>(kSelNew) << 32)) << k.what;
            continue;
        }
        EXPECT_EQ(vmcb.rsp, k.esp) << k.what;
        EXPECT_EQ(vmcb.ss.selector, k.ss) << k.what;
        // Each row that pushes computes its base and offset to meet at this one slot, whatever the
        // segment's type.
        EXPECT_EQ(guestDword(kSlot), 0x2Bu) << k.what;
    }
}

TEST_F(VmSvmTest, TheSysenterRegistersTravelWithTheFullGuestStateOnly) {
    EmuCpu& c = state->emu;
    c.sysenterCs = 0x08;
    c.sysenterEsp = 0x9000;
    c.sysenterEip = 0xC0001000;
    ASSERT_TRUE(svm->loadGuestState());
    EXPECT_EQ(vmcb.sysenterCs, 0x08u);
    EXPECT_EQ(vmcb.sysenterEsp, 0x9000u);
    EXPECT_EQ(vmcb.sysenterEip, 0xC0001000u);

    // The guest wrote the MSRs directly; only the full store brings them back.
    struct Case {
        u32 depth;
        u32 cs, esp, eip;
    };
    // The argument is a depth. At 2 and 1 the CPU state keeps its old SYSENTER values; at 0, the
    // full store, it takes over those the guest left in the VMCB.
    const Case cases[] = {{2, 0x08, 0x9000, 0xC0001000}, {1, 0x08, 0x9000, 0xC0001000}, {0, 0x10, 0xA000, 0xC0002000}};
    for (const Case& k : cases) {
        ASSERT_TRUE(svm->loadGuestState());
        vmcb.sysenterCs = 0x10;
        vmcb.sysenterEsp = 0xA000;
        vmcb.sysenterEip = 0xC0002000;
        svm->storeGuestState(k.depth);
        EXPECT_EQ(c.sysenterCs, k.cs) << k.depth;
        EXPECT_EQ(c.sysenterEsp, k.esp) << k.depth;
        EXPECT_EQ(c.sysenterEip, k.eip) << k.depth;
        // Put back by hand so that the next row's load and comparison start from the same known
        // values.
        c.sysenterCs = 0x08;
        c.sysenterEsp = 0x9000;
        c.sysenterEip = 0xC0001000;
    }
}

// ---- device regions above 4 GB ----

constexpr u64 kHighDevice = 0x120000000ull;  // a BAR above 4 GB
constexpr u64 kHighEmpty = 0x130000000ull;   // nothing there

struct HighDevice : VmmioDevice {
    struct Access {
        bool write;
        u64 address;
        u32 size;
        u32 value;
    };
    std::vector<Access> seen;
    bool read(u32 low, u32 high, u32 size, void* value) override {
        // The same dword answers every read whatever its size or address. A shorter read takes its
        // low bytes, while the log records the full value.
        const u32 v = 0x11223344;
        memcpy(value, &v, size < 4 ? size : 4);
        // The address comes in two halves and is joined here, so a device above 4 GB sees
        // 0x120000010 and not a truncated 0x20000010.
        seen.push_back({false, (static_cast<u64>(high) << 32) | low, size, v});
        return true;
    }
    bool write(u32 low, u32 high, u32 size, void* value) override {
        u32 v = 0;
        memcpy(&v, value, size < 4 ? size : 4);
        seen.push_back({true, (static_cast<u64>(high) << 32) | low, size, v});
        return true;
    }
};

class VmSvmHighMmioTest : public VmSvmTest {
protected:
    static constexpr u32 kPool = 0x01000000;
    static constexpr u32 kPoolSize = 16 * 0x1000;
    void SetUp() override {
        VmSvmTest::SetUp();
        // No decoder unless a test installs one: a wired start-up leaves its own.
        vmmioSetDecoderOps(nullptr);
        pagePoolSetWordResolver(simWord);
        ASSERT_TRUE(pagePoolInitBlock(kPool, kPoolSize));
        svm->attach(&vmcb, 0x700000, nullptr, msr.data(), kPool, kPoolSize);
        ASSERT_TRUE(svm->setUpVmcb());
        // Written after setUpVmcb, which loads segments, CR0, RFLAGS and RIP from the CPU state
        // and would overwrite anything set earlier.
        vmcb.cs = VmcbSegment{0x08, 0xC9B, 0xFFFFFFFF, 0};
        vmcb.ds = vmcb.es = vmcb.ss = VmcbSegment{0x10, 0xC93, 0xFFFFFFFF, 0};
        vmcb.cr0 = 0x11;
        vmcb.rflags = 0x202;
        vmcb.rip = kCode;
        vmmioCpuInit(state, vm, &vm->bus->mmio, &pool);
        vmmioDeviceInit(&device, &vm->bus->mmio);
        // The last address belongs to the region, so it covers exactly one page.
        ASSERT_TRUE(vmmioAddRegion(&device, kHighDevice, kHighDevice + 0xFFF));
    }
    void TearDown() override {
        vmmioSetDecoderOps(nullptr);
        VmSvmTest::TearDown();
        // The resolver outlives the base TearDown, where deleting the virtual CPU returns its
        // nested tables to the pool.
        pagePoolSetWordResolver(nullptr);
    }
    // The physical address of the scratch page. The nested tree is expected to point there while
    // an instruction is stepped.
    u64 scratchFrame() { return memVirtToPhys(vmmioScratchAddr(state, 0)); }
    u8* scratch() { return vmmioScratchPage(state); }

    std::vector<u8> msr = std::vector<u8>(kSvmMsrPermissionMapSize, 0);
    HighDevice device;
};

TEST_F(VmSvmHighMmioTest, TheDecoderServesAHighDeviceAccessInPlace) {
    struct Case {
        const char* what;
        std::vector<u8> bytes;
        u64 error;
        u64 rax;  // after the exit
        HighDevice::Access access;
    };
    // The error's bit 1 separates the rows: 5 is a read of a present page, 7 a write. The read
    // replaces the 0xCAFEBABE in RAX with the device's value, the write leaves it alone.
    const Case cases[] = {
        {"mov eax, [edi]", {0x8B, 0x07}, 0x100000005ull, 0x11223344, {false, kHighDevice + 0x10, 4, 0x11223344}},
        {"mov [edi], eax", {0x89, 0x07}, 0x100000007ull, 0xCAFEBABE, {true, kHighDevice + 0x10, 4, 0xCAFEBABE}},
    };
    vmmioSetDecoderOps(&kMmioDecoderOps);
    for (const Case& k : cases) {
        device.seen.clear();
        code(k.bytes);
        vmcb.rip = kCode;
        vmcb.rax = 0xCAFEBABE;
        // A 32-bit EDI could not hold this address. The device has to be found by the
        // guest-physical address in EXITINFO2.
        exit(kSvmExitNestedPageFault, k.error, kHighDevice + 0x10);
        ASSERT_TRUE(svm->handleExit()) << k.what;
        EXPECT_EQ(vmcb.rip, kCode + 2) << k.what;
        EXPECT_EQ(vmcb.rax, k.rax) << k.what;
        ASSERT_EQ(device.seen.size(), 1u) << k.what;
        EXPECT_EQ(device.seen[0].write, k.access.write) << k.what;
        EXPECT_EQ(device.seen[0].address, k.access.address) << k.what;
        EXPECT_EQ(device.seen[0].size, k.access.size) << k.what;
        EXPECT_EQ(device.seen[0].value, k.access.value) << k.what;
        // Done in place means that the device's lock is free again when the exit returns, unlike a
        // stepped access, which keeps it.
        EXPECT_EQ(static_cast<u32>(device.accessLock), 0u) << k.what;
        EXPECT_EQ(vmcb.rflags & 0x100, 0u) << k.what;  // no single step
    }
    EXPECT_EQ(svm->counters().highDeviceAccesses, 2u);
}

TEST_F(VmSvmHighMmioTest, AHighDeviceAccessTheDecoderCannotFinishIsSingleSteppedOnTheScratchPage) {
    // Without the decoder's operations the instruction runs on the scratch
    // page: a read finds the device's value there, a write leaves its value
    // for the device when the step ends.
    for (const bool write : {false, true}) {
        device.seen.clear();
        code({0x8B, 0x07});
        vmcb.rip = kCode;
        vmcb.rflags = 0x202;
        // Taken before the step maps its page, to show later that the tables made for it were
        // returned.
        const u32 freeBefore = hwPhysRead32(kPool + offsetof(MemPagePoolHeader, free));
        exit(kSvmExitNestedPageFault, write ? 0x100000007ull : 0x100000005ull, kHighDevice + 0x24);
        ASSERT_TRUE(svm->handleExit()) << write;
        EXPECT_EQ(vmcb.rip, kCode) << write;
        // The mask covers TF (0x100) and IF (0x200). TF makes the processor trap after one
        // instruction, and with IF clear no interrupt handler of the guest can run on the scratch
        // page in between.
        EXPECT_EQ(vmcb.rflags & 0x300, 0x100u) << write;  // TF set, IF clear
        EXPECT_EQ(nptTranslate(svm->nestedRoot(), kHighDevice + 0x24, kCpu), scratchFrame() + 0x24) << write;
        EXPECT_NE(static_cast<u32>(device.accessLock), 0u) << write;  // held across the step
        u32 onScratch = 0;
        memcpy(&onScratch, scratch() + 0x24, 4);
        // The device is read first for a write as well: the bytes that the instruction does not
        // store then hold what the device had.
        EXPECT_EQ(onScratch, 0x11223344u) << write;
        if (write) {
            const u32 stored = 0x5566AABB;
            memcpy(scratch() + 0x24, &stored, 4);  // what the stepped instruction wrote
        }
        // The trap after the stepped instruction. Its handling has to undo the whole step: hand a
        // written value to the device, unmap the scratch page, free the lock and restore the
        // flags.
        exit(kSvmExitExceptionDb);
        ASSERT_TRUE(svm->handleExit()) << write;
        EXPECT_EQ(vmcb.rflags & 0x300, 0x200u) << write;  // TF and IF as before
        EXPECT_EQ(static_cast<u32>(device.accessLock), 0u) << write;
        EXPECT_NE(nptTranslate(svm->nestedRoot(), kHighDevice + 0x24, kCpu), scratchFrame() + 0x24) << write;
        // The tables the step's page alone needed went back.
        EXPECT_EQ(hwPhysRead32(kPool + offsetof(MemPagePoolHeader, free)), freeBefore) << write;
        // A read costs one device access. A write costs two: the read that fills the page and the
        // write that delivers the stored value.
        ASSERT_EQ(device.seen.size(), write ? 2u : 1u) << write;
        EXPECT_FALSE(device.seen[0].write) << write;
        if (write) {
            EXPECT_TRUE(device.seen[1].write);
            EXPECT_EQ(device.seen[1].address, kHighDevice + 0x24);
            EXPECT_EQ(device.seen[1].value, 0x5566AABBu);
        }
    }
}

TEST_F(VmSvmHighMmioTest, AHighDeviceAccessRunningPastThePageEndIsNotHandled) {
    code({0x8B, 0x07});
    // Offset 0xFFE plus 4 bytes ends 2 bytes into the next page, where the region has ended. The
    // access is refused whole, before the device sees a part of it or its lock is taken.
    exit(kSvmExitNestedPageFault, 0x100000005ull, kHighDevice + 0xFFE);
    EXPECT_FALSE(svm->handleExit());
    EXPECT_TRUE(device.seen.empty());
    EXPECT_EQ(static_cast<u32>(device.accessLock), 0u);
}

TEST_F(VmSvmHighMmioTest, WithoutADeviceAboveFourGbAWriteIsSkippedAndAReadSeesTheZeroPage) {
    code({0x89, 0x07});
    exit(kSvmExitNestedPageFault, 0x100000007ull, kHighEmpty + 0x40);
    ASSERT_TRUE(svm->handleExit());
    EXPECT_EQ(vmcb.rip, kCode + 2);
    EXPECT_EQ(svm->counters().refusedPages, 1u);
    // A dropped write needs no mapping, so none may be left behind; with the zero page mapped
    // here, a later access would no longer exit.
    EXPECT_EQ(nptTranslate(svm->nestedRoot(), kHighEmpty, kCpu), kSlatNoTranslation);

    code({0x8B, 0x07});
    vmcb.rip = kCode;
    exit(kSvmExitNestedPageFault, 0x100000005ull, kHighEmpty + 0x40);
    ASSERT_TRUE(svm->handleExit());
    EXPECT_EQ(vmcb.rip, kCode);  // the read runs again on the zero page
    // A read cannot be dropped, as the instruction needs a value. The page of zeros is mapped at
    // the faulting address, and the repeated instruction finds it there.
    EXPECT_EQ(nptTranslate(svm->nestedRoot(), kHighEmpty + 0x40, kCpu), memVirtToPhys(vm->bus->mmio.zeroPage) + 0x40);
    EXPECT_TRUE(device.seen.empty());
}

// ---- refused reads and the table pool ----

// The nested tree in a pool of the given size in simulated memory.
class VmSvmRefusalTest : public VmSvmTest {
protected:
    static constexpr u32 kPool = 0x01000000;
    void usePool(u32 pages) {
        pagePoolSetWordResolver(simWord);
        ASSERT_TRUE(pagePoolInitBlock(kPool, pages * 0x1000));
        svm->attach(&vmcb, 0x700000, nullptr, msr.data(), kPool, pages * 0x1000);
        // Takes the root of the nested tree out of the pool, so a free count read after usePool
        // already excludes it. The fields below are set afterwards because this call fills them
        // from the CPU state.
        ASSERT_TRUE(svm->setUpVmcb());
        vmcb.cs = VmcbSegment{0x08, 0xC9B, 0xFFFFFFFF, 0};
        vmcb.ds = vmcb.es = vmcb.ss = VmcbSegment{0x10, 0xC93, 0xFFFFFFFF, 0};
        vmcb.cr0 = 0x11;
        vmcb.rflags = 0x202;
        code({0x8B, 0x07});  // mov eax, [edi]
    }
    void TearDown() override {
        VmSvmTest::TearDown();
        pagePoolSetWordResolver(nullptr);
    }
    u32 freePages() { return hwPhysRead32(kPool + offsetof(MemPagePoolHeader, free)); }
    bool refusedRead(u64 address) {
        // Each read starts at the same instruction, whatever the previous exit did to RIP.
        vmcb.rip = kCode;
        exit(kSvmExitNestedPageFault, 0x100000005ull, address);  // final translation, read, present
        return svm->handleExit();
    }
    u64 zero() { return memVirtToPhys(vm->bus->mmio.zeroPage); }

    std::vector<u8> msr = std::vector<u8>(kSvmMsrPermissionMapSize, 0);
};

TEST_F(VmSvmRefusalTest, RefusedReadsAllOverTheAddressSpaceHoldABoundedPartOfThePool) {
    // Each read lands in a new 512 GB and a new gigabyte: three table pages
    // to map the zero page there. A second read in the same 2 MB finds
    // those tables made, and must not keep them once both are old.
    usePool(64);
    // The baseline for both passes. What is missing from it later are the tables made for refused
    // reads.
    const u32 before = freePages();
    for (const u32 pagesPerRegion : {1u, 2u}) {
        SCOPED_TRACE(pagesPerRegion);
        constexpr u32 kRegions = 200;
        auto address = [&](u32 i) {
            // Steps of 512 GB plus 1 GB reach a new entry at the two upper levels each time. The
            // passes start at 8 GB and at 16 GB, so the second does not meet addresses of the
            // first, and 200 steps stay below the 48-bit limit.
            return 0x200000000ull * pagesPerRegion + i * (0x8000000000ull + 0x40000000ull) + 0x40;
        };
        const u64 refusedBefore = svm->counters().refusedPages;
        for (u32 i = 0; i < kRegions; ++i) {
            for (u32 p = 0; p < pagesPerRegion; ++p) {
                const u64 at = address(i) + p * 0x1000ull;
                ASSERT_TRUE(refusedRead(at)) << i;
                EXPECT_EQ(vmcb.rip, kCode) << i;  // the read runs again on the zero page
                EXPECT_EQ(nptTranslate(svm->nestedRoot(), at, kCpu), zero() + 0x40) << i;
            }
            // Three table pages for each remembered refusal is the ceiling, checked after every
            // region and not just at the end. Without it 200 regions would want up to 600 pages
            // from a pool of 64.
            ASSERT_LE(before - freePages(), kSlatRefusalSlots * 3) << i;
        }
        EXPECT_EQ(svm->counters().refusedPages - refusedBefore, kRegions * pagesPerRegion);
        // The oldest refusals gave their tables back; the newest keep theirs.
        EXPECT_EQ(nptTranslate(svm->nestedRoot(), address(0), kCpu), kSlatNoTranslation);
        EXPECT_EQ(nptTranslate(svm->nestedRoot(), address(kRegions - 1), kCpu), zero() + 0x40);
        EXPECT_EQ(vm->stopping, 0);
    }
}

TEST_F(VmSvmRefusalTest, ARefusedReadWithoutATablePageLeftIsNotHandledAndHaltsNoCpu) {
    usePool(4);  // the header, the root and one more page to take
    const u64 address = 0x300000000000ull + 0x40;
    bool handled = true;
    // A halt of the simulated CPU throws, so the absence of an exception shows that running out of
    // tables did not stop the host CPU.
    EXPECT_NO_THROW(handled = refusedRead(address));
    EXPECT_FALSE(handled);  // the exit is unhandled: the VM's stop path ends only this OS
    EXPECT_EQ(nptTranslate(svm->nestedRoot(), address, kCpu), kSlatNoTranslation);
}

// A device page below 4 GB: the decoder performs the access in place, and
// one that runs past the page's end hands the device only the bytes of its
// page; the rest goes to the next page (here the device's second page).
TEST_F(VmSvmHighMmioTest, ADeviceAccessAcrossAPageEndIsSplitAtTheEnd) {
    constexpr u32 kLowDevice = 0xFD000000;
    HighDevice low;
    vmmioDeviceInit(&low, &vm->bus->mmio);
    // The region covers two pages, so the second part of a split access finds the same device
    // again.
    ASSERT_TRUE(vmmioAddRegion(&low, kLowDevice, kLowDevice + 0x1FFF));
    ASSERT_TRUE(vmmioSetMapped(&low, true));
    struct Case {
        const char* what;
        std::vector<u8> bytes;
        u64 error;
        u32 offset;
        u64 rax;  // after the exit
        std::vector<HighDevice::Access> seen;
    };
    // Little-endian 0xCAFEBABE is BE BA FE CA. A dword at 0xFFD has three bytes in the first page,
    // sent as a word 0xBABE and a byte 0xFE, and the last byte 0xCA opens the next page. The split
    // read gets the low bytes 44 33 twice, which join to 0x33443344. The last row ends exactly at
    // the page's end and is not split.
    const Case cases[] = {
        {"mov [edi], ax",
         {0x66, 0x89, 0x07},
         0x100000007ull,
         0xFFF,
         0xCAFEBABE,
         {{true, kLowDevice + 0xFFF, 1, 0xBE}, {true, kLowDevice + 0x1000, 1, 0xBA}}},
        {"mov [edi], eax",
         {0x89, 0x07},
         0x100000007ull,
         0xFFD,
         0xCAFEBABE,
         {{true, kLowDevice + 0xFFD, 2, 0xBABE},
          {true, kLowDevice + 0xFFF, 1, 0xFE},
          {true, kLowDevice + 0x1000, 1, 0xCA}}},
        {"mov eax, [edi]",
         {0x8B, 0x07},
         0x100000005ull,
         0xFFE,
         0x33443344,
         {{false, kLowDevice + 0xFFE, 2, 0x11223344}, {false, kLowDevice + 0x1000, 2, 0x11223344}}},
        {"mov [edi], ax at the last word",
         {0x66, 0x89, 0x07},
         0x100000007ull,
         0xFFE,
         0xCAFEBABE,
         {{true, kLowDevice + 0xFFE, 2, 0xBABE}}},
    };
    vmmioSetDecoderOps(&kMmioDecoderOps);
    for (const Case& k : cases) {
        low.seen.clear();
        code(k.bytes);
        vmcb.rip = kCode;
        vmcb.rax = 0xCAFEBABE;
        // Below 4 GB the register can hold the address, so EDI and EXITINFO2 agree. The part
        // behind the page's end has no fault of its own and is reached from the operand's address.
        reg(kGuestRdi) = kLowDevice + k.offset;
        exit(kSvmExitNestedPageFault, k.error, kLowDevice + k.offset);
        ASSERT_TRUE(svm->handleExit()) << k.what;
        EXPECT_EQ(vmcb.rip, kCode + k.bytes.size()) << k.what;
        EXPECT_EQ(vmcb.rax, k.rax) << k.what;
        // No access is left half done: both parts are finished within the one exit, without a step
        // to wait for.
        EXPECT_TRUE(vmmioIdle(state)) << k.what;
        ASSERT_EQ(low.seen.size(), k.seen.size()) << k.what;
        for (size_t i = 0; i < k.seen.size(); ++i) {
            EXPECT_EQ(low.seen[i].write, k.seen[i].write) << k.what << " " << i;
            EXPECT_EQ(low.seen[i].address, k.seen[i].address) << k.what << " " << i;
            EXPECT_EQ(low.seen[i].size, k.seen[i].size) << k.what << " " << i;
            EXPECT_EQ(low.seen[i].value, k.seen[i].value) << k.what << " " << i;
        }
    }
    // The device is a local of this test, so it is taken off the bus before it goes out of scope.
    vmmioSetMapped(&low, false);
}

}  // namespace
