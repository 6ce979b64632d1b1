// The ACPI kit's OS services. Every entry has the kit's name and C linkage;
// the kit never sees anything of the machine but what passes through here.
#include "platform/acpi_osl.h"

#include "firmware/acpi_tables.h"
#include "kernel/cpu.h"
#include "kernel/delay.h"
#include "kernel/hw.h"
#include "kernel/klib/klib.h"
#include "memory/paging.h"
#include "platform/acpica_env/acpica.h"
#include "resources/pci_config.h"

namespace {

// Supplies the operating system calls the ACPI kit is built on, for a caller that runs it on one
// thread. Memory requests go to the hooks if some are set, else to the identity mapping or to a
// slot in gWindows; register and configuration accesses go to the hardware helpers. Locks,
// semaphores and events have no state, as work handed to acpi_os_execute is finished before it
// returns. Shared state is the hook pointer, the window table, the recorded SCI handler and the
// substitute clock, and acpiOslReset clears all four.
const AcpiOslHooks* gServices = nullptr;
AcpiOslSciHandler gSci{};

struct Window {
    // Null marks a free slot; mapKernel, unmapKernel and acpiOslWindowCount all go by this.
    void* pointer;
    // The length given when mapping, kept so that unmapping releases the same extent.
    u32 size;
};
Window gWindows[kAcpiOslMaxWindows];
u64 gUncalibratedClock = 0;

constexpr u32 kPciConfigSpaceEnd = 0x1000;  // extended configuration space of one function
constexpr u32 kVprintfBuffer = 512;
// Any non-null value serves as a handle: nothing is ever waited on.
void* const kDummyHandle = reinterpret_cast<void*>(1);

// The widths in bits that a single access can have here. Callers divide by 8 for the byte count,
// and 64 is left to the PCI read as a special case.
bool widthValid(u32 width) { return width == 8 || width == 16 || width == 32; }

// The root pointer is our own heap copy: it is handed out as it is.
bool isRsdpCopy(acpi_physical_address where) {
    const AcpiRsdp* copy = acpiGetRsdpCopy();
    // Without a copy nothing matches, not even address 0.
    return copy != nullptr && where == static_cast<acpi_physical_address>(reinterpret_cast<uintptr_t>(copy));
}

// Returns a usable pointer for a physical range, or null if it lies beyond the address space,
// cannot be mapped or finds no free slot. Identity-mapped ranges take no slot.
void* mapKernel(u64 address, u32 length) {
    // The address is tested first, so the subtraction cannot wrap, and the length is compared
    // without forming address + length, which could overflow.
    if (address >= kMemAddressSpaceEnd || length > kMemAddressSpaceEnd - address) return nullptr;
    if (memIsIdentityMapped(address, length)) return reinterpret_cast<void*>(static_cast<uintptr_t>(address));
    // Operation regions of AML may lie anywhere: give them a window of their own.
    for (Window& w : gWindows) {
        if (w.pointer != nullptr) continue;
        u32 virt = memMapPhys(address, length, cpuGetApicId());
        if (virt == 0) return nullptr;
        w.pointer = reinterpret_cast<void*>(static_cast<uintptr_t>(virt));
        w.size = length;
        return w.pointer;
    }
    return nullptr;
}

// Releases the window that starts exactly at pointer; a pointer into the middle of one finds
// nothing. Identity-mapped memory has no slot, so for it the loop ends without effect.
void unmapKernel(void* pointer, u32 length) {
    for (Window& w : gWindows) {
        // Free slots hold null, so a null pointer would match them without the second test.
        if (w.pointer != pointer || pointer == nullptr) continue;
        memUnmap(static_cast<u32>(reinterpret_cast<uintptr_t>(pointer)), w.size != 0 ? w.size : length, cpuGetApicId());
        // Clearing the slot makes it free for the next mapKernel.
        w = Window{};
        return;
    }
}

}  // namespace

// Keeps the pointer, not a copy, so the structure must outlive its use. Null brings back the
// kernel's own mapping.
void acpiOslSetHooks(const AcpiOslHooks* hooks) { gServices = hooks; }

const AcpiOslSciHandler* acpiOslSciHandler() { return &gSci; }

u32 acpiOslWindowCount() {
    u32 n = 0;
    for (const Window& w : gWindows)
        if (w.pointer != nullptr) ++n;
    return n;
}

u64 acpiOslTimerFromTsc(u64 tsc, u32 kHz) {
    // Before the frequency is known every read moves the clock on by a
    // microsecond, so that the kit's loop time-out still ends a loop.
    if (kHz == 0) return gUncalibratedClock += 10;
    // 100 ns units are tsc x 10 000 / f(kHz), split at f so nothing wraps.
    return tsc / kHz * 10000 + tsc % kHz * 10000 / kHz;
}

// The window slots are only forgotten, memUnmap is not called for them.
void acpiOslReset() {
    gServices = nullptr;
    gSci = AcpiOslSciHandler{};
    for (Window& w : gWindows) w = Window{};
    gUncalibratedClock = 0;
}

extern "C" {

acpi_status acpi_os_initialize(void) { return AE_OK; }

acpi_status acpi_os_terminate(void) { return AE_OK; }

// The heap copy's pointer is given out as if it were a physical address; acpi_os_map_memory
// recognises it by isRsdpCopy and returns it unchanged. Without a copy the result is 0.
acpi_physical_address acpi_os_get_root_pointer(void) {
    return static_cast<acpi_physical_address>(reinterpret_cast<uintptr_t>(acpiGetRsdpCopy()));
}

acpi_status acpi_os_predefined_override(const struct acpi_predefined_names* init_val, acpi_string* new_val) {
    // A null new value tells the kit to keep its built-in object.
    if (init_val == nullptr || new_val == nullptr) return AE_BAD_PARAMETER;
    *new_val = nullptr;
    return AE_OK;
}

acpi_status acpi_os_table_override(struct acpi_table_header* existing_table, struct acpi_table_header** new_table) {
    if (existing_table == nullptr || new_table == nullptr) return AE_BAD_PARAMETER;
    *new_table = nullptr;
    // The null table together with this status means there is no replacement, so the firmware's
    // table stays in use.
    return AE_NO_ACPI_TABLES;
}

acpi_status acpi_os_physical_table_override(struct acpi_table_header*, acpi_physical_address* new_address,
                                            u32* new_table_length) {
    if (new_address != nullptr) *new_address = 0;
    if (new_table_length != nullptr) *new_table_length = 0;
    return AE_SUPPORT;
}

void* acpi_os_map_memory(acpi_physical_address where, acpi_size length) {
    // Must come before the hooks and mapKernel: both expect physical addresses, and this one is a
    // heap pointer.
    if (isRsdpCopy(where)) return reinterpret_cast<void*>(static_cast<uintptr_t>(where));
    if (gServices != nullptr && gServices->map != nullptr) return gServices->map(where, length);
    return mapKernel(where, length);
}

void acpi_os_unmap_memory(void* logical_address, acpi_size size) {
    // The heap copy was never mapped, so it must not reach a hook or the window table.
    if (logical_address == nullptr || logical_address == acpiGetRsdpCopy()) return;
    // Hooks should be changed only while no mapping is held, since unmapping goes by the hooks set
    // now, not by those set at the time of mapping.
    if (gServices != nullptr && gServices->unmap != nullptr) {
        gServices->unmap(logical_address, size);
        return;
    }
    unmapKernel(logical_address, size);
}

acpi_status acpi_os_get_physical_address(void* logical_address, acpi_physical_address* physical_address) {
    if (logical_address == nullptr || physical_address == nullptr) return AE_BAD_PARAMETER;
    u64 phys = memVirtToPhys(logical_address);
    // kMemUnmapped is the helper's mark for an address without a translation and must not be
    // passed on as a physical one.
    if (phys == kMemUnmapped) return AE_ERROR;
    *physical_address = phys;
    return AE_OK;
}

void* acpi_os_allocate(acpi_size size) { return malloc(size); }

// Counterpart of acpi_os_allocate. Buffers the kit allocates for its callers, such as those in
// acpi_links.cpp, are released through here as well.
void acpi_os_free(void* memory) { free(memory); }

u8 acpi_os_readable(void*, acpi_size) { return 1; }

u8 acpi_os_writable(void*, acpi_size) { return 1; }

acpi_status acpi_os_create_semaphore(u32, u32, acpi_semaphore* out_handle) {
    if (out_handle == nullptr) return AE_BAD_PARAMETER;
    *out_handle = kDummyHandle;
    return AE_OK;
}

acpi_status acpi_os_delete_semaphore(acpi_semaphore handle) { return handle == nullptr ? AE_BAD_PARAMETER : AE_OK; }

// Returns at once whatever count and time-out are asked for, so a wait never times out.
acpi_status acpi_os_wait_semaphore(acpi_semaphore, u32, u16) { return AE_OK; }

acpi_status acpi_os_signal_semaphore(acpi_semaphore, u32) { return AE_OK; }

acpi_status acpi_os_create_lock(acpi_spinlock* out_handle) {
    if (out_handle == nullptr) return AE_BAD_PARAMETER;
    *out_handle = kDummyHandle;
    return AE_OK;
}

void acpi_os_delete_lock(acpi_spinlock) {}

acpi_cpu_flags acpi_os_acquire_lock(acpi_spinlock) { return 0; }

void acpi_os_release_lock(acpi_spinlock, acpi_cpu_flags) {}

// A constant, nonzero number: to the kit all calls come from the same thread.
acpi_thread_id acpi_os_get_thread_id(void) { return 1; }

acpi_status acpi_os_execute(acpi_execute_type, acpi_osd_exec_callback function, void* context) {
    if (function == nullptr) return AE_BAD_PARAMETER;
    // The callback runs inside the caller's own call, before acpi_os_execute returns. This is why
    // acpi_os_wait_events_complete has nothing to wait for.
    function(context);
    return AE_OK;
}

void acpi_os_wait_events_complete(void) {}

void acpi_os_sleep(u64 milliseconds) {
    // delayMs takes 32 bits: a longer sleep is taken in parts.
    constexpr u64 kPart = 0xFFFFFFFFull;
    // Example: 0x100000005 ms is one part of 0xFFFFFFFF and a rest of 6. A sleep of exactly one
    // part skips the loop and is done by the last call.
    while (milliseconds > kPart) {
        delayMs(static_cast<u32>(kPart));
        milliseconds -= kPart;
    }
    delayMs(static_cast<u32>(milliseconds));
}

void acpi_os_stall(u32 microseconds) { delayUs(microseconds); }

u64 acpi_os_get_timer(void) { return acpiOslTimerFromTsc(hwRdtsc(), cpuGetTscFrequency()); }

acpi_status acpi_os_enter_sleep(u8, u32, u32) { return AE_OK; }

acpi_status acpi_os_signal(u32, void*) { return AE_OK; }

void acpi_os_printf(const char*, ...) {}

void acpi_os_vprintf(const char* format, va_list args) {
    char buffer[kVprintfBuffer];
    // The text is cut to the buffer and goes no further; the buffer lives on the stack for this
    // call only.
    vsnprintf(buffer, sizeof buffer, format, args);
}

void acpi_os_redirect_output(void*) {}

acpi_status acpi_os_get_line(char* buffer, u32 buffer_length, u32* bytes_read) {
    // Leaves an empty string and a count of 0, so a caller that ignores the status still reads
    // defined data.
    if (buffer != nullptr && buffer_length != 0) buffer[0] = 0;
    if (bytes_read != nullptr) *bytes_read = 0;
    return AE_SUPPORT;
}

acpi_status acpi_os_initialize_debugger(void) { return AE_OK; }

void acpi_os_terminate_debugger(void) {}

acpi_status acpi_os_wait_command_ready(void) { return AE_SUPPORT; }

acpi_status acpi_os_notify_command_complete(void) { return AE_SUPPORT; }

void acpi_os_trace_point(acpi_trace_event_type, u8, u8*, char*) {}

acpi_status acpi_os_read_port(acpi_io_address address, u32* value, u32 width) {
    if (value == nullptr) return AE_BAD_PARAMETER;
    // x86 port numbers have 16 bits, so the kit's wider address type is narrowed.
    const u16 port = static_cast<u16>(address);
    if (width == 8) *value = hwIn8(port);
    if (width == 16) *value = hwIn16(port);
    if (width == 32) *value = hwIn32(port);
    return AE_OK;
}

acpi_status acpi_os_write_port(acpi_io_address address, u32 value, u32 width) {
    const u16 port = static_cast<u16>(address);
    if (width == 8) hwOut8(port, static_cast<u8>(value));
    if (width == 16) hwOut16(port, static_cast<u16>(value));
    if (width == 32) hwOut32(port, value);
    return AE_OK;
}

// Reads a register in one access of the asked width. Identity-mapped addresses are read directly,
// others through a window that lasts for this read only.
acpi_status acpi_os_read_memory(acpi_physical_address address, u64* value, u32 width) {
    if (value == nullptr || !widthValid(width)) return AE_BAD_PARAMETER;
    u32 read = 0;
    if (memIsIdentityMapped(address, width / 8)) {
        if (width == 8) read = hwPhysRead8(address);
        if (width == 16) read = hwPhysRead16(address);
        if (width == 32) read = hwPhysRead32(address);
    } else {
        // With paging on, a register the tables do not reach at its own
        // address is read through a window of its own.
        void* window = acpi_os_map_memory(address, width / 8);
        // No mapping, for instance because all window slots are taken, is reported as an error and
        // leaves the caller's value untouched.
        if (window == nullptr) return AE_ERROR;
        if (width == 8) read = *static_cast<volatile u8*>(window);
        // volatile keeps the compiler from dropping or merging the access, which matters for
        // device registers.
        if (width == 16) read = *static_cast<volatile u16*>(window);
        if (width == 32) read = *static_cast<volatile u32*>(window);
        acpi_os_unmap_memory(window, width / 8);
    }
    // Only the low bits the access covers change.
    const u64 covered = (1ull << width) - 1;
    *value = (*value & ~covered) | read;
    return AE_OK;
}

acpi_status acpi_os_write_memory(acpi_physical_address address, u64 value, u32 width) {
    if (!widthValid(width)) return AE_BAD_PARAMETER;
    // The same two ways as in acpi_os_read_memory: direct where identity-mapped, else through a
    // window released right after the write.
    if (memIsIdentityMapped(address, width / 8)) {
        if (width == 8) hwPhysWrite8(address, static_cast<u8>(value));
        if (width == 16) hwPhysWrite16(address, static_cast<u16>(value));
        if (width == 32) hwPhysWrite32(address, static_cast<u32>(value));
        return AE_OK;
    }
    void* window = acpi_os_map_memory(address, width / 8);
    if (window == nullptr) return AE_ERROR;
    if (width == 8) *static_cast<volatile u8*>(window) = static_cast<u8>(value);
    if (width == 16) *static_cast<volatile u16*>(window) = static_cast<u16>(value);
    if (width == 32) *static_cast<volatile u32*>(window) = static_cast<u32>(value);
    acpi_os_unmap_memory(window, width / 8);
    return AE_OK;
}

acpi_status acpi_os_read_pci_configuration(struct acpi_pci_id* pci_id, u32 reg, u64* value, u32 width) {
    if (pci_id == nullptr || value == nullptr) return AE_BAD_PARAMETER;
    const u32 bytes = width / 8;
    // The bound covers the whole access, not just its start: at 0xFFC a 32-bit read still fits, a
    // 64-bit one is refused. Testing reg first keeps the subtraction from wrapping.
    if ((width != 64 && !widthValid(width)) || reg >= kPciConfigSpaceEnd || bytes > kPciConfigSpaceEnd - reg)
        return AE_BAD_PARAMETER;
    const u8 bus = static_cast<u8>(pci_id->bus);
    const u8 device = static_cast<u8>(pci_id->device);
    const u8 function = static_cast<u8>(pci_id->function);
    const u16 offset = static_cast<u16>(reg);
    if (width == 8) *value = pciCfgRead8(bus, device, function, offset);
    if (width == 16) *value = pciCfgRead16(bus, device, function, offset);
    if (width == 32) *value = pciCfgRead32(bus, device, function, offset);
    // Done as two 32-bit reads, the lower offset giving the low half, so the two halves are not
    // taken in one access.
    if (width == 64)
        *value = pciCfgRead32(bus, device, function, offset) |
                 (static_cast<u64>(pciCfgRead32(bus, device, function, static_cast<u16>(offset + 4))) << 32);
    return AE_OK;
}

acpi_status acpi_os_write_pci_configuration(struct acpi_pci_id* pci_id, u32 reg, u64 value, u32 width) {
    // The range test matches the read's, but 64 bits are not among the widths taken here. Wider
    // values are cut to the width written.
    if (pci_id == nullptr || !widthValid(width) || reg >= kPciConfigSpaceEnd || width / 8 > kPciConfigSpaceEnd - reg)
        return AE_BAD_PARAMETER;
    const u8 bus = static_cast<u8>(pci_id->bus);
    const u8 device = static_cast<u8>(pci_id->device);
    const u8 function = static_cast<u8>(pci_id->function);
    const u16 offset = static_cast<u16>(reg);
    if (width == 8) pciCfgWrite8(bus, device, function, offset, static_cast<u8>(value));
    if (width == 16) pciCfgWrite16(bus, device, function, offset, static_cast<u16>(value));
    if (width == 32) pciCfgWrite32(bus, device, function, offset, static_cast<u32>(value));
    return AE_OK;
}

// Only records what the kit asks for, where acpiOslSciHandler can show it. There is a single
// record, so a second installation replaces the first.
acpi_status acpi_os_install_interrupt_handler(u32 interrupt_number, acpi_osd_handler service_routine, void* context) {
    gSci.level = interrupt_number;
    gSci.handler = service_routine;
    gSci.context = context;
    return AE_OK;
}

acpi_status acpi_os_remove_interrupt_handler(u32, acpi_osd_handler) { return AE_OK; }

// Reports that tables cannot be fetched this way and leaves the output arguments unwritten, as do
// the two functions below.
acpi_status acpi_os_get_table_by_name(char*, u32, struct acpi_table_header**, acpi_physical_address*) {
    return AE_SUPPORT;
}

acpi_status acpi_os_get_table_by_index(u32, struct acpi_table_header**, u32*, acpi_physical_address*) {
    return AE_SUPPORT;
}

acpi_status acpi_os_get_table_by_address(acpi_physical_address, struct acpi_table_header**) { return AE_SUPPORT; }

}  // extern "C"
