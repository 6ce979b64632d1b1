// Runtimes, their kept images and the boot watchdog, from a configuration
// written straight into the registry and boot modules in sim memory.
#include "os/runtimes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/boot_modules.h"
#include "kernel/cpu.h"
#include "memory/boot_memory.h"
#include "platform/bios_call.h"
#include "tests/unit/services/shm_fixture.h"
// Last: zlib renames common words by macro.
#include "tests/unit/formats/pack_fixtures.h"

namespace {

// Runs osSetupRuntimes, osImageRefresh and the boot watchdog for OS 1, which is privileged, and OS
// 2, which is virtualized. SetUp places four boot modules in memory, checks their addresses and
// starts shared memory. A test then writes keys under /OS/n/RUNTIME/m, sets up the runtimes and
// follows the lists from bootFiles to images. The watchdog tests add a simulated TSC that moves
// only when they advance it, and poll as a VM timer would.
const std::string kKernel(300, 'k');
// At 0x4000 bytes this is larger than the kernel's room of 0x3000, which the test of the largest
// image size depends on.
const std::string kInitrd(0x4000, 'i');
const std::string kGuest(64, 'g');
// The fourth module; the packing test sets it before a restart.
std::string packedModule = "plain";

std::string runtimePathOf(u32 n, u32 m) { return "/OS/" + std::to_string(n) + "/RUNTIME/" + std::to_string(m); }

// The size from the registry counts the terminator, so the string returned ends in a zero byte and
// is one longer than the text. A missing key gives an empty string.
std::string stringAt(const std::string& path, const char* key) {
    std::string s(regGetValueSize(path.c_str(), key), '\0');
    if (!s.empty()) regReadString(path.c_str(), key, s.data(), static_cast<u32>(s.size()));
    return s;
}

// Borrowed pointers in list order; the images stay with their runtime.
std::vector<const BootImage*> imagesOf(const RuntimeNode* r) {
    std::vector<const BootImage*> out;
    for (const BootImage* i = r->images; i != nullptr; i = i->next) out.push_back(i);
    return out;
}

u64 addressOf(const u8* p) { return reinterpret_cast<uintptr_t>(p); }

// What start-up installs: the images are kept in hidden shared-memory
// partitions.
bool hiddenPartitionSize(const char* name, u64* size) {
    const s32 n = shmFindPartition(name);
    ShmPartitionInfo info{};
    // A negative result means no such partition, so it is ruled out before the cast to u32. On
    // failure size is left untouched.
    if (n < 0 || !shmGetPartition(static_cast<u32>(n), &info)) return false;
    *size = info.size;
    return true;
}
const RuntimeHooks kSharedMemory = [] {
    RuntimeHooks s{};
    s.addHiddenPartition = shmAddHiddenPartition;
    s.hiddenPartitionSize = hiddenPartitionSize;
    return s;
}();

class RuntimesTest : public ShmTestBase {
protected:
    void SetUp() override {
        ShmTestBase::SetUp();
        rtSetHooks(&kSharedMemory);
        // Without a BIOS, disk locations are refused; a test that wants them turns it on itself.
        biosSetPresent(false);
        bootMb2Modules({{kKernel, "/boot/kernel.bin"},
                        {kInitrd, "/boot/initrd.img"},
                        {kGuest, "/boot/gp.bin"},
                        {packedModule, "/boot/packed.img"}});
        // The module addresses are checked before shared memory starts, and a failure at either
        // step ends the set-up.
        ASSERT_EQ(bootModuleCheckAddresses(), 0u);
        ASSERT_EQ(shmInit(), 0u);
    }
    void TearDown() override {
        biosSetPresent(false);
        // The hooks are global, so they are taken out before the base fixture goes down.
        rtSetHooks(nullptr);
        ShmTestBase::TearDown();
    }
    // Both calls are virtual, so a derived fixture is rebuilt as well. Registry keys and the BIOS
    // setting of a test are lost and must be made again afterwards.
    void restart() {
        TearDown();
        SetUp();
    }

    // OS 1: runtime 0 with the kernel (room 0x3000) and a boot line, runtime 2
    // with only image_3. OS 2: runtimes 0 and 1 with the guest image.
    void configureTwoOses() {
        putString(runtimePathOf(1, 0), "image_0", "kernel.bin");
        putDword(runtimePathOf(1, 0), "max_image_size_0", 0x3000);
        putString(runtimePathOf(1, 0), "bootline", "console=com2");
        putString(runtimePathOf(1, 2), "image_3", "initrd.img");
        // Smaller than the 0x4000 bytes of the initrd, so the key is ignored with a warning.
        putDword(runtimePathOf(1, 2), "max_image_size_3", 0x100);
        putString(runtimePathOf(2, 0), "image_0", "gp.bin");
        putString(runtimePathOf(2, 1), "image_0", "gp.bin");
    }
    void setUpTwoOses() {
        configureTwoOses();
        ASSERT_EQ(osSetupRuntimes(), 0u) << serialText();
    }
};

TEST_F(RuntimesTest, ImagesAreKeptInHiddenPartitions) {
    setUpTwoOses();
    OsRecord* os1 = osFindById(1);
    ASSERT_NE(os1->bootFiles, nullptr);
    RuntimeNode* r0 = os1->bootFiles;
    // Runtime 1 is not configured, so the list goes straight from 0 to 2; a node's number is not
    // its position.
    RuntimeNode* r2 = r0->next;
    ASSERT_NE(r2, nullptr);
    EXPECT_EQ(r0->number, 0u);
    EXPECT_EQ(r2->number, 2u);
    EXPECT_EQ(r2->next, nullptr);

    // The room asked for is part of the partition, and reserved with it.
    auto images = imagesOf(r0);
    ASSERT_EQ(images.size(), 1u);
    const BootImage* kernel = images[0];
    // A header stands before each kept image, so the partition begins that many bytes below the
    // image address.
    u64 base = addressOf(kernel->imageAddress) - kRtImageHeaderSize;
    EXPECT_EQ(kernel->imageSize, kKernel.size());
    EXPECT_EQ(kernel->maxImageSize, 0x3000u);
    EXPECT_EQ(kernel->keptPartitionBase, base);
    // The room replaces the 300 bytes of the kernel: 0x3000 + 8 = 0x3008.
    EXPECT_EQ(kernel->keptPartitionSize, 0x3000u + kRtImageHeaderSize);
    EXPECT_EQ(kernel->drive, kLocationNoDisk);
    // The header is two words, the image size and then the header's own size; the image follows at
    // offset 8. osImageRefresh reads the same words back.
    EXPECT_EQ(hwPhysRead32(base), kKernel.size());
    EXPECT_EQ(hwPhysRead32(base + 4), kRtImageHeaderSize);
    EXPECT_EQ(memText(base + 8, kKernel.size()), kKernel);
    ASSERT_NE(nodeAt(base), nullptr);
    // The memory node may be larger than the partition, so only the lower bound is checked.
    EXPECT_GE(nodeAt(base)->size, 0x3000u + kRtImageHeaderSize);
    EXPECT_EQ(nodeAt(base)->type, kMemTypeSharedAll);

    // A runtime whose only image is image_3 has it first; a smaller room
    // only warns.
    images = imagesOf(r2);
    ASSERT_EQ(images.size(), 1u);
    // The index is the number from the key, not the place in the list.
    EXPECT_EQ(images[0]->index, 3u);
    EXPECT_EQ(images[0]->keptPartitionSize, kInitrd.size() + kRtImageHeaderSize);
    EXPECT_NE(serialText().find("\"max_image_size_3\" (0x100) in section [/OS/1/RUNTIME/2] is smaller than\nthe OS "
                                "image (0x4000). Ignoring key \"max_image_size_3\".\n"),
              std::string::npos)
        << serialText();

    // The six digits at the end of a name are the OS, the runtime and the image, two digits each:
    // 010203 is OS 1, runtime 2, image 3.
    const struct {
        const char* name;
        u64 base;
        u64 size;
    } hidden[] = {{"Ohng2sho010000", base, 0x3008},
                  {"Ohng2sho010203", images[0]->keptPartitionBase, kInitrd.size() + 8},
                  {"Ohng2sho020000", osFindById(2)->bootFiles->images->keptPartitionBase, kGuest.size() + 8},
                  {"Ohng2sho020100", osFindById(2)->bootFiles->next->images->keptPartitionBase, kGuest.size() + 8}};
    for (const auto& h : hidden) {
        SCOPED_TRACE(h.name);
        s32 n = shmFindPartition(h.name);
        ASSERT_GE(n, 0);
        ShmPartitionInfo info{};
        ASSERT_TRUE(shmGetPartition(static_cast<u32>(n), &info));
        EXPECT_TRUE(info.hidden);
        EXPECT_EQ(info.base, h.base);
        EXPECT_EQ(info.size, h.size);
        // The base is also published in the registry, under the path of the partition.
        EXPECT_EQ(qwordAt(shmPathOf(static_cast<u32>(n)), "base"), h.base);
    }
    EXPECT_NE(hidden[2].base, hidden[3].base);  // one copy per runtime

    // The privileged OS gets this key filled with zero bytes.
    EXPECT_EQ(binaryAt("/_CORE/20", "_OS_IOAPIC"), std::vector<u8>(kRtIoApicKeySize, 0));
    EXPECT_EQ(regGetValueSize("/_CORE/21", "_OS_IOAPIC"), 0u);  // virtualized
    EXPECT_EQ(dwordAt("/_COMMON", "boot_addr"), 0u);
}

TEST_F(RuntimesTest, DiskLocationsAreKeptForTheLoader) {
    biosSetPresent(true);
    putString(runtimePathOf(2, 0), "image_0", "(hd0,1)");
    ASSERT_EQ(osSetupRuntimes(), 0u) << serialText();
    const BootImage* image = osFindById(2)->bootFiles->images;
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->drive, 0u);
    EXPECT_EQ(image->partition, 1u);
    // Nothing is read from the disk at set-up: the size stays 0 and no partition is made. Only the
    // drive and partition numbers are recorded.
    EXPECT_EQ(image->imageSize, 0u);
    EXPECT_EQ(image->keptPartitionBase, 0u);
    EXPECT_EQ(shmGetPartitionCount(), 0u);
}

TEST_F(RuntimesTest, DiskLocationsKeepTheirKind) {
    biosSetPresent(true);
    const struct {
        const char* location;
        u8 kind;
        u8 drive;
        u8 partition;
    } cases[] = {
        {"(hd1,2)", kLocationBiosDisk, 1, 2},
        {"(DRIVE7,42)", kLocationDrive, 7, 42},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        restart();
        // restart() has switched the BIOS off again through SetUp.
        biosSetPresent(true);
        putString(runtimePathOf(2, 0), "image_0", c.location);
        ASSERT_EQ(osSetupRuntimes(), 0u) << serialText();
        const BootImage* image = osFindById(2)->bootFiles->images;
        ASSERT_NE(image, nullptr);
        // The kind keeps the two notations apart, since drive and partition numbers alone would
        // not tell them from each other.
        EXPECT_EQ(image->locationKind, c.kind);
        EXPECT_EQ(image->drive, c.drive);
        EXPECT_EQ(image->partition, c.partition);
    }
}

TEST_F(RuntimesTest, UnresolvedImagesStopStartUp) {
    const struct {
        const char* location;
        const char* message;
    } cases[] = {
        {"nothere.bin", "Section [/OS/1/RUNTIME/0] Key \"image_0\"\n"},
        {"(hd0,1)", "Boot from BIOS disk \"(hd0,1)\" configured but BIOS is not available:\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        restart();
        putString(runtimePathOf(1, 0), "image_0", c.location);
        // One image that cannot be resolved fails the whole set-up. The first case names no loaded
        // module, and the second needs the BIOS that SetUp leaves off.
        EXPECT_EQ(osSetupRuntimes(), kErrRtConfig);
        EXPECT_NE(serialText().find(c.message), std::string::npos) << serialText();
    }
}

TEST_F(RuntimesTest, BootLinesArePaddedTo2048Bytes) {
    const struct {
        size_t characters;
        // The limit includes the terminator: 2047 characters fill the 2048 bytes exactly, and 2048
        // characters leave no room for it.
        u32 error;
    } cases[] = {{0, 0}, {12, 0}, {2046, 0}, {2047, 0}, {2048, kErrRtConfig}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.characters);
        restart();
        const std::string text(c.characters, 'x');
        putString(runtimePathOf(2, 0), "image_0", "gp.bin");
        putString(runtimePathOf(2, 0), "bootline", text);
        EXPECT_EQ(osSetupRuntimes(), c.error);
        std::string stored = stringAt(runtimePathOf(2, 0), "bootline");
        if (c.error != 0) {
            EXPECT_NE(serialText().find("Error: Bootline too long (more than 2048 characters).\n"), std::string::npos);
            EXPECT_EQ(stored.size(), c.characters + 1);  // left as configured
            continue;
        }
        // A line of 12 characters gets 2035 spaces and a zero byte, 2048 bytes in all.
        std::string expected = text + std::string(kBootlineSize - 1 - c.characters, ' ') + std::string(1, '\0');
        EXPECT_EQ(stored, expected);
        const RuntimeNode* r = osFindById(2)->bootFiles;
        ASSERT_EQ(r->bootlineSize, kBootlineSize);
        EXPECT_EQ(std::string(r->bootline, kBootlineSize), expected);
        // An empty line is all spaces once padded, and a line of nothing but white space counts as
        // one character.
        EXPECT_EQ(osBootlineLength(r), c.characters == 0 ? 1u : c.characters);
    }
}

// The padded boot line is written back; a registry that cannot take it (here
// a fixed one, as when the boot heap is spent) stops with a line naming it.
TEST_F(RuntimesTest, ARefusedBootlineWriteNamesTheKey) {
    putString(runtimePathOf(1, 0), "image_0", "kernel.bin");
    putString(runtimePathOf(1, 0), "bootline", "console=com2");
    RegistryStats stats{};
    // The caller states the size of its structure before the call.
    stats.size = sizeof(stats);
    ASSERT_TRUE(regGetStats(&stats));
    // Fill the block until the padded line no longer fits in its free bytes.
    const std::vector<u8> filler(100, 0xF1);
    // The loop stops below 1500 free bytes, too few for the padded line of 2048. The small fillers
    // bring the free space down in steps, and the figures are read again after each write.
    for (u32 i = 0; stats.freeBytes >= 1500; ++i) {
        const std::string key = "filler_" + std::to_string(i);
        ASSERT_NE(regWriteBinary("/TEST", key.c_str(), filler.data(), static_cast<u32>(filler.size())), -1);
        ASSERT_TRUE(regGetStats(&stats));
    }
    std::vector<u8> copy(stats.totalSize);
    ASSERT_TRUE(regCopyTo(copy.data(), stats.totalSize));
    // From here the registry works inside the copy, whose size is fixed, so the write of the
    // padded line is refused.
    ASSERT_TRUE(regAttachShared(copy.data(), stats.totalSize));
    EXPECT_EQ(osSetupRuntimes(), kErrRtConfig);
    EXPECT_NE(serialText().find("Section [" + runtimePathOf(1, 0) +
                                "] Key \"bootline\": registry refused to store the value (error 24)\n"),
              std::string::npos)
        << serialText();
    // The registry still lies in the local vector, so it is released before the vector is
    // destroyed.
    regRelease();
}

TEST_F(RuntimesTest, BootlineLengthIgnoresTrailingWhiteSpace) {
    const struct {
        // Only white space at the end is dropped, tabs and line ends included: " a b " keeps its
        // leading and inner blanks and gives 4. Three spaces give 1, but an empty text gives 0.
        const char* text;
        u32 length;
    } cases[] = {{"abc  ", 3}, {"   ", 1}, {"a", 1}, {"", 0}, {"root=/dev/ram0\t\r\n\v\f", 14}, {" a b ", 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string buffer(c.text);
        RuntimeNode r{};
        r.bootline = buffer.data();
        // The stored size counts the terminator, as it does for a line from the registry.
        r.bootlineSize = static_cast<u32>(buffer.size() + 1);
        EXPECT_EQ(osBootlineLength(&r), c.length);
    }
    RuntimeNode none{};
    // A runtime without a boot line and a null runtime both count as length 0.
    EXPECT_EQ(osBootlineLength(&none), 0u);
    EXPECT_EQ(osBootlineLength(nullptr), 0u);
}

TEST_F(RuntimesTest, RefreshTakesTheGuestsImageWithinItsPartition) {
    setUpTwoOses();
    OsRecord* os1 = osFindById(1);
    BootImage* kernel = os1->bootFiles->images;
    const u64 base = kernel->keptPartitionBase;
    const struct {
        const char* what;
        // The partition holds 0x3008 bytes. With the header of 8, a size of 0x3000 just fits and
        // 0x3001 is one byte too many.
        u32 size, header;
        u32 error;
    } cases[] = {
        {"a larger image in the room", 0x2000, 8, 0},
        {"the whole room", 0x3000, 8, 0},
        {"one byte past the partition", 0x3001, 8, kErrRtConfig},
        {"a size word far beyond it", 0xFFFFFFF0, 8, kErrRtConfig},
        {"a strange header", 0x100, 12, kErrRtConfig},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sim().clearPortLog();
        // Put back before each case, so that a size accepted in an earlier case cannot pass for
        // the result of this one.
        kernel->imageSize = static_cast<u32>(kKernel.size());
        // Writes the header in the shared partition as a guest would when it leaves a new image
        // there.
        hwPhysWrite32(base, c.size);
        hwPhysWrite32(base + 4, c.header);
        EXPECT_EQ(osImageRefresh(os1), c.error);
        if (c.error == 0) {
            EXPECT_EQ(kernel->imageSize, c.size);
            EXPECT_EQ(addressOf(kernel->imageAddress), base + 8);
            EXPECT_EQ(kernel->packedAddress, nullptr);
        } else {
            // A refused header must not leave its size in the image record.
            EXPECT_NE(kernel->imageSize, c.size);
        }
    }
    EXPECT_NE(serialText().find("Unexpected size (12) of shared memory image structure detected. Aborting.\n"),
              std::string::npos);
}

TEST_F(RuntimesTest, PackedImagesAreRecognised) {
    const std::string data(5000, 'u');
    std::string corrupt = packfix::gzipMember(data);
    // Byte 12 lies behind the fixed ten-byte gzip header, so the file is still recognised as gzip
    // but its contents no longer unpack.
    corrupt[12] = static_cast<char>(corrupt[12] ^ 0x55);
    const struct {
        const char* what;
        std::string contents;
        u32 packType;
        u32 error;
        const char* message;
    } cases[] = {
        {"gzip", packfix::gzipMember(data), kImageGzip, 0,
         "Image 'packed.img' is GZIP-compressed (unpacked size 5000bytes)\n"},
        {"zip", packfix::zipArchive({{"inner", data}}), kImageZip, 0,
         "Image 'packed.img' is ZIP-compressed (unpacked size 5000bytes)\n"},
        {"corrupt gzip", corrupt, kImageGzip, kErrRtConfig,
         "Corrupt image file 'packed.img'.\nCannot get uncompressed size of compressed image 'packed.img'\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // SetUp turns this string into the fourth module, so it is set before the restart. It goes
        // back to plain at once, before an assertion can leave the test and pass the packed
        // contents on to the next one.
        packedModule = c.contents;
        restart();
        packedModule = "plain";
        putString(runtimePathOf(2, 0), "image_0", "packed.img");
        ASSERT_EQ(osSetupRuntimes(), c.error);
        EXPECT_NE(serialText().find(c.message), std::string::npos) << serialText();
        if (c.error != 0) continue;
        BootImage* image = osFindById(2)->bootFiles->images;
        EXPECT_EQ(image->packType, c.packType);
        // A packed image has no image address yet. Its imageSize is already the unpacked 5000
        // bytes, while packedSize is what the partition holds.
        EXPECT_EQ(image->imageAddress, nullptr);
        EXPECT_EQ(image->imageSize, data.size());
        EXPECT_EQ(image->packedSize, c.contents.size());
        EXPECT_EQ(addressOf(image->packedAddress), image->keptPartitionBase + 8);
        // A reload finds the packed image where it was kept.
        image->packedAddress = nullptr;
        // With address and size wiped, the refresh has to find both again from the partition.
        image->imageSize = 0;
        ASSERT_EQ(osImageRefresh(osFindById(2)), 0u);
        EXPECT_EQ(addressOf(image->packedAddress), image->keptPartitionBase + 8);
        EXPECT_EQ(image->imageSize, data.size());
    }
}

TEST_F(RuntimesTest, LargestImageSizeLooksAtEveryRuntime) {
    setUpTwoOses();
    OsRecord* os1 = osFindById(1);
    // Only runtime 2 has an image_3, so the result is the 0x4000 bytes of the initrd.
    EXPECT_EQ(osLargestImageSize(os1, 3), kInitrd.size());  // its partition
    // Image 0: the room of runtime 0's partition, or the first image in list
    // order of runtime 2, which is its image_3.
    EXPECT_EQ(osLargestImageSize(os1, 0), kInitrd.size());
    // Before this line image 0 gives the larger of 0x3000 and 0x4000. With the initrd recorded as
    // 0x100 bytes, the room of runtime 0 wins, so it is the recorded size that counts for runtime
    // 2, not its partition.
    os1->bootFiles->next->images->imageSize = 0x100;
    EXPECT_EQ(osLargestImageSize(os1, 0), 0x3000u);
    // No runtime has an image_1, and the fallback to the first image does not apply to this
    // number.
    EXPECT_EQ(osLargestImageSize(os1, 1), 0u);
}

class BootWatchdogTest : public RuntimesTest {
protected:
    void SetUp() override {
        RuntimesTest::SetUp();
        // The runtimes must exist before the watchdog is initialised, because its keys are written
        // under each of them.
        setUpTwoOses();
        ASSERT_EQ(rtBootWatchdogInit(osFindById(1)), 0u);
        ASSERT_EQ(rtBootWatchdogInit(osFindById(2)), 0u);
        cpuSetTscFrequency(1000);  // 1000 ticks a millisecond
        // Reading the TSC does not advance it, so time passes only where a test adds to it.
        sim().tscStep = 0;
        sim().tsc = 0x10000000;
        // OS 2 counts as booted with runtime 0.
        putDword("/_CORE/21", "_OS_runtime", 0);
    }
    void TearDown() override {
        cpuSetTscFrequency(0);
        RuntimesTest::TearDown();
    }
    // The guest's settings for runtime 0: limit and fallback.
    void guestSets(u32 limit, u32 next) {
        // Must follow rtBootWatchdogInit, which sets the limit to none, and come before
        // rtBootWatchdogStart, which takes the limit over.
        putDword(runtimePathOf(2, 0), "_boot_WD_timeout", limit);
        putDword(runtimePathOf(2, 0), "_boot_WD_next_runtime_ID", next);
    }
    // One 500 ms tick of the VM's timer.
    bool tick() {
        // 500 ms at 1000 ticks a millisecond is 500,000 ticks.
        sim().tsc += 500 * 1000;
        // True means the time is up and the OS is to be reset.
        return rtBootWatchdogPoll(2);
    }
};

TEST_F(BootWatchdogTest, InitWritesTheKeysOfVirtualizedOsesOnly) {
    for (u32 m : {0u, 1u}) {
        std::string path = runtimePathOf(2, m);
        EXPECT_EQ(dwordAt(path, "_boot_WD_enabled"), 0u);
        EXPECT_EQ(dwordAt(path, "_boot_WD_timeout"), kRtWatchdogNone);
        EXPECT_EQ(qwordAt(path, "_boot_WD_expired_time_ID"), 0u);
        // Each runtime starts out as its own fallback, so nothing changes until the guest names
        // another.
        EXPECT_EQ(dwordAt(path, "_boot_WD_next_runtime_ID"), m);
    }
    EXPECT_EQ(dwordAt("/_CORE/21", "_boot_WD_runtime_ID"), kRtWatchdogNone);
    // The privileged OS gets no watchdog keys, neither under its runtimes nor under its core.
    EXPECT_EQ(regGetValueSize(runtimePathOf(1, 0).c_str(), "_boot_WD_timeout"), 0u);
    EXPECT_EQ(regGetValueSize("/_CORE/20", "_boot_WD_runtime_ID"), 0u);
}

TEST_F(BootWatchdogTest, TimeoutAfterTheLimitInWholeSeconds) {
    guestSets(10, 1);
    ASSERT_TRUE(rtBootWatchdogStart(2));
    EXPECT_EQ(dwordAt("/_CORE/21", "_OS_runtime"), 1u);  // a reset now boots the fallback
    EXPECT_EQ(dwordAt("/_CORE/21", "_boot_WD_runtime_ID"), 0u);
    EXPECT_EQ(dwordAt(runtimePathOf(2, 0), "_boot_WD_enabled"), 1u);
    EXPECT_NE(serialText().find("/OS/2 Boot Watchdog activated, waiting 10 sec. Next Runtime, if timed out: 1\n"),
              std::string::npos);

    u32 elapsed = 0;
    // Runs 21 ticks, up to 10,500 ms. That is 10 whole seconds, which is not more than the limit
    // of 10, so no poll may report a timeout yet.
    for (; elapsed < 10500; elapsed += 500) {
        ASSERT_FALSE(tick()) << elapsed;
        // What the guest writes to the shared keys does not move the limit.
        if (elapsed == 5000) {
            putQword(runtimePathOf(2, 0), "_boot_WD_expired_time_ID", 0);
            putDword(runtimePathOf(2, 0), "_boot_WD_timeout", 1000);
        }
    }
    // The guest wrote 0 here halfway through, yet the full time stands in the key: the poll writes
    // it but does not count from it.
    EXPECT_EQ(qwordAt(runtimePathOf(2, 0), "_boot_WD_expired_time_ID"), 10500u);
    EXPECT_TRUE(tick());  // 11 000 ms: 11 s is more than 10
    // The timeout disarms the watchdog itself, so one overrun causes one reset.
    EXPECT_EQ(dwordAt(runtimePathOf(2, 0), "_boot_WD_enabled"), 0u);
    EXPECT_EQ(dwordAt("/_CORE/21", "_boot_WD_runtime_ID"), kRtWatchdogNone);
    EXPECT_NE(serialText().find("/OS/2 Boot Watchdog timeout, resetting OS. Next Runtime: 1\n"), std::string::npos);
    sim().tsc += 100000 * 1000;
    EXPECT_FALSE(tick());  // disarmed
}

TEST_F(BootWatchdogTest, PollsCarryPartsOfAMillisecond) {
    guestSets(1, 1);
    ASSERT_TRUE(rtBootWatchdogStart(2));
    // 2000 polls of 999.9 microseconds make 1999.8 ms: counted per poll, the
    // parts would be lost; carried, one more millisecond passes 2 s.
    for (u32 i = 0; i < 2000; ++i) {
        sim().tsc += 999;
        // A tick is a microsecond here. 2000 * 999 + 200 * 9 = 1,999,800 ticks, still 1 whole
        // second and so not above the limit of 1.
        if (i % 10 == 0) sim().tsc += 9;
        ASSERT_FALSE(rtBootWatchdogPoll(2)) << i;
    }
    // The total is now 2,000,800 ticks, 2 whole seconds. If each poll dropped its fraction, the
    // early polls would have counted nothing and this one would not time out.
    sim().tsc += 1000;
    EXPECT_TRUE(rtBootWatchdogPoll(2));
}

TEST_F(BootWatchdogTest, AliveGuestDisarmsForGood) {
    guestSets(10, 1);
    ASSERT_TRUE(rtBootWatchdogStart(2));
    for (u32 i = 0; i < 4; ++i) ASSERT_FALSE(tick());
    // A count other than 0 in this key is the sign that the guest is up.
    putQword("/_CORE/21", "_watchdog", 1);
    EXPECT_FALSE(tick());
    std::string path = runtimePathOf(2, 0);
    EXPECT_EQ(dwordAt(path, "_boot_WD_enabled"), 0u);
    EXPECT_EQ(dwordAt(path, "_boot_WD_next_runtime_ID"), 0u);
    EXPECT_EQ(dwordAt(path, "_boot_WD_timeout"), kRtWatchdogNone);
    // Start had put the fallback 1 here. Once the guest is alive, the next reset must boot runtime
    // 0 again.
    EXPECT_EQ(dwordAt("/_CORE/21", "_OS_runtime"), 0u);
    EXPECT_EQ(dwordAt("/_CORE/21", "_boot_WD_runtime_ID"), kRtWatchdogNone);
    EXPECT_NE(serialText().find("/OS/2 Runtime 0 booted, Boot Watchdog deactivated\n"), std::string::npos);
    // Even with the sign of life gone and a minute passed, the watchdog stays off; it would need a
    // new start.
    putQword("/_CORE/21", "_watchdog", 0);
    sim().tsc += 60000 * 1000;
    EXPECT_FALSE(tick());
}

TEST_F(BootWatchdogTest, ArmsOnlyWithALimitAndKnownRuntimes) {
    const struct {
        const char* what;
        // The limit and fallback are written under runtime 0 even where the booted runtime is 7,
        // so that case has no settings of its own to arm with.
        u32 os, runtime, limit, next;
        bool armed;
        // The value expected in _OS_runtime after the start. If the watchdog is not armed it stays
        // as it was, even 7; an unknown fallback such as 5 gives the booted runtime 0.
        u32 fallback;
    } cases[] = {
        {"no limit", 2, 0, kRtWatchdogNone, 1, false, 0},
        {"a privileged OS", 1, 0, 10, 1, false, 0},
        {"the booted runtime does not exist", 2, 7, 10, 1, false, 7},
        {"an unknown fallback boots the same runtime", 2, 0, 10, 5, true, 0},
        {"the fallback may be the runtime itself", 2, 0, 10, 0, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        char core[16];
        // The core key is two hexadecimal digits, as in /_CORE/21.
        snprintf(core, sizeof(core), "/_CORE/%02X", c.os == 1 ? kKeyOs1 : kKeyOs2);
        putDword(core, "_OS_runtime", c.runtime);
        putDword(runtimePathOf(c.os, 0), "_boot_WD_timeout", c.limit);
        putDword(runtimePathOf(c.os, 0), "_boot_WD_next_runtime_ID", c.next);
        EXPECT_EQ(rtBootWatchdogStart(c.os), c.armed);
        EXPECT_EQ(dwordAt(core, "_OS_runtime"), c.fallback);
        // The largest possible value passes every limit, so the check succeeds exactly when the
        // watchdog is armed.
        EXPECT_EQ(rtBootWatchdogCheck(c.os, 0xFFFFFFFF), c.armed);
    }
    // OS numbers that do not exist are turned down without a failure.
    EXPECT_FALSE(rtBootWatchdogStart(99));
    EXPECT_FALSE(rtBootWatchdogCheck(1000, 1));
}

}  // namespace
