/*
 * The EFI test application (type 19): an x86-64 PE32+ EFI application that
 * the EFI boot stage starts. It greets through the stage's console (ConOut)
 * and on COM2, lists the configuration tables of its system table (ACPI 2.0
 * RSDP, SMBIOS), finds the screen's graphics output protocol and prints
 * its mode (or that there is none), reads the memory map, leaves the boot
 * services and turns itself off through the FADT's PM1a control port with
 * the DSDT's \_S5 sleep type. Every line starts with "QVEFI".
 *
 * Built with EFIGUEST_PAIR it prints through EFIGUEST_COM instead of COM2
 * and, once out of the boot services, waits on a port of the virtual
 * network for a frame from another OS, prints it and answers its sender
 * before it turns itself off.
 */
#include "guest_io.h"
#ifdef EFIGUEST_PAIR
#include "vnet_client.h"
#endif
#ifndef EFIGUEST_COM
#define EFIGUEST_COM 0x2F8
#endif

typedef unsigned long long efi_status;
typedef unsigned short char16;
/* Firmware entry points take their arguments in the Microsoft x64 registers (RCX, RDX, R8, R9). A
   function pointer declared without this would pass them where a System V compiler puts them, and
   the firmware would read the wrong ones. */
#define EFIAPI __attribute__((ms_abi))
/* UEFI errors carry the top bit, so this is 0x8000000000000005, while success is plain 0. */
#define EFI_BUFFER_TOO_SMALL (0x8000000000000000ull | 5)

/* 4 + 2 + 2 + 8 bytes without padding, so sameGuid can compare two of these as 16 raw bytes. */
struct guid {
    u32 a;
    u16 b, c;
    u8 d[8];
};
/* 24 bytes, the constant that the slot assertions below start from. */
struct table_header {
    u64 signature;
    u32 revision, header_size, crc32, reserved;
};
struct text_output {
    void* reset;
    EFIAPI efi_status (*output_string)(struct text_output*, const char16*);
};
/* The firmware may hand out longer descriptors than this 40-byte layout, so an array of them must
   be walked by the returned descriptor size, not by sizeof. */
struct memory_descriptor {
    u32 type, pad;
    u64 physical, virtual_, pages, attribute;
};
typedef EFIAPI efi_status (*get_memory_map_fn)(u64* size, void* map, u64* key, u64* descriptor_size, u32* version);
typedef EFIAPI efi_status (*allocate_pool_fn)(u32 type, u64 size, void** buffer);
typedef EFIAPI efi_status (*exit_boot_services_fn)(void* handle, u64 key);
typedef EFIAPI efi_status (*free_pool_fn)(void* buffer);
typedef EFIAPI efi_status (*handle_protocol_fn)(void* handle, const struct guid* id, void** interface);
typedef EFIAPI efi_status (*locate_handle_fn)(u32 search, const struct guid* id, void* key, u64* size, void** buffer);
typedef EFIAPI efi_status (*locate_protocol_fn)(const struct guid* id, void* registration, void** interface);
/* The order is the firmware's ABI. The void* members and slot arrays only keep the used pointers
   at their offsets, so nothing may be removed or resized without counting the slots again. */
struct boot_services {
    struct table_header hdr;
    void* raise_tpl;
    void* restore_tpl;
    void* allocate_pages;
    void* free_pages;
    get_memory_map_fn get_memory_map;
    allocate_pool_fn allocate_pool;
    free_pool_fn free_pool;
    void* slots1[9];
    handle_protocol_fn handle_protocol;
    void* slots1b[2];
    locate_handle_fn locate_handle;
    void* slots2[6];
    exit_boot_services_fn exit_boot_services;
    void* slots3[10];
    locate_protocol_fn locate_protocol;
};
/* Each assertion is the header's 24 bytes plus the slot index times 8. HandleProtocol is slot 16:
   seven named pointers and nine in slots1 come before it, giving offset 152. */
_Static_assert(__builtin_offsetof(struct boot_services, handle_protocol) == 24 + 16 * 8, "HandleProtocol slot");
_Static_assert(__builtin_offsetof(struct boot_services, locate_handle) == 24 + 19 * 8, "LocateHandle slot");
_Static_assert(__builtin_offsetof(struct boot_services, exit_boot_services) == 24 + 26 * 8, "ExitBootServices slot");
_Static_assert(__builtin_offsetof(struct boot_services, locate_protocol) == 24 + 37 * 8, "LocateProtocol slot");

/* The graphics output protocol. */
struct gop_mode_info {
    u32 version, width, height, pixel_format;
    u32 masks[4];
    u32 pixels_per_line;
};
struct gop_mode {
    u32 max_mode, mode;
    struct gop_mode_info* info;
    u64 size_of_info, frame_buffer_base, frame_buffer_size;
};
struct gop;
typedef EFIAPI efi_status (*query_mode_fn)(struct gop*, u32 mode, u64* size, struct gop_mode_info** info);
typedef EFIAPI efi_status (*blt_fn)(struct gop*, u32* buffer, u32 operation, u64 sx, u64 sy, u64 dx, u64 dy, u64 w,
                                    u64 h, u64 delta);
struct gop {
    query_mode_fn query_mode;
    void* set_mode;
    blt_fn blt;
    struct gop_mode* mode;
};
_Static_assert(__builtin_offsetof(struct gop_mode, frame_buffer_base) == 24, "graphics mode");
struct configuration_table {
    struct guid id;
    void* table;
};
/* The compiler pads four bytes after vendor_revision, which puts con_in_handle at 40 and tables at
   112, as the assertion below checks. */
struct system_table {
    struct table_header hdr;
    const char16* vendor;
    u32 vendor_revision;
    void* con_in_handle;
    void* con_in;
    void* con_out_handle;
    struct text_output* con_out;
    void* std_err_handle;
    void* std_err;
    void* runtime;
    struct boot_services* boot;
    u64 table_count;
    struct configuration_table* tables;
};
_Static_assert(__builtin_offsetof(struct system_table, tables) == 112, "system table");

static const struct guid kAcpi20 = {0x8868E871, 0xE4F1, 0x11D3, {0xBC, 0x22, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};
static const struct guid kAcpi10 = {0xEB9D2D30, 0x2D88, 0x11D3, {0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
static const struct guid kSmbios = {0xEB9D2D31, 0x2D88, 0x11D3, {0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
static const struct guid kLoadedImage = {0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
static const struct guid kGop = {0x9042A9DE, 0x23DC, 0x4A38, {0x96, 0xFB, 0x7A, 0xDE, 0xD0, 0x80, 0x51, 0x6A}};

/* In memory, low byte first, this spells "IBI SYST". */
#define SYSTEM_TABLE_SIGNATURE 0x5453595320494249ull
#define CONVENTIONAL 7u
#define MAP_BYTES 16384u

static inline void outw(u16 port, u16 value) { __asm__ volatile("outw %0, %1" : : "a"(value), "Nd"(port)); }
static inline u16 inw(u16 port) {
    u16 v;
    __asm__ volatile("inw %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}

/* Any nonzero status is printed with all 16 digits, so the error bit at the top stays visible. */
static void putStatus(efi_status s) {
    if (s == 0) putText("0");
    else putHex(s, 16);
}

/* These take physical addresses straight from the firmware tables, which works because UEFI runs
   x64 applications with memory identity-mapped. The addresses need not be aligned: the XSDT's
   8-byte entries start at offset 36. */
static u8 rd8(u64 at) { return *(volatile const u8*)at; }
static u32 rd32(u64 at) { return *(volatile const u32*)at; }
static u64 rd64(u64 at) { return *(volatile const u64*)at; }

static int sameGuid(const struct guid* x, const struct guid* y) {
    const u8* a = (const u8*)x;
    const u8* b = (const u8*)y;
    for (u32 i = 0; i < 16; ++i)
        if (a[i] != b[i]) return 0;
    return 1;
}
static int sameBytes(u64 at, const char* text, u32 n) {
    for (u32 i = 0; i < n; ++i)
        if (rd8(at + i) != (u8)text[i]) return 0;
    return 1;
}
/* ACPI and SMBIOS choose a checksum byte that makes the covered bytes add up to 0 modulo 256, so 0
   means intact. */
static u8 byteSum(u64 at, u32 n) {
    u8 sum = 0;
    for (u32 i = 0; i < n; ++i) sum = (u8)(sum + rd8(at + i));
    return sum;
}

/* The table with the given signature that the XSDT (or else the RSDT) lists. */
static u64 findTable(u64 rsdp, const char* signature) {
    /* The revision is tested first because an RSDP of revision 0 ends after 20 bytes and has no
       XSDT address at offset 24. */
    const int extended = rd8(rsdp + 15) >= 2 && rd64(rsdp + 24) != 0;
    const u64 root = extended ? rd64(rsdp + 24) : rd32(rsdp + 16);
    const u32 entry = extended ? 8 : 4;
    const u32 length = rd32(root + 4);
    /* Entries follow the 36-byte header, and one must fit whole to be read. An XSDT of length 52
       gives offsets 36 and 44 and stops at 52. The second condition caps the walk at 64 entries,
       whatever the length field says. */
    for (u32 at = 36; at + entry <= length && at < 36 + 64 * entry; at += entry) {
        const u64 table = entry == 8 ? rd64(root + at) : rd32(root + at);
        if (table != 0 && sameBytes(table, signature, 4)) return table;
    }
    return 0;
}

/* The first value of the DSDT's \_S5 package, or 0xFF when there is none. */
static u32 sleepTypeS5(u64 dsdt) {
    const u32 length = rd32(dsdt + 4);
    /* A plain byte scan instead of an AML parser. Ten bytes are the shortest match with a prefixed
       value: name op, four name characters, package op, length, element count, prefix and value. */
    for (u64 at = dsdt + 36; at + 10 <= dsdt + length; ++at) {
        if (rd8(at) != 0x08 || !sameBytes(at + 1, "_S5_", 4) || rd8(at + 5) != 0x12) continue;
        u64 p = at + 6;
        /* The top two bits of the first length byte tell how many more length bytes follow. For 08
           5F 53 35 5F 12 06 04 0A 05 the byte 06 has none, so p moves on to 04 and then to 0A, and
           the answer is the 5 behind it. */
        p += 1u + (rd8(p) >> 6); /* PkgLength */
        p += 1;                  /* NumElements */
        const u32 op = rd8(p);
        /* AML encodes the constants 0 and 1 as the opcodes 0x00 and 0x01 themselves; 0x0A
           announces a byte constant. Other encodings end as 0xFF, which powerOff refuses. */
        if (op == 0x00 || op == 0x01) return op;
        if (op == 0x0A) return rd8(p + 1);
        return 0xFF;
    }
    return 0xFF;
}

static void printRsdp(u64 rsdp) {
    putText("QVEFI table ACPI20 signature=");
    putText(sameBytes(rsdp, "RSD PTR ", 8) ? "ok" : "BAD");
    putText(" revision=");
    putDec(rd8(rsdp + 15));
    putText(" checksum=");
    /* Only the first 20 bytes are summed, the part that every RSDP revision has with its own
       checksum. */
    putText(byteSum(rsdp, 20) == 0 ? "ok" : "BAD");
    putText("\n");
}

static void printSmbios(u64 entry) {
    putText("QVEFI table SMBIOS anchor=");
    putText(sameBytes(entry, "_SM_", 4) ? "_SM_" : sameBytes(entry, "_SM3_", 5) ? "_SM3_" : "BAD");
    putText(" checksum=");
    putText(byteSum(entry, rd8(entry + 5)) == 0 ? "ok" : "BAD");
    putText("\n");
}

/* The configuration tables; answers the RSDP. */
static u64 listTables(const struct system_table* st) {
    u64 rsdp = 0;
    putText("QVEFI tables=");
    putDec((u32)st->table_count);
    putText("\n");
    for (u64 i = 0; i < st->table_count && i < 32; ++i) {
        const struct configuration_table* t = &st->tables[i];
        const u64 at = (u64)t->table;
        if (sameGuid(&t->id, &kAcpi20)) {
            rsdp = at;
            printRsdp(at);
        } else if (sameGuid(&t->id, &kSmbios)) {
            printSmbios(at);
        } else if (sameGuid(&t->id, &kAcpi10)) {
            putText("QVEFI table ACPI10 same=");
            /* rsdp is still 0 when this entry comes before the ACPI 2.0 one, so "yes" also depends
               on the order of the tables. */
            putText(at == rsdp ? "yes" : "no");
            putText("\n");
        } else {
            putText("QVEFI table other\n");
        }
    }
    return rsdp;
}

/* The map is read into static memory because allocating a buffer for it would itself change the
   map and make its key stale. */
static u8 mapBytes[MAP_BYTES] __attribute__((aligned(16)));

/* The memory map: descriptor count, conventional pages, and whether the
 * descriptors are in address order without overlaps. Answers the key. */
static u64 readMemoryMap(struct boot_services* bs) {
    u64 size = 0, key = 0, descriptorSize = 0;
    u32 version = 0;
    /* A call with size 0 and no buffer must fail and report the size needed. */
    const efi_status probe = bs->get_memory_map(&size, 0, &key, &descriptorSize, &version);
    putText("QVEFI memory map probe ");
    putText(probe == EFI_BUFFER_TOO_SMALL && size != 0 ? "buffer too small" : "WRONG");
    putText("\n");
    void* pool = 0;
    /* The allocation is a marker: the map read next has to show its address inside a loader-data
       descriptor. It also outdates anything the probe returned, so the map must be read after it. */
    const efi_status allocated = bs->allocate_pool(2 /* EfiLoaderData */, size, &pool);
    putText("QVEFI allocate pool status=");
    putStatus(allocated);
    putText("\n");
    /* size goes in as the buffer's capacity and comes back as the bytes written; the probe left
       the needed size in it. */
    size = MAP_BYTES;
    const efi_status status = bs->get_memory_map(&size, mapBytes, &key, &descriptorSize, &version);
    if (status != 0 || descriptorSize < sizeof(struct memory_descriptor)) {
        putText("QVEFI memory map status=");
        putStatus(status);
        putText("\n");
        return key;
    }
    const u32 count = (u32)(size / descriptorSize);
    u64 conventional = 0, last = 0;
    int ordered = 1, poolInside = 0;
    for (u32 i = 0; i < count; ++i) {
        const struct memory_descriptor* d = (const struct memory_descriptor*)(mapBytes + i * descriptorSize);
        /* last is the exclusive end of the previous descriptor, so neighbours may touch and gaps
           are fine. After 0xA0 pages from 0 it is 0xA0000: a next start of 0x100000 passes,
           0x9F000 does not. */
        if (d->physical < last) ordered = 0;
        last = d->physical + d->pages * 4096;
        if (d->type == CONVENTIONAL) conventional += d->pages;
        if ((u64)pool >= d->physical && (u64)pool < last && d->type == 2) poolInside = 1;
    }
    putText("QVEFI memory map descriptor=");
    putDec((u32)descriptorSize);
    putText(" version=");
    putDec(version);
    putText(" ordered=");
    putText(ordered ? "yes" : "no");
    putText(" pool=");
    putText(poolInside ? "loader data" : "MISSING");
    putText(" conventional=");
    putText(conventional != 0 ? "some" : "none");
    putText("\n");
    /* Only serial output happened since the map was read, so the key still fits the current map. A
       boot service that allocates or frees memory here would make ExitBootServices reject it. */
    return key;
}

static void putField(const char* name, u32 value) {
    putText(name);
    putDec(value);
}

#define BY_PROTOCOL 2u
#define BLT_VIDEO_FILL 0u
#define BLT_VIDEO_TO_BUFFER 1u
#define FILL_COLOUR 0x0000FF00u

/* The screen: its mode as the protocol and QueryMode give it, a fill read
 * back, and a fill past the right edge and a mode that does not exist, both
 * refused. Without a screen, how the stage says so. */
static void probeScreen(struct boot_services* bs) {
    struct gop* g = 0;
    u64 size = 0;
    const efi_status located = bs->locate_protocol(&kGop, 0, (void**)&g);
    /* With no buffer given, the call only reports the bytes needed for the handles, 8 for each,
       from which the count is printed below. */
    const efi_status handles = bs->locate_handle(BY_PROTOCOL, &kGop, 0, &size, 0);
    if (located != 0) {
        putText("QVEFI gop none locate=");
        putStatus(located);
        putText(" handles=");
        putStatus(handles);
        putText("\n");
        return;
    }
    const struct gop_mode* m = g->mode;
    const struct gop_mode_info* info = m->info;
    putField("QVEFI gop handles=", (u32)(size / sizeof(void*)));
    putField(" modes=", m->max_mode);
    putField(" mode=", m->mode);
    putField(" ", info->width);
    putField("x", info->height);
    putField(" format=", info->pixel_format);
    putField(" per-line=", info->pixels_per_line);
    putText(" base=");
    putText(m->frame_buffer_base != 0 ? "set" : "NONE");
    putText(" size=");
    /* Four bytes a pixel, counted by the line length and not the width, since lines may be padded.
       1024 pixels per line and 768 lines need 3145728 bytes. */
    putText(m->frame_buffer_size >= (u64)info->pixels_per_line * info->height * 4 ? "ok" : "SHORT");
    putText("\n");
    struct gop_mode_info* queried = 0;
    u64 infoSize = 0;
    const efi_status q0 = g->query_mode(g, 0, &infoSize, &queried);
    /* The status comes first because queried is only valid after a successful call. */
    const int same = q0 == 0 && infoSize >= sizeof(*queried) && queried->width == info->width &&
                     queried->height == info->height && queried->pixels_per_line == info->pixels_per_line;
    /* QueryMode allocates the information from pool and leaves it to the caller to free. */
    if (q0 == 0) bs->free_pool(queried);
    putText("QVEFI gop query 0 status=");
    putStatus(q0);
    putText(same ? " same" : " DIFFERENT");
    putText(" query 1 status=");
    putStatus(g->query_mode(g, 1, &infoSize, &queried));
    putText("\n");
    u32 colour = FILL_COLOUR;
    u32 back[8];
    for (u32 i = 0; i < 8; ++i) back[i] = 0;
    /* A 4 by 2 rectangle in the top left corner, the eight pixels that back holds. The last
       argument, the buffer's bytes per row, is 0 because the buffer is exactly as wide as the
       rectangle. */
    const efi_status fill = g->blt(g, &colour, BLT_VIDEO_FILL, 0, 0, 0, 0, 4, 2, 0);
    const efi_status read = g->blt(g, back, BLT_VIDEO_TO_BUFFER, 0, 0, 0, 0, 4, 2, 0);
    int readBack = fill == 0 && read == 0;
    /* The top byte of a pixel is reserved and may read back as anything, so only the three colour
       bytes count. The zeros set above differ from the fill colour, so a read that stores nothing
       fails too. */
    for (u32 i = 0; i < 8; ++i) readBack = readBack && (back[i] & 0xFFFFFFu) == FILL_COLOUR;
    putText("QVEFI gop blt fill readback=");
    putText(readBack ? "ok" : "WRONG");
    putText(" off-screen status=");
    /* Two pixels wide from the last column: on a 1024 pixel wide screen it covers columns 1023 and
       1024, and the second is outside. */
    putStatus(g->blt(g, &colour, BLT_VIDEO_FILL, 0, 0, info->width - 1, 0, 2, 1, 0));
    putText("\n");
}

static void powerOff(u64 rsdp) {
    const u64 fadt = rsdp != 0 ? findTable(rsdp, "FACP") : 0;
    if (fadt == 0) {
        putText("QVEFI no FADT\n");
        return;
    }
    const u64 dsdt = rd32(fadt + 40);
    const u32 smiCmd = rd32(fadt + 48), pm1aCnt = rd32(fadt + 64);
    const u8 enable = rd8(fadt + 52);
    const u32 s5 = dsdt != 0 ? sleepTypeS5(dsdt) : 0xFF;
    putText("QVEFI fadt pm1a_cnt=");
    putHex(pm1aCnt, 4);
    putText(" _S5=");
    putDec(s5);
    putText("\n");
    /* The port must fit 16 bits and the sleep type its three-bit field. The 0xFF of a missing \_S5
       is caught here as well. */
    if (pm1aCnt == 0 || pm1aCnt > 0xFFFF || s5 > 7) return;
    const u16 cnt = (u16)pm1aCnt;
    /* Bit 0 of the control register tells whether ACPI mode is on. If it is not, writing the
       FADT's enable value to the SMI command port asks the firmware to switch. */
    if ((inw(cnt) & 1) == 0 && smiCmd != 0 && smiCmd <= 0xFFFF) outb((u16)smiCmd, enable);
    /* The wait is bounded, and the sleep request below is made even if the bit never comes on. */
    for (u32 polls = 0; (inw(cnt) & 1) == 0 && polls < 100000; ++polls) {
    }
    /* Printed before the write, since nothing after it runs once the machine is off. */
    putText("QVEFI soft-off\n");
    /* Keeps bits 0, 1 and 9 of the register, puts the sleep type in bits 10 to 12 and sets bit 13,
       which starts the transition. With type 5 and a register reading 1 the value is 0x3401. */
    outw(cnt, (u16)((inw(cnt) & 0x0203) | s5 << 10 | 1u << 13));
}

#ifdef EFIGUEST_PAIR
static struct vnet_port net;

static void answerPeer(void) {
    /* Every early return here still leads to powerOff in efi_main, so a missing peer does not keep
       this OS running. */
    if (vnetOpen(&net, "QVEFI") != 0) return;
    int notified = 0;
    const u32 length = vnetReceive(&net, 3000, &notified);
    if (length == 0) {
        putText("QVEFI vnet nothing received\n");
        return;
    }
    vnetPrintReceived(&net, "QVEFI", length);
    u8 sender[6];
    /* An Ethernet frame starts with the six-byte destination address, so the source address, where
       the answer goes, is at bytes 6 to 11. */
    for (u32 i = 0; i < 6; ++i) sender[i] = net.rx[VNET_RX_FRAME_AT + 6 + i];
    putText("QVEFI vnet answer result ");
    putDec(vnetSendUntilTaken(&net, sender, "hello from EFI B", 50));
    putText("\n");
}
#endif

/* The loaded image's load options: the OS's bootline, as UCS-2. */
struct loaded_image {
    u32 revision;
    void* parent;
    void* system;
    void* device;
    void* file_path;
    void* reserved;
    u32 options_size;
    const char16* options;
};
_Static_assert(__builtin_offsetof(struct loaded_image, options) == 56, "LoadOptions");
#define OPTIONS_SHOWN 256u

static void showLoadOptions(void* handle, struct boot_services* bs) {
    struct loaded_image* image = 0;
    const efi_status found = bs->handle_protocol(handle, &kLoadedImage, (void**)&image);
    putText("QVEFI loaded image status=");
    putStatus(found);
    if (found != 0 || image == 0) {
        putText("\n");
        return;
    }
    putText(" load options size=");
    putDec(image->options_size);
    putText(" text=");
    const u32 units = image->options_size / 2;
    /* The text ends at the given size, at the display limit or at a zero unit, whichever comes
       first. A null pointer is ruled out before the first read. */
    for (u32 i = 0; image->options != 0 && i < units && i < OPTIONS_SHOWN && image->options[i] != 0; ++i) {
        const char16 c = image->options[i];
        /* Units outside printable ASCII become '?', so control characters in the options cannot
           break up the output line. */
        putChar(c >= ' ' && c <= '~' ? (char)c : '?');
    }
    putText("\n");
}

/* Spelled out by character because an L"" literal has the width of the compiler's wchar_t, which
   is not 16 bits everywhere. The firmware console needs the carriage return as well as the line
   feed. */
static const char16 kGreeting[] = {'Q', 'V', 'E', 'F', 'I', ' ', 'c', 'o',  'n',  's',
                                   'o', 'l', 'e', ' ', 'o', 'u', 't', '\r', '\n', 0};

EFIAPI efi_status efi_main(void* handle, struct system_table* st) {
    /* The port has to be chosen before serialInit, as in the other guests, and before any text is
       printed. */
    com = EFIGUEST_COM;
    serialInit();
    putText("QVEFI start\n");
    putText("QVEFI system table signature=");
    putText(st->hdr.signature == SYSTEM_TABLE_SIGNATURE ? "ok" : "BAD");
    putText(" revision=");
    putHex(st->hdr.revision, 8);
    putText("\n");
    const efi_status out = st->con_out->output_string(st->con_out, kGreeting);
    putText("QVEFI output string status=");
    putStatus(out);
    putText("\n");
    showLoadOptions(handle, st->boot);
    const u64 rsdp = listTables(st);
    probeScreen(st->boot);
    /* The last step before leaving: everything that calls boot services, such as the screen probe
       with its pool use, has to come earlier or the key goes stale. */
    const u64 key = readMemoryMap(st->boot);
    /* After success neither the boot services nor con_out may be called, so all later output goes
       through the serial port. */
    const efi_status left = st->boot->exit_boot_services(handle, key);
    putText("QVEFI exit boot services status=");
    putStatus(left);
    putText("\n");
#ifdef EFIGUEST_PAIR
    answerPeer();
#endif
    powerOff(rsdp);
    putText("QVEFI still running\n");
    /* Reached only when the power-off did not take effect. An application that has left the boot
       services cannot return to the firmware, so it halts; the loop covers wake-ups that cli does
       not block, such as an NMI. */
    for (;;) __asm__ volatile("cli; hlt");
}
