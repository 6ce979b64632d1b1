// Partition tables of disk images that sfdisk and sgdisk build: MBRs with
// logical partitions, GPTs, hybrid and broken tables, classified, numbered
// and checked against the assignment; and each OS's view of a shared disk,
// dumped through the read filter and checked by the tools themselves.
#include "storage/partition_table.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "kernel/digest.h"
#include "kernel/partition.h"
#include "resources/pci_devices.h"
#include "tests/unit/kernel/log_capture.h"

namespace {

constexpr u64 kImageSectors = 32768;  // 16 MB
constexpr u32 kSector = 512;

// The tools live in /usr/sbin, which a user's PATH may lack.
const char* const kPath = "PATH=\"$PATH:/usr/sbin:/sbin\" ";

// The shell's exit status is the answer: "command -v" gives 0 only if the tool is found on the
// PATH, here with the sbin directories added behind the user's own.
bool haveTool(const char* tool) {
    return std::system((std::string(kPath) + "command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

bool haveTools() { return haveTool("sfdisk") && haveTool("sgdisk"); }

// A skip must stand in the test's own body to end it.
#define REQUIRE_PARTITION_TOOLS() \
    if (!haveTools()) GTEST_SKIP() << "sfdisk or sgdisk not available (Debian packages fdisk and gdisk)"

// Standard error is merged into the text and the exit status is dropped, so callers judge a run by
// what it printed. If the pipe cannot be opened the result is empty, which the callers' patterns
// simply do not match.
std::string capture(const std::string& command) {
    std::string out;
    FILE* pipe = popen((std::string(kPath) + command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[512];
    while (fgets(buffer, sizeof(buffer), pipe) != nullptr) out += buffer;
    pclose(pipe);
    return out;
}

// A disk image file in a directory of its own.
class Image {
public:
    // mkdtemp() replaces the X's in place, which is why the pattern is a writable array and not a
    // string literal. The directory lives as long as the object; the destructor removes it with
    // everything in it.
    Image() {
        char pattern[] = "/tmp/qv_parttab_XXXXXX";
        dir_ = mkdtemp(pattern);
        // The file name matters to sfdiskDump(): sfdisk names partition 5 of this file
        // ".../disk.img5", and the pattern there looks for "img" followed by the number.
        path_ = dir_ + "/disk.img";
    }
    ~Image() { std::system(("rm -rf '" + dir_ + "'").c_str()); }
    const std::string& path() const { return path_; }
    // The old file is removed first because truncate alone would keep the contents, and so the old
    // partition table, of a file that already has this size. The new file is sparse and reads as
    // zeros.
    void create(u64 sectors = kImageSectors) {
        std::system(
            ("rm -f '" + path_ + "' && truncate -s " + std::to_string(sectors * kSector) + " '" + path_ + "'").c_str());
    }
    // The image path is appended as the last argument, so the command must be one that takes its
    // device at the end, as sgdisk does. True means exit status 0; all output is discarded.
    bool run(const std::string& command) {
        return std::system((std::string(kPath) + command + " '" + path_ + "' >/dev/null 2>&1").c_str()) == 0;
    }
    // The script becomes printf's format string inside single quotes. Callers write \\n in C++ so
    // that printf receives \n and makes the line break; a quote or a percent sign in the script
    // would be taken by the shell or by printf.
    bool sfdisk(const std::string& script) {
        return std::system(
                   ("printf '" + script + "' | " + kPath + "sfdisk -q '" + path_ + "' >/dev/null 2>&1").c_str()) == 0;
    }
    std::vector<u8> load() const {
        std::ifstream in(path_, std::ios::binary);
        return std::vector<u8>(std::istreambuf_iterator<char>(in), {});
    }
    void save(const std::vector<u8>& bytes) const {
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

private:
    std::string dir_, path_;
};

// Context of readImage(). The pointer is to the vector object, not to its data, so a test may
// replace or edit the contents up to the moment of reading. The counter also counts refused reads.
struct Disk {
    const std::vector<u8>* bytes;
    u32 reads = 0;
};

u32 readImage(void* context, u64 lba, u32 count, void* buffer) {
    auto* disk = static_cast<Disk*>(context);
    ++disk->reads;
    const u64 size = disk->bytes->size() / kSector;
    // The length is compared with what is left behind lba, so that no sum can overflow. With 32768
    // sectors, lba 32767 and count 2, one sector is left and the read fails with 1; 0 means
    // success.
    if (lba >= size || count > size - lba) return 1;
    memcpy(buffer, disk->bytes->data() + lba * kSector, static_cast<size_t>(count) * kSector);
    return 0;
}

// Both helpers point straight into the image, so writing through them edits the disk. The pointers
// die when the vector is reassigned, as gptImage() and mbrImage() do.
GptHeader* header(std::vector<u8>& img, u64 lba) { return reinterpret_cast<GptHeader*>(img.data() + lba * kSector); }
MbrSector* mbr(std::vector<u8>& img, u64 lba = 0) { return reinterpret_cast<MbrSector*>(img.data() + lba * kSector); }

// Applies an edit to both GPT headers (and, before it, to the entry arrays)
// and seals them again with correct CRCs, as a tool would have written them.
void regpt(std::vector<u8>& img, const std::function<void(GptHeader&)>& editHeader,
           const std::function<void(GptEntry*)>& editEntries = nullptr) {
    // Fetched before the loop, because the edit of the primary header could change the field that
    // leads to the backup.
    const u64 backup = header(img, 1)->alternateLba;
    for (u64 lba : {u64{1}, backup}) {
        GptHeader* h = header(img, lba);
        // The array is located before the header is edited, so an edit that moves
        // partitionEntryLba would leave the checksum taken over the old place. Each header has its
        // own array, and the entry edit is applied to both.
        auto* entries = reinterpret_cast<GptEntry*>(img.data() + h->partitionEntryLba * kSector);
        if (editEntries) editEntries(entries);
        editHeader(*h);
        // Uses the entry count after the edit but a fixed 128 bytes per entry: 5 entries give a
        // checksum over 640 bytes, and 129 entries one over 16512.
        h->partitionEntryArrayCrc32 = crc32(entries, static_cast<size_t>(h->numberOfPartitionEntries) * 128);
        // The header checksum is defined over the header with this field zero, so it must be
        // cleared before the calculation. It also comes after the array checksum, which is itself
        // part of the header.
        h->headerCrc32 = 0;
        // The length is capped at one sector: a HeaderSize of 600 is sealed over 512 bytes.
        h->headerCrc32 = crc32(h, h->headerSize <= 512 ? h->headerSize : 512);
    }
}

struct SfdiskPart {
    u32 number;
    u64 start, size;
    u32 type;
};

// Reads lines such as "disk.img1 : start= 2048, size= 2048, type=83". The numbers are the tool's,
// counted from 1, and the type is parsed as hexadecimal, so "c" becomes 12. This fits MBR types; a
// GPT dump shows GUIDs in that place.
std::vector<SfdiskPart> sfdiskDump(const std::string& path) {
    std::vector<SfdiskPart> parts;
    const std::string text = capture("sfdisk -d '" + path + "'");
    static const std::regex line("img(\\d+) : start= *(\\d+), size= *(\\d+), type=([0-9a-f]+)");
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it)
        parts.push_back({static_cast<u32>(std::stoul((*it)[1])), std::stoull((*it)[2]), std::stoull((*it)[3]),
                         static_cast<u32>(std::stoul((*it)[4], nullptr, 16))});
    return parts;
}

// Three OSes, a controller at 0/31/2 and drive 0 on its port 2.
class PartitionTable : public ::testing::Test {
protected:
    PartitionOs os[3] = {{1, 1, 0, nullptr}, {2, 2, 1, nullptr}, {3, 3, 1, nullptr}};
    PciDevice controller{};
    DriveRecord drive{};
    Image image;
    std::vector<u8> bytes;
    Disk disk{&bytes};

    // Also called by hand, after TearDown(), by tests that run several cases. It rebuilds the
    // drive record and empties the log but leaves the image bytes alone; those are replaced by
    // gptImage() or mbrImage(). The drive is not put into the drive list; a test that looks it up
    // there inserts it itself.
    void SetUp() override {
        resetKernelLog("serial=0x3F8", kLogSinkSerial);
        partitionReset();
        for (PartitionOs& o : os) partitionAddOs(&o);
        drvResetForTests();
        drvViewsResetForTests();
        drive = DriveRecord{};
        disk.reads = 0;
        controller.bus = 0;
        // These values come back in the expected messages: device 31, function 2 on bus 0 read as
        // "controller 0/31/2", and unit 2 as "Port 2".
        controller.device = 31;
        controller.function = 2;
        drive.number = 0;
        drive.kind = kDrvKindAhci;
        drive.unit = 2;
        // With no owner, a partition without an assignment belongs to nobody. Tests that want the
        // rest of the disk to go to one OS set the owner before read().
        drive.owner = kDrvOsNone;
        drive.controller = &controller;
    }
    void TearDown() override {
        // The tables must be released while the record still points to them; the next SetUp()
        // overwrites the record and would lose the pointers.
        drvReleaseTables(&drive);
        drvResetForTests();
        drvViewsResetForTests();
        partitionReset();
    }
    // Stands for a partition section of the configuration, so it must run before read(), which
    // matches these records with the table and checks them. Numbers count from 0 here. The
    // assertion leaves only this helper, not the test that called it.
    void assign(u32 number, u32 osNumber) {
        bool created = false;
        ASSERT_NE(drvFindOrAddPartition(&drive, number, osNumber, &created), nullptr);
    }
    // Capacity 0 stands for the real size of the image; another value pretends a larger disk over
    // the same bytes. The log is cleared first, so serialText() afterwards holds just what this
    // read printed.
    u32 read(u64 capacity = 0, u32 sectorSize = kSector, const u8* identify = nullptr) {
        DrvDiskAccess access{readImage, &disk, capacity != 0 ? capacity : bytes.size() / kSector, sectorSize, identify};
        sim().clearPortLog();
        return drvReadPartitionTableFrom(&drive, &access, true);
    }
    const PartitionAssignment* part(u32 number) const {
        for (const PartitionAssignment* p = drive.partitions; p != nullptr; p = p->next)
            if (p->number == number) return p;
        return nullptr;
    }
    // The whole disk as the OS reads it, sector by sector through the filter.
    std::vector<u8> viewOf(u32 osNumber) {
        // Builds a full-size copy, so the result can be saved as an image and given to sfdisk or
        // sgdisk as if it were the OS's own disk.
        std::vector<u8> out(bytes.size());
        for (u64 lba = 0; lba < bytes.size() / kSector; ++lba) {
            u64 start = 0;
            u32 run = 0;
            const u8* from = bytes.data() + lba * kSector;
            // True means the sector must not come from the disk and is replaced by the substitute;
            // false lets the disk's bytes through. One sector is asked for at a time, so a
            // replaced run can only have length 1.
            if (drvCheckReadAllowed(&drive, osNumber, lba, 1, &start, &run)) {
                EXPECT_EQ(run, 1u) << lba;
                from = drvGetSubstituteSector(&drive, osNumber, lba);
            }
            memcpy(out.data() + lba * kSector, from, kSector);
        }
        return out;
    }
    // The tools' images are made once and copied for each case.
    void gptImage() {
        static std::vector<u8> made;
        // If the tool fails, the assertion returns with the static still empty, and the next call
        // tries again. The partitions made are 2048-4095, 4096-8191 and 8192-12287.
        if (made.empty()) {
            image.create();
            ASSERT_TRUE(
                image.run("sgdisk -o -n 1:2048:4095 -t 1:8300 -n 2:4096:8191 -t 2:0700 -n 3:8192:12287 -t 3:ef00"));
            made = image.load();
        }
        bytes = made;
        // Each test has a new Image directory, so the cached bytes must be written out again
        // before a tool can work on the file.
        image.save(bytes);
    }
    void mbrImage() {
        static std::vector<u8> made;
        // The first four lines fill the four MBR slots, the second being an extended partition at
        // 4096-12287. The two lines without a start therefore become logical partitions inside it,
        // which sfdisk numbers 5 and 6.
        if (made.empty()) {
            image.create();
            ASSERT_TRUE(
                image.sfdisk("label: dos\\nstart=2048, size=2048, type=83\\nstart=4096, size=8192, type=5\\n"
                             "start=12288, size=2048, type=c\\nstart=16384, size=2048, type=7\\n"
                             "size=1024, type=83\\nsize=1024, type=82\\n"));
            made = image.load();
        }
        bytes = made;
        image.save(bytes);
    }
};

TEST_F(PartitionTable, MbrPrimariesAndLogicalsAreNumbered) {
    REQUIRE_PARTITION_TOOLS();
    mbrImage();
    drive.owner = 1;
    assign(2, 2);
    ASSERT_EQ(read(), 0u) << serialText();
    EXPECT_EQ(drive.hasGpt, 0);
    // Sector 0 holds the MBR, so sector 1 is the first usable one; an MBR disk keeps nothing at
    // its end, so the range runs to sector 32767.
    EXPECT_EQ(drive.usableFirst, 1u);
    EXPECT_EQ(drive.usableLast, kImageSectors - 1);
    EXPECT_EQ(drive.primaryHeader, nullptr);
    const std::vector<SfdiskPart> tool = sfdiskDump(image.path());
    ASSERT_EQ(tool.size(), 6u);
    for (const SfdiskPart& t : tool) {
        SCOPED_TRACE(t.number);
        // The tool counts from 1 and starts logical partitions at 5. Its 1 to 4 become 0 to 3, its
        // 5 becomes kPartFirstLogical and its 6 the number after that.
        const u32 number = t.number <= 4 ? t.number - 1 : kPartFirstLogical + t.number - 5;
        const PartitionAssignment* p = part(number);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->firstLba, t.start);
        // The last LBA is inclusive: start 2048 and size 2048 end at 4095.
        EXPECT_EQ(p->lastLba, t.start + t.size - 1);
        EXPECT_EQ(p->type, t.type);
        EXPECT_EQ(p->scheme, kPartSchemeMbr);
        // Logical partitions are nobody's; the rest the owner's unless assigned.
        EXPECT_EQ(p->os, t.number > 4 ? kDrvOsNone : number == 2 ? 2u : 1u);
    }
    EXPECT_EQ(drive.partitionCount, 5u);  // partition 2 came from its section
    EXPECT_EQ(drvCountOsViews(1), 1u);
    EXPECT_EQ(drvCountOsViews(2), 1u);
    // The logical partitions are recorded as nobody's, and no view may be built for them.
    EXPECT_EQ(drvCountOsViews(kDrvOsNone), 0u);
    // The extended partition's owner reads the chain in place; the logical
    // partitions grant nothing of their own.
    u64 start = 0;
    u32 run = 0;
    // False means the read goes through unchanged. LBA 8192 lies inside the extended partition
    // 4096-12287, which falls to owner 1.
    EXPECT_FALSE(drvCheckReadAllowed(&drive, 1, 8192, 1, &start, &run));
    EXPECT_TRUE(drvIsRangeAssigned(&drive, 1, part(kPartFirstLogical)->firstLba, part(kPartFirstLogical)->lastLba));
    EXPECT_FALSE(drvIsRangeAssigned(&drive, 2, part(kPartFirstLogical)->firstLba, part(kPartFirstLogical)->firstLba));
}

TEST_F(PartitionTable, GptEntriesAreNumbered) {
    REQUIRE_PARTITION_TOOLS();
    gptImage();
    drive.owner = 3;
    assign(1, 2);
    assign(5, 1);  // an unused entry is nobody's whatever the configuration says
    ASSERT_EQ(read(), 0u) << serialText();
    EXPECT_EQ(drive.hasGpt, 1);
    // The MBR, the header and 128 entries of 128 bytes (32 sectors) take LBA 0 to 33. The backup
    // array and header take the last 33 sectors, so the last usable LBA is 32768 - 34 = 32734.
    EXPECT_EQ(drive.usableFirst, 34u);
    EXPECT_EQ(drive.usableLast, kImageSectors - 34);
    // The table has 128 entries, and two of the records, 1 and 5, already existed through
    // assign().
    EXPECT_EQ(drive.partitionCount, 126u);
    const auto* entries = reinterpret_cast<const GptEntry*>(bytes.data() + 2 * kSector);
    const u32 codes[] = {0x83, 0x07, 0xEF};
    for (u32 i = 0; i < 128; ++i) {
        SCOPED_TRACE(i);
        const PartitionAssignment* p = part(i);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->scheme, kPartSchemeGpt);
        if (i >= 3) {
            EXPECT_EQ(p->os, kDrvOsNone);
            EXPECT_EQ(p->type, 0u);
            continue;
        }
        // Gives 2048, 4096 and 8192 for entries 0, 1 and 2, the starts passed to sgdisk in
        // gptImage().
        EXPECT_EQ(p->firstLba, 2048u * (i == 0 ? 1 : 2 * i));
        EXPECT_EQ(p->lastLba, entries[i].endingLba);
        EXPECT_EQ(p->type, codes[i]);
        EXPECT_EQ(memcmp(p->uniqueGuid, entries[i].uniqueGuid, 16), 0);
        EXPECT_EQ(p->os, i == 1 ? 2u : 3u);
    }
    EXPECT_EQ(part(128), nullptr);
}

TEST_F(PartitionTable, HybridMbrIsReadAsGpt) {
    REQUIRE_PARTITION_TOOLS();
    gptImage();
    // Writes partitions 1 and 2 into the MBR beside the protective entry. The tool changes only
    // the file, hence the reload into memory after it.
    ASSERT_TRUE(image.run("sgdisk -h 1:2"));
    bytes = image.load();
    std::vector<u8> types;
    // The types are collected and searched because the protective entry need not stand in a
    // particular slot.
    for (const MbrEntry& e : mbr(bytes)->entries) types.push_back(e.type);
    ASSERT_NE(std::find(types.begin(), types.end(), kMbrTypeGptProtective), types.end());
    ASSERT_NE(std::find(types.begin(), types.end(), 0x83), types.end());  // hybrid: partition 1 in the MBR too
    drive.owner = 1;
    ASSERT_EQ(read(), 0u) << serialText();
    EXPECT_EQ(drive.hasGpt, 1);
    // The view lists no MBR partition beside the protective one.
    const auto* view = reinterpret_cast<const MbrSector*>(drvGetSubstituteSector(&drive, 1, 0));
    EXPECT_EQ(view->entries[0].type, kMbrTypeGptProtective);
    for (u32 i = 1; i < 4; ++i) EXPECT_EQ(view->entries[i].type, 0) << i;
}

// One way to spoil a sound image, with the text expected after the drive's name in the log.
struct Refusal {
    const char* name;
    bool gpt;  // built from the GPT image, else from the MBR image
    std::function<void(std::vector<u8>&)> damage;
    const char* message;
    bool classification = true;  // refused as a whole table, with the closing line
};

TEST_F(PartitionTable, UnsoundTablesAreRefused) {
    REQUIRE_PARTITION_TOOLS();
    const char* kNoGpt = "contains a protective MBR but no GPT.";
    // Cases that go through regpt() carry correct checksums, so the changed field alone must cause
    // the refusal. The one for the array checksum flips a bit without resealing: byte 200 of the
    // array lies in entry 1. Several cases touch only the backup, which shows that a sound primary
    // GPT is not enough.
    const Refusal cases[] = {
        {"GPT without the MBR signature", true, [](std::vector<u8>& d) { mbr(d)->signature = 0; },
         "does not contain a valid protective MBR."},
        {"GPT without a protective entry", true, [](std::vector<u8>& d) { mbr(d)->entries[0].type = 0x83; },
         "contains a hybrid MBR/GPT."},
        {"no MBR signature and no GPT", false, [](std::vector<u8>& d) { mbr(d)->signature = 0; },
         "does not contain a valid MBR."},
        {"protective MBR without a GPT", true, [](std::vector<u8>& d) { memset(d.data() + kSector, 0, kSector); },
         kNoGpt},
        {"256-byte entries", true,
         [](std::vector<u8>& d) { regpt(d, [](GptHeader& h) { h.sizeOfPartitionEntry = 256; }); }, kNoGpt},
        {"oversized HeaderSize", true, [](std::vector<u8>& d) { regpt(d, [](GptHeader& h) { h.headerSize = 600; }); },
         kNoGpt},
        {"HeaderSize below the header", true,
         [](std::vector<u8>& d) { regpt(d, [](GptHeader& h) { h.headerSize = 91; }); }, kNoGpt},
        {"129 entries", true,
         [](std::vector<u8>& d) { regpt(d, [](GptHeader& h) { h.numberOfPartitionEntries = 129; }); }, kNoGpt},
        {"entry array CRC wrong", true, [](std::vector<u8>& d) { d[2 * kSector + 200] ^= 1; }, kNoGpt},
        {"usable range over the primary array", true,
         [](std::vector<u8>& d) { regpt(d, [](GptHeader& h) { h.firstUsableLba = 20; }); }, kNoGpt},
        {"usable range past the disk", true,
         [](std::vector<u8>& d) { regpt(d, [](GptHeader& h) { h.lastUsableLba = kImageSectors; }); }, kNoGpt},
        {"entry array past the disk", true,
         [](std::vector<u8>& d) {
             const u64 backup = header(d, 1)->alternateLba;
             GptHeader* h = header(d, backup);
             // Chosen so that adding the array's 32 sectors wraps around 64 bits: 2^64 - 3 + 32
             // gives 29, which would look like a place on the disk. The header is resealed so that
             // its checksum does not give the refusal away first.
             h->partitionEntryLba = ~0ull - 2;
             h->headerCrc32 = 0;
             h->headerCrc32 = crc32(h, h->headerSize);
         },
         kNoGpt},
        {"backup header elsewhere", true,
         [](std::vector<u8>& d) { memset(d.data() + (kImageSectors - 1) * kSector, 0, kSector); }, kNoGpt},
        {"EBR chain back to itself", false,
         [](std::vector<u8>& d) {
             // The second EBR links to itself.
             const u32 link = mbr(d, 4096)->entries[1].startLba;
             // Links in the chain count from the start of the extended partition, here 4096.
             // Copying the first EBR's link entry into the second therefore makes the second point
             // to its own sector.
             MbrSector* second = mbr(d, 4096 + link);
             // Confirms that the link really led to an EBR before it is overwritten.
             ASSERT_EQ(second->signature, kMbrSignature);
             second->entries[1] = mbr(d, 4096)->entries[1];
         },
         "has an extended partition chain that loops.", false},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a fresh drive record and an empty log; records left from the case before
        // would change the outcome.
        TearDown();
        SetUp();
        if (c.gpt) gptImage();
        else mbrImage();
        c.damage(bytes);
        drive.owner = 1;
        EXPECT_EQ(read(), kErrDrvStorage);
        std::string log = std::string("Drive on Port 2 of controller 0/31/2 ") + c.message + "\n";
        // The chain case has no closing line, because there the table was recognised as an MBR and
        // failed only while its logical partitions were followed.
        if (c.classification) log += "Drive on Port 2 of controller 0/31/2 contains no valid partition table.\n";
        EXPECT_EQ(serialText(), log);
        // A refused table must leave no view behind for any OS.
        EXPECT_EQ(drvGetViewList(), nullptr);
    }
}

TEST_F(PartitionTable, EntryCountNotAMultipleOfFour) {
    REQUIRE_PARTITION_TOOLS();
    gptImage();
    regpt(
        bytes, [](GptHeader& h) { h.numberOfPartitionEntries = 5; },
        [](GptEntry* e) {
            // The copy must come before entry 2 is cleared. Entry 4 begins at byte 512 of the
            // array, which is the start of LBA 3, and the cleared entry leaves a gap in the
            // numbering.
            e[4] = e[2];  // a fifth entry in the second sector of the array
            e[4].startingLba = 12288;
            e[4].endingLba = 14335;
            e[4].uniqueGuid[0] ^= 1;
            memset(&e[2], 0, sizeof(GptEntry));
        });
    drive.owner = 1;
    ASSERT_EQ(read(), 0u) << serialText();
    EXPECT_EQ(drive.partitionCount, 5u);
    EXPECT_EQ(part(4)->firstLba, 12288u);
    EXPECT_EQ(part(2)->os, kDrvOsNone);
    EXPECT_EQ(part(5), nullptr);
    // The view's second array sector holds entry 4, then zeros.
    const u8* second = drvGetSubstituteSector(&drive, 1, 3);
    EXPECT_EQ(memcmp(second, bytes.data() + 3 * kSector, kGptEntrySize), 0);
    for (u32 i = kGptEntrySize; i < kSector; ++i) ASSERT_EQ(second[i], 0) << i;
    const auto* h = reinterpret_cast<const GptHeader*>(drvGetSubstituteSector(&drive, 1, 1));
    // Reads 640 bytes from the pointer returned for LBA 2, so the view's array must be contiguous
    // in memory beyond a single sector.
    EXPECT_EQ(h->partitionEntryArrayCrc32, crc32(drvGetSubstituteSector(&drive, 1, 2), 5 * kGptEntrySize));
}

struct AssignmentCase {
    const char* name;
    bool gpt;
    std::function<void(std::vector<u8>&)> edit;
    std::vector<std::pair<u32, u32>> partitions;  // number, OS
    const char* log;
};

TEST_F(PartitionTable, AssignmentIsChecked) {
    REQUIRE_PARTITION_TOOLS();
    // The edited numbers give the ranges in the messages. Slot 2 moved to 4000 covers 4000-6047
    // and meets OS1's 2048-4095. A count of 0xFFFFFFFF from 16384 ends at 4294983678, which needs
    // more than 32 bits. Entry start 20 falls into the primary array at LBA 2-33.
    const AssignmentCase cases[] = {
        {"partitions of two OSes overlap",
         false,
         [](std::vector<u8>& d) { mbr(d)->entries[2].startLba = 4000; },
         {{0, 1}, {2, 2}},
         "[/DRIVE/0/PARTITION/0] of OS1 overlaps [/DRIVE/0/PARTITION/2] of OS2.\nPlease check configuration file.\n"},
        {"past the end of the disk",
         false,
         [](std::vector<u8>& d) { mbr(d)->entries[3].sectorCount = 0xFFFFFFFFu; },
         {{3, 2}},
         "[/DRIVE/0/PARTITION/3] assigned to OS2 lies past the end of the disk (LBA 16384-4294983678).\n"},
        {"on the MBR",
         false,
         [](std::vector<u8>& d) { mbr(d)->entries[0].startLba = 0; },
         {{0, 1}},
         "[/DRIVE/0/PARTITION/0] assigned to OS1 covers partition-table sectors or lies outside the usable range "
         "(LBA 0-2047).\n"},
        {"ends before it starts",
         true,
         [](std::vector<u8>& d) {
             regpt(
                 d, [](GptHeader&) {}, [](GptEntry* e) { e[1].endingLba = 4000; });
         },
         {{1, 2}},
         "[/DRIVE/0/PARTITION/1] assigned to OS2 ends before it starts (LBA 4096-4000).\n"},
        {"over the primary entry array",
         true,
         [](std::vector<u8>& d) {
             regpt(
                 d, [](GptHeader&) {}, [](GptEntry* e) { e[0].startingLba = 20; });
         },
         {{0, 1}},
         "[/DRIVE/0/PARTITION/0] assigned to OS1 covers partition-table sectors or lies outside the usable range "
         "(LBA 20-4095).\n"},
        {"assigned to an OS that is not configured",
         false,
         [](std::vector<u8>&) {},
         {{0, 7}},
         "[/DRIVE/0/PARTITION/0] assigned to not configured OS7\nPlease check configuration file.\n"},
    };
    for (const AssignmentCase& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        if (c.gpt) gptImage();
        else mbrImage();
        c.edit(bytes);
        // The assignments are made after SetUp() has emptied the record and before read(), which
        // does the checking.
        for (auto [number, osNumber] : c.partitions) assign(number, osNumber);
        EXPECT_EQ(read(), kErrDrvStorage);
        EXPECT_EQ(serialText(), c.log);
    }
}

TEST_F(PartitionTable, OverlapWithinOneOsOrWithNobodyIsAccepted) {
    REQUIRE_PARTITION_TOOLS();
    mbrImage();
    // The moved partition now covers 4000-6047, so it also overlaps the last 96 sectors of
    // partition 0. All of them fall to the same owner, which makes the overlap acceptable.
    mbr(bytes)->entries[2].startLba = 4000;  // into the extended partition, both OS 1's
    drive.owner = 1;
    EXPECT_EQ(read(), 0u) << serialText();
}

TEST_F(PartitionTable, MbrViewsListOnlyTheirOwnSlots) {
    REQUIRE_PARTITION_TOOLS();
    mbrImage();
    assign(0, 1);
    assign(2, 1);
    assign(1, 2);
    assign(3, kDrvOsNone);
    ASSERT_EQ(read(), 0u) << serialText();
    const auto* disk0 = reinterpret_cast<const MbrSector*>(bytes.data());
    for (u32 osNumber : {1u, 2u}) {
        SCOPED_TRACE(osNumber);
        const auto* view = reinterpret_cast<const MbrSector*>(drvGetSubstituteSector(&drive, osNumber, 0));
        EXPECT_EQ(memcmp(view->bootCode, disk0->bootCode, sizeof(view->bootCode)), 0);
        EXPECT_EQ(view->signature, kMbrSignature);
        for (u32 i = 0; i < 4; ++i) {
            // An entry stays in its original slot and the others are zeroed, so partitions keep
            // their numbers: OS 1 sees 1 and 3, not 1 and 2.
            const bool own = (osNumber == 1 && (i == 0 || i == 2)) || (osNumber == 2 && i == 1);
            const MbrEntry empty{};
            EXPECT_EQ(memcmp(&view->entries[i], own ? &disk0->entries[i] : &empty, sizeof(MbrEntry)), 0) << i;
        }
        // What the tool reads of the OS's disk.
        Image dump;
        dump.save(viewOf(osNumber));
        std::vector<u32> listed;
        for (const SfdiskPart& p : sfdiskDump(dump.path())) listed.push_back(p.number);
        // OS 2's extended partition brings its logical partitions along.
        EXPECT_EQ(listed, osNumber == 1 ? std::vector<u32>({1, 3}) : std::vector<u32>({2, 5, 6}));
    }
    // No view for OS 3, whose reads are zeros.
    EXPECT_EQ(drvFindView(&drive, 3), nullptr);
    const u8 zeros[kSector] = {};
    // Even the MBR reads as zeros, without a signature, so an OS with no partition here sees a
    // blank disk.
    EXPECT_EQ(memcmp(drvGetSubstituteSector(&drive, 3, 0), zeros, kSector), 0);
}

TEST_F(PartitionTable, GptViewsPassTheToolsCheck) {
    REQUIRE_PARTITION_TOOLS();
    gptImage();
    assign(0, 1);
    assign(2, 1);
    assign(1, 2);
    ASSERT_EQ(read(), 0u) << serialText();
    // Matches the rows of sgdisk's partition table by number, start and end; the header row has no
    // digits there and is passed over.
    static const std::regex row("\\n +(\\d+) +(\\d+) +(\\d+) ");
    for (u32 osNumber : {1u, 2u}) {
        SCOPED_TRACE(osNumber);
        const OsDriveView* view = drvFindView(&drive, osNumber);
        ASSERT_NE(view, nullptr);
        // Both headers describe the one entry array that the view holds, so the same array
        // checksum must stand in each.
        for (const u8* h : {view->primaryHeader, view->backupHeader}) {
            const auto* g = reinterpret_cast<const GptHeader*>(h);
            EXPECT_EQ(g->partitionEntryArrayCrc32, crc32(view->entries, 128 * kGptEntrySize));
            GptHeader copy;
            memcpy(&copy, g, sizeof(copy));
            // The stored checksum was made with this field zero, so it is cleared in a copy; the
            // view itself is read-only here.
            copy.headerCrc32 = 0;
            EXPECT_EQ(g->headerCrc32, crc32(&copy, g->headerSize));
        }
        Image dump;
        dump.save(viewOf(osNumber));
        // The tool judges the whole view independently: it reads both headers and both arrays from
        // the dump and must find them consistent.
        const std::string verify = capture("sgdisk -v '" + dump.path() + "'");
        EXPECT_NE(verify.find("No problems found."), std::string::npos) << verify;
        const std::string listing = capture("sgdisk -p '" + dump.path() + "'");
        std::vector<u32> listed;
        for (std::sregex_iterator it(listing.begin(), listing.end(), row), end; it != end; ++it)
            listed.push_back(static_cast<u32>(std::stoul((*it)[1])));
        EXPECT_EQ(listed, osNumber == 1 ? std::vector<u32>({1, 3}) : std::vector<u32>({2})) << listing;
    }
}

TEST_F(PartitionTable, HugeDiskGetsAFullProtectiveEntry) {
    REQUIRE_PARTITION_TOOLS();
    gptImage();
    drive.owner = 1;
    // One less than this capacity is 2^32 + 99, too much for the 32-bit sector count of an MBR
    // entry, which must then hold its maximum. The backup header stays at sector 32767, so it is
    // found through the primary and need not be the disk's last sector.
    const u64 huge = (1ull << 32) + 100;
    ASSERT_EQ(read(huge), 0u) << serialText();
    const auto* view = reinterpret_cast<const MbrSector*>(drvGetSubstituteSector(&drive, 1, 0));
    EXPECT_EQ(view->entries[0].startLba, 1u);
    EXPECT_EQ(view->entries[0].sectorCount, 0xFFFFFFFFu);
    TearDown();
    SetUp();
    gptImage();
    drive.owner = 1;
    ASSERT_EQ(read(), 0u);
    view = reinterpret_cast<const MbrSector*>(drvGetSubstituteSector(&drive, 1, 0));
    // At the image's real size the entry covers everything behind the MBR: 32768 - 1 = 32767
    // sectors.
    EXPECT_EQ(view->entries[0].sectorCount, kImageSectors - 1);
}

TEST_F(PartitionTable, OtherSectorSizesAreRefused) {
    bytes.assign(64 * kSector, 0);
    EXPECT_EQ(read(0, 4096), kErrDrvStorage);
    // The sector size is checked before anything is read from the disk.
    EXPECT_EQ(disk.reads, 0u);
    EXPECT_EQ(serialText(),
              "Drive on Port 2 of controller 0/31/2 has 4096-byte sectors; only 512-byte sectors are supported.\n");
}

u32 adjustCalls = 0;
// Puts the OS number into byte 0, which shows whom a copy was made for, while the counter shows
// how often the adjustment ran.
void adjust(u8* identify, u32 osNumber) {
    ++adjustCalls;
    identify[0] = static_cast<u8>(osNumber);
}

TEST_F(PartitionTable, EachOsGetsItsIdentifyCopyAdjustedOnce) {
    REQUIRE_PARTITION_TOOLS();
    mbrImage();
    assign(0, 1);
    assign(1, 2);
    u8 identify[kSector] = {};
    // LBA28 count 0x00011234: word 60 low half, word 61 high half.
    identify[2 * 60] = 0x34;
    identify[2 * 60 + 1] = 0x12;
    identify[2 * 61] = 0x01;
    // A marker away from the byte that adjust() changes, to prove that the rest of the data is
    // carried over into the copies.
    identify[10] = 0xAB;
    EXPECT_EQ(drvCapacityFromIdentify(identify), 0x00011234u);
    ASSERT_EQ(read(0, kSector, identify), 0u) << serialText();
    u8 device = 0;
    // Any distinct address will do as the device, since it only serves to find the drive. The
    // drive must also be inserted, because drvGetOsIdentify() is given the device and not the
    // record.
    drive.ataDevice = reinterpret_cast<AtaDev*>(&device);
    drvInsert(&drive);
    adjustCalls = 0;
    // Set after the table was read, so the adjustment has to happen when an OS first asks for its
    // copy. Asking again returns the same pointer: three successful requests, two calls.
    drvSetIdentifyAdjuster(adjust);
    u8* copy1 = drvGetOsIdentify(drive.ataDevice, 1);
    ASSERT_NE(copy1, nullptr);
    EXPECT_EQ(copy1[0], 1);
    EXPECT_EQ(copy1[10], 0xAB);
    EXPECT_EQ(drvGetOsIdentify(drive.ataDevice, 1), copy1);
    u8* copy2 = drvGetOsIdentify(drive.ataDevice, 2);
    ASSERT_NE(copy2, nullptr);
    EXPECT_NE(copy2, copy1);
    EXPECT_EQ(copy2[0], 2);
    EXPECT_EQ(adjustCalls, 2u);
    EXPECT_EQ(drvGetOsIdentify(drive.ataDevice, 3), nullptr);
    EXPECT_EQ(drvFindOsDrive(2, 0), &drive);
    EXPECT_EQ(drvFindOsDrive(3, 0), nullptr);

    // 48-bit addressing enabled: words 100-103.
    u8 lba48[kSector] = {};
    // Word 86 starts at byte 172, so its bit 10 is bit 2 of byte 173. Word 100 holds the lowest 16
    // bits of the count and word 102 bits 32 to 47, which gives 2 * 2^32 + 1.
    lba48[2 * 86 + 1] = 0x04;  // word 86 bit 10
    lba48[2 * 100] = 0x01;
    lba48[2 * 102] = 0x02;  // 2^33 + 1
    EXPECT_EQ(drvCapacityFromIdentify(lba48), (2ull << 32) + 1);
}

u32 traceSearches = 0;
// Checks the order inside the read: the partition records must exist by the time the search is
// called.
void countTraceSearch(DriveRecord* d) {
    ++traceSearches;
    EXPECT_NE(d->partitions, nullptr);
}

TEST_F(PartitionTable, RawDriveGetsOnlyItsOwnersView) {
    REQUIRE_PARTITION_TOOLS();
    gptImage();
    drive.owner = 2;
    drive.rawAccess = 1;
    traceSearches = 0;
    drvSetTraceFileSearch(countTraceSearch);
    ASSERT_EQ(read(), 0u) << serialText();
    EXPECT_EQ(traceSearches, 1u);  // the trace file may lie on a raw drive too
    EXPECT_EQ(drvCountOsViews(2), 1u);
    // The single view counted for OS 2 is also the only one in the list.
    EXPECT_EQ(drvGetViewList()->next, nullptr);
}

TEST(PartitionTypes, NamesAndCodes) {
    EXPECT_STREQ(mbrTypeName(0x83), "Linux Native");
    EXPECT_STREQ(mbrTypeName(0xEE), "EFI Prot. Partition");
    EXPECT_STREQ(mbrTypeName(0x42), " ");
    EXPECT_TRUE(mbrTypeIsHidden(0x17));
    EXPECT_FALSE(mbrTypeIsHidden(0x07));
    Uuid esp{}, odd{};
    ASSERT_TRUE(uuidParse("C12A7328-F81F-11D2-BA4B-00A0C93EC93B", &esp));
    // Differs from the EFI System GUID in the last digit alone, so a match on part of the GUID
    // would be noticed. Unknown types give code 0xFF.
    ASSERT_TRUE(uuidParse("C12A7328-F81F-11D2-BA4B-00A0C93EC93C", &odd));
    EXPECT_EQ(gptTypeCode(reinterpret_cast<const u8*>(&esp)), 0xEFu);
    EXPECT_STREQ(gptTypeName(reinterpret_cast<const u8*>(&esp)), "EFI System");
    EXPECT_EQ(gptTypeCode(reinterpret_cast<const u8*>(&odd)), 0xFFu);
    EXPECT_STREQ(gptTypeName(reinterpret_cast<const u8*>(&odd)), "Unknown");
    GptEntry e{};
    EXPECT_FALSE(gptEntryUsed(&e));
    // The parsed Uuid is copied as it is, so uuidParse() must deliver the byte order that the
    // table uses on disk. An entry counts as used only with both a type and a starting LBA other
    // than 0.
    memcpy(e.typeGuid, &esp, 16);
    EXPECT_FALSE(gptEntryUsed(&e));  // starting LBA 0
    e.startingLba = 34;
    EXPECT_TRUE(gptEntryUsed(&e));
}

}  // namespace
