// INT 13h for a boot disk on a configured drive, on both back ends (an AHCI
// device through the request layer and an NVMe block device): the
// functions, the CHS and packet refusals, the guest buffers checked through
// the OS's guest memory, and the OS's partition rules on every write.
#include "storage/bios_disk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "tests/sim/sim_machine.h"
#include "tests/unit/kernel/log_capture.h"
#include "tests/unit/storage/block_fake_disk.h"

namespace {

// The service is called on behalf of this OS number, and the same number shows up as /OS/1 in the
// log line for a blocked write.
constexpr u32 kOs = 1;
constexpr u32 kOsType = 1;
// Guest 0 to 0x9F000 is the OS's (host 16 MB on), guest F000:0000 a
// read-only window (host 20 MB); 0xA0000 to 0xF0000 is not the OS's.
constexpr u64 kLowHost = 0x1000000;
// The end at 0x9F000 is what the straddling cases aim at. A buffer at 9000:EE00 starts at 0x9EE00,
// so its first sector ends exactly on 0x9F000 and a second one runs out. 9EF0:0000 is 0x9EF00,
// where even one sector ends at 0x9F100. A packet at 9EF0:00F8 starts at 0x9EFF8 and has only its
// first 8 bytes inside.
constexpr u64 kLowSize = 0x9F000;
constexpr u64 kRomGuest = 0xF0000;
constexpr u64 kRomHost = 0x1400000;
constexpr u64 kPacket = 0x7000;  // 0000:7000

// The parameter picks the back end: false is the AHCI device, true the NVMe one. Expectations are
// the same for both, so a test body must not depend on which one runs.
class Int13Test : public ::testing::TestWithParam<bool> {
public:
    void SetUp() override {
        sim().reset();
        resetKernelLog("serial=0x3F8", kLogSinkSerial);
        drvResetForTests();
        drvViewsResetForTests();
        blkResetForTests();
        ASSERT_EQ(ataInitRequestPool(1, 1), 0u);
        ASSERT_TRUE(disk.setUp(GetParam())) << serialText();
        // The identify geometry 8 / 2 / 16 covers the 256 sectors exactly.
        disk.drive.identifyCylinders = 8;
        disk.drive.identifyHeads = 2;
        disk.drive.identifySectorsPerTrack = 16;
        disk.drive.totalSectors = blkfake::kSectors;
        disk.drive.sectorSize = 512;
        // Works from the identify fields, so they have to be filled in before this call. 8 / 2 /
        // 16 is small enough to come out unchanged, which lets the cases work out LBAs by hand.
        drvComputeBiosGeometry(&disk.drive);
        // One range describes all the memory the OS owns. Its type has to match the owner type
        // registered with the view below, and it is a fixture member so that it lives as long as
        // the view.
        node = MemRange{nullptr, nullptr, nullptr, kLowHost, kLowSize, kOsType, 0};
        gmInit(&view, &node);
        ASSERT_EQ(gmAddOwnerType(&view, kOsType), 0u);
        // The final true makes the window read-only: the cases below may write to disk from
        // F000:0000, but a disk read into it must fail with AH 4.
        ASSERT_EQ(gmAddWindow(&view, kRomGuest, kRomHost, 0x10000, true), 0u);
        // Cleared a second time so that the log tests, which compare the whole serial text, see
        // nothing that the set-up printed.
        resetKernelLog("serial=0x3F8", kLogSinkSerial);
    }
    void TearDown() override {
        disk.tearDown();
        drvResetForTests();
        drvViewsResetForTests();
        blkResetForTests();
        partitionReset();
    }

    // Runs one INT 13h through the service and returns the frame as the service left it. EDI
    // starts as 0x1234 so that the parameters case can see it being zeroed, and the flags start
    // with carry clear, so a carry found afterwards was set by the service.
    BiosDiskFrame call(u32 eax, u32 ebx, u32 ecx, u32 edx, u16 es = 0, u16 ds = 0, u32 esi = 0) {
        BiosDiskFrame f{ds, es, 0x1234, esi, ebx, edx, ecx, eax, 0x0202};
        // The result is true for refused calls as well. A refusal reaches the guest through AH and
        // the carry flag, not through this return value.
        EXPECT_TRUE(drvBiosDiskService(&disk.drive, &f, kOs, &view));
        return f;
    }
    // Writes a disk address packet into guest memory and calls the function with DS:SI pointing to
    // it. The whole structure is written whatever size claims, so the odd-size cases differ only
    // in that byte. lba keeps its 64 bits, which allows values such as 2^32 + 64, whose low half
    // alone would be a readable sector.
    BiosDiskFrame packet(u8 ah, u16 count, u16 segment, u16 offset, u64 lba, u8 size = 16) {
        const BiosDiskPacket p{size, 0, count, offset, segment, lba};
        EXPECT_EQ(gmWrite(&view, kPacket, &p, sizeof p), 0u);
        return call(static_cast<u32>(ah) << 8, 0, 0, 0x80, 0, 0, static_cast<u32>(kPacket));
    }
    // The guest's bytes hold sector lba's pattern from the disk.
    bool holdsSector(u64 guest, u64 lba) {
        // Reads back through the guest view rather than host memory, so the address translation is
        // checked along with the data. An address the view refuses counts as a mismatch.
        u8 s[512];
        if (gmRead(&view, guest, s, sizeof s) != 0) return false;
        for (u32 i = 0; i < 512; ++i)
            if (s[i] != blkfake::patternByte(lba, i)) return false;
        return true;
    }
    bool zeros(u64 guest) {
        u8 s[512];
        if (gmRead(&view, guest, s, sizeof s) != 0) return false;
        for (u8 b : s)
            if (b != 0) return false;
        return true;
    }
    void fillGuest(u64 guest, u8 value, u32 bytes) { ASSERT_EQ(gmFill(&view, guest, value, bytes), 0u); }
    // Looks at the fake disk's image directly, past the service. The first and last byte are
    // enough because the cases write sectors filled with a single value.
    bool diskHolds(u64 lba, u8 value) {
        return blkfake::image[lba * 512] == value && blkfake::image[lba * 512 + 511] == value;
    }
    // Compares the full sector with its initial pattern, so it only suits sectors that no earlier
    // case has written. LBA 96, 97 and 191 are overwritten on the way through the table, and the
    // refusal cases therefore check 98, 99, 100 and 192.
    bool diskUnchanged(u64 lba) {
        for (u32 i = 0; i < 512; ++i)
            if (blkfake::image[lba * 512 + i] != blkfake::patternByte(lba, i)) return false;
        return true;
    }

    blkfake::Disk disk;
    MemRange node{};
    GuestMemory view{};
};

u8 ahOf(const BiosDiskFrame& f) { return static_cast<u8>(f.eax >> 8); }
bool cf(const BiosDiskFrame& f) { return (f.flags & kBiosDiskCf) != 0; }

// CHS (cylinder c, head h, sector s) in CX and DH.
u32 cx(u32 c, u32 s) { return (c & 0xFF) << 8 | (c >> 2 & 0xC0) | s; }
// DL is fixed at 0x80, the first hard disk. With 2 heads and 16 sectors per track the LBA is (c *
// 2 + h) * 16 + s - 1, so cylinder 2, head 1, sector 16 is (4 + 1) * 16 + 15 = 95.
u32 dx(u32 h) { return h << 8 | 0x80; }

// The cases run in table order on one fixture, so guest memory and disk contents carry over from
// case to case. OS 1 may write LBA 64 to 191, and 192 is the first sector beyond its partition. A
// new case that writes has to avoid the sectors that later cases compare with the pattern.
TEST_P(Int13Test, FunctionsAndRefusals) {
    struct Case {
        const char* what;
        // The fixture comes in as an argument, so the lambdas need no capture and the table can be
        // built from plain initialisers.
        std::function<BiosDiskFrame(Int13Test*)> run;
        // AH 1 stands for a refused request and 4 for a data buffer that cannot be used, while a
        // packet or EDD block outside the OS's memory gives 1. CHS reads have a lower buffer limit
        // as well: 8000:5F00 plus two sectors ends at 0x86300, above 0x86000, and gives 4 although
        // the OS owns that memory. Functions 15h and 41h succeed with 3 and 0x20 in AH.
        u8 ah;
        bool carry;
        // Null where AH and carry already say everything; otherwise it looks at registers, guest
        // memory or the disk image after the call.
        std::function<bool(Int13Test*, const BiosDiskFrame&)> check;
    };
    // LBA 64 (OS 1's first sector) is cylinder 2, head 0, sector 1.
    const Case cases[] = {
        {"reset", [](Int13Test* t) { return t->call(0x0000, 0, 0, 0x80); }, 0, false, nullptr},
        {"CHS read of two sectors", [](Int13Test* t) { return t->call(0x0202, 0, cx(2, 1), dx(0), 0x1000); }, 0, false,
         [](Int13Test* t, const BiosDiskFrame& f) {
             // AL returns the number of sectors read. ES 0x1000 with BX 0 is guest 0x10000, so the
             // second sector lands 0x200 higher.
             return static_cast<u8>(f.eax) == 2 && t->holdsSector(0x10000, 64) && t->holdsSector(0x10200, 65);
         }},
        {"CHS read, head 1 sector 16", [](Int13Test* t) { return t->call(0x0201, 0, cx(2, 16), dx(1), 0x1000); }, 0,
         false, [](Int13Test* t, const BiosDiskFrame&) { return t->holdsSector(0x10000, 95); }},
        {"CHS read of no sectors", [](Int13Test* t) { return t->call(0x0200, 0, cx(2, 1), dx(0), 0x1000); }, 1, true,
         nullptr},
        {"CHS read ending above 0x86000", [](Int13Test* t) { return t->call(0x0202, 0x5F00, cx(2, 1), dx(0), 0x8000); },
         4, true, nullptr},
        {"CHS sector 0", [](Int13Test* t) { return t->call(0x0201, 0, cx(2, 0), dx(0), 0x1000); }, 1, true, nullptr},
        {"CHS sector beyond the track", [](Int13Test* t) { return t->call(0x0201, 0, cx(2, 17), dx(0), 0x1000); }, 1,
         true, nullptr},
        {"CHS head beyond the heads", [](Int13Test* t) { return t->call(0x0201, 0, cx(2, 1), dx(2), 0x1000); }, 1, true,
         nullptr},
        {"CHS cylinder beyond the disk", [](Int13Test* t) { return t->call(0x0201, 0, cx(8, 1), dx(0), 0x1000); }, 1,
         true, nullptr},
        {"CHS cylinder 256 through CL's high bits",
         [](Int13Test* t) { return t->call(0x0201, 0, cx(258, 1), dx(0), 0x1000); }, 1, true, nullptr},
        {"CHS read of LBA 0 gives the OS's own MBR",
         [](Int13Test* t) { return t->call(0x0201, 0, cx(0, 1), dx(0), 0x1000); }, 0, false,
         [](Int13Test* t, const BiosDiskFrame&) {
             // The guest gets a partition table made for it: entry 0 starts at LBA 64, and entry 1
             // must read as empty, with both type and start 0.
             MbrSector m{};
             return gmRead(&t->view, 0x10000, &m, sizeof m) == 0 && m.entries[0].startLba == 64 &&
                    m.entries[1].type == 0 && m.entries[1].startLba == 0;
         }},
        {"CHS write in the OS's partition",
         [](Int13Test* t) {
             // 1024 bytes are the two sectors that the call writes, to cylinder 3, which is 3 * 32
             // = LBA 96 and 97.
             t->fillGuest(0x20000, 0xA5, 1024);
             return t->call(0x0302, 0, cx(3, 1), dx(0), 0x2000);
         },
         0, false, [](Int13Test* t, const BiosDiskFrame&) { return t->diskHolds(96, 0xA5) && t->diskHolds(97, 0xA5); }},
        {"CHS write from the ROM window (readable)",
         [](Int13Test* t) { return t->call(0x0301, 0, cx(3, 1), dx(0), 0xF000); }, 0, false, nullptr},
        {"CHS write into the other OS's partition",
         [](Int13Test* t) {
             t->fillGuest(0x20000, 0x5A, 512);
             // Cylinder 6 is 6 * 32 = LBA 192, just past the partition. The case two further on
             // starts at cylinder 5, head 1, sector 16, which is LBA 191, and its second sector
             // makes the whole write fail.
             return t->call(0x0301, 0, cx(6, 1), dx(0), 0x2000);
         },
         1, true, [](Int13Test* t, const BiosDiskFrame&) { return t->diskUnchanged(192); }},
        {"CHS write of the MBR", [](Int13Test* t) { return t->call(0x0301, 0, cx(0, 1), dx(0), 0x2000); }, 1, true,
         nullptr},
        {"CHS write ending past the OS's partition",
         [](Int13Test* t) { return t->call(0x0302, 0, cx(5, 16), dx(1), 0x2000); }, 1, true, nullptr},
        {"parameters", [](Int13Test* t) { return t->call(0x0800, 0, 0, 0x80, 0x1111); }, 0, false,
         [](Int13Test*, const BiosDiskFrame& f) {
             // CX and DX hold the highest numbers, not counts: CH 7 for 8 cylinders, DH 1 for 2
             // heads. CL 0x10 is the 16 sectors and DL the single drive. The disk type case below
             // expects 224 sectors, which is 7 * 2 * 16, one cylinder less than the disk's 256.
             return f.es == 0 && (f.edi & 0xFFFF) == 0 && (f.ecx & 0xFFFF) == 0x0710 && (f.edx & 0xFFFF) == 0x0101 &&
                    (f.eax & 0xFF) == 0;
         }},
        {"parameters of drive 0", [](Int13Test* t) { return t->call(0x0800, 0, 0, 0x00); }, 1, true, nullptr},
        {"disk type", [](Int13Test* t) { return t->call(0x1500, 0, 0, 0x80); }, 3, false,
         [](Int13Test*, const BiosDiskFrame& f) { return (f.ecx & 0xFFFF) == 0 && (f.edx & 0xFFFF) == 224; }},
        {"disk type of drive 0x81", [](Int13Test* t) { return t->call(0x1500, 0, 0, 0x81); }, 1, true, nullptr},
        {"extensions check", [](Int13Test* t) { return t->call(0x4100, 0x55AA, 0, 0x80); }, 0x20, false,
         [](Int13Test*, const BiosDiskFrame& f) { return (f.ebx & 0xFFFF) == 0xAA55 && (f.ecx & 0xFFFF) == 1; }},
        {"extended read of 127 sectors", [](Int13Test* t) { return t->packet(0x42, 127, 0x2000, 0, 64); }, 0, false,
         [](Int13Test* t, const BiosDiskFrame&) {
             // 127 sectors are 0xFE00 bytes, so the last one starts 126 * 512 bytes in and holds
             // LBA 64 + 126 = 190. One sector more is refused by the next case.
             return t->holdsSector(0x20000, 64) && t->holdsSector(0x20000 + 126 * 512, 190);
         }},
        {"extended read of 128 sectors", [](Int13Test* t) { return t->packet(0x42, 128, 0x2000, 0, 64); }, 1, true,
         nullptr},
        {"extended read of no sectors", [](Int13Test* t) { return t->packet(0x42, 0, 0x2000, 0, 64); }, 1, true,
         nullptr},
        {"extended read to the flat-address marker",
         [](Int13Test* t) { return t->packet(0x42, 1, 0xFFFF, 0xFFFF, 64); }, 1, true, nullptr},
        {"extended read around the OS's partition is split",
         [](Int13Test* t) {
             // The fill covers more than the 127 sectors requested, so zeros found afterwards were
             // put there by the service and were not simply left over in memory.
             t->fillGuest(0x20000, 0xEE, 136 * 512);
             return t->packet(0x42, 127, 0x2000, 0, 60);
         },
         0, false,
         [](Int13Test* t, const BiosDiskFrame&) {
             // The request covers LBA 60 to 186. Sectors 60 to 63 lie before the partition and
             // become zeros, so buffer sector 4 is the first with real data (LBA 64) and sector
             // 126 is LBA 186. Checking both sides of the join catches a split that is off by one.
             return t->zeros(0x20000) && t->zeros(0x20000 + 3 * 512) && t->holdsSector(0x20000 + 4 * 512, 64) &&
                    t->holdsSector(0x20000 + 126 * 512, 186);
         }},
        {"extended read of the other OS's partition gives zeros",
         [](Int13Test* t) {
             t->fillGuest(0x20000, 0xEE, 512);
             // LBA 200 is outside the OS's partition. A read there succeeds with zeros, unlike a
             // write, which is refused with AH 1.
             return t->packet(0x42, 1, 0x2000, 0, 200);
         },
         0, false, [](Int13Test* t, const BiosDiskFrame&) { return t->zeros(0x20000); }},
        {"extended read past the disk", [](Int13Test* t) { return t->packet(0x42, 2, 0x2000, 0, 255); }, 1, true,
         nullptr},
        {"extended read into memory that is not the OS's",
         [](Int13Test* t) { return t->packet(0x42, 1, 0xA000, 0, 64); }, 4, true, nullptr},
        {"extended read running out of the OS's memory",
         [](Int13Test* t) { return t->packet(0x42, 2, 0x9000, 0xEE00, 64); }, 4, true, nullptr},
        {"extended read into the read-only window", [](Int13Test* t) { return t->packet(0x42, 1, 0xF000, 0, 64); }, 4,
         true, nullptr},
        {"extended write in the OS's partition",
         [](Int13Test* t) {
             t->fillGuest(0x30000, 0x3C, 512);
             // LBA 191 is the partition's last sector and must still be writable. The later write
             // of two sectors from here crosses into 192 and is refused.
             return t->packet(0x43, 1, 0x3000, 0, 191);
         },
         0, false, [](Int13Test* t, const BiosDiskFrame&) { return t->diskHolds(191, 0x3C); }},
        {"extended write from memory that is not the OS's",
         [](Int13Test* t) { return t->packet(0x43, 1, 0xA000, 0, 100); }, 4, true,
         [](Int13Test* t, const BiosDiskFrame&) { return t->diskUnchanged(100); }},
        {"extended write across the partition end", [](Int13Test* t) { return t->packet(0x43, 2, 0x3000, 0, 191); }, 1,
         true, [](Int13Test* t, const BiosDiskFrame&) { return t->diskUnchanged(192); }},
        {"extended write of 128 sectors", [](Int13Test* t) { return t->packet(0x43, 128, 0x3000, 0, 64); }, 1, true,
         nullptr},
        // What a hostile boot sector may hand over: malformed packets, counts
        // and addresses that would steer the service outside the OS's share.
        {"extended read with a packet size of 0", [](Int13Test* t) { return t->packet(0x42, 1, 0x2000, 0, 64, 0); }, 1,
         true, nullptr},
        {"extended read with a packet size of 15", [](Int13Test* t) { return t->packet(0x42, 1, 0x2000, 0, 64, 15); },
         1, true, nullptr},
        {"extended write with a packet size of 8",
         [](Int13Test* t) {
             t->fillGuest(0x30000, 0x66, 512);
             // Memory, LBA and count would all be accepted, so the packet size of 8 is the only
             // reason left for a refusal.
             return t->packet(0x43, 1, 0x3000, 0, 100, 8);
         },
         1, true, [](Int13Test* t, const BiosDiskFrame&) { return t->diskUnchanged(100); }},
        {"extended read with a 24-byte packet", [](Int13Test* t) { return t->packet(0x42, 1, 0x2000, 0, 64, 24); }, 0,
         false, [](Int13Test* t, const BiosDiskFrame&) { return t->holdsSector(0x20000, 64); }},
        {"extended read of 0xFFFF sectors", [](Int13Test* t) { return t->packet(0x42, 0xFFFF, 0x2000, 0, 64); }, 1,
         true, nullptr},
        {"extended read at an LBA that wraps", [](Int13Test* t) { return t->packet(0x42, 2, 0x2000, 0, ~0ull); }, 1,
         true, nullptr},
        {"extended read at an LBA above 32 bits",
         [](Int13Test* t) { return t->packet(0x42, 1, 0x2000, 0, (1ull << 32) + 64); }, 1, true, nullptr},
        {"extended write at an LBA above 32 bits",
         [](Int13Test* t) { return t->packet(0x43, 1, 0x3000, 0, (1ull << 32) + 100); }, 1, true,
         [](Int13Test* t, const BiosDiskFrame&) { return t->diskUnchanged(100); }},
        {"extended read with the packet outside the OS's memory",
         [](Int13Test* t) { return t->call(0x4200, 0, 0, 0x80, 0, 0xA000, 0); }, 1, true, nullptr},
        {"extended read with the packet straddling the OS's memory end",
         [](Int13Test* t) { return t->call(0x4200, 0, 0, 0x80, 0, 0x9EF0, 0x00F8); }, 1, true, nullptr},
        {"extended read with a buffer straddling the OS's memory end",
         [](Int13Test* t) { return t->packet(0x42, 1, 0x9EF0, 0, 64); }, 4, true, nullptr},
        {"CHS read of 255 sectors", [](Int13Test* t) { return t->call(0x02FF, 0, cx(2, 1), dx(0), 0x1000); }, 1, true,
         nullptr},
        {"CHS write from memory that is not the OS's",
         [](Int13Test* t) { return t->call(0x0301, 0, cx(3, 3), dx(0), 0xA000); }, 4, true,
         [](Int13Test* t, const BiosDiskFrame&) { return t->diskUnchanged(98); }},
        {"CHS write from a buffer straddling the OS's memory end",
         [](Int13Test* t) { return t->call(0x0302, 0, cx(3, 3), dx(0), 0x9EF0); }, 4, true,
         [](Int13Test* t, const BiosDiskFrame&) { return t->diskUnchanged(98) && t->diskUnchanged(99); }},
        {"EDD parameters", [](Int13Test* t) { return t->call(0x4800, 0, 0, 0x80, 0, 0x0000, 0x7100); }, 0, false,
         [](Int13Test* t, const BiosDiskFrame&) {
             // DS:SI points to 0000:7100, clear of the packet at 0x7000. The block carries the
             // identify geometry, and 8 * 2 * 16 gives its 256 total sectors.
             DriveEddBlock e{};
             return gmRead(&t->view, 0x7100, &e, sizeof e) == 0 && e.size == 26 && e.flags == 2 && e.cylinders == 8 &&
                    e.heads == 2 && e.sectorsPerTrack == 16 && e.totalSectors == 256 && e.bytesPerSector == 512;
         }},
        {"EDD parameters into memory that is not the OS's",
         [](Int13Test* t) { return t->call(0x4800, 0, 0, 0x80, 0, 0xA000, 0); }, 1, true, nullptr},
        {"an unknown function", [](Int13Test* t) { return t->call(0x9900, 0, 0, 0x80); }, 1, true, nullptr},
    };
    for (const Case& c : cases) {
        // Adds the case's name to each failure below, since the cases share the same few EXPECT
        // lines.
        SCOPED_TRACE(c.what);
        const BiosDiskFrame f = c.run(this);
        EXPECT_EQ(ahOf(f), c.ah);
        EXPECT_EQ(cf(f), c.carry);
        // Checked for each failing case, so a refused transfer cannot report sectors as moved.
        if (c.carry) EXPECT_EQ(f.eax & 0xFF, 0u) << "AL is 0 on failure";
        if (c.check) EXPECT_TRUE(c.check(this, f));
    }
}

TEST_P(Int13Test, ARefusedWriteIsLoggedOnceAndNeverReachesTheDisk) {
    fillGuest(0x20000, 0x5A, 512);
    // Drops the commands that set-up sent, so the list checked at the end covers only the two
    // refused writes.
    blkfake::ataCommands.clear();
    BiosDiskFrame f = call(0x0301, 0, cx(6, 1), dx(0), 0x2000);
    EXPECT_TRUE(cf(f));
    EXPECT_EQ(serialText(), "/OS/1 Attempt to write to LBA 192 on [/DRIVE/0]. blocked.\n");
    // The same LBA by the other route, function 43h instead of 03h. The log must stay as it was,
    // so the notice does not depend on which function was used.
    f = packet(0x43, 1, 0x2000, 0, 192);
    EXPECT_TRUE(cf(f));
    EXPECT_EQ(serialText(), "/OS/1 Attempt to write to LBA 192 on [/DRIVE/0]. blocked.\n") << "not again";
    EXPECT_TRUE(blkfake::ataCommands.empty());
    // The image is compared too, because an empty ATA command list alone says nothing about a
    // write that took another way.
    EXPECT_TRUE(diskUnchanged(192));
}

TEST_P(Int13Test, ANullDriveAnswersAnError) {
    // Function 41h for drive 0x80 with carry clear on entry. With no drive behind it, the service
    // still has to handle the call and report the failure in the frame.
    BiosDiskFrame f{0, 0, 0, 0, 0, 0x80, 0, 0x4100, 0};
    EXPECT_TRUE(drvBiosDiskService(nullptr, &f, kOs, &view));
    EXPECT_TRUE(cf(f));
    EXPECT_EQ(ahOf(f), 1u);
}

INSTANTIATE_TEST_SUITE_P(BothBackEnds, Int13Test, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Nvme" : "Ahci"; });

}  // namespace
