/*
 * Tests the disk layer against a scripted INT 13h that logs each incoming frame and then answers
 * from a table of fake drives. The layer reaches it through a replaceable call routine, and the
 * two sides exchange data through fixed buffers in simulated physical memory. The tests check the
 * registers and address packets sent for CHS and EDD requests, the drive table built from the
 * answers, and the limits put on counts, addresses and geometry. SetUp drops the drive table
 * first, since an existing table would keep enumeration from asking the fake again.
 */
#include "platform/bios_disk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "kernel/error.h"
#include "kernel/hw.h"
#include "platform/bios_call.h"
#include "tests/sim/sim_machine.h"
#include "tests/unit/memory/paging_fixture.h"

namespace {

// The largest transfer, 128 sectors of 512 bytes, is 0x10000 bytes and so ends exactly where the
// small buffer begins.
constexpr u32 kData = 0x30000;
constexpr u32 kSmall = 0x40000;
constexpr u32 kConfig = 0x50000;

struct FakeDrive {
    u8 cl, ch, dh;  // AH=08h answer
    u8 eddVersion;  // 0: no EDD
    u64 eddTotal;
};

struct FakeDisk {
    u8 count = 0;  // DL of AH=08h
    std::vector<FakeDrive> drives;
    std::vector<InterruptFrame> calls;
    u8 transferError = 0;
    u32 transferCount = 0xFFFFFFFF;            // AL answered; default: as asked
    // Offset in the low half, segment in the high half: 0x50000 becomes 5000:0000, or 0x50000000.
    u32 configPointer = (kConfig >> 4) << 16;  // segment:offset in the EDD answer
};
FakeDisk disk;

u32 fakeBios(InterruptFrame* f, u32 interrupt, u16) {
    EXPECT_EQ(interrupt, 0x13u);
    // Logged before anything is answered, so the tests see the registers as they were sent.
    disk.calls.push_back(*f);
    u8 fn = static_cast<u8>(f->eax >> 8);
    // Drive numbers start at 0x80. A smaller one wraps to a huge index and is answered as a
    // missing drive.
    u32 index = (f->edx & 0xFF) - 0x80;
    const FakeDrive* d = index < disk.drives.size() ? &disk.drives[index] : nullptr;
    switch (fn) {
    case kDiskFnParameters:
        if (d == nullptr) {
            // A BIOS error goes in AH while the routine itself returns 0, since the call did take
            // place.
            f->eax = 0x0700;
            return 0;
        }
        f->eax = 0;
        // CL carries the sectors per track in bits 0 to 5 and cylinder bits 8 and 9 in bits 6 and
        // 7; CH has the low cylinder bits. Cylinder and head are the highest numbers in use, not
        // counts.
        f->ecx = static_cast<u32>(d->ch) << 8 | d->cl;
        f->edx = static_cast<u32>(d->dh) << 8 | disk.count;
        f->ebx = 4;
        return 0;
    case kDiskFnEddCheck:
        if (d == nullptr || d->eddVersion == 0) {
            f->eax = 0x0100;
            return 0;
        }
        f->ebx = kDiskEddCheckOut;
        f->eax = static_cast<u32>(d->eddVersion) << 8;
        f->ecx = 0x7;
        return 0;
    case kDiskFnEddParameters: {
        u32 buffer = f->v86Ds * 16 + (f->esi & 0xFFFF);
        u16 size = hwPhysRead16(buffer);
        EXPECT_TRUE(size == 0x1A || size == 0x1E || size == 0x42);
        // A BIOS that writes a larger size word must not make us copy more.
        hwPhysWrite16(buffer, 0xFFFF);
        hwPhysWrite64(buffer + kDiskEddTotalOffset, d->eddTotal);
        hwPhysWrite32(buffer + kDiskEddConfigOffset, disk.configPointer);
        for (u32 i = 0; i < 16; ++i) hwPhysWrite8(kConfig + i, static_cast<u8>(0xA0 + i));
        f->eflags = 0;
        return 0;
    }
    case kDiskFnRead:
    case kDiskFnWrite:
    case kDiskFnEddRead:
    case kDiskFnEddWrite: {
        // An EDD request has its count in the address packet, a CHS request in AL.
        u32 count = fn >= kDiskFnEddRead ? hwPhysRead16(kSmall + 2) : (f->eax & 0xFF);
        if (disk.transferCount != 0xFFFFFFFF) count = disk.transferCount;
        // The byte pattern i * 7 lets a test tell copied data from an untouched buffer, and a
        // shifted copy from a correct one.
        if (fn == kDiskFnRead || fn == kDiskFnEddRead)
            for (u32 i = 0; i < count * 512; ++i) hwPhysWrite8(kData + i, static_cast<u8>(i * 7));
        f->eax = static_cast<u32>(disk.transferError) << 8 | (count & 0xFF);
        return 0;
    }
    }
    f->eax = 0;
    return 0;
}

class BiosDiskTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim().reset();
        errReset();
        biosDiskRelease();
        disk = FakeDisk();
        // The fake and its buffers are global settings, which TearDown takes back.
        biosDiskSetCallRoutine(fakeBios);
        biosDiskSetBuffers(kData, kSmall);
    }
    void TearDown() override {
        biosDiskRelease();
        biosDiskSetCallRoutine(nullptr);
        biosDiskSetBuffers(0, 0);
    }
    // EDD stays off in this record, so transfers use the CHS registers unless a test sets
    // eddInUse.
    static BiosDriveRecord chsDrive(u32 c, u32 h, u32 s) {
        BiosDriveRecord r;
        memset(&r, 0, sizeof(r));
        r.valid = 1;
        r.driveNumber = 0x80;
        r.cylinders = c;
        r.heads = h;
        r.sectorsPerTrack = s;
        r.sectorSize = 512;
        return r;
    }
};

// Sectors count from 1, cylinders and heads from 0. With 16 heads and 63 sectors a cylinder has
// 1008 sectors, so LBA 63 is head 1, sector 1 and LBA 1008 starts cylinder 1. LBA 16450559 is the
// last of 1024 * 255 * 63 sectors. A zero head or sector count must be refused before it is used
// as a divisor.
TEST_F(BiosDiskTest, LbaToChsTable) {
    struct Case {
        u32 heads, spt;
        u64 lba;
        s32 result;
        u32 c, h, s;
    };
    const Case cases[] = {
        {16, 63, 0, 0, 0, 0, 1},
        {16, 63, 62, 0, 0, 0, 63},
        {16, 63, 63, 0, 0, 1, 1},
        {16, 63, 1008, 0, 1, 0, 1},
        {255, 63, 16450559, 0, 1023, 254, 63},
        {0, 63, 5, -1, 0, 0, 0},
        {16, 0, 5, -1, 0, 0, 0},
        {0xFFFFFFFF, 0xFFFFFFFF, ~0ull, 0, 1, 0xFFFFFFFE - 0, 0xFFFFFFFF},
        {1, 1, ~0ull, -1, 0, 0, 0},  // the cylinder does not fit 32 bits
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.lba);
        BiosDriveRecord d = chsDrive(1024, k.heads, k.spt);
        u32 c = 0, h = 0, s = 0;
        ASSERT_EQ(biosDiskLbaToChs(&d, k.lba, &c, &h, &s), k.result);
        if (k.result != 0) continue;
        // Check the arithmetic back rather than trusting the table for the huge case.
        u64 back = (static_cast<u64>(c) * k.heads + h) * k.spt + (s - 1);
        EXPECT_EQ(back, k.lba);
        if (k.heads < 0x10000) {
            EXPECT_EQ(c, k.c);
            EXPECT_EQ(h, k.h);
            EXPECT_EQ(s, k.s);
        }
    }
    BiosDriveRecord d = chsDrive(1, 1, 1);
    u32 v = 0;
    EXPECT_EQ(biosDiskLbaToChs(nullptr, 0, &v, &v, &v), -1);
    EXPECT_EQ(biosDiskLbaToChs(&d, 0, nullptr, &v, &v), -1);
}

TEST_F(BiosDiskTest, EnumerationBuildsDriveTable) {
    disk.count = 2;
    // Drive 0: 1024 cylinders (CL bits 6-7 = 3, CH = 0xFF), 256 heads, 63 sectors, no EDD.
    // Drive 1: sectors per track 0, EDD 3.0 with a 64-bit total.
    disk.drives = {{0xFF, 0xFF, 0xFF, 0, 0}, {0x00, 9, 15, 0x30, 0x123456789ull}};
    ASSERT_EQ(biosDiskEnumerate(), 0);
    u32 n = 0;
    const BiosDriveRecord* t = biosDiskTable(&n);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(t[0].valid, 1);
    EXPECT_EQ(t[0].driveNumber, 0x80);
    EXPECT_EQ(t[0].cylinders, 1024u);
    // Only the stored head count is reduced; the total below still uses the 256 heads the BIOS
    // reported.
    EXPECT_EQ(t[0].heads, 254u);
    EXPECT_EQ(t[0].geometryAdjusted, 1);
    EXPECT_EQ(t[0].totalSectors, 1024u * 256 * 63);
    EXPECT_EQ(t[0].eddInUse, 0);
    EXPECT_EQ(t[0].driveCount, 2u);

    EXPECT_EQ(t[1].driveNumber, 0x81);
    EXPECT_EQ(t[1].cylinders, 10u);
    EXPECT_EQ(t[1].heads, 16u);
    // The BIOS gave 0 sectors per track. It is raised to 1 and marked as adjusted, so later
    // divisions by it work.
    EXPECT_EQ(t[1].sectorsPerTrack, 1u);
    EXPECT_EQ(t[1].geometryAdjusted, 1);
    EXPECT_EQ(t[1].eddInUse, 1);
    EXPECT_EQ(t[1].eddVersion, 0x30);
    // Cutting the total to 32 bits would give 0x23456789, a believable but wrong size.
    EXPECT_EQ(t[1].totalSectors, 0xFFFFFFFFu);  // clamped, not truncated
    EXPECT_EQ(t[1].configParameters[0], 0xA0);
    EXPECT_EQ(t[1].configParameters[15], 0xAF);
    EXPECT_EQ(t[1].reserved, 0);  // the 66-byte copy did not run past its field

    // A second call keeps the table.
    size_t calls = disk.calls.size();
    EXPECT_EQ(biosDiskEnumerate(), 0);
    EXPECT_EQ(disk.calls.size(), calls);
}

TEST_F(BiosDiskTest, EddConfigurationPastTheFirstMegabyteIsNotRead) {
    disk.count = 1;
    disk.drives = {{0x00, 9, 15, 0x30, 0x1000}};
    disk.configPointer = 0xFFFFFFF8;  // FFFF:FFF8, 0x10FFE8
    u64 highest = 0;
    // Records the end of the furthest physical read. The hook refers to a local variable, so it is
    // removed straight after the enumeration.
    sim().onPhysRead = [&](u64 a, u64 n) { highest = std::max(highest, a + n); };
    ASSERT_EQ(biosDiskEnumerate(), 0);
    sim().onPhysRead = nullptr;
    const BiosDriveRecord* t = biosDiskTable(nullptr);
    // The unreachable table costs only the configuration bytes, which stay 0; EDD itself remains
    // in use.
    EXPECT_EQ(t[0].eddInUse, 1);
    EXPECT_EQ(t[0].configParameters[0], 0);
    EXPECT_LE(highest, 0x100000u);
}

// Under the hypervisor's paging the buffers and the tables the BIOS points
// to are reached around the calls without a fault, and the first megabyte
// is closed again afterwards.
TEST_F(BiosDiskTest, UnderPagingTransfersAndEnumerationReachTheirBuffers) {
    simTurnOnHypervisorPaging();
    disk.count = 1;
    disk.drives = {{0x00, 9, 15, 0x30, 0x1000}};
    BiosDriveRecord chs = chsDrive(1024, 16, 63);
    // The two records send one transfer through the CHS registers and the other through the
    // address packet, so both buffers are used under paging.
    BiosDriveRecord edd = chs;
    edd.eddInUse = 1;
    std::vector<u8> in(1024, 0x5A);
    u8 out[512];
    {
        LowMemoryFaults watch;
        ASSERT_EQ(biosDiskEnumerate(), 0);
        EXPECT_EQ(biosDiskRead(&chs, 0, 1, out), 1);
        EXPECT_EQ(biosDiskWrite(&edd, 7, 2, in.data()), 2);
        EXPECT_EQ(watch.count, 0u) << std::hex << watch.first;
    }
    EXPECT_EQ(biosDiskTable(nullptr)[0].configParameters[15], 0xAF);
    EXPECT_EQ(out[1], 7);
    EXPECT_EQ(simLowTranslate(kData, false), kMemUnmapped);
    EXPECT_EQ(simLowTranslate(kSmall, false), kMemUnmapped);
    simTurnOffHypervisorPaging();
}

TEST_F(BiosDiskTest, EnumerationBoundsAndFailures) {
    // A drive that would answer does not help when the BIOS reports a count of 0.
    disk.count = 0;
    disk.drives = {{0x3F, 0, 0, 0, 0}};
    EXPECT_EQ(biosDiskEnumerate(), -1);
    EXPECT_EQ(errGetLast(), kErrDiskPartition);

    // A BIOS claiming 200 disks gets at most eight probes.
    SetUp();
    disk.count = 200;
    // Twelve drives would answer, so the limit of eight comes from the enumeration and not from a
    // missing drive. The highest number asked for is 0x87.
    disk.drives.assign(12, FakeDrive{0x3F, 0, 0, 0, 0});
    ASSERT_EQ(biosDiskEnumerate(), 0);
    u32 n = 0;
    biosDiskTable(&n);
    EXPECT_EQ(n, kDiskMaxDrives);
    for (const InterruptFrame& f : disk.calls) EXPECT_LT(f.edx & 0xFF, 0x88u);
}

TEST_F(BiosDiskTest, ChsReadEncodesRegistersAndCopiesOut) {
    BiosDriveRecord d = chsDrive(1024, 16, 63);
    u8 out[1024];
    memset(out, 0, sizeof(out));
    // LBA 1000 * 1008 + 5 * 63 + 9: cylinder 1000, head 5, sector 10.
    ASSERT_EQ(biosDiskRead(&d, 1000u * 1008 + 5 * 63 + 9, 2, out), 2);
    ASSERT_EQ(disk.calls.size(), 1u);
    // This refers into the call log, and another logged call may move the log's storage, so it is
    // read before the next transfer.
    const InterruptFrame& f = disk.calls[0];
    EXPECT_EQ(f.eax, 0x0202u);
    // Cylinder 1000 is 0x3E8: the low byte 0xE8 goes to CH, the top two bits become 0xC0 in CL,
    // and sector 10 makes it 0xCA, so CX is 0xE8CA.
    EXPECT_EQ(f.ecx, (1000u & 0xFF) << 8 | (1000u & 0x300) >> 2 | 10);
    EXPECT_EQ(f.edx, 0x0580u);
    EXPECT_EQ(f.v86Es * 16 + f.ebx, kData);
    EXPECT_EQ(out[1], 7);
    EXPECT_EQ(out[1023], static_cast<u8>(1023 * 7));

    // Past cylinder 1023 CHS cannot address the sector.
    EXPECT_EQ(biosDiskRead(&d, 1024u * 1008, 1, out), -1);
    BiosDriveRecord zero = chsDrive(0, 0, 0);
    EXPECT_EQ(biosDiskRead(&zero, 0, 1, out), -1);
}

TEST_F(BiosDiskTest, CountLimitsAndBiosErrors) {
    BiosDriveRecord d = chsDrive(1024, 16, 63);
    std::vector<u8> out(0x10000);
    // Counts outside 1 to 128 are refused before the BIOS is asked, as the empty log shows. 128 is
    // the most that fits the 64 KB buffer.
    EXPECT_EQ(biosDiskRead(&d, 0, 0, out.data()), 0);
    EXPECT_EQ(biosDiskRead(&d, 0, 129, out.data()), 0);
    EXPECT_EQ(biosDiskRead(&d, 0, 0xFFFFFFFFu, out.data()), 0);
    EXPECT_TRUE(disk.calls.empty());
    EXPECT_EQ(biosDiskRead(&d, 0, 128, out.data()), 128);

    disk.transferError = 0x04;
    EXPECT_EQ(biosDiskRead(&d, 0, 1, out.data()), 0);
    EXPECT_EQ(errGetLast(), kErrDiskAccess);

    // A BIOS answering more sectors than asked never overruns the caller.
    disk.transferError = 0;
    disk.transferCount = 200;
    u8 one[512 + 16];
    memset(one, 0xCC, sizeof(one));
    EXPECT_EQ(biosDiskRead(&d, 0, 1, one), 1);
    // The bytes behind the one sector asked for keep their fill value, although the BIOS claimed
    // 200 sectors.
    EXPECT_EQ(one[512], 0xCC);
}

TEST_F(BiosDiskTest, EddWriteUsesAddressPacket) {
    BiosDriveRecord d = chsDrive(1024, 16, 63);
    d.eddInUse = 1;
    d.driveNumber = 0x81;
    std::vector<u8> in(1024, 0x5A);
    // This LBA needs more than 32 bits and lies far past the drive's CHS geometry, so it can only
    // arrive whole through the packet.
    ASSERT_EQ(biosDiskWrite(&d, 0x123456789ull, 2, in.data()), 2);
    const InterruptFrame& f = disk.calls.at(0);
    EXPECT_EQ(f.eax >> 8, kDiskFnEddWrite);
    EXPECT_EQ(f.edx & 0xFF, 0x81u);
    EXPECT_EQ(f.v86Ds * 16 + f.esi, kSmall);
    // The packet is its size (0x10), the count at offset 2, the buffer's offset at 4 and segment
    // at 6, and the 64-bit LBA at 8.
    EXPECT_EQ(hwPhysRead8(kSmall), 0x10);
    EXPECT_EQ(hwPhysRead16(kSmall + 2), 2);
    EXPECT_EQ(hwPhysRead16(kSmall + 6) * 16u + hwPhysRead16(kSmall + 4), kData);
    EXPECT_EQ(hwPhysRead64(kSmall + 8), 0x123456789ull);
    EXPECT_EQ(hwPhysRead8(kData + 1023), 0x5A);
}

}  // namespace
