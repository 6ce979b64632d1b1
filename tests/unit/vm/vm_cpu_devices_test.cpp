// The per-CPU devices of a VM built over its real bus, router, CPUID model
// and timer service: each CPU state brings its local APIC into the VM's
// interrupt machine, an I/O APIC pin and an IPI reach the other CPU's local
// APIC, a released state leaves the machine, a start-up IPI's vector
// reaches the started CPU's view, and the VM's 500 ms timer runs on the
// boot CPU's APIC timer.
#include "vm/vm_cpu_devices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "config/registry.h"
#include "cpu/apic.h"
#include "cpu/cpu_ident.h"
#include "emu/emu_engine.h"
#include "emu/emu_insn.h"
#include "kernel/error.h"
#include "kernel/msr.h"
#include "kernel/partition.h"
#include "memory/memmap.h"
#include "os/os_mode.h"
#include "os/os_records.h"
#include "resources/io_ranges.h"
#include "tests/sim/sim_machine.h"
#include "tests/unit/vdev/vdev_host_recorder.h"
#include "vdev/vcpuid.h"
#include "vdev/vdev_machine.h"
#include "vdev/vioapic.h"
#include "vdev/vpic.h"
#include "vdev/virq_router.h"
#include "vm/vm_components.h"
#include "vm/vm_os.h"
#include "vm/vm_vbios_host.h"

namespace {

constexpr u8 kBootCpu = 2;
constexpr u8 kOtherCpu = 3;
constexpr u32 kTscKhz = 1000000;   // 1 GHz: a tick per nanosecond
constexpr u32 kTimerKhz = 100000;  // 100 MHz: ten nanoseconds a count
constexpr u64 kMs = 1000000;
constexpr u32 kApicPage = 0xFEE00000u;

class FakePart : public KitObject {};

u32 fakeMake(VmOs*, VmComponents*, u32, KitObject** out) {
    *out = new FakePart;
    return 0;
}

u32 makeCpuid(VmOs*, VmComponents*, u32, KitObject** out) {
    VcpuidHost host{};
    host.vendor = kCpuVendorAmd;
    host.family = 0x17;
    host.basic[0].eax = 0xD;
    host.basic[1].edx = 1u << 9;  // APIC
    host.ext[0].eax = 0x80000008u;
    *out = vcpuidCreate(host, VcpuidSettings{});
    return *out != nullptr ? 0 : kVmMakeNoMemory;
}

// The real bus, router and timer service; the CPUID model from a host
// record of the test's; everything else a placeholder.
VmComponentMakers testMakers() {
    VmComponentMakers m = *vmComponentMakersDefault();
    for (u32 kind = 0; kind < kVmcCount; ++kind) {
        if (kind != kVmcBus && kind != kVmcIrqRouter && kind != kVmcTimerSvc) m.make[kind] = fakeMake;
    }
    m.make[kVmcCpuid] = makeCpuid;
    m.makeAhciPair = nullptr;
    m.cpuVendor = []() { return u32{kCpuVendorAmd}; };
    m.smbusPresent = []() { return false; };
    m.ahciIdpPorts = nullptr;
    m.watchdogStart = [](u32) { return false; };
    return m;
}

struct TickProbe {
    std::vector<u64> at;  // the TSC of every fire
    void fire(VmOs*) { at.push_back(recorder().tsc); }
};

u32 apicRegister(u32 offset) {
    u32 v = 0;
    sim().readBytes(kApicDefaultBase + offset, &v, sizeof v);
    return v;
}

class VmCpuDevicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim().reset();
        errReset();
        regRelease();
        ASSERT_TRUE(regCreate());
        partitionReset();
        ioRangeReset();
        memReset();
        intResetState();
        apicResetState();
        useRecorder();
        recorder().cpu = kBootCpu;
        apicSetEnabled(true);
        apicSetTimerFrequency(kTimerKhz);
        cpuSetTscFrequency(kTscKhz);
        const u8 ids[] = {kBootCpu, kOtherCpu};
        ASSERT_EQ(partitionBuildCpuTable(ids, 2, false), 0u);
        os.osNumber = 1;
        os.bootCpu = kBootCpu;
        os.virtualized = 1;
        os.modeRecord = &mode;
        mode.ioBitmapMapping = bitmap.data();
        mode.vmWorkArea = static_cast<u32>(reinterpret_cast<uintptr_t>(work.data()));
        mode.vmWorkAreaSize = static_cast<u32>(work.size());
        partitionAddOs(&os);
        for (u32 p = 0; p < 2; ++p) {
            partitionCpuTable()[p].used = 1;
            ASSERT_EQ(partitionLinkCpu(&os, &partitionCpuTable()[p]), 0u);
        }
        const u8 keys[] = {kBootCpu};
        ASSERT_EQ(memBuildAccessTemplate(1, keys), 0u);
        u32 count = 0;
        MemRange* map = memRangeNode(0, 0x800000, kBootCpu, memCopyAccessTemplate(&count));
        map->access[0].access = kMemAccessAll;
        memSetMap(map);
        makers = testMakers();
        vmSetComponentMakers(&makers);
        hooks.assemble = vmOsAssemble;
        hooks.disassemble = vmOsDisassemble;
        vmOsSetHooks(&hooks);
    }
    void TearDown() override {
        if (vm != nullptr) {
            recorder().cpu = kBootCpu;
            vmOsFree(vm);
        }
        vmOsSetHooks(nullptr);
        vmSetComponentMakers(nullptr);
        dropRecorder();
        apicSetEnabled(false);
        intResetState();
        memReset();
        ioRangeReset();
        partitionReset();
        regRelease();
    }

    // The VM on the boot CPU with one I/O APIC (24 pins at GSI 0) in its router.
    void build() {
        recorder().cpu = kBootCpu;
        vm = vmOsCreate(&os);
        ASSERT_NE(vm, nullptr);
        ASSERT_EQ(vm->stopping, 0u);
        machine = vmComponentsMachine(vm);
        ASSERT_NE(machine, nullptr);
        router = machine->router;
        ASSERT_NE(router, nullptr);
        auto* io = new Vioapic;
        ASSERT_TRUE(vioapicInit(io, machine, router, nullptr, 4, 0, 24, 0xFEC00000));
        ASSERT_TRUE(virqAddIoapic(router, io));
        ioapic = io;
    }
    VmCpuState* stateOn(u8 cpu) {
        recorder().cpu = cpu;
        VmCpuState* state = vmCpuStateCreate(vm, cpu, vmComponents(vm)->pagePool);
        recorder().cpu = kBootCpu;
        return state;
    }
    // Both CPU states, then the VM's start.
    void buildTwo() {
        build();
        boot = stateOn(kBootCpu);
        other = stateOn(kOtherCpu);
        vmOsNotifyStarted(vm);
    }
    Vlapic* lapicOn(u8 cpu) { return vmCpuLapic(cpu == kBootCpu ? boot : other); }
    // A guest write through the APIC page on that CPU.
    void guestWrite(u8 cpu, u32 offset, u32 value) {
        recorder().cpu = cpu;
        ASSERT_TRUE(lapicOn(cpu)->write(kApicPage + offset, 0, 4, &value));
        recorder().cpu = kBootCpu;
    }
    static bool irrHas(const Vlapic* lapic, u8 v) { return (lapic->irr[v / 32] & (1u << (v % 32))) != 0; }
    static bool kicked(u8 cpu) {
        const auto& ipis = recorder().ipis;
        return std::find(ipis.begin(), ipis.end(), std::make_pair(cpu, kVlapicKickVector)) != ipis.end();
    }

    std::vector<u8> bitmap = std::vector<u8>(kVioBitmapBytes, 0);
    std::vector<u8> work = std::vector<u8>(96 * 4096, 0);
    OsModeRecord mode{};
    OsRecord os{};
    VmComponentMakers makers{};
    VmOsHooks hooks{};
    VmOs* vm = nullptr;
    VdevMachine* machine = nullptr;
    VirqRouter* router = nullptr;
    Vioapic* ioapic = nullptr;
    VmCpuState* boot = nullptr;
    VmCpuState* other = nullptr;
};

TEST_F(VmCpuDevicesTest, EachCpuStateBringsItsLocalApicIntoTheMachine) {
    buildTwo();
    ASSERT_NE(lapicOn(kBootCpu), nullptr);
    ASSERT_NE(lapicOn(kOtherCpu), nullptr);
    EXPECT_NE(lapicOn(kBootCpu), lapicOn(kOtherCpu));
    EXPECT_EQ(vdevCpuOfHost(machine, kBootCpu)->lapic, lapicOn(kBootCpu));
    EXPECT_EQ(vdevCpuOfHost(machine, kOtherCpu)->lapic, lapicOn(kOtherCpu));
    EXPECT_EQ(router->cpuCount, 2u);
    const struct {
        u8 cpu;
        u32 base;
        bool onTimerService;
    } cases[] = {
        {kBootCpu, kApicPage | kVlapicBaseEnable | kVlapicBaseBsp, true},
        {kOtherCpu, kApicPage | kVlapicBaseEnable, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cpu);
        const Vlapic* lapic = lapicOn(c.cpu);
        EXPECT_EQ(lapic->apicBase, c.base);
        EXPECT_EQ(lapic->hostCpu, c.cpu);
        EXPECT_EQ(lapic->timers != nullptr, c.onTimerService);
        EXPECT_EQ(lapic->timerKhz, kTimerKhz);
    }
    // Each CPU reaches its own local APIC at the page.
    EXPECT_EQ(vmmioEntry(&vm->bus->mmio, kApicPage) & kVmmioTypeMask, u32{kVmmioLocalApic});
    // The VM's start tied the vPIC's output to the boot CPU's LINT0.
    EXPECT_EQ(router->pic.output.count(), 1u);
}

// With the hook start-up gives the model, each CPU's CPUID leaf 1 names the
// APIC ID of its own local APIC, the one the VM's MADT and MP table list.
TEST_F(VmCpuDevicesTest, CpuidLeaf1NamesEachCpusOwnApicId) {
    const VcpuidHooks hooks{vmCpuGuestApic};
    vcpuidSetHooks(&hooks);
    buildTwo();
    for (VmCpuState* state : {boot, other}) {
        SCOPED_TRACE(lapicOn(state == boot ? kBootCpu : kOtherCpu)->apicId);
        EmuCpu& c = state->emu;
        ASSERT_NE(c.cpuid, nullptr);
        c.gpr(kGuestRax) = 1;
        c.gpr(kGuestRcx) = 0;
        c.cpuid(c.cpuidContext, &c);
        const Vlapic* lapic = vmCpuLapic(state);
        EXPECT_EQ(c.gpr(kGuestRbx) >> 24, lapic->apicId);
        EXPECT_EQ(lapic->idShadow >> 24, lapic->apicId);  // the ID register
    }
    EXPECT_NE(vmCpuLapic(boot)->apicId, vmCpuLapic(other)->apicId);
    vcpuidSetHooks(nullptr);
}

TEST_F(VmCpuDevicesTest, IoApicInterruptsAndIpisReachTheOtherCpusLocalApic) {
    buildTwo();
    // Pin 5 to the other CPU, pin 6 to the boot CPU, physical destinations.
    vioapicWriteRegister(ioapic, 0x10 + 2 * 5, 0x45);
    vioapicWriteRegister(ioapic, 0x11 + 2 * 5, static_cast<u32>(kOtherCpu) << 24);
    vioapicWriteRegister(ioapic, 0x10 + 2 * 6, 0x46);
    vioapicWriteRegister(ioapic, 0x11 + 2 * 6, static_cast<u32>(kBootCpu) << 24);
    const struct {
        const char* name;
        u8 from, to;
        u32 irq;  // 0: an IPI
        u8 vector;
    } cases[] = {
        {"I/O APIC pin to the other CPU", kBootCpu, kOtherCpu, 5, 0x45},
        {"I/O APIC pin to the boot CPU", kOtherCpu, kBootCpu, 6, 0x46},
        {"IPI from the boot CPU", kBootCpu, kOtherCpu, 0, 0x51},
        {"IPI from the other CPU", kOtherCpu, kBootCpu, 0, 0x52},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        recorder().ipis.clear();
        if (c.irq != 0) {
            recorder().cpu = c.from;
            EXPECT_EQ(virqSetIsaIrq(router, c.from, c.irq, 0), 1u);
            recorder().cpu = kBootCpu;
        } else {
            guestWrite(c.from, kVlapicIcrHigh, static_cast<u32>(c.to) << 24);
            guestWrite(c.from, kVlapicIcrLow, c.vector);
        }
        EXPECT_TRUE(irrHas(lapicOn(c.to), c.vector));
        EXPECT_FALSE(irrHas(lapicOn(c.from), c.vector));
        EXPECT_TRUE(kicked(c.to));
        EXPECT_FALSE(kicked(c.from));
    }
    EXPECT_EQ(virqResolveDestination(router, kBootCpu, false, kOtherCpu), kOtherCpu);
}

// The virtual BIOS asks whether the calling guest CPU's local APIC holds an
// interrupt it can deliver: a forwarded call the firmware opens to
// interrupts is then suspended for the guest. Only the calling CPU's APIC
// counts.
TEST_F(VmCpuDevicesTest, TheVirtualBiosSeesAnInterruptPendingAtTheCallingCpusApicOnly) {
    buildTwo();
    VmBiosMemoryPart low(vm);
    VmBiosPart bios(vm, &low, nullptr, nullptr, nullptr);
    EXPECT_FALSE(bios.guestIrqPending());
    guestWrite(kOtherCpu, kVlapicIcrHigh, static_cast<u32>(kBootCpu) << 24);
    guestWrite(kOtherCpu, kVlapicIcrLow, 0x52);
    ASSERT_TRUE(irrHas(lapicOn(kBootCpu), 0x52));
    recorder().cpu = kOtherCpu;
    EXPECT_FALSE(bios.guestIrqPending());
    recorder().cpu = kBootCpu;
    EXPECT_TRUE(bios.guestIrqPending());
}

TEST_F(VmCpuDevicesTest, AReleasedCpuStateLeavesTheMachineAndAnotherJoinsAgain) {
    buildTwo();
    Vlapic* bootLapic = lapicOn(kBootCpu);
    recorder().cpu = kOtherCpu;
    vmCpuStateRelease(vm, kOtherCpu);
    recorder().cpu = kBootCpu;
    EXPECT_EQ(vdevCpuOfHost(machine, kOtherCpu)->lapic, nullptr);
    EXPECT_EQ(router->cpuCount, 1u);
    EXPECT_EQ(virqResolveDestination(router, kBootCpu, false, kOtherCpu), kBootCpu) << "no such CPU: the boot CPU";
    recorder().ipis.clear();
    u32 high = static_cast<u32>(kOtherCpu) << 24, low = 0x51;
    ASSERT_TRUE(bootLapic->write(kApicPage + kVlapicIcrHigh, 0, 4, &high));
    ASSERT_TRUE(bootLapic->write(kApicPage + kVlapicIcrLow, 0, 4, &low));
    EXPECT_TRUE(recorder().ipis.empty()) << "an IPI to a CPU without a local APIC kicks nothing";

    other = stateOn(kOtherCpu);
    ASSERT_NE(lapicOn(kOtherCpu), nullptr);
    EXPECT_EQ(vdevCpuOfHost(machine, kOtherCpu)->lapic, lapicOn(kOtherCpu));
    EXPECT_EQ(router->cpuCount, 2u);
    guestWrite(kBootCpu, kVlapicIcrLow, 0x53);
    EXPECT_TRUE(irrHas(lapicOn(kOtherCpu), 0x53));
}

TEST_F(VmCpuDevicesTest, StartUpIpiVectorReachesTheStartedCpusView) {
    build();
    boot = stateOn(kBootCpu);
    vmOsNotifyStarted(vm);
    // The wait for the started CPU's local APIC runs out at once here.
    sim().tscStep = kTscKhz;
    guestWrite(kBootCpu, kVlapicIcrHigh, static_cast<u32>(kOtherCpu) << 24);
    guestWrite(kBootCpu, kVlapicIcrLow, 0x0600 | 0x9A);
    guestWrite(kBootCpu, kVlapicIcrLow, 0x0600 | 0x9B);
    EXPECT_EQ(recorder().started, (std::vector<u8>{kOtherCpu})) << "one start per CPU";
    EXPECT_EQ(vm->views[1].startVector, 0u) << "recorded when the CPU's state is made";
    other = stateOn(kOtherCpu);
    EXPECT_EQ(vm->views[1].startVector, 0x9Au);
    // A start-up IPI to the boot CPU starts nothing.
    guestWrite(kOtherCpu, kVlapicIcrHigh, static_cast<u32>(kBootCpu) << 24);
    guestWrite(kOtherCpu, kVlapicIcrLow, 0x0600 | 0x9C);
    EXPECT_EQ(recorder().started.size(), 1u);
}

TEST_F(VmCpuDevicesTest, TheVmsTimerFiresEvery500MsOnTheBootCpusApicTimer) {
    buildTwo();
    TickProbe probe;
    ASSERT_NE(dlgRegister(&vm->timerList, &probe, &TickProbe::fire), nullptr);
    recorder().tsc = 0;
    vmComponentsTimerStart(vm, 500 * kMs, 500 * kMs);
    EXPECT_EQ(apicRegister(kApicRegTimerInitialCount), 500 * kMs / 10);
    EXPECT_EQ(apicRegister(kApicRegTimerDivide), kApicTimerDivideBy1);
    const u32 lvt = apicRegister(kApicRegLvtTimer);
    EXPECT_EQ(lvt & 0xFFu, irqGetTimerVector());
    EXPECT_EQ(lvt & (kApicLvtMasked | kApicLvtTimerModeMask), 0u) << "unmasked, one-shot";

    const struct {
        const char* name;
        u8 cpu;
        u64 tsc;
        u32 fires;
        u32 count;  // programmed afterwards
    } steps[] = {
        {"the interrupt on another CPU", kOtherCpu, 500 * kMs, 0, 50000000},
        {"first period", kBootCpu, 500 * kMs, 1, 50000000},
        {"early interrupt", kBootCpu, 999 * kMs, 1, 100000},
        {"second period, late", kBootCpu, 1000 * kMs + 20000, 2, 49998000},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        recorder().cpu = s.cpu;
        recorder().tsc = s.tsc;
        intDispatchChain(irqGetTimerVector(), s.cpu, nullptr);
        recorder().cpu = kBootCpu;
        EXPECT_EQ(probe.at.size(), s.fires);
        EXPECT_EQ(apicRegister(kApicRegTimerInitialCount), s.count);
    }
}

// The CPU state's emulated CPU (its real-mode slices, the BIOS's code) works
// on the VM: the VM's checked memory, its port bus, and a guest fault that
// stops only the VM.
struct EchoPort {
    void access(IoAccess* a) {
        if (a->isRead != 0) a->value = 0x5A;
        else written = a->value;
    }
    u32 written = 0;
};

TEST_F(VmCpuDevicesTest, ACpuStatesEmulatedCpuWorksOnTheVmsMemoryPortsAndStopPath) {
    buildTwo();
    EmuCpu& emu = boot->emu;
    EXPECT_EQ(emu.memory, &vm->memory);
    EchoPort device;
    IoTrapDesc desc{};
    desc.first = desc.last = 0x1F0;
    desc.handler = portHandlerBind(&device, &EchoPort::access);
    desc.owner = &device;
    ASSERT_TRUE(vioAddHandler(&vm->bus->io, &desc));
    ASSERT_NE(emu.portAccess, nullptr);
    u32 value = 0;
    EXPECT_EQ(emu.portAccess(emu.portContext, &emu, 0x1F0, 1, false, &value), 0u);
    EXPECT_EQ(value, 0x5Au);
    value = 0xA5;
    EXPECT_EQ(emu.portAccess(emu.portContext, &emu, 0x1F0, 1, true, &value), 0u);
    EXPECT_EQ(device.written, 0xA5u);
    vioRemoveHandlers(&vm->bus->io, &device);
    ASSERT_NE(emu.stopOs, nullptr);
    emu.stopOs(emu.stopOsContext, &emu);
    EXPECT_NE(vm->stopping, 0u);
}

// The boot CPU's emulated CPU in real mode with its code at 0x1000:0 and
// DS at dsBase, run for budget instructions through the real instruction set.
class VmCpuEmulatorTest : public VmCpuDevicesTest {
protected:
    void SetUp() override {
        VmCpuDevicesTest::SetUp();
        emuSetExecHooks(emuInstructionHooks());
    }
    void TearDown() override {
        emuSetExecHooks(nullptr);
        VmCpuDevicesTest::TearDown();
    }
    EmuCpu& realMode(const std::vector<u8>& code, u64 dsBase) {
        EmuCpu& emu = boot->emu;
        sim().writeBytes(kCode, code.data(), static_cast<u32>(code.size()));
        emu.cs.base = kCode;
        emu.cs.selector = static_cast<u16>(kCode >> 4);
        emu.cs.defaultBig = 0;
        emu.rip() = 0;
        emu.ds.base = dsBase;
        emu.eflags = 0x2;
        return emu;
    }
    u32 run(EmuCpu& emu, u64 budget) {
        EmuEngine engine(&emu);
        return execEngineRun(&engine, budget);
    }
    static constexpr u32 kCode = 0x1000;
};

// Told of what the bus left unresolved, on the CPU that listens.
struct UnresolvedProbe {
    void heard(u64 address, u32 size) { accesses.emplace_back(address, size); }
    std::vector<std::pair<u64, u32>> accesses;
};

TEST_F(VmCpuEmulatorTest, EmulatedAccessesReachRamAndDevicesAndAnUnmappedOneStopsTheVm) {
    buildTwo();
    const u32 ram = 0x12345678u;
    sim().writeBytes(0x2000, &ram, 4);
    struct Case {
        const char* what;
        u64 dsBase;
        u32 eax;  // after MOV EAX, [0x30]
        bool stops;
    };
    // The unmapped case last: it stops the VM for the rest.
    const Case cases[] = {
        {"RAM", 0x2000 - 0x30, ram, false},
        {"local APIC page", kApicPage, kVlapicVersion, false},
        {"nothing of the VM", 0x00900000, 0xEEEEEEEEu, true},
    };
    UnresolvedProbe probe;
    ASSERT_NE(dlgRegister(&vm->bus->mmio.unresolvedListeners, &probe, &UnresolvedProbe::heard), nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        errReset();
        EmuCpu& emu = realMode({0x66, 0xA1, 0x30, 0x00}, c.dsBase);
        emu.gpr(kGuestRax) = 0xEEEEEEEEu;
        EXPECT_EQ(run(emu, 1), c.stops ? u32{kEmuEvStop} : 0u);
        EXPECT_EQ(static_cast<u32>(emu.gpr(kGuestRax)), c.eax);
        EXPECT_EQ(vm->stopping != 0, c.stops);
        // The stop path records more after the guest's error.
        EXPECT_EQ(errInHistory(kErrMemInvalid) != 0, c.stops);
    }
    EXPECT_EQ(probe.accesses, (std::vector<std::pair<u64, u32>>{{0x00900030u, 4u}}));
    vm->bus->mmio.unresolvedListeners.unsubscribe(&probe);
}

TEST_F(VmCpuEmulatorTest, EmulatedRdmsrAndWrmsrGetTheVmCpusAnswers) {
    buildTwo();
    Vlapic* lapic = lapicOn(kBootCpu);
    const u32 apicBase = lapic->apicBase;
    sim().tsc = 0x1234;
    sim().tscStep = 0;
    struct Case {
        u32 msr;
        u64 value;
    };
    const Case reads[] = {
        {kMsrApicBase, apicBase},
        {0xFE, 0x508},                     // MTRR capability
        {0x10, 0x500000000ull + 0x1234u},  // TSC with the CPU's offset
    };
    for (const Case& c : reads) {
        SCOPED_TRACE(c.msr);
        // MOV ECX, msr; RDMSR
        EmuCpu& emu = realMode({0x66, 0xB9, static_cast<u8>(c.msr), static_cast<u8>(c.msr >> 8), 0, 0, 0x0F, 0x32}, 0);
        emu.tscOffset = 0x500000000ull;
        EXPECT_EQ(run(emu, 2), 0u);
        EXPECT_EQ(static_cast<u32>(emu.gpr(kGuestRax)), static_cast<u32>(c.value));
        EXPECT_EQ(static_cast<u32>(emu.gpr(kGuestRdx)), static_cast<u32>(c.value >> 32));
        u64 model = 0;
        if (c.msr != 0x10) {
            ASSERT_TRUE(vmCpuMsr(lapic, boot->apicPage, c.msr, false, &model));
            EXPECT_EQ(model, c.value);
        }
    }
    // MOV ECX, 1Bh; MOV EAX, FED00900h; XOR EDX, EDX; WRMSR: the local APIC moves.
    EmuCpu& emu = realMode({0x66, 0xB9, 0x1B, 0, 0, 0, 0x66, 0xB8, 0x00, 0x09, 0xD0, 0xFE, 0x66, 0x31, 0xD2, 0x0F,
                            0x30},
                           0);
    EXPECT_EQ(run(emu, 4), 0u);
    EXPECT_EQ(lapic->apicBase & kVlapicBaseFrame, 0xFED00000u);
    // A high half in the APIC base is refused, the base stays.
    u64 high = 0x1FEE00900ull;
    EXPECT_FALSE(vmCpuMsr(lapic, 0, kMsrApicBase, true, &high));
    EXPECT_EQ(lapic->apicBase & kVlapicBaseFrame, 0xFED00000u);
}

TEST_F(VmCpuEmulatorTest, AVpicInterruptIsDeliveredByTheEmulatorOnlyOnceIfIsSet) {
    struct Case {
        const char* what;
        std::vector<u8> code;
        bool delivered;
    };
    // STI; NOP; NOP; JMP $ against NOP; NOP; NOP; JMP $ with IF clear.
    const Case cases[] = {
        {"IF set by STI", {0xFB, 0x90, 0x90, 0xEB, 0xFE}, true},
        {"IF clear", {0x90, 0x90, 0x90, 0xEB, 0xFE}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (vm != nullptr) vmOsFree(vm);
        vm = nullptr;
        buildTwo();
        // The IVT entry of vector 9 (IRQ 1 at base 8) points at 0:3000, whose
        // handler marks 0x500 and waits.
        const u32 ivt = 0x3000;
        sim().writeBytes(9 * 4, &ivt, 4);
        const u8 handler[] = {0xC6, 0x06, 0x00, 0x05, 0xAA, 0xEB, 0xFE};
        sim().writeBytes(0x3000, handler, sizeof handler);
        const u8 clear = 0;
        sim().writeBytes(0x500, &clear, 1);
        EmuCpu& emu = realMode(c.code, 0);
        emu.ss.base = 0;
        emu.gpr(kGuestRsp) = 0x7000;
        Vpic* pic = &router->pic;
        const u8 init[][2] = {{0x20, 0x11}, {0x21, 0x08}, {0x21, 0x04}, {0x21, 0x01}, {0x21, 0x00}};
        for (const auto& w : init) vpicWritePort(pic, w[0], w[1]);
        vpicRaise(pic, 1);
        run(emu, 20);
        u8 mark = 0;
        sim().readBytes(0x500, &mark, 1);
        EXPECT_EQ(mark, c.delivered ? 0xAAu : 0u);
        EXPECT_EQ(emu.cs.base == 0, c.delivered);
        EXPECT_EQ(emu.deliveries, c.delivered ? 1u : 0u);
    }
}

}  // namespace
