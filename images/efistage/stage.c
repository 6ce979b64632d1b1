/* The EFI boot stage: a small UEFI environment for one OS image, entered in
 * long mode with the identity page tables, the descriptor tables and the
 * stack its loader prepared, and the parameter block in RCX.
 *
 * What it provides:
 * - a system table (revision 2.70) with console output on the OS's first
 *   serial port (the first of COM1 to COM4 whose scratch register holds a
 *   value, COM1 when none does), a console input that never has a key, and
 *   standard error on the same port;
 * - boot services: RaiseTPL, RestoreTPL, AllocatePages (any, below an
 *   address, at an address), FreePages (any run of pages of an
 *   allocation), GetMemoryMap (in address order), AllocatePool, FreePool,
 *   HandleProtocol, OpenProtocol, CloseProtocol, LocateProtocol,
 *   LocateHandle and LocateHandleBuffer (by protocol),
 *   InstallConfigurationTable, ExitBootServices, Exit (reports the status
 *   and halts), Stall, SetWatchdogTimer, CalculateCrc32, CopyMem, SetMem;
 *   LocateDevicePath finds nothing (there is no PCI I/O or load-file
 *   protocol); every other service answers EFI_UNSUPPORTED;
 * - runtime services: GetVariable and GetNextVariableName find no
 *   variable, SetVirtualAddressMap moves the runtime table's and the system
 *   table's pointers to the addresses the map gives the stage's image (once),
 *   ConvertPointer converts by that map; the others answer EFI_UNSUPPORTED;
 * - one image handle carrying the loaded-image protocol (the OS image's
 *   base and size, the OS's bootline as its load options) and the
 *   text-output protocol;
 * - when the block names a framebuffer the OS reaches, a screen handle
 *   carrying the graphics output protocol (gop.c) with its one mode;
 *   without one the stage answers as a headless firmware does: no handle
 *   has the protocol;
 * - configuration tables: ACPI 2.0 and 1.0 (the RSDP copy of the block)
 *   and SMBIOS (the SMBIOS copy) when the block names them;
 * - memory: the OS's ranges of the parameter block; the stage's own image
 *   stays as runtime code, its tables and stack as boot-services data, the
 *   firmware-table area in use as ACPI reclaim memory, the OS image and the
 *   Linux boot parameters as loader data; allocations come from what is left.
 * It then starts the OS image: an EFI application at its entry with the
 * UEFI calling convention (image handle, system table), or, when the block
 * names Linux boot parameters, the kernel's 64-bit EFI handover entry
 * (handle, system table, boot parameters). */
#include <stddef.h>
#include <stdint.h>

#include "gop.h"
#include "stage_params.h"

typedef uint64_t efi_status;
typedef uint16_t char16;
#define EFIAPI __attribute__((ms_abi))

#define EFI_SUCCESS 0ull
#define EFI_ERR(n) (0x8000000000000000ull | (n))
#define EFI_INVALID_PARAMETER EFI_ERR(2)
#define EFI_UNSUPPORTED EFI_ERR(3)
#define EFI_BUFFER_TOO_SMALL EFI_ERR(5)
#define EFI_NOT_READY EFI_ERR(6)
#define EFI_OUT_OF_RESOURCES EFI_ERR(9)
#define EFI_NOT_FOUND EFI_ERR(14)

#define PAGE 4096ull
#define COM1 0x3F8
#define MAX_TABLES 8
#define IDENTITY_LIMIT 0x100000000ull

/* ---- memory types and the map ---------------------------------------- */
enum {
    kLoaderData = 2,
    kBootCode = 3,
    kBootData = 4,
    kRuntimeCode = 5,
    kConventional = 7,
    kAcpiReclaim = 9,
};
#define EFI_MEMORY_WB 0x8ull
#define EFI_MEMORY_RUNTIME 0x8000000000000000ull

struct efi_memory_descriptor {
    uint32_t type;
    uint32_t pad;
    uint64_t physical;
    uint64_t virtual_;
    uint64_t pages;
    uint64_t attribute;
};

struct guid {
    uint32_t a;
    uint16_t b, c;
    uint8_t d[8];
};

struct table_header {
    uint64_t signature;
    uint32_t revision;
    uint32_t header_size;
    uint32_t crc32;
    uint32_t reserved;
};

typedef EFIAPI efi_status (*efi_fn)();

struct text_output {
    efi_fn reset;
    EFIAPI efi_status (*output_string)(struct text_output*, const char16*);
    efi_fn test_string, query_mode, set_mode, set_attribute, clear_screen, set_cursor, enable_cursor;
    void* mode;
};
struct text_output_mode {
    int32_t max_mode, mode, attribute, column, row;
    uint8_t cursor_visible;
};
struct text_input {
    efi_fn reset, read_key;
    void* wait_for_key;
};

struct configuration_table {
    struct guid id;
    void* table;
};

struct boot_services {
    struct table_header hdr;
    efi_fn raise_tpl, restore_tpl, allocate_pages, free_pages, get_memory_map, allocate_pool, free_pool;
    efi_fn create_event, set_timer, wait_for_event, signal_event, close_event, check_event;
    efi_fn install_protocol, reinstall_protocol, uninstall_protocol, handle_protocol;
    void* reserved;
    efi_fn register_protocol_notify, locate_handle, locate_device_path, install_configuration_table;
    efi_fn load_image, start_image, exit, unload_image, exit_boot_services;
    efi_fn get_next_monotonic_count, stall, set_watchdog_timer;
    efi_fn connect_controller, disconnect_controller;
    efi_fn open_protocol, close_protocol, open_protocol_information;
    efi_fn protocols_per_handle, locate_handle_buffer, locate_protocol;
    efi_fn install_multiple, uninstall_multiple;
    efi_fn calculate_crc32, copy_mem, set_mem, create_event_ex;
};
_Static_assert(offsetof(struct boot_services, handle_protocol) == 24 + 16 * 8, "HandleProtocol slot");
_Static_assert(offsetof(struct boot_services, exit_boot_services) == 24 + 26 * 8, "ExitBootServices slot");
_Static_assert(offsetof(struct boot_services, locate_protocol) == 24 + 37 * 8, "LocateProtocol slot");
_Static_assert(sizeof(struct boot_services) == 24 + 44 * 8, "boot services size");

struct runtime_services {
    struct table_header hdr;
    efi_fn fn[14];
};

struct system_table {
    struct table_header hdr;
    const char16* vendor;
    uint32_t vendor_revision;
    void* con_in_handle;
    struct text_input* con_in;
    void* con_out_handle;
    struct text_output* con_out;
    void* std_err_handle;
    struct text_output* std_err;
    struct runtime_services* runtime;
    struct boot_services* boot;
    uint64_t table_count;
    struct configuration_table* tables;
};
_Static_assert(offsetof(struct system_table, boot) == 96 && sizeof(struct system_table) == 120, "system table");

struct loaded_image {
    uint32_t revision;
    void* parent;
    struct system_table* system;
    void* device;
    void* file_path;
    void* reserved;
    uint32_t options_size;
    void* options;
    void* base;
    uint64_t size;
    uint32_t code_type, data_type;
    efi_fn unload;
};
_Static_assert(offsetof(struct loaded_image, base) == 64 && sizeof(struct loaded_image) == 96, "loaded image");

static const struct guid kLoadedImageGuid = {0x5B1B31A1,
                                             0x9562,
                                             0x11D2,
                                             {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
static const struct guid kTextOutputGuid = {0x387477C2,
                                            0x69C7,
                                            0x11D2,
                                            {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
static const struct guid kAcpi20Guid = {0x8868E871, 0xE4F1, 0x11D3, {0xBC, 0x22, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};
static const struct guid kAcpi10Guid = {0xEB9D2D30, 0x2D88, 0x11D3, {0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
static const struct guid kSmbiosGuid = {0xEB9D2D31, 0x2D88, 0x11D3, {0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
static const struct guid kGraphicsOutputGuid = {0x9042A9DE,
                                                0x23DC,
                                                0x4A38,
                                                {0x96, 0xFB, 0x7A, 0xDE, 0xD0, 0x80, 0x51, 0x6A}};

/* The graphics output protocol and its mode. */
struct graphics_mode {
    uint32_t max_mode;
    uint32_t mode;
    struct gop_mode_info* info;
    uint64_t size_of_info;
    uint64_t frame_buffer_base;
    uint64_t frame_buffer_size;
};
_Static_assert(offsetof(struct graphics_mode, info) == 8 && offsetof(struct graphics_mode, frame_buffer_base) == 24 &&
                   sizeof(struct graphics_mode) == 40,
               "graphics output mode");
struct graphics_output {
    EFIAPI efi_status (*query_mode)(struct graphics_output*, uint32_t, uint64_t*, struct gop_mode_info**);
    EFIAPI efi_status (*set_mode)(struct graphics_output*, uint32_t);
    EFIAPI efi_status (*blt)(struct graphics_output*, void*, uint32_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                             uint64_t, uint64_t);
    struct graphics_mode* mode;
};
_Static_assert(offsetof(struct graphics_output, mode) == 24 && sizeof(struct graphics_output) == 32,
               "graphics output protocol");

/* ---- freestanding helpers --------------------------------------------- */
void* memset(void* d, int v, size_t n) {
    uint8_t* p = d;
    while (n-- != 0) *p++ = (uint8_t)v;
    return d;
}
void* memcpy(void* d, const void* s, size_t n) {
    uint8_t* p = d;
    const uint8_t* q = s;
    while (n-- != 0) *p++ = *q++;
    return d;
}
static int guid_eq(const struct guid* x, const struct guid* y) {
    const uint8_t* a = (const uint8_t*)x;
    const uint8_t* b = (const uint8_t*)y;
    for (int i = 0; i < 16; ++i)
        if (a[i] != b[i]) return 0;
    return 1;
}
static void outb(uint16_t port, uint8_t v) { __asm__ volatile("outb %0, %1" ::"a"(v), "Nd"(port)); }
static uint8_t inb(uint16_t port) {
    uint8_t v;
    __asm__ volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
static uint16_t console_port = COM1;
static void serial_char(char c) {
    for (int i = 0; i < 100000 && (inb(console_port + 5) & 0x20) == 0; ++i) {
    }
    outb(console_port, (uint8_t)c);
}
/* The OS's first serial port: in a virtual machine a port the OS does not
 * own reads all ones, so its scratch register keeps nothing. */
static void choose_console(void) {
    static const uint16_t ports[] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
    for (uint32_t i = 0; i < sizeof(ports) / sizeof(ports[0]); ++i) {
        outb(ports[i] + 7, 0xA5);
        if (inb(ports[i] + 7) != 0xA5) continue;
        outb(ports[i] + 7, 0x5A);
        if (inb(ports[i] + 7) != 0x5A) continue;
        console_port = ports[i];
        return;
    }
}
static void serial_text(const char* s) {
    while (*s != 0) {
        if (*s == '\n') serial_char('\r');
        serial_char(*s++);
    }
}
static void serial_hex(uint64_t v) {
    serial_text("0x");
    for (int i = 60; i >= 0; i -= 4) serial_char("0123456789ABCDEF"[(v >> i) & 0xF]);
}

/* ---- state ------------------------------------------------------------ */
#define MAX_USED 160
struct used_range {
    uint64_t base, end;
    uint32_t type;
};
static struct EfiStageParams* params;
static struct used_range used[MAX_USED];
static uint32_t used_count;
static uint64_t map_key = 1;
static int boot_services_done;

static struct text_output_mode out_mode = {1, 0, 7, 0, 0, 0};
static struct text_output con_out;
static struct text_input con_in;
static struct boot_services boot;
static struct runtime_services runtime;
static struct system_table system_table;
static struct configuration_table tables[MAX_TABLES];
static struct loaded_image image;
static const char16 kVendor[] = {'Q', 'u', 'o', 'r', 'v', 'a', 'n', 'e', 0};
static uint8_t image_handle_tag;
/* The screen, its mode and the handle carrying it (screen.base 0: none). */
static struct gop_screen screen;
static struct gop_mode_info screen_info;
static struct graphics_mode screen_mode;
static struct graphics_output graphics;
static uint8_t screen_handle_tag;

static int overlaps_used(uint64_t base, uint64_t end) {
    for (uint32_t i = 0; i < used_count; ++i)
        if (base < used[i].end && used[i].base < end) return 1;
    return 0;
}
static int inside_os_memory(uint64_t base, uint64_t end) {
    for (uint32_t i = 0; i < params->mapCount && i < EFISTAGE_MAP_ENTRIES; ++i) {
        const struct EfiStageMapEntry* e = &params->map[i];
        if (base >= e->base && end <= e->base + e->size) return 1;
    }
    return 0;
}
/* Whether [address, address + size) lies in the OS's memory below the
 * identity limit, across adjacent ranges: where the stage may read or write
 * what an application hands it. */
static int caller_memory(uint64_t address, uint64_t size) {
    uint64_t end = 0;
    if (size == 0 || __builtin_add_overflow(address, size, &end) || end > IDENTITY_LIMIT) return 0;
    for (uint32_t pass = 0; pass < EFISTAGE_MAP_ENTRIES && address < end; ++pass) {
        uint64_t next = address;
        for (uint32_t i = 0; i < params->mapCount && i < EFISTAGE_MAP_ENTRIES; ++i) {
            const struct EfiStageMapEntry* e = &params->map[i];
            if (address >= e->base && address - e->base < e->size) next = e->base + e->size;
        }
        if (next == address) return 0;
        address = next;
    }
    return address >= end;
}
static int caller_pointer(const void* p, uint64_t size) { return p != 0 && caller_memory((uint64_t)p, size); }
static efi_status add_used(uint64_t base, uint64_t size, uint32_t type) {
    if (size == 0) return EFI_SUCCESS;
    if (used_count == MAX_USED) return EFI_OUT_OF_RESOURCES;
    used[used_count].base = base & ~(PAGE - 1);
    used[used_count].end = (base + size + PAGE - 1) & ~(PAGE - 1);
    used[used_count].type = type;
    ++used_count;
    ++map_key;
    return EFI_SUCCESS;
}

/* The highest free place of pages below limit. */
static uint64_t find_free(uint64_t pages, uint64_t limit) {
    const uint64_t size = pages * PAGE;
    uint64_t best = 0;
    for (uint32_t i = 0; i < params->mapCount && i < EFISTAGE_MAP_ENTRIES; ++i) {
        const struct EfiStageMapEntry* e = &params->map[i];
        uint64_t low = (e->base + PAGE - 1) & ~(PAGE - 1);
        uint64_t top = (e->base + e->size) & ~(PAGE - 1);
        /* limit is the highest usable address; all ones means none. Only
         * the first 4 GB are mapped while the stage runs. */
        if (limit != ~0ull && top > limit + 1) top = (limit + 1) & ~(PAGE - 1);
        if (top > IDENTITY_LIMIT) top = IDENTITY_LIMIT;
        /* Step down below the lowest used range in the way; each step passes one. */
        for (uint32_t steps = 0; steps <= MAX_USED && top >= low + size && top - size >= PAGE; ++steps) {
            const uint64_t base = top - size;
            uint64_t lowest = top;
            for (uint32_t u = 0; u < used_count; ++u)
                if (base < used[u].end && used[u].base < top && used[u].base < lowest) lowest = used[u].base;
            if (lowest == top) {
                if (base > best) best = base;
                break;
            }
            top = lowest & ~(PAGE - 1);
        }
    }
    return best;
}

/* ---- boot services ---------------------------------------------------- */
static EFIAPI efi_status unsupported(void) { return EFI_UNSUPPORTED; }
static EFIAPI efi_status success(void) { return EFI_SUCCESS; }
static EFIAPI uint64_t raise_tpl(uint64_t tpl) {
    (void)tpl;
    return 4; /* TPL_APPLICATION */
}
static EFIAPI void restore_tpl(uint64_t tpl) { (void)tpl; }

static EFIAPI efi_status allocate_pages(uint32_t kind, uint32_t type, uint64_t pages, uint64_t* memory) {
    if (boot_services_done || memory == 0 || pages == 0 || pages > (1ull << 36)) return EFI_INVALID_PARAMETER;
    if (type == kConventional) type = kLoaderData;
    uint64_t base = 0;
    if (kind == 2) { /* AllocateAddress */
        base = *memory;
        if ((base & (PAGE - 1)) != 0 || base + pages * PAGE < base) return EFI_INVALID_PARAMETER;
        if (base + pages * PAGE > IDENTITY_LIMIT || !inside_os_memory(base, base + pages * PAGE) ||
            overlaps_used(base, base + pages * PAGE))
            return EFI_NOT_FOUND;
    } else {
        base = find_free(pages, kind == 1 ? *memory : ~0ull); /* 1: AllocateMaxAddress */
        if (base == 0) return EFI_OUT_OF_RESOURCES;
    }
    efi_status s = add_used(base, pages * PAGE, type);
    if (s != EFI_SUCCESS) return s;
    *memory = base;
    return EFI_SUCCESS;
}
/* Frees a run of pages inside one allocation: its head, its tail, its
 * middle (the allocation splits in two) or all of it. */
static EFIAPI efi_status free_pages(uint64_t memory, uint64_t pages) {
    if ((memory & (PAGE - 1)) != 0 || pages == 0 || pages > (1ull << 36)) return EFI_INVALID_PARAMETER;
    const uint64_t end = memory + pages * PAGE;
    if (end < memory) return EFI_INVALID_PARAMETER;
    for (uint32_t i = 0; i < used_count; ++i) {
        struct used_range* u = &used[i];
        if (memory < u->base || end > u->end || u->type == kRuntimeCode) continue;
        if (memory == u->base && end == u->end) {
            used[i] = used[--used_count];
        } else if (memory == u->base) {
            u->base = end;
        } else if (end == u->end) {
            u->end = memory;
        } else {
            if (used_count == MAX_USED) return EFI_OUT_OF_RESOURCES;
            used[used_count].base = end;
            used[used_count].end = u->end;
            used[used_count].type = u->type;
            ++used_count;
            u->end = memory;
        }
        ++map_key;
        return EFI_SUCCESS;
    }
    return EFI_NOT_FOUND;
}
/* Pool blocks are whole pages with their size in the first 16 bytes. */
static EFIAPI efi_status allocate_pool(uint32_t type, uint64_t size, void** buffer) {
    if (buffer == 0 || size > (1ull << 40)) return EFI_INVALID_PARAMETER;
    uint64_t at = 0;
    efi_status s = allocate_pages(0, type, (size + 16 + PAGE - 1) / PAGE, &at);
    if (s != EFI_SUCCESS) return s;
    *(uint64_t*)at = size;
    *buffer = (void*)(at + 16);
    return EFI_SUCCESS;
}
static EFIAPI efi_status free_pool(void* buffer) {
    if (buffer == 0 || ((uint64_t)buffer & (PAGE - 1)) != 16) return EFI_INVALID_PARAMETER;
    const uint64_t at = (uint64_t)buffer - 16;
    return free_pages(at, (*(uint64_t*)at + 16 + PAGE - 1) / PAGE);
}

static uint32_t type_at(uint64_t address) {
    for (uint32_t i = 0; i < used_count; ++i)
        if (address >= used[i].base && address < used[i].end) return used[i].type;
    return kConventional;
}
/* The OS range with the lowest base above the one at index last (all ones:
 * the lowest of all), or EFISTAGE_MAP_ENTRIES when there is none. */
static uint32_t next_range(uint32_t last) {
    const uint64_t after = last < EFISTAGE_MAP_ENTRIES ? params->map[last].base : 0;
    uint32_t best = EFISTAGE_MAP_ENTRIES;
    for (uint32_t i = 0; i < params->mapCount && i < EFISTAGE_MAP_ENTRIES; ++i) {
        const uint64_t base = params->map[i].base;
        if (params->map[i].size == 0 || (last < EFISTAGE_MAP_ENTRIES && base <= after)) continue;
        if (best == EFISTAGE_MAP_ENTRIES || base < params->map[best].base) best = i;
    }
    return best;
}
/* Every OS range cut at the edges of the used ranges, one descriptor a
 * piece, in address order. */
static EFIAPI efi_status get_memory_map(uint64_t* size, struct efi_memory_descriptor* map, uint64_t* key,
                                        uint64_t* descriptor_size, uint32_t* version) {
    if (size == 0) return EFI_INVALID_PARAMETER;
    uint64_t count = 0;
    const uint64_t room = *size / sizeof(struct efi_memory_descriptor);
    for (uint32_t i = next_range(~0u); i < EFISTAGE_MAP_ENTRIES; i = next_range(i)) {
        const uint64_t end = params->map[i].base + params->map[i].size;
        uint64_t at = params->map[i].base;
        while (at < end) {
            uint64_t next = end;
            for (uint32_t u = 0; u < used_count; ++u) {
                if (used[u].base > at && used[u].base < next) next = used[u].base;
                if (used[u].end > at && used[u].end < next) next = used[u].end;
            }
            const uint32_t type = type_at(at);
            if (map != 0 && count < room) {
                struct efi_memory_descriptor* d = &map[count];
                d->type = type;
                d->pad = 0;
                d->physical = at;
                d->virtual_ = 0;
                d->pages = (next - at) / PAGE;
                d->attribute = EFI_MEMORY_WB | (type == kRuntimeCode ? EFI_MEMORY_RUNTIME : 0);
            }
            ++count;
            at = next;
        }
    }
    const uint64_t need = count * sizeof(struct efi_memory_descriptor);
    if (descriptor_size != 0) *descriptor_size = sizeof(struct efi_memory_descriptor);
    if (version != 0) *version = 1;
    if (key != 0) *key = map_key;
    if (map == 0 || *size < need) {
        *size = need + 4 * sizeof(struct efi_memory_descriptor); /* room for the caller's own allocation */
        return EFI_BUFFER_TOO_SMALL;
    }
    *size = need;
    return EFI_SUCCESS;
}

/* The interface a handle carries for the protocol, 0 when it carries none. */
static void* protocol_of(const void* handle, const struct guid* id) {
    if (handle == &image_handle_tag) {
        if (guid_eq(id, &kLoadedImageGuid)) return &image;
        if (guid_eq(id, &kTextOutputGuid)) return &con_out;
    }
    if (handle == &screen_handle_tag && screen.base != 0 && guid_eq(id, &kGraphicsOutputGuid)) return &graphics;
    return 0;
}
#define MAX_HANDLES 2u
/* The handles carrying the protocol, up to room of them into out; answers
 * how many there are. */
static uint32_t handles_with(const struct guid* id, void** out, uint32_t room) {
    void* const all[MAX_HANDLES] = {&image_handle_tag, &screen_handle_tag};
    uint32_t n = 0;
    for (uint32_t i = 0; i < MAX_HANDLES; ++i) {
        if (protocol_of(all[i], id) == 0) continue;
        if (n < room) out[n] = all[i];
        ++n;
    }
    return n;
}

static EFIAPI efi_status handle_protocol(void* handle, const struct guid* id, void** interface) {
    if (handle == 0 || id == 0 || interface == 0) return EFI_UNSUPPORTED;
    if (!caller_pointer(id, sizeof(*id)) || !caller_pointer(interface, sizeof(*interface)))
        return EFI_INVALID_PARAMETER;
    void* found = protocol_of(handle, id);
    if (found == 0) return EFI_UNSUPPORTED;
    *interface = found;
    return EFI_SUCCESS;
}
static EFIAPI efi_status open_protocol(void* handle, const struct guid* id, void** interface, void* agent,
                                       void* controller, uint32_t attributes) {
    (void)agent;
    (void)controller;
    if (attributes == 4 /* TEST_PROTOCOL */ && interface == 0) {
        if (handle == 0 || !caller_pointer(id, sizeof(*id))) return EFI_INVALID_PARAMETER;
        return protocol_of(handle, id) != 0 ? EFI_SUCCESS : EFI_UNSUPPORTED;
    }
    return handle_protocol(handle, id, interface);
}
static EFIAPI efi_status locate_protocol(const struct guid* id, void* registration, void** interface) {
    (void)registration;
    if (!caller_pointer(id, sizeof(*id)) || !caller_pointer(interface, sizeof(*interface)))
        return EFI_INVALID_PARAMETER;
    void* handle = 0;
    if (handles_with(id, &handle, 1) == 0) return EFI_NOT_FOUND;
    *interface = protocol_of(handle, id);
    return EFI_SUCCESS;
}
#define BY_PROTOCOL 2u
static EFIAPI efi_status locate_handle(uint32_t search, const struct guid* id, void* key, uint64_t* size,
                                       void** buffer) {
    (void)key;
    if (search != BY_PROTOCOL) return EFI_NOT_FOUND;
    if (!caller_pointer(id, sizeof(*id)) || !caller_pointer(size, sizeof(*size))) return EFI_INVALID_PARAMETER;
    void* found[MAX_HANDLES];
    const uint32_t n = handles_with(id, found, MAX_HANDLES);
    if (n == 0) return EFI_NOT_FOUND;
    const uint64_t need = n * sizeof(void*);
    if (*size < need) {
        *size = need;
        return EFI_BUFFER_TOO_SMALL;
    }
    if (!caller_pointer(buffer, need)) return EFI_INVALID_PARAMETER;
    for (uint32_t i = 0; i < n; ++i) buffer[i] = found[i];
    *size = need;
    return EFI_SUCCESS;
}
static EFIAPI efi_status locate_handle_buffer(uint32_t search, const struct guid* id, void* key, uint64_t* count,
                                              void*** buffer) {
    (void)key;
    if (search != BY_PROTOCOL) return EFI_NOT_FOUND;
    if (!caller_pointer(id, sizeof(*id)) || !caller_pointer(count, sizeof(*count)) ||
        !caller_pointer(buffer, sizeof(*buffer)))
        return EFI_INVALID_PARAMETER;
    void* found[MAX_HANDLES];
    const uint32_t n = handles_with(id, found, MAX_HANDLES);
    if (n == 0) return EFI_NOT_FOUND;
    void* pool = 0;
    const efi_status s = allocate_pool(kBootData, n * sizeof(void*), &pool);
    if (s != EFI_SUCCESS) return s;
    void** out = pool;
    for (uint32_t i = 0; i < n; ++i) out[i] = found[i];
    *count = n;
    *buffer = out;
    return EFI_SUCCESS;
}
static EFIAPI efi_status locate_nothing(void) { return EFI_NOT_FOUND; }

/* ---- graphics output --------------------------------------------------- */
static EFIAPI efi_status gop_query(struct graphics_output* self, uint32_t mode, uint64_t* size,
                                   struct gop_mode_info** info) {
    if (self != &graphics || !caller_pointer(size, sizeof(*size)) || !caller_pointer(info, sizeof(*info)))
        return EFI_INVALID_PARAMETER;
    struct gop_mode_info answer;
    efi_status s = gop_query_mode(&screen, mode, &answer);
    if (s != EFI_SUCCESS) return s;
    /* The caller frees the copy with FreePool. */
    void* copy = 0;
    s = allocate_pool(kBootData, sizeof(answer), &copy);
    if (s != EFI_SUCCESS) return s;
    memcpy(copy, &answer, sizeof(answer));
    *size = sizeof(answer);
    *info = copy;
    return EFI_SUCCESS;
}
static EFIAPI efi_status gop_set(struct graphics_output* self, uint32_t mode) {
    if (self != &graphics) return EFI_INVALID_PARAMETER;
    return gop_set_mode(&screen, mode);
}
static EFIAPI efi_status gop_blit(struct graphics_output* self, void* buffer, uint32_t operation, uint64_t source_x,
                                  uint64_t source_y, uint64_t dest_x, uint64_t dest_y, uint64_t width, uint64_t height,
                                  uint64_t delta) {
    if (self != &graphics) return EFI_INVALID_PARAMETER;
    return gop_blt(&screen, caller_memory, (uint64_t)buffer, operation, source_x, source_y, dest_x, dest_y, width,
                   height, delta);
}
/* The screen of the block's framebuffer; the stage reaches only the
 * identity-mapped first 4 GB, so a screen above them is none, and so is one
 * whose display the OS was not given (its writes vanish). */
static void build_screen(void) {
    gop_screen_init(&screen, params->fbBase, params->fbWidth, params->fbHeight, params->fbPixelsPerLine);
    if (screen.base == 0 || screen.base + gop_frame_size(&screen) > IDENTITY_LIMIT || !gop_screen_answers(&screen)) {
        screen.base = 0;
        return;
    }
    gop_query_mode(&screen, 0, &screen_info);
    screen_mode.max_mode = 1;
    screen_mode.mode = 0;
    screen_mode.info = &screen_info;
    screen_mode.size_of_info = sizeof(screen_info);
    screen_mode.frame_buffer_base = screen.base;
    screen_mode.frame_buffer_size = gop_frame_size(&screen);
    graphics.query_mode = gop_query;
    graphics.set_mode = gop_set;
    graphics.blt = gop_blit;
    graphics.mode = &screen_mode;
}
static EFIAPI efi_status install_configuration_table(const struct guid* id, void* table) {
    if (id == 0) return EFI_INVALID_PARAMETER;
    uint64_t n = system_table.table_count;
    for (uint64_t i = 0; i < n; ++i) {
        if (!guid_eq(&tables[i].id, id)) continue;
        if (table != 0) {
            tables[i].table = table;
        } else {
            tables[i] = tables[n - 1];
            --system_table.table_count;
        }
        return EFI_SUCCESS;
    }
    if (table == 0) return EFI_NOT_FOUND;
    if (n == MAX_TABLES) return EFI_OUT_OF_RESOURCES;
    tables[n].id = *id;
    tables[n].table = table;
    system_table.table_count = n + 1;
    return EFI_SUCCESS;
}
static EFIAPI efi_status exit_image(void* handle, efi_status status, uint64_t size, void* data) {
    (void)handle;
    (void)size;
    (void)data;
    serial_text("EFI stage: the image exited with status ");
    serial_hex(status);
    serial_text("\n");
    for (;;) __asm__ volatile("cli; hlt");
}
static EFIAPI efi_status exit_boot_services(void* handle, uint64_t key) {
    if (handle != &image_handle_tag) return EFI_INVALID_PARAMETER;
    if (key != map_key) return EFI_INVALID_PARAMETER;
    boot_services_done = 1;
    return EFI_SUCCESS;
}
static EFIAPI efi_status stall(uint64_t microseconds) {
    /* Port 0x80 takes about a microsecond on a PC and is ignored otherwise. */
    for (uint64_t i = 0; i < microseconds && i < 10000000; ++i) outb(0x80, 0);
    return EFI_SUCCESS;
}
static EFIAPI efi_status calculate_crc32(const void* data, uint64_t size, uint32_t* crc) {
    if (data == 0 || crc == 0 || size == 0) return EFI_INVALID_PARAMETER;
    uint32_t c = 0xFFFFFFFFu;
    const uint8_t* p = data;
    for (uint64_t i = 0; i < size; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    *crc = ~c;
    return EFI_SUCCESS;
}
static EFIAPI void copy_mem(void* d, const void* s, uint64_t n) {
    uint8_t* p = d;
    const uint8_t* q = s;
    if (p < q) {
        for (uint64_t i = 0; i < n; ++i) p[i] = q[i];
    } else {
        for (uint64_t i = n; i > 0; --i) p[i - 1] = q[i - 1];
    }
}
static EFIAPI void set_mem(void* d, uint64_t n, uint8_t v) { memset(d, v, (size_t)n); }

/* ---- runtime services ------------------------------------------------- */
enum {
    kRtSetVirtualAddressMap = 4,
    kRtConvertPointer = 5,
    kRtGetVariable = 6,
    kRtGetNextVariableName = 7,
};
static int virtual_mode;
static struct efi_memory_descriptor* virtual_map;
static uint64_t virtual_map_count, virtual_map_stride;

static EFIAPI efi_status no_variable(void) { return EFI_NOT_FOUND; }

/* The address the virtual map gives a runtime address, 0 when it gives none. */
static uint64_t to_virtual(uint64_t address) {
    for (uint64_t i = 0; i < virtual_map_count; ++i) {
        const struct efi_memory_descriptor* d = (const struct efi_memory_descriptor*)((uint8_t*)virtual_map +
                                                                                      i * virtual_map_stride);
        if ((d->attribute & EFI_MEMORY_RUNTIME) == 0) continue;
        if (address >= d->physical && address - d->physical < d->pages * PAGE)
            return d->virtual_ + (address - d->physical);
    }
    return 0;
}
static EFIAPI efi_status convert_pointer(uint64_t policy, void** address) {
    (void)policy;
    if (address == 0) return EFI_INVALID_PARAMETER;
    if (*address == 0) return EFI_SUCCESS;
    if (!virtual_mode) return EFI_UNSUPPORTED;
    const uint64_t moved = to_virtual((uint64_t)*address);
    if (moved == 0) return EFI_NOT_FOUND;
    *address = (void*)moved;
    return EFI_SUCCESS;
}
static void fill_header(struct table_header* h, uint64_t signature, uint32_t size);
/* Called once, in physical mode, before the OS maps the stage's image
 * elsewhere: the pointers the OS reads afterwards move with it. */
static EFIAPI efi_status set_virtual_address_map(uint64_t size, uint64_t descriptor_size, uint32_t version,
                                                 struct efi_memory_descriptor* map) {
    if (virtual_mode || !boot_services_done) return EFI_UNSUPPORTED;
    if (map == 0 || version != 1 || descriptor_size < sizeof(struct efi_memory_descriptor) ||
        size % descriptor_size != 0)
        return EFI_INVALID_PARAMETER;
    virtual_map = map;
    virtual_map_count = size / descriptor_size;
    virtual_map_stride = descriptor_size;
    const uint64_t stage = to_virtual((uint64_t)&runtime);
    if (stage == 0) return EFI_NOT_FOUND;
    virtual_mode = 1;
    for (uint32_t i = 0; i < 14; ++i) convert_pointer(0, (void**)&runtime.fn[i]);
    fill_header(&runtime.hdr, runtime.hdr.signature, sizeof(runtime));
    convert_pointer(0, (void**)&system_table.runtime);
    convert_pointer(0, (void**)&system_table.vendor);
    convert_pointer(0, (void**)&system_table.tables);
    fill_header(&system_table.hdr, system_table.hdr.signature, sizeof(system_table));
    /* The map is the caller's; it is not looked at again. */
    virtual_map_count = 0;
    return EFI_SUCCESS;
}

/* ---- console ---------------------------------------------------------- */
static EFIAPI efi_status output_string(struct text_output* self, const char16* text) {
    (void)self;
    if (text == 0) return EFI_INVALID_PARAMETER;
    for (uint32_t i = 0; text[i] != 0 && i < 65536; ++i) serial_char(text[i] < 0x80 ? (char)text[i] : '?');
    return EFI_SUCCESS;
}
static EFIAPI efi_status read_key(void* self, void* key) {
    (void)self;
    (void)key;
    return EFI_NOT_READY;
}

static void fill_header(struct table_header* h, uint64_t signature, uint32_t size) {
    h->signature = signature;
    h->revision = (2u << 16) | 70u;
    h->header_size = size;
    h->crc32 = 0;
    h->reserved = 0;
    calculate_crc32(h, size, &h->crc32);
}

/* The load options as the hypervisor left them behind the block; options
 * that do not end in their zero within their bound are none. */
static void set_load_options(void) {
    struct EfiStageOptions* options = (struct EfiStageOptions*)((uint8_t*)params + EFISTAGE_OPTIONS_OFFSET);
    const uint32_t size = options->size;
    if (size == 0 || size > sizeof(options->text) || size % sizeof(options->text[0]) != 0) return;
    if (options->text[size / sizeof(options->text[0]) - 1] != 0) return;
    image.options = options->text;
    image.options_size = size;
}

static void build_tables(void) {
    efi_fn* slot = (efi_fn*)&boot.raise_tpl;
    for (uint32_t i = 0; i < 44; ++i) slot[i] = (efi_fn)unsupported;
    boot.reserved = 0;
    boot.raise_tpl = (efi_fn)raise_tpl;
    boot.restore_tpl = (efi_fn)restore_tpl;
    boot.allocate_pages = (efi_fn)allocate_pages;
    boot.free_pages = (efi_fn)free_pages;
    boot.get_memory_map = (efi_fn)get_memory_map;
    boot.allocate_pool = (efi_fn)allocate_pool;
    boot.free_pool = (efi_fn)free_pool;
    boot.handle_protocol = (efi_fn)handle_protocol;
    boot.open_protocol = (efi_fn)open_protocol;
    boot.close_protocol = (efi_fn)success;
    boot.locate_protocol = (efi_fn)locate_protocol;
    boot.locate_handle = (efi_fn)locate_handle;
    boot.locate_handle_buffer = (efi_fn)locate_handle_buffer;
    boot.locate_device_path = (efi_fn)locate_nothing;
    boot.install_configuration_table = (efi_fn)install_configuration_table;
    boot.exit = (efi_fn)exit_image;
    boot.exit_boot_services = (efi_fn)exit_boot_services;
    boot.stall = (efi_fn)stall;
    boot.set_watchdog_timer = (efi_fn)success;
    boot.calculate_crc32 = (efi_fn)calculate_crc32;
    boot.copy_mem = (efi_fn)copy_mem;
    boot.set_mem = (efi_fn)set_mem;
    fill_header(&boot.hdr, 0x56524553544F4F42ull, sizeof(boot));
    for (uint32_t i = 0; i < 14; ++i) runtime.fn[i] = (efi_fn)unsupported;
    runtime.fn[kRtSetVirtualAddressMap] = (efi_fn)set_virtual_address_map;
    runtime.fn[kRtConvertPointer] = (efi_fn)convert_pointer;
    runtime.fn[kRtGetVariable] = (efi_fn)no_variable;
    runtime.fn[kRtGetNextVariableName] = (efi_fn)no_variable;
    fill_header(&runtime.hdr, 0x56524553544E5552ull, sizeof(runtime));

    con_out.reset = (efi_fn)success;
    con_out.output_string = output_string;
    con_out.test_string = (efi_fn)success;
    con_out.query_mode = (efi_fn)unsupported;
    con_out.set_mode = (efi_fn)success;
    con_out.set_attribute = (efi_fn)success;
    con_out.clear_screen = (efi_fn)success;
    con_out.set_cursor = (efi_fn)success;
    con_out.enable_cursor = (efi_fn)success;
    con_out.mode = &out_mode;
    con_in.reset = (efi_fn)success;
    con_in.read_key = (efi_fn)read_key;
    con_in.wait_for_key = 0;

    uint32_t n = 0;
    if (params->rsdp != 0) {
        tables[n].id = kAcpi20Guid;
        tables[n++].table = (void*)(uint64_t)params->rsdp;
        tables[n].id = kAcpi10Guid;
        tables[n++].table = (void*)(uint64_t)params->rsdp;
    }
    if (params->smbiosBase != 0) {
        tables[n].id = kSmbiosGuid;
        tables[n++].table = (void*)(uint64_t)params->smbiosBase;
    }
    system_table.vendor = kVendor;
    system_table.vendor_revision = 1;
    system_table.con_in_handle = &image_handle_tag;
    system_table.con_in = &con_in;
    system_table.con_out_handle = &image_handle_tag;
    system_table.con_out = &con_out;
    system_table.std_err_handle = &image_handle_tag;
    system_table.std_err = &con_out;
    system_table.runtime = &runtime;
    system_table.boot = &boot;
    system_table.table_count = n;
    system_table.tables = tables;
    fill_header(&system_table.hdr, 0x5453595320494249ull, sizeof(system_table));

    image.revision = 0x1000;
    image.system = &system_table;
    image.base = (void*)(uint64_t)params->osImage;
    image.size = params->osImageSize;
    image.code_type = kLoaderData - 1; /* EfiLoaderCode */
    image.data_type = kLoaderData;
    image.unload = (efi_fn)unsupported;
    set_load_options();
    build_screen();
}

static void mark_memory(void) {
    const struct EfiStageParams* p = params;
    add_used(p->stageImage, p->stageImageSize, kRuntimeCode);
    add_used(p->pageTables, p->pageTablesSize, kBootData);
    add_used(p->block, p->blockSizeBytes, kBootData);
    add_used((uint64_t)(uintptr_t)p & ~(PAGE - 1), PAGE, kBootData);
    add_used(p->fwtArea, p->fwtAreaUsed, kAcpiReclaim);
    add_used(p->smbiosBase, p->smbiosSize, kAcpiReclaim);
    add_used(p->osImage, p->osImageSize, kLoaderData);
    add_used(p->bootParams, p->bootParamsSize, kLoaderData);
}

typedef EFIAPI efi_status (*efi_entry)(void* handle, struct system_table* table);
typedef __attribute__((sysv_abi)) void (*handover_entry)(void* handle, struct system_table* table, void* bootParams);

EFIAPI void efi_stage_main(struct EfiStageParams* p) {
    params = p;
    choose_console();
    serial_text("EFI stage: starting\n");
    if (p->blockSize != EFISTAGE_PARAMS_SIZE || p->osEntry == 0) {
        serial_text("EFI stage: bad parameter block\n");
        for (;;) __asm__ volatile("cli; hlt");
    }
    mark_memory();
    build_tables();
    if (p->bootParams != 0) {
        /* The loader passes the 64-bit entry: 512 bytes behind the 32-bit one. */
        handover_entry entry = (handover_entry)(uint64_t)p->osEntry;
        entry(&image_handle_tag, &system_table, (void*)(uint64_t)p->bootParams);
        serial_text("EFI stage: the kernel came back\n");
    } else {
        efi_entry entry = (efi_entry)(uint64_t)p->osEntry;
        const efi_status status = entry(&image_handle_tag, &system_table);
        serial_text("EFI stage: the image returned ");
        serial_hex(status);
        serial_text("\n");
    }
    for (;;) __asm__ volatile("cli; hlt");
}
