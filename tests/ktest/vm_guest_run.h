// The run both virtual CPUs' kernel tests make of the test guest: the host
// in long mode, the hand-built VM around the guest with its trapped port,
// memory-mapped device and interrupt source, the protected-mode run to the
// halt that stops the VM and the checks of what it left, then the same vCPU
// from real mode. A vendor's test supplies what differs in a VmGuestVendor
// and calls vmGuestRun from its bootContinue. Included by one kernel test
// image each, after vm_guest_ktest.h.
#pragma once

#include "config/registry.h"
#include "cpu/cpu_ident.h"
#include "cpu/descriptors.h"
#include "kernel/hw.h"
#include "kernel/kit/page_pool.h"
#include "kernel/klib/klib.h"
#include "memory/guest_memory.h"
#include "memory/paging.h"
#include "os/os_mode.h"
#include "os/os_records.h"
#include "start/boot_main.h"
#include "tests/ktest/ktest.h"
#include "tests/ktest/vm_guest_ktest.h"
#include "vm/vm_os.h"
#include "vmm/vm_bus.h"
#include "vmm/vm_io_bus.h"

// The counters of a virtual CPU the checks read, whatever its vendor names
// them.
struct VmGuestCounts {
    u32 exits;
    u32 ioExits;
    u32 pageFaults;  // nested page faults or EPT violations
    u32 refusedPages;
    u32 injected;
};

// What one virtual CPU brings to the run.
struct VmGuestVendor {
    bool (*hasExtension)();
    const char* noExtension;  // the failure when the CPU lacks it
    // The MSR permission map the mode record hands the VM, or null.
    u8* msrPermissions;
    // Host set-up once the VM's buses stand, before its CPU state; or null.
    void (*prepareHost)();
    // The virtual CPU with source as its interrupt source, or null.
    ExecEngine* (*create)(VmOs* vm, VmOsView* view, u8 cpu, const VmSvmIrqSource* source);
    const char* createFailed;
    VmGuestCounts (*counts)(ExecEngine* engine);
    const char* pageFaultsName;  // what the run's line calls pageFaults
    void (*destroy)(ExecEngine* engine);
};

namespace {

// A vendor's create, with the test's interrupt source set on the virtual CPU
// it made; both classes take the same source.
template <class Cpu, ExecEngine* (*Create)(VmOs*, VmOsView*, u8)>
ExecEngine* vmGuestCreate(VmOs* vm, VmOsView* view, u8 cpu, const VmSvmIrqSource* source) {
    ExecEngine* engine = Create(vm, view, cpu);
    if (engine != nullptr) static_cast<Cpu*>(engine)->setIrqSource(source);
    return engine;
}

// A vendor's counters as the checks read them; PageFaults names its count of
// nested-paging exits.
template <class Cpu, class Counters, u32 Counters::*PageFaults>
VmGuestCounts vmGuestCounts(ExecEngine* engine) {
    const Counters& c = static_cast<Cpu*>(engine)->counters();
    return VmGuestCounts{c.exits, c.ioExits, c.*PageFaults, c.refusedPages, c.injected};
}

alignas(4096) u8 guestMemory[kGuestSize];
alignas(4096) u32 hostPage[1024];
// The SVM I/O permission map; VMX reads its first two pages as its two
// bitmaps (ports 0-0xFFFF), and past them every access exits.
alignas(4096) u8 ioPermissions[kSvmIoPermissionMapSize];
alignas(4096) u8 tablePool[kTablePoolSize];
alignas(4096) u64 pml4[512];
alignas(4096) u64 pdpt[512];
alignas(4096) u64 pageDirs[4][512];

// The vCPU runs from long mode, as the runner's cores do: identity tables
// over the low 4 GB.
void enterLongMode() {
    for (u32 d = 0; d < 4; ++d) {
        pdpt[d] = addressOf(pageDirs[d]) | 0x3;
        for (u32 e = 0; e < 512; ++e) pageDirs[d][e] = ((static_cast<u64>(d) * 512 + e) << 21) | 0x83;
    }
    pml4[0] = addressOf(pdpt) | 0x3;
    intLoadIdt64();
    ktestCheck(cpuEnableLongMode(addressOf(pml4)), "long mode did not become active");
}

[[noreturn]] void vmGuestRun(const VmGuestVendor& vendor) {
    ktestStart();
    startRunUpTo("Init registry");
    cpuLoadDescriptorRecord(nullptr);
    intBuildIdts();
    hwCli();
    ktestCheck(vendor.hasExtension(), vendor.noExtension);
    enterLongMode();
    const u8 self = static_cast<u8>(cpuGetApicId());

    // The guest's memory: its code at guest-physical 1 MB, which in the host
    // is this image's block.
    const u32 codeSize = static_cast<u32>(ktestGuestEnd - ktestGuestStart);
    ktestCheck(codeSize < kMailbox, "the guest does not fit");
    memset(guestMemory, 0, sizeof(guestMemory));
    memcpy(guestMemory, ktestGuestStart, codeSize);
    const u32 realSize = static_cast<u32>(ktestRealEnd - ktestRealStart);
    ktestCheck(codeSize < kRealCode && realSize < kGuestEsp - kRealCode, "the guests do not fit");
    memcpy(guestMemory + kRealCode, ktestRealStart, realSize);
    const u32 hostPageAddress = addressOf(hostPage);
    memcpy(guestMemory + kMailbox, &hostPageAddress, 4);
    for (u32& word : hostPage) word = kHostPattern;
    gmInit(&guestView, nullptr);
    ktestStep(gmAddWindow(&guestView, kGuestBase, addressOf(guestMemory), kGuestSize), "the guest's memory window");

    initOsRecords(self, tablePool);
    if (vendor.msrPermissions != nullptr) mode.msrMap = addressOf(vendor.msrPermissions);
    vmOsSetHooks(&kHooks);

    PagePool* pool = nullptr;
    VmOs* vm = buildVm(&os, self, ioPermissions, &pool);
    VmBus* bus = vm->bus;
    IoTrapDesc trap{};
    trap.first = kTrappedPort;
    trap.last = kTrappedPort + 3;
    trap.handler = portHandlerBind(&device, &TestDevice::access);
    trap.cpu = self;
    trap.owner = &device;
    ktestCheck(vioAddHandler(&bus->io, &trap), "the trapped port");
    ktestCheck(!vioHardwareTrapped(&bus->io, 0x2F8) && vioHardwareTrapped(&bus->io, kTrappedPort) &&
                   vioHardwareTrapped(&bus->io, 0x600),
               "the I/O permission map");

    TestMmio* mmio = new TestMmio;
    ktestCheck(mmio != nullptr, "no device");
    vmmioDeviceInit(mmio, &bus->mmio);
    ktestCheck(vmmioAddHandler(&bus->mmio, kDeviceBase, 0x1000, mmio, mmio), "the device page");

    if (vendor.prepareHost != nullptr) vendor.prepareHost();

    VmCpuState* state = vmCpuStateCreate(vm, self, pool);
    emuCpuSetup(&state->emu, &guestView);
    setFlatState(&state->emu);
    logPrint(kKtestLogLevel, "KTEST VM built: guest memory at 0x%08X for guest-physical 0x%08X, COM2 passed through\n",
             addressOf(guestMemory), static_cast<u32>(kGuestBase));

    ExecEngine* engine = vendor.create(vm, &vm->views[0], self, &kSource);
    ktestCheck(engine != nullptr, vendor.createFailed);
    vm->views[0].currentEngine = engine;

    const u32 result = execEngineRun(engine, 0);
    const VmGuestCounts counters = vendor.counts(engine);
    logPrint(kKtestLogLevel, "KTEST run ended with event %u after %u exits (%u port, %u %s, %u refused)\n", result,
             counters.exits, counters.ioExits, counters.pageFaults, vendor.pageFaultsName, counters.refusedPages);
    ktestCheck(result == kVmStopEvent, "the run did not end with the stop event");
    ktestCheck(vm->stopping != 0, "the VM is not marked stopping");
    u32 obs = 0;
    char path[16];
    snprintf(path, sizeof path, "/_CORE/%02X", self);
    ktestCheck(regReadDword(path, kVmObsKey, &obs) == sizeof(obs) && obs == kVmObsStopped,
               "the stop was not published as _OS_obs 2");
    logPrint(kKtestLogLevel, "KTEST VM stopped: _OS_obs %u\n", obs);
    // Three accesses left the guest (the device twice, the unowned port once);
    // the COM port's many did not.
    ktestCheck(counters.ioExits == 3, "passed-through port accesses left the guest");
    ktestCheck(device.reads == 1 && device.accepted == 1 && counters.injected == 1, "the device or the interrupt");
    logPrint(kKtestLogLevel, "KTEST port exits %u: the passed-through COM port cost none\n", counters.ioExits);
    for (u32 word : hostPage) ktestCheck(word == kHostPattern, "the guest changed a host page");
    ktestCheck(counters.refusedPages >= 2, "the host page was not refused");
    logPrint(kKtestLogLevel, "KTEST host page untouched (%u refusals)\n", counters.refusedPages);
    ktestCheck(mmio->writes == 1 && mmio->lastWrite == 0x13572468, "the device did not see the guest's write");
    logPrint(kKtestLogLevel, "KTEST device saw write 0x%08X after %u reads\n", mmio->lastWrite, mmio->reads);
    ktestCheck(static_cast<u32>(state->emu.rip()) > kGuestBase &&
                   static_cast<u32>(state->emu.rip()) < kGuestBase + kMailbox,
               "the guest state was not stored back");
    logPrint(kKtestLogLevel, "KTEST guest state stored: EIP 0x%08X\n", static_cast<u32>(state->emu.rip()));

    // The same vCPU from real mode, as a firmware guest starts.
    vm->stopping = 0;
    setRealState(&state->emu);
    const u32 realResult = execEngineRun(engine, 0);
    logPrint(kKtestLogLevel, "KTEST real-mode run ended with event %u, CS base 0x%08X\n", realResult,
             static_cast<u32>(state->emu.cs.base));
    ktestCheck(realResult == kVmStopEvent && state->emu.cs.base == kGuestBase + kRealCode && (state->emu.cr0 & 1) == 0,
               "the real-mode run");
    vendor.destroy(engine);
    ktestPass();
}

}  // namespace
