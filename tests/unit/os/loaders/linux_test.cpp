// Guest type 6: the setup header checks on bzImages built here, the
// placement arithmetic of the command line and the kernel, and LOAD's
// layout of setup, command line, initramfs and kernel in the OS's memory.
#include "os/loaders/linux.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/bios_presence.h"
#include "config/bootinfo.h"
#include "kernel/error.h"
#include "kernel/msr.h"
#include "memory/mem_reserve.h"
#include "os/loaders/efi.h"
#include "os/loaders/vxworks.h"
#include "os/os_mode.h"
#include "tests/sim/sim_machine.h"
#include "tests/unit/config/boot_fixtures.h"
#include "tests/unit/os/fixtures/image_fixture.h"
#include "tests/unit/os/loaders/loader_fixture.h"

namespace {

using namespace osmgmt;

constexpr u64 kRamTop = 0x40000000;
constexpr u64 kMb = 0x100000;

// The defaults make a usable kernel of protocol 2.15: relocatable, 2 MB aligned, with 2560 bytes
// of setup and 0x3000 of kernel. Each test changes just the fields it is about.
struct BzSpec {
    u16 version = 0x20F;
    u8 setupSects = 4;
    u8 loadFlags = kLinuxLoadedHigh;
    u8 relocatable = 1;
    u32 alignment = 0x200000;
    u32 cmdlineSize = 2047;
    u32 initSize = 0;
    u32 kernelBytes = 0x3000;
    u32 handover = 0x190;
    u16 bootFlag = kLinuxBootFlag;
    u32 magic = kLinuxHdrS;
};

// A bzImage: the setup sectors with the header, then a kernel of a
// recognisable byte pattern.
std::string bzImage(const BzSpec& s) {
    // A count of 0 means 4 setup sectors, an old rule of the boot protocol. The boot sector comes
    // on top, so the kernel starts at (4 + 1) * 512 = 2560.
    const u32 sects = s.setupSects != 0 ? s.setupSects : 4;
    std::string file((sects + 1) * 512 + s.kernelBytes, '\0');
    // Neighbouring bytes differ and the pattern repeats only after 256 bytes, so a kernel copied
    // from a slightly wrong offset is noticed.
    for (u32 i = (sects + 1) * 512; i < file.size(); ++i) file[i] = static_cast<char>(i * 7 + 1);
    LinuxSetupHeader h{};
    h.setupSects = s.setupSects;
    h.bootFlag = s.bootFlag;
    h.header = s.magic;
    h.version = s.version;
    h.loadFlags = s.loadFlags;
    h.relocatableKernel = s.relocatable;
    h.kernelAlignment = s.alignment;
    h.cmdlineSize = s.cmdlineSize;
    h.initSize = s.initSize;
    h.initrdAddrMax = 0x37FFFFFF;
    h.prefAddress = 0x1000000;
    // Counted in 16-byte units: 0x3000 bytes give 0x300. KindsOfImages cuts files short to see
    // this size checked.
    h.sysSize = s.kernelBytes / 16;
    h.handoverOffset = s.handover;
    // Copied over the zeroed setup. The fields above are written whatever the version says, so
    // tests can see which ones an old protocol makes the loader ignore.
    std::memcpy(&file[kLinuxHeaderOffset], &h, sizeof(h));
    return file;
}

LinuxImageInfo inspect(const std::string& file) {
    return ldrLinuxInspect(reinterpret_cast<const u8*>(file.data()), file.size());
}

// A PE32+ EFI application with a Linux setup header in front (built by the
// fixture rules), its relocatable_kernel byte as given.
std::string efiApplicationWithLinuxHeader(u8 relocatable) {
    ImageBytes image = readImageFixture("pe64_linux_header.efi");
    // 0x234 is where the boot protocol keeps relocatable_kernel. A shorter fixture is left as it
    // is.
    if (image.size() > 0x234) image[0x234] = relocatable;
    return std::string(image.begin(), image.end());
}

TEST(LinuxHeader, AnEfiApplicationWithAFixedLinuxHeaderIsNoBzImage) {
    // The fixture is a usable 2.12 header with the 64-bit handover entry.
    EXPECT_EQ(inspect(efiApplicationWithLinuxHeader(0)).kind, kLinuxNotBzImage);
    // A kernel's EFI stub is relocatable: that one stays Linux.
    EXPECT_EQ(inspect(efiApplicationWithLinuxHeader(1)).kind, kLinuxUsableEfi);
}

TEST(LinuxHeader, KindsOfImages) {
    BzSpec old;
    old.version = 0x202;
    old.relocatable = 0;
    BzSpec noHigh;
    noHigh.loadFlags = 0;
    BzSpec v201;
    v201.version = 0x201;
    BzSpec badFlag;
    // The expected flag with its two bytes swapped; the bad magic further down is one less than
    // the right one.
    badFlag.bootFlag = 0x55AA;
    BzSpec badMagic;
    badMagic.magic = 0x53726447;
    BzSpec pastImage;  // 63 setup sectors, but only 2 sectors in the file
    pastImage.setupSects = 63;
    std::string noKernel = bzImage(BzSpec{});
    noKernel.resize(2560);  // nothing behind the setup
    std::string shortFile = bzImage(BzSpec{});
    shortFile.resize(0x1000);  // syssize says 0x3000 kernel bytes
    BzSpec old204;
    old204.version = 0x203;  // syssize was 16 bits wide: not checked
    std::string oldShort = bzImage(old204);
    oldShort.resize(0x1000);
    std::string past = bzImage(pastImage);
    past.resize(1024);
    const struct {
        const char* what;
        std::string file;
        u32 kind;
    } cases[] = {
        {"relocatable 2.15", bzImage(BzSpec{}), kLinuxUsable},
        {"old 2.02 at 1 MB", bzImage(old), kLinuxUsable},
        {"2.01", bzImage(v201), kLinuxTooOld},
        {"without LOADED_HIGH", bzImage(noHigh), kLinuxTooOld},
        {"bad boot flag", bzImage(badFlag), kLinuxNotBzImage},
        {"bad header magic", bzImage(badMagic), kLinuxNotBzImage},
        {"truncated to the setup", noKernel, kLinuxNotBzImage},
        {"kernel cut short", shortFile, kLinuxNotBzImage},
        {"2.03 kernel shorter than syssize", oldShort, kLinuxUsable},
        {"setup_sects past the image", past, kLinuxNotBzImage},
        {"shorter than the header", std::string(0x200, '\0'), kLinuxNotBzImage},
    };
    for (const auto& c : cases) EXPECT_EQ(inspect(c.file).kind, c.kind) << c.what;
}

TEST(LinuxHeader, SetupSizeAndLaterFieldsOfOldProtocols) {
    BzSpec zero;
    zero.setupSects = 0;  // means 4
    const LinuxImageInfo a = inspect(bzImage(zero));
    EXPECT_EQ(a.setupSize, 2560u);
    EXPECT_EQ(a.kernelSize, 0x3000u);

    // A 2.02 setup carries no alignment, command-line size or init size:
    // what lies there is not taken for them.
    BzSpec old;
    old.version = 0x202;
    old.initSize = 0x900000;
    const LinuxImageInfo b = inspect(bzImage(old));
    EXPECT_EQ(b.header.relocatableKernel, 0u);
    EXPECT_EQ(b.header.kernelAlignment, 0u);
    EXPECT_EQ(b.header.cmdlineSize, 0u);
    EXPECT_EQ(b.header.initSize, 0u);
    EXPECT_EQ(b.header.initrdAddrMax, 0u);
    // An old kernel gets 256 bytes, a newer one its cmdline_size plus one for the terminator, 2047
    // + 1 = 2048.
    EXPECT_EQ(ldrLinuxCmdlineBuffer(b.header), 256u);
    EXPECT_EQ(ldrLinuxCmdlineBuffer(inspect(bzImage(BzSpec{})).header), 2048u);
}

TEST(LinuxPlacement, CommandLinePointer) {
    // The line goes to end - buffer. If that lies above the middle of its page, it moves down to
    // the middle: 0x9F000 - 0x640 = 0x9E9C0 becomes 0x9E800. 0x9F000 - 0x801 = 0x9E7FF lies below
    // the middle and stays.
    const struct {
        u64 end;
        u64 buffer;
        u64 ptr;
    } cases[] = {
        {0x9F000, 0x640, 0x9E800},   // would end in 0x9C0: moved to 0x800
        {0x9F000, 0x800, 0x9E800},   // exactly 0x800 stays
        {0x9F000, 0x801, 0x9E7FF},   // lower half stays
        {0x9F000, 0x1000, 0x9E000},  // page start stays
        {0x9F000, 0x100, 0x9E800},   // a 256-byte buffer of an old kernel
        {0x9E9C0 + 0x800, 0x800, 0x9E800},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ldrLinuxCmdLinePtr(c.end, c.buffer), c.ptr) << std::hex << c.end << " " << c.buffer;
}

TEST(LinuxPlacement, BootlineLimitIsTheBufferLessTwentyEight) {
    // LOAD appends " hpet=disable dis_ucode_ldr", 27 characters, and a terminating zero, which
    // makes the 28. A buffer of 256 thus leaves 228, and a length of 300 is 72 too long. For a
    // buffer of 20 the limit has to be 0 and not a negative number wrapped round, so a length of 1
    // is 1 too long.
    const struct {
        u32 length;
        u64 buffer;
        u32 error;
        u32 excess;
    } cases[] = {
        {2048 - 28, 2048, 0, 0},
        {2048 - 27, 2048, kErrLinuxCmdlineLong, 1},
        {300, 256, kErrLinuxCmdlineLong, 300 - 228},
        {228, 256, 0, 0},
        {0, 2048, kErrLinuxLoad, 0},
        {1, 20, kErrLinuxCmdlineLong, 1},  // a buffer smaller than the added words
    };
    for (const auto& c : cases) {
        // Starts at a value no case expects, so the call must store 0 on success as well.
        u32 excess = 99;
        EXPECT_EQ(ldrLinuxCheckBootline(c.length, c.buffer, &excess), c.error) << c.length << "/" << c.buffer;
        EXPECT_EQ(excess, c.excess) << c.length << "/" << c.buffer;
    }
}

TEST(LinuxPlacement, KernelWindow) {
    BzSpec fixed;
    fixed.relocatable = 0;
    BzSpec v204;
    v204.version = 0x204;  // relocatable only from 2.05 on
    BzSpec big;
    big.initSize = 0x100000;  // more than 6 x 0x3000
    BzSpec defaultAlign;
    defaultAlign.alignment = 0;
    BzSpec oddAlign;
    oddAlign.alignment = 0x300000;
    // A fixed kernel needs its own size at 1 MB. A relocatable one gets the larger of 6 * 0x3000 =
    // 0x12000 and init_size. The order is the base-2 logarithm of the alignment, 21 for 2 MB and
    // 22 for the default of 4 MB; the fixed window uses 12, one page.
    const struct {
        const char* what;
        BzSpec spec;
        u32 error;
        bool fixed;
        u64 size;
        u8 order;
        u64 low;
    } cases[] = {
        {"not relocatable: P at 1 MB", fixed, 0, true, 0x3000, 12, kLinuxFixedKernel},
        {"2.04 at 1 MB", v204, 0, true, 0x3000, 12, kLinuxFixedKernel},
        {"relocatable: 6 x P", BzSpec{}, 0, false, 0x12000, 21, 0x8000},
        {"init_size above 6 x P", big, 0, false, 0x100000, 21, 0x8000},
        {"alignment 0 means 4 MB", defaultAlign, 0, false, 0x12000, 22, 0x8000},
        {"alignment no power of two", oddAlign, kErrLinuxLoad, false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        std::string file = bzImage(c.spec);
        LinuxKernelPlan plan{};
        ASSERT_EQ(ldrLinuxKernelPlan(inspect(file), 0x8000, &plan), c.error) << c.what;
        if (c.error != 0) continue;
        EXPECT_EQ(plan.fixed, c.fixed) << c.what;
        EXPECT_EQ(plan.size, c.size) << c.what;
        EXPECT_EQ(plan.order, c.order) << c.what;
        EXPECT_EQ(plan.low, c.low) << c.what;
        // For a fixed kernel the window is just as long as the kernel, which leaves a single
        // place; a relocatable one may lie anywhere from low up to 4 GB.
        EXPECT_EQ(plan.high, c.fixed ? kLinuxFixedKernel + c.size : 0x100000000ull) << c.what;
    }
    // 6 x P or the low end pushing the window past 4 GB.
    LinuxImageInfo info = inspect(bzImage(BzSpec{}));
    LinuxKernelPlan plan{};
    // 6 * 0x2AAAB000 = 0x100002000 is past 4 GB; in 32 bits it would wrap to 0x2000 and look tiny.
    // 0x2AAA0000 just fits above 0x8000, where its window ends at 0xFFFC8000, but not above
    // 0x4000000.
    info.kernelSize = 0x2AAAB000;
    EXPECT_EQ(ldrLinuxKernelPlan(info, 0x8000, &plan), kErrLinuxLoad);
    info.kernelSize = 0x2AAA0000;  // 0xFFFC0000 bytes
    EXPECT_EQ(ldrLinuxKernelPlan(info, 0x8000, &plan), 0u);
    EXPECT_EQ(ldrLinuxKernelPlan(info, 0x4000000, &plan), kErrLinuxLoad);
}

TEST(LinuxInitramfs, AcceptedContents) {
    std::string ext(2048, '\0');
    // The ext2 superblock starts at byte 1024 and has its magic 0xEF53 at offset 56, low byte
    // first: 1024 + 56 = 1080.
    ext[1080] = '\x53';
    ext[1081] = '\xEF';
    // The xz signature contains a zero byte, hence the explicit length of 6, and its first byte is
    // a literal of its own because the 7 would otherwise be read as part of the hex escape.
    const struct {
        const char* what;
        std::string bytes;
        bool accepted;
    } cases[] = {
        {"cpio newc", "070701" + std::string(100, '0'), true},
        {"ext2", ext, true},
        {"xz",
         std::string("\xFD"
                     "7zXZ\0",
                     6) +
             "rest",
         true},
        {"old cpio", "070707" + std::string(100, '0'), false},
        {"gzip bytes themselves", "\x1F\x8B\x08" + std::string(20, '\0'), false},
        {"too short", "07", false},
    };
    for (const auto& c : cases) {
        errReset();
        EXPECT_EQ(ldrCheckInitramfs(reinterpret_cast<const u8*>(c.bytes.data()), c.bytes.size()), c.accepted) << c.what;
        EXPECT_EQ(errGetLast(), c.accepted ? 0u : kErrLinuxLoad) << c.what;
    }
}

class LdrLinuxTest : public NativeLoaderTest {
protected:
    void SetUp() override {
        setUpLoader(kRamTop - 0x1000000, kRamTop);
        ASSERT_TRUE(ldrLinuxRegister());
        ldrEfiReset();
    }
    void TearDown() override {
        // LOAD leaves its context on the OS record; it is freed here while the OS list can still
        // be walked.
        for (OsRecord* o = osGetList(); o != nullptr; o = o->next) {
            free(o->loaderContext);
            o->loaderContext = nullptr;
        }
        ldrEfiReset();
        tearDownLoader();
    }
    OsRecord* configure(const std::vector<std::string>& images, const char* bootline, u64 memorySize = 0) {
        RuntimeNode* r = configureOs(1, memorySize, images);
        // A null bootline leaves the key out altogether, which differs from a blank one. The
        // length includes the terminating zero.
        if (bootline != nullptr) setBootline(r, bootline, static_cast<u32>(std::strlen(bootline) + 1));
        return osFindById(1);
    }
    static LinuxSetupHeader headerAt(u64 lowBase) {
        LinuxSetupHeader h{};
        sim().readBytes(lowBase + kLinuxHeaderOffset, &h, sizeof(h));
        return h;
    }
    static std::string textAt(u64 address, u32 size) {
        std::string s(size, '\0');
        sim().readBytes(address, &s[0], size);
        return s;
    }
};

TEST_F(LdrLinuxTest, ProbeRefusesOldKernelsAndUnknownInitramfs) {
    BzSpec old;
    old.version = 0x201;
    const std::string cpio = "070701" + std::string(200, '1');
    // The first image is the kernel, the second the initramfs, and a third makes the probe refuse.
    // Among the refusals only the too-old kernel is expected to print a reason.
    const struct {
        const char* what;
        std::vector<std::string> images;
        bool accepted;
        const char* message;
    } cases[] = {
        {"kernel alone", {bzImage(BzSpec{})}, true, nullptr},
        {"with cpio initramfs", {bzImage(BzSpec{}), cpio}, true, nullptr},
        {"too old", {bzImage(old)}, false, "Linux kernel not supported because it is too old.\n"},
        {"unknown initramfs", {bzImage(BzSpec{}), std::string(64, 'x')}, false, nullptr},
        {"a third image", {bzImage(BzSpec{}), cpio, cpio}, false, nullptr},
        {"not a bzImage", {std::string(0x2000, '\0')}, false, nullptr},
        {"an EFI application with a fixed Linux header", {efiApplicationWithLinuxHeader(0)}, false, nullptr},
    };
    for (const auto& c : cases) {
        TearDown();
        SetUp();
        OsRecord* os = configure(c.images, "root=/dev/ram");
        EXPECT_EQ(ldrLinuxProbe(os, os->bootFiles), c.accepted) << c.what;
        if (c.accepted) EXPECT_EQ(os->typeCode, kOsTypeLinux) << c.what;
        if (c.message != nullptr) EXPECT_NE(serialText().find(c.message), std::string::npos) << c.what;
    }
}

// A kernel with an EFI handover entry starts through the stage when no PC
// BIOS may be used or the loader passed an RGB framebuffer; an EGA text
// "framebuffer" (GRUB's text mode) is no reason.
TEST_F(LdrLinuxTest, EfiHandoverWantedWithoutBiosOrWithAFramebuffer) {
    // Builds the body of a Multiboot2 framebuffer tag, without the 8-byte tag header: address,
    // pitch, width, height, then bits per pixel at 20 and the type at 21, where 1 is RGB and 2 is
    // EGA text.
    const auto tag = [](u8 type, u64 address, u32 pitch) {
        std::vector<u8> p(30, 0);
        const u32 width = 1024, height = 768;
        std::memcpy(&p[0], &address, 8);
        std::memcpy(&p[8], &pitch, 4);
        std::memcpy(&p[12], &width, 4);
        std::memcpy(&p[16], &height, 4);
        p[20] = 32;
        p[21] = type;
        return p;
    };
    const struct {
        const char* what;
        bool bios;
        std::vector<Mb2TagSpec> tags;
        bool wanted;
    } cases[] = {
        {"PC BIOS, no framebuffer", true, {}, false},
        {"PC BIOS and an RGB framebuffer", true, {{8, tag(1, 0xFD000000, 4096)}}, true},
        {"PC BIOS and EGA text", true, {{8, tag(2, 0xB8000, 160)}}, false},
        {"no PC BIOS", false, {}, true},
    };
    // BIOS presence and the recorded boot information outlast a loop pass, so the first is
    // restored and the second cleared at the end.
    const bool before = biosIsPresent();
    for (const auto& c : cases) {
        biosSetPresent(c.bios);
        bootMb2(c.tags);
        EXPECT_EQ(ldrLinuxWantsEfi(), c.wanted) << c.what;
    }
    bootInfoRecord(0, 0);
    biosSetPresent(before);
}

TEST_F(LdrLinuxTest, LoadPlacesSetupCommandLineInitramfsAndFixedKernel) {
    BzSpec old;
    old.version = 0x202;
    old.relocatable = 0;
    const std::string kernel = bzImage(old);
    const std::string cpio = "070701" + std::string(0x1800, 'c');
    // The trailing blanks must be gone in the loaded line, where one space is followed by the
    // added words.
    OsRecord* os = configure({kernel, cpio}, "console=ttyS0 root=/dev/ram   ");
    ASSERT_TRUE(ldrLinuxProbe(os, os->bootFiles));
    ASSERT_EQ(os->load(os, os->bootFiles, 0), 0u) << serialText();
    const auto* c = static_cast<const LinuxLoadContext*>(os->loaderContext);
    ASSERT_NE(c, nullptr);
    // The setup is entered one sector in, behind the boot sector, so the area starts 0x200 below
    // the entry.
    const u64 low = c->realModeEntry - 0x200u;
    // The virtual BIOS enters the setup there.
    EXPECT_EQ(os->bootEntry, c->realModeEntry);
    EXPECT_GE(low, kLinuxLowAreaLow);
    EXPECT_EQ(low % 0x1000, 0u);
    const LinuxSetupHeader h = headerAt(low);
    // 0xFF is the protocol's value for a loader without an assigned number, and 0xFFFF the normal
    // video mode.
    EXPECT_EQ(h.typeOfLoader, 0xFF);
    EXPECT_EQ(h.vidMode, 0xFFFF);
    EXPECT_EQ(h.code32Start, kLinuxFixedKernel);
    EXPECT_EQ(h.cmdLinePtr, c->cmdLine);
    EXPECT_EQ(h.loadFlags & kLinuxCanUseHeap, kLinuxCanUseHeap);
    // heap_end_ptr is stored less 0x200, as the protocol asks. The heap may grow up to the command
    // line but not beyond the 64 KB segment of the setup.
    EXPECT_EQ(u64{h.heapEndPtr} + 0x200, std::min<u64>(h.cmdLinePtr - low, 0x10000));
    // A 256-byte buffer at the end of the low area lies in the upper half
    // of its page: moved down to the 2 KB boundary.
    EXPECT_EQ(h.cmdLinePtr % 0x800, 0u);
    // 27 characters of bootline and 27 added ones make 54; the rest of the buffer must be zero.
    EXPECT_EQ(textAt(h.cmdLinePtr, 256),
              "console=ttyS0 root=/dev/ram hpet=disable dis_ucode_ldr" + std::string(256 - 54, '\0'));
    EXPECT_TRUE(ldrOwnedByOs(os, h.cmdLinePtr, 256));

    // The setup outside the header comes from the file, the kernel lands at 1 MB.
    EXPECT_EQ(textAt(low, 0x1F1), kernel.substr(0, 0x1F1));
    EXPECT_EQ(textAt(low + 0x268, 2560 - 0x268), kernel.substr(0x268, 2560 - 0x268));
    EXPECT_EQ(textAt(kLinuxFixedKernel, 0x3000), kernel.substr(2560));
    EXPECT_TRUE(ldrOwnedByOs(os, kLinuxFixedKernel, 0x3000));

    EXPECT_EQ(h.ramdiskSize, cpio.size());
    EXPECT_GE(h.ramdiskImage, kMb);
    // A 2.02 header names no limit for the initramfs, so the protocol's default of 0x37FFFFFF
    // applies.
    EXPECT_LT(u64{h.ramdiskImage} + h.ramdiskSize, 0x37FFFFFFull);
    EXPECT_EQ(textAt(h.ramdiskImage, static_cast<u32>(cpio.size())), cpio);
    EXPECT_TRUE(ldrOwnedByOs(os, h.ramdiskImage, static_cast<u32>(cpio.size())));
}

TEST_F(LdrLinuxTest, RelocatableKernelGetsAnAlignedWindowOfSixTimesItsSize) {
    const std::string kernel = bzImage(BzSpec{});
    OsRecord* os = configure({kernel}, "root=/dev/sda1");
    ASSERT_TRUE(ldrLinuxProbe(os, os->bootFiles));
    ASSERT_EQ(os->load(os, os->bootFiles, 0), 0u) << serialText();
    const auto* c = static_cast<const LinuxLoadContext*>(os->loaderContext);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->kernel % 0x200000, 0u);
    EXPECT_GE(c->kernel, c->realModeEntry);
    EXPECT_EQ(textAt(c->kernel, 0x3000), kernel.substr(2560));
    // The whole window of 0x12000 bytes belongs to the OS, not just the 0x3000 that are copied.
    EXPECT_TRUE(ldrOwnedByOs(os, c->kernel, 6 * 0x3000));
    // A 2048-byte buffer ends the low area exactly, in the lower half of a page.
    const LinuxSetupHeader h = headerAt(c->realModeEntry - 0x200u);
    EXPECT_EQ(h.cmdLinePtr % 0x1000, 0x800u);
    // 14 characters of bootline, 27 added ones and the terminator are 42.
    EXPECT_EQ(textAt(h.cmdLinePtr, 42), std::string("root=/dev/sda1 hpet=disable dis_ucode_ldr") + '\0');
}

TEST_F(LdrLinuxTest, LoadRefusals) {
    // 2020 characters plus 27 added and the terminator fill the 2048-byte buffer to the last byte.
    const std::string exact(2048 - 28, 'a');
    const std::string over(2048 - 27, 'a');
    // A blank bootline counts as a missing one. The overlong one reports its excess, 1, in the
    // text.
    const struct {
        const char* what;
        const char* bootline;
        u64 memorySize;
        u32 error;
        const char* message;
    } cases[] = {
        {"memory_size given", "root=/dev/ram", 64 * kMb, kErrLinuxLoad,
         "Running Linux with limited memory size is not supported.\nPlease remove \"memory_size\" Key from "
         "Configuration File.\n"},
        {"no bootline", nullptr, 0, kErrLinuxLoad,
         "The \"bootline\" Key for Linux is missing in Configuration File.\n"},
        {"blank bootline", "   ", 0, kErrLinuxLoad,
         "The \"bootline\" Key for Linux is missing in Configuration File.\n"},
        {"bootline one too long", over.c_str(), 0, kErrLinuxCmdlineLong,
         "The \"bootline\" entry for Linux in the Configuration File is 1 characters\ntoo long.\n"},
        {"bootline of buffer - 28", exact.c_str(), 0, 0, nullptr},
    };
    for (const auto& c : cases) {
        TearDown();
        SetUp();
        OsRecord* os = configure({bzImage(BzSpec{})}, c.bootline, c.memorySize);
        ASSERT_TRUE(ldrLinuxProbe(os, os->bootFiles)) << c.what;
        EXPECT_EQ(os->load(os, os->bootFiles, 0), c.error) << c.what << serialText();
        if (c.message != nullptr) EXPECT_NE(serialText().find(c.message), std::string::npos) << c.what;
    }
}

u32 vmRuns = 0;
u8 vmCpu = 0;
// Records the call and returns; the APIC id shows on which CPU the guest would run.
void runVm(OsRecord*, u8 apicId) {
    ++vmRuns;
    vmCpu = apicId;
}

TEST_F(LdrLinuxTest, StartEntryStates) {
    detectCpu(CpuSpec{kCpuVendorIntel, true, true, true, kSigIntel6});
    // VMX can be switched on only when this MSR is locked with the enable bit for use outside SMX
    // set; the simulated CPU gets both.
    sim().setMsr(kMsrFeatureControl, kFeatureControlLock | kFeatureControlVmxOutsideSmx);
    startServices_.coreRunVirtualizedOs = runVm;
    osSetStartHooks(&startServices_);
    vmRuns = 0;
    // A virtualized type-6 OS starts at the reset vector of its virtual BIOS.
    OsRecord* os = configure({bzImage(BzSpec{})}, "quiet");
    ASSERT_TRUE(ldrLinuxProbe(os, os->bootFiles));
    ASSERT_EQ(os->load(os, os->bootFiles, 0), 0u) << serialText();
    os->virtualized = 1;
    // start does not come back normally: once the hook has returned, it ends in an exception, and
    // the register state is examined afterwards.
    EXPECT_ANY_THROW(os->start(os));
    EXPECT_EQ(vmRuns, 1u) << serialText();
    EXPECT_EQ(vmCpu, os->bootCpu);
    EXPECT_EQ(os->modeRecord->cs, 0xF000);
    EXPECT_EQ(os->modeRecord->eip, 0xFFF0u);

    // A privileged one needs unrestricted guest: without it the CPU stops.
    os->virtualized = 0;
    // Takes away the hardware support the privileged case depends on. The CPU has to stop before
    // the OS is entered, so the counter stays 0.
    os->modeRecord->hardwareVirt = 0;
    EXPECT_THROW(os->start(os), SimHalted);
    EXPECT_EQ(enteredCount, 0u);

    // Type 20 enters the stage in paged protected mode with PAE.
    TearDown();
    SetUp();
    // The second half runs on a rebuilt fixture, so CPU, MSR and hooks are set up once more.
    detectCpu(CpuSpec{kCpuVendorIntel, true, true, true, kSigIntel6});
    sim().setMsr(kMsrFeatureControl, kFeatureControlLock | kFeatureControlVmxOutsideSmx);
    startServices_.coreRunVirtualizedOs = runVm;
    osSetStartHooks(&startServices_);
    vmRuns = 0;
    os = configure({bzImage(BzSpec{})}, "quiet");
    ASSERT_TRUE(ldrLinuxProbe(os, os->bootFiles));
    // The probe claims the OS as type 6, so the type-20 functions are called directly and not
    // through os->load and os->start.
    ASSERT_EQ(ldrLinuxEfiLoad(os, os->bootFiles, 0), 0u) << serialText();
    os->virtualized = 1;
    const u32 stageEntry = os->modeRecord->eip;
    EXPECT_ANY_THROW(ldrLinuxEfiStart(os));
    EXPECT_EQ(vmRuns, 1u);
    // PG, ET and PE in CR0; the next check wants PAE and OSFXSR in CR4.
    EXPECT_EQ(os->modeRecord->cr0 & 0x80000011u, 0x80000011u);
    EXPECT_EQ(os->modeRecord->cr4 & 0x220u, 0x220u);
    // LOAD chose the entry, and start must keep it; for type 6 the entry becomes the reset vector.
    EXPECT_EQ(os->modeRecord->eip, stageEntry);
}

// Walks identity tables in guest memory for one address.
u64 walk(u64 root, u64 address) {
    // Here the entries are followed as guest addresses through the simulator, starting at the CR3
    // value. Only 2 MB pages count as mapped, so bits 0 and 7 must both be set in the last entry.
    u64 e = 0;
    sim().readBytes(root + ((address >> 39) & 511) * 8, &e, 8);
    if ((e & 1) == 0) return ~0ull;
    sim().readBytes((e & ~0xFFFull) + ((address >> 30) & 511) * 8, &e, 8);
    if ((e & 1) == 0) return ~0ull;
    sim().readBytes((e & ~0xFFFull) + ((address >> 21) & 511) * 8, &e, 8);
    if ((e & 0x81) != 0x81) return ~0ull;
    return (e & ~0x1FFFFFull) + (address & 0x1FFFFF);
}

TEST_F(LdrLinuxTest, EfiLoadPlacesStageBootParametersCommandLineAndKernel) {
    BzSpec spec;
    // Larger than 6 * 0x3000 = 0x12000, so the expected image size of 0x20000 can only come from
    // init_size.
    spec.initSize = 0x20000;
    const std::string kernel = bzImage(spec);
    const std::string cpio = "070701" + std::string(0x1800, 'c');
    OsRecord* os = configure({kernel, cpio}, "console=ttyS0");
    ASSERT_TRUE(ldrLinuxProbe(os, os->bootFiles));  // claims the OS: a mode record
    ASSERT_EQ(ldrLinuxEfiLoad(os, os->bootFiles, 0), 0u) << serialText();
    const auto* c = static_cast<const EfiLoadContext*>(os->loaderContext);
    const OsModeRecord* mode = os->modeRecord;
    ASSERT_NE(c, nullptr);

    // The stage, loaded and entered below 4 GB, with its environment.
    EXPECT_NE(c->stageAddress, 0u);
    EXPECT_LT(c->stageAddress, 0x100000000ull);
    EXPECT_GT(mode->eip, c->stageAddress);
    // Both ends of the 4 GB, an address in between and the stage itself must map to themselves, or
    // the stage could not run once paging is on.
    for (u64 address : {0x0ull, 0x7FFFF000ull, 0xFFFFFFFFull, c->stageAddress})
        EXPECT_EQ(walk(mode->cr3, address), address) << std::hex << address;
    EXPECT_TRUE(ldrOwnedByOs(os, mode->cr3, kEfiPageTablesSize));
    u8 gdt[24];
    sim().readBytes(mode->gdtBase, gdt, sizeof(gdt));
    // Byte 5 of a descriptor holds present bit, privilege and type: 0x9A is ring-0 code, 0x92
    // ring-0 data. The limit of 23 covers three descriptors of 8 bytes, and the IDT follows right
    // behind them.
    EXPECT_EQ(gdt[8 + 5], 0x9A);
    EXPECT_EQ(gdt[16 + 5], 0x92);
    EXPECT_EQ(mode->gdtLimit, 23u);
    EXPECT_EQ(mode->idtBase, mode->gdtBase + 24);
    // The stack starts 8 bytes below the end of the 2 MB that begin with the descriptors.
    EXPECT_EQ(mode->esp, mode->gdtBase + 0x1FFFF8);
    EXPECT_EQ(mode->cs, kEfiCodeSelector);
    EXPECT_EQ(mode->ss, kEfiDataSelector);
    EXPECT_TRUE(ldrOwnedByOs(os, mode->ecx, 0x1000));
    EXPECT_EQ(c->workAreaSize, kEfiWorkAreaSize);
    EXPECT_EQ(c->workArea % 0x200000, 0u);

    // The kernel at or above pref_address in its alignment, S = init_size.
    EXPECT_GE(c->osImage, 0x1000000u);
    EXPECT_EQ(c->osImage % 0x200000, 0u);
    EXPECT_EQ(c->osImageSize, 0x20000u);
    // The protocol puts the 64-bit handover entry 0x200 behind the 32-bit one; 0x190 is the
    // handover offset in the header.
    EXPECT_EQ(c->osEntry, c->osImage + 0x200 + 0x190);
    EXPECT_EQ(textAt(c->osImage, 0x3000), kernel.substr(2560));
    EXPECT_TRUE(ldrOwnedByOs(os, c->osImage, 0x20000));

    // The boot parameters page with the header, the command line behind it.
    const LinuxSetupHeader h = headerAt(c->bootParams);
    EXPECT_EQ(h.header, kLinuxHdrS);
    EXPECT_EQ(h.typeOfLoader, 0xFF);
    EXPECT_EQ(h.code32Start, c->osImage);
    EXPECT_EQ(h.cmdLinePtr, c->bootParams + 0x1000);
    // One page of parameters and the 2048-byte command line buffer.
    EXPECT_EQ(c->bootParamsSize, 0x1000u + 2048);
    EXPECT_EQ(textAt(h.cmdLinePtr, 42), std::string("console=ttyS0 hpet=disable dis_ucode_ldr") + std::string(2, '\0'));
    // Type 6 keeps the file's boot sector here; the parameter page must be zero before the header.
    EXPECT_EQ(textAt(c->bootParams, 0x1F1), std::string(0x1F1, '\0'));
    EXPECT_GE(h.ramdiskImage, 0x400000u);
    EXPECT_EQ(h.ramdiskImage % 0x200000, 0u);
    EXPECT_EQ(h.ramdiskSize, cpio.size());
    EXPECT_EQ(textAt(h.ramdiskImage, static_cast<u32>(cpio.size())), cpio);
}

TEST_F(LdrLinuxTest, EfiStageCopyIsMadeOnceAndCheckedAtEveryUse) {
    OsRecord* os = configure({bzImage(BzSpec{})}, "quiet");
    ASSERT_TRUE(ldrLinuxProbe(os, os->bootFiles));
    ASSERT_EQ(ldrLinuxEfiLoad(os, os->bootFiles, 0), 0u) << serialText();
    u32 size = 0;
    const u64 copy = ldrEfiPristineCopy(&size);
    ASSERT_NE(copy, 0u);
    const u8* packed = nullptr;
    u32 embedded = 0;
    ldrEfiEmbeddedStage(&packed, &embedded);
    // The copy is as long as the embedded stage, so the digest is kept with it and can be checked
    // again at each use.
    EXPECT_EQ(size, embedded);

    // A second load finds the same copy; a changed byte in it stops the next.
    u32 mask = 0;
    u64 reserved = 0;
    ASSERT_EQ(ldrEfiLoadStage(os, os->bootFiles, 0, false, &mask, &reserved), 0u);
    EXPECT_EQ(ldrEfiPristineCopy(nullptr), copy);
    // One flipped bit in the middle of the copy is enough, as the digest is verified before the
    // stage is used.
    u8 byte = 0;
    sim().readBytes(copy + size / 2, &byte, 1);
    byte ^= 0x40;
    sim().writeBytes(copy + size / 2, &byte, 1);
    EXPECT_EQ(ldrEfiLoadStage(os, os->bootFiles, 0, false, &mask, &reserved), kErrEfiLoad);
}

TEST_F(LdrLinuxTest, EfiMemorySizeAccounting) {
    // 128 MB do not cover what the stage and the kernel take, 256 MB do. Unlike the type-6 LOAD,
    // this one accepts a memory_size.
    const struct {
        const char* what;
        u64 memorySize;
        u32 error;
        const char* message;
    } cases[] = {
        {"below what the stage and kernel take", 0x8000000, kErrEfiLoad, "Not enough memory assigned to /OS/1.\n"},
        {"room for the rest", 0x10000000, 0, nullptr},
    };
    for (const auto& c : cases) {
        TearDown();
        SetUp();
        OsRecord* os = configure({bzImage(BzSpec{})}, "quiet", c.memorySize);
        ASSERT_TRUE(ldrLinuxProbe(os, os->bootFiles)) << c.what;
        EXPECT_EQ(ldrLinuxEfiLoad(os, os->bootFiles, 0), c.error) << c.what << serialText();
        if (c.message != nullptr) EXPECT_NE(serialText().find(c.message), std::string::npos) << c.what;
    }
}

// The fixture's PC has free memory from 0 to 0x9F000, as a PC has below its
// video window: a type-20 OS gets all of it from 0x1000 on, its 64 KB piece
// below 1 MB included, with or without a memory size.
TEST_F(LdrLinuxTest, EfiLoadGivesTheOsTheFreeMemoryBelowTheVideoWindow) {
    constexpr u64 kFreeLowEnd = 0x9F000;
    // Both values are u64 so that the braced list has one element type.
    for (const u64 memorySize : {u64{0}, u64{0x10000000}}) {
        TearDown();
        SetUp();
        OsRecord* os = configure({bzImage(BzSpec{})}, "quiet", memorySize);
        ASSERT_TRUE(ldrLinuxProbe(os, os->bootFiles));
        ASSERT_EQ(ldrLinuxEfiLoad(os, os->bootFiles, 0), 0u) << serialText();
        EXPECT_TRUE(ldrOwnedByOs(os, kEfiLowMemoryLow, kFreeLowEnd - kEfiLowMemoryLow)) << std::hex << memorySize;
        EXPECT_TRUE(ownsGuestPageZero(os)) << std::hex << memorySize;
    }
}

}  // namespace
