// The ATA device layer on a small disk two OSes share: the write check, the
// partition-table sectors served from each OS's view, reads split around
// another OS's partition, each OS's IDENTIFY copy, the commands answered
// without the device, and the 28-bit and geometry limits. A fake port
// records every command that reaches the "hardware" and serves the image.
#include "storage/ata_device.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel/hw.h"
#include "kernel/partition.h"
#include "memory/guest_memory.h"
#include "resources/pci_devices.h"
#include "storage/drive_start.h"
#include "storage/partition_table.h"
#include "tests/unit/kernel/log_capture.h"

namespace {

constexpr u32 kSector = 512;
// 4096 sectors of 512 bytes make an image of 2 MiB, small enough for the capacity to fit in one
// 16-bit IDENTIFY word.
constexpr u64 kDiskSectors = 4096;
constexpr u32 kPortNumber = 2;
constexpr u16 kOs1 = 1, kOs2 = 2;
constexpr u16 kHv = kDrvOsHypervisor;
constexpr u64 kNever = ~0ull;

// OS 1 owns partitions 0 (100-199) and 2 (300-399), OS 2 partition 1 (200-299).
struct PartSpan {
    u32 number;
    u32 first, count;
    u16 os;
};
// The partition records, the MBR and osOf are all built from this table, but many tests spell out
// its LBAs as numbers, so a change here has to be carried into their cases.
constexpr PartSpan kParts[] = {{0, 100, 100, kOs1}, {1, 200, 100, kOs2}, {2, 300, 100, kOs1}};

// A snapshot of one request as it reached the port. By then a split or narrowed request shows the
// run sent to the device and not what the guest asked for.
struct Issued {
    u32 command, features;
    u64 lba;
    u32 count;
    u32 dataKind;
    u64 linear;
    u32 byteCount;
    u16 os;
    // The entries are copied instead of keeping the pointer, so each run of a split read can be
    // examined after the whole request has finished.
    std::vector<AhciPrd> prd;
    bool allowRetry;  // the port may recover and retry it
};

// A port whose operations are the functions below. They receive an AhciPort and reach the rest of
// this state through gFake, so one fake answers for every port that borrows its operations.
struct FakePort {
    AhciPort port{};
    std::vector<u8>* disk = nullptr;
    std::vector<Issued> issued;
    u8 identify[kSector]{};
    // What fakeIdentify returns; 0 makes the device creation fail.
    u32 identifyResult = 1;
    u32 submitResult = kAtaStateDone;
    u32 polls = 0;
    // Two sectors, because a read served wholly from an OS's view still sends the device a
    // one-sector read, and its data goes into the second sector here.
    alignas(8) u8 buffer[2 * kSector]{};
};
// Has to be set before atadevCreate, which already calls the port's identify operation.
FakePort* gFake;

u32 fakeIdentify(AhciPort*, u8* destination) {
    memcpy(destination, gFake->identify, kSector);
    return gFake->identifyResult;
}
s32 fakePortNumber(AhciPort* port) { return static_cast<s32>(port->number); }
void fakePoll(AhciPort*) { ++gFake->polls; }

// The hardware: what the dispatcher left in the active request's command
// block is what the device carries out; reads copy the image's sectors.
template <typename Command>
u32 fakeSubmit(AhciPort* port, Command* command) {
    // The template lets this function fit the pointer type that the submit operation declares; the
    // cast then gives the command its concrete type.
    auto* c = static_cast<AhciCommand*>(command);
    // Relies on the dispatcher having made the request active before it calls submit, and on SetUp
    // having linked the port to its device.
    const AtaCmd& cmd = static_cast<AtaDev*>(port->device)->active->cmd;
    std::vector<AhciPrd> prd;
    if (cmd.dataKind == kAtaDataAhciPrd) prd.assign(cmd.ahciPrd, cmd.ahciPrd + cmd.prdCount);
    gFake->issued.push_back({cmd.command, cmd.features, cmd.lba, cmd.sectorCount, cmd.dataKind, cmd.linearAddress,
                             cmd.byteCount, cmd.osNumber, prd, c->allowRetry});
    // A guest list: the guest addresses are the host's in this machine.
    if (cmd.dataKind == kAtaDataAhciPrd && !ataIsWriteCommand(cmd.command)) {
        // The list is filled in order from one running source pointer, so data lands where the
        // guest expects it only if the dispatcher narrowed the list to match the run's LBA.
        const u8* from = gFake->disk->data() + cmd.lba * kSector;
        for (const AhciPrd& e : prd) {
            // The PRD field holds the byte count minus one: 51199 stands for 51200 bytes, or 100
            // sectors.
            const u32 bytes = (e.countAndFlags & kAhciPrdCountMask) + 1;
            hwPhysWrite(e.baseLow, from, bytes);
            from += bytes;
        }
    }
    if (ataIsLbaTransferCommand(cmd.command) && !ataIsWriteCommand(cmd.command) && cmd.dataKind == kAtaDataHvLinear) {
        const u64 bytes = static_cast<u64>(cmd.sectorCount) * kSector;
        // A range that runs past the image is not copied, but the command still reports the normal
        // result.
        if (cmd.lba * kSector + bytes <= gFake->disk->size())
            memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(cmd.linearAddress)),
                   gFake->disk->data() + cmd.lba * kSector, static_cast<size_t>(bytes));
    }
    c->status = kAtaStatusReady;
    c->error = 0;
    // The transferred count is computed from the sector count as issued, so for a split read it
    // covers one run and the device layer has to add the runs up.
    c->transferred = cmd.sectorCount * kSector;
    return gFake->submitResult;
}

void setWord(u8* id, u32 n, u16 v) {
    // IDENTIFY words are stored low byte first, whatever the host's own byte order.
    id[2 * n] = static_cast<u8>(v);
    id[2 * n + 1] = static_cast<u8>(v >> 8);
}
u16 word(const u8* id, u32 n) { return static_cast<u16>(id[2 * n] | id[2 * n + 1] << 8); }
// The 8-bit sum of all 512 bytes. An IDENTIFY block with a valid checksum gives 0, so any change
// to a word requires the checksum byte to be set again.
u8 sum(const u8* id) {
    u8 s = 0;
    for (u32 i = 0; i < kSector; ++i) s = static_cast<u8>(s + id[i]);
    return s;
}

// Declared early because SetUp installs it, while its definition follows the fixture.
bool imageAccess(DriveRecord* drive, DrvDiskAccess* out);

// Builds the image, the fake port, the ATA device and the drive that ties them together, then
// starts the drive so that each OS has its view. Tests build requests with request() and push them
// through with run().
class AtaDevice : public ::testing::Test {
protected:
    PartitionOs os[2] = {{kOs1, 1, 1, nullptr}, {kOs2, 2, 1, nullptr}};
    PciDevice controller{};
    DriveRecord drive{};
    std::vector<u8> disk;
    FakePort fake;
    AtaDev* dev = nullptr;
    // Every request built by request(), kept so that TearDown can unlink it from the device and
    // return it to the pool.
    std::vector<AtaRequest*> made;

    // The order matters: the pool, image and IDENTIFY data come before the device is created, the
    // drive layer's hooks before the drive starts, and the partition records before the start that
    // builds each OS's view from them.
    void SetUp() override {
        resetKernelLog("serial=0x3F8", kLogSinkSerial);
        partitionReset();
        for (PartitionOs& o : os) partitionAddOs(&o);
        drvResetForTests();
        drvViewsResetForTests();
        atadevResetForTests();
        ASSERT_EQ(ataInitRequestPool(1, 2), 0u);
        makeDisk();
        makeIdentify();
        gFake = &fake;
        fake.disk = &disk;
        fake.port.number = kPortNumber;
        fake.port.buffer = reinterpret_cast<uintptr_t>(fake.buffer);
        fake.port.ops.identify = fakeIdentify;
        fake.port.ops.submit = fakeSubmit;
        fake.port.ops.portNumber = fakePortNumber;
        fake.port.ops.poll = fakePoll;
        controller.bus = 0;
        controller.device = 31;
        controller.function = 2;
        dev = atadevCreate(&controller, &fake.port, false, kSector);
        ASSERT_NE(dev, nullptr);
        // fakeSubmit finds the active request through this link, so it must be in place before the
        // first command, and starting the drive may already send some.
        fake.port.device = dev;

        // The drive layer binds the device through the hooks start-up fills.
        DrvDeviceOps ops{};
        ops.findAtaDev = atadevFindByPort;
        ops.bindAtaDev = atadevBindDrive;
        ops.isPacketDevice = atadevIsPacketDevice;
        ops.setWriteCache = ataSetWriteCache;
        ops.identify = atadevIdentify;
        ops.ataServingCpu = atadevServingCpu;
        drvSetDeviceOps(&ops);
        drvSetDiskAccessProvider(imageAccess);
        drvSetIdentifyAdjuster(ataIdentifyForGuest);
        drive.number = 0;
        drive.kind = kDrvKindAhci;
        // The drive finds its ATA device by controller and port number, so the unit must equal the
        // fake port's number.
        drive.unit = kPortNumber;
        // No single owner: the drive is shared, and what an OS may touch is decided by its
        // partitions.
        drive.owner = kDrvOsNone;
        drive.controller = &controller;
        for (const PartSpan& p : kParts) {
            bool created = false;
            ASSERT_NE(drvFindOrAddPartition(&drive, p.number, p.os, &created), nullptr);
        }
        drvInsert(&drive);
        ASSERT_EQ(drvStartDrive(&drive, false), 0u) << serialText();
        ASSERT_EQ(drive.ataDevice, dev);
        ASSERT_EQ(dev->drive, &drive);
        // Start-up may have sent commands and written log lines of its own. Both are dropped so
        // that a test sees only what it causes.
        fake.issued.clear();
        sim().clearPortLog();
    }
    // Requests go back first, while the device they may be linked to still exists. The drive's
    // tables are released before the drive layer is reset, and gFake is cleared last because the
    // port operations depend on it.
    void TearDown() override {
        for (AtaRequest* r : made) {
            ataUnlinkRequest(dev, r, 0);
            ataReleaseRequest(r, 0);
        }
        drvSetDeviceOps(nullptr);
        drvReleaseTables(&drive);
        drvResetForTests();
        drvViewsResetForTests();
        atadevResetForTests();
        partitionReset();
        gFake = nullptr;
    }

    void makeDisk() {
        disk.assign(kDiskSectors * kSector, 0);
        // Every sector but the first gets a nonzero fill byte and its own LBA in the first eight
        // bytes. LBA 300 is filled with 0xAC, and so is 428, but their first bytes differ. A
        // misplaced sector, or a zero sector standing in for another OS's data, therefore always
        // shows in a comparison.
        for (u64 lba = 1; lba < kDiskSectors; ++lba) {
            u8* s = disk.data() + lba * kSector;
            memset(s, static_cast<int>(0x80 | (lba & 0x7F)), kSector);
            memcpy(s, &lba, sizeof(lba));
        }
        auto* mbr = reinterpret_cast<MbrSector*>(disk.data());
        for (const PartSpan& p : kParts) {
            // The MBR holds the entries of both OSes. This is the real table on the disk, which
            // neither guest should see unaltered.
            MbrEntry& e = mbr->entries[p.number];
            e.type = 0x83;
            e.startLba = p.first;
            e.sectorCount = p.count;
        }
        mbr->signature = kMbrSignature;
    }
    void makeIdentify() {
        u8* id = fake.identify;
        const char model[] = "QV TEST DISK                            ";
        for (u32 i = 0; i < 20; ++i) {
            // ATA strings put the first character of each pair in the high byte of the word, so
            // the characters are swapped here and ataIdString has to swap them back.
            id[2 * (27 + i)] = static_cast<u8>(model[2 * i + 1]);
            id[2 * (27 + i) + 1] = static_cast<u8>(model[2 * i]);
        }
        // The capacity is given twice, in word 60 for 28-bit addressing and in word 100 for
        // 48-bit. The upper words stay 0 because 4096 fits in the lowest.
        setWord(id, 60, static_cast<u16>(kDiskSectors));
        setWord(id, 82, 1u << 0 | 1u << 1);  // SMART and security
        setWord(id, 83, 1u << 10);           // 48-bit feature set
        setWord(id, 85, 1u << 0 | 1u << 5);  // SMART and the write cache on
        setWord(id, 86, 1u << 10);           // 48-bit addressing enabled
        setWord(id, 87, 1u << 5);            // general purpose logging
        setWord(id, 100, static_cast<u16>(kDiskSectors));
        setWord(id, 76, 1u << 8);  // NCQ
    }

    // Fills in a request the way a front end would. Without a buffer no data kind is set, so
    // fakeSubmit copies nothing and the LBA may lie far outside the image.
    AtaRequest* request(u16 osNumber, u32 code, u64 lba, u32 count, void* buffer = nullptr, u32 bytes = 0) {
        AtaRequest* r = ataAllocRequest(0, osNumber);
        EXPECT_NE(r, nullptr);
        made.push_back(r);
        r->priority = kAtaPriorityVirtualAhci;
        r->osNumber = osNumber;
        r->cpu = dev->cpu;
        r->cmd.command = code;
        r->cmd.osNumber = osNumber;
        r->cmd.lba = lba;
        r->cmd.sectorCount = count;
        // Derived from the command code, so 0x25 is marked as 48-bit and 0xC8 is not.
        r->cmd.lba48 = ataIs48BitCommand(code) ? 1 : 0;
        if (buffer != nullptr) {
            r->cmd.dataKind = kAtaDataHvLinear;
            r->cmd.linearAddress = reinterpret_cast<uintptr_t>(buffer);
            r->cmd.byteCount = bytes;
        }
        return r;
    }
    u32 run(AtaRequest* r) {
        // The fake port finishes a command inside the submit call, so the state is already final
        // when this returns.
        ataSubmit(dev, r);
        return r->state;
    }
    const u8* sector(u64 lba) const { return disk.data() + lba * kSector; }
    // The OS that owns an LBA, or 0 where no partition lies: 250 gives 2, while 50 and 400 give 0.
    u16 osOf(u64 lba) const {
        for (const PartSpan& p : kParts)
            if (lba >= p.first && lba < p.first + p.count) return p.os;
        return 0;
    }
};

bool imageAccess(DriveRecord* d, DrvDiskAccess* out) {
    // Static because the read lambda must convert to a plain function pointer and so cannot
    // capture; the image is reached through this variable and not through the context.
    static std::vector<u8>* image;
    image = gFake->disk;
    out->read = [](void*, u64 lba, u32 count, void* buffer) -> u32 {
        // Answers 1, a failed read, when the range ends past the image instead of reading outside
        // the vector.
        if (lba + count > image->size() / kSector) return 1;
        memcpy(buffer, image->data() + lba * kSector, static_cast<size_t>(count) * kSector);
        return 0;
    };
    out->context = nullptr;
    out->capacity = kDiskSectors;
    out->sectorSize = kSector;
    // Needs the ATA device to be bound to the drive before the drive layer asks for disk access.
    out->identify = d->ataDevice->identify;
    return true;
}

TEST_F(AtaDevice, CreatedIdentifiedAndFoundByPort) {
    // The model is padded with spaces to 40 characters on the device; the padding is gone in the
    // record.
    EXPECT_STREQ(dev->model, "QV TEST DISK");
    EXPECT_EQ(dev->identified, 1);
    EXPECT_EQ(dev->cpu, 1u);  // the boot CPU of the first virtualized OS
    EXPECT_EQ(atadevFindByPort(&controller, kPortNumber), dev);
    EXPECT_EQ(atadevFindByPort(&controller, kPortNumber + 1), nullptr);
    EXPECT_EQ(atadevFindByIndex(&controller, 0), dev);
    EXPECT_EQ(atadevFindByIndex(&controller, 1), nullptr);
    // The AHCI driver's bind and free hooks.
    AhciHostHooks hooks{};
    // The assignments are the real check here: they compile only while both functions keep the
    // signatures that the AHCI driver's hooks expect.
    hooks.bindDevice = atadevCreate;
    hooks.freeDevice = atadevRelease;
    EXPECT_NE(hooks.bindDevice, nullptr);

    // A device whose IDENTIFY fails leaves the port without a record.
    FakePort other;
    other.port.number = 3;
    // The second port shares the first one's operations, so its IDENTIFY is answered through
    // gFake, and fake.identifyResult decides whether it succeeds.
    other.port.ops = fake.port.ops;
    fake.identifyResult = 0;
    EXPECT_EQ(atadevCreate(&controller, &other.port, false, kSector), nullptr);
    EXPECT_EQ(errGetLast(), 145u);
    EXPECT_NE(serialText().find("IDENTIFY DEVICE failed for AtaDev 0x"), std::string::npos);
    // The failed device must not stay in the list, or a later search would find a half-built
    // record.
    EXPECT_EQ(atadevFindByIndex(&controller, 1), nullptr);
    // Sectors of another size are refused before anything is allocated.
    fake.identifyResult = 1;
    // IDENTIFY would succeed again by now, so the sector size of 4096 is the one remaining reason
    // for the refusal.
    EXPECT_EQ(atadevCreate(&controller, &other.port, false, 4096), nullptr);
    EXPECT_EQ(errGetLast(), 145u);
}

TEST_F(AtaDevice, WritesPassOnlyInsideTheOsPartitionsAndARefusalIsLoggedOnce) {
    // The check covers the whole range and not just its start: 195 with 10 sectors ends at 204,
    // past 199. A 48-bit count of 0 means 65536 sectors, so from 390 the write would run to 65925,
    // far beyond OS 1's last partition.
    struct Case {
        u16 os;
        u32 code;
        u64 lba;
        u32 count;
        bool reaches;
    } cases[] = {
        {kOs1, 0x35, 150, 10, true},   // inside partition 0
        {kOs1, 0x35, 195, 10, false},  // crosses its end
        {kOs1, 0xCA, 250, 1, false},   // OS 2's partition
        {kOs2, 0xCA, 250, 1, true},    // its own
        {kOs2, 0x35, 0, 1, false},     // the partition table
        {kOs1, 0x35, 390, 0, false},   // count 0: 65 536 sectors
        {kHv, 0x35, 0, 1, true},       // the hypervisor writes anywhere
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "OS" << c.os << " LBA " << c.lba << " count " << c.count);
        fake.issued.clear();
        const u32 state = run(request(c.os, c.code, c.lba, c.count, fake.buffer, 0));
        EXPECT_EQ(state, c.reaches ? kAtaStateDone : kAtaStateFailed);
        ASSERT_EQ(fake.issued.size(), c.reaches ? 1u : 0u);
    }
    // The same refused write again is not logged a second time.
    sim().clearPortLog();
    // LBA 250 was refused for OS 1 in the table above as well, but with one sector. The range
    // 250-251 is a new one and gets its own line, once for the two attempts.
    fake.issued.clear();
    run(request(kOs1, 0x35, 250, 2, fake.buffer, 0));
    run(request(kOs1, 0x35, 250, 2, fake.buffer, 0));
    EXPECT_EQ(serialText(), "/OS/1 Attempt to write to LBA 250-251 on [/DRIVE/0]. blocked.\n");
    EXPECT_TRUE(fake.issued.empty());
}

TEST_F(AtaDevice, TableSectorsAreReadFromTheOsView) {
    // Sector 0 alone: the view's copy, and the device reads one sector of
    // the first usable LBA into the port's buffer.
    std::vector<u8> buffer(kSector);
    // The answer comes from OS 1's view, in which partition 1 is an empty entry while its own
    // entries stay at their places in the table.
    AtaRequest* r = request(kOs1, 0x25, 0, 1, buffer.data(), kSector);
    EXPECT_EQ(run(r), kAtaStateDone);
    EXPECT_EQ(memcmp(buffer.data(), drvGetSubstituteSector(&drive, kOs1, 0), kSector), 0);
    EXPECT_NE(memcmp(buffer.data(), sector(0), kSector), 0);  // OS 2's entry is not in it
    const auto* mbr = reinterpret_cast<const MbrSector*>(buffer.data());
    EXPECT_EQ(mbr->entries[1].type, kMbrTypeEmpty);
    EXPECT_EQ(mbr->entries[0].startLba, 100u);
    ASSERT_EQ(fake.issued.size(), 1u);
    // A command still goes to the device, though its data is not wanted. It reads one sector of an
    // LBA the OS may use, and the data lands in the port's buffer so that the guest's buffer keeps
    // the view's sector.
    EXPECT_EQ(fake.issued[0].lba, drive.usableFirst);
    EXPECT_EQ(fake.issued[0].count, 1u);
    EXPECT_EQ(fake.issued[0].linear, fake.port.buffer + kSector);
    // The count the request had before it was altered is kept next to the one that was issued.
    EXPECT_EQ(r->cmd.sectorCountBefore, 1u);
    EXPECT_EQ(r->status & kAtaStatusReady, kAtaStatusReady);

    // The view's sectors lead: the request is narrowed to its own sectors.
    fake.issued.clear();
    // The 0xEE fill makes a sector that nothing wrote stand out in the comparison below.
    std::vector<u8> big(150 * kSector, 0xEE);
    // OS 2 asks for 150-299. The first 50 sectors belong to OS 1 and come from the view; the
    // device reads 200-299 into the buffer 50 * 512 = 25600 bytes further on.
    EXPECT_EQ(run(request(kOs2, 0x25, 150, 150, big.data(), static_cast<u32>(big.size()))), kAtaStateDone);
    ASSERT_EQ(fake.issued.size(), 1u);
    EXPECT_EQ(fake.issued[0].lba, 200u);
    EXPECT_EQ(fake.issued[0].count, 100u);
    EXPECT_EQ(fake.issued[0].linear, reinterpret_cast<uintptr_t>(big.data()) + 50 * kSector);
    for (u64 lba = 150; lba < 300; ++lba) {
        SCOPED_TRACE(lba);
        const u8* got = big.data() + (lba - 150) * kSector;
        EXPECT_EQ(memcmp(got, lba >= 200 ? sector(lba) : drvGetSubstituteSector(&drive, kOs2, lba), kSector), 0);
    }
}

TEST_F(AtaDevice, AReadAcrossAnotherOsPartitionIsSplit) {
    struct Case {
        u16 os;
        u64 lba;
        u32 count;
        // The LBA and count of each command the device should see, in order. Sectors of the
        // request that are not listed must come from the OS's view.
        std::vector<std::pair<u64, u32>> deviceReads;
    } cases[] = {
        // OS 1 over its partition 0's tail, OS 2's partition, its partition 2's head.
        {kOs1, 150, 200, {{150, 50}, {300, 50}}},
        // OS 2's whole partition with both ends outside it: its own sectors
        // come from the disk, never as zeros.
        {kOs2, 150, 200, {{200, 100}}},
        {kOs2, 50, 300, {{200, 100}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "OS" << c.os << " LBA " << c.lba);
        fake.issued.clear();
        std::vector<u8> buffer(c.count * kSector, 0xEE);
        AtaRequest* r = request(c.os, 0x25, c.lba, c.count, buffer.data(), static_cast<u32>(buffer.size()));
        EXPECT_EQ(run(r), kAtaStateDone);
        ASSERT_EQ(fake.issued.size(), c.deviceReads.size());
        for (size_t i = 0; i < c.deviceReads.size(); ++i) {
            EXPECT_EQ(fake.issued[i].lba, c.deviceReads[i].first);
            EXPECT_EQ(fake.issued[i].count, c.deviceReads[i].second);
            // Each run lands at its own distance from the start of the request: for the run at 300
            // in a request at 150 that is 150 * 512 = 76800 bytes into the buffer.
            EXPECT_EQ(fake.issued[i].linear,
                      reinterpret_cast<uintptr_t>(buffer.data()) + (c.deviceReads[i].first - c.lba) * kSector);
        }
        for (u64 lba = c.lba; lba < c.lba + c.count; ++lba) {
            SCOPED_TRACE(lba);
            const u8* got = buffer.data() + (lba - c.lba) * kSector;
            const u16 owner = osOf(lba);
            // Sectors outside all partitions, such as 50-99 in the last case, are also served from
            // the view and not from the disk.
            const u8* expected = owner == c.os ? sector(lba) : drvGetSubstituteSector(&drive, c.os, lba);
            EXPECT_EQ(memcmp(got, expected, kSector), 0);
            // Another OS's data never reaches this one.
            if (owner != c.os && owner != 0) {
                EXPECT_NE(memcmp(got, sector(lba), kSector), 0);
            }
        }
        // The request is whole again for the front end.
        EXPECT_EQ(r->cmd.lba, c.lba);
        EXPECT_EQ(r->cmd.sectorCount, c.count);
        EXPECT_EQ(r->cmd.bytesTransferred, c.count * kSector);
    }
}

// The front ends' form: the guest's own PRD list. OS 1 reads 150-349 into
// two entries of 100 sectors; the device sees each of its runs narrowed to
// the part of the list that receives it, and OS 2's sectors are zeros in
// the guest's memory.
TEST_F(AtaDevice, AGuestListIsNarrowedToEachRunOfASplitRead) {
    constexpr u64 kMb = 0x100000;
    constexpr u64 kFirst = 2 * kMb, kSecond = 3 * kMb;
    // OS 1's memory starts at 1 MiB and takes in both buffers, at 2 and 3 MiB. Through this view
    // the device layer reaches the guest's pages to write the substituted sectors.
    MemRange own{nullptr, nullptr, nullptr, kMb, 8 * kMb, 1, kMemNoGuestAddress};
    GuestMemory view{};
    gmInit(&view, &own);
    ASSERT_EQ(gmAddOwnerType(&view, 1), 0u);
    // Static so that the lambda passed to ataSetGuestViews needs no capture and converts to a
    // function pointer.
    static GuestMemory* viewOfOs1;
    viewOfOs1 = &view;
    ataSetGuestViews([](u16 osNumber) -> const GuestMemory* { return osNumber == kOs1 ? viewOfOs1 : nullptr; });
    const std::vector<u8> fill(200 * kSector, 0xEE);
    hwPhysWrite(kFirst, fill.data(), 100 * kSector);
    hwPhysWrite(kSecond, fill.data(), 100 * kSector);
    const AhciPrd list[] = {{static_cast<u32>(kFirst), 0, 0, 100 * kSector - 1},
                            {static_cast<u32>(kSecond), 0, 0, 100 * kSector - 1}};
    // Built without a buffer so that no linear address is set; the list fields are then filled in
    // by hand.
    AtaRequest* r = request(kOs1, 0x25, 150, 200);
    r->cmd.dataKind = kAtaDataAhciPrd;
    r->cmd.ahciPrd = list;
    r->cmd.prdCount = 2;
    EXPECT_EQ(run(r), kAtaStateDone);
    // Removed before the view, a local variable, goes out of scope.
    ataSetGuestViews(nullptr);

    // The first run, 150-199, fills the first half of entry 0. OS 2's 200-299 covers the second
    // half of entry 0 and the first half of entry 1. The second run, from 300, therefore starts 50
    // sectors into entry 1.
    ASSERT_EQ(fake.issued.size(), 2u);
    EXPECT_EQ(fake.issued[0].lba, 150u);
    EXPECT_EQ(fake.issued[0].dataKind, kAtaDataAhciPrd);
    EXPECT_EQ(fake.issued[0].count, 50u);
    ASSERT_EQ(fake.issued[0].prd.size(), 1u);
    EXPECT_EQ(fake.issued[0].prd[0].baseLow, kFirst);
    EXPECT_EQ(fake.issued[0].prd[0].countAndFlags & kAhciPrdCountMask, 50 * kSector - 1);
    EXPECT_EQ(fake.issued[1].lba, 300u);
    ASSERT_EQ(fake.issued[1].prd.size(), 1u);
    EXPECT_EQ(fake.issued[1].prd[0].baseLow, kSecond + 50 * kSector);
    EXPECT_EQ(fake.issued[1].prd[0].countAndFlags & kAhciPrdCountMask, 50 * kSector - 1);
    std::vector<u8> got(200 * kSector);
    hwPhysRead(kFirst, got.data(), 100 * kSector);
    hwPhysRead(kSecond, got.data() + 100 * kSector, 100 * kSector);
    for (u64 lba = 150; lba < 350; ++lba) {
        SCOPED_TRACE(lba);
        const u8* expected = osOf(lba) == kOs1 ? sector(lba) : drvGetSubstituteSector(&drive, kOs1, lba);
        EXPECT_EQ(memcmp(got.data() + (lba - 150) * kSector, expected, kSector), 0);
    }
    EXPECT_EQ(r->cmd.ahciPrd, list);  // the front end's list is handed back
}

TEST_F(AtaDevice, EachOsHasItsOwnIdentify) {
    std::vector<u8> id1(kSector), id2(kSector);
    // OS 1 turns its write cache off and picks Ultra DMA mode 5.
    AtaRequest* off = request(kOs1, 0xEF, 0, 0);
    // Subcommand 0x82 of SET FEATURES turns the write cache off. It changes OS 1's copy of
    // IDENTIFY and is not sent on, because the cache also serves the other OS.
    off->cmd.features = 0x82;
    EXPECT_EQ(run(off), kAtaStateDone);
    EXPECT_EQ(off->status & kAtaStatusReady, kAtaStatusReady);
    // The count selects the transfer mode: 0x40 stands for Ultra DMA and the low bits for mode 5.
    AtaRequest* mode = request(kOs1, 0xEF, 0, 0x45);
    mode->cmd.features = 0x03;
    EXPECT_EQ(run(mode), kAtaStateDone);
    EXPECT_TRUE(fake.issued.empty());

    EXPECT_EQ(run(request(kOs1, 0xEC, 0, 1, id1.data(), kSector)), kAtaStateDone);
    EXPECT_EQ(run(request(kOs2, 0xEC, 0, 1, id2.data(), kSector)), kAtaStateDone);
    EXPECT_TRUE(fake.issued.empty());
    EXPECT_EQ(word(id1.data(), 85) & (1u << 5), 0u);
    EXPECT_NE(word(id2.data(), 85) & (1u << 5), 0u);
    // The low byte 0x3F lists modes 0 to 5 as supported, and bit 13 marks mode 5 as the selected
    // one. The device's own word 88 is 0, so the value can come only from OS 1's copy.
    EXPECT_EQ(word(id1.data(), 88), 0x203Fu);  // Ultra DMA 5 selected
    EXPECT_EQ(word(id2.data(), 88), word(fake.identify, 88));
    EXPECT_NE(word(dev->identify, 85) & (1u << 5), 0u);  // the device's own is untouched
    for (const std::vector<u8>* id : {&id1, &id2}) {
        // The copies were changed after the device supplied them, so each needs a checksum of its
        // own.
        EXPECT_EQ(sum(id->data()), 0);
        // Adjusted for a guest: no security, no NCQ, no logging.
        EXPECT_EQ(word(id->data(), 82) & (1u << 1), 0u);
        EXPECT_EQ(word(id->data(), 76) & (1u << 8), 0u);
        EXPECT_EQ(word(id->data(), 87) & (1u << 5), 0u);
    }
    // A guest without a view of the drive has no IDENTIFY.
    EXPECT_EQ(run(request(3, 0xEC, 0, 1, id1.data(), kSector)), kAtaStateFailed);
}

TEST_F(AtaDevice, CommandsAnsweredWithoutTheDevice) {
    // Marks a column that is not compared. It lies above 0xFF, so it cannot be mistaken for a real
    // status, error or count byte.
    constexpr u32 kAny = 0x100;
    // The reaches column is separate from the state because a command can succeed without the
    // device. STANDBY IMMEDIATE from a guest reports success and stops there, while the
    // hypervisor's is sent on. For SEEK, 399 is the last sector of OS 1's last partition and 400
    // the first one past it.
    struct Case {
        const char* what;
        u16 os;
        u32 code, features, count;
        u64 lba;
        u32 state;
        bool reaches;
        u32 status, error, resultCount;
    } cases[] = {
        {"NOP", kOs1, 0x00, 0, 0, 0, kAtaStateFailed, false, 0x41, 0x04, kAny},
        {"RECALIBRATE", kOs1, 0x10, 0, 0, 0, kAtaStateDone, false, 0x10, kAny, kAny},
        {"INITIALIZE DEVICE PARAMETERS", kOs1, 0x91, 0, 0, 0, kAtaStateDone, false, 0x10, kAny, kAny},
        {"CHECK POWER MODE", kOs1, 0xE5, 0, 0, 0, kAtaStateDone, false, kAny, kAny, 0xFF},
        {"CHECK POWER MODE 98", kOs2, 0x98, 0, 0, 0, kAtaStateDone, false, kAny, kAny, 0xFF},
        {"EXECUTE DIAGNOSTIC", kOs1, 0x90, 0, 0, 0, kAtaStateDone, false, kAny, kAny, kAny},
        {"IDLE IMMEDIATE", kOs1, 0xE1, 0, 0, 0, kAtaStateDone, false, kAny, kAny, kAny},
        {"STANDBY", kOs1, 0xE2, 0, 0, 0, kAtaStateDone, false, kAny, kAny, kAny},
        {"IDLE", kOs1, 0xE3, 0, 0, 0, kAtaStateDone, false, kAny, kAny, kAny},
        {"SLEEP", kOs1, 0xE6, 0, 0, 0, kAtaStateDone, false, kAny, kAny, kAny},
        {"SECURITY FREEZE LOCK", kOs1, 0xF5, 0, 0, 0, kAtaStateDone, false, kAny, kAny, kAny},
        {"STANDBY IMMEDIATE of a guest", kOs1, 0xE0, 0, 0, 0, kAtaStateDone, false, kAny, kAny, kAny},
        {"STANDBY IMMEDIATE of the hypervisor", kHv, 0xE0, 0, 0, 0, kAtaStateDone, true, kAny, kAny, kAny},
        {"DEVICE CONFIGURATION", kOs1, 0xB1, 0, 0, 0, kAtaStateFailed, false, kAny, kAny, kAny},
        {"IDENTIFY PACKET on a disk", kOs1, 0xA1, 0, 0, 0, kAtaStateFailed, false, kAny, kAny, kAny},
        {"PACKET", kOs1, 0xA0, 0, 0, 0, kAtaStateDone, true, kAny, kAny, kAny},
        {"SEEK inside", kOs1, 0x70, 0, 0, 399, kAtaStateDone, false, kAny, kAny, kAny},
        {"SEEK past the OS", kOs1, 0x70, 0, 0, 400, kAtaStateFailed, false, kAny, kAny, kAny},
        {"READ LOG EXT without logging in the view", kOs1, 0x2F, 0, 1, 150, kAtaStateFailed, false, kAny, kAny, kAny},
        {"SMART READ DATA", kOs1, 0xB0, 0xD0, 0, 0, kAtaStateDone, true, kAny, kAny, kAny},
        {"SMART RETURN STATUS", kOs1, 0xB0, 0xDA, 0, 0, kAtaStateDone, true, kAny, kAny, kAny},
        {"SMART ATTRIBUTE AUTOSAVE", kOs1, 0xB0, 0xD2, 0, 0, kAtaStateDone, true, kAny, kAny, kAny},
        {"SMART ENABLE", kOs1, 0xB0, 0xD8, 0, 0, kAtaStateDone, true, kAny, kAny, kAny},
        {"SMART DISABLE", kOs1, 0xB0, 0xD9, 0, 0, kAtaStateDone, false, kAny, kAny, kAny},
        {"SMART OFFLINE on a shared drive", kOs1, 0xB0, 0xD4, 0, 0, kAtaStateFailed, false, kAny, kAny, kAny},
        {"SMART WRITE LOG", kOs1, 0xB0, 0xD6, 0, 0, kAtaStateFailed, false, kAny, kAny, kAny},
        {"SMART outside D0-DA", kOs1, 0xB0, 0xC0, 0, 0, kAtaStateFailed, false, kAny, kAny, kAny},
        {"SET FEATURES no effect", kOs1, 0xEF, 0x55, 0, 0, kAtaStateDone, false, 0x50, kAny, kAny},
        {"SET FEATURES SATA count 5", kOs1, 0xEF, 0x10, 5, 0, kAtaStateDone, true, kAny, kAny, kAny},
        {"SET FEATURES SATA count 4", kOs1, 0xEF, 0x10, 4, 0, kAtaStateFailed, false, 0x50, kAny, kAny},
        {"SET FEATURES unknown", kOs1, 0xEF, 0x44, 0, 0, kAtaStateFailed, false, 0x51, 0x04, kAny},
        {"SET FEATURES bad mode", kOs1, 0xEF, 0x03, 0x30, 0, kAtaStateFailed, false, 0x51, 0x04, kAny},
        {"SET FEATURES of the hypervisor", kHv, 0xEF, 0x44, 0, 0, kAtaStateDone, true, kAny, kAny, kAny},
        {"an unknown code", kOs1, 0xFC, 0, 0, 0, kAtaStateDone, true, kAny, kAny, kAny},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake.issued.clear();
        AtaRequest* r = request(c.os, c.code, c.lba, c.count);
        r->cmd.features = c.features;
        EXPECT_EQ(run(r), c.state);
        EXPECT_EQ(fake.issued.size(), c.reaches ? 1u : 0u);
        if (c.status != kAny) {
            // Compared as a mask: the named bits must be set and others may be, so an expected
            // 0x10 also accepts 0x50.
            EXPECT_EQ(r->status & c.status, c.status);
        }
        if (c.error != kAny) {
            EXPECT_EQ(r->error, c.error);
        }
        if (c.resultCount != kAny) {
            EXPECT_EQ(r->taskFile.count, c.resultCount);
        }
        // Checked for every row, since a guest that polls would wait forever on a finished command
        // that still reads as busy.
        EXPECT_EQ(r->status & kAtaStatusBsy, 0);
    }
}

TEST_F(AtaDevice, SetMultipleTakesOnlyPowersOfTwo) {
    struct Case {
        u32 count, blocks;
    } cases[] = {{16, 16}, {3, 0}, {0, 0}, {1, 1}, {128, 128}, {0x106, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        // A value none of the cases produces, so an expected 0 shows that the command stored it
        // and did not just leave the field alone.
        dev->multipleCount = 99;
        EXPECT_EQ(run(request(kOs1, 0xC6, 0, c.count)), kAtaStateDone);
        // A count that is not a power of two still completes without error, but turns the multiple
        // mode off by storing 0.
        EXPECT_EQ(dev->multipleCount, c.blocks);
    }
    EXPECT_TRUE(fake.issued.empty());
}

TEST_F(AtaDevice, TwentyEightBitCommandsStayBelowTheirLimits) {
    // The last sector may be at most 0x0FFFFFFF. From 0x0FFFFF00 a count of 0, meaning 256, ends
    // exactly there and passes; starting one sector later it ends at 0x10000000 and is refused. No
    // buffer is attached, so the fake copies nothing for these LBAs.
    struct Case {
        u32 code;
        u64 lba;
        u32 count;
        bool reaches;
    } cases[] = {
        {0xC8, 0x0FFFFFFF, 1, true},  {0xC8, 0x0FFFFFFF, 2, false},  // its last sector is past 2^28
        {0xC8, 0x0FFFFF00, 0, true},                                 // count 0: 256 sectors, up to 2^28 - 1
        {0xC8, 0x0FFFFF01, 0, false}, {0xC8, 0, 257, false},         // more than a 28-bit count can say
        {0xCA, 0x10000000, 1, false}, {0x25, 0x0FFFFFFF, 2, true},   // the 48-bit forms may
        {0x60, 0x0FFFFFFF, 2, true},  {0x70, 0x10000000, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.code << " LBA " << c.lba << " count " << c.count);
        fake.issued.clear();
        // The hypervisor's own requests: no partition rule hides the limit.
        const u32 state = run(request(kHv, c.code, c.lba, c.count));
        EXPECT_EQ(state, c.reaches ? kAtaStateDone : kAtaStateFailed);
        EXPECT_EQ(fake.issued.size(), c.reaches ? 1u : 0u);
    }
}

TEST_F(AtaDevice, ReadNativeMaxAnswersFromTheViewAndNeedsAGeometry) {
    const u64 max = atadevGetMaxLba(dev, kOs1);
    // 4096 is 0x1000, which is why the LBA rows below expect 0x10 in the second address byte and 0
    // in the others.
    EXPECT_EQ(max, kDiskSectors);
    struct Case {
        u32 code;
        // Bit 0x40 asks for the answer as an LBA. Without it the result is a cylinder, head and
        // sector: lba0 holds the sector, counted from 1, lba1 and lba2 the cylinder, and the low
        // bits of the device byte the head.
        u8 device;
        u32 heads, sectors;
        u32 state;
        u8 lba0, lba1, lba2, lba3, deviceOut;
    } cases[] = {
        {0x27, 0x40, 0, 0, kAtaStateDone, 0x00, 0x10, 0x00, 0x00, 0x40},
        {0xF8, 0x40, 0, 0, kAtaStateDone, 0x00, 0x10, 0x00, 0x00, 0x40},
        // 4096 = cylinder 4 of 16 x 63, remainder 64: head 1, sector 2.
        {0xF8, 0x00, 16, 63, kAtaStateDone, 2, 4, 0, 0, 0x01},
        {0xF8, 0x00, 0, 63, kAtaStateFailed, 0, 0, 0, 0, 0},
        {0x27, 0x00, 16, 0, kAtaStateFailed, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.code << " heads " << c.heads << " sectors " << c.sectors);
        // The geometry is set on the drive itself for each row. With heads or sectors at 0 there
        // is nothing to divide by, so the command has to be aborted.
        drive.chsHeads = c.heads;
        drive.chsSectorsPerTrack = c.sectors;
        AtaRequest* r = request(kOs1, c.code, 0, 0);
        r->taskFile.device = c.device;
        EXPECT_EQ(run(r), c.state);
        if (c.state == kAtaStateFailed) {
            EXPECT_EQ(r->status, kAtaStatusAborted);
            EXPECT_EQ(r->error, kAtaErrorAbort);
            // An aborted command leaves no address to compare.
            continue;
        }
        EXPECT_EQ(r->taskFile.lba0, c.lba0);
        EXPECT_EQ(r->taskFile.lba1, c.lba1);
        EXPECT_EQ(r->taskFile.lba2, c.lba2);
        EXPECT_EQ(r->taskFile.lba3, c.lba3);
        EXPECT_EQ(r->taskFile.device, c.deviceOut);
    }
    EXPECT_TRUE(fake.issued.empty());
}

TEST_F(AtaDevice, InternalCommandsReachTheDeviceAsTheHypervisor) {
    struct Case {
        const char* what;
        // A plain function pointer, so the lambdas in the table cannot capture and receive the
        // device as their argument.
        u32 (*call)(AtaDev*);
        u32 command, features;
    } cases[] = {
        {"write cache on", [](AtaDev* d) { return ataSetWriteCache(d, true); }, 0xEF, 0x02},
        {"write cache off", [](AtaDev* d) { return ataSetWriteCache(d, false); }, 0xEF, 0x82},
        {"standby", [](AtaDev* d) { return ataStandby(d) ? kAtaStateDone : kAtaStateFailed; }, 0xE0, 0},
        {"flush", [](AtaDev* d) { return ataFlush(d, kDrvOsHypervisor); }, 0xEA, 0},
    };
    // These calls take a request from the pool themselves, so the free count has to be back at
    // this value after each of them.
    const u32 freeBefore = ataPoolFree();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake.issued.clear();
        EXPECT_EQ(c.call(dev), kAtaStateDone);
        ASSERT_EQ(fake.issued.size(), 1u);
        EXPECT_EQ(fake.issued[0].command, c.command);
        EXPECT_EQ(fake.issued[0].features, c.features);
        EXPECT_EQ(fake.issued[0].os, kHv);
        EXPECT_EQ(ataPoolFree(), freeBefore);  // released
    }
    // The hypervisor's sector transfers read anywhere, the table sectors included.
    fake.issued.clear();
    std::vector<u8> buffer(2 * kSector);
    // The hypervisor sees the disk as it is: LBA 0 is neither replaced nor split off, so a single
    // command brings both sectors and the buffer holds the real MBR.
    EXPECT_EQ(ataReadWriteSectors(dev, 0, 2, buffer.data(), false, kDrvOsHypervisor), kAtaStateDone);
    ASSERT_EQ(fake.issued.size(), 1u);
    EXPECT_EQ(fake.issued[0].command, 0x25u);
    EXPECT_EQ(fake.issued[0].byteCount, 2 * kSector);
    EXPECT_TRUE(fake.issued[0].allowRetry) << "a transient error at start-up is retried";
    EXPECT_EQ(memcmp(buffer.data(), sector(0), 2 * kSector), 0);
    // An empty pool answers 0 without the device.
    std::vector<AtaRequest*> all;
    while (AtaRequest* r = ataAllocRequest(0, 0)) all.push_back(r);
    fake.issued.clear();
    // With every request taken, the call has to fail at once instead of waiting for one to come
    // free.
    EXPECT_EQ(ataSetWriteCache(dev, true), kAtaStateFailed);
    EXPECT_TRUE(fake.issued.empty());
    // These were allocated without request(), so TearDown does not know them and they are returned
    // by hand.
    for (AtaRequest* r : all) ataReleaseRequest(r, 0);
}

TEST_F(AtaDevice, IdStringsAreSwappedTrimmedAndBounded) {
    // Swapping each pair gives A B C D E, then the unprintable 0x01, which becomes a dot, and four
    // spaces that are trimmed from the end.
    const u8 words[] = {'B', 'A', 'D', 'C', 0x01, 'E', ' ', ' ', ' ', ' '};
    char out[8];
    ataIdString(words, 5, out, sizeof(out));
    EXPECT_STREQ(out, "ABCDE.");
    // Four bytes leave room for three characters and the terminator, so the text is cut and still
    // ends properly.
    char small[4];
    ataIdString(words, 5, small, sizeof(small));
    EXPECT_STREQ(small, "ABC");
}

}  // namespace
