// The interrupt path of a VM built over its real bus, router and timer
// service from a fixture host: guest I/O APICs at the host I/O APICs'
// bases with their pin counts and ids, the OS's own host lines (a legacy
// IRQ and a PCI device's level line) reaching their guest vectors while
// another OS's lines stay out of its router, the timer and cascade inputs
// never taken over, a guest PCI function's INTx and MSI, the SCI's switch to
// level handling, and the teardown giving every host line and handler back.
#include "vm/vm_irq_makers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>
#include <utility>
#include <vector>

#include "config/bootinfo.h"
#include "config/registry.h"
#include "cpu/apic.h"
#include "cpu/cpu_ident.h"
#include "cpu/descriptors.h"
#include "cpu/interrupts.h"
#include "cpu/irq_owners.h"
#include "firmware/acpi_madt.h"
#include "kernel/error.h"
#include "kernel/partition.h"
#include "memory/memmap.h"
#include "os/os_mode.h"
#include "os/os_records.h"
#include "resources/io_ranges.h"
#include "tests/sim/sim_machine.h"
#include "tests/unit/platform/acpi_fixture.h"
#include "tests/unit/vdev/vdev_host_recorder.h"
#include "vdev/vcpuid.h"
#include "vdev/vdev_machine.h"
#include "vdev/vioapic.h"
#include "vdev/virq_router.h"
#include "vdev/virq_takeover.h"
#include "vdev/vlapic.h"
#include "vm/vm_components.h"
#include "vm/vm_cpu_devices.h"
#include "vm/vm_os.h"
#include "vmm/vm_bus.h"
#include "vpci/vpci_owner.h"

namespace {

constexpr u8 kBootCpu = 2;
constexpr u8 kOtherCpu = 3;
constexpr u8 kOtherOs = 5;  // the key of another OS
constexpr u32 kApicPage = 0xFEE00000u;
constexpr u32 kHostIrqs = 40;
constexpr u32 kOwnIsaIrq = 5;
constexpr u32 kOtherIsaIrq = 7;
constexpr u32 kSciIrq = 9;
constexpr u32 kOwnPciIrq = 30;  // on the second I/O APIC
constexpr u32 kOtherPciIrq = 31;
constexpr u32 kMsiPciIrq = 28;  // a device of the OS whose interrupt is no line
constexpr u8 kOwnPciLine = 11;  // the device's fixed guest line
constexpr u8 kPciModeIntx = 1;
constexpr u8 kPciModeMsi = 2;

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

// The fixture host: two I/O APICs, the PCI device records, and what the
// takeover programmed.
struct FixtureHost {
    std::vector<u8> ioapics;
    std::vector<PciDevice> devices;
    std::vector<std::pair<u32, u8>> routed;             // irq, vector
    std::vector<std::tuple<u32, bool, bool>> pinModes;  // gsi, active low, level
};
FixtureHost& host() {
    static FixtureHost h;
    return h;
}

const VirqHostTables kFixtureTables = {
    []() { return reinterpret_cast<const IoApicTable*>(host().ioapics.data()); },
    []() { return static_cast<u32>(host().devices.size()); },
    [](u32 i) { return i < host().devices.size() ? &host().devices[i] : nullptr; },
    [](u32 irq, u8 vector) {
        host().routed.push_back({irq, vector});
    },
    [](u32 gsi, u8, bool activeLow, bool level) {
        host().pinModes.push_back({gsi, activeLow, level});
        if (level) recorder().levelPins.insert(gsi);
    },
};

struct HostIoapic {
    u32 base;
    u8 gsiBase;
    u8 pins;
    u8 id;
};
// The third one's pins could not be counted.
constexpr HostIoapic kHostIoapics[] = {{0xFEC00000u, 0, 24, 8}, {0xFEC20000u, 24, 16, 9}, {0xFEC40000u, 40, 0, 10}};
constexpr u32 kHostIoapicCount = 3;

void setHostIoapics() {
    host().ioapics.assign(sizeof(IoApicList) + kHostIoapicCount * sizeof(IoApicListRecord), 0);
    auto* list = reinterpret_cast<IoApicList*>(host().ioapics.data());
    list->count = kHostIoapicCount;
    for (u32 i = 0; i < kHostIoapicCount; ++i) {
        const HostIoapic& h = kHostIoapics[i];
        list->records[i] = IoApicListRecord{h.gsiBase, 0x20, h.pins, h.id, h.base};
    }
}

PciDevice pciRecord(u8 owner, u8 irq, u8 vector, u8 line) {
    PciDevice r{};
    r.owner = owner;
    r.irq = irq;
    r.vector = vector;
    r.interruptMode = kPciModeIntx;
    r.programmedLine = line;
    return r;
}

class VmIrqMakersTest : public ::testing::Test {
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
        apicSetTimerFrequency(100000);
        cpuSetTscFrequency(1000000);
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

        // The host: who owns which line, the kernel's vectors of the PCI
        // devices and of the other OS's legacy IRQ, the I/O APIC table.
        intSetIoApicMode(true);
        irqSetCount(kHostIrqs);
        ASSERT_EQ(irqCreateOwnerTable(), 0u);
        for (u32 irq : {0u, 2u, kOwnIsaIrq, kSciIrq, kOwnPciIrq}) irqSetOwner(irq, kBootCpu);
        for (u32 irq : {kOtherIsaIrq, kOtherPciIrq}) irqSetOwner(irq, kOtherOs);
        otherIsaVector = irqAllocIoApicVector(kOtherIsaIrq);
        ownPciVector = irqAllocIoApicVector(kOwnPciIrq);
        otherPciVector = irqAllocIoApicVector(kOtherPciIrq);
        msiPciVector = irqAllocIoApicVector(kMsiPciIrq);
        host() = FixtureHost{};
        setHostIoapics();
        host().devices = {pciRecord(kBootCpu, kOwnPciIrq, ownPciVector, kOwnPciLine),
                          pciRecord(kOtherOs, kOtherPciIrq, otherPciVector, 10),
                          pciRecord(kBootCpu, kMsiPciIrq, msiPciVector, kPciNoIrq)};
        host().devices.back().interruptMode = kPciModeMsi;
        recorder().levelPins.insert(kOwnPciIrq);
        virqSetHostTables(&kFixtureTables);

        makers = testMakers();
        vmSetComponentMakers(&makers);
        hooks.assemble = vmOsAssemble;
        hooks.disassemble = vmOsDisassemble;
        vmOsSetHooks(&hooks);
    }
    void TearDown() override {
        freeVm();
        vmOsSetHooks(nullptr);
        vmSetComponentMakers(nullptr);
        virqSetHostTables(nullptr);
        dropRecorder();
        apicSetEnabled(false);
        irqOwnersReset();
        irqSetCount(0);
        intResetState();
        memReset();
        ioRangeReset();
        partitionReset();
        regRelease();
    }

    void freeVm() {
        if (vm == nullptr) return;
        recorder().cpu = kBootCpu;
        vmOsFree(vm);
        vm = nullptr;
    }
    void build() {
        recorder().cpu = kBootCpu;
        vm = vmOsCreate(&os);
        ASSERT_NE(vm, nullptr);
        ASSERT_EQ(vm->stopping, 0u);
        machine = vmComponentsMachine(vm);
        ASSERT_NE(machine, nullptr);
        router = machine->router;
        ASSERT_NE(router, nullptr);
    }
    // The VM with both CPU states, started.
    void buildStarted() {
        build();
        for (u8 cpu : {kBootCpu, kOtherCpu}) {
            recorder().cpu = cpu;
            states.push_back(vmCpuStateCreate(vm, cpu, vmComponents(vm)->pagePool));
        }
        recorder().cpu = kBootCpu;
        vmOsNotifyStarted(vm);
    }
    Vlapic* bootLapic() { return vmCpuLapic(states[0]); }
    Vioapic* ioapicOf(u32 gsi) {
        for (u32 i = 0; i < router->ioapicCount; ++i) {
            Vioapic* io = router->ioapics[i];
            if (io->firstInput() <= gsi && gsi <= io->lastInput()) return io;
        }
        return nullptr;
    }
    // The guest's redirection entry of gsi: vector, trigger, unmasked.
    void program(u32 gsi, u8 vector, bool level) {
        Vioapic* io = ioapicOf(gsi);
        ASSERT_NE(io, nullptr);
        vioapicWriteRegister(io, kVioapicIndexFirstEntry + 2 * (gsi - io->gsiBase),
                             vector | (level ? kVioapicLevel : 0));
    }
    // The host interrupt of vector arriving on the boot CPU.
    void arrive(u8 vector) {
        InterruptFrame frame{};
        frame.vector = vector;
        recorder().cpu = kBootCpu;
        intDispatchChain(vector, kBootCpu, &frame);
    }
    bool routed(u8 vector) const {
        for (ListNode* n = router->routeMap.first(); n != router->routeMap.end(); n = n->next) {
            if (static_cast<RouteNode*>(n)->vector == vector) return true;
        }
        return false;
    }
    static bool irrHas(const Vlapic* lapic, u8 v) { return (lapic->irr[v / 32] & (1u << (v % 32))) != 0; }
    static size_t opens(u8 vector, u8 dest) {
        const auto& o = recorder().opened;
        return static_cast<size_t>(std::count(o.begin(), o.end(), std::make_pair(vector, dest)));
    }
    static u8 vectorOf(u32 irq) { return static_cast<u8>(irqFindVectorOfIrq(irq)); }

    std::vector<u8> bitmap = std::vector<u8>(kVioBitmapBytes, 0);
    std::vector<u8> work = std::vector<u8>(96 * 4096, 0);
    OsModeRecord mode{};
    OsRecord os{};
    VmComponentMakers makers{};
    VmOsHooks hooks{};
    VmOs* vm = nullptr;
    VdevMachine* machine = nullptr;
    VirqRouter* router = nullptr;
    std::vector<VmCpuState*> states;
    u8 otherIsaVector = 0;
    u8 ownPciVector = 0;
    u8 otherPciVector = 0;
    u8 msiPciVector = 0;
};

TEST_F(VmIrqMakersTest, GuestIoApicsStandAtTheHostIoApicsWithTheirPins) {
    build();
    ASSERT_EQ(router->ioapicCount, 2u);
    const u32 versions[] = {0x00170011u, 0x000F0011u};
    for (u32 i = 0; i < 2; ++i) {
        const HostIoapic& h = kHostIoapics[i];
        SCOPED_TRACE(h.base);
        Vioapic* io = router->ioapics[i];
        EXPECT_EQ(io->mmioBase, h.base);
        EXPECT_EQ(io->firstInput(), h.gsiBase);
        EXPECT_EQ(io->lastInput(), h.gsiBase + h.pins - 1u);
        EXPECT_EQ(vioapicReadRegister(io, kVioapicIndexId), static_cast<u32>(h.id) << 24);
        EXPECT_EQ(vioapicReadRegister(io, kVioapicIndexVersion), versions[i]);
        // The guest finds it at the host's address on its MMIO bus.
        EXPECT_EQ(vmmioEntry(&vm->bus->mmio, h.base) & kVmmioTypeMask, u32{kVmmioDevice});
        u32 index = kVioapicIndexVersion;
        ASSERT_TRUE(io->write(h.base + kVioapicRegSelect, 0, 4, &index));
        u32 value = 0;
        ASSERT_TRUE(io->read(h.base + kVioapicRegWindow, 0, 4, &value));
        EXPECT_EQ(value, versions[i]);
    }
    EXPECT_NE(vmmioEntry(&vm->bus->mmio, kHostIoapics[2].base) & kVmmioTypeMask, u32{kVmmioDevice})
        << "no window without pins";
}

TEST_F(VmIrqMakersTest, TheOsHostLinesReachTheirGuestVectorsAndAnotherOsLinesDoNot) {
    buildStarted();
    // Every owned line is given its vector masked, and none is open before
    // the guest unmasks its entry.
    const u8 ownIsaVector = vectorOf(kOwnIsaIrq);
    ASSERT_NE(ownIsaVector, 0);
    const auto& r = host().routed;
    EXPECT_NE(std::find(r.begin(), r.end(), std::make_pair(kOwnIsaIrq, ownIsaVector)), r.end());
    EXPECT_NE(std::find(r.begin(), r.end(), std::make_pair(kOwnPciIrq, ownPciVector)), r.end());
    EXPECT_TRUE(recorder().opened.empty());

    const struct {
        const char* name;
        u32 gsi;
        u8 hostVector;
        u8 guestVector;
        bool level;
        bool reaches;
    } cases[] = {
        {"the OS's legacy IRQ", kOwnIsaIrq, ownIsaVector, 0x65, false, true},
        {"the OS's PCI device", kOwnPciIrq, ownPciVector, 0x6E, true, true},
        {"another OS's legacy IRQ", kOtherIsaIrq, otherIsaVector, 0x67, false, false},
        {"another OS's PCI device", kOtherPciIrq, otherPciVector, 0x6F, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        program(c.gsi, c.guestVector, c.level);
        EXPECT_EQ(opens(c.hostVector, kBootCpu), c.reaches ? 1u : 0u) << "the unmask opens only an owned line";
        EXPECT_EQ(routed(c.hostVector), c.reaches);
        EXPECT_EQ(intChainLength(c.hostVector), c.reaches ? 1u : 0u);
        if (!c.reaches) continue;
        arrive(c.hostVector);
        EXPECT_TRUE(irrHas(bootLapic(), c.guestVector));
    }
    // The level line was closed on arrival and also raised the device's
    // fixed guest line on the vPIC.
    EXPECT_EQ(recorder().closed, std::vector<u8>{ownPciVector});
    EXPECT_NE(router->pic.slave.irr & (1u << (kOwnPciLine - 8)), 0u);
    EXPECT_NE(router->pic.master.irr & (1u << kOwnIsaIrq), 0u);
}

TEST_F(VmIrqMakersTest, TimerAndCascadeInputsStayWithTheHostAndAnMsiDeviceWaitsOnItsPin) {
    buildStarted();
    for (u32 irq : {0u, 2u}) {
        SCOPED_TRACE(irq);
        EXPECT_EQ(irqFindVectorOfIrq(irq), -1) << "no vector is taken for it";
        for (const auto& r : host().routed) EXPECT_NE(r.first, irq);
    }
    // The device's own function serves its vector: the router installs
    // nothing there, but the pin's first unmask opens the line.
    EXPECT_EQ(intChainLength(msiPciVector), 0u);
    EXPECT_TRUE(routed(msiPciVector));
    program(kMsiPciIrq, 0x6C, true);
    EXPECT_EQ(opens(msiPciVector, kBootCpu), 1u);
}

TEST_F(VmIrqMakersTest, GuestPciFunctionsRaiseTheirInterruptsThroughTheRouterAndTheLocalApic) {
    buildStarted();
    const VpciOwner* owner = vmComponentsPciOwner(vm);
    ASSERT_NE(owner, nullptr);
    ASSERT_NE(owner->irq, nullptr);
    program(kOwnPciIrq, 0x6E, true);
    // INTx: the function's guest line on the vPIC and its I/O APIC input.
    owner->irq->setLine(owner->irqContext, kBootCpu, kOwnPciLine, 0, kOwnPciIrq, false);
    EXPECT_TRUE(irrHas(bootLapic(), 0x6E));
    EXPECT_NE(router->pic.slave.irr & (1u << (kOwnPciLine - 8)), 0u);
    // MSI: a fixed message to the boot CPU's APIC id.
    const u8 bootId = vdevCpuOfHost(machine, kBootCpu)->apicId;
    owner->irq->deliverMessage(owner->irqContext, kBootCpu, bootId, false, kVirqDeliveryFixed, 0x8A);
    EXPECT_TRUE(irrHas(bootLapic(), 0x8A));
}

TEST_F(VmIrqMakersTest, TheSciMovesOnceToLevelHandlingAndReachesTheBootCpu) {
    buildStarted();
    const u8 sciVector = vectorOf(kSciIrq);
    ASSERT_NE(sciVector, 0);
    EXPECT_EQ(intGetChain(sciVector)->routine, virqIsaIrqHandler);
    program(kSciIrq, 0x79, true);
    // Refused: an edge SCI, and a line the OS does not own.
    EXPECT_FALSE(virqRouteSci(router, kBootCpu, kSciIrq, true, false));
    EXPECT_FALSE(virqRouteSci(router, kBootCpu, kOtherIsaIrq, true, true));
    EXPECT_TRUE(host().pinModes.empty());

    ASSERT_TRUE(virqRouteSci(router, kBootCpu, kSciIrq, true, true));
    EXPECT_EQ(intChainLength(sciVector), 1u);
    EXPECT_EQ(intGetChain(sciVector)->routine, virqLevelIrqHandler);
    ASSERT_EQ(host().pinModes.size(), 1u);
    EXPECT_EQ(host().pinModes[0], std::make_tuple(kSciIrq, true, true));

    arrive(sciVector);
    EXPECT_EQ(recorder().closed, std::vector<u8>{sciVector}) << "a level SCI is closed on arrival";
    EXPECT_TRUE(irrHas(bootLapic(), 0x79));
    EXPECT_NE(router->pic.slave.irr & (1u << (kSciIrq - 8)), 0u) << "and raised on the vPIC as well";
    // The guest's EOI opens it again towards the boot CPU.
    const size_t before = opens(sciVector, kBootCpu);
    EXPECT_EQ(vlapicAcceptInterrupt(bootLapic()), 0x79);
    u32 zero = 0;
    ASSERT_TRUE(bootLapic()->write(kApicPage + kVlapicEoi, 0, 4, &zero));
    EXPECT_EQ(opens(sciVector, kBootCpu), before + 1);

    // A second ACPI enable finds the input level-triggered.
    EXPECT_FALSE(virqRouteSci(router, kBootCpu, kSciIrq, true, true));
    EXPECT_EQ(intChainLength(sciVector), 1u);
    EXPECT_EQ(host().pinModes.size(), 1u);
}

TEST_F(VmIrqMakersTest, TheAcpiEnableHookRoutesTheHostSciWithItsMadtOverride) {
    // The fixture firmware's SCI is IRQ 9, overridden active high, level.
    acpiResetState();
    bootInfoRecord(0, 0);
    placeFirmware();
    ASSERT_EQ(acpiInit(), 0u);
    ASSERT_EQ(acpiGetSciIrq(), kSciIrq);
    buildStarted();
    const u8 sciVector = vectorOf(kSciIrq);
    vmIrqRouteSci(vm);
    EXPECT_EQ(intGetChain(sciVector)->routine, virqLevelIrqHandler);
    ASSERT_EQ(host().pinModes.size(), 1u);
    EXPECT_EQ(host().pinModes[0], std::make_tuple(kSciIrq, false, true));
    acpiResetState();
}

TEST_F(VmIrqMakersTest, TeardownClosesEveryOwnedLineAndRemovesTheHandlers) {
    build();
    const u8 owned[] = {vectorOf(kOwnIsaIrq), vectorOf(kSciIrq), ownPciVector};
    for (u8 v : owned) EXPECT_EQ(intChainLength(v), 1u);
    // NMIs reaching the OS's CPUs are absorbed first in the chain.
    ASSERT_EQ(intChainLength(kIntVectorNmi), 1u);
    EXPECT_EQ(intGetChain(kIntVectorNmi)->osFilter, static_cast<s32>(os.osNumber));
    InterruptFrame frame{};
    frame.vector = kIntVectorNmi;
    EXPECT_EQ(intGetChain(kIntVectorNmi)->routine(&frame, intGetChain(kIntVectorNmi)->argument), kHandlerHandled);
    recorder().closed.clear();
    freeVm();
    for (u8 v : owned) {
        SCOPED_TRACE(v);
        EXPECT_EQ(intChainLength(v), 0u);
        EXPECT_NE(std::find(recorder().closed.begin(), recorder().closed.end(), v), recorder().closed.end());
    }
    EXPECT_EQ(intChainLength(kIntVectorNmi), 0u);
}

}  // namespace
