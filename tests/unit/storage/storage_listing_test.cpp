// The storage listing of start-up against a golden file: one AHCI controller
// with a two-OS MBR disk and a GPT disk that sfdisk and sgdisk partition, a
// CD drive, an empty port and a port whose link is up without a signature;
// then the one-time flag, a raw drive, the NVMe dispatch and a controller
// behind an I/O index port.
#include "storage/storage_listing.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/partition.h"
#include "resources/pci_devices.h"
#include "storage/ahci_regs.h"
#include "storage/drive_config.h"
#include "storage/partition_table.h"
#include "tests/unit/kernel/log_capture.h"
#include "tests/unit/storage/ahci_fake_hba.h"

namespace {

constexpr u64 kAbar = 0xFEB10000;
constexpr u32 kSector = 512;
constexpr u64 kImageSectors = 32768;  // 16 MB
const char* const kPath = "PATH=\"$PATH:/usr/sbin:/sbin\" ";

bool haveTool(const char* tool) {
    return std::system((std::string(kPath) + "command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

#define REQUIRE_PARTITION_TOOLS()                   \
    if (!haveTool("sfdisk") || !haveTool("sgdisk")) \
    GTEST_SKIP() << "sfdisk or sgdisk not available (Debian packages fdisk and gdisk)"

// Strips the file name and then three directories, so "/src/tests/unit/storage/x.cpp" becomes
// "/src". The golden file is found this way whatever the working directory is.
std::string sourceRoot() {
    std::string file = __FILE__;  // <root>/tests/unit/storage/storage_listing_test.cpp
    for (int i = 0; i < 4; ++i) file = file.substr(0, file.rfind('/'));
    return file;
}

// A newline at the very end adds no empty line, so texts with and without one compare equal.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A disk image the tools partition, read back whole.
std::vector<u8> makeImage(const std::string& tool) {
    char pattern[] = "/tmp/qv_listing_XXXXXX";
    const std::string dir = mkdtemp(pattern);
    const std::string path = dir + "/disk.img";
    std::vector<u8> bytes;
    // The path is appended to the tool's command, so a pipeline must end with the program that
    // takes it. If either step fails the result stays empty, which the caller has to check.
    if (std::system(("truncate -s " + std::to_string(kImageSectors * kSector) + " '" + path + "'").c_str()) == 0 &&
        std::system((tool + " '" + path + "' >/dev/null 2>&1").c_str()) == 0) {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::system(("rm -rf '" + dir + "'").c_str());
    return bytes;
}

u32 readImage(void* context, u64 lba, u32 count, void* buffer) {
    const auto* bytes = static_cast<const std::vector<u8>*>(context);
    const u64 size = bytes->size() / kSector;
    // Compares with the sectors left behind lba, which avoids an overflowing sum; 1 reports a read
    // outside the image.
    if (lba >= size || count > size - lba) return 1;
    memcpy(buffer, bytes->data() + lba * kSector, static_cast<size_t>(count) * kSector);
    return 0;
}

// The device records are only compared by address; their IDENTIFY data
// stands in the test.
u8 gDevices[3];
AtaDev* device(u32 n) { return reinterpret_cast<AtaDev*>(&gDevices[n]); }
u8 gIdentify[3][kSector];
// Installed as the listing's hook for IDENTIFY data. It goes by address and gives null for a
// device that is not one of the three.
const u8* identifyOf(const AtaDev* d) {
    for (u32 n = 0; n < 3; ++n)
        if (d == device(n)) return gIdentify[n];
    return nullptr;
}

// Words are stored low byte first: 0x1234 becomes 0x34, 0x12.
void setWord(u8* identify, u32 word, u16 value) {
    identify[2 * word] = static_cast<u8>(value);
    identify[2 * word + 1] = static_cast<u8>(value >> 8);
}

// IDENTIFY data with a model (bytes swapped in each word, as the device
// sends it) and the write-cache words.
void makeIdentify(u8* identify, const char* model, u16 supported, u16 enabled) {
    // The model fills words 27 to 46, 40 characters padded with blanks, and may not be longer than
    // that. The first character of each pair goes into the high byte, so "QV" is stored as 'V',
    // 'Q'. The write cache is bit 5 of word 82 (supported) and of word 85 (enabled).
    memset(identify, 0, kSector);
    char padded[40];
    memset(padded, ' ', sizeof(padded));
    memcpy(padded, model, strlen(model));
    for (u32 i = 0; i < 20; ++i)
        setWord(identify, 27 + i,
                static_cast<u16>(static_cast<u8>(padded[2 * i]) << 8 | static_cast<u8>(padded[2 * i + 1])));
    setWord(identify, 82, supported);
    setWord(identify, 85, enabled);
}

constexpr u32 kSstsUp = kAhciDetPresent | kAhciIpmActive << kAhciIpmShift;
u32 linkAt(u32 gen) { return kSstsUp | gen << kAhciSpdShift; }

// Global because the hook is a plain function without a context; SetUp() empties it for each test.
std::vector<PciDevice*> gNvmeListed;
void recordNvme(PciDevice* record) { gNvmeListed.push_back(record); }

class StorageListing : public ::testing::Test {
protected:
    // OS 1 privileged, OS 2 virtualized.
    PartitionOs os[2] = {{1, 1, 0, nullptr}, {2, 2, 1, nullptr}};
    FakeAhciHba hba;
    PciDevice rec{};
    DriveRecord drives[3]{};
    std::vector<u8> mbr, gpt;

    void SetUp() override {
        resetKernelLog("serial=0x3F8", kLogSinkSerial);
        logSetLevel(8);
        partitionReset();
        for (PartitionOs& o : os) partitionAddOs(&o);
        drvResetForTests();
        drvViewsResetForTests();
        hba = FakeAhciHba{};
        hba.attach(kAbar);
        rec = PciDevice{};
        rec.bus = 0;
        rec.device = 31;
        rec.function = 2;
        // The device ID is in the upper half and the vendor ID in the lower, which the heading
        // prints as Vendor:0x8086 Device:0x2922.
        rec.setCfg32(0, 0x29228086);
        rec.setCfg32(8, 0x01060102);  // the revision byte does not count
        rec.barValue[5] = static_cast<u32>(kAbar);
        rec.barSize[5] = 0x1000;
        StorageListingHooks hooks{};
        hooks.deviceIdentify = identifyOf;
        hooks.nvmeListController = recordNvme;
        drvSetListingHooks(&hooks);
        gNvmeListed.clear();
        // The three cover the write-cache cases: supported and enabled, supported but off, and not
        // supported. The CD drive's model also holds an unprintable character.
        makeIdentify(gIdentify[0], "QV MBR DISK", 1u << 5, 1u << 5);
        makeIdentify(gIdentify[1], "QV GPT DISK", 1u << 5, 0);
        makeIdentify(gIdentify[2], "QV CD\x01ROM", 0, 0);
    }
    void TearDown() override {
        for (DriveRecord& d : drives) drvReleaseTables(&d);
        drvResetForTests();
        drvViewsResetForTests();
        drvSetListingHooks(nullptr);
        partitionReset();
    }
    // A port needs its bit in the implemented mask as well as its registers; ports left out of the
    // mask do not exist for the controller.
    void addPort(u32 n, u32 sig, u32 ssts) {
        hba.pi |= 1u << n;
        hba.ports[n].sig = sig;
        hba.ports[n].ssts = ssts;
    }
    // The number selects the record, the device and the IDENTIFY data together, so it must be
    // below 3. The record is reset first, so assignments and tables have to follow this call.
    DriveRecord& addDrive(u32 number, u32 port, u32 owner) {
        DriveRecord& d = drives[number];
        d = DriveRecord{};
        d.number = number;
        d.kind = kDrvKindAhci;
        d.controller = &rec;
        d.unit = port;
        d.owner = owner;
        d.ataDevice = device(number);
        drvInsert(&d);
        return d;
    }
    void assign(DriveRecord& d, u32 number, u32 osNumber) {
        bool created = false;
        ASSERT_NE(drvFindOrAddPartition(&d, number, osNumber, &created), nullptr);
    }
    void readTable(DriveRecord& d, std::vector<u8>& bytes) {
        DrvDiskAccess access{readImage, &bytes, bytes.size() / kSector, kSector, nullptr};
        ASSERT_EQ(drvReadPartitionTableFrom(&d, &access, false), 0u) << serialText();
    }
    // The log is cleared first, so the result is the text of this one call and a repeated listing
    // can be compared with an empty string.
    std::string listing() {
        sim().clearPortLog();
        drvPrintDriveTable(&rec);
        return serialText();
    }
};

// The two disks, the CD drive and two ports without a drive, compared line
// by line; a second call prints nothing.
TEST_F(StorageListing, ControllerWithTwoDisksAndACdDriveMatchesTheGoldenFile) {
    REQUIRE_PARTITION_TOOLS();
    // Besides plain types the disk has a hidden one (17) and an extended partition with one
    // logical partition inside, the size-only line.
    mbr = makeImage(std::string("printf 'label: dos\\nstart=2048, size=4096, type=7\\nstart=6144, size=4096, "
                                "type=17\\nstart=10240, size=2048, type=83\\nstart=12288, size=8192, type=5\\n"
                                "size=2048, type=c\\n' | ") +
                    kPath + "sfdisk -q");
    gpt = makeImage(std::string(kPath) +
                    "sgdisk -o -n 1:2048:6143 -t 1:8300 -n 2:6144:10239 -t 2:0700 -n 3:10240:12287 -t 3:ef00");
    ASSERT_FALSE(mbr.empty());
    ASSERT_FALSE(gpt.empty());

    // The AHCI version register for 1.3.1.
    hba.vs = 0x00010301;
    addPort(0, kAhciSigAta, linkAt(3));
    addPort(1, kAhciSigAta, linkAt(2));
    addPort(2, kAhciSigAtapi, linkAt(1));
    addPort(3, kAhciSigNone, 0);
    // The port reports a link speed but no signature, unlike port 3, whose status is all zero.
    // Port 4 is missing from the mask, so the port numbers have a gap.
    addPort(5, kAhciSigNone, 1 | 1u << kAhciSpdShift);
    DriveRecord& m = addDrive(0, 0, kDrvOsNone);
    // The two disks are divided the other way round, OS 1 first here and OS 2 first on the GPT
    // disk, so a listing that mixed up the drives would show. The remaining partitions belong to
    // nobody.
    assign(m, 0, 1);
    assign(m, 1, 2);
    assign(m, 101, 2);  // logical: not listed
    readTable(m, mbr);
    DriveRecord& g = addDrive(1, 1, kDrvOsNone);
    assign(g, 0, 2);
    assign(g, 1, 1);
    readTable(g, gpt);
    DriveRecord& cd = addDrive(2, 2, 2);
    cd.optical = 1;

    const std::string log = listing();
    const std::string golden = sourceRoot() + "/tests/unit/storage/fixtures/storage_listing.txt";
    // With this variable set the golden file is rewritten from the current output before it is
    // read, so the comparison then passes by construction and the new file has to be checked by
    // eye.
    if (getenv("QV_UPDATE_GOLDEN") != nullptr) std::ofstream(golden, std::ios::binary) << log;
    std::ifstream in(golden, std::ios::binary);
    const std::vector<std::string> expected = linesOf(std::string(std::istreambuf_iterator<char>(in), {}));
    const std::vector<std::string> got = linesOf(log);
    ASSERT_FALSE(expected.empty()) << golden;
    // Runs to the end of the longer text, so that missing and surplus lines are each reported with
    // their number.
    for (size_t i = 0; i < expected.size() || i < got.size(); ++i)
        EXPECT_EQ(i < got.size() ? got[i] : "<missing>", i < expected.size() ? expected[i] : "<extra>")
            << "line " << i + 1;
    EXPECT_NE(rec.flags & kPciFlagListed, 0u);

    // The controller is now flagged as listed, which silences the second call.
    EXPECT_EQ(listing(), "");
}

TEST_F(StorageListing, ARawDriveListsItsOwnerAndNoPartitions) {
    addPort(0, kAhciSigAta, linkAt(1));
    DriveRecord& raw = addDrive(0, 0, 1);
    raw.rawAccess = 1;
    // An assignment is present on purpose: raw access must win over it, and no partition table may
    // be printed.
    assign(raw, 0, 1);
    const std::string log = listing();
    EXPECT_NE(log.find("  Port 0: ATA Disk Drive (QV MBR DISK) - Write Cache: enabled - Link Speed: GEN1\n"
                       "    Raw disk access for OS1\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Partition |"), std::string::npos) << log;
}

// A configured drive whose device was never bound is listed as unassigned,
// without a model.
TEST_F(StorageListing, AnUnboundDriveIsListedWithoutAssignment) {
    addPort(4, kAhciSigAta, linkAt(2));
    DriveRecord& d = addDrive(0, 4, 1);
    // The owner stays set, so the missing device alone must turn the line into "No Drive
    // assignment". The model disappears too, as it comes from the device's IDENTIFY data.
    d.ataDevice = nullptr;
    EXPECT_EQ(listing(),
              "AHCI V1.30 controller (0/31/2) (Vendor:0x8086 Device:0x2922):\n"
              "  Port 4: ATA Disk Drive - Link Speed: GEN2\n"
              "    No Drive assignment for port 4.\n");
}

TEST_F(StorageListing, NvmeControllersGoToTheNvmeListingAndOthersPrintNothing) {
    // Class 01, subclass 08, interface 02 is NVMe. Two calls must hand the controller over once,
    // which shows that the listed flag covers this path too.
    rec.setCfg32(8, 0x01080201);
    drvPrintDriveTable(&rec);
    drvPrintDriveTable(&rec);
    EXPECT_EQ(gNvmeListed, std::vector<PciDevice*>{&rec});

    PciDevice other = rec;
    // The copy was taken after the listing and carries the flag, which would suppress the output
    // for the wrong reason.
    other.flags = 0;
    other.setCfg32(8, 0x01010000);  // IDE
    sim().clearPortLog();
    drvPrintDriveTable(&other);
    EXPECT_EQ(serialText(), "");
    EXPECT_EQ(other.flags & kPciFlagListed, 0u);

    // Without the NVMe driver the controller stays unlisted.
    drvSetListingHooks(nullptr);
    PciDevice nvme = other;
    nvme.setCfg32(8, 0x01080200);
    drvPrintDriveTable(&nvme);
    EXPECT_EQ(nvme.flags & kPciFlagListed, 0u);
}

TEST_F(StorageListing, AControllerBehindAnIoIndexPortIsReadThroughIt) {
    constexpr u16 kIndex = 0xC040;
    // The fake's registers become reachable by writing an offset to the index port and using the
    // data port 4 above it.
    hba.attachIndexData(kIndex, kIndex + 4);
    // Bit 0 of a BAR marks I/O space. The listing must recognise it and still produce the same
    // kind of text as over memory-mapped registers.
    rec.barValue[5] = kIndex | 1;  // an I/O BAR
    addPort(0, kAhciSigAtapi, linkAt(1));
    EXPECT_EQ(listing(),
              "AHCI V1.30 controller (0/31/2) (Vendor:0x8086 Device:0x2922):\n"
              "  Port 0: ATAPI Drive    - Link Speed: GEN1\n"
              "    No Drive assignment for port 0.\n");
}

}  // namespace
