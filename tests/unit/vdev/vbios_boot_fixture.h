// A legacy-booting guest for the BIOS images: both images in simulated low
// memory, the hypervisor's Vbios behind the service port, and a fake disk
// (the OS's own drive) with an MBR whose first partition holds a boot
// sector of ours. The boot sector reads 20 sectors with INT 13h AH=02h,
// dumps the E820 map with INT 15h and spins.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "emu/emu_engine.h"
#include "tests/unit/emu/emu_fixture.h"
#include "vdev/vbios.h"
#include "vdev/vbios_images.h"

namespace vbios_boot {

constexpr u32 kHeads = 16;
constexpr u32 kSpt = 63;
constexpr u32 kCylinders = 1024;
constexpr u32 kPartitionLba = 63;
constexpr u32 kDiskSectors = 128;
constexpr u64 kEntry = 0x7C00;
constexpr u64 kSpin = 0x7C6B;      // the boot sector's final jump
constexpr u64 kE820Dump = 0x3000;  // its 20-byte E820 entries
constexpr u64 kResult = 0x506;     // the boot sector's results (see above)
constexpr u64 kReadBuffer = 0x10000;
// The guest's memory sits at this host address: the simulated machine has
// no mapping of host page 0.
constexpr u64 kHostBase = 0x10000000;
constexpr u64 kGuestSize = 0x1000000;

// The OS's view: 16 MB of guest memory from kHostBase.
inline void guestView(GuestMemory* gm) {
    gmInit(gm, nullptr);
    ASSERT_EQ(gmAddWindow(gm, 0, kHostBase, kGuestSize), 0u);
}
inline void put(const GuestMemory* gm, u64 at, const void* data, u32 size) {
    ASSERT_EQ(gmWrite(gm, at, data, size), 0u);
}
inline void get(const GuestMemory* gm, u64 at, void* data, u32 size) { ASSERT_EQ(gmRead(gm, at, data, size), 0u); }

// The boot sector (GNU as, .code16):
//     xor ax,ax; mov ds,ax; mov ss,ax; mov sp,0x7000
//     mov ax,0x1000; mov es,ax; xor bx,bx
//     mov ax,0x0214; mov cx,0x0002; mov dx,0x0080; int 0x13   ; 20 sectors from CHS 0/0/2
//     mov [0x506],ax; pushf; pop ax; mov [0x508],ax
//     xor ax,ax; mov es,ax; mov di,0x3000; xor ebx,ebx; xor si,si
//  2: mov eax,0xE820; mov edx,0x534D4150; mov ecx,24; int 0x15; jc 3f
//     inc si; add di,20; test ebx,ebx; jnz 2b
//  3: mov [0x50A],si
//     mov ax,0x0E41; mov bx,0x1234; int 0x10                 ; through the 16-bit path
//     mov [0x50E],ax; mov [0x510],bx; pushf; pop ax; mov [0x512],ax
//     mov byte [0x50C],0xAA
//  4: jmp 4b
const u8 kBootSector[] = {0x31, 0xc0, 0x8e, 0xd8, 0x8e, 0xd0, 0xbc, 0x00, 0x70, 0xb8, 0x00, 0x10, 0x8e, 0xc0,
                          0x31, 0xdb, 0xb8, 0x14, 0x02, 0xb9, 0x02, 0x00, 0xba, 0x80, 0x00, 0xcd, 0x13, 0xa3,
                          0x06, 0x05, 0x9c, 0x58, 0xa3, 0x08, 0x05, 0x31, 0xc0, 0x8e, 0xc0, 0xbf, 0x00, 0x30,
                          0x66, 0x31, 0xdb, 0x31, 0xf6, 0x66, 0xb8, 0x20, 0xe8, 0x00, 0x00, 0x66, 0xba, 0x50,
                          0x41, 0x4d, 0x53, 0x66, 0xb9, 0x18, 0x00, 0x00, 0x00, 0xcd, 0x15, 0x72, 0x09, 0x46,
                          0x83, 0xc7, 0x14, 0x66, 0x85, 0xdb, 0x75, 0xe1, 0x89, 0x36, 0x0a, 0x05, 0xb8, 0x41,
                          0x0e, 0xbb, 0x34, 0x12, 0xcd, 0x10, 0xa3, 0x0e, 0x05, 0x89, 0x1e, 0x10, 0x05, 0x9c,
                          0x58, 0xa3, 0x12, 0x05, 0xc6, 0x06, 0x0c, 0x05, 0xaa, 0xeb, 0xfe};
static_assert(sizeof kBootSector == kSpin - kEntry + 2, "the spin is the last instruction");

struct DiskCall {
    u8 ah;
    u32 count;
    u64 lba;
    u16 segment;
    u16 offset;
    bool operator==(const DiskCall& o) const {
        return ah == o.ah && count == o.count && lba == o.lba && segment == o.segment && offset == o.offset;
    }
};

inline u8 ahOf(const VbiosRegFrame* f) { return static_cast<u8>(f->eax >> 8); }

// The OS, its platform answers and its drive.
class BootHost : public VbiosHost {
public:
    explicit BootHost(const GuestMemory* gm) : gm_(gm), disk(kDiskSectors * 512, 0) {
        // MBR: partition 0, type 0x0C, from LBA 63; boot sector there.
        u8* mbr = disk.data();
        mbr[0x1BE + 4] = 0x0C;
        const u32 lba = kPartitionLba;
        std::memcpy(mbr + 0x1BE + 8, &lba, 4);
        const u32 count = 64;
        std::memcpy(mbr + 0x1BE + 12, &count, 4);
        mbr[510] = 0x55;
        mbr[511] = 0xAA;
        u8* vbr = disk.data() + kPartitionLba * 512;
        std::memcpy(vbr, kBootSector, sizeof kBootSector);
        vbr[510] = 0x55;
        vbr[511] = 0xAA;
        // Sectors 1-20 carry their number in every byte.
        for (u32 s = 1; s <= 20; ++s) std::memset(disk.data() + s * 512, static_cast<int>(s), 512);
    }
    void setPartitionType(u8 type) { disk[0x1BE + 4] = type; }
    const GuestMemory* memory() override { return gm_; }
    bool quiet() override { return quietBoot; }
    void bootFailedStop() override { ++bootFailed; }
    void biosMessage(const char* line) override { messages.push_back(line != nullptr ? line : "(left out)"); }
    u32 ranges(const VbiosRange** list) override {
        *list = ranges_;
        return 2;
    }
    u32 tscKhz() override { return 2000000; }
    bool biosPresent() override { return true; }
    u32 bootCount() override { return 1; }
    void bootSelection(VbiosBootSelection* out) override {
        out->drive = 0;
        out->partition = 0;
        std::strcpy(out->name, "HDD0 PT1");
    }
    void banners(char* version, char* product, char* third) override {
        std::strcpy(version, "1.0 test");
        std::strcpy(product, "Quorvane");
        std::strcpy(third, "Third line");
    }
    bool hasDriveDisk() override { return true; }
    bool driveDiskService(VbiosRegFrame* f) override {
        const u8 ah = ahOf(f);
        auto done = [f](u8 code) {
            f->eax = (f->eax & 0xFFFF00FFu) | static_cast<u32>(code) << 8;
            f->flags = static_cast<u16>(code == 0 ? f->flags & ~kVbiosCf : f->flags | kVbiosCf);
            return true;
        };
        switch (ah) {
        case 0x00: calls.push_back({ah, 0, 0, 0, 0}); return done(0);
        case 0x08:
            calls.push_back({ah, 0, 0, 0, 0});
            f->ecx = ((kCylinders - 1) & 0xFF) << 8 | ((kCylinders - 1) >> 2 & 0xC0) | kSpt;
            f->edx = (kHeads - 1) << 8 | 1;
            f->ebx &= 0xFFFF0000u;
            return done(0);
        case 0x41:
            calls.push_back({ah, 0, 0, 0, 0});
            f->ebx = (f->ebx & 0xFFFF0000u) | 0xAA55;
            f->ecx = (f->ecx & 0xFFFF0000u) | 1;
            done(0x30);  // version 3.0, no error
            f->flags = static_cast<u16>(f->flags & ~kVbiosCf);
            return true;
        case 0x48: {
            calls.push_back({ah, 0, 0, f->ds, static_cast<u16>(f->esi)});
            u8 result[0x1E] = {0x1E, 0};
            const u32 sectors = kDiskSectors;
            std::memcpy(result + 0x10, &sectors, 4);
            result[0x18] = 0;
            result[0x19] = 2;  // 512 bytes a sector
            gmWrite(gm_, static_cast<u64>(f->ds) * 16 + (f->esi & 0xFFFF), result, sizeof result);
            return done(0);
        }
        case 0x42: {
            u8 p[16];
            if (gmRead(gm_, static_cast<u64>(f->ds) * 16 + (f->esi & 0xFFFF), p, 16) != 0) return done(1);
            u16 count, off, seg;
            u64 lba;
            std::memcpy(&count, p + 2, 2);
            std::memcpy(&off, p + 4, 2);
            std::memcpy(&seg, p + 6, 2);
            std::memcpy(&lba, p + 8, 8);
            calls.push_back({ah, count, lba, seg, off});
            return done(readTo(lba, count, seg, off) ? 0 : 4);
        }
        case 0x02: {
            const u32 count = f->eax & 0xFF;
            const u32 cyl = (f->ecx >> 8 & 0xFF) | (f->ecx & 0xC0) << 2;
            const u32 sec = f->ecx & 0x3F;
            const u32 head = f->edx >> 8 & 0xFF;
            const u64 lba = (static_cast<u64>(cyl) * kHeads + head) * kSpt + sec - 1;
            calls.push_back({ah, count, lba, f->es, static_cast<u16>(f->ebx)});
            return done(readTo(lba, count, f->es, static_cast<u16>(f->ebx)) ? 0 : 4);
        }
        default: return done(1);
        }
    }
    bool readTo(u64 lba, u32 count, u16 seg, u16 off) {
        if (lba + count > kDiskSectors) return false;
        return gmWrite(gm_, static_cast<u64>(seg) * 16 + off, disk.data() + lba * 512, count * 512) == 0;
    }

    const GuestMemory* gm_;
    std::vector<u8> disk;
    std::vector<DiskCall> calls;
    bool quietBoot = false;
    u32 bootFailed = 0;
    std::vector<std::string> messages;  // the images' lines for the log
    VbiosRange ranges_[2] = {{0, 0x9F000, kE820Ram}, {0x100000, 0xF00000, kE820Ram}};
};

// What one run left behind, compared between the two CPUs.
struct BootOutcome {
    bool reachedEntry = false;
    u64 entryLinear = 0;
    u32 entryDl = 0;
    u32 entryAx = 0;
    bool spun = false;
    std::vector<std::string> rows;  // the first eight text rows
    std::vector<DiskCall> calls;
    u16 readAx = 0, readFlags = 0, e820Entries = 0;
    u16 videoAx = 0, videoBx = 0, videoFlags = 0;
    std::vector<u8> e820Dump;
    std::vector<u8> readData;
};

// Both bodies at their segments; the rest of low memory zero.
inline void loadImages(const GuestMemory* gm) {
    for (u32 segment : {0xF000u, 0xE000u}) {
        const u8* image = nullptr;
        u32 size = 0;
        ASSERT_TRUE(vbiosEmbeddedImage(segment, &image, &size));
        ASSERT_EQ(size, kVbiosPackedSize);
        put(gm, static_cast<u64>(segment) * 16, image + 32, 0x10000);
    }
}

// Ports the images touch besides the service port: the misc output
// register says colour text, everything else reads 0.
inline u32 otherPortRead(u16 port) { return port == 0x3CC ? 1 : 0; }

inline void collect(BootOutcome* out, const BootHost& host) {
    const GuestMemory* gm = host.gm_;
    for (u32 row = 0; row < 8; ++row) {
        std::string text;
        for (u32 col = 0; col < 80; ++col) {
            u8 cell[2];
            get(gm, 0xB8000 + (row * 80 + col) * 2, cell, 2);
            text.push_back(static_cast<char>(cell[0]));
        }
        while (!text.empty() && (text.back() == ' ' || text.back() == 0)) text.pop_back();
        out->rows.push_back(text);
    }
    out->calls = host.calls;
    u8 r[14];
    get(gm, kResult, r, sizeof r);
    std::memcpy(&out->readAx, r, 2);
    std::memcpy(&out->readFlags, r + 2, 2);
    std::memcpy(&out->e820Entries, r + 4, 2);
    out->spun = r[6] == 0xAA;
    std::memcpy(&out->videoAx, r + 8, 2);
    std::memcpy(&out->videoBx, r + 10, 2);
    std::memcpy(&out->videoFlags, r + 12, 2);
    out->e820Dump.resize(20 * 8);
    get(gm, kE820Dump, out->e820Dump.data(), static_cast<u32>(out->e820Dump.size()));
    out->readData.resize(20 * 512);
    get(gm, kReadBuffer, out->readData.data(), static_cast<u32>(out->readData.size()));
}

inline u32 emuPort(void* context, EmuCpu*, u16 p, u32 size, bool write, u32* value) {
    if (p >= kVbiosPort && p <= kVbiosPortLast) {
        IoAccess a{p, write ? *value : 0, static_cast<u16>(size), static_cast<u8>(write ? 0 : 1), nullptr, nullptr};
        static_cast<Vbios*>(context)->portAccess(&a);
        if (!write) *value = a.value;
    } else if (!write) {
        *value = otherPortRead(p);
    }
    return 0;
}

// The emulator from F000:FFF0, one instruction a step, until the boot
// sector's spin or the budget; *steps the instructions run.
// A test that models more ports passes its own port handler and context.
inline BootOutcome runEmulator(EmuCpu* cpu, Vbios* vb, BootHost* host, u32* steps, EmuPortFn ports = nullptr,
                               void* portContext = nullptr) {
    BootOutcome out;
    emuCpuReset(cpu);
    for (EmuSegCache* s : {&cpu->ds, &cpu->es, &cpu->ss, &cpu->fs, &cpu->gs}) {
        s->selector = s->visibleSelector = 0;
        s->base = 0;
        s->limit = s->effLimit = 0xFFFF;
    }
    cpu->cs.selector = cpu->cs.visibleSelector = 0xF000;
    cpu->cs.base = 0xF0000;
    cpu->cs.limit = cpu->cs.effLimit = 0xFFFF;
    cpu->rip() = 0xFFF0;
    cpu->eflags = 2;
    cpu->portAccess = ports != nullptr ? ports : emuPort;
    cpu->portContext = ports != nullptr ? portContext : vb;
    EmuEngine engine(cpu);
    constexpr u32 kBudget = 3000000;
    for (*steps = 0; *steps < kBudget; ++*steps) {
        const u64 at = cpu->cs.base + (cpu->rip() & 0xFFFF);
        if (at == kEntry && !out.reachedEntry) {
            out.reachedEntry = true;
            out.entryLinear = at;
            out.entryDl = cpu->gpr(kGuestRdx) & 0xFF;
            out.entryAx = cpu->gpr(kGuestRax) & 0xFFFF;
        }
        if (at == kSpin || host->bootFailed != 0) break;
        execEngineRun(&engine, 1);
        if (cpu->insnFaulted != 0) break;
    }
    collect(&out, *host);
    return out;
}

}  // namespace vbios_boot
