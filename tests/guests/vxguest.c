/*
 * VxWorks-type test guests. They print on their serial port (the boot-line
 * word "com=0x...", else COM2) what the loader gave them and then halt:
 *
 * type 1 (VXGUEST_MB undefined): the boot line at LOCAL_MEM_LOCAL_ADRS +
 *   0x1200 and the variables the loader patched, gQvrCtrlBase and
 *   gQvrCtrlSize, next to the image's own layout variables;
 * type 17 (VXGUEST_MB): the Multiboot information (command line, loader
 *   name, memory map) and the control module its command line names.
 *
 * Both look at the control module the loader reported and ask it to
 * identify itself, which only works when the reported place is right, and
 * then report themselves running (`_OS_status` 1 under their /_CORE/XX in
 * the registry copy the module names), so that OSes booting after them
 * start.
 */
#include "guest_io.h"

#define MB_MAGIC 0x2BADB002u
#define MB_FLAG_CMDLINE (1u << 2)
#define MB_FLAG_MMAP (1u << 6)
#define MB_FLAG_LOADER (1u << 9)
#define COM2 0x2F8u
#define BOOTLINE_OFFSET 0x1200u
#define CTRL_IDENTIFY 0u
#define CTRL_JUMP 0xE9u
#define MSR_APIC_BASE 0x1Bu
#define APIC_BASE_X2 (1u << 10)
#define APIC_ID 0x20u
#define OS_STATUS_RUNNING 1u
#define REG_PATH 1u
#define REG_KEY 2u
#define REG_VALUE 3u
#define REG_DWORD 1u
#define REG_ENTRIES_MAX 65536u

#ifdef VXGUEST_MB
/* The first descriptor of the physical memory table: virtual and physical
 * start of the RAM, then its size. */
struct PhysMemDesc {
    u64 virtualAddr;
    u64 physicalAddr;
    u64 length;
};
__attribute__((used)) const struct PhysMemDesc sysPhysRamDesc[1] = {{VX_RAM, VX_RAM, VX_RAM_SIZE}};
__attribute__((used)) const u64 gProximityHeapSize = VX_HEAP;
#else
/* Filled in by the loader; the sentinels show a loader that did not. */
__attribute__((used)) volatile u32 gQvrCtrlBase = 0xFFFFFFFFu;
__attribute__((used)) volatile u32 gQvrCtrlSize = 0xFFFFFFFFu;
__attribute__((used)) const u32 sysLocalMemLocalAdrs = VX_RAM;
__attribute__((used)) const u32 gQvrBaseMemorySize = VX_BLOCK;
#endif

struct __attribute__((packed)) MbInfo {
    u32 flags, memLower, memUpper, bootDevice, cmdline, modsCount, modsAddr, syms[4], mmapLength, mmapAddr;
    u32 drivesLength, drivesAddr, configTable, bootLoaderName;
};
struct __attribute__((packed)) MbMmap {
    u32 size;
    u64 base, length;
    u32 type;
};

static void useLine(const char* line) {
    u32 port = 0;
    com = hexValue(findWord(line, "com="), &port) && port != 0 && port < 0xFFF8 ? (u16)port : (u16)COM2;
    serialInit();
}

/* ---- The registry copy --------------------------------------------------- */

struct Registry {
    const u8* block;
    u32 size;
    u32 count;
};

static u32 load32(const struct Registry* r, u32 offset) {
    if (offset > r->size || r->size - offset < 4) return 0;
    return *(const u32*)(r->block + offset);
}

/* The record of entry i when it lies inside the block. */
static u32 recordOf(const struct Registry* r, u32 i, u32* length) {
    u32 offset = load32(r, 24 + 12 * i + 8);
    if (offset == 0 || offset > r->size || r->size - offset < 9) return 0;
    *length = load32(r, offset);
    if (*length > r->size - offset - 9) return 0;
    return offset;
}

static int findNamed(const struct Registry* r, u32 kind, int parent, const char* name) {
    u32 length = 0;
    while (name[length] != 0) ++length;
    ++length;
    for (u32 i = 0; i < r->count && i < REG_ENTRIES_MAX; ++i) {
        u32 stored = 0;
        if (load32(r, 24 + 12 * i) != kind || (parent >= 0 && load32(r, 24 + 12 * i + 4) != (u32)parent)) continue;
        u32 offset = recordOf(r, i, &stored);
        if (offset == 0 || stored != length) continue;
        u32 k = 0;
        while (k < length && r->block[offset + 8 + k] == (u8)name[k]) ++k;
        if (k == length) return (int)i;
    }
    return -1;
}

static volatile u32* dwordOf(const struct Registry* r, const char* path, const char* key) {
    int p = findNamed(r, REG_PATH, -1, path);
    int k = p < 0 ? -1 : findNamed(r, REG_KEY, p, key);
    for (u32 i = 0; k >= 0 && i < r->count && i < REG_ENTRIES_MAX; ++i) {
        u32 length = 0;
        if (load32(r, 24 + 12 * i) != REG_VALUE || load32(r, 24 + 12 * i + 4) != (u32)k) continue;
        u32 offset = recordOf(r, i, &length);
        if (offset == 0 || length != 4 || load32(r, offset + 4) != REG_DWORD) return 0;
        return (volatile u32*)(r->block + offset + 8);
    }
    return 0;
}

static u32 apicId(void) {
    u64 msr = rdmsr(MSR_APIC_BASE);
    if ((msr & APIC_BASE_X2) != 0) return (u32)rdmsr(0x802);
    return *(volatile u32*)(((u32)msr & 0xFFFFF000u) + APIC_ID) >> 24;
}

/* `_OS_status` 1 under this CPU's /_CORE/XX of the registry copy. */
static void reportRunning(const u32* identity) {
    struct Registry r = {(const u8*)identity[4], identity[5], 0};
    if (r.block == 0 || r.size < 36) {
        putText("VXGUEST report: no registry copy\n");
        return;
    }
    r.count = load32(&r, 20);
    const char* digits = "0123456789ABCDEF";
    u32 id = apicId();
    char path[10] = {'/', '_', 'C', 'O', 'R', 'E', '/', digits[(id >> 4) & 0xF], digits[id & 0xF], 0};
    volatile u32* status = dwordOf(&r, path, "_OS_status");
    if (status == 0) {
        putText("VXGUEST report: no _OS_status\n");
        return;
    }
    *status = OS_STATUS_RUNNING;
    putText("VXGUEST report: ");
    putText(path);
    putText(" _OS_status=1\n");
}

/* ---- The control module ------------------------------------------------------ */

/* The control module at base: its head, then its answer to "identify". */
static void controlModule(u32 base, u32 size) {
    const u8* head = (const u8*)base;
    putText("VXGUEST ctrl base=");
    putHex(base, 8);
    putText(" size=");
    putHex(size, 8);
    if (base == 0 || size < 16) {
        putText(" missing\n");
        return;
    }
    u32 is64 = *(const u32*)(head + 8);
    putText(" jump=");
    putHex(head[0], 2);
    putText(" is64=");
    putDec(is64);
    putText("\n");
    if (head[0] != CTRL_JUMP || is64 != 0) return;
    u32 identity[6] = {0, 0, 0, 0, 0, 0};
    typedef u32 (*Entry)(u32, u32, u32, u32);
    u32 result = ((Entry)base)(CTRL_IDENTIFY, (u32)identity, 0, 0);
    putText("VXGUEST ctrl identify=");
    putDec(result);
    putText(" build=");
    putDec(identity[1]);
    putText("\n");
    if (result == 0) reportRunning(identity);
}

#ifdef VXGUEST_MB
void vxMain(u32 magic, const struct MbInfo* mbi) {
    const char* line = magic == MB_MAGIC && (mbi->flags & MB_FLAG_CMDLINE) != 0 ? (const char*)mbi->cmdline : 0;
    useLine(line);
#ifdef VXGUEST_ELF64
    putText("VXGUEST type=17 elf=64 magic=");
#else
    putText("VXGUEST type=17 elf=32 magic=");
#endif
    putHex(magic, 8);
    putText(" ram=");
    putHex(sysPhysRamDesc[0].physicalAddr, 8);
    putText(" heap=");
    putHex(gProximityHeapSize, 8);
    putText("\n");
    if (magic != MB_MAGIC) return;
    putText("VXGUEST cmdline: ");
    putText(line != 0 ? line : "(none)");
    putText("\n");
    if ((mbi->flags & MB_FLAG_LOADER) != 0) {
        putText("VXGUEST loader: ");
        putText((const char*)mbi->bootLoaderName);
        putText("\n");
    }
    if ((mbi->flags & MB_FLAG_MMAP) != 0) {
        for (u32 at = 0; at + 24 <= mbi->mmapLength && at < 24 * 64; at += 24) {
            const struct MbMmap* e = (const struct MbMmap*)(mbi->mmapAddr + at);
            putText("VXGUEST mmap base=");
            putHex(e->base, 12);
            putText(" length=");
            putHex(e->length, 12);
            putText(" type=");
            putDec(e->type);
            putText("\n");
        }
    }
    u32 base = 0, size = 0;
    if (hexValue(findWord(line, "qvrCtrl="), &base) && hexValue(findWord(line, "qvrCtrlSize="), &size)) {
        controlModule(base, size);
    } else {
        putText("VXGUEST ctrl: not on the command line\n");
    }
    putText("VXGUEST done\n");
}
#else
void vxMain(u32 magic, u32 info) {
    (void)magic;
    (void)info;
    const char* line = (const char*)(sysLocalMemLocalAdrs + BOOTLINE_OFFSET);
    useLine(line);
    putText("VXGUEST type=1 LOCAL_MEM_LOCAL_ADRS=");
    putHex(sysLocalMemLocalAdrs, 8);
    putText(" gQvrBaseMemorySize=");
    putHex(gQvrBaseMemorySize, 8);
    putText("\n");
    putText("VXGUEST bootline: ");
    putText(line);
    putText("\n");
    putText("VXGUEST gQvrCtrlBase=");
    putHex(gQvrCtrlBase, 8);
    putText(" gQvrCtrlSize=");
    putHex(gQvrCtrlSize, 8);
    putText("\n");
    controlModule(gQvrCtrlBase, gQvrCtrlSize);
    putText("VXGUEST done\n");
}
#endif
