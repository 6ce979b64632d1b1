// The FAT volume layer and file system against volumes that mformat and
// mcopy build inside a partition of a disk image (mtools), read back with
// mtype and checked with fsck.fat (dosfstools); the cluster-count
// boundaries and the refusals on boot sectors written by the test.
#include "storage/fat_fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "storage/drive_config.h"
#include "storage/fat_name.h"
#include "storage/fat_volume.h"
#include "storage/trace_file.h"
#include "kernel/cmdline.h"
#include "kernel/trace.h"
#include "tests/unit/kernel/log_capture.h"

namespace {

constexpr u64 kPartFirst = 64;  // the volume starts at this LBA of the disk
// The system directories are included because tools such as fsck.fat may be installed there. The
// trailing space is needed, as a command is appended directly.
const std::string kPath = "PATH=/usr/sbin:/sbin:/usr/bin:/bin ";

bool haveTool(const char* name) { return system((kPath + "command -v " + name + " >/dev/null 2>&1").c_str()) == 0; }

// Returns the standard output alone. The exit status is dropped, so a command that prints nothing
// and one that cannot be started both give an empty string.
std::string capture(const std::string& command) {
    std::string out;
    FILE* p = popen((kPath + command).c_str(), "r");
    if (p == nullptr) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    pclose(p);
    return out;
}

// The disk behind the sector seam: an image file, or bytes in memory.
struct Disk {
    // A negative value selects the bytes in memory; attach() opens the image and so switches
    // diskIo to the file.
    int fd = -1;
    std::vector<u8> bytes;
    std::vector<u64> lbas;  // first LBA of every transfer
};
Disk gDisk;

// The LBA counts from the start of the disk, so the partition offset must already have been added.
// A transfer that is not complete counts as failed, in memory as well as in the file.
bool diskIo(DriveRecord*, u64 lba, u32 count, void* buffer, bool write) {
    // Recorded before the range check, so the list shows whether a transfer reached this function
    // at all, even one that then fails.
    gDisk.lbas.push_back(lba);
    size_t length = static_cast<size_t>(count) * kFatSectorSize;
    off_t at = static_cast<off_t>(lba * kFatSectorSize);
    if (gDisk.fd < 0) {
        if (at + length > gDisk.bytes.size()) return false;
        if (write) memcpy(gDisk.bytes.data() + at, buffer, length);
        else memcpy(buffer, gDisk.bytes.data() + at, length);
        return true;
    }
    ssize_t n = write ? pwrite(gDisk.fd, buffer, length, at) : pread(gDisk.fd, buffer, length, at);
    return n == static_cast<ssize_t>(length);
}

// The mtools configuration: names in code page 932.
std::string mtoolsPrefix(const std::string& dir) { return "MTOOLSRC=" + dir + "/mtoolsrc LC_ALL=C.UTF-8 "; }

// Tests built on the tools follow one path: format() and put() prepare the image, attach() mounts
// it, the code under test changes it, and type() and fsckAccepts() judge the result from outside.
// The tools read the image file directly, so a file must be synced or closed before they look.
class FatTest : public ::testing::Test {
protected:
    void SetUp() override {
        resetKernelLog("serial=0x3F8", kLogSinkSerial);
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // literal.
        char templ[] = "/tmp/qv_fat_XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir_ = templ;
        FILE* rc = fopen((dir_ + "/mtoolsrc").c_str(), "w");
        ASSERT_NE(rc, nullptr);
        fputs("DEFAULT_CODEPAGE=932\nMTOOLS_NO_VFAT=0\n", rc);
        fclose(rc);
        image_ = dir_ + "/disk.img";
        // Back to the memory mode with no bytes, in which transfers of sectors fail until a test
        // supplies an image.
        gDisk = Disk{};
        fatSetSectorIo(diskIo);
    }
    // The file system is unregistered first, then its partition is detached, then the sector
    // function goes, and the image is closed last. No layer is thus left standing on one already
    // removed. Some tests call this before a fresh SetUp, one for each of their cases.
    void TearDown() override {
        fatRegisterVolume(nullptr, "0:", 0);
        fatDetachVolume(&partition_);
        fatSetSectorIo(nullptr);
        if (gDisk.fd >= 0) close(gDisk.fd);
        gDisk = Disk{};
        system(("rm -rf '" + dir_ + "'").c_str());
    }

    // The mtools notation for a volume inside an image: the file name, "@@" and the byte offset,
    // here 64 * 512 = 32768.
    std::string at() const { return "'" + image_ + "@@" + std::to_string(kPartFirst * kFatSectorSize) + "'"; }
    bool run(const std::string& command) {
        return system((kPath + mtoolsPrefix(dir_) + command + " >/dev/null 2>&1").c_str()) == 0;
    }

    // A volume of the given size formatted by mformat at LBA 64 of the disk.
    bool format(u32 sectors, const std::string& options) {
        // The file holds the sectors in front of the partition as well: 2880 sectors make (64 +
        // 2880) * 512 = 1507328 bytes.
        if (system(("truncate -s " + std::to_string((kPartFirst + sectors) * kFatSectorSize) + " '" + image_ + "'")
                       .c_str()) != 0)
            return false;
        return run("mformat -i " + at() + " -T " + std::to_string(sectors) + " -h 16 -s 32 " + options + " ::");
    }
    bool put(const std::string& local, const std::string& name) {
        return run("mcopy -i " + at() + " '" + local + "' '::" + name + "'");
    }
    // All texts pass through one local file that is overwritten each time. The name in the volume
    // comes from the second mcopy argument and not from that file.
    bool putText(const std::string& name, const std::string& text) {
        std::string local = dir_ + "/content";
        FILE* f = fopen(local.c_str(), "w");
        if (f == nullptr) return false;
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
        return put(local, name);
    }
    std::string type(const std::string& name) {
        return capture(mtoolsPrefix(dir_) + "mtype -i " + at() + " '::" + name + "'");
    }
    // fsck.fat on the volume's own bytes, without repairs.
    bool fsckAccepts() {
        std::string volume = dir_ + "/volume.img";
        // fsck.fat gets a file that starts with the boot sector, so the volume is copied out from
        // LBA 64 on. The image ends with the volume, so no length is needed.
        std::string copy = "dd if='" + image_ + "' of='" + volume + "' bs=512 skip=" + std::to_string(kPartFirst) +
                           " status=none";
        if (system(copy.c_str()) != 0) return false;
        return system((kPath + "fsck.fat -n '" + volume + "' >/dev/null 2>&1").c_str()) == 0;
    }

    // The volume as the hypervisor sees it: partition, slot 0, work area.
    void attach(u32 sectors) {
        // Opened once the tools have prepared the image. From here on sector transfers go to the
        // file.
        gDisk.fd = open(image_.c_str(), O_RDWR);
        ASSERT_GE(gDisk.fd, 0);
        partition_ = {};
        partition_.firstLba = kPartFirst;
        // The last LBA is inclusive: 2880 sectors from 64 end at 2943.
        partition_.lastLba = kPartFirst + sectors - 1;
        ASSERT_EQ(fatAttachVolume(&partition_), 0u);
        // The drive "0:" refers to slot 0, which is why the attach above must return 0. With 1 as
        // the last argument the volume is mounted at once, so its type and layout fields can be
        // read straight away.
        ASSERT_EQ(fatRegisterVolume(&fs_, "0:", 1), kFatOk);
    }

    std::string dir_, image_;
    PartitionAssignment partition_{};
    FatVolume fs_{};
};

bool haveMtools() { return haveTool("mformat") && haveTool("mcopy") && haveTool("mtype") && haveTool("fsck.fat"); }
// A macro because GTEST_SKIP returns from the function it stands in; inside a helper it would not
// end the test.
#define NEED_TOOLS() \
    if (!haveMtools()) GTEST_SKIP() << "mtools or dosfstools not available (Debian packages mtools, dosfstools)"

struct FormatCase {
    const char* name;
    u32 sectors;
    const char* options;
    u8 type;
};
// The number of clusters decides the type, so the sizes are chosen to fall into the three ranges.
// 2880 one-sector clusters stay below 4085, 65536 / 4 gives at most 16384, and 133120 one-sector
// clusters stay above 65525 even after the tables are taken off.
const FormatCase kFormats[] = {
    {"FAT12", 2880, "-c 1", kFatType12},
    {"FAT16", 65536, "-c 4", kFatType16},
    {"FAT32", 133120, "-F -c 1", kFatType32},
};

TEST_F(FatTest, VolumesOfEachTypeMountAndAWrittenTruncatedFileReadsBackAndPassesTheCheck) {
    NEED_TOOLS();
    for (const FormatCase& c : kFormats) {
        SCOPED_TRACE(c.name);
        // The formats share one test, so the fixture is taken down and built again to give each
        // its own directory and image.
        TearDown();
        SetUp();
        ASSERT_TRUE(format(c.sectors, c.options));
        ASSERT_TRUE(putText("trace.txt", std::string(1500, 'x')));
        attach(c.sectors);
        EXPECT_EQ(fs_.type, c.type);

        FatFile file{};
        ASSERT_EQ(fatOpen(&file, "0:TRACE.TXT", kFatWrite), kFatOk);
        ASSERT_EQ(fatSeek(&file, 0), kFatOk);
        // Truncation cuts at the current position. After the seek to 0 it drops the 1500 old bytes
        // before the new text is written.
        ASSERT_EQ(fatTruncate(&file), kFatOk);
        std::string text;
        // At least 5000 bytes, so the text spans several clusters with both cluster sizes in use,
        // 512 and 2048 bytes.
        for (int i = 0; text.size() < 5000; ++i) text += "line " + std::to_string(i) + " of the log\n";
        u32 written = 0;
        ASSERT_EQ(fatWrite(&file, text.data(), static_cast<u32>(text.size()), &written), kFatOk);
        EXPECT_EQ(written, text.size());
        // Brings the data, the directory entry and the tables onto the image while the file stays
        // open, since the next two checks read it from outside.
        ASSERT_EQ(fatSync(&file), kFatOk);
        EXPECT_EQ(type("TRACE.TXT"), text);
        EXPECT_TRUE(fsckAccepts());

        // Cut behind the first cluster's worth of lines; the rest is freed.
        ASSERT_EQ(fatSeek(&file, 1000), kFatOk);
        // At position 1000 a volume with 512-byte clusters keeps two of them and one with
        // 2048-byte clusters keeps one. fsck.fat would object if the rest stayed allocated or the
        // size no longer matched the chain.
        ASSERT_EQ(fatTruncate(&file), kFatOk);
        ASSERT_EQ(fatClose(&file), kFatOk);
        EXPECT_EQ(type("TRACE.TXT"), text.substr(0, 1000));
        EXPECT_TRUE(fsckAccepts());

        // Truncated at 0: no clusters, and the fixed date.
        ASSERT_EQ(fatOpen(&file, "0:/trace.txt", kFatWrite), kFatOk);
        // No seek is needed, because a newly opened file stands at position 0.
        ASSERT_EQ(fatTruncate(&file), kFatOk);
        ASSERT_EQ(fatClose(&file), kFatOk);
        FatDir dir{};
        FatFileInfo info{};
        ASSERT_EQ(fatOpenDir(&dir, "0:/"), kFatOk);
        ASSERT_EQ(fatReadDir(&dir, &info), kFatOk);
        // The file was opened as TRACE.TXT and written several times, yet the name keeps the
        // spelling it was created with.
        EXPECT_STREQ(info.longName, "trace.txt");
        EXPECT_EQ(info.size, 0u);
        EXPECT_EQ(info.date, kFatFixedDate);
        EXPECT_EQ(type("TRACE.TXT"), "");
        EXPECT_TRUE(fsckAccepts());
    }
}

// The data is 2097152 bytes and the whole volume 2880 * 512 = 1474560, so it cannot fit. The write
// still returns kFatOk, and a caller learns of the shortage only by comparing the written count.
// The part that did fit must be intact and its chain valid.
TEST_F(FatTest, AWriteToAFullVolumeEndsEarlyWithSuccess) {
    NEED_TOOLS();
    ASSERT_TRUE(format(2880, "-c 1"));
    ASSERT_TRUE(putText("BIG.BIN", "x"));
    attach(2880);
    FatFile file{};
    ASSERT_EQ(fatOpen(&file, "0:BIG.BIN", kFatWrite), kFatOk);
    std::vector<u8> data(2 * 1024 * 1024, 0x5A);
    u32 written = 0;
    ASSERT_EQ(fatWrite(&file, data.data(), static_cast<u32>(data.size()), &written), kFatOk);
    EXPECT_GT(written, 1000000u);
    EXPECT_LT(written, data.size());
    ASSERT_EQ(fatClose(&file), kFatOk);
    EXPECT_EQ(type("BIG.BIN").size(), written);
    EXPECT_TRUE(fsckAccepts());
}

TEST_F(FatTest, LongAndCodePage932NamesAreFoundWithoutRegardToCase) {
    NEED_TOOLS();
    ASSERT_TRUE(format(65536, "-c 4"));
    ASSERT_TRUE(run("mmd -i " + at() + " '::Sub Dir'"));
    ASSERT_TRUE(putText("Sub Dir/A long file name.txt", "long"));
    ASSERT_TRUE(putText("日本語のファイル名.txt", "japanese"));
    ASSERT_TRUE(putText("KANJI.TXT", "kanji"));
    ASSERT_TRUE(putText("αβγ long name.txt", "greek"));
    ASSERT_TRUE(putText("TRACE.TXT", "trace"));
    attach(65536);
    // mtools writes double-byte short names without their trail bytes: the
    // short-name-only entry 漢字.TXT is written here.
    u8 root[512];
    // rootBase counts from the start of the volume, so the partition's first LBA is added to get a
    // position in the image.
    const off_t rootAt = static_cast<off_t>((kPartFirst + fs_.rootBase) * 512);
    ASSERT_EQ(pread(gDisk.fd, root, sizeof root, rootAt), 512);
    u8* kanji = static_cast<u8*>(memmem(root, sizeof root, "KANJI   TXT", 11));
    ASSERT_NE(kanji, nullptr);
    // Overwrites the fixed 11-byte name field: four bytes for the two characters, four spaces,
    // then the extension. This works because KANJI.TXT has no long name. Long-name entries carry a
    // checksum of the short name and would stop matching it.
    memcpy(kanji, "\x8a\xbf\x8e\x9a    TXT", 11);
    ASSERT_EQ(pwrite(gDisk.fd, root, sizeof root, rootAt), 512);

    struct NameCase {
        const char* path;
        u32 result;
    };
    // The results depend on where a path fails. A missing last part gives kFatNoFile, while an
    // earlier part that is missing or is a file gives kFatNoPath. Drive 8 lies beyond the eight
    // volumes and is invalid; drive 1 is within them but has no file system registered. Both
    // slashes separate, and "." and ".." are followed.
    const NameCase cases[] = {
        {"0:Sub Dir/A long file name.txt", kFatOk},
        {"0:/SUB DIR\\a LONG file NAME.TXT", kFatOk},
        {"0:\x93\xfa\x96\x7b\x8c\xea\x82\xcc\x83\x74\x83\x40\x83\x43\x83\x8b\x96\xbc.TXT",
         kFatOk},                                              // 日本語のファイル名
        {"0:\x93\xfa\x96\x7b\x8c\xea~1.txt", kFatOk},          // its short name
        {"0:\x8a\xbf\x8e\x9a.txt", kFatOk},                    // 漢字: a short name only
        {"0:\x83\x9f\x83\xa0\x83\xa1 LONG NAME.TXT", kFatOk},  // ΑΒΓ: upper case of αβγ
        {"0:\x83\x9f\x83\xa0\x83\xa1.TXT", kFatNoFile},
        {"0:trace.txt.", kFatOk},  // a trailing dot is dropped
        {"0:TRACE.TXT", kFatOk},
        {"0:./Sub Dir/../TRACE.TXT", kFatOk},
        {"0:TR*CE.TXT", kFatInvalidName},
        {"0:\x93\x20.TXT", kFatInvalidName},  // a lead byte without its trail byte
        {"0:NOPE.TXT", kFatNoFile},
        {"0:NOPE/TRACE.TXT", kFatNoPath},
        {"0:TRACE.TXT/X", kFatNoPath},
        {"0:Sub Dir", kFatNoFile},  // a directory is not a file
        {"8:TRACE.TXT", kFatInvalidDrive},
        {"1:TRACE.TXT", kFatNotEnabled},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.path);
        FatFile file{};
        EXPECT_EQ(fatOpen(&file, c.path, kFatRead), c.result);
    }

    // The listing gives the long names in code page 932.
    FatDir dir{};
    FatFileInfo info{};
    ASSERT_EQ(fatOpenDir(&dir, "0:"), kFatOk);
    std::vector<std::string> names;
    // An empty name marks the end of the directory. The limit of 20 stops the loop should that
    // mark never come. An entry without a long name, such as TRACE.TXT, reports its short name
    // here.
    for (int i = 0; i < 20 && fatReadDir(&dir, &info) == kFatOk && info.longName[0] != 0; ++i)
        names.push_back(info.longName);
    // The names appear in the order in which they were stored, with their own case kept: the Greek
    // one is in small letters although it was found by capitals.
    const std::vector<std::string> expected = {
        "Sub Dir", "\x93\xfa\x96\x7b\x8c\xea\x82\xcc\x83\x74\x83\x40\x83\x43\x83\x8b\x96\xbc.txt",
        "\x8a\xbf\x8e\x9a.TXT", "\x83\xbf\x83\xc0\x83\xc1 long name.txt", "TRACE.TXT"};
    EXPECT_EQ(names, expected);
    EXPECT_EQ(fatCloseDir(&dir), kFatOk);

    // The current directory is where relative paths start.
    ASSERT_EQ(fatChdir("0:sub dir"), kFatOk);
    FatFile file{};
    EXPECT_EQ(fatOpen(&file, "0:a long file name.txt", kFatRead), kFatOk);
    EXPECT_EQ(fatOpen(&file, "0:../trace.txt", kFatRead), kFatOk);
    // A file cannot become the current directory, and the error is the one for a bad path.
    EXPECT_EQ(fatChdir("0:TRACE.TXT"), kFatNoPath);
}

TEST_F(FatTest, PathsAreBoundedByLengthAndDepth) {
    NEED_TOOLS();
    ASSERT_TRUE(format(2880, "-c 1"));
    ASSERT_TRUE(run("mmd -i " + at() + " ::SUB"));
    ASSERT_TRUE(putText("TRACE.TXT", "t"));
    attach(2880);
    FatFile file{};
    std::string deep = "0:";
    // Each round goes into SUB and back, so the path resolves to the root however long it gets.
    // The bound therefore counts the parts as written: 15 rounds and the name make 31 and pass, 17
    // rounds make 35 and fail.
    for (int i = 0; i < 15; ++i) deep += "SUB/../";
    EXPECT_EQ(fatOpen(&file, (deep + "TRACE.TXT").c_str(), kFatRead), kFatOk);  // 31 segments
    for (int i = 0; i < 2; ++i) deep += "SUB/../";
    EXPECT_EQ(fatOpen(&file, (deep + "TRACE.TXT").c_str(), kFatRead), kFatNoPath);
    // Repeated slashes add no parts, so this path can fail only by its length. That gives
    // kFatInvalidName and not the kFatNoPath of a path that is too deep.
    std::string longPath = "0:" + std::string(kFatMaxPathLength, '/') + "TRACE.TXT";
    EXPECT_EQ(fatOpen(&file, longPath.c_str(), kFatRead), kFatInvalidName);
}

// A chain that loops back on itself, with a size that would walk it for ever.
TEST_F(FatTest, AClusterLoopIsBoundedWithItsMessage) {
    NEED_TOOLS();
    ASSERT_TRUE(format(65536, "-c 4"));
    // Three clusters of 4 * 512 = 2048 bytes. On the freshly formatted volume they follow one
    // another, so the third is start + 2.
    ASSERT_TRUE(putText("LOOP.BIN", std::string(3 * 2048, 'l')));
    attach(65536);
    FatFile file{};
    ASSERT_EQ(fatOpen(&file, "0:LOOP.BIN", kFatWrite), kFatOk);
    u32 start = file.startCluster;
    ASSERT_EQ(fatClose(&file), kFatOk);
    // The third cluster points back at the first; the entry claims 2 GB.
    const u32 fatBase = fs_.fatBase;
    // A FAT16 table entry takes 2 bytes, so the entry of cluster start + 2 lies (start + 2) * 2
    // bytes into the table.
    u16 back = static_cast<u16>(start);
    ASSERT_EQ(pwrite(gDisk.fd, &back, 2, static_cast<off_t>((kPartFirst + fatBase) * 512 + (start + 2) * 2)), 2);
    // The second copy of the table, fatSectors further on, gets the same entry, so the two copies
    // stay equal.
    ASSERT_EQ(pwrite(gDisk.fd, &back, 2,
                     static_cast<off_t>((kPartFirst + fatBase + fs_.fatSectors) * 512 + (start + 2) * 2)),
              2);
    u8 root[512];
    const off_t rootAt = static_cast<off_t>((kPartFirst + fs_.rootBase) * 512);
    ASSERT_EQ(pread(gDisk.fd, root, sizeof root, rootAt), 512);
    const u8* entry = static_cast<const u8*>(memmem(root, sizeof root, "LOOP    BIN", 11));
    ASSERT_NE(entry, nullptr);
    u32 huge = 0x7FFFFFFF;
    // The file size is stored at offset 28 of a directory entry. Without the large size the seek
    // would have no reason to follow the chain past its real end.
    ASSERT_EQ(pwrite(gDisk.fd, &huge, 4, rootAt + (entry - root) + 28), 4);
    fatRegisterVolume(&fs_, "0:", 1);  // mount again: nothing cached
    sim().clearPortLog();

    ASSERT_EQ(fatOpen(&file, "0:LOOP.BIN", kFatRead), kFatOk);
    // The position lies inside the claimed size, so the seek has to follow 0x7FFFFFF0 / 2048 =
    // 1048575 links. A sound chain cannot be longer than the volume's number of clusters, which is
    // entryCount - 2, and passing that number ends the walk.
    EXPECT_EQ(fatSeek(&file, 0x7FFFFFF0), kFatIntErr);
    EXPECT_EQ(serialText(), "FAT volume 0: the cluster chain from cluster " + std::to_string(start) +
                                " is longer than the volume's " + std::to_string(fs_.entryCount - 2) + " clusters.\n");
    // The error stays with the file.
    EXPECT_EQ(fatSeek(&file, 0), kFatIntErr);
}

// ---- The trace file ------------------------------------------------------------------

class TraceFileTest : public FatTest {
protected:
    void SetUp() override {
        FatTest::SetUp();
        // Static, because its address is handed over and used after this function returns. The
        // hooks are installed before the log is reset with the tracefile= option, whose name they
        // check.
        static const BootOptionHooks hooks = {fatCheckShortName};
        bootSetOptionHooks(&hooks);
        resetKernelLog("serial=0x3F8 tracefile=TRACE.TXT", kLogSinkSerial);
        traceResetForTest();
        traceBufferInit();
    }
    void TearDown() override {
        traceResetForTest();
        FatTest::TearDown();
    }
    // A drive whose first partition is not FAT and whose second is the volume.
    void drive(u32 sectors) {
        // Unlike attach(), this registers no volume. The search for the trace file has to attach
        // and mount the partition itself.
        gDisk.fd = open(image_.c_str(), O_RDWR);
        ASSERT_GE(gDisk.fd, 0);
        other_ = {};
        other_.number = 0;
        other_.type = 0x83;
        other_.firstLba = 1;
        other_.lastLba = kPartFirst - 1;
        partition_ = {};
        partition_.number = 1;
        // 0x0C is one of the types that can hold FAT, while 0x83 of the first partition is not, so
        // the search has to move on to the second.
        partition_.type = 0x0C;
        partition_.firstLba = kPartFirst;
        partition_.lastLba = kPartFirst + sectors - 1;
        other_.next = &partition_;
        drive_ = {};
        drive_.partitions = &other_;
    }
    PartitionAssignment other_{};
    DriveRecord drive_{};
};

// The lines are logged before the file is found, so they must wait in the buffer. The file starts
// with 3000 bytes and ends with 11 + 12 = 23, which shows that the old content is cut off and not
// just overwritten.
TEST_F(TraceFileTest, TheFileFoundOnTheDriveGetsTheTraceOnce) {
    NEED_TOOLS();
    ASSERT_TRUE(format(2880, "-c 1"));
    ASSERT_TRUE(putText("TRACE.TXT", std::string(3000, 'o')));
    drive(2880);
    traceBufferAppend("first line\n");
    traceBufferAppend("second line\n");
    traceFindOnDrive(&drive_);
    EXPECT_EQ(partition_.holdsTraceFile, 1);
    EXPECT_EQ(other_.holdsTraceFile, 0);
    sim().clearPortLog();
    EXPECT_TRUE(traceWriteToDisk(0));
    EXPECT_EQ(type("TRACE.TXT"), "first line\nsecond line\n");
    EXPECT_TRUE(fsckAccepts());
    // Written once: neither a later call nor the fatal stop writes again.
    traceBufferAppend("later line\n");
    // Returns true although nothing is written, as the trace is already on the disk.
    EXPECT_TRUE(traceWriteToDisk(1));
    traceSaveAtShutdown();
    EXPECT_EQ(type("TRACE.TXT"), "first line\nsecond line\n");
    // The end of start-up says it without the screen; nothing after it.
    EXPECT_EQ(serialText(), "Trace has been saved to disk.\n");
}

TEST_F(TraceFileTest, AWrappedBufferIsWrittenOldestLineFirst) {
    NEED_TOOLS();
    ASSERT_TRUE(format(2880, "-c 1"));
    ASSERT_TRUE(putText("TRACE.TXT", "x"));
    drive(2880);
    traceFindOnDrive(&drive_);
    char line[32];
    // Each line takes 15 bytes, so this many fill 2 / 16 * 15 = 1.875 times the buffer. It wraps,
    // and the oldest lines are lost.
    const int lines = 2 * kTraceBufferSize / 16;
    for (int i = 0; i < lines; ++i) {
        snprintf(line, sizeof line, "line %09d\n", i);  // 15 bytes
        traceBufferAppend(line);
    }
    ASSERT_TRUE(traceWriteToDisk(0));
    std::string text = type("TRACE.TXT");
    ASSERT_GT(text.size(), kTraceBufferSize / 2);
    // A cut line may open the file; from the first whole one they count up
    // without a gap to the last line logged.
    size_t at = text.find('\n') + 1;
    int previous = -1;
    for (size_t next; (next = text.find('\n', at)) != std::string::npos; at = next + 1) {
        // Skips the five characters "line "; atoi reads the padded digits as decimal.
        int n = atoi(text.substr(at + 5, next - at - 5).c_str());
        if (previous >= 0) {
            ASSERT_EQ(n, previous + 1) << "at byte " << at;
        }
        previous = n;
    }
    EXPECT_EQ(previous, lines - 1);
    // A zero byte would mean that a part of the buffer holding no text had been written out.
    EXPECT_EQ(text.find('\0'), std::string::npos);
}

TEST_F(TraceFileTest, WithoutTheFileNothingIsWrittenAndTheStopSaysSo) {
    NEED_TOOLS();
    ASSERT_TRUE(format(2880, "-c 1"));
    ASSERT_TRUE(putText("OTHER.TXT", "other"));
    drive(2880);
    traceFindOnDrive(&drive_);
    EXPECT_EQ(partition_.holdsTraceFile, 0);
    // A slot left attached would be missing for later volumes, since the table has just eight.
    EXPECT_EQ(fatVolumeSlot(0)->partition, nullptr);  // the search gave its slot back
    sim().clearPortLog();
    EXPECT_FALSE(traceWriteToDisk(1));
    EXPECT_EQ(serialText(),
              "Writing trace to file 'TRACE.TXT'. Do not turn off system.\n"
              "Failed to write trace file. (1)\n");
    // Makes the failed attempt above forgotten, so the shutdown path is tested from the start. It
    // reports the missing file in words of its own.
    traceResetForTest();
    sim().clearPortLog();
    traceSaveAtShutdown();
    EXPECT_EQ(serialText(),
              "Writing trace to file 'TRACE.TXT'. Do not turn off system.\n"
              "Trace file not found.\n");
    EXPECT_EQ(type("OTHER.TXT"), "other");
}

// ---- Boot sectors written by the test ----------------------------------------------

struct BootFields {
    u32 clusters;
    u16 bytesPerSector = 512;
    u32 totalExtra = 0;  // sectors claimed beyond the partition
};

// A volume of one-sector clusters in memory: FAT sizes large enough for a
// FAT32 reading of its clusters, the root in the fields of its type.
std::vector<u8> bootImage(const BootFields& f, u32* partitionSectors) {
    // Four bytes are allowed for each table entry whatever the type, with one more sector for the
    // remainder. For 4086 clusters this is 4088 * 4 / 512 = 31, plus 1, so 32 sectors.
    const u32 reserved = 32, fatSectors = (f.clusters + 2) * 4 / 512 + 1, rootEntries = 512;
    bool fat32 = f.clusters >= 65525;
    // A root directory of 512 entries at 16 per sector takes 32 sectors; FAT32 keeps its root in a
    // cluster and adds none. For 4086 clusters: 32 + 2 * 32 + 32 = 128 system sectors, and 4214 in
    // total.
    u32 system = reserved + 2 * fatSectors + (fat32 ? 0 : rootEntries / 16);
    u32 total = system + f.clusters;
    // Holds the system area and eight sectors more, although the reported partition size covers
    // all clusters. Mounting gets by without the data area, and a read further out fails in
    // diskIo.
    std::vector<u8> image(static_cast<size_t>(system + 8) * 512, 0);
    u8* b = image.data();
    b[0] = 0xEB, b[1] = 0x3C, b[2] = 0x90;
    memcpy(b + 3, "MSWIN4.1", 8);
    b[11] = static_cast<u8>(f.bytesPerSector), b[12] = static_cast<u8>(f.bytesPerSector >> 8);
    b[13] = 1;
    b[14] = static_cast<u8>(reserved);
    b[16] = 2;
    if (!fat32) b[17] = static_cast<u8>(rootEntries), b[18] = static_cast<u8>(rootEntries >> 8);
    b[21] = 0xF8;
    // The total always goes into the 32-bit field at offset 32. The 16-bit field at offset 19
    // stays 0, which tells a reader to use the larger one.
    u32 stated = total + f.totalExtra;
    memcpy(b + 32, &stated, 4);
    if (fat32) {
        memcpy(b + 36, &fatSectors, 4);
        u32 root = 2;
        memcpy(b + 44, &root, 4);
        memcpy(b + 82, "FAT32   ", 8);
    } else {
        // The 16-bit table size is filled in for the smaller types alone. The label below is the
        // same for FAT12 and FAT16, so it cannot give the type away.
        b[22] = static_cast<u8>(fatSectors), b[23] = static_cast<u8>(fatSectors >> 8);
        memcpy(b + 54, "FAT     ", 8);
    }
    b[510] = 0x55, b[511] = 0xAA;
    *partitionSectors = total;
    return image;
}

TEST_F(FatTest, TheClusterCountDecidesTheTypeAndBadBootSectorsAreRefused) {
    struct Case {
        BootFields fields;
        u32 result;
        u8 type;
    };
    // The second value of a case, where given, replaces the 512 bytes per sector, so the last case
    // is refused for its sector size of 4096.
    const Case cases[] = {
        // The counts formatters and other readers decide by: 4085 and
        // 65525 are the first counts of FAT16 and FAT32.
        {{4084}, kFatOk, kFatType12},
        {{4085}, kFatOk, kFatType16},
        {{4086}, kFatOk, kFatType16},
        {{65524}, kFatOk, kFatType16},
        {{65525}, kFatOk, kFatType32},
        {{65526}, kFatOk, kFatType32},
        {{4086, 4096}, kFatNoFilesystem, kFatTypeNone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fields.clusters);
        TearDown();
        SetUp();
        u32 sectors = 0;
        gDisk.bytes = bootImage(c.fields, &sectors);
        partition_ = {};
        partition_.firstLba = 0;
        partition_.lastLba = sectors - 1;
        ASSERT_EQ(fatAttachVolume(&partition_), 0u);
        EXPECT_EQ(fatRegisterVolume(&fs_, "0:", 1), c.result);
        EXPECT_EQ(fs_.type, c.type);
        if (c.type != kFatTypeNone) {
            // The table has two entries more than there are clusters, because entries 0 and 1 are
            // reserved and clusters are numbered from 2.
            EXPECT_EQ(fs_.entryCount, c.fields.clusters + 2);
        }
    }
}

TEST_F(FatTest, ABootSectorStatingMoreThanItsPartitionHoldsIsRefusedWithItsMessage) {
    u32 sectors = 0;
    BootFields fields{4086};
    // One sector too many is enough for the refusal, so the comparison with the partition size has
    // to be exact.
    fields.totalExtra = 1;
    gDisk.bytes = bootImage(fields, &sectors);
    partition_ = {};
    partition_.firstLba = 0;
    partition_.lastLba = sectors - 1;
    ASSERT_EQ(fatAttachVolume(&partition_), 0u);
    sim().clearPortLog();
    EXPECT_EQ(fatRegisterVolume(&fs_, "0:", 1), kFatNoFilesystem);
    EXPECT_EQ(serialText(), "FAT volume 0: the boot sector states " + std::to_string(sectors + 1) +
                                " sectors, its partition holds " + std::to_string(sectors) + ".\n");
    FatFile file{};
    // Opening a file on the volume that failed to mount returns the mount error again and does not
    // look for the file.
    EXPECT_EQ(fatOpen(&file, "0:X", kFatRead), kFatNoFilesystem);
}

// ---- The volume layer ---------------------------------------------------------------

TEST_F(FatTest, TheVolumeTableGivesOneSlotPerPartitionAndEightAtMost) {
    PartitionAssignment parts[9]{};
    for (u32 i = 0; i < 9; ++i) parts[i].firstLba = 100 * i, parts[i].lastLba = 100 * i + 99;
    for (u32 i = 0; i < 8; ++i) EXPECT_EQ(fatAttachVolume(&parts[i]), i);
    // Attaching a partition a second time returns its present slot and uses up no other.
    EXPECT_EQ(fatAttachVolume(&parts[3]), 3u);
    // The value kFatVolumes, one past the last slot, says that the table is full. After slot 3 is
    // released, the same partition gets that slot.
    EXPECT_EQ(fatAttachVolume(&parts[8]), kFatVolumes);
    fatDetachVolume(&parts[3]);
    EXPECT_EQ(fatVolumeSlot(3)->partition, nullptr);
    EXPECT_EQ(fatVolumeSlot(3)->status, kFatDiskNotInitialised);
    EXPECT_EQ(fatAttachVolume(&parts[8]), 3u);
    EXPECT_EQ(fatVolumeSlot(3)->sectorCount, 100u);  // last - first + 1
    for (PartitionAssignment& p : parts) fatDetachVolume(&p);
}

TEST_F(FatTest, TheDiskInterfaceStaysInsideThePartition) {
    gDisk.bytes.assign(1024 * 512, 0);
    partition_ = {};
    partition_.firstLba = 100;
    partition_.lastLba = 199;
    ASSERT_EQ(fatAttachVolume(&partition_), 0u);
    u8 sector[4 * 512];
    EXPECT_EQ(fatDiskIoctl(1, kFatIoctlSectorCount, sector), kFatDiskNotReady);  // a free slot
    ASSERT_EQ(fatDiskInitialize(0), 0);
    EXPECT_EQ(fatDiskInitialize(1), kFatDiskNotInitialised);
    // Forgets transfers made while preparing, so the list holds just the ones below.
    gDisk.lbas.clear();
    EXPECT_EQ(fatDiskRead(0, sector, 0, 1), kFatDiskOk);
    // The last four sectors, 96 to 99, are still inside. On the disk they start at 100 + 96 = 196.
    EXPECT_EQ(fatDiskWrite(0, sector, 96, 4), kFatDiskOk);
    EXPECT_EQ(gDisk.lbas, (std::vector<u64>{100, 196}));
    // Sectors 97 to 100 reach one past the end. The two transfers after it start outside as well,
    // and 0xFFFFFFFF + 2 wraps to 1 in 32 bits, so a plain check of the sum would let it pass.
    // None of the three may reach diskIo, as the unchanged list size shows.
    EXPECT_EQ(fatDiskRead(0, sector, 97, 4), kFatDiskError);
    EXPECT_EQ(fatDiskWrite(0, sector, 100, 1), kFatDiskError);
    EXPECT_EQ(fatDiskRead(0, sector, 0xFFFFFFFF, 2), kFatDiskError);
    EXPECT_EQ(gDisk.lbas.size(), 2u);
    u32 count = 0;
    u16 size = 0;
    EXPECT_EQ(fatDiskIoctl(0, kFatIoctlSectorCount, &count), kFatDiskOk);
    EXPECT_EQ(fatDiskIoctl(0, kFatIoctlSectorSize, &size), kFatDiskOk);
    EXPECT_EQ(count, 100u);
    EXPECT_EQ(size, 512u);
    EXPECT_EQ(fatDiskIoctl(0, 9, &count), kFatDiskBadParameter);
    // Polled mode without its driver fails rather than reaching the drive.
    fatSetPolledMode(1);
    EXPECT_EQ(fatDiskRead(0, sector, 0, 1), kFatDiskError);
    fatSetPolledMode(0);
    EXPECT_EQ(gDisk.lbas.size(), 2u);
}

TEST(FatPartitionType, TypesThatHoldFat) {
    struct Case {
        u32 type;
        bool gpt;
        bool fat;
    };
    // Type 0x07 counts as FAT just on a GPT disk, so the same number appears with both answers.
    const Case cases[] = {{0x04, false, true},  {0x06, false, true}, {0x0B, false, true}, {0x0C, false, true},
                          {0x0E, false, true},  {0xEF, true, true},  {0x07, true, true},  {0x07, false, false},
                          {0x83, false, false}, {0x01, false, false}};
    for (const Case& c : cases) EXPECT_EQ(fatIsFatPartitionType(c.type, c.gpt), c.fat) << c.type;
}

TEST(FatNames, CodePage932AndUpperCaseTables) {
    EXPECT_EQ(fatCp932ToUnicode(0x41), 0x41);
    EXPECT_EQ(fatCp932ToUnicode(0xB1), 0xFF71);    // half-width katakana A
    EXPECT_EQ(fatCp932ToUnicode(0x8ABF), 0x6F22);  // 漢
    EXPECT_EQ(fatCp932ToUnicode(0x8140), 0x3000);
    // 0 stands for "no such character" in both directions.
    EXPECT_EQ(fatCp932ToUnicode(0xF040), 0);  // the user-defined area is not mapped
    EXPECT_EQ(fatUnicodeToCp932(0x6F22), 0x8ABF);
    EXPECT_EQ(fatUnicodeToCp932(0x2252), 0x81E0);  // the lowest of its three codes
    EXPECT_EQ(fatUnicodeToCp932(0x2170), 0xFA40);  // small roman one: not the irreversible 0xEEEF
    EXPECT_EQ(fatUnicodeToCp932(0x00E4), 0);
    EXPECT_EQ(fatUpperCase('a'), 'A');
    EXPECT_EQ(fatUpperCase(0x03B1), 0x0391);  // α
    EXPECT_EQ(fatUpperCase(0x00DF), 0x00DF);  // ß has no simple upper case
    EXPECT_EQ(fatUpperCase(0x0131), 'I');     // dotless i
    EXPECT_EQ(fatUpperCase(0xFF41), 0xFF21);
    const u8 name[11] = {'T', 'R', 'A', 'C', 'E', ' ', ' ', ' ', 'T', 'X', 'T'};
    u8 sum = 0;
    // Rotates the 8-bit sum right by one and adds the next byte. Long-name entries store this sum
    // to stay tied to their short name, so a different formula would break the link to names
    // written by other systems.
    for (u8 c : name) sum = static_cast<u8>((sum >> 1) + (sum << 7) + c);
    EXPECT_EQ(fatShortNameSum(name), sum);
}

}  // namespace
