// A virtualized guest of our own under the AMD virtual CPU with nested
// paging. The test builds a minimal VM by hand: 64 KB of guest memory seen
// by the guest at 1 MB but lying elsewhere in the host, reached only through
// the VM's guest-physical map; a port bus with the guest's COM port (COM2)
// passed through and one trapped port (a small device here); a CPUID model;
// an interrupt source. The guest prints through its COM port, reads its
// CPUID, reads the trapped device, asks it for an interrupt and takes it,
// reads a port it does not own and touches a host page it does not own,
// reads and writes a memory-mapped device (single-stepped on the scratch
// page), then halts with interrupts off, which stops its VM. The same vCPU
// then runs a real-mode guest, as a firmware guest starts, to its halt.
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
#include "vm/vm_os.h"
#include "vm/vm_svm.h"
#include "vmm/vm_bus.h"
#include "vmm/vm_io_bus.h"

// The guest: flat 32-bit protected mode without paging at guest-physical
// 1 MB. Every address it uses is its own (1 MB plus the offset in the blob).
asm(R"(
    .section .rodata.ktest_guest, "a"
    .code32
    .set GB, 0x100000
    .set COM, 0x2F8
    .set MAILBOX, 0xF000
    .global ktestGuestStart
ktestGuestStart:
    lgdt GB + (gdtr - ktestGuestStart)
    ljmp $0x08, $(GB + (1f - ktestGuestStart))
1:  movw $0x10, %ax
    movw %ax, %ds
    movw %ax, %es
    movw %ax, %ss
    movl $(GB + 0xE000), %esp
    # IDT entry 0x40: the handler as a 32-bit interrupt gate.
    movl $(GB + (handler - ktestGuestStart)), %eax
    movl $(GB + (idt - ktestGuestStart) + 0x40 * 8), %edi
    movw %ax, (%edi)
    movw $0x08, 2(%edi)
    movw $0x8E00, 4(%edi)
    shrl $16, %eax
    movw %ax, 6(%edi)
    lidt GB + (idtr - ktestGuestStart)

    movl $(GB + (hello - ktestGuestStart)), %esi
    call print

    # CPUID leaf 0 from the VM's model.
    xorl %eax, %eax
    cpuid
    movl %ebx, GB + (vendor - ktestGuestStart)
    movl %edx, GB + (vendor - ktestGuestStart) + 4
    movl %ecx, GB + (vendor - ktestGuestStart) + 8
    movl %eax, %ebx
    movl $(GB + (cpuidMsg - ktestGuestStart)), %esi
    call print
    movl $(GB + (vendor - ktestGuestStart)), %esi
    call print
    movl $(GB + (leafMsg - ktestGuestStart)), %esi
    call print
    movl %ebx, %eax
    call hex
    call newline

    # The trapped device.
    movw $0x510, %dx
    inl %dx, %eax
    movl %eax, %ebx
    movl $(GB + (trappedMsg - ktestGuestStart)), %esi
    call print
    movl %ebx, %eax
    call hex
    call newline

    # An interrupt from the hypervisor: the device raises vector 0x40.
    movl $1, %eax
    movw $0x510, %dx
    outl %eax, %dx
    sti
    movl $100000000, %ecx
2:  cmpl $0, GB + (taken - ktestGuestStart)
    jne 3f
    pause
    decl %ecx
    jnz 2b
3:  cli
    movl $(GB + (intMsg - ktestGuestStart)), %esi
    call print
    movl GB + (taken - ktestGuestStart), %eax
    call hex
    call newline

    # A port nobody gave this OS.
    movw $0x600, %dx
    inl %dx, %eax
    movl %eax, %ebx
    movl $(GB + (portMsg - ktestGuestStart)), %esi
    call print
    movl %ebx, %eax
    call hex
    call newline

    # A page of the host: read, write, read again.
    movl GB + MAILBOX, %edi
    movl (%edi), %ebx
    movl $0xDEADBEEF, (%edi)
    movl (%edi), %ebp
    movl $(GB + (pageMsg - ktestGuestStart)), %esi
    call print
    movl %ebx, %eax
    call hex
    movl $(GB + (afterMsg - ktestGuestStart)), %esi
    call print
    movl %ebp, %eax
    call hex
    call newline

    # A device register: read, then written.
    movl $0xFEB00010, %edi
    movl (%edi), %ebx
    movl $0x13572468, (%edi)
    movl $(GB + (deviceMsg - ktestGuestStart)), %esi
    call print
    movl %ebx, %eax
    call hex
    call newline

    movl $(GB + (haltMsg - ktestGuestStart)), %esi
    call print
    cli
    hlt
4:  jmp 4b

handler:
    movl $0x40, GB + (taken - ktestGuestStart)
    iret

# print: the zero-terminated string at esi.
print:
    pushl %eax
5:  lodsb
    testb %al, %al
    jz 6f
    call putc
    jmp 5b
6:  popl %eax
    ret
newline:
    pushl %eax
    movb $10, %al
    call putc
    popl %eax
    ret
# hex: eax as eight digits.
hex:
    pushl %ecx
    pushl %edx
    movl %eax, %edx
    movl $8, %ecx
7:  roll $4, %edx
    movb %dl, %al
    andb $0xF, %al
    addb $'0', %al
    cmpb $'9', %al
    jbe 8f
    addb $7, %al
8:  call putc
    decl %ecx
    jnz 7b
    popl %edx
    popl %ecx
    ret
# putc: al to COM2 once its transmitter is empty (a bounded wait).
putc:
    pushl %ecx
    pushl %edx
    pushl %eax
    movl $100000, %ecx
    movw $(COM + 5), %dx
9:  inb %dx, %al
    testb $0x20, %al
    jnz 10f
    decl %ecx
    jnz 9b
10: popl %eax
    movw $COM, %dx
    outb %al, %dx
    popl %edx
    popl %ecx
    ret

    .balign 8
gdt:
    .quad 0
    .quad 0x00CF9A000000FFFF
    .quad 0x00CF92000000FFFF
gdtr:
    .word 3 * 8 - 1
    .long GB + (gdt - ktestGuestStart)
idtr:
    .word 0x41 * 8 - 1
    .long GB + (idt - ktestGuestStart)
taken:
    .long 0
vendor:
    .fill 13, 1, 0
hello:      .asciz "GUEST hello through the passed-through COM port\n"
cpuidMsg:   .asciz "GUEST cpuid vendor "
leafMsg:    .asciz " max leaf "
trappedMsg: .asciz "GUEST trapped port reads "
intMsg:     .asciz "GUEST interrupt vector "
portMsg:    .asciz "GUEST unowned port reads "
pageMsg:    .asciz "GUEST host page reads "
afterMsg:   .asciz " after write "
deviceMsg:  .asciz "GUEST device reads "
haltMsg:    .asciz "GUEST halting\n"
    .balign 8
idt:
    .fill 0x41 * 8, 1, 0
    .global ktestGuestEnd
ktestGuestEnd:

# The second guest: real mode, its code segment's base at guest-physical
# 0x108000, its message read through CS.
    .code16
    .global ktestRealStart
ktestRealStart:
    movw $(rmsg - ktestRealStart), %si
11: movw $(COM + 5), %dx
    movw $1000, %cx
12: inb %dx, %al
    testb $0x20, %al
    jnz 13f
    loop 12b
13: movb %cs:(%si), %al
    testb %al, %al
    jz 14f
    movw $COM, %dx
    outb %al, %dx
    incw %si
    jmp 11b
14: cli
    hlt
rmsg: .asciz "GUEST real mode through CS base 0x108000\n"
    .global ktestRealEnd
ktestRealEnd:
    .code32
    .text
)");

extern "C" {
extern const u8 ktestGuestStart[];
extern const u8 ktestGuestEnd[];
extern const u8 ktestRealStart[];
extern const u8 ktestRealEnd[];
}

namespace {

constexpr u64 kGuestBase = 0x100000;
constexpr u32 kGuestSize = 0x10000;
constexpr u32 kMailbox = 0xF000;
constexpr u32 kGuestEsp = 0xE000;
constexpr u16 kTrappedPort = 0x510;
constexpr u32 kTrappedValue = 0x5A5A0510;
constexpr u8 kGuestVector = 0x40;
constexpr u32 kHostPattern = 0xA5C3A5C3;
constexpr u32 kTablePoolSize = 64 * 4096;

alignas(4096) u8 guestMemory[kGuestSize];
alignas(4096) u32 hostPage[1024];
alignas(4096) u8 ioPermissions[kSvmIoPermissionMapSize];
alignas(4096) u8 msrPermissions[kSvmMsrPermissionMapSize];
alignas(4096) u8 tablePool[kTablePoolSize];
alignas(4096) u64 pml4[512];
alignas(4096) u64 pdpt[512];
alignas(4096) u64 pageDirs[4][512];

u32 addressOf(const void* p) { return static_cast<u32>(reinterpret_cast<uintptr_t>(p)); }

// The trapped port's device and the guest CPU's interrupt source.
struct TestDevice {
    volatile u8 raised = 0;
    u32 accepted = 0;
    u32 reads = 0;
    void access(IoAccess* a) {
        if (a->isRead != 0) {
            ++reads;
            a->value = kTrappedValue;
        } else if (a->value == 1) {
            raised = 1;
        }
    }
};
TestDevice device;

bool irqPending(void* context, bool* extInt, u8* highest) {
    TestDevice* d = static_cast<TestDevice*>(context);
    if (d->raised == 0) return false;
    *extInt = false;
    *highest = kGuestVector;
    return true;
}
u8 irqAccept(void* context) {
    TestDevice* d = static_cast<TestDevice*>(context);
    if (d->raised == 0) return 0;
    d->raised = 0;
    ++d->accepted;
    return kGuestVector;
}
bool irqNmi(void*) { return false; }
const VmSvmIrqSource kSource{&device, irqPending, irqAccept, irqNmi};

// The VM's CPUID model: a vendor of its own and one basic leaf.
void cpuidModel(void*, EmuCpu* cpu) {
    const u32 leaf = static_cast<u32>(cpu->gpr(kGuestRax));
    cpu->gpr(kGuestRax) = leaf == 0 ? 1 : 0;
    cpu->gpr(kGuestRbx) = leaf == 0 ? 0x74727651 : 0;  // "Qvrt"
    cpu->gpr(kGuestRdx) = leaf == 0 ? 0x73657547 : 0;  // "Gues"
    cpu->gpr(kGuestRcx) = leaf == 0 ? 0x55504374 : 0;  // "tCPU"
}

void queueEvent(EmuCpu* cpu, u32 event) { emuQueueEvent(cpu, event); }
const VmOsHooks kHooks{nullptr, nullptr, nullptr, nullptr, queueEvent};

OsRecord os{};
OsModeRecord mode{};
GuestMemory guestView{};

// A loaded segment cache: selector, base 0, byte-granular limit, access
// rights in the VMX form.
void setSegment(EmuSegCache* cache, u16 selector, u16 accessRights, u32 limit, u64 base = 0) {
    cache->selector = cache->visibleSelector = selector;
    cache->base = base;
    cache->limit = limit;
    cache->effLimit = limit;
    cache->accessRights = accessRights;
    cache->present = (accessRights & kSegAttrPresent) != 0 ? 1 : 0;
    cache->defaultBig = (accessRights & kSegAttrDefaultBig) != 0 ? 1 : 0;
    cache->loaded = 1;
}

// The vCPU runs from long mode: identity tables over the low 4 GB.
void enterLongMode() {
    for (u32 d = 0; d < 4; ++d) {
        pdpt[d] = addressOf(pageDirs[d]) | 0x3;
        for (u32 e = 0; e < 512; ++e) pageDirs[d][e] = ((static_cast<u64>(d) * 512 + e) << 21) | 0x83;
    }
    pml4[0] = addressOf(pdpt) | 0x3;
    intLoadIdt64();
    ktestCheck(cpuEnableLongMode(addressOf(pml4)), "long mode did not become active");
}

void setFlatState(EmuCpu* cpu) {
    setSegment(&cpu->cs, 0x08, 0xC09B, 0xFFFFFFFF);
    EmuSegCache* data[] = {&cpu->ds, &cpu->es, &cpu->ss, &cpu->fs, &cpu->gs};
    for (EmuSegCache* s : data) setSegment(s, 0x10, 0xC093, 0xFFFFFFFF);
    setSegment(&cpu->ldtr, 0, 0x82, 0);
    setSegment(&cpu->tr, 0, 0x8B, 0x67);
    cpu->cr0 = 0x11;
    cpu->cr3 = 0;
    cpu->cr4 = 0;
    cpu->eflags = 2;
    cpu->rip() = kGuestBase;
    cpu->gpr(kGuestRsp) = kGuestBase + kGuestEsp;
    cpu->mode = kEmuModeProtected;
    cpu->cpuid = cpuidModel;
}

constexpr u32 kRealCode = 0x8000;  // offset of the real-mode guest in the guest's memory

void setRealState(EmuCpu* cpu) {
    setSegment(&cpu->cs, 0, 0x9B, 0xFFFF, kGuestBase + kRealCode);
    EmuSegCache* data[] = {&cpu->ds, &cpu->es, &cpu->ss, &cpu->fs, &cpu->gs};
    for (EmuSegCache* s : data) setSegment(s, 0, 0x93, 0xFFFF);
    setSegment(&cpu->ldtr, 0, 0x82, 0xFFFF);
    setSegment(&cpu->tr, 0, 0x8B, 0xFFFF);
    cpu->gdtr = EmuTableReg{0xFFFF, 0};
    cpu->idtr = EmuTableReg{0x3FF, 0};
    cpu->cr0 = 0x10;
    cpu->eflags = 2;
    cpu->rip() = 0;
    cpu->gpr(kGuestRsp) = 0;
    cpu->mode = kEmuModeReal;
}

}  // namespace

// A memory-mapped device at guest-physical 0xFEB00000.
constexpr u32 kDeviceBase = 0xFEB00000;
class TestMmio final : public VmmioDevice {
public:
    u32 reads = 0, writes = 0, lastWrite = 0;
    bool read(u32 addressLow, u32, u32 size, void* value) override {
        ++reads;
        const u32 v = 0xC0FFEE00u | (addressLow & 0xFF);
        memcpy(value, &v, size < 4 ? size : 4);
        return true;
    }
    bool write(u32, u32, u32, void* value) override {
        ++writes;
        memcpy(&lastWrite, value, 4);
        return true;
    }
};

void bootContinue() {
    ktestStart();
    startRunUpTo("Init registry");
    cpuLoadDescriptorRecord(nullptr);
    intBuildIdts();
    hwCli();
    ktestCheck(cpuHasSvm(), "the CPU reports no SVM");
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

    // The OS and its mode record: nested tables from a pool of this image,
    // HLT exits on its boot CPU.
    ktestCheck(pagePoolInitBlock(addressOf(tablePool), kTablePoolSize), "the table pool");
    os.osNumber = 1;
    os.bootCpu = self;
    os.cpuCount = 1;
    os.modeRecord = &mode;
    mode.tablePoolBase = addressOf(tablePool);
    mode.tablePoolSize = kTablePoolSize;
    mode.msrMap = addressOf(msrPermissions);
    mode.exitsFirmware = kExitsFirmwareExitHlt;
    vmOsSetHooks(&kHooks);

    VmOs* vm = new VmOs;
    ktestCheck(vm != nullptr, "no VM");
    vm->os = &os;
    vm->views = new VmOsView[1];
    ktestCheck(vm->views != nullptr, "no view");
    vm->viewCount = 1;
    vm->views[0].hostCpu = self;
    vm->views[0].guestApicId = self;
    vm->views[0].vm = vm;

    PagePool* pool = new PagePool;
    ktestCheck(pool != nullptr && pagePoolInitOwned(pool, 8 * 4096) == 0, "the VM's page pool");
    VmBus* bus = new VmBus;
    ktestCheck(bus != nullptr, "no bus");
    vm->bus = bus;
    vmmioBusInit(&bus->mmio, vm, pool, nullptr, self, false);
    // Past port 0xFFFF every access leaves the guest.
    memset(ioPermissions + 2 * kVioBitmapHalf, 0xFF, kSvmIoPermissionMapSize - 2 * kVioBitmapHalf);
    vioBusInitFor(&bus->io, vm, self, false, ioPermissions);
    vioSetPassThrough(&bus->io, 0x2F8, 0x2FF, true);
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

    VmCpuState* state = vmCpuStateCreate(vm, self, pool);
    emuCpuSetup(&state->emu, &guestView);
    setFlatState(&state->emu);
    logPrint(kKtestLogLevel, "KTEST VM built: guest memory at 0x%08X for guest-physical 0x%08X, COM2 passed through\n",
             addressOf(guestMemory), static_cast<u32>(kGuestBase));

    ExecEngine* engine = vmSvmCreate(vm, &vm->views[0], self);
    ktestCheck(engine != nullptr, "vmSvmCreate failed");
    VmSvm* svm = static_cast<VmSvm*>(engine);
    svm->setIrqSource(&kSource);
    vm->views[0].currentEngine = engine;

    const u32 result = execEngineRun(engine, 0);
    const VmSvmCounters& counters = svm->counters();
    logPrint(kKtestLogLevel, "KTEST run ended with event %u after %u exits (%u port, %u nested page faults, %u refused)\n",
             result, counters.exits, counters.ioExits, counters.nestedFaults, counters.refusedPages);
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
    ktestCheck(static_cast<u32>(state->emu.rip()) > kGuestBase && static_cast<u32>(state->emu.rip()) < kGuestBase + kMailbox,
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
    vmSvmDestroy(engine);
    ktestPass();
}
