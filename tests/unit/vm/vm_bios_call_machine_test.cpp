// The BIOS-call machine a guest's virtual BIOS forwards to: the helper
// machine's context on the guest's core, when it may run a call; a frame
// loaded into the helper and the excursion to it; the return trap that
// hands the registers back and brings the guest back; the bounce buffer.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "config/bios_presence.h"
#include "config/registry.h"
#include "emu/emu_cpu.h"
#include "emu/emu_engine.h"
#include "emu/emu_insn.h"
#include "kernel/cpu.h"
#include "kernel/error.h"
#include "kernel/hw.h"
#include "kernel/partition.h"
#include "memory/guest_memory.h"
#include "memory/memmap.h"
#include "os/os_mode.h"
#include "os/os_records.h"
#include "tests/sim/sim_machine.h"
#include "tests/unit/kit/kit_cpu.h"
#include "vm/core_context.h"
#include "vm/vm_components.h"
#include "vm/vm_os.h"
#include "vm/vm_vbios_host.h"

namespace {

using kittest::currentApicId;

constexpr u8 kCpu = 2;
// The helper's stack page ends at 0x87000, where the bounce buffer begins, so DS = 0x8700 in a
// forwarded frame addresses that buffer.
constexpr u32 kStackBase = 0x86000;  // the trap at 0x86FFB
constexpr u32 kBounce = 0x87000;
constexpr u32 kBounceSize = 8192;
constexpr u64 kMemoryEnd = 0x1000000;
constexpr u32 kHandler = 0x10000;  // INT 13h at 1000:0000

// What a run of a virtual CPU does; by default it stops at once.
std::function<u32()> gRun;

// The engine holds no script of its own: it asks gRun at each run, so a case can change what the
// virtual CPU does long after SetUp has created it. With gRun empty the run stops at once.
class IdleVcpu : public ExecEngine {
public:
    explicit IdleVcpu(EmuCpu* cpu) : ExecEngine(cpu) {}
    u32 run(u64) override { return gRun ? gRun() : kCoreRunStopped; }
};

// The same object serves as both the virtual CPU handle and its engine, which is why one delete in
// destroyVcpu is enough.
void* makeVcpu(EmuCpu* cpu, OsModeRecord*, CoreContext*, bool, ExecEngine** engine) {
    IdleVcpu* vcpu = new IdleVcpu(cpu);
    *engine = vcpu;
    return vcpu;
}
// Deletes through the engine pointer alone. The first argument names the same object, so freeing
// it too would be a double free.
void destroyVcpu(void*, ExecEngine* engine) { delete engine; }

// The records of one OS with a single view on kCpu. The VM and the OS record point at the os and
// mode members inside this struct, so it must stay at its address between build and destroy.
struct Context {
    OsRecord os{};
    OsModeRecord mode{};
    VmOs* vm = nullptr;
    RefHolder* holder = nullptr;

    void build(u32 number, u8 guestKind, u8 hardwareVirt, GuestMemory* memory) {
        os.osNumber = number;
        os.bootCpu = kCpu;
        os.modeRecord = &mode;
        mode.guestKind = guestKind;
        mode.hardwareVirt = hardwareVirt;
        vm = new VmOs;
        vm->os = &os;
        // The VM gets its own GuestMemory record, and the emulated CPU below is set up on that one
        // rather than on the fixture's.
        vm->memory = *memory;
        vm->views = new VmOsView[1];
        vm->viewCount = 1;
        vm->views[0].hostCpu = kCpu;
        vm->views[0].vm = vm;
        vm->views[0].cpuState = new VmCpuState;
        EmuCpu* cpu = &vm->views[0].cpuState->emu;
        emuCpuSetup(cpu, &vm->memory);
        // Flat 64 KB segments at base 0, as in real mode. Selector, visible selector, base and
        // both limits are separate fields, so they are set together to agree with one another.
        for (EmuSegCache* s : {&cpu->cs, &cpu->ds, &cpu->es, &cpu->ss, &cpu->fs, &cpu->gs}) {
            s->selector = s->visibleSelector = 0;
            s->base = 0;
            s->limit = s->effLimit = 0xFFFF;
        }
        // Bit 1 of EFLAGS is reserved and reads as one on x86, so 2 is the value with every real
        // flag clear.
        cpu->eflags = 2;
        emuSetCpuMode(cpu, kEmuModeReal);
        // Comes last because the context is handed the view, whose CPU state has to be in place by
        // then.
        holder = refHolderCreate(osContextCreate(nullptr, &vm->views[0]));
    }
    OsContext* context() const { return osContextOf(holder); }
    EmuCpu* cpu() const { return &vm->views[0].cpuState->emu; }
    // Takes the context pointer before the holder is released, and clears the engine so the
    // release meets no dangling pointer. The CPU is reached through the VM's view, so it is torn
    // down before its state and the VM are deleted.
    void destroy() {
        OsContext* c = context();
        if (c->engine != nullptr) destroyVcpu(c->virtualCpu, c->engine);
        c->engine = nullptr;
        refRelease(holder);
        emuCpuDestroy(cpu());
        delete vm->views[0].cpuState;
        delete vm;
    }
};

class BiosCallMachineTest : public ::testing::Test {
protected:
    // Resets the process-wide state first, then builds the partition, the memory and both
    // contexts. Finally it walks the core until the guest is current and the helper is idle, the
    // state from which a call can start.
    void SetUp() override {
        sim().reset();
        errReset();
        regRelease();
        ASSERT_TRUE(regCreate());
        partitionReset();
        coreResetForTests();
        const u8 ids[] = {kCpu};
        ASSERT_EQ(partitionBuildCpuTable(ids, 1, false), 0u);
        // The code under test learns which CPU it runs on from this value, so it must be the one
        // CPU in the table just built.
        currentApicId = kCpu;
        biosSetPresent(true);
        hooks.makeVirtualCpu = makeVcpu;
        hooks.destroyVirtualCpu = destroyVcpu;
        // Registers the address of the fixture's member, so a case that later assigns
        // hooks.makeEmulator or hooks.makeV86Monitor needs no second registration.
        coreSetEngineHooks(&hooks);
        gmInit(&memory, nullptr);
        // Maps the first 16 MB one to one, so an address written through sim() is the same address
        // for the emulated CPUs.
        ASSERT_EQ(gmAddWindow(&memory, 0, 0, kMemoryEnd), 0u);
        // The firmware's INT 13h vector.
        const u32 vector = kHandler << 12;
        // A real-mode vector keeps the offset in its low word and the segment in its high word.
        // 0x10000 << 12 is 0x10000000, that is 1000:0000, stored at 0x13 * 4 = 0x4C. The shift
        // fits only a handler at offset 0 of its segment.
        sim().writeBytes(0x13 * 4, &vector, sizeof vector);

        guest.build(1, 0, kHardwareVirtSvmUsable | kHardwareVirtUnrestrictedGuest, &memory);
        helper.build(kOsHelperMachine, kGuestKindHelperMachine, kHardwareVirtSvmUsable | kHardwareVirtUnrestrictedGuest,
                     &memory);
        vmCreateContainer(&parts, 0);
        helper.vm->components = parts;
        // The forwarder owns the page at kStackBase and is found through the helper VM's component
        // slot; taking it out of that slot is enough to make the machine absent.
        forwarder = new VmV86PortsPart(helper.vm, kStackBase);
        parts->slot[kVmcV86Ports] = forwarder;
        forwarder->ports.start(helper.cpu());

        core = coreCreate(&guest.os);
        core->running = 1;
        coreAddContext(core, guest.holder);
        coreAddContext(core, helper.holder);
        coreSwitchContext(core, core->current, guest.holder);
        // State 0 of both: the guest runs, the helper idles.
        ASSERT_TRUE(coreStep(core));
        // Two rounds of step and schedule are needed because a step serves only the current
        // context: the first round moves the core on to the helper, the second brings it back to
        // the guest.
        ASSERT_EQ(coreSchedule(core), 1u);
        ASSERT_TRUE(coreStep(core));
        ASSERT_EQ(coreSchedule(core), 1u);
        ASSERT_EQ(core->current, guest.holder);
        ASSERT_EQ(coreStateValue(helper.context()), kCoreStateBiosIdle);
    }
    // gRun is global and would leak into the next test, so it goes first. The core is destroyed
    // while its contexts still exist, and the helper VM lets go of its components before they are
    // deleted, since the VM itself dies later. The hooks are unregistered before the fixture that
    // holds them disappears.
    void TearDown() override {
        gRun = nullptr;
        coreDestroy(core);
        delete forwarder;
        helper.vm->components = nullptr;
        delete parts;
        guest.destroy();
        helper.destroy();
        coreSetEngineHooks(nullptr);
        biosSetPresent(false);
        coreResetForTests();
        partitionReset();
        regRelease();
    }

public:  // the cases' changes reach the rig
    kittest::ThreadCpus cpus;
    CoreEngineHooks hooks{};
    GuestMemory memory{};
    Context guest, helper;
    VmComponents* parts = nullptr;
    VmV86PortsPart* forwarder = nullptr;
    CoreContext* core = nullptr;
};

TEST_F(BiosCallMachineTest, PresentOnlyWhenTheHelperOnThisCoreCanTakeACallAndCatchItsTrap) {
    // Each case changes one thing in a rig that otherwise has a usable helper. What decides is who
    // catches the trap's #UD: the SVM bit is enough with or without unrestricted guest, while
    // unrestricted guest without SVM also needs kGuestKindVmxUsable.
    const struct {
        const char* name;
        std::function<void(BiosCallMachineTest*)> change;
        u32 bounce;
        bool present;
    } cases[] = {
        {"idle AMD helper with its forwarder", [](BiosCallMachineTest*) {}, kBounce, true},
        {"no bounce buffer", [](BiosCallMachineTest*) {}, 0, false},
        {"Intel helper: its #UD would reach the firmware",
         [](BiosCallMachineTest* t) { t->helper.mode.hardwareVirt = kHardwareVirtUnrestrictedGuest; }, kBounce, false},
        {"Intel helper on VT-x: its virtual CPU catches the #UD",
         [](BiosCallMachineTest* t) {
             t->helper.mode.hardwareVirt = kHardwareVirtUnrestrictedGuest;
             t->helper.mode.guestKind |= kGuestKindVmxUsable;
         },
         kBounce, true},
        {"AMD helper without unrestricted guest: the runner's emulator catches its trap",
         [](BiosCallMachineTest* t) { t->helper.mode.hardwareVirt = kHardwareVirtSvmUsable; }, kBounce, true},
        {"helper without either virtual CPU", [](BiosCallMachineTest* t) { t->helper.mode.hardwareVirt = 0; }, kBounce,
         false},
        {"helper's VM stopping", [](BiosCallMachineTest* t) { t->helper.vm->stopping = 1; }, kBounce, false},
        {"helper without a forwarder", [](BiosCallMachineTest* t) { t->parts->slot[kVmcV86Ports] = nullptr; }, kBounce,
         false},
        {"the helper itself is running",
         [](BiosCallMachineTest* t) { coreSwitchContext(t->core, t->core->current, t->helper.holder); }, kBounce,
         false},
        {"a CPU without a core context", [](BiosCallMachineTest*) { currentApicId = kCpu + 1; }, kBounce, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The changes overwrite the helper's mode in place, so a copy is kept and put back after
        // the case; otherwise one case's settings would decide the next.
        const OsModeRecord saved = helper.mode;
        c.change(this);
        VmBiosCallMachine machine(c.bounce, kBounceSize);
        EXPECT_EQ(machine.present(), c.present);
        VbiosMessage message{};
        message.kind = kVbiosMsgIdle;
        // An absent machine takes no message: the BIOS answers the call itself.
        if (!c.present) EXPECT_FALSE(machine.resume(&message));
        helper.mode = saved;
        helper.vm->stopping = 0;
        parts->slot[kVmcV86Ports] = forwarder;
        // Undoes the case that put the helper on the core.
        coreSwitchContext(core, core->current, guest.holder);
        currentApicId = kCpu;
    }
}

// Follows one call from start to end: resume loads the frame and marks the message running,
// schedule gives the core to the helper, vmHelperReturnTrap copies the registers back, and the
// next schedule returns to the guest.
TEST_F(BiosCallMachineTest, ForwardedFrameRunsInTheHelperAndItsTrapBringsTheGuestBack) {
    VmBiosCallMachine machine(kBounce, kBounceSize);
    VbiosRegFrame frame{};
    frame.vector = 0x13;
    frame.eax = 0x4200;
    frame.edx = 0x80;
    // 8700:0010 is linear 0x87010, 16 bytes into the bounce buffer.
    frame.ds = 0x8700;
    frame.esi = 0x10;
    VbiosMessage message{};
    message.kind = kVbiosMsgFrame;
    message.frame = &frame;
    ASSERT_TRUE(machine.present());
    ASSERT_TRUE(machine.resume(&message));
    // The helper's CPU enters the firmware's handler with the frame loaded
    // and the trap under the interrupt's return address.
    EmuCpu* cpu = helper.cpu();
    // The handler's linear address 0x10000 gives segment 0x1000, and the offset in the vector is
    // 0.
    EXPECT_EQ(cpu->cs.selector, kHandler >> 4);
    EXPECT_EQ(cpu->rip(), 0u);
    EXPECT_EQ(cpu->gpr(kGuestRax) & 0xFFFF, 0x4200u);
    EXPECT_EQ(cpu->ds.selector, 0x8700u);
    u8 trap[4] = {};
    // The bytes are UD2 followed by two INT3, at 0x86FFB to 0x86FFE. UD2 raises the #UD by which
    // the end of the call is noticed.
    sim().readBytes(kStackBase + 0xFFB, trap, sizeof trap);
    EXPECT_EQ(std::vector<u8>(trap, trap + 4), (std::vector<u8>{0x0F, 0x0B, 0xCC, 0xCC}));
    EXPECT_EQ(message.running, 1u);
    // The runner hands the CPU to the helper; the guest waits.
    ASSERT_EQ(coreSchedule(core), 1u);
    EXPECT_EQ(core->current, helper.holder);
    EXPECT_EQ(coreStateValue(guest.context()), kCoreStateExcursion);
    EXPECT_EQ(coreStateValue(helper.context()), kCoreStateRun);
    // A second call finds the machine busy.
    EXPECT_FALSE(machine.present());

    // A #UD inside the firmware is not the trap.
    EXPECT_FALSE(vmHelperReturnTrap(helper.vm));
    // The firmware returns onto the trap with its result.
    cpu->cs.selector = cpu->cs.visibleSelector = 0x8000;
    // The base must be set along with the selector, because the linear address comes from the
    // cached base: 0x80000 + 0x6FFB = 0x86FFB.
    cpu->cs.base = 0x80000;
    cpu->rip() = 0x6FFB;
    cpu->gpr(kGuestRax) = 0x0042;
    // Carry plus the reserved bit 1. BIOS disk services report an error in carry, so the flag has
    // to reach the frame together with AX.
    cpu->eflags = 0x3;
    EXPECT_TRUE(vmHelperReturnTrap(helper.vm));
    EXPECT_EQ(frame.eax, 0x42u);
    EXPECT_EQ(frame.flags & 1u, 1u);
    EXPECT_EQ(message.kind, kVbiosMsgDone);
    EXPECT_EQ(message.running, 0u);
    ASSERT_EQ(coreSchedule(core), 1u);
    EXPECT_EQ(core->current, guest.holder);
    EXPECT_EQ(coreStateValue(guest.context()), kCoreStateRun);
    EXPECT_EQ(coreStateValue(helper.context()), kCoreStateBiosIdle);
    EXPECT_TRUE(machine.present());
}

// A monitor that runs nothing natively: every instruction goes to the
// emulator, one at a time.
class StepAllMonitor : public ExecEngine {
public:
    explicit StepAllMonitor(EmuCpu* cpu) : ExecEngine(cpu) {}
    u32 run(u64) override { return 0; }
};

// Runs the same call through the runner in both of its software ways, whole in the emulator or
// instruction by instruction under a monitor. Results and emulated instruction counts must match;
// only the number of monitor runs differs.
TEST_F(BiosCallMachineTest, HelperWithoutUnrestrictedGuestRunsTheCallInTheEmulatorWhichCatchesItsTrap) {
    // These hooks are global and are therefore removed at the end of the test.
    emuSetExecHooks(emuInstructionHooks());
    hooks.makeEmulator = [](EmuCpu* cpu) -> ExecEngine* { return new EmuEngine(cpu); };
    // The firmware's INT 13h: mov ax,42h; stc; retf 2 (onto the trap).
    const u8 firmware[] = {0xB8, 0x42, 0x00, 0xF9, 0xCA, 0x02, 0x00};
    // INT pushed a flags word that RETF 2 discards, so the carry set by STC survives to the trap.
    // IRET would restore the old flags and lose it.
    sim().writeBytes(kHandler, firmware, sizeof firmware);
    const struct {
        const char* name;
        ExecEngine* (*monitor)(EmuCpu*, CoreContext*);
        // One run for each of MOV, STC, RETF and the trap's UD2, or none where no monitor is made.
        u32 monitorRuns;
    } cases[] = {
        {"in the emulator", nullptr, 0},
        {"in the monitor, each instruction stepped in the emulator",
         [](EmuCpu* cpu, CoreContext*) -> ExecEngine* { return new StepAllMonitor(cpu); }, 4},
    };
    // Without the unrestricted guest bit the runner cannot give real-mode code to the virtual CPU,
    // so the call takes the software path.
    helper.mode.hardwareVirt = kHardwareVirtSvmUsable;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hooks.makeV86Monitor = c.monitor;
        // Both cases share one core and one helper context, so the counters are cleared to make
        // the expected values per call.
        core->helperCalls = 0;
        helper.context()->monitorRuns = 0;
        helper.context()->emulatedInsns = 0;
        VmBiosCallMachine machine(kBounce, kBounceSize);
        VbiosRegFrame frame{};
        frame.vector = 0x13;
        frame.eax = 0x4200;
        VbiosMessage message{};
        message.kind = kVbiosMsgFrame;
        message.frame = &frame;
        ASSERT_TRUE(machine.present());
        ASSERT_TRUE(machine.resume(&message));
        ASSERT_EQ(coreSchedule(core), 1u);
        ASSERT_EQ(core->current, helper.holder);
        // A single step carries the call from the handler's first instruction to the trap and
        // hands the registers back.
        EXPECT_TRUE(coreStep(core));
        EXPECT_EQ(frame.eax, 0x42u);
        EXPECT_EQ(frame.flags & 1u, 1u);
        EXPECT_EQ(message.kind, kVbiosMsgDone);
        ASSERT_EQ(coreSchedule(core), 1u);
        EXPECT_EQ(core->current, guest.holder);
        EXPECT_EQ(coreStateValue(guest.context()), kCoreStateRun);
        EXPECT_EQ(coreStateValue(helper.context()), kCoreStateBiosIdle);
        EXPECT_EQ(core->helperCalls, 1u);
        EXPECT_EQ(helper.context()->monitorRuns, c.monitorRuns);
        EXPECT_EQ(helper.context()->emulatedInsns, 4u);  // the trap's UD2 with the three
        EXPECT_TRUE(helper.cpu()->ud2Handlers.empty()) << "the trap is caught only while the runner runs the call";
    }
    emuSetExecHooks(nullptr);
}

// Covers two ways to fail: the engine reports a stop, or it keeps leaving until the time bound has
// passed. In both the guest must get the core back with a failed message, and the forwarder's mark
// keeps the helper out of later calls.
TEST_F(BiosCallMachineTest, HelperThatCannotFinishFailsTheCallAndIsNotUsedAgain) {
    constexpr u32 kKhz = 1000;  // 5 s: 5,000,000 ticks
    const struct {
        const char* name;
        std::function<u32()> run;
        u32 steps;  // helper runs before the call fails
        u64 tscJump;
    } cases[] = {
        {"its VM stops (a fault, an unexpected exit)",
         [] {
             // Leaves interrupts off so that the flag check after the step shows the runner
             // restoring them.
             hwCli();  // as the VM's stop path leaves the CPU
             return kCoreRunStopped;
         },
         1, 0},
        {"its call never returns", [] { return kCoreRunLeave; }, 2, 5000001},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // 1000 kHz is 1000 ticks per millisecond, so 5,000,000 ticks make 5 s and the jump of
        // 5,000,001 passes the bound by a single tick.
        cpuSetTscFrequency(kKhz);
        // Stops the clock from advancing by itself, so time moves only by the case's tscJump and
        // the bound can be tested to the tick.
        sim().tscStep = 0;
        // The mark from the previous case would otherwise make resume refuse the call.
        forwarder->failed = 0;
        gRun = c.run;
        VmBiosCallMachine machine(kBounce, kBounceSize);
        VbiosRegFrame frame{};
        frame.vector = 0x13;
        frame.eax = 0x0201;
        VbiosMessage message{};
        message.kind = kVbiosMsgFrame;
        message.frame = &frame;
        ASSERT_TRUE(machine.resume(&message));
        ASSERT_EQ(coreSchedule(core), 1u);
        ASSERT_EQ(core->current, helper.holder);
        // A helper that still runs within its time keeps the core.
        for (u32 i = 1; i < c.steps; ++i) {
            EXPECT_TRUE(coreStep(core));
            ASSERT_EQ(coreSchedule(core), 1u);
            EXPECT_EQ(core->current, helper.holder);
        }
        sim().tsc += c.tscJump;
        hwSti();
        EXPECT_TRUE(coreStep(core)) << "the core runs on";
        // Bit 9 is the interrupt flag, set by hwSti just before the step.
        EXPECT_NE(hwGetFlags() & (1u << 9), 0u) << "host interrupts as they were";
        EXPECT_EQ(message.kind, kVbiosMsgFailed);
        EXPECT_EQ(message.running, 0u);
        // The failed call must leave no nesting level behind in the forwarder's port state.
        EXPECT_EQ(forwarder->ports.levelCount(), 0u);
        ASSERT_EQ(coreSchedule(core), 1u);
        EXPECT_EQ(core->current, guest.holder);
        EXPECT_EQ(coreStateValue(guest.context()), kCoreStateRun);
        EXPECT_EQ(coreStateValue(helper.context()), kCoreStateBiosIdle);
        // Later calls answer as without a machine.
        EXPECT_EQ(forwarder->failed, 1u);
        EXPECT_FALSE(machine.present());
        EXPECT_FALSE(machine.resume(&message));
    }
    forwarder->failed = 0;
    sim().tscStep = 1;
    cpuSetTscFrequency(0);
}

// The deadlines the guest's timer service gave its hardware.
std::vector<u64> gProgrammed;
// Stands in for the timer hardware by noting each deadline in order. A zero means that no deadline
// is left.
void recordProgram(TimerSvc*, u64 deadlineNs) { gProgrammed.push_back(deadlineNs); }

TEST_F(BiosCallMachineTest, EachExcursionWakesTheCoreALittlePastTheCallsBound) {
    constexpr u32 kKhz = 1000;  // 1 tick = 1 us
    // The 5 s bound plus 1 ms, so the wake-up finds the call already overdue instead of exactly on
    // the limit, where it would still be allowed to run.
    constexpr u64 kBoundNs = 5000000000ull + 1000000;
    cpuSetTscFrequency(kKhz);
    sim().tscStep = 0;
    TimerSvc svc;
    timerSvcInit(&svc, kCpu, recordProgram);
    gProgrammed.clear();
    VmBiosCallMachine machine(kBounce, kBounceSize);
    machine.timers = &svc;
    VbiosRegFrame frame{};
    frame.vector = 0x13;
    frame.eax = 0x0201;
    VbiosMessage message{};
    message.kind = kVbiosMsgFrame;
    message.frame = &frame;

    sim().tsc = 7000;  // 7 ms
    ASSERT_TRUE(machine.resume(&message));
    ASSERT_NE(svc.head, nullptr);
    EXPECT_EQ(svc.head->armed, 1u);
    EXPECT_EQ(svc.head->periodNs, 0u);
    // 7000 ticks at 1 us each are 7,000,000 ns, so the deadline is 5,008,000,000 ns. callStart
    // below keeps the same moment in ticks.
    EXPECT_EQ(svc.head->deadlineNs, 7000000 + kBoundNs);
    EXPECT_EQ(gProgrammed, (std::vector<u64>{7000000 + kBoundNs}));
    EXPECT_EQ(forwarder->callStart, 7000u);

    // The helper gets the core again later in the same call: the wake-up
    // moves with the bound's new start and stays the only one.
    ASSERT_EQ(coreSchedule(core), 1u);
    // Gives the core back to the guest while the call is still open, which sets up a second
    // excursion for the same message.
    coreSwitchToBios(core);
    ASSERT_EQ(coreSchedule(core), 1u);
    ASSERT_EQ(core->current, guest.holder);
    sim().tsc = 9000;
    ASSERT_TRUE(machine.runMachine());
    ASSERT_NE(svc.head, nullptr);
    // A single entry shows that the timer was moved and not armed a second time; the new deadline
    // is 9,000,000 + 5,001,000,000 = 5,010,000,000 ns.
    EXPECT_EQ(svc.head->next, nullptr);
    EXPECT_EQ(svc.head->deadlineNs, 9000000 + kBoundNs);
    EXPECT_EQ(gProgrammed.back(), 9000000 + kBoundNs);

    // Has to unlink the timer, or the service would keep an entry for a call that is over.
    machine.endBound();
    EXPECT_EQ(svc.head, nullptr);
    EXPECT_EQ(gProgrammed.back(), 0u) << "the hardware holds no deadline";
    sim().tscStep = 1;
    cpuSetTscFrequency(0);
}

// The comparison is strict: with a start of 100, tick 5,000,100 is still in time and 5,000,101 is
// late. A guest's VM is never ended this way, whatever callStart says.
TEST_F(BiosCallMachineTest, AnInterruptEndsTheHelpersRunOnlyOnceItsCallIsOverdue) {
    constexpr u32 kKhz = 1000;  // 5 s: 5,000,000 ticks
    cpuSetTscFrequency(kKhz);
    sim().tscStep = 0;
    forwarder->callStart = 100;
    const struct {
        const char* name;
        bool helperVm;
        u64 tsc;
        bool ends;  // true returned and the run's leave event queued
    } cases[] = {
        {"helper within its time", true, 100 + 5000000, false},
        {"helper past its time", true, 100 + 5000001, true},
        {"a guest, however long", false, 100 + 5000001, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Context& who = c.helperVm ? helper : guest;
        // Empties the ring so that a leave event queued by an earlier case cannot be counted for
        // this one.
        emuEventRingReset(&who.cpu()->eventRing);
        sim().tsc = c.tsc;
        EXPECT_EQ(vmHelperEndOverdueRun(who.vm, who.cpu()), c.ends);
        const bool leaves = !emuEventRingEmpty(&who.cpu()->eventRing) &&
                            emuDequeueEvent(&who.cpu()->eventRing) == kEmuEvLeave;
        EXPECT_EQ(leaves, c.ends);
    }
    sim().tscStep = 1;
    cpuSetTscFrequency(0);
}

// Needs no fixture, since the answer depends on the vector alone. 0x08, 0x09, 0x0E, 0x70 and 0x76
// are the PC BIOS's vectors for IRQ 0, 1, 6, 8 and 14.
TEST(BiosCallMachineVectorsTest, RunsTheDiskAndVideoServicesButNoKeyboardOrHardwareVector) {
    VmBiosCallMachine machine(kBounce, kBounceSize);
    const struct {
        u32 vector;
        bool runs;
    } cases[] = {
        {0x10, true},  {0x13, true},  {0x15, true},  {0x16, false}, {0x1A, false},
        {0x08, false}, {0x09, false}, {0x0E, false}, {0x70, false}, {0x76, false},
    };
    for (const auto& c : cases) EXPECT_EQ(machine.runsVector(c.vector), c.runs) << std::hex << c.vector;
}

// The limit applies to offset plus size: 8188 + 4 = 8192 just fits, 8190 + 4 does not. 0xFFFFFFF0
// + 0x20 wraps to 0x10 in 32 bits, so a check on a wrapped sum would let it through.
TEST_F(BiosCallMachineTest, BounceBufferIsReachedOnlyInsideItsBounds) {
    VmBiosCallMachine machine(kBounce, kBounceSize);
    const struct {
        const char* name;
        u32 offset;
        u32 size;
        bool done;
    } cases[] = {
        {"start", 0, 16, true},
        {"last bytes", kBounceSize - 4, 4, true},
        {"across the end", kBounceSize - 2, 4, false},
        {"offset wrapping 32 bits", 0xFFFFFFF0u, 0x20, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<u8> zeros(kBounceSize + 16, 0);
        // Clears 16 bytes beyond the buffer as well, so a write of 0xA5 that spills over shows up
        // in the check after it.
        sim().writeBytes(kBounce, zeros.data(), zeros.size());
        std::vector<u8> data(c.size, 0xA5);
        EXPECT_EQ(machine.bounceWrite(c.offset, data.data(), c.size) == 0, c.done);
        std::vector<u8> back(c.size, 0);
        EXPECT_EQ(machine.bounceRead(c.offset, back.data(), c.size) == 0, c.done);
        if (c.done) {
            EXPECT_EQ(back, data);
            u8 first = 0;
            // Reads memory directly, because a write and a read that shared the same wrong base
            // would still agree with each other.
            sim().readBytes(kBounce + c.offset, &first, 1);
            EXPECT_EQ(first, 0xA5);
        }
        // Nothing lands after the buffer.
        u8 after = 0;
        sim().readBytes(kBounce + kBounceSize, &after, 1);
        EXPECT_EQ(after, 0);
    }
}

// Checks the edges of each kind of range. Firmware memory at 0x100000 stays out despite its type,
// since the low view ends at 1 MB.
TEST(HelperLowViewTest, SeesTheLowFirmwareDeviceAndHelperRangesOneToOneAndNoOsMemory) {
    const struct {
        u64 base, size;
        u32 type;
    } ranges[] = {
        {0, 0x1000, kMemTypeFirmware},               // vectors
        {0x1000, 0x85000, 2},                        // the guest's low area
        {0x86000, 0x3000, kMemTypeHelperMachine},    // forwarder and bounce buffer
        {0x89000, 0x16000, kMemTypeOsUseFirst + 2},  // usable by the guest
        {0x9F000, 0x1000, kMemTypeFirmware},         // EBDA
        {0xA0000, 0x50000, kMemTypeUnlisted},        // video window, option ROMs
        {0xF0000, 0x10000, kMemTypeDevice},          // the BIOS
        {0x100000, 0x100000, kMemTypeFirmware},      // above the low megabyte
    };
    MemRange nodes[8] = {};
    for (u32 i = 0; i < 8; ++i) {
        // Builds the doubly linked list that vmHelperLowView walks, with null at both ends. The
        // links point into the array itself.
        nodes[i] = MemRange{i + 1 < 8 ? &nodes[i + 1] : nullptr,
                            i > 0 ? &nodes[i - 1] : nullptr,
                            nullptr,
                            ranges[i].base,
                            ranges[i].size,
                            ranges[i].type,
                            kMemNoGuestAddress};
    }
    GuestMemory gm{};
    vmHelperLowView(nodes, &gm);
    const struct {
        u64 address;
        bool seen;
    } cases[] = {
        {0x0, true},      {0x400, true},   {0x1000, false}, {0x85FFF, false}, {0x86000, true},   {0x88FFF, true},
        {0x89000, false}, {0x9F000, true}, {0xB8000, true}, {0xFFFF0, true},  {0x100000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.address);
        u64 host = 0, run = 0;
        EXPECT_EQ(gmTranslate(&gm, c.address, &host, &run), c.seen);
        if (c.seen) EXPECT_EQ(host, c.address);
    }
}

// A map as the running hypervisor has it: the firmware keeps only the
// vector table at [0, 0x400), the BIOS data area after it lies in a free
// gap, and the EBDA starts inside a page.
struct MapRange {
    u64 base, size;
    u32 type;
};

// The vector is sized up front because the links point into its storage. Returning it keeps that
// storage, but a copy would still link to the nodes of the original.
std::vector<MemRange> linked(const std::vector<MapRange>& ranges) {
    std::vector<MemRange> nodes(ranges.size());
    for (size_t i = 0; i < ranges.size(); ++i)
        nodes[i] = MemRange{i + 1 < ranges.size() ? &nodes[i + 1] : nullptr,
                            i > 0 ? &nodes[i - 1] : nullptr,
                            nullptr,
                            ranges[i].base,
                            ranges[i].size,
                            ranges[i].type,
                            kMemNoGuestAddress};
    return nodes;
}

// Decides page by page. A gap counts only as filling for a page that also holds firmware: 0x48E is
// seen, while the wholly free pages at 0x8A000 and 0xE0000 are not. One foreign byte range rules
// out its page, so the firmware at 0x86800 is lost to the block at 0x86000.
TEST(HelperLowViewTest, TakesWholePagesOfFirmwareAndFreeGapsButNoPageWithOtherMemory) {
    const std::vector<MemRange> nodes = linked({
        {0, 0x400, kMemTypeFirmware},              // vectors; the data area is a gap
        {0x1000, 0x85000, 1},                      // the guest's low area
        {0x86000, 0x3A, kMemTypePrivate},          // a small hypervisor block
        {0x86800, 0x100, kMemTypeFirmware},        // firmware beside it in the same page
        {0x87000, 0x3000, kMemTypeHelperMachine},  // bounce buffer, forwarder
        {0x9D000, 0x1800, 2},                      // another OS's memory
        {0x9E800, 0x100, kMemTypeFirmware},        // firmware sharing its page
        {0x9FC00, 0x400, kMemTypeFirmware},        // EBDA, after a gap
        {0xA0000, 0x40000, kMemTypeFirmware},      // video window, option ROMs
        {0xF0000, 0x5A00, kMemTypeDevice},         // the BIOS, in pieces
        {0xF5A00, 0x1F, kMemTypeFirmware},
        {0xF5A1F, 0xA5E1, kMemTypeDevice},
    });
    GuestMemory gm{};
    vmHelperLowView(nodes.data(), &gm);
    const struct {
        u64 address;
        bool seen;
    } cases[] = {
        {0x0, true},      {0x48E, true},   {0xFFF, true},   {0x1000, false},   {0x86000, false},
        {0x86800, false}, {0x87000, true}, {0x89FFF, true}, {0x8A000, false},  {0x9E000, false},
        {0x9E800, false}, {0x9F000, true}, {0x9FC00, true}, {0xA0000, true},   {0xDFFFF, true},
        {0xE0000, false}, {0xF0000, true}, {0xFFFFF, true}, {0x100000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.address);
        u64 host = 0, run = 0;
        ASSERT_EQ(gmTranslate(&gm, c.address, &host, &run), c.seen);
        if (!c.seen) continue;
        EXPECT_EQ(host, c.address);
        // The second-level entries are made per page from the run.
        EXPECT_GE(run, 0x1000 - (c.address & 0xFFF));
    }
}

// A window joins only if, once widened to pages, it lies wholly over device memory between 1 MB
// and 4 GB. Device memory no window asks for stays hidden, as 0xFEBD1000 shows.
TEST(HelperLowViewTest, DiskControllerWindowsJoinOnlyOverDeviceMemory) {
    const std::vector<MemRange> nodes = linked({
        {0, 0x1000, kMemTypeFirmware},
        {0x1000000, 0x1000000, 1},             // an OS's RAM
        {0xFEBD0000, 0x4000, kMemTypeDevice},  // two BAR ranges side by side
        {0xFEBD4000, 0x1000, kMemTypeDevice},
        {0xFEBD5000, 0x1000, kMemTypeUnlisted},
    });
    // The second entry widens to 0xFEBD0000 up to 0xFEBD1000. The third ends at 0xFEBD5000 and
    // crosses the seam at 0xFEBD4000, so adjoining device ranges must count as one. The sixth
    // reaches 0xFEBD5800, beyond the device memory.
    const HelperDeviceWindow windows[] = {
        {0xFEBD4000, 0x1000},  // an ABAR: joins
        {0xFEBD0100, 0x100},   // widened to its page, still device memory: joins
        {0xFEBD3000, 0x2000},  // across two device ranges: joins
        {0x1000000, 0x1000},   // RAM: stays out
        {0xFEBD5000, 0x1000},  // not device memory
        {0xFEBD4800, 0x1000},  // runs past the device memory
        {0x80000, 0x1000},     // the low megabyte is the low view's
        {0xFFFFF000, 0x2000},  // past 4 GB
    };
    GuestMemory gm{};
    vmHelperView(nodes.data(), windows, 8, &gm);
    const struct {
        u64 address;
        bool seen;
    } cases[] = {
        {0xFEBD4FFC, true}, {0xFEBD0000, true},  {0xFEBD3000, true}, {0xFEBD1000, false},
        {0x1000000, false}, {0xFEBD5000, false}, {0x80000, false},   {0xFFFFF000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.address);
        u64 host = 0, run = 0;
        ASSERT_EQ(gmTranslate(&gm, c.address, &host, &run), c.seen);
        if (c.seen) EXPECT_EQ(host, c.address);
    }
}

// A reserved range qualifies when usable RAM ends exactly at its base: 0x100000 + 0x1FEDF000 =
// 0x1FFDF000. The other two reserved ranges have no RAM directly before them, and 0xFEBD5000 is
// device memory that the boot map does not list.
TEST(HelperLowViewTest, FirmwareWindowsAreTheReservedRangesRightAfterUsableRam) {
    std::vector<MemRange> boot = linked({
        {0x100000, 0x1FEDF000, kBootMemUsable},
        {0x1FFDF000, 0x21000, 2},     // the firmware's reserve at the top of RAM
        {0xB0000000, 0x10000000, 2},  // configuration space windows: no RAM before
        {0xFFFC0000, 0x40000, 2},
    });
    memSetBootMap(boot.data());
    const std::vector<MemRange> map = linked({
        {0x100000, 0x1000, kMemTypeFirmware},
        {0x1FFDF000, 0x21000, kMemTypeDevice},
        {0xB0000000, 0x10000000, kMemTypeDevice},
        {0xFEBD5000, 0x1000, kMemTypeDevice},
        {0xFFFC0000, 0x40000, kMemTypeDevice},
    });
    HelperDeviceWindow windows[4] = {};
    const u32 count = vmHelperFirmwareWindows(map.data(), windows, 4);
    // Cleared before the assertion, which returns from the test on failure and would otherwise
    // leave the global map pointing into a destroyed vector.
    memSetBootMap(nullptr);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(windows[0].base, 0x1FFDF000u);
    EXPECT_EQ(windows[0].size, 0x21000u);
}

}  // namespace
