// The per-core runner with fake engines: the states of an OS context (0 new,
// 1 run, 2 helper machine idle, 3 waiting, 4 end), the excursion to the
// helper machine and back with the partner switches, the run results that
// end or continue the loop, the real-mode slice in the emulator, the
// command interrupt, the guest's first register state, and error 137.
#include "vm/core_context.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

#include "config/registry.h"
#include "cpu/descriptors.h"
#include "kernel/error.h"
#include "kernel/kit/page_pool.h"
#include "kernel/partition.h"
#include "os/os_mode.h"
#include "os/os_records.h"
#include "tests/sim/sim_machine.h"
#include "tests/unit/kit/kit_cpu.h"
#include "vm/vm_components.h"
#include "vm/vm_entry.h"
#include "vm/vm_host_space.h"
#include "vm/vm_os.h"
#include "vm/vm_vmx.h"
#include "vmm/vm_bus.h"
#include "vmm/vm_io_bus.h"

namespace {

using kittest::currentApicId;

constexpr u32 kAmd = 2;  // the CPU vendor code (cpu_ident.h clashes with the host-space headers)
constexpr u32 kCr0Pe = 1;

// ---- fake engines ----

struct EngineLog {
    std::vector<u32> script;  // results of the virtual CPU's runs, in order
    std::vector<u32> emulatorScript;
    u32 emulatorDefault = kCoreRunStopped;  // once the script is done
    bool emulatorHalts = false;             // the first emulator run meets a HLT
    std::vector<char> hardware;             // L: an engine left the hardware, R: it went back
    bool emulatorConsumesBudget = false;
    // The virtual-8086 monitor's results, then its default.
    std::vector<u32> monitorScript;
    u32 monitorDefault = kCoreRunStopped;
    u32 monitorRuns = 0;
    u32 runs = 0;
    u32 emulatorRuns = 0;
    std::vector<u64> emulatorBudgets;
    u32 made = 0;
    u32 destroyed = 0;
    bool amd = false;
    bool clearPeOnFirstRun = false;
    // The emulator's first run switches the guest to protected mode.
    bool emulatorEntersProtectedMode = false;
    // What each run of the virtual CPU found: the CPU's CR0 and CR3, the
    // host space of its state, and the virtual CPU the core's decoder is
    // bound to.
    std::vector<u32> cr0AtRun;
    std::vector<u32> cr3AtRun;
    std::vector<u64> spaceRootAtRun;  // ~0: no host space
    std::vector<GuestCpu*> boundAtRun;
    std::vector<void*> vcpus;
} gLog;

constexpr u8 kCpu = 2;

class FakeVcpu : public ExecEngine {
public:
    explicit FakeVcpu(EmuCpu* cpu) : ExecEngine(cpu) {}
    // What a switch did to the engine.
    void leaveHardware() override { gLog.hardware.push_back('L'); }
    void reenterHardware() override { gLog.hardware.push_back('R'); }
    u32 run(u64) override {
        const u32 n = gLog.runs++;
        gLog.cr0AtRun.push_back(sim().cr[0]);
        gLog.cr3AtRun.push_back(sim().cr[3]);
        const VmOsView* view = vmGetOsViewOfCpu(vmForCpu(kCpu), kCpu);
        const VmHostSpace* space = view->cpuState != nullptr ? view->cpuState->hostSpace : nullptr;
        gLog.spaceRootAtRun.push_back(space != nullptr ? space->root : ~0ull);
        const CoreContext* core = coreGet(kCpu);
        gLog.boundAtRun.push_back(core != nullptr ? core->decoder.boundCpu() : nullptr);
        if (n == 0 && gLog.clearPeOnFirstRun) cpu()->cr0 &= ~static_cast<u64>(kCr0Pe);
        return n < gLog.script.size() ? gLog.script[n] : kCoreRunStopped;
    }
};

class FakeEmulator : public ExecEngine {
public:
    explicit FakeEmulator(EmuCpu* cpu) : ExecEngine(cpu) {}
    u32 run(u64 budget) override {
        gLog.emulatorBudgets.push_back(budget);
        const u32 n = gLog.emulatorRuns++;
        if (gLog.emulatorConsumesBudget) cpu()->insnCount += budget;
        // The guest halts: a HLT's listeners decide, as the emulator's HLT has them.
        if (n == 0 && gLog.emulatorHalts) {
            u8 unused = 0;
            if (emuCallHandlers(&cpu()->haltHandlers, cpu(), &unused) == kEmuHandled) return kCoreRunStopped;
        }
        if (n == 0 && gLog.emulatorEntersProtectedMode) {
            cpu()->cr0 |= kCr0Pe;
            emuSetCpuMode(cpu(), kEmuModeProtected);
        }
        return n < gLog.emulatorScript.size() ? gLog.emulatorScript[n] : gLog.emulatorDefault;
    }
};

class FakeMonitor : public ExecEngine {
public:
    explicit FakeMonitor(EmuCpu* cpu) : ExecEngine(cpu) {}
    u32 run(u64) override {
        const u32 n = gLog.monitorRuns++;
        return n < gLog.monitorScript.size() ? gLog.monitorScript[n] : gLog.monitorDefault;
    }
};
ExecEngine* makeMonitor(EmuCpu* cpu, CoreContext*) { return new FakeMonitor(cpu); }

void* makeVcpu(EmuCpu* cpu, OsModeRecord*, CoreContext*, bool amd, ExecEngine** engine) {
    ++gLog.made;
    gLog.amd = amd;
    FakeVcpu* vcpu = new FakeVcpu(cpu);
    *engine = vcpu;
    gLog.vcpus.push_back(vcpu);
    return vcpu;
}
void destroyVcpu(void*, ExecEngine* engine) {
    ++gLog.destroyed;
    delete engine;
}
ExecEngine* makeEmulator(EmuCpu* cpu) { return new FakeEmulator(cpu); }

u32 gRestarts = 0;
std::vector<u32> gEvents;
void recordEvent(EmuCpu*, u32 event) { gEvents.push_back(event); }

// The VM with its pool only: the runner needs no devices.
bool poolOnly(VmOs* vm) {
    VmComponents* parts = nullptr;
    vmCreateContainer(&parts, 0);
    vm->components = parts;
    parts->pagePool = new PagePool;
    return pagePoolInitOwned(parts->pagePool, 16 * 0x1000) == 0;
}

// The transitions a context's listeners heard, as (from, to) states.
struct Heard {
    std::vector<std::pair<u32, u32>> transitions;
    void onTransition(CoreTransition* t) {
        transitions.emplace_back(static_cast<CoreStateNode*>(t->from->object)->state,
                                 static_cast<CoreStateNode*>(t->to->object)->state);
    }
};

class CoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim().reset();
        errReset();
        regRelease();
        ASSERT_TRUE(regCreate());
        partitionReset();
        coreResetForTests();
        const u8 ids[] = {kCpu};
        ASSERT_EQ(partitionBuildCpuTable(ids, 1, false), 0u);
        currentApicId = kCpu;
        gLog = EngineLog{};
        gRestarts = 0;
        gEvents.clear();
        hooks = CoreEngineHooks{};
        hooks.makeVirtualCpu = makeVcpu;
        hooks.destroyVirtualCpu = destroyVcpu;
        hooks.makeEmulator = makeEmulator;
        hooks.restartCpu = []() { ++gRestarts; };
        coreSetEngineHooks(&hooks);
        vmHooks = VmOsHooks{};
        vmHooks.assemble = poolOnly;
        vmHooks.disassemble = vmOsDisassemble;
        vmHooks.queueEvent = recordEvent;
        vmOsSetHooks(&vmHooks);
    }
    void TearDown() override {
        coreSetEngineHooks(nullptr);
        vmOsSetHooks(nullptr);
        coreResetForTests();
        partitionReset();
        regRelease();
    }

    // An OS on kCpu; mode byte 203 and 204 as given.
    // A one-CPU OS in protected mode with its VM and first state, whose
    // virtual CPU's one run leaves the guest in real mode; runToSlice makes
    // and runs it (up to the emulator's slice after the run), endVm tears
    // it down.
    EmuCpu* startVm(OsRecord* os, OsModeRecord* mode) {
        gLog.script = {13};
        gLog.clearPeOnFirstRun = true;
        mode->cr0 = kCr0Pe | 0x10;
        addOs(os, mode, 1, 0, kHardwareVirtSvmUsable);
        if (vmOsCreateForOs(os) == nullptr) return nullptr;
        sliceHolder = coreFindOsContext(1, kCpu);
        EmuCpu* cpu = &osContextOf(sliceHolder)->view->cpuState->emu;
        coreLoadFirstState(cpu, mode);
        return cpu;
    }
    CoreContext* runToSlice(OsRecord* os) {
        CoreContext* core = coreCreate(os);
        coreAddContext(core, sliceHolder);
        coreSwitchContext(core, core->current, sliceHolder);
        EXPECT_TRUE(coreStep(core));  // the virtual CPU
        EXPECT_TRUE(coreStep(core));  // its run, then the emulator's slice
        return core;
    }
    void endVm(CoreContext* core) {
        coreDestroy(core);
        coreEndContext(osContextOf(sliceHolder));
        refRelease(sliceHolder);
        EXPECT_NE(vmOsDestroy(1), 0u);
    }
    RefHolder* sliceHolder = nullptr;

    void addOs(OsRecord* os, OsModeRecord* mode, u32 number, u8 guestKind, u8 hardwareVirt) {
        os->osNumber = number;
        os->bootCpu = kCpu;
        os->virtualized = 1;
        os->modeRecord = mode;
        mode->guestKind = guestKind;
        mode->hardwareVirt = hardwareVirt;
        partitionAddOs(os);
        partitionCpuTable()[0].used = 1;
        ASSERT_EQ(partitionLinkCpu(os, &partitionCpuTable()[0]), 0u);
    }

    kittest::ThreadCpus cpus;
    CoreEngineHooks hooks{};
    VmOsHooks vmHooks{};
};

// ---- contexts served by one core, built by hand ----

struct ManualVm {
    OsRecord os{};
    OsModeRecord mode{};
    VmOs* vm = nullptr;
    RefHolder* holder = nullptr;
    Heard heard;

    void build(u32 number, u8 guestKind) {
        os.osNumber = number;
        os.bootCpu = kCpu;
        os.modeRecord = &mode;
        mode.guestKind = guestKind;
        mode.hardwareVirt = kHardwareVirtSvmUsable;
        vm = new VmOs;
        vm->os = &os;
        vm->views = new VmOsView[1];
        vm->viewCount = 1;
        vm->views[0].hostCpu = kCpu;
        vm->views[0].vm = vm;
        vm->views[0].cpuState = new VmCpuState;
        vm->views[0].cpuState->emu.cr0 = kCr0Pe;
        emuSetCpuMode(&vm->views[0].cpuState->emu, kEmuModeProtected);
        holder = refHolderCreate(osContextCreate(nullptr, &vm->views[0]));
        dlgRegister(osContextOf(holder)->listeners, &heard, &Heard::onTransition);
    }
    OsContext* context() const { return osContextOf(holder); }
    void destroy() {
        OsContext* c = context();
        if (c->engine != nullptr) destroyVcpu(c->virtualCpu, c->engine);
        c->engine = nullptr;
        refRelease(holder);
        delete vm->views[0].cpuState;
        delete vm;
    }
};

// A core serving os and helper, both past state 0: the OS runs, the helper
// idles.
CoreContext* coreServing(ManualVm* os, ManualVm* helper) {
    CoreContext* core = coreCreate(&os->os);
    core->running = 1;
    coreAddContext(core, os->holder);
    coreAddContext(core, helper->holder);
    coreSwitchContext(core, core->current, os->holder);
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(coreStep(core));
        EXPECT_EQ(coreSchedule(core), 1u);
    }
    return core;
}

TEST_F(CoreTest, NewContextGetsItsVirtualCpuAndStateChainByItsMode) {
    const struct {
        const char* name;
        u8 guestKind;
        u8 hardwareVirt;
        u32 state;
        bool made;
        bool amd;
    } cases[] = {
        {"AMD guest", 0, kHardwareVirtSvmUsable, kCoreStateRun, true, true},
        {"Intel guest", kGuestKindVmxUsable, 0, kCoreStateRun, true, false},
        {"helper machine", kGuestKindHelperMachine, kHardwareVirtSvmUsable | kHardwareVirtUnrestrictedGuest,
         kCoreStateBiosIdle, true, true},
        // Without unrestricted guest its BIOS code runs in the monitor and
        // the emulator, on either vendor.
        {"AMD helper machine without unrestricted guest", kGuestKindHelperMachine, kHardwareVirtSvmUsable,
         kCoreStateBiosIdle, false, true},
        {"Intel helper machine", kGuestKindHelperMachine | kGuestKindVmxUsable, kHardwareVirtUnrestrictedGuest,
         kCoreStateBiosIdle, true, false},
        {"Intel helper machine without unrestricted guest", kGuestKindHelperMachine | kGuestKindVmxUsable, 0,
         kCoreStateBiosIdle, false, false},
        {"no virtualization", 0, 0, kCoreStateRun, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gLog = EngineLog{};
        ManualVm a;
        a.build(1, c.guestKind);
        a.mode.hardwareVirt = c.hardwareVirt;
        CoreContext* core = coreCreate(&a.os);
        core->running = 1;
        coreAddContext(core, a.holder);
        coreSwitchContext(core, core->current, a.holder);
        ASSERT_TRUE(coreStep(core));
        EXPECT_EQ(coreStateValue(a.context()), c.state);
        EXPECT_EQ(gLog.made, c.made ? 1u : 0u);
        EXPECT_EQ(a.context()->engine != nullptr, c.made);
        if (c.made) EXPECT_EQ(gLog.amd, c.amd);
        EXPECT_EQ(core->longModeHost, c.amd ? 1u : 0u);
        // Every chain ends in an end node.
        CoreStateNode* next = static_cast<CoreStateNode*>(coreStateOf(a.context())->next->object);
        EXPECT_EQ(next->state, kCoreStateEnd);
        EXPECT_EQ(a.heard.transitions, (std::vector<std::pair<u32, u32>>{{kCoreStateNew, c.state}}));
        coreDestroy(core);
        a.destroy();
    }
}

TEST_F(CoreTest, ExcursionToTheHelperMachineAndBackSwitchesPartners) {
    ManualVm osVm, helper;
    osVm.build(1, 0);
    helper.build(100, kGuestKindHelperMachine);
    CoreContext* core = coreCreate(&osVm.os);
    core->running = 1;  // as in the run loop
    coreAddContext(core, osVm.holder);
    coreAddContext(core, helper.holder);
    coreSwitchContext(core, core->current, osVm.holder);

    // State 0 of both: the OS runs, the helper machine idles.
    ASSERT_TRUE(coreStep(core));
    ASSERT_EQ(coreSchedule(core), 1u);
    EXPECT_EQ(core->current, helper.holder);  // round the list: the next new context
    ASSERT_TRUE(coreStep(core));
    ASSERT_EQ(coreSchedule(core), 1u);
    EXPECT_EQ(core->current, osVm.holder);  // the helper machine idles: back to the runnable OS
    EXPECT_EQ(coreStateValue(helper.context()), kCoreStateBiosIdle);
    CoreStateNode* runNode = coreStateOf(osVm.context());

    // No partner: nothing changes.
    RefHolder* none = refHolderCreate(nullptr);
    EXPECT_EQ(coreStartExcursion(core, none, nullptr), 0u);
    EXPECT_EQ(osVm.context()->pending->object, nullptr);
    EXPECT_EQ(helper.context()->pending->object, nullptr);
    refRelease(none);

    int request = 0;
    RefHolder* bios = coreFindBiosContext(core);
    EXPECT_EQ(bios, helper.holder);
    EXPECT_EQ(coreStartExcursion(core, bios, &request), 1u);
    refRelease(bios);
    ASSERT_EQ(coreSchedule(core), 1u);
    EXPECT_EQ(core->current, helper.holder);
    EXPECT_EQ(coreStateValue(osVm.context()), kCoreStateExcursion);
    EXPECT_EQ(coreStateValue(helper.context()), kCoreStateRun);
    CoreStateNode* served = coreStateOf(helper.context());
    EXPECT_EQ(served->data, &request);
    EXPECT_EQ(served->partner, osVm.holder);
    EXPECT_EQ(coreStateOf(osVm.context())->partner, helper.holder);
    EXPECT_EQ(coreStateOf(osVm.context())->data, &request);

    // The helper machine is done: both go back to where they were.
    EXPECT_EQ(coreSwitchToBios(core), 1u);
    ASSERT_EQ(coreSchedule(core), 1u);
    EXPECT_EQ(core->current, osVm.holder);
    EXPECT_EQ(coreStateValue(osVm.context()), kCoreStateRun);
    EXPECT_EQ(coreStateOf(osVm.context()), runNode);
    EXPECT_EQ(coreStateValue(helper.context()), kCoreStateBiosIdle);

    EXPECT_EQ(osVm.heard.transitions, (std::vector<std::pair<u32, u32>>{{kCoreStateNew, kCoreStateRun},
                                                                        {kCoreStateRun, kCoreStateExcursion},
                                                                        {kCoreStateExcursion, kCoreStateRun}}));
    EXPECT_EQ(helper.heard.transitions, (std::vector<std::pair<u32, u32>>{{kCoreStateNew, kCoreStateBiosIdle},
                                                                          {kCoreStateBiosIdle, kCoreStateRun},
                                                                          {kCoreStateRun, kCoreStateBiosIdle}}));

    // A run node without a partner ends no excursion.
    EXPECT_EQ(coreSwitchToBios(core), 1u);
    EXPECT_EQ(osVm.context()->pending->object, nullptr);
    EXPECT_EQ(coreSwitchToPartner(core, 0), 0u);

    // The end of the run: both move to their end nodes.
    coreEndContext(osVm.context());
    coreEndContext(helper.context());
    EXPECT_EQ(coreStateValue(osVm.context()), kCoreStateEnd);
    EXPECT_EQ(coreStateValue(helper.context()), kCoreStateEnd);
    coreDestroy(core);
    osVm.destroy();
    helper.destroy();
}

// A port device of the served OS's bus: records what reaches it.
struct PortDevice {
    std::vector<u32> ports;
    void access(IoAccess* a) {
        ports.push_back(a->port);
        if (a->isRead != 0) a->value = 0x5A;
    }
};

TEST_F(CoreTest, HelperMachinePortCallIsServedOnThePartnersBusAndComesBack) {
    ManualVm osVm, helper;
    osVm.build(1, 0);
    helper.build(100, kGuestKindHelperMachine);
    std::vector<u8> bitmap(kVioBitmapBytes, 0);
    osVm.mode.ioBitmapMapping = bitmap.data();
    VmBus* bus = new VmBus;
    vioBusInit(&bus->io, osVm.vm, &osVm.os);
    osVm.vm->bus = bus;
    PortDevice device;
    IoTrapDesc desc{};
    desc.first = desc.last = 0x1F7;
    desc.handler = portHandlerBind(&device, &PortDevice::access);
    desc.owner = &device;
    ASSERT_TRUE(vioAddHandler(&bus->io, &desc));

    CoreContext* core = coreServing(&osVm, &helper);
    ASSERT_EQ(core->current, osVm.holder);
    IoAccess request{};
    request.port = 0x1F7;
    request.size = 1;
    request.isRead = 1;
    EXPECT_EQ(coreRunV86Call(core, &request), 0u);  // the OS's own run node has no partner
    EXPECT_TRUE(device.ports.empty());

    RefHolder* bios = coreFindBiosContext(core);
    ASSERT_EQ(coreStartExcursion(core, bios, nullptr), 1u);
    refRelease(bios);
    ASSERT_EQ(coreSchedule(core), 1u);
    ASSERT_EQ(core->current, helper.holder);
    core->inBiosMonitor = 1;
    EXPECT_EQ(coreRunV86Call(core, &request), 1u);
    EXPECT_EQ(device.ports, std::vector<u32>{0x1F7});
    EXPECT_EQ(request.value, 0x5Au);
    EXPECT_EQ(core->current, helper.holder);
    EXPECT_EQ(core->inBiosMonitor, 1u);

    coreDestroy(core);
    osVm.vm->bus = nullptr;
    delete bus;
    osVm.destroy();
    helper.destroy();
}

// A switch in the middle of a run (the guest's exit works in the helper
// machine's context) takes the guest's virtual CPU out of the hardware and
// back in once the switch returns; the helper has no virtual CPU here.
TEST_F(CoreTest, ASwitchWithinARunTakesTheVirtualCpuOutOfTheHardwareAndBack) {
    ManualVm osVm, helper;
    osVm.build(1, 0);
    helper.build(100, kGuestKindHelperMachine);
    CoreContext* core = coreServing(&osVm, &helper);
    ASSERT_NE(osVm.context()->engine, nullptr);
    ASSERT_EQ(helper.context()->engine, nullptr);
    gLog.hardware.clear();
    struct Seen {
        CoreContext* core;
        RefHolder* current = nullptr;
        std::vector<char> hardware;
    } seen{core};
    ASSERT_EQ(coreRunInContext(
                  core, helper.holder,
                  [](void* arg) {
                      Seen* s = static_cast<Seen*>(arg);
                      s->current = s->core->current;
                      s->hardware = gLog.hardware;
                  },
                  &seen),
              1u);
    EXPECT_EQ(seen.current, helper.holder);
    EXPECT_EQ(seen.hardware, std::vector<char>{'L'});
    EXPECT_EQ(gLog.hardware, (std::vector<char>{'L', 'R'}));
    EXPECT_EQ(core->current, osVm.holder);
    coreDestroy(core);
    osVm.destroy();
    helper.destroy();
}

// Switching into a context loads its host space: root, paging bits, EFER.LME;
// CR4.PCIDE stays only for a 4-level space on a core that uses PCIDs.
TEST_F(CoreTest, SwitchIntoAContextLoadsItsHostSpace) {
    constexpr u32 kPcide = 1u << 17;
    constexpr u32 kPae = 1u << 5;
    constexpr u32 kPse = 1u << 4;
    constexpr u32 kPg = 1u << 31;
    constexpr u64 kLme = 1ull << 8;
    const struct {
        const char* name;
        u32 type;
        u8 longMode;
        u8 pcid;
        bool pcide;
    } cases[] = {
        {"4-level with PCID", kVmHostFourLevel, 1, 1, true},
        {"4-level, PCID 0", kVmHostFourLevel, 1, 0, false},
        {"PAE with PCID", kVmHostPae, 0, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManualVm a;
        a.build(1, 0);
        VmHostSpace space;
        space.type = c.type;
        space.longMode = c.longMode;
        space.root = 0x5000;
        space.cr0 = kPg | kCr0Pe;
        space.cr4 = kPae;
        a.vm->views[0].cpuState->hostSpace = &space;
        CoreContext* core = coreCreate(&a.os);
        core->pcid = c.pcid;
        sim().cr[4] = kPcide | kPse;
        sim().efer = c.longMode != 0 ? 0 : kLme;
        coreAddContext(core, a.holder);
        ASSERT_EQ(coreSwitchContext(core, core->current, a.holder), 1u);
        EXPECT_EQ(sim().cr[3], 0x5000u);
        EXPECT_EQ((sim().cr[4] & kPcide) != 0, c.pcide);
        EXPECT_EQ(sim().cr[4] & (kPae | kPse), kPae);
        EXPECT_EQ(sim().cr[0] & (kPg | kCr0Pe), kPg | kCr0Pe);
        EXPECT_EQ((sim().efer & kLme) != 0, c.longMode != 0);
        coreDestroy(core);
        a.vm->views[0].cpuState->hostSpace = nullptr;
        a.destroy();
    }
}

// While the virtual-8086 monitor runs a guest's real-mode code, the
// monitor's own reads of guest memory (the guest's vectors and stack at one
// of its faults) reach pages the host space maps on demand: a missing page
// is mapped, not taken for a fatal fault of the hypervisor.
TEST_F(CoreTest, MissingPageOfTheMonitorsOwnWorkIsMappedByTheHostSpace) {
    constexpr u32 kPages = 16;
    void* block = std::aligned_alloc(0x1000, kPages * 0x1000);
    PagePool pool;
    ASSERT_EQ(pagePoolInit(&pool, block, kPages * 0x1000), kPages);
    const VmHostLayout layout = {nullptr, 0, 0, 0};
    VmHostSpace space;
    ASSERT_EQ(vmHostSpaceInit(&space, &pool, false, &layout), 0u);
    ManualVm a;
    a.build(1, 0);
    a.vm->views[0].cpuState->hostSpace = &space;
    CoreContext* core = coreCreate(&a.os);
    coreAddContext(core, a.holder);
    ASSERT_EQ(coreSwitchContext(core, core->current, a.holder), 1u);
    core->inBiosMonitor = 1;
    constexpr u32 kGuestPage = 0x0E9F0000;
    sim().cr[2] = kGuestPage + 0x123;
    InterruptFrame fault{};
    fault.vector = 14;
    fault.errorCode = 0;  // a read of a page not present, by the hypervisor
    fault.eflags = 0x2;
    EXPECT_EQ(corePageFaultHandler(&fault, static_cast<u32>(reinterpret_cast<uintptr_t>(core))), kHandlerHandled);
    GmmuPoolTables tables;
    EmuAccess access{};
    access.linear = kGuestPage;
    access.length = 1;
    ASSERT_EQ(gmmuWalk(&space.walker, &tables, &access, false), kGmmuOk);
    EXPECT_EQ(access.physical, kGuestPage);
    core->inBiosMonitor = 0;
    coreDestroy(core);
    a.vm->views[0].cpuState->hostSpace = nullptr;
    a.destroy();
    vmHostSpaceDestroy(&space);
    pagePoolDestroy(&pool);
    std::free(block);
}

TEST_F(CoreTest, AVirtualCpuTakesTheHostSpaceToLongModeAndBackToItsType) {
    constexpr u32 kPae = 1u << 5;
    constexpr u64 kLme = 1ull << 8;
    constexpr u64 kLma = 1ull << 10;
    ManualVm a;
    a.build(1, 0);
    PagePool pool;
    ASSERT_EQ(pagePoolInitOwned(&pool, 64 * 0x1000), 0u);
    VmHostSpace space;
    ASSERT_EQ(vmHostSpaceInit(&space, &pool, true, nullptr), 0u);
    CoreContext* core = coreCreate(&a.os);
    u32 previous = 0;
    // Without a host space of its own the CPU stays as it is.
    EXPECT_FALSE(coreSetHostPagingLong(core, &previous));
    a.vm->views[0].cpuState->hostSpace = &space;
    coreAddContext(core, a.holder);
    ASSERT_EQ(coreSwitchContext(core, core->current, a.holder), 1u);
    ASSERT_EQ(sim().efer & kLma, 0u);

    EXPECT_TRUE(coreSetHostPagingLong(core, &previous));
    EXPECT_EQ(previous, static_cast<u32>(kVmHostPae));
    EXPECT_EQ(space.type, static_cast<u32>(kVmHostFourLevel));
    EXPECT_EQ(sim().cr[3], static_cast<u32>(space.root));
    EXPECT_EQ(sim().efer & (kLme | kLma), kLme | kLma);

    coreSetHostPaging(core, previous);
    EXPECT_EQ(space.type, static_cast<u32>(kVmHostPae));
    EXPECT_EQ(sim().cr[3], static_cast<u32>(space.root));
    EXPECT_EQ(sim().cr[4] & kPae, kPae);
    EXPECT_EQ(sim().efer & (kLme | kLma), 0u);

    // The Intel virtual CPU's switch through the runner: only for the CPU
    // state whose space the core runs in; back converts a space the core is
    // not in without loading it.
    const VmVmxHostSwitch own = vmVmxCoreHostSwitch(a.vm->views[0].cpuState);
    ASSERT_TRUE(own.toLong(own.context, &previous));
    EXPECT_EQ(space.type, static_cast<u32>(kVmHostFourLevel));
    own.back(own.context, previous);
    EXPECT_EQ(space.type, static_cast<u32>(kVmHostPae));
    EXPECT_EQ(sim().efer & (kLme | kLma), 0u);
    VmCpuState other;
    VmHostSpace otherSpace;
    ASSERT_EQ(vmHostSpaceInit(&otherSpace, &pool, true, nullptr), 0u);
    ASSERT_EQ(vmHostSpaceSetType(&otherSpace, kVmHostFourLevel), 0u);
    other.hostSpace = &otherSpace;
    const VmVmxHostSwitch foreign = vmVmxCoreHostSwitch(&other);
    EXPECT_FALSE(foreign.toLong(foreign.context, &previous));
    EXPECT_EQ(space.type, static_cast<u32>(kVmHostPae));
    const u32 cr3 = sim().cr[3];
    foreign.back(foreign.context, kVmHostPae);
    EXPECT_EQ(otherSpace.type, static_cast<u32>(kVmHostPae));
    EXPECT_EQ(sim().cr[3], cr3);
    other.hostSpace = nullptr;
    vmHostSpaceDestroy(&otherSpace);

    coreDestroy(core);
    a.vm->views[0].cpuState->hostSpace = nullptr;
    vmHostSpaceDestroy(&space);
    pagePoolDestroy(&pool);
    a.destroy();
}

// Real mode without unrestricted guest runs in the virtual-8086 monitor;
// each instruction it leaves at IP is one emulator step, and whichever of
// them leaves the run ends it at once. A monitor that never ends gives the
// core back after its stretches. The helper machine on AMD-V without
// unrestricted guest has no virtual CPU: its code runs in emulator slices,
// in real and in protected mode, and its call goes on after each slice.
TEST_F(CoreTest, RealModeRunsInTheMonitorWithEmulatorStepsUntilARunEndsIt) {
    hooks.makeV86Monitor = makeMonitor;
    const u64 kStretches = kCoreMonitorStretches;
    const struct {
        const char* name;
        bool helper;
        bool protectedMode;
        std::vector<u32> monitorScript;
        u32 monitorDefault;
        std::vector<u32> emulatorScript;
        u32 emulatorDefault;
        bool runsOn;  // coreStep's result
        u64 monitorRuns;
        u64 emulatorRuns;
        u64 firstBudget;
    } cases[] = {
        {"an emulator step leaves the run",
         false,
         false,
         {0, 0},
         kCoreRunStopped,
         {0, kCoreRunLeave},
         kCoreRunStopped,
         true,
         2,
         2,
         1},
        {"the monitor leaves the run",
         false,
         false,
         {kCoreRunLeave},
         kCoreRunStopped,
         {},
         kCoreRunStopped,
         true,
         1,
         0,
         0},
        {"the monitor never ends", false, false, {}, 0, {}, 0, true, kStretches, kStretches, 1},
        {"helper machine in real mode", true, false, {}, kCoreRunStopped, {}, 0, true, 0, 1, kCoreEmulatorSlice},
        {"helper machine in protected mode", true, true, {}, kCoreRunStopped, {}, 0, true, 0, 1, kCoreEmulatorSlice},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gLog = EngineLog{};
        gLog.monitorScript = c.monitorScript;
        gLog.monitorDefault = c.monitorDefault;
        gLog.emulatorScript = c.emulatorScript;
        gLog.emulatorDefault = c.emulatorDefault;
        gLog.emulatorConsumesBudget = c.helper;
        ManualVm guest, helper;
        guest.build(1, 0);
        helper.build(kOsHelperMachine, kGuestKindHelperMachine);
        ManualVm& runner = c.helper ? helper : guest;
        // The helper's code is emulated when the VM keeps no monitor.
        if (c.helper) runner.vm->virtual8086 = 0;
        EmuCpu* cpu = &runner.vm->views[0].cpuState->emu;
        cpu->cr0 = c.protectedMode ? kCr0Pe : 0;
        emuSetCpuMode(cpu, c.protectedMode ? kEmuModeProtected : kEmuModeReal);
        CoreContext* core = coreServing(&guest, &helper);
        ASSERT_EQ(core->current, guest.holder);
        EXPECT_EQ(gLog.made, 1u) << "the guest's virtual CPU alone";
        if (c.helper) {
            RefHolder* bios = coreFindBiosContext(core);
            ASSERT_EQ(coreStartExcursion(core, bios, nullptr), 1u);
            refRelease(bios);
            ASSERT_EQ(coreSchedule(core), 1u);
            ASSERT_EQ(core->current, helper.holder);
        }
        EXPECT_EQ(coreStep(core), c.runsOn);
        EXPECT_EQ(gLog.monitorRuns, c.monitorRuns);
        EXPECT_EQ(gLog.emulatorRuns, c.emulatorRuns);
        if (c.emulatorRuns != 0) EXPECT_EQ(gLog.emulatorBudgets.front(), c.firstBudget);
        EXPECT_EQ(gLog.runs, 0u) << "no virtual CPU ran";
        EXPECT_EQ(static_cast<u32>(runner.vm->stopping), 0u);
        if (c.helper) {
            EXPECT_EQ(coreStateValue(helper.context()), kCoreStateRun) << "the call goes on";
            EXPECT_EQ(helper.context()->emulatedInsns, kCoreEmulatorSlice);
        }
        coreDestroy(core);
        guest.destroy();
        helper.destroy();
    }
}

TEST_F(CoreTest, WaitContextMovesAlongNextLinksButNotIntoTheEnd) {
    ManualVm a;
    a.build(1, 0);
    CoreContext* core = coreCreate(&a.os);
    core->running = 1;
    coreAddContext(core, a.holder);
    coreSwitchContext(core, core->current, a.holder);
    ASSERT_TRUE(coreStep(core));  // run node, next = end
    // An excursion node over the run node, applied without a partner switch.
    RefHolder* partner = refHolderCreate(nullptr);
    coreSetPending(a.context(), coreMakeState(kCoreStateExcursion, nullptr, a.context()->state, partner));
    ASSERT_TRUE(coreApplyPending(a.context()));
    EXPECT_EQ(coreStateValue(a.context()), kCoreStateExcursion);
    RefHolder* other = refHolderCreate(nullptr);
    EXPECT_EQ(coreWaitContext(core, other), other);  // holds no context: itself
    refRelease(other);
    EXPECT_EQ(coreStateValue(a.context()), kCoreStateRun);  // stopped before the end node
    RefHolder* at = coreWaitContext(core, a.holder);
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(static_cast<CoreStateNode*>(at->object)->state, kCoreStateEnd);
    refRelease(at);
    coreDestroy(core);
    a.destroy();
}

TEST_F(CoreTest, SecondCoreContextOnOneCpuStopsWithError137) {
    OsRecord os{};
    CoreContext* core = coreCreate(&os);
    EXPECT_EQ(coreGet(kCpu), core);
    EXPECT_EQ(coreGet(0xFF), core);
    EXPECT_THROW(coreCreate(&os), SimHalted);
    EXPECT_NE(errInHistory(kErrCoreTwice), 0u);
    EXPECT_EQ(coreGet(kCpu), core);
    coreDestroy(core);
    EXPECT_EQ(coreGet(kCpu), nullptr);
}

// The boot CPU's entry: the VM is built, its context runs the fake virtual
// CPU until a run ends it, and the VM is torn down and the CPU restarted.
// The guest-state interface of a fake virtual CPU: only its address is
// compared.
GuestCpu* guestCpuOf(void* virtualCpu) { return reinterpret_cast<GuestCpu*>(static_cast<u8*>(virtualCpu) + 1); }

struct RestartState {
    DescriptorPointer gdt, idt;
} gRestart;

TEST_F(CoreTest, VirtualCpuRunsInItsHostSpaceWithTheDecoderBoundAndTheCpuRestartsFromTheStartState) {
    constexpr u32 kPg = 1u << 31;
    hooks.guestCpuOf = guestCpuOf;
    hooks.restartCpu = []() {
        ++gRestarts;
        gRestart = RestartState{sim().gdt, sim().idt};
    };
    sim().idt = DescriptorPointer{0x7FF, 0x50000};
    gLog.script = {kCoreRunLeave, kCoreRunLeave, kCoreRunStopped};
    OsRecord os{};
    OsModeRecord mode{};
    mode.cr0 = kCr0Pe | 0x10;
    addOs(&os, &mode, 1, 0, kHardwareVirtSvmUsable);
    coreRunVirtualizedOs(&os, kCpu);
    ASSERT_EQ(gLog.runs, 3u);
    ASSERT_EQ(gLog.vcpus.size(), 1u);
    for (u32 i = 0; i < gLog.runs; ++i) {
        SCOPED_TRACE(i);
        ASSERT_NE(gLog.spaceRootAtRun[i], ~0ull) << "the CPU state has a host space";
        EXPECT_EQ(gLog.cr3AtRun[i], gLog.spaceRootAtRun[i]);
        EXPECT_NE(gLog.cr0AtRun[i] & kPg, 0u);
        EXPECT_EQ(gLog.boundAtRun[i], guestCpuOf(gLog.vcpus[0]));
    }
    EXPECT_EQ(sim().cr[0] & kPg, 0u) << "the hypervisor's flat state again";
    EXPECT_EQ(gRestarts, 1u);
    EXPECT_EQ(gRestart.idt.limit, 0u);
    EXPECT_EQ(gRestart.idt.base, 0u);
    EXPECT_EQ(gRestart.gdt.limit, 23u);
    EXPECT_EQ(gRestart.gdt.base, static_cast<u32>(reinterpret_cast<uintptr_t>(cpuStartGdt)));
}

TEST_F(CoreTest, BootCpuEntryRunsUntilARunEndsTheLoopThenTearsDown) {
    const struct {
        const char* name;
        std::vector<u32> script;
        u32 runs;
    } cases[] = {
        {"stopped at once", {kCoreRunStopped}, 1},
        {"leave and event 20 continue", {kCoreRunLeave, kCoreRunEnded, kCoreRunLeave, kCoreRunStopped}, 4},
        {"another result in protected mode ends", {kCoreRunLeave, 13}, 2},
        {"not started in protected mode ends", {kCoreRunNotStarted}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gLog = EngineLog{};
        gLog.script = c.script;
        gRestarts = 0;
        OsRecord os{};
        OsModeRecord mode{};
        mode.cr0 = kCr0Pe | 0x10;
        addOs(&os, &mode, 1, 0, kHardwareVirtSvmUsable);
        coreRunVirtualizedOs(&os, kCpu);
        EXPECT_EQ(gLog.runs, c.runs);
        EXPECT_EQ(gLog.made, 1u);
        EXPECT_EQ(gLog.destroyed, 1u);
        EXPECT_EQ(gLog.emulatorRuns, 0u);
        EXPECT_EQ(gRestarts, 1u);
        EXPECT_EQ(vmFindEntry(1), nullptr);
        EXPECT_EQ(coreGet(kCpu), nullptr);
        partitionReset();
        const u8 ids[] = {kCpu};
        ASSERT_EQ(partitionBuildCpuTable(ids, 1, false), 0u);
    }
}

// A VM refused while it is built is torn down and its OS halted, so that the
// life cycle does not boot it straight into the same refusal.
TEST_F(CoreTest, RefusedVmIsTornDownAndItsOsHalted) {
    struct Part : KitObject {};
    VmComponentMakers makers{};
    for (VmMakeFn& make : makers.make)
        make = [](VmOs*, VmComponents*, u32, KitObject** out) -> u32 {
            *out = new Part;
            return 0;
        };
    makers.make[kVmcSmbios] = nullptr;
    makers.cpuVendor = []() -> u32 { return kAmd; };
    vmSetComponentMakers(&makers);
    vmHooks.assemble = vmOsAssemble;
    std::vector<u8> work(8 * 0x1000 + 0x1000);
    OsRecord os{};
    OsModeRecord mode{};
    mode.vmWorkArea = static_cast<u32>(reinterpret_cast<uintptr_t>(work.data()));
    mode.vmWorkAreaSize = static_cast<u32>(work.size());
    addOs(&os, &mode, 1, 0, kHardwareVirtSvmUsable);
    regWriteDword("/_CORE/02", "_OS_cmd", 0);
    EXPECT_THROW(coreRunVirtualizedOs(&os, kCpu), SimHalted);
    vmSetComponentMakers(nullptr);
    u32 obs = 0, command = 0;
    regReadDword("/_CORE/02", kVmObsKey, &obs);
    regReadDword("/_CORE/02", "_OS_cmd", &command);
    EXPECT_EQ(obs, kVmObsStopped);
    EXPECT_EQ(command, 2u);  // halt
    EXPECT_EQ(gLog.made, 0u);
    EXPECT_EQ(gRestarts, 0u);
    EXPECT_EQ(vmFindEntry(1), nullptr);
    EXPECT_EQ(coreGet(kCpu), nullptr);
}

// A virtual CPU refused when it is made stops its VM; a guest that starts in real mode is then not run in
// the monitor or the emulator either. The VM is torn down and its OS halted,
// as one refused while it was built.
TEST_F(CoreTest, RefusedVirtualCpuRunsNoneOfItsGuestInTheEmulator) {
    hooks.makeVirtualCpu = [](EmuCpu*, OsModeRecord*, CoreContext*, bool, ExecEngine** engine) -> void* {
        ++gLog.made;
        *engine = nullptr;
        vmOsObsStop(vmForCpu(kCpu));
        return nullptr;
    };
    gLog.emulatorScript = {kCoreRunLeave, kCoreRunLeave, kCoreRunStopped};
    OsRecord os{};
    OsModeRecord mode{};
    mode.cr0 = 0x10;  // a BIOS guest's real-mode start
    addOs(&os, &mode, 1, 0, kHardwareVirtSvmUsable);
    regWriteDword("/_CORE/02", "_OS_cmd", 0);
    EXPECT_THROW(coreRunVirtualizedOs(&os, kCpu), SimHalted);
    u32 obs = 0, command = 0;
    regReadDword("/_CORE/02", kVmObsKey, &obs);
    regReadDword("/_CORE/02", "_OS_cmd", &command);
    EXPECT_EQ(obs, kVmObsStopped);
    EXPECT_EQ(command, 2u);  // halt
    EXPECT_EQ(gLog.made, 1u);
    EXPECT_EQ(gLog.emulatorRuns, 0u);
    EXPECT_EQ(gLog.runs, 0u);
    EXPECT_EQ(vmFindEntry(1), nullptr);
    EXPECT_EQ(coreGet(kCpu), nullptr);
    EXPECT_EQ(gRestarts, 0u);
}

// The helper machine shares the CPU of the OS it serves: its virtual CPU
// refused does not halt that OS, which boots again after its end.
TEST_F(CoreTest, ARefusedHelperMachineDoesNotHaltTheOsItServes) {
    hooks.makeVirtualCpu = [](EmuCpu* cpu, OsModeRecord* mode, CoreContext* core, bool amd,
                              ExecEngine** engine) -> void* {
        if ((mode->guestKind & kGuestKindHelperMachine) == 0) return makeVcpu(cpu, mode, core, amd, engine);
        *engine = nullptr;
        return nullptr;
    };
    gLog.script = {kCoreRunStopped};
    gRestarts = 0;
    OsRecord os{}, helper{};
    OsModeRecord mode{}, helperMode{};
    mode.cr0 = kCr0Pe | 0x10;
    helperMode.cr0 = 0x10;
    addOs(&os, &mode, 1, 0, kHardwareVirtSvmUsable);
    addOs(&helper, &helperMode, kOsHelperMachine, kGuestKindHelperMachine, kHardwareVirtSvmUsable);
    os.next = &helper;
    regWriteDword("/_CORE/02", "_OS_cmd", 0);
    coreRunVirtualizedOs(&os, kCpu);
    u32 command = 0;
    regReadDword("/_CORE/02", "_OS_cmd", &command);
    EXPECT_NE(command, 2u);  // not halted
    EXPECT_EQ(gLog.runs, 1u);
    EXPECT_EQ(gRestarts, 1u);
    EXPECT_EQ(vmFindEntry(1), nullptr);
    EXPECT_EQ(vmFindEntry(kOsHelperMachine), nullptr);
    EXPECT_EQ(coreGet(kCpu), nullptr);
}

// Another CPU of the OS joins the VM the boot CPU built: it starts at the
// view's start vector, runs until its run ends, leaves its context at the
// end and gives its VM state back.
TEST_F(CoreTest, OtherCpuJoinsTheVmAtItsStartVectorAndLeavesItsContextAtTheEnd) {
    constexpr u8 kOther = 3;
    partitionReset();
    const u8 ids[] = {kCpu, kOther};
    ASSERT_EQ(partitionBuildCpuTable(ids, 2, false), 0u);
    OsRecord os{};
    OsModeRecord mode{};
    addOs(&os, &mode, 1, 0, kHardwareVirtSvmUsable);
    partitionCpuTable()[1].used = 1;
    ASSERT_EQ(partitionLinkCpu(&os, &partitionCpuTable()[1]), 0u);

    coreRunLoop(&os, kOther);  // no VM yet: nothing to join
    EXPECT_EQ(gLog.made, 0u);
    EXPECT_EQ(coreGet(kOther), nullptr);

    ASSERT_NE(vmOsCreateForOs(&os), nullptr);
    VmOs* vm = vmFindEntry(1)->vm;
    ASSERT_EQ(vm->viewCount, 2u);
    VmOsView* view = &vm->views[1];
    EXPECT_EQ(view->cpuState, nullptr);
    view->startVector = 0x9A;
    RefHolder* holder = coreFindOsContext(1, kOther);
    gLog.emulatorScript = {kCoreRunStopped};
    currentApicId = kOther;
    coreRunLoop(&os, kOther);
    currentApicId = kCpu;
    // Real mode at the start vector: the emulator ran it; no virtual CPU run.
    EXPECT_EQ(gLog.made, 1u);
    EXPECT_EQ(gLog.emulatorRuns, 1u);
    EXPECT_EQ(gLog.runs, 0u);
    EXPECT_EQ(gLog.destroyed, 1u);
    EXPECT_EQ(coreStateValue(osContextOf(holder)), kCoreStateEnd);
    EXPECT_EQ(view->cpuState, nullptr);
    EXPECT_EQ(coreGet(kOther), nullptr);
    refRelease(holder);
    RefHolder* boot = coreFindOsContext(1, kCpu);
    coreEndContext(osContextOf(boot));
    refRelease(boot);
    EXPECT_NE(vmOsDestroy(1), 0u);
}

// The VM's teardown, checked: every CPU state has gone before it, and the
// free pages of its pool (each state's host space gives its pages back once,
// never twice).
struct TeardownCheck {
    std::vector<u32> freePages;
    u32 statesLeft = 0;
} gTeardown;

void checkedDisassemble(VmOs* vm) {
    for (u32 i = 0; i < vm->viewCount; ++i)
        if (vm->views[i].cpuState != nullptr) ++gTeardown.statesLeft;
    VmComponents* parts = vmComponents(vm);
    PagePool* pool = parts != nullptr ? parts->pagePool : nullptr;
    gTeardown.freePages.push_back(pool != nullptr ? pagePoolCount(pool) : 0);
    vmOsDisassemble(vm);
}

// A power-off of a two-CPU VM: the other CPU's runner ends and gives back
// its state on its own thread while the boot CPU destroys the VM. Each state
// is released once, by one of them, however the two interleave.
TEST_F(CoreTest, OtherCpuEndingWhileTheBootCpuDestroysTheVmReleasesItsStateOnce) {
    constexpr u8 kOther = 3;
    constexpr u32 kRounds = 1000;
    partitionReset();
    const u8 ids[] = {kCpu, kOther};
    ASSERT_EQ(partitionBuildCpuTable(ids, 2, false), 0u);
    OsRecord os{};
    OsModeRecord mode{};
    addOs(&os, &mode, 1, 0, kHardwareVirtSvmUsable);
    partitionCpuTable()[1].used = 1;
    ASSERT_EQ(partitionLinkCpu(&os, &partitionCpuTable()[1]), 0u);
    vmHooks.disassemble = checkedDisassemble;
    gTeardown = TeardownCheck{};
    // The destruction's poll waits on the time-stamp counter, not on ports.
    cpuSetTscFrequency(1000);
    // Round 0 one after the other: the other CPU ends before the boot CPU
    // destroys, which gives the free pages every round must leave.
    for (u32 round = 0; round < kRounds; ++round) {
        ASSERT_NE(vmOsCreateForOs(&os), nullptr);
        RefHolder* other = coreFindOsContext(1, kOther);
        ASSERT_NE(osContextOf(other), nullptr);
        std::thread cpu([&os] {
            currentApicId = kOther;
            coreRunLoop(&os, kOther);
        });
        if (round == 0) cpu.join();
        // The guest powers off once its other CPU runs.
        while (coreStateValue(osContextOf(other)) == kCoreStateNew) std::this_thread::yield();
        RefHolder* boot = coreFindOsContext(1, kCpu);
        vmEntryCpuStateRelease(boot);
        coreEndContext(osContextOf(boot));
        refRelease(boot);
        EXPECT_NE(vmOsDestroy(1), 0u);
        if (cpu.joinable()) cpu.join();
        EXPECT_EQ(coreStateValue(osContextOf(other)), kCoreStateEnd);
        refRelease(other);
    }
    EXPECT_EQ(gTeardown.statesLeft, 0u);
    ASSERT_EQ(gTeardown.freePages.size(), kRounds);
    EXPECT_EQ(gTeardown.freePages, std::vector<u32>(kRounds, gTeardown.freePages[0]));
    EXPECT_EQ(vmEntryCount(), 0u);
    cpuSetTscFrequency(0);
}

TEST_F(CoreTest, GuestLeftInRealModeRunsASliceInTheEmulatorWithRealModeSegments) {
    OsRecord os{};
    OsModeRecord mode{};
    EmuCpu* cpu = startVm(&os, &mode);
    gLog.emulatorScript = {kCoreRunLeave, kCoreRunStopped};
    ASSERT_NE(cpu, nullptr);
    cpu->ds.base = 0x12340;
    cpu->es.base = 0xB8000;
    cpu->ss.base = 0x7000;
    CoreContext* core = runToSlice(&os);
    EXPECT_EQ(gLog.emulatorBudgets, (std::vector<u64>{kCoreEmulatorSlice}));
    EXPECT_EQ(cpu->ds.selector, 0x1234u);
    EXPECT_EQ(cpu->es.selector, 0xB800u);
    EXPECT_EQ(cpu->ss.selector, 0x700u);
    EXPECT_EQ(cpu->ds.base, 0x12340u);
    EXPECT_EQ(emuGetCpuMode(cpu), static_cast<u32>(kEmuModeReal));
    // Real mode from now on: the emulator runs the guest, up to its end.
    EXPECT_FALSE(coreStep(core));
    EXPECT_EQ(gLog.emulatorBudgets, (std::vector<u64>{kCoreEmulatorSlice, kCoreEmulatorRun}));
    EXPECT_EQ(gLog.runs, 1u);
    endVm(core);
    EXPECT_EQ(vmOsDestroy(1), 0u);
}

// A slice that ends with the guest in protected mode (it set PE and jumped
// far) keeps the segments it loaded there: made "real" again, their
// selectors would name descriptors of the guest's GDT at random.
TEST_F(CoreTest, ASliceThatEndsInProtectedModeKeepsTheSegmentsTheGuestLoaded) {
    gLog.emulatorEntersProtectedMode = true;
    gLog.emulatorScript = {kCoreRunLeave};
    OsRecord os{};
    OsModeRecord mode{};
    EmuCpu* cpu = startVm(&os, &mode);
    ASSERT_NE(cpu, nullptr);
    cpu->ss.selector = 0x18;
    cpu->ss.base = 0x7000;
    CoreContext* core = runToSlice(&os);
    EXPECT_EQ(cpu->ss.selector, 0x18u);
    EXPECT_EQ(cpu->ss.base, 0x7000u);
    EXPECT_EQ(gLog.emulatorBudgets, (std::vector<u64>{kCoreEmulatorSlice}));
    endVm(core);
}

// A slice that used its budget in real mode (its last step a jump, a CS
// load or nothing) is not a fault: the guest runs on at the next pass.
TEST_F(CoreTest, ASliceThatUsesItsBudgetInRealModeLeavesTheGuestRunning) {
    for (const u32 last : {u32{kEmuEvNone}, u32{kEmuEvJump}, u32{kEmuEvCsLoaded}}) {
        gLog = EngineLog{};
        OsRecord os{};
        OsModeRecord mode{};
        EmuCpu* cpu = startVm(&os, &mode);
        ASSERT_NE(cpu, nullptr);
        gLog.emulatorScript = {last};
        CoreContext* core = runToSlice(&os);
        EXPECT_EQ(vmFindEntry(1)->vm->stopping, 0) << last;
        EXPECT_EQ(emuGetCpuMode(cpu), static_cast<u32>(kEmuModeReal)) << last;
        endVm(core);
        partitionReset();
        const u8 ids[] = {kCpu};
        ASSERT_EQ(partitionBuildCpuTable(ids, 1, false), 0u);
    }
}

// A HLT the emulator meets in the guest's real mode: with interrupts off
// the guest has given up and its OS stops, as at its virtual CPU's halt
// exit; with them on it runs on to its next interrupt.
TEST_F(CoreTest, AHaltWithInterruptsOffInTheEmulatorStopsTheOs) {
    for (const bool interruptsOn : {false, true}) {
        SCOPED_TRACE(interruptsOn ? "interrupts on" : "interrupts off");
        gLog = EngineLog{};
        OsRecord os{};
        OsModeRecord mode{};
        EmuCpu* cpu = startVm(&os, &mode);
        ASSERT_NE(cpu, nullptr);
        gLog.emulatorHalts = true;
        gLog.emulatorScript = {kEmuEvNone};
        cpu->eflags = interruptsOn ? cpu->eflags | kFlagsIf : cpu->eflags & ~kFlagsIf;
        CoreContext* core = coreCreate(&os);
        coreAddContext(core, sliceHolder);
        coreSwitchContext(core, core->current, sliceHolder);
        EXPECT_TRUE(coreStep(core));
        EXPECT_EQ(coreStep(core), interruptsOn);
        EXPECT_EQ(vmFindEntry(1)->vm->stopping != 0, !interruptsOn);
        EXPECT_EQ(gLog.emulatorRuns, 1u);
        endVm(core);
        partitionReset();
        const u8 ids[] = {kCpu};
        ASSERT_EQ(partitionBuildCpuTable(ids, 1, false), 0u);
    }
}

TEST_F(CoreTest, CommandInterruptStopsTheVmOnHaltAndReset) {
    const struct {
        u32 command;
        bool stops;
    } cases[] = {{0, false}, {1, false}, {2, true}, {3, false}, {4, false}, {5, true}};
    OsRecord os{};
    OsModeRecord mode{};
    addOs(&os, &mode, 1, 0, kHardwareVirtSvmUsable);
    VmEntry* entry = vmOsCreateForOs(&os);
    ASSERT_NE(entry, nullptr);
    RefHolder* holder = coreFindOsContext(1, kCpu);
    CoreContext* core = coreCreate(&os);
    coreAddContext(core, holder);
    coreSwitchContext(core, core->current, holder);
    const u32 argument = static_cast<u32>(reinterpret_cast<uintptr_t>(core));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        gEvents.clear();
        entry->vm->stopping = 0;
        regWriteDword("/_CORE/02", kVmObsKey, 0);
        regWriteDword("/_CORE/02", "_OS_cmd", c.command);
        coreCmdIpiHandler(nullptr, argument);
        u32 obs = 0;
        regReadDword("/_CORE/02", kVmObsKey, &obs);
        EXPECT_EQ(obs, c.stops ? kVmObsStoppedAlt : 0u);
        EXPECT_EQ(gEvents, c.stops ? std::vector<u32>{kCoreRunStopped} : std::vector<u32>{});
    }
    regDeleteKey("/_CORE/02", "_OS_cmd");
    EXPECT_THROW(coreCmdIpiHandler(nullptr, argument), SimHalted);
    coreDestroy(core);
    refRelease(holder);
    vmOsDestroy(1);
}

TEST_F(CoreTest, FirstGuestStateComesFromTheModeRecord) {
    OsModeRecord mode{};
    mode.cr0 = 0x10;
    mode.cs = 0xF000;
    mode.ds = 0x1000;
    mode.ss = 0x2000;
    mode.eip = 0xFFF0;
    mode.eax = 0x2BADB002;
    mode.ebx = 0x9000;
    mode.esp = 0x7C00;
    EmuCpu cpu{};
    cpu.cr0 = kCr0Pe;  // the value before: PE changes
    coreLoadFirstState(&cpu, &mode);
    EXPECT_EQ(cpu.cr0, 0x10u);
    EXPECT_EQ(cpu.cs.base, 0xF0000u);
    EXPECT_EQ(cpu.ds.base, 0x10000u);
    EXPECT_EQ(cpu.ss.base, 0x20000u);
    EXPECT_EQ(cpu.rip(), 0xFFF0u);
    EXPECT_EQ(cpu.gpr(kGuestRax), 0x2BADB002u);
    EXPECT_EQ(cpu.gpr(kGuestRbx), 0x9000u);
    EXPECT_EQ(cpu.gpr(kGuestRsp), 0x7C00u);
    std::vector<u32> events;
    for (u32 e; (e = emuDequeueEvent(&cpu.eventRing)) != kEmuEvNone;) events.push_back(e);
    EXPECT_EQ(events, (std::vector<u32>{kEmuEvPeChanged, kEmuEvCsLoaded}));

    EmuCpu other{};
    coreLoadStartupState(&other, 0x9A);
    EXPECT_EQ(other.cs.selector, 0x9A00u);
    EXPECT_EQ(other.cs.base, 0x9A000u);
    EXPECT_EQ(other.rip(), 0u);
    EXPECT_EQ(other.cr0, 16u);
    EXPECT_EQ(other.idtr.limit, 1023u);
}

}  // namespace
