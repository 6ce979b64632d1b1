// Kernel test of the virtual-8086 monitor on a real (or emulated) processor:
// a real-mode snippet in a VM's memory runs natively under the monitor in a
// host address space whose first megabyte is that memory. Its accesses to a
// passed-through port (the serial port's scratch register) reach the port
// without a fault; its accesses to a trapped port fault and are served by
// the device on the VM's port bus, whose value the snippet then uses; its
// INT 60h goes through the VM's own vector table. A device registered on the
// scratch port between two runs traps it in the second, through the bus's
// generation alone.
#include "cpu/descriptors.h"
#include "cpu/interrupts.h"
#include "kernel/cpu.h"
#include "kernel/heap.h"
#include "kernel/klib/klib.h"
#include "memory/guest_memory.h"
#include "resources/io_ranges.h"
#include "start/boot_main.h"
#include "tests/ktest/ktest.h"
#include "vm/v86_monitor.h"
#include "vm/vm_host_space.h"
#include "vmm/vm_io_bus.h"

namespace {

constexpr u8 kOsKey = 1;
constexpr u64 kVmBase = 0x3000000;  // where the VM's guest-physical 0 lies
constexpr u64 kVmSize = kV86MappedEnd;
constexpr u16 kScratchPort = 0x3FF;  // COM1 scratch register: the VM's own port
constexpr u16 kDevicePort = 0x510;
constexpr u16 kCodeSegment = 0x1000;
constexpr u16 kStackSegment = 0x2000;
constexpr u32 kHandlerOffset = 0x80;
constexpr u32 kResultOffset = 0x200;
constexpr u32 kCr0Pg = 1u << 31;
constexpr u32 kPoolPages = 64;

// mov dx,3FFh; mov al,5Ah; out dx,al; in al,dx; mov bl,al; mov dx,510h;
// in ax,dx; mov cx,ax; mov al,bl; out dx,al; int 60h; mov [200h],si; hlt
const u8 kSnippet[] = {0xBA, 0xFF, 0x03, 0xB0, 0x5A, 0xEE, 0xEC, 0x88, 0xC3, 0xBA, 0x10, 0x05, 0xED,
                       0x89, 0xC1, 0x88, 0xD8, 0xEE, 0xCD, 0x60, 0x89, 0x36, 0x00, 0x02, 0xF4};
constexpr u32 kHltOffset = sizeof(kSnippet) - 1;
// The INT 60h handler: mov si,1234h; add si,cx; retf 2
const u8 kHandler[] = {0xBE, 0x34, 0x12, 0x01, 0xCE, 0xCA, 0x02, 0x00};

struct Device {
    u32 reads = 0;
    u32 writes = 0;
    u32 lastWrite = 0;
    u16 lastPort = 0;
    u32 readValue = 0;
    void onPort(IoAccess* access) {
        lastPort = static_cast<u16>(access->port);
        if (access->isRead != 0) {
            ++reads;
            access->value = readValue;
        } else {
            ++writes;
            lastWrite = access->value;
        }
    }
};

alignas(4096) u8 poolBlock[kPoolPages * 4096];
alignas(4096) u8 ioBitmap[kVioBitmapBytes];
PagePool pool;
VmHostSpace space;
VmIoBus bus;
Device device;
Device scratchDevice;
MemRange vmRange;
GuestMemory memory;
EmuCpu cpu;

void trapPorts(Device* d, u16 first, u16 last) {
    IoTrapDesc desc{};
    desc.first = first;
    desc.last = last;
    desc.handler = portHandlerBind(d, &Device::onPort);
    desc.owner = d;
    ktestCheck(vioAddHandler(&bus, &desc), "the device's ports were refused");
}

void setUpVm() {
    vmRange = MemRange{nullptr, nullptr, nullptr, kVmBase, kVmSize, kOsKey, 0};
    gmInit(&memory, &vmRange);
    ktestStep(gmAddOwnerType(&memory, kOsKey), "gmAddOwnerType");
    ktestStep(gmZero(&memory, 0, static_cast<u32>(kVmSize)), "clearing the VM's memory");
    ktestStep(gmWrite(&memory, kCodeSegment * 16u, kSnippet, sizeof kSnippet), "writing the snippet");
    ktestStep(gmWrite(&memory, kCodeSegment * 16u + kHandlerOffset, kHandler, sizeof kHandler), "writing the handler");
    const u32 vector = (static_cast<u32>(kCodeSegment) << 16) | kHandlerOffset;
    ktestStep(gmWrite(&memory, 0x60 * 4, &vector, 4), "writing the VM's vector");

    ioRangeReset();
    ktestStep(ioRangeAdd(0x3F8, 8, kOsKey), "ioRangeAdd");
    vioBusInitFor(&bus, nullptr, kOsKey, false, ioBitmap);
    device.readValue = 0x4B1D;
    trapPorts(&device, kDevicePort, kDevicePort + 3);
    ktestCheck(!vioHardwareTrapped(&bus, kScratchPort) && vioHardwareTrapped(&bus, kDevicePort),
               "the bus's bitmap does not pass the scratch port and trap the device");

    emuCpuSetup(&cpu, &memory);
    cpu.cr0 = 0;
    emuSetCpuMode(&cpu, kEmuModeReal);
    EmuSegCache* caches[] = {&cpu.cs, &cpu.ss, &cpu.ds, &cpu.es, &cpu.fs, &cpu.gs};
    const u16 selectors[] = {kCodeSegment, kStackSegment, kCodeSegment, kCodeSegment, 0, 0};
    for (u32 i = 0; i < 6; ++i) {
        caches[i]->selector = caches[i]->visibleSelector = selectors[i];
        ktestStep(emuLoadSegmentDescriptor(&cpu, caches[i]), "loading a real-mode segment");
    }
    cpu.eflags = 2 | (1u << 9);
}

// The host address space the runner would have entered: the low 128 MB and
// the local APIC one to one.
void enterHostSpace() {
    ktestCheck(pagePoolInit(&pool, poolBlock, sizeof poolBlock) >= kPoolPages - 1, "page pool");
    static const VmHostRange ranges[] = {{0, 0x8000000, kVmHostMemory}, {0xFEE00000, 0x1000, kVmHostDevice}};
    const VmHostLayout layout = {ranges, 2, 0, 0};
    ktestStep(vmHostSpaceInit(&space, &pool, false, &layout), "vmHostSpaceInit");
    hwWriteCr4(space.cr4);
    hwWriteCr3(static_cast<u32>(space.root));
    hwWriteCr0(space.cr0);
}

void leaveHostSpace() { hwWriteCr0(hwReadCr0() & ~kCr0Pg); }

void startSnippet() {
    cpu.rip() = 0;
    cpu.gpr(kGuestRsp) = 0x1000;
    for (u32 r = kGuestRax; r <= kGuestRdi; ++r) {
        if (r != kGuestRsp) cpu.gpr(r) = 0;
    }
    emuEventRingReset(&cpu.eventRing);
}

u16 vmWord(u32 guest) {
    u16 w = 0;
    ktestStep(gmRead(&memory, guest, &w, 2), "reading the VM's memory");
    return w;
}

void checkRun(const V86Monitor& monitor, u32 result, u8 scratchSeen, u32 trappedPorts, const char* what) {
    logPrint(kKtestLogLevel,
             "KTEST %s: result %u, IP %04X, BL %02X, CX %04X, SI %04X, stretches %u, port faults %u, reflected %u, "
             "exits %u\n",
             what, result, static_cast<u32>(cpu.rip()), static_cast<u32>(cpu.gpr(kGuestRbx) & 0xFF),
             static_cast<u32>(cpu.gpr(kGuestRcx) & 0xFFFF), static_cast<u32>(cpu.gpr(kGuestRsi) & 0xFFFF),
             monitor.stretches, monitor.portFaults, monitor.reflectedInts, monitor.exits);
    ktestCheck(result == kEmuEvCsLoaded, "the stretch did not end with the CS event");
    ktestCheck(cpu.rip() == kHltOffset && cpu.cs.selector == kCodeSegment, "the stretch did not end on the HLT");
    ktestCheck((cpu.gpr(kGuestRbx) & 0xFF) == scratchSeen, "the scratch port's value");
    ktestCheck((cpu.gpr(kGuestRcx) & 0xFFFF) == 0x4B1D, "the trapped port's value did not reach the snippet");
    ktestCheck((cpu.gpr(kGuestRsi) & 0xFFFF) == 0x5D51, "the INT 60h handler did not run");
    ktestCheck(vmWord(kCodeSegment * 16u + kResultOffset) == 0x5D51, "the snippet's result is not in the VM's memory");
    ktestCheck(monitor.portFaults == trappedPorts, "port faults other than the trapped accesses");
    ktestCheck(monitor.reflectedInts == 1, "INT 60h was not reflected in place");
    ktestCheck(monitor.exits == 1 && monitor.stretches == 1, "the snippet left virtual-8086 mode more than once");
}

void testPassedAndTrappedPorts() {
    startSnippet();
    hwOut8(kScratchPort, 0);
    u32 result = 0;
    {
        V86Monitor monitor(V86MonitorArgs{&cpu, &bus, &memory, &space, nullptr, false, nullptr, nullptr});
        ktestStep(monitor.status(), "the monitor's construction");
        result = execEngineRun(&monitor, 0);
        // The OUT and IN of the scratch register ran natively; the device
        // saw the IN AX and the OUT AL of the trapped port.
        checkRun(monitor, result, 0x5A, 2, "first run");
    }
    ktestCheck(hwIn8(kScratchPort) == 0x5A, "the passed-through OUT did not reach the port");
    ktestCheck(device.reads == 1 && device.writes == 1 && device.lastWrite == 0x5A && device.lastPort == kDevicePort,
               "the trapped device's accesses");
    logPrint(kKtestLogLevel, "KTEST passed-through port without exit, trapped port emulated ok\n");
}

void testTrappedAfterRegistration() {
    hwOut8(kScratchPort, 0);
    startSnippet();
    V86Monitor monitor(V86MonitorArgs{&cpu, &bus, &memory, &space, nullptr, false, nullptr, nullptr});
    ktestStep(monitor.status(), "the monitor's construction");
    const u8* bitmap = monitor.tss()->ioBitmap;
    const u8 scratchBit = static_cast<u8>(1u << (kScratchPort % 8));
    ktestCheck((bitmap[kScratchPort / 8] & scratchBit) == 0, "the scratch port is not passed through");
    // A device takes the scratch port. The monitor listens to nothing: the
    // change reaches its TSS only through the bus's generation before the
    // stretch, as a change made on another CPU would.
    scratchDevice.readValue = 0x77;
    trapPorts(&scratchDevice, kScratchPort, kScratchPort);
    ktestCheck((bitmap[kScratchPort / 8] & scratchBit) == 0, "the TSS changed without a stretch");
    const u32 result = execEngineRun(&monitor, 0);
    checkRun(monitor, result, 0x77, 4, "second run");
    ktestCheck((bitmap[kScratchPort / 8] & scratchBit) != 0, "the stretch ran on an old bitmap");
    ktestCheck(scratchDevice.reads == 1 && scratchDevice.writes == 1 && scratchDevice.lastWrite == 0x5A,
               "the scratch port's device did not see the snippet's accesses");
    ktestCheck(hwIn8(kScratchPort) == 0, "a trapped OUT reached the port");
    logPrint(kKtestLogLevel, "KTEST bitmap refreshed by generation ok\n");
}

}  // namespace

void bootContinue() {
    ktestStart();
    ktestStep(heapInit(), "heapInit");
    cpuLoadDescriptorRecord(nullptr);
    intBuildIdts();
    ktestStep(intSetupVectors(), "intSetupVectors");
    const u64 ownTss = cpuGetTemplateRecord()->gdt[kSelTss >> 3];
    // The real vector table and the page the snippet's segment names stay the
    // host's: the snippet sees only the VM's memory.
    const u16 hostWord = hwPhysRead16(kCodeSegment * 16u + kResultOffset);

    setUpVm();
    enterHostSpace();
    testPassedAndTrappedPorts();
    testTrappedAfterRegistration();
    leaveHostSpace();

    ktestCheck(hwPhysRead16(kCodeSegment * 16u + kResultOffset) == hostWord, "the snippet wrote host memory");
    ktestCheck((cpuGetTemplateRecord()->gdt[kSelTss >> 3] & ~kDescTssBusyBit) == (ownTss & ~kDescTssBusyBit),
               "the task register's descriptor was not given back");
    logPrint(kKtestLogLevel, "KTEST first megabyte from the VM's memory ok\n");
    ktestPass();
}
