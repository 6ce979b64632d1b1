// The device set of a VM built with fake components that record when they
// are made and destroyed: the fixed order with its conditions (mode byte
// 203, /SYSTEM `virtual_bios_enable`, the CPU vendor, the boot CPU, SMBus,
// AHCI pairs), teardown last field first, and the refusal of a VM whose
// mode needs a component this build does not have.
#include "vm/vm_components.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "config/registry.h"
#include "cpu/cpu_ident.h"
#include "kernel/error.h"
#include "kernel/partition.h"
#include "os/os_mode.h"
#include "os/os_records.h"
#include "tests/sim/sim_machine.h"
#include "tests/unit/kernel/log_capture.h"
#include "tests/unit/kit/kit_cpu.h"
#include "cpu/interrupts.h"
#include "kernel/kit/page_pool.h"
#include "vdev/vbios.h"
#include "vm/vm_os.h"
#include "vm/vm_vbios_host.h"
#include "vmm/vm_bus.h"
#include "vpci/vpci_bus.h"
#include "vpci/vpci_create.h"
#include "cpu/ioapic.h"

namespace {

using kittest::currentApicId;

// Ids 2 and 3 differ from the CPU table indexes 0 and 1 and from the OS number 1, so an
// expectation on a CPU id cannot pass by picking up an index or the OS number.
constexpr u8 kBootCpu = 2;
constexpr u8 kOtherCpu = 3;

// One maker call: the slot it was asked to fill and the extra argument it was given. Equality
// covers both, so a search for a Made also checks the argument.
struct Made {
    VmComponentKind kind;
    u32 extra;
    bool operator==(const Made& o) const { return kind == o.kind && extra == o.extra; }
};

// Shared by the fakes of the whole process. Entries pile up until a test assigns a fresh Record,
// so a loop that builds one VM per case must reset it before each build.
struct Record {
    std::vector<Made> made;
    std::vector<u32> destroyed;  // kinds; kVmcAhciPairs + 100 + i for pair i
} gRecord;

// Stands in for a real component and notes its tag when it is destroyed. The destructor is an
// override, so deleting through a KitObject pointer still reaches it and the record shows the true
// teardown order.
class FakePart : public KitObject {
public:
    explicit FakePart(u32 tag) : tag_(tag) {}
    ~FakePart() override { gRecord.destroyed.push_back(tag_); }

private:
    u32 tag_;
};

// A maker is not told which slot it fills, so the slot is a template argument and each instance
// records its own kind. The return value 0 means the part was made.
template <VmComponentKind K>
u32 fakeMake(VmOs*, VmComponents*, u32 extra, KitObject** out) {
    gRecord.made.push_back({K, extra});
    *out = new FakePart(K);
    return 0;
}

// Several pairs can exist under one kind, so the index goes into the tag: pair 2 is destroyed as
// kVmcAhciPairs + 102. That keeps pairs apart from each other in the teardown record.
u32 fakeAhci(VmOs*, VmComponents*, u32 index, KitObject** out) {
    gRecord.made.push_back({kVmcAhciPairs, index});
    *out = new FakePart(kVmcAhciPairs + 100 + index);
    return 0;
}

// These four settings are read when a hook of the fake table runs, not when the table is filled. A
// test can therefore change them after fakeMakers() and before the build.
u32 gVendor = kCpuVendorAmd;
bool gSmbus = false;
u32 gAhciMask = 0;  // controllers that report a pair
bool gWatchdog = false;

// Fills every slot the tests expect to see made, plus the host queries. Starting from an empty
// table means an entry not set here stays null, and a null maker stands for a component this build
// does not have.
VmComponentMakers fakeMakers() {
    VmComponentMakers m{};
    m.make[kVmcBus] = fakeMake<kVmcBus>;
    m.make[kVmcComGuard] = fakeMake<kVmcComGuard>;
    m.make[kVmcCpuid] = fakeMake<kVmcCpuid>;
    m.make[kVmcIrqRouter] = fakeMake<kVmcIrqRouter>;
    m.make[kVmcTimerSvc] = fakeMake<kVmcTimerSvc>;
    m.make[kVmcPit] = fakeMake<kVmcPit>;
    m.make[kVmcSysCtrl] = fakeMake<kVmcSysCtrl>;
    m.make[kVmcRtc] = fakeMake<kVmcRtc>;
    m.make[kVmcPciBus] = fakeMake<kVmcPciBus>;
    m.make[kVmcCfgPorts] = fakeMake<kVmcCfgPorts>;
    m.make[kVmcPciBarGuard] = fakeMake<kVmcPciBarGuard>;
    m.make[kVmcKbc] = fakeMake<kVmcKbc>;
    m.make[kVmcSvcContext] = fakeMake<kVmcSvcContext>;
    m.make[kVmcMpTable] = fakeMake<kVmcMpTable>;
    m.make[kVmcPirTable] = fakeMake<kVmcPirTable>;
    m.make[kVmcSmbios] = fakeMake<kVmcSmbios>;
    m.make[kVmcIoRangeGuard] = fakeMake<kVmcIoRangeGuard>;
    m.make[kVmcBiosMemory] = fakeMake<kVmcBiosMemory>;
    m.make[kVmcBios] = fakeMake<kVmcBios>;
    m.make[kVmcV86Ports] = fakeMake<kVmcV86Ports>;
    m.make[kVmcFwtArea] = fakeMake<kVmcFwtArea>;
    m.make[kVmcHpet] = fakeMake<kVmcHpet>;
    m.make[kVmcMmioPage] = fakeMake<kVmcMmioPage>;
    m.make[kVmcFchPm] = fakeMake<kVmcFchPm>;
    m.makeAhciPair = fakeAhci;
    // Only these two slots get a name. The refusal test relies on that: a missing named slot is
    // reported by its name, while kVmcV86Ports, without one, gets the general "a device of its
    // machine" text.
    m.name[kVmcBios] = "the virtual BIOS";
    m.name[kVmcSmbios] = "the SMBIOS copy";
    m.cpuVendor = []() { return gVendor; };
    m.smbusPresent = []() { return gSmbus; };
    m.ahciIdpPorts = [](u32 index, VmAhciIdp* out) {
        // Bit i of the mask stands for controller i. With mask 0x5, index 1 gives false and makes
        // no pair, while index 2 gives true with ports 0x200 and 0x204.
        if ((gAhciMask & (1u << index)) == 0) return false;
        *out = VmAhciIdp{static_cast<u16>(0x1F0 + index * 8), static_cast<u16>(0x1F4 + index * 8), 0xFEB00000ull};
        return true;
    };
    m.watchdogStart = [](u32) { return gWatchdog; };
    return m;
}

// Drops the extra arguments, so that a test of order does not also depend on what each maker was
// passed.
std::vector<u32> kinds(const std::vector<Made>& made) {
    std::vector<u32> out;
    for (const Made& m : made) out.push_back(m.kind);
    return out;
}

std::vector<u32> reversed(std::vector<u32> v) { return std::vector<u32>(v.rbegin(), v.rend()); }

// The field order of the slots among those made: teardown must run it
// backwards whatever the order of construction was.
std::vector<u32> fieldOrder(std::vector<u32> v) {
    // Kind values index the slot array, so ascending kinds are the field order. Construction
    // follows a different order, which is why the expected teardown is the reversed sorted list
    // and not the reversed construction list.
    std::sort(v.begin(), v.end());
    return v;
}

// Sets up one OS with one linked CPU, a fresh registry and a serial log, and installs the fake
// makers. Tests adjust mode, makers or the globals, then call build() and tearDown() in pairs.
class VmComponentsTest : public ::testing::Test {
protected:
    void SetUp() override {
        resetKernelLog("serial=0x3F8", kLogSinkSerial);
        // Releasing first drops a registry that may still exist, so the keys a test reads are the
        // ones it wrote itself.
        regRelease();
        ASSERT_TRUE(regCreate());
        partitionReset();
        const u8 ids[] = {kBootCpu, kOtherCpu};
        ASSERT_EQ(partitionBuildCpuTable(ids, 2, false), 0u);
        os.osNumber = 1;
        os.bootCpu = kBootCpu;
        os.virtualized = 1;
        os.modeRecord = &mode;
        partitionAddOs(&os);
        // Only the first CPU is marked used and linked to the OS. The second stays in the table as
        // a CPU that is known but is not the OS's boot CPU.
        partitionCpuTable()[0].used = 1;
        ASSERT_EQ(partitionLinkCpu(&os, &partitionCpuTable()[0]), 0u);
        mode.vmWorkArea = static_cast<u32>(reinterpret_cast<uintptr_t>(work.data()));
        mode.vmWorkAreaSize = static_cast<u32>(work.size());
        // Code under test sees this as the CPU it runs on. Starting on the boot CPU is what brings
        // in the timer service, PIT and RTC; one case switches to kOtherCpu to lose them.
        currentApicId = kBootCpu;
        gRecord = Record{};
        gVendor = kCpuVendorAmd;
        gSmbus = false;
        gAhciMask = 0;
        gWatchdog = false;
        makers = fakeMakers();
        // The table is installed by address, and tests go on editing the makers member afterwards.
        // Those edits take effect at the next build without installing it again.
        vmSetComponentMakers(&makers);
        // With no hooks, vmOsCreate() makes a bare VM and build() can call vmOsAssemble() itself
        // and see its result. The object is static because TearDown leaves it installed after the
        // fixture is gone.
        static const VmOsHooks kNoParts{};  // the VM is built by hand
        vmOsSetHooks(&kNoParts);
    }
    void TearDown() override {
        // The makers table is a member of this fixture, so the pointer to it must be withdrawn
        // before the fixture is destroyed.
        vmSetComponentMakers(nullptr);
        partitionReset();
        regRelease();
    }

    // Builds and tears down one VM with the mode byte; true when it was
    // assembled.
    bool build(u8 guestKind) {
        // Only the mode byte changes between builds. The VM is left in vm even when assembly
        // fails, so the caller must run tearDown() after a refusal as well, or the parts already
        // made stay alive.
        mode.guestKind = guestKind;
        vm = vmOsCreate(&os);
        const bool assembled = vmOsAssemble(vm);
        return assembled;
    }
    void tearDown() {
        // Disassembly has to come first, since it destroys the parts that vmOsFree() would
        // otherwise leave without their VM. It also works on a VM that was refused or halted half
        // way.
        vmOsDisassemble(vm);
        vmOsFree(vm);
        vm = nullptr;
    }

    kittest::ThreadCpus cpus;
    // 17 pages, 69632 bytes. GoogleTest makes a new fixture object for each test, so this area,
    // the mode record and the OS record start out zeroed every time.
    std::vector<u8> work = std::vector<u8>(16 * 4096 + 4096, 0);
    OsModeRecord mode{};
    OsRecord os{};
    VmComponentMakers makers{};
    VmOs* vm = nullptr;
};

// The plain VM's parts in the order they are made, which is not their field order. There are 15,
// so the range guard is at index 14 and anything recorded later was made after it.
const std::vector<u32> kNormalVm = {kVmcBus,       kVmcComGuard,   kVmcCpuid, kVmcPciBarGuard, kVmcPciBus,
                                    kVmcIrqRouter, kVmcTimerSvc,   kVmcPit,   kVmcRtc,         kVmcSysCtrl,
                                    kVmcKbc,       kVmcSvcContext, kVmcHpet,  kVmcSmbios,      kVmcIoRangeGuard};

TEST_F(VmComponentsTest, OrderAndConditionsOfTheDeviceSet) {
    struct Case {
        const char* name;
        u8 guestKind;
        // Whether the key is written at all, since absent and 0 differ. For a BIOS guest an absent
        // key and the value 7 both give the BIOS memory and the BIOS, while a written 0 drops
        // those two and keeps the tables.
        bool biosEnableKey;
        u32 biosEnable;
        u8 cpu;
        bool smbus;
        std::vector<u32> expected;
    };
    // Each list is the construction order. Against the normal VM, the helper machine has
    // kVmcCfgPorts instead of the PCI bus and lacks the interrupt router, timers, RTC, system
    // control and keyboard controller. A build off the boot CPU lacks just the timer service, PIT
    // and RTC.
    const Case cases[] = {
        {"normal VM", 0, false, 0, kBootCpu, false, kNormalVm},
        {"helper machine",
         kGuestKindHelperMachine,
         false,
         0,
         kBootCpu,
         false,
         {kVmcBus, kVmcComGuard, kVmcCpuid, kVmcPciBarGuard, kVmcCfgPorts, kVmcSvcContext, kVmcV86Ports, kVmcHpet,
          kVmcSmbios, kVmcIoRangeGuard}},
        {"BIOS guest",
         kGuestKindBiosGuest,
         false,
         0,
         kBootCpu,
         false,
         {kVmcBus, kVmcComGuard, kVmcCpuid, kVmcPciBarGuard, kVmcPciBus, kVmcPirTable, kVmcIrqRouter, kVmcTimerSvc,
          kVmcPit, kVmcRtc, kVmcSysCtrl, kVmcKbc, kVmcSvcContext, kVmcMpTable, kVmcBiosMemory, kVmcBios, kVmcHpet,
          kVmcSmbios, kVmcIoRangeGuard}},
        {"BIOS guest, virtual_bios_enable 0",
         kGuestKindBiosGuest,
         true,
         0,
         kBootCpu,
         false,
         {kVmcBus, kVmcComGuard, kVmcCpuid, kVmcPciBarGuard, kVmcPciBus, kVmcPirTable, kVmcIrqRouter, kVmcTimerSvc,
          kVmcPit, kVmcRtc, kVmcSysCtrl, kVmcKbc, kVmcSvcContext, kVmcMpTable, kVmcHpet, kVmcSmbios, kVmcIoRangeGuard}},
        {"BIOS guest, virtual_bios_enable 7",
         kGuestKindBiosGuest,
         true,
         7,
         kBootCpu,
         false,
         {kVmcBus, kVmcComGuard, kVmcCpuid, kVmcPciBarGuard, kVmcPciBus, kVmcPirTable, kVmcIrqRouter, kVmcTimerSvc,
          kVmcPit, kVmcRtc, kVmcSysCtrl, kVmcKbc, kVmcSvcContext, kVmcMpTable, kVmcBiosMemory, kVmcBios, kVmcHpet,
          kVmcSmbios, kVmcIoRangeGuard}},
        {"EFI guest",
         kGuestKindEfiGuest,
         false,
         0,
         kBootCpu,
         false,
         {kVmcBus, kVmcComGuard, kVmcCpuid, kVmcPciBarGuard, kVmcPciBus, kVmcIrqRouter, kVmcTimerSvc, kVmcPit, kVmcRtc,
          kVmcSysCtrl, kVmcKbc, kVmcSvcContext, kVmcFwtArea, kVmcHpet, kVmcSmbios, kVmcIoRangeGuard}},
        {"EFI guest with the MMIO page",
         kGuestKindEfiGuest | kGuestKindEfiLongVmmu,
         false,
         0,
         kBootCpu,
         false,
         {kVmcBus, kVmcComGuard, kVmcCpuid, kVmcPciBarGuard, kVmcPciBus, kVmcIrqRouter, kVmcTimerSvc, kVmcPit, kVmcRtc,
          kVmcSysCtrl, kVmcKbc, kVmcSvcContext, kVmcFwtArea, kVmcMmioPage, kVmcHpet, kVmcSmbios, kVmcIoRangeGuard}},
        {"bit 3 without bit 2", kGuestKindEfiLongVmmu, false, 0, kBootCpu, false, kNormalVm},
        {"PAE guest", kGuestKindPae, false, 0, kBootCpu, false, kNormalVm},
        {"built off the boot CPU",
         0,
         false,
         0,
         kOtherCpu,
         false,
         {kVmcBus, kVmcComGuard, kVmcCpuid, kVmcPciBarGuard, kVmcPciBus, kVmcIrqRouter, kVmcSysCtrl, kVmcKbc,
          kVmcSvcContext, kVmcHpet, kVmcSmbios, kVmcIoRangeGuard}},
        {"SMBus present",
         0,
         false,
         0,
         kBootCpu,
         true,
         {kVmcBus, kVmcComGuard, kVmcCpuid, kVmcPciBarGuard, kVmcPciBus, kVmcIrqRouter, kVmcTimerSvc, kVmcPit, kVmcRtc,
          kVmcSysCtrl, kVmcKbc, kVmcSvcContext, kVmcHpet, kVmcFchPm, kVmcSmbios, kVmcIoRangeGuard}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gRecord = Record{};
        // The registry outlives one pass of the loop. Without this the 7 written for one case, or
        // the 0 before it, would still be there for the cases that expect no key.
        regDeleteKey("/SYSTEM", kVmBiosEnableKey);
        if (c.biosEnableKey) ASSERT_NE(regWriteDword("/SYSTEM", kVmBiosEnableKey, c.biosEnable), -1);
        gSmbus = c.smbus;
        currentApicId = c.cpu;
        ASSERT_TRUE(build(c.guestKind));
        EXPECT_EQ(kinds(gRecord.made), c.expected);
        // The teardown record is complete only after this call, so the check of the destroyed list
        // has to follow it.
        tearDown();
        // Teardown runs the container's fields last first.
        EXPECT_EQ(gRecord.destroyed, reversed(fieldOrder(c.expected)));
    }
}

TEST_F(VmComponentsTest, ComponentsGetTheirArguments) {
    ASSERT_TRUE(build(0));
    // CPUID gets the vendor from the hook, the PIT its base port, and the service context the boot
    // CPU's id. The loop looks for each pair anywhere in the record, because the order is covered
    // by another test.
    const std::vector<Made> expected = {{kVmcCpuid, kCpuVendorAmd},
                                        {kVmcPit, kVmPitBasePort},
                                        {kVmcSvcContext, kBootCpu}};
    for (const Made& m : expected) {
        bool found = false;
        for (const Made& got : gRecord.made) found = found || got == m;
        EXPECT_TRUE(found) << "component " << m.kind << " with " << m.extra;
    }
    tearDown();
    // Clears the first VM's calls, so the service context found next can only be the helper
    // machine's, which is made with no owner.
    gRecord = Record{};
    ASSERT_TRUE(build(kGuestKindHelperMachine));
    EXPECT_TRUE((std::find(gRecord.made.begin(), gRecord.made.end(), Made{kVmcSvcContext, kVmSvcOwnerNone}) !=
                 gRecord.made.end()));
    tearDown();
}

TEST_F(VmComponentsTest, AhciPairsOnePerControllerWithAPairAndReleasedBeforeTheRangeGuard) {
    const struct {
        // One bit per controller: 0x5 has bits 0 and 2 set and expects pairs 0 and 2. The mask
        // 0x80 checks that the scan gets as far as controller 7, and 0 that no pair is made at
        // all.
        u32 mask;
        std::vector<u32> pairs;
    } cases[] = {{0, {}}, {0x5, {0, 2}}, {0x80, {7}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mask);
        gRecord = Record{};
        gAhciMask = c.mask;
        ASSERT_TRUE(build(0));
        std::vector<u32> made;
        for (const Made& m : gRecord.made)
            if (m.kind == kVmcAhciPairs) made.push_back(m.extra);
        EXPECT_EQ(made, c.pairs);
        EXPECT_EQ(vmComponents(vm)->ahciPairCount, c.pairs.size());
        // The pairs come after the range guard.
        EXPECT_EQ(gRecord.made[kNormalVm.size() - 1].kind, kVmcIoRangeGuard);
        tearDown();
        std::vector<u32> pairTeardown;
        // Positions in the teardown record. The normal VM has both parts, so the loop overwrites
        // these zeros in each case.
        size_t hpetAt = 0, guardAt = 0;
        for (size_t i = 0; i < gRecord.destroyed.size(); ++i) {
            const u32 tag = gRecord.destroyed[i];
            // Undoes the tag made by fakeAhci: kVmcAhciPairs + 102 becomes 2 again. Tags below the
            // limit belong to ordinary slots.
            if (tag >= kVmcAhciPairs + 100) pairTeardown.push_back(tag - kVmcAhciPairs - 100);
            if (tag == kVmcHpet) hpetAt = i;
            if (tag == kVmcIoRangeGuard) guardAt = i;
        }
        // Pairs are released highest first, so for mask 0x5 the expected order is 2, then 0.
        EXPECT_EQ(pairTeardown, reversed(c.pairs));
        for (size_t i = 0; i < gRecord.destroyed.size(); ++i) {
            // Each pair must fall between the HPET and the range guard in the teardown. The guard
            // therefore outlives the pairs that were made after it.
            if (gRecord.destroyed[i] < kVmcAhciPairs + 100) continue;
            EXPECT_GT(i, hpetAt);
            EXPECT_LT(i, guardAt);
        }
    }
}

TEST_F(VmComponentsTest, WatchdogTimerIsArmedOnlyForAnOsWhoseWatchdogRuns) {
    const struct {
        const char* name;
        u8 guestKind;
        bool running;
        // How many delegates wait for the VM's start. The fakes register none, so a count of 1 can
        // only come from the watchdog timer. The helper machine expects 0 even though its watchdog
        // would run.
        u32 delegates;
    } cases[] = {
        {"watchdog runs", 0, true, 1},
        {"no watchdog", 0, false, 0},
        {"helper machine", kGuestKindHelperMachine, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gWatchdog = c.running;
        ASSERT_TRUE(build(c.guestKind));
        // The start notification starts the timer; the timer list checks the watchdog.
        EXPECT_EQ(vm->count(), c.delegates);
        // The same count is expected in the timer list, so the timer is never half registered:
        // either both lists hold it or neither does.
        EXPECT_EQ(vm->timerList.count(), c.delegates);
        tearDown();
    }
}

TEST_F(VmComponentsTest, MissingComponentTheModeNeedsRefusesTheVmAndTearsDownWhatWasBuilt) {
    struct Case {
        const char* name;
        u8 guestKind;
        VmComponentKind missing;
        const char* message;
        // A missing maker matters only when the mode asks for that part. The normal VM has no
        // virtual BIOS, so it must assemble and log nothing about a refusal.
        bool refused;
    };
    const Case cases[] = {
        {"BIOS guest without the virtual BIOS", kGuestKindBiosGuest, kVmcBios,
         "/OS/1 cannot be started: the virtual BIOS is not available in this build.\n", true},
        {"normal VM without the virtual BIOS", 0, kVmcBios, nullptr, false},
        {"helper machine without the port forwarder", kGuestKindHelperMachine, kVmcV86Ports,
         "/OS/1 cannot be started: a device of its machine is not available in this build.\n", true},
        {"every VM without the SMBIOS copy", 0, kVmcSmbios,
         "/OS/1 cannot be started: the SMBIOS copy is not available in this build.\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts the log afresh for each case. The refusal text of the first case would otherwise
        // still be found when the second checks that there is none.
        resetKernelLog("serial=0x3F8", kLogSinkSerial);
        gRecord = Record{};
        // Rebuilds the whole table, which restores the entry the previous case set to null.
        makers = fakeMakers();
        makers.make[c.missing] = nullptr;
        EXPECT_EQ(build(c.guestKind), !c.refused);
        for (const Made& m : gRecord.made) EXPECT_NE(m.kind, c.missing);
        if (c.message != nullptr) EXPECT_NE(serialText().find(c.message), std::string::npos) << serialText();
        if (!c.refused) EXPECT_EQ(serialText().find("cannot be started"), std::string::npos);
        const std::vector<u32> made = kinds(gRecord.made);
        tearDown();
        // Compares with what was really made, not with a fixed list, so the check holds wherever
        // the refusal cut the construction short.
        EXPECT_EQ(gRecord.destroyed, reversed(fieldOrder(made)));
    }
}

TEST_F(VmComponentsTest, RefusedVmStopsThroughItsStopPathWhenBuiltByTheVmObject) {
    makers.make[kVmcBios] = nullptr;
    VmOsHooks hooks{};
    // With these hooks installed, vmOsCreate() assembles the VM itself. There is no return value
    // to look at, so the refusal has to show in the registry state and the stopping flag.
    hooks.assemble = vmOsAssemble;
    hooks.disassemble = vmOsDisassemble;
    vmOsSetHooks(&hooks);
    mode.guestKind = kGuestKindBiosGuest;
    vm = vmOsCreate(&os);
    u32 obs = 0;
    regReadDword("/_CORE/02", kVmObsKey, &obs);
    EXPECT_EQ(obs, kVmObsStopped);
    EXPECT_EQ(vm->stopping, 1u);
    // No separate disassembly is called here: freeing the VM runs the disassemble hook, and the
    // check below finds the parts destroyed in reverse field order.
    vmOsFree(vm);
    EXPECT_EQ(gRecord.destroyed, reversed(fieldOrder(kinds(gRecord.made))));
    // The hooks object lives on this function's stack, so it must be withdrawn before the test
    // returns.
    vmOsSetHooks(nullptr);
}

TEST_F(VmComponentsTest, ComponentThatRefusesItsSetUpRefusesTheVm) {
    makers.make[kVmcPciBus] = [](VmOs*, VmComponents*, u32, KitObject** out) -> u32 {
        *out = new FakePart(kVmcPciBus);
        // The maker hands out an object and still reports a nonzero status. Assembly must return
        // false and destroy that object itself. This maker does not record its call, so the PCI
        // bus is missing from the made list.
        return 17;
    };
    EXPECT_FALSE(build(0));
    // The refused object is gone at once; nothing after it was made.
    EXPECT_EQ(kinds(gRecord.made), (std::vector<u32>{kVmcBus, kVmcComGuard, kVmcCpuid, kVmcPciBarGuard}));
    EXPECT_EQ(gRecord.destroyed, (std::vector<u32>{kVmcPciBus}));
    // Runs only after the checks, because the four parts made earlier are still alive until here
    // and would otherwise show up in the destroyed list.
    tearDown();
}

TEST_F(VmComponentsTest, FatalConditionsOfTheConstructionStopTheCpuWithTheirError) {
    struct Case {
        const char* name;
        u32 vendor;
        u32 workArea;  // 0: keep
        u32 workSize;
        bool cpuidFails;
        u32 detail;
    };
    // The work area's address doubles as the detail value the error must carry when the area has
    // size 0.
    const u32 base = mode.vmWorkArea;
    const Case cases[] = {
        {"other vendor", kCpuVendorOther, 0, 1, false, kVmDetailOther},
        {"no CPUID model", kCpuVendorIntel, 0, 1, true, kVmDetailOther},
        {"work area of size 0", kCpuVendorAmd, base, 0, false, base},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetKernelLog("serial=0x3F8", kLogSinkSerial);
        gRecord = Record{};
        gVendor = c.vendor;
        makers = fakeMakers();
        if (c.cpuidFails)
            makers.make[kVmcCpuid] = [](VmOs*, VmComponents*, u32, KitObject**) { return kVmMakeNoMemory; };
        // A nonzero workArea only serves as a switch here: the size is replaced and the address
        // stays as it was. The size 1 in the first two rows is therefore never used.
        if (c.workArea != 0) mode.vmWorkAreaSize = c.workSize;
        mode.guestKind = 0;
        vm = vmOsCreate(&os);
        // The simulated machine turns a halted CPU into an exception, so the test can carry on and
        // read the error afterwards.
        EXPECT_THROW(vmOsAssemble(vm), SimHalted);
        // The stop records its own error after ours: read ours from the history.
        sim().clearPortLog();
        errDumpHistory();
        char line[64];
        // The error number is printed in decimal, the location and detail in hex. The text is 37
        // characters plus the terminator, well within the buffer.
        snprintf(line, sizeof line, "ERR: %08u | %08X | %08X |", kErrVmNoMemory, kLocVmComponents, c.detail);
        EXPECT_NE(serialText().find(line), std::string::npos) << serialText();
        // The mode record is shared by the cases, so the real size is put back before the next
        // build.
        mode.vmWorkAreaSize = static_cast<u32>(work.size());
        tearDown();
    }
}

// ---- This build's legacy-firmware parts -------------------------------------------

// A real bus (the parts register their port and windows on it) that records
// its construction and teardown like the fakes.
PagePool gBusPool;
class RecordingBus : public VmBus {
public:
    // This body runs before the base class destructor, so the bus is recorded at the start of its
    // teardown, as the fakes are.
    ~RecordingBus() override { gRecord.destroyed.push_back(kVmcBus); }
};

u32 recordingBus(VmOs* vm, VmComponents*, u32 extra, KitObject** out) {
    gRecord.made.push_back({kVmcBus, extra});
    RecordingBus* bus = new RecordingBus;
    *out = bus;
    vmBusInit(bus, vm, vm->os, &gBusPool, nullptr, vm->os->bootCpu, false);
    // Later makers and the port helpers reach the bus through the VM, so the pointer has to be set
    // here, before the next part is made.
    vm->bus = bus;
    return 0;
}

// The parts read the guest PCI bus: an empty one, recorded as well.
class RecordingPciBus : public VpciBus {
public:
    ~RecordingPciBus() override { gRecord.destroyed.push_back(kVmcPciBus); }
};

u32 recordingPciBus(VmOs*, VmComponents*, u32 extra, KitObject** out) {
    gRecord.made.push_back({kVmcPciBus, extra});
    *out = new RecordingPciBus;
    return 0;
}

// A bus whose service port some other device already holds.
struct PortSquatter {
    void access(IoAccess*) {}
} gSquatter;

// The bus must exist before a handler can be added, so the recording maker runs first. The port is
// then taken before any firmware part is built.
u32 squattedBus(VmOs* vm, VmComponents* parts, u32 extra, KitObject** out) {
    const u32 status = recordingBus(vm, parts, extra, out);
    IoTrapDesc desc{};
    // A range with equal ends covers exactly one port, the one the virtual BIOS will ask for.
    desc.first = desc.last = kVbiosPort;
    desc.handler = portHandlerBind(&gSquatter, &PortSquatter::access);
    desc.owner = &gSquatter;
    vioAddHandler(&vm->bus->io, &desc);
    return status;
}

// This build's maker of slot K, recorded in the order of construction.
template <VmComponentKind K>
u32 buildMake(VmOs* vm, VmComponents* parts, u32 extra, KitObject** out) {
    gRecord.made.push_back({K, extra});
    // Goes to the default table on purpose. The installed table holds this very function in slot
    // K, so a call through it would never end.
    return vmComponentMakersDefault()->make[K](vm, parts, extra, out);
}

// The slots filled by this build's own makers. Their construction is recorded by buildMake, but
// their destruction is not, so teardown checks must leave them out.
constexpr VmComponentKind kFirmwareParts[] = {kVmcMpTable, kVmcPirTable, kVmcBiosMemory, kVmcBios, kVmcV86Ports};

class VmFirmwarePartsTest : public VmComponentsTest {
protected:
    void SetUp() override {
        // Must run first: the base set-up fills the table with fakes, and would overwrite the real
        // makers put in below.
        VmComponentsTest::SetUp();
        // 32 pages, 0x20000 bytes, from which the recording bus draws.
        ASSERT_EQ(pagePoolInitOwned(&gBusPool, 32 * 0x1000), 0u);
        mode.biosLowMemory = kLowBuffer;
        makers.make[kVmcBus] = recordingBus;
        makers.make[kVmcPciBus] = recordingPciBus;
        makers.make[kVmcMpTable] = buildMake<kVmcMpTable>;
        makers.make[kVmcPirTable] = buildMake<kVmcPirTable>;
        makers.make[kVmcBiosMemory] = buildMake<kVmcBiosMemory>;
        makers.make[kVmcBios] = buildMake<kVmcBios>;
        makers.make[kVmcV86Ports] = buildMake<kVmcV86Ports>;
    }
    void TearDown() override {
        // The bus uses this pool, so each test has to tear its VM down before it ends.
        pagePoolDestroy(&gBusPool);
        VmComponentsTest::TearDown();
    }
    // Null when the mode did not ask for the part, which is how the tests tell an absent part from
    // a made one.
    KitObject* slot(VmComponentKind kind) { return vmComponents(vm)->slot[kind]; }
    // What a 32-bit read of the service port reaches.
    IoAccess servicePortRead() {
        IoAccess access{kVbiosPort, 0, 4, 1, nullptr, &vm->bus->io};
        // Dispatch fills in the same record, so the caller can read both the value returned and
        // the owner that handled the port.
        vioDispatch(&vm->bus->io, &access);
        return access;
    }

    static constexpr u32 kLowBuffer = 0x4000000;
};

TEST_F(VmFirmwarePartsTest, ThisBuildsMakersGiveTheFirmwarePartsTheModeNeedsInOrder) {
    const std::vector<u32> biosGuest = {kVmcBus,      kVmcComGuard,  kVmcCpuid,      kVmcPciBarGuard, kVmcPciBus,
                                        kVmcPirTable, kVmcIrqRouter, kVmcTimerSvc,   kVmcPit,         kVmcRtc,
                                        kVmcSysCtrl,  kVmcKbc,       kVmcSvcContext, kVmcMpTable,     kVmcBiosMemory,
                                        kVmcBios,     kVmcHpet,      kVmcSmbios,     kVmcIoRangeGuard};
    // The list for a written 0 is the BIOS guest's list without the BIOS memory and the BIOS. The
    // two tables stay, since the key does not govern them.
    std::vector<u32> tablesOnly = biosGuest;
    tablesOnly.erase(std::find(tablesOnly.begin(), tablesOnly.end(), kVmcBiosMemory));
    tablesOnly.erase(std::find(tablesOnly.begin(), tablesOnly.end(), kVmcBios));
    struct Case {
        const char* name;
        u8 guestKind;
        bool biosEnableKey;
        u32 biosEnable;
        std::vector<u32> expected;
        std::vector<VmComponentKind> present;  // of kFirmwareParts
        // The BIOS guest expects 2, for the BIOS memory and the BIOS, and the helper machine 1,
        // for its port forwarder. With the BIOS switched off only the tables remain, which add
        // none.
        u32 startDelegates;
    };
    const Case cases[] = {
        {"BIOS guest",
         kGuestKindBiosGuest,
         false,
         0,
         biosGuest,
         {kVmcMpTable, kVmcPirTable, kVmcBiosMemory, kVmcBios},
         2},
        {"BIOS guest, virtual_bios_enable 0", kGuestKindBiosGuest, true, 0, tablesOnly, {kVmcMpTable, kVmcPirTable}, 0},
        {"helper machine",
         kGuestKindHelperMachine,
         false,
         0,
         {kVmcBus, kVmcComGuard, kVmcCpuid, kVmcPciBarGuard, kVmcCfgPorts, kVmcSvcContext, kVmcV86Ports, kVmcHpet,
          kVmcSmbios, kVmcIoRangeGuard},
         {kVmcV86Ports},
         1},
        {"normal VM", 0, false, 0, kNormalVm, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gRecord = Record{};
        regDeleteKey("/SYSTEM", kVmBiosEnableKey);
        if (c.biosEnableKey) ASSERT_NE(regWriteDword("/SYSTEM", kVmBiosEnableKey, c.biosEnable), -1);
        ASSERT_TRUE(build(c.guestKind)) << serialText();
        EXPECT_EQ(kinds(gRecord.made), c.expected);
        for (VmComponentKind k : kFirmwareParts) {
            const bool wanted = std::find(c.present.begin(), c.present.end(), k) != c.present.end();
            EXPECT_EQ(slot(k) != nullptr, wanted) << "slot " << k;
        }
        // Each made part waits for the VM's start: one delegate apiece but
        // the tables, which are complete when made.
        EXPECT_EQ(vm->count(), c.startDelegates);
        const bool bios = slot(kVmcBios) != nullptr;
        // The handler on this vector exists exactly as long as a virtual BIOS does: one with the
        // part, none without it, and none again after teardown.
        EXPECT_EQ(intChainLength(kVmVbiosIpiVector), bios ? 1u : 0u);
        EXPECT_EQ(vmBiosOfCpu(kBootCpu) != nullptr, bios);
        tearDown();
        EXPECT_EQ(intChainLength(kVmVbiosIpiVector), 0u);
        EXPECT_EQ(vmBiosOfCpu(kBootCpu), nullptr);
        // Only the fakes and the bus record their teardown: they still go
        // last field first around the real parts.
        std::vector<u32> recorded;
        // Builds the expected teardown list from the case's parts minus those that do not record
        // their destruction.
        for (u32 k : c.expected)
            if (std::find(std::begin(kFirmwareParts), std::end(kFirmwareParts), k) == std::end(kFirmwareParts))
                recorded.push_back(k);
        EXPECT_EQ(gRecord.destroyed, reversed(fieldOrder(recorded)));
    }
}

TEST_F(VmFirmwarePartsTest, VirtualBiosIsBuiltOverTheVmsTablesWindowsPortAndBootCpu) {
    ASSERT_TRUE(build(kGuestKindBiosGuest)) << serialText();
    // The cast is valid because this slot was filled by the build's own maker; with a fake in the
    // slot it would not be.
    VmBiosPart* bios = static_cast<VmBiosPart*>(slot(kVmcBios));
    EXPECT_EQ(bios->low, static_cast<VmBiosMemoryPart*>(slot(kVmcBiosMemory)));
    EXPECT_EQ(bios->vm, vm);
    // The service port is the virtual BIOS's; with no request open a read
    // leaves the port's initial answer.
    const IoAccess read = servicePortRead();
    EXPECT_EQ(read.owner, &bios->bios);
    EXPECT_EQ(read.value, 0xFFFFFFFFu);
    // Vector 60 serves only the OS's boot CPU.
    const intHandlerRecord* record = intGetChain(kVmVbiosIpiVector);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->cpuFilter, kBootCpu);
    EXPECT_EQ(record->argument, kBootCpu);
    tearDown();
    // The port goes with the VM's bus: a second VM of the OS builds again.
    gRecord = Record{};
    ASSERT_TRUE(build(kGuestKindBiosGuest)) << serialText();
    // A length of 1 and not 2 shows that the first VM's handler was taken off the chain when it
    // was torn down.
    EXPECT_EQ(intChainLength(kVmVbiosIpiVector), 1u);
    tearDown();
}

TEST_F(VmFirmwarePartsTest, BiosMemoryWithoutTheOsLowBufferStopsTheOs) {
    mode.biosLowMemory = 0;
    // Assembly still succeeds. The missing buffer stops the OS through its stop path, so the
    // failure shows in the registry state and the stopping flag instead of the return value.
    ASSERT_TRUE(build(kGuestKindBiosGuest));
    u32 obs = 0;
    regReadDword("/_CORE/02", kVmObsKey, &obs);
    EXPECT_EQ(obs, kVmObsStopped);
    EXPECT_EQ(vm->stopping, 1u);
    sim().clearPortLog();
    errDumpHistory();
    char line[64];
    snprintf(line, sizeof line, "ERR: %08u | %08X | %08X |", kErrVbiosMemNone, 0x08120001u, 0u);
    EXPECT_NE(serialText().find(line), std::string::npos) << serialText();
    tearDown();
}

TEST_F(VmFirmwarePartsTest, StartWithoutTheBiosImagesStopsTheOsBeforeAnyWindowIsMapped) {
    ASSERT_TRUE(build(kGuestKindBiosGuest));
    VmBiosMemoryPart* low = static_cast<VmBiosMemoryPart*>(slot(kVmcBiosMemory));
    u32 obs = 0;
    regReadDword("/_CORE/02", kVmObsKey, &obs);
    // Nothing has been stopped before the start, so the stopped state read afterwards must come
    // from the start notification.
    EXPECT_EQ(obs, 0u);
    // No image was copied in this run: the memory part stops the OS.
    vmOsNotifyStarted(vm);
    regReadDword("/_CORE/02", kVmObsKey, &obs);
    EXPECT_EQ(obs, kVmObsStopped);
    EXPECT_EQ(low->view.windowCount(), 0u);
    // The image window's page is as untouched as one outside every window.
    EXPECT_EQ(vmmioEntry(&vm->bus->mmio, 0xF0000), vmmioEntry(&vm->bus->mmio, 0xD0000));
    tearDown();
}

TEST_F(VmFirmwarePartsTest, MappedWindowReachesTheLowBufferOnTheBusAndInTheVirtualBiosView) {
    ASSERT_TRUE(build(kGuestKindBiosGuest));
    VmBiosMemoryPart* low = static_cast<VmBiosMemoryPart*>(slot(kVmcBiosMemory));
    VmBiosPart* bios = static_cast<VmBiosPart*>(slot(kVmcBios));
    u64 host = 0, run = 0;
    // Before any window is mapped the view knows no memory, so the address does not translate.
    EXPECT_FALSE(gmTranslate(bios->memory(), 0xF0010, &host, &run));
    // The window covers 0xE0000 to 0xFFFFF. Address 0xF0010 lies 0x10010 into it and so lands at
    // 0x40F0010 in the low buffer.
    ASSERT_EQ(low->mapWindow(0xE0000, kLowBuffer + 0xE0000, 0x20000), 0u);
    EXPECT_EQ(vmmioBusToHost(&vm->bus->mmio, 0xF0010), kLowBuffer + 0xF0010);
    // The virtual BIOS reaches the guest's window, not the host's page.
    ASSERT_TRUE(gmTranslate(bios->memory(), 0xF0010, &host, &run));
    EXPECT_EQ(host, kLowBuffer + 0xF0010);
    // The run is what is left of the window from the address on: 0x100000 - 0xF0010 = 0xFFF0
    // bytes.
    EXPECT_EQ(run, 0x10000u - 0x10);
    EXPECT_FALSE(gmTranslate(bios->memory(), 0xD0000, &host, &run));
    // A window that would reach 4 GB is refused before the bus sees it.
    EXPECT_NE(low->mapWindow(0xFFFFF000, kLowBuffer, 0x2000), 0u);
    // The refused window started at 0xFFFFF000 and would have ended at 0x100001000. It leaves no
    // trace, so only the first window is counted.
    EXPECT_EQ(low->view.windowCount(), 1u);
    tearDown();
}

TEST_F(VmFirmwarePartsTest, ServicePortHeldByAnotherDeviceStopsTheCpuWithError118) {
    makers.make[kVmcBus] = squattedBus;
    mode.guestKind = kGuestKindBiosGuest;
    // Creates and assembles step by step instead of through build(), because the assembly is
    // expected to throw and the VM must still be in vm for the teardown.
    vm = vmOsCreate(&os);
    EXPECT_THROW(vmOsAssemble(vm), SimHalted);
    sim().clearPortLog();
    errDumpHistory();
    char line[64];
    snprintf(line, sizeof line, "ERR: %08u | %08X | %08X |", kErrVbiosPort, kLocVmComponents, kVbiosPort);
    EXPECT_NE(serialText().find(line), std::string::npos) << serialText();
    // Nothing of the virtual BIOS was made.
    EXPECT_EQ(vmBiosOfCpu(kBootCpu), nullptr);
    EXPECT_EQ(intChainLength(kVmVbiosIpiVector), 0u);
    tearDown();
}

// The facts the guest PCI bus decides by: this OS's settings, the host's
// interrupt inputs, and the hook that asks the GPU about its own device.
TEST_F(VmComponentsTest, GuestPciFactsCarryTheOsSettings) {
    // Uses this build's own bus maker, while the other slots keep their fakes.
    makers.make[kVmcBus] = buildMake<kVmcBus>;
    const struct {
        const char* what;
        // False leaves the keys absent and so checks the defaults: no channel owner and the reset
        // fix on. That case has to come first, because the loop does not delete the keys the
        // second one writes.
        bool write;
        u32 primary, i2cFix;
        u8 primaryOwner;
        bool fix;
    } cases[] = {
        {"nothing configured", false, 0, 0, kVpciNoChannelKey, true},
        {"primary channel of OS 7, no reset fix", true, 7, 0, 7, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.write) {
            ASSERT_NE(regWriteDword("/IDE", "primary", c.primary), -1);
            ASSERT_NE(regWriteDword("/OS/1", "I2C_reset_fix", c.i2cFix), -1);
        }
        ASSERT_TRUE(build(0)) << serialText();
        const VpciCreateFacts* facts = vmComponentsPciFacts(vm);
        ASSERT_NE(facts, nullptr);
        // The key is the boot CPU's id, 2, and not the OS number, 1, which is a separate fact.
        EXPECT_EQ(facts->osKey, kBootCpu);
        EXPECT_EQ(facts->osNumber, 1u);
        EXPECT_EQ(facts->ideChannelOwner[0], c.primaryOwner);
        // Only the primary channel is ever configured here, so the second entry must keep the
        // no-owner value in both cases.
        EXPECT_EQ(facts->ideChannelOwner[1], kVpciNoChannelKey);
        EXPECT_EQ(facts->i2cResetFix, c.fix);
        // Compared with the live query and not a fixed number, so the check holds for whatever the
        // simulated host reports.
        EXPECT_EQ(facts->hostIrqCount, ioApicGetInputCount());
        EXPECT_NE(facts->gpuFacts, nullptr);
        tearDown();
    }
}

}  // namespace
