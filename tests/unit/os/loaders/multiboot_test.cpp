// Multiboot kernels and type 15: the header search, the tag, the placement
// by the header's address fields, the probe, LOAD with its command line and
// memory account, and the entry START ends in.
#include "firmware/mp_tables.h"
#include "os/loaders/multiboot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel/error.h"
#include "memory/mem_reserve.h"
#include "os/ctrlmod.h"
#include "os/load_common.h"
#include "os/mb_info.h"
#include "os/os_start.h"
#include "resources/numa.h"
#include "tests/sim/sim_machine.h"
#include "tests/unit/os/loaders/loader_fixture.h"
#include "tests/unit/resources/numa_fixture.h"

namespace {

using namespace osmgmt;

constexpr u32 kLoadAddr = 0x100000;

void put32(std::vector<u8>& bytes, u32 at, u32 value) { std::memcpy(bytes.data() + at, &value, 4); }

// A kernel file of `size` bytes with its header at `at`: header_addr =
// load_addr + at, so the file is copied from offset 0.
struct KernelSpec {
    u32 size = 0x3000;
    u32 at = 0x1000;
    u32 tag = kMbTagPlain;
    u32 front = 0;
    u32 flags = kMb1HeaderAddressFields | 3;
    u32 entryOffset = 0x1020;  // from load_addr
    u32 loadEnd = 0;           // load_end_addr, 0 = the whole file
    u32 loadAddr = kLoadAddr;
};

std::string kernelImage(const KernelSpec& k) {
    std::vector<u8> b(k.size);
    for (u32 i = 0; i < k.size; ++i) b[i] = static_cast<u8>(i * 7 + 1);
    if (k.at >= 8) put32(b, k.at - 8, k.front);
    if (k.at >= 4) put32(b, k.at - 4, k.tag);
    const u32 fields[8] = {kMb1HeaderMagic, k.flags, 0u - kMb1HeaderMagic - k.flags, k.loadAddr + k.at, k.loadAddr,
                           k.loadEnd,       0,       k.loadAddr + k.entryOffset};
    for (u32 i = 0; i < 8 && k.at + 4 * i + 4 <= k.size; ++i) put32(b, k.at + 4 * i, fields[i]);
    return std::string(b.begin(), b.end());
}

BootImage imageOf(const std::string& bytes) {
    BootImage image{};
    image.imageAddress = reinterpret_cast<u8*>(const_cast<char*>(bytes.data()));
    image.imageSize = static_cast<u32>(bytes.size());
    image.name = "kernel.bin";
    return image;
}

TEST(MbHeaderTest, TheFirstHeaderInTheFirst8KbAtAFourByteStep) {
    const struct {
        u32 size, at;
        bool found;
    } cases[] = {
        {0x3000, 0, true},       {0x3000, 0x1000, true},      {0x3000, 8160, true},  // the last that fits the search
        {0x3000, 8192, false},                                                       // beyond it
        {0x1800, 0x17E0, true},  {0x1800, 0x1800 - 8, false},                        // a 6 KB image: only its own bytes
        {0x3000, 0x1002, false},                                                     // not on a 4-byte step
    };
    for (const auto& c : cases) {
        KernelSpec k;
        k.size = c.size;
        k.at = c.at;
        std::string bytes = kernelImage(k);
        if (c.at % 4 != 0) {  // move the header off the step
            std::string shifted(c.size, '\0');
            std::memcpy(&shifted[c.at], kernelImage(KernelSpec{c.size, 0}).data(), 32);
            bytes = shifted;
        }
        const BootImage image = imageOf(bytes);
        const Mb1Header* h = ldrFindMultibootHeader(&image);
        EXPECT_EQ(h != nullptr, c.found) << c.size << " " << c.at;
        if (h != nullptr && c.found) {
            EXPECT_EQ(reinterpret_cast<const u8*>(h) - image.imageAddress, c.at);
        }
    }
    // A wrong checksum is no header.
    KernelSpec k;
    std::string bytes = kernelImage(k);
    bytes[k.at + 8] ^= 1;
    const BootImage bad = imageOf(bytes);
    EXPECT_EQ(ldrFindMultibootHeader(&bad), nullptr);
}

TEST(MbHeaderTest, TheTagInFrontOfTheHeaderGivesVAndC) {
    const struct {
        u32 tag, front;
        bool accepted;
        u32 v, c;
    } cases[] = {
        {kMbTagPlain, 0x99, true, 0, 0},
        {kMbTagValue, 2, true, 2, 0},
        {kMbTagValue, 4, false, 0, 0},
        {kMbTagSplit, 0x00010002, true, 2, 1},
        {kMbTagSplit, 0x00FF0303, true, 3, 255},
        {kMbTagSplit, 0x00000104, false, 0, 0},
        {0x636C724F, 0, false, 0, 0},  // "Orlc"
    };
    for (const auto& c : cases) {
        KernelSpec k;
        k.tag = c.tag;
        k.front = c.front;
        const std::string bytes = kernelImage(k);
        const BootImage image = imageOf(bytes);
        u32 v = 0xEE, cv = 0xEE;
        const Mb1Header* h = ldrFindMultibootHeader(&image);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(ldrLinuxMbTag(&image, h, &v, &cv), c.accepted) << std::hex << c.tag << " " << c.front;
        if (c.accepted) {
            EXPECT_EQ(v, c.v);
            EXPECT_EQ(cv, c.c);
        }
    }
}

TEST(MbHeaderTest, InitramfsContents) {
    std::vector<u8> ext2(1082, 0);
    ext2[1080] = 0x53;
    ext2[1081] = 0xEF;
    const struct {
        std::vector<u8> bytes;
        bool accepted;
    } cases[] = {
        {{'0', '7', '0', '7', '0', '1', 'x'}, true},
        {{0xFD, '7', 'z', 'X', 'Z', 0}, true},
        {ext2, true},
        {{'0', '7', '0', '7', '0', '2'}, false},
        {{0x1F, 0x8B, 8, 0}, false},
        {std::vector<u8>(ext2.begin(), ext2.end() - 1), false},  // the magic does not fit
    };
    for (const auto& c : cases) {
        errReset();
        EXPECT_EQ(ldrCheckInitramfs(c.bytes.data(), static_cast<u32>(c.bytes.size())), c.accepted);
        EXPECT_EQ(errGetLast(), c.accepted ? 0u : kErrMbInitramfs);
    }
}

constexpr u64 kRamTop = 0x20000000;  // 512 MB

class LdrMultibootTest : public NativeLoaderTest {
protected:
    void SetUp() override { setUpLoader(0x1000000, kRamTop); }
    void TearDown() override {
        // A context left by a LOAD that START did not follow is the test's.
        for (OsRecord* o = osGetList(); o != nullptr; o = o->next) {
            if (loaded_) free(o->loaderContext);
            o->loaderContext = nullptr;
        }
        loaded_ = false;
        tearDownLoader();
    }

    OsRecord* configure(u32 cpus, u64 memorySize, const std::string& kernel, const char* bootline) {
        RuntimeNode* r = configureOs(cpus, memorySize, {kernel});
        if (bootline != nullptr) setBootline(r, bootline, static_cast<u32>(std::strlen(bootline) + 1));
        return osFindById(1);
    }
    std::string cmdlineOf(const OsRecord* os) {
        Mb1Info info;
        if (!ldrMbiRead(os, &info)) return "<closed>";
        std::string s;
        for (char ch; sim().readBytes(info.cmdline + static_cast<u32>(s.size()), &ch, 1), ch != 0;) s += ch;
        return s;
    }

    bool loaded_ = false;
};

TEST_F(LdrMultibootTest, PlacementByTheHeaderCopiesFromFileOffsetZeroAndKeepsTheOffsetInTheAlignment) {
    OsRecord* os = configure(1, 0, kernelImage(KernelSpec{}), "x");
    const std::string bytes = kernelImage(KernelSpec{});
    const BootImage image = imageOf(bytes);
    ASSERT_EQ(ldrMbiCreate(os), 0u);
    loaded_ = true;
    ASSERT_EQ(ldrPlaceMbKernel(os, &image, 0x6000000, 0x2C00000, 0x400000, 24, kMbNoAddress, 0), 0u);
    const MbLoadContext& c = *ldrMbContext(os);
    EXPECT_EQ(c.kernelRangeBase, 0x6000000u);
    EXPECT_EQ(c.guestRangeBase, 0x6000000u);
    EXPECT_EQ(c.physLoadAddress, 0x6100000u);
    EXPECT_EQ(c.guestLoadAddress, 0x6100000u);
    EXPECT_EQ(c.entryPoint, 0x6101020u);
    EXPECT_EQ(c.physEntry, 0x6101020u);
    EXPECT_EQ(c.bytesLoaded, 0x3000u);
    EXPECT_EQ(c.rangeSize, 0x1000000u);  // the file's end rounded up to 16 MB
    std::vector<u8> copied(0x3000);
    sim().readBytes(0x6100000, copied.data(), copied.size());
    EXPECT_EQ(std::memcmp(copied.data(), image.imageAddress, copied.size()), 0);
    ASSERT_NE(nodeAt(0x6000000), nullptr);
    EXPECT_EQ(nodeAt(0x6000000)->type, os->bootCpu);

    ASSERT_EQ(ldrReserveAfterKernel(os, 0x2400000, false, 0), 0u);
    EXPECT_EQ(ldrMbContext(os)->areaAfterKernel, 0x7000000u);
    EXPECT_EQ(ldrReserveAfterKernel(os, 0x1000, false, 0), kErrMbLoad);  // taken now
    free(os->loaderContext);
    os->loaderContext = nullptr;
}

TEST_F(LdrMultibootTest, HeaderFieldsThatPointOutsideTheImageOrTheRangeAreRefused) {
    OsRecord* os = configure(1, 0, kernelImage(KernelSpec{}), "x");
    const struct {
        u32 headerAddr, loadAddr, entryAddr;
    } cases[] = {
        {kLoadAddr + 0x2000, kLoadAddr, kLoadAddr},                    // copy would start before the file
        {kLoadAddr + 0x1000, kLoadAddr + 0x1004, kLoadAddr + 0x1004},  // load_addr above header_addr
        {kLoadAddr + 0x1000, kLoadAddr, 0x100},                        // entry below the range
        {kLoadAddr + 0x1000, kLoadAddr, 0x2000000},                    // entry beyond it
        {0xFFFFF000, 0xFFFFE000, 0xFFFFE000},                          // the bytes would pass 4 GB
    };
    ASSERT_EQ(ldrMbiCreate(os), 0u);
    loaded_ = true;
    for (const auto& c : cases) {
        std::string bytes = kernelImage(KernelSpec{});
        std::vector<u8> b(bytes.begin(), bytes.end());
        put32(b, 0x1000 + 12, c.headerAddr);
        put32(b, 0x1000 + 16, c.loadAddr);
        put32(b, 0x1000 + 28, c.entryAddr);
        const std::string changed(b.begin(), b.end());
        const BootImage image = imageOf(changed);
        EXPECT_EQ(ldrPlaceMbKernel(os, &image, 0x6000000, 0x2C00000, 0x400000, 12, kMbNoAddress, 0), kErrMbLoad)
            << std::hex << c.headerAddr << " " << c.loadAddr << " " << c.entryAddr;
    }
    EXPECT_EQ(nodeAt(0x6000000), nullptr);  // nothing was reserved
}

// An image cut short behind an intact header has neither its entry nor the
// bytes its header states: the probe refuses it and so does the placement.
TEST_F(LdrMultibootTest, AnImageShorterThanItsHeaderSaysIsRefused) {
    ASSERT_TRUE(ldrMultibootRegister());
    const struct {
        const char* what;
        KernelSpec k;
        bool accepted;
    } cases[] = {
        {"48 bytes, header intact", {48, 8, kMbTagPlain, 0, kMb1HeaderAddressFields | 3, 0x1020, 0}, false},
        {"entry at the last byte", {0x3000, 0x1000, kMbTagPlain, 0, kMb1HeaderAddressFields | 3, 0x2FFF, 0}, true},
        {"entry one past the end", {0x3000, 0x1000, kMbTagPlain, 0, kMb1HeaderAddressFields | 3, 0x3000, 0}, false},
        {"load end at the file's end",
         {0x3000, 0x1000, kMbTagPlain, 0, kMb1HeaderAddressFields | 3, 0x1020, kLoadAddr + 0x3000},
         true},
        {"load end past the file's end",
         {0x3000, 0x1000, kMbTagPlain, 0, kMb1HeaderAddressFields | 3, 0x1020, kLoadAddr + 0x3001},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        const std::string bytes = kernelImage(c.k);
        OsRecord* os = configure(1, 0, bytes, "x");
        EXPECT_EQ(ldrLinuxMbProbe(os, os->bootFiles), c.accepted);
        os->loaderContext = nullptr;
        const BootImage image = imageOf(bytes);
        ASSERT_EQ(ldrMbiCreate(os), 0u);
        const u32 placed = ldrPlaceMbKernel(os, &image, 0x6000000, 0x2C00000, 0x400000, 24, kMbNoAddress, 0);
        EXPECT_EQ(placed, c.accepted ? 0u : kErrMbLoad);
        if (!c.accepted) EXPECT_EQ(nodeAt(0x6000000), nullptr) << "nothing reserved";
        free(os->loaderContext);
        os->loaderContext = nullptr;
    }
}

TEST_F(LdrMultibootTest, TheProbeAcceptsOnlyTheAllowedHeaderFlagsAndWritesItsKeys) {
    ASSERT_TRUE(ldrMultibootRegister());
    EXPECT_FALSE(ldrMultibootRegister());
    const struct {
        u32 flags;
        bool accepted;
    } cases[] = {
        {kMb1HeaderAddressFields | 3, true},
        {kMb1HeaderAddressFields | 7, true},
        {kMb1HeaderAddressFields | 8, false},  // bit 3
        {3, false},                            // no address fields
        {kMb1HeaderAddressFields | (1u << 17), false},
    };
    for (const auto& c : cases) {
        restart();
        KernelSpec k;
        k.flags = c.flags;
        k.tag = kMbTagSplit;
        k.front = 0x00020003;
        OsRecord* os = configure(1, 0, kernelImage(k), "x");
        EXPECT_EQ(ldrLinuxMbProbe(os, os->bootFiles), c.accepted) << std::hex << c.flags;
        if (!c.accepted) continue;
        EXPECT_EQ(os->typeCode, kOsTypeLinuxMultiboot);
        EXPECT_EQ(os->placementClass, kOsPlacementFixedLate);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(os->loaderContext), 0x00020003u);  // v and c for LOAD
        EXPECT_EQ(coreKey(os, "_OS_location"), 0u);
        EXPECT_EQ(coreKey(os, "_IPI_page"), 0u);
        EXPECT_EQ(coreKey(os, "_reboot"), 2u);  // v = 3: the long-mode restart entry
        os->loaderContext = nullptr;
    }
    // A second image must be an initramfs; a third is refused.
    restart();
    OsRecord* os = configure(1, 0, kernelImage(KernelSpec{}), "x");
    os->bootFiles = nullptr;
    RuntimeNode* r = addRuntime(1, {kernelImage(KernelSpec{}), "070701rest"});
    EXPECT_TRUE(ldrLinuxMbProbe(os, r));
    r = addRuntime(1, {kernelImage(KernelSpec{}), "not an initramfs"});
    EXPECT_FALSE(ldrLinuxMbProbe(os, r));
    r = addRuntime(1, {kernelImage(KernelSpec{}), "070701", "070701"});
    EXPECT_FALSE(ldrLinuxMbProbe(os, r));
    os->loaderContext = nullptr;
}

TEST_F(LdrMultibootTest, LoadAndStartBuildTheGuestsBootInformationAndEnterIt) {
    KernelSpec k;
    k.tag = kMbTagValue;
    k.front = 1;
    OsRecord* os = configure(2, 0x3000000, kernelImage(k), "com=0x2F8 run   ");
    ASSERT_TRUE(ldrLinuxMbProbe(os, os->bootFiles));
    ASSERT_EQ(os->load(os, os->bootFiles, 0), 0u) << serialText();

    const MbLoadContext& c = *ldrMbContext(os);
    EXPECT_EQ(c.guestLoadAddress, 0x6100000u);
    EXPECT_EQ(c.entryPoint, 0x6101020u);
    EXPECT_EQ(c.areaAfterKernel, 0x7000000u);  // 9 x 4 MB behind the 16 MB kernel range
    EXPECT_NE(c.ctrlModGuestAddress, 0u);
    EXPECT_EQ(c.ctrlModSize, ctrlModGuestSize32());
    char expected[160];
    std::snprintf(expected, sizeof(expected),
                  "com=0x2F8 run qvrCtrl=0x%X qvrCtrlSize=0x%X qvrActive pci=conf1 acpi=off coreIdOff=0 maxcpus=2 "
                  "apicid=%u,%u",
                  c.ctrlModGuestAddress, c.ctrlModSize, apicOf(1), apicOf(2));
    EXPECT_EQ(cmdlineOf(os), expected);
    const u32 ipi = coreKey(os, "_IPI_page");
    EXPECT_GE(ipi, 0x5E000u + 0x1000);
    EXPECT_LT(ipi, 0x100000u);

    // The virtual MP table lies above the kernel in memory reserved for the
    // OS and lists the OS's two CPUs, the boot CPU flagged.
    const u32 mp = coreKey(os, "_virtual_MP_table_base");
    EXPECT_GE(mp, c.guestLoadAddress);
    MpFloatingPointer fp;
    sim().readBytes(mp, &fp, sizeof(fp));
    EXPECT_EQ(fp.signature, kMpFloatSignature);
    EXPECT_EQ(fp.tableAddress, mp + sizeof(fp));
    MpTableHeader head;
    sim().readBytes(fp.tableAddress, &head, sizeof(head));
    EXPECT_EQ(head.signature, kMpTableSignature);
    EXPECT_EQ(coreKey(os, "_virtual_MP_table_size"), sizeof(fp) + head.baseLength);
    MpProcessorEntry cpus[2];
    sim().readBytes(fp.tableAddress + sizeof(head), cpus, sizeof(cpus));
    EXPECT_EQ(cpus[0].type, 0u);
    EXPECT_EQ(cpus[0].apicId, apicOf(1));
    EXPECT_EQ(cpus[0].cpuFlags, 3u);
    EXPECT_EQ(cpus[1].apicId, apicOf(2));
    EXPECT_EQ(cpus[1].cpuFlags, 1u);
    const MemRange* table = nodeAt(mp);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->type, kMemTypeOsUseFirst + os->bootCpu);

    const u32 block = c.blockAddress;
    EXPECT_THROW(os->start(os), SimHalted);  // the jump came back: the CPU stops
    EXPECT_EQ(os->loaderContext, nullptr);   // freed on the way in
    ASSERT_EQ(enteredCount, 1u) << serialText();
    EXPECT_EQ(entered.eip, 0x6101020u);
    EXPECT_EQ(entered.cs, 0x08);
    EXPECT_EQ(entered.ds, 0x10);
    EXPECT_EQ(entered.eax, 0x2BADB002u);
    EXPECT_EQ(entered.ebx, block);
    Mb1Info info;
    sim().readBytes(block, &info, sizeof(info));
    EXPECT_EQ(info.flags & (kMb1FlagCommandLine | kMb1FlagMemoryMap | kMb1FlagLoaderName),
              kMb1FlagCommandLine | kMb1FlagMemoryMap | kMb1FlagLoaderName);
    // Every RAM entry of the guest's map is the OS's own memory.
    for (u32 at = 0; at < info.mmapLength; at += sizeof(Mb1MmapEntry)) {
        Mb1MmapEntry e;
        sim().readBytes(info.mmapAddr + at, &e, sizeof(e));
        if (e.type != kMbRamType) continue;
        const MemRange* node = nodeAt(e.base);
        ASSERT_NE(node, nullptr) << std::hex << e.base;
        EXPECT_EQ(node->type, os->bootCpu);
    }
}

// Memory relocation: a kernel linked at 32 MB sees itself there and every
// other range at the fixed guest addresses behind its block, while each is
// backed by host memory elsewhere; the second-level tables map them by the
// guest address each host range records.
TEST_F(LdrMultibootTest, ARelocatedKernelSeesItsLinkAddressWhileHostMemoryElsewhereBacksIt) {
    constexpr u32 kLinked = 0x2000000;
    KernelSpec k;
    k.loadAddr = kLinked;
    const std::string kernel = kernelImage(k);
    OsRecord* os = configure(1, 0x3000000, kernel, "x");
    ASSERT_TRUE(ldrLinuxMbProbe(os, os->bootFiles));
    os->memoryRelocation = 1;
    ASSERT_EQ(os->load(os, os->bootFiles, 0), 0u) << serialText();
    loaded_ = true;
    EXPECT_EQ(os->memoryRanges, nullptr);  // the guest list lives only during LOAD

    ASSERT_NE(ldrMbContext(os), nullptr);
    const MbLoadContext& c = *ldrMbContext(os);
    EXPECT_EQ(c.guestLoadAddress, kLinked);
    EXPECT_EQ(c.entryPoint, kLinked + k.entryOffset);
    EXPECT_NE(c.physLoadAddress, static_cast<u64>(kLinked));
    const MemRange* host = nodeAt(c.kernelRangeBase);
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(host->type, os->bootCpu);
    EXPECT_EQ(host->guestAddress, kLinked);
    std::vector<u8> copied(kernel.size());
    sim().readBytes(c.physLoadAddress, copied.data(), static_cast<u32>(copied.size()));
    EXPECT_EQ(std::string(copied.begin(), copied.end()), kernel);

    // F = 4 MB: the area behind the kernel, then the block at the entry's
    // 2 MB boundary + 10 x F, the control module and the MP table on the
    // following 4 MB boundaries; the start-up page at its fixed place.
    EXPECT_EQ(c.areaAfterKernel, kLinked + 0x400000u);
    EXPECT_EQ(c.blockAddress, kLinked + 0x2800000u);
    EXPECT_EQ(c.ctrlModGuestAddress, kLinked + 0x2C00000u);
    EXPECT_EQ(coreKey(os, "_virtual_MP_table_base"), kLinked + 0x3000000u);
    EXPECT_EQ(coreKey(os, "_IPI_page"), 0x71000u);
    EXPECT_EQ(coreKey(os, "_reboot"), 0xFFFF0u);
    // Every range of the OS is seen at a guest address.
    u32 ranges = 0;
    for (const MemRange* r = memGetMap(); r != nullptr; r = r->next) {
        if (r->type != os->bootCpu && r->type != kMemTypeOsUseFirst + os->bootCpu) continue;
        ++ranges;
        EXPECT_NE(r->guestAddress, kMemNoGuestAddress) << std::hex << r->base;
    }
    EXPECT_NE(ranges, 0u);
}

// The start-up area of a relocated OS stays at 0x70000 unless the kernel's
// range starts below its end; then it lies right below the kernel, while
// there is room.
TEST(LdrMbRelocatedIpiArea, MovesBelowAKernelThatCoversTheFixedPlace) {
    const struct {
        u64 kernelBase;
        u32 size;
        u64 area;
    } cases[] = {
        {0x2000000, kMbIpiArea, 0x70000}, {0x72000, kMbIpiArea, 0x70000},   {0x74000, kMbIpiArea64, 0x70000},
        {0x71000, kMbIpiArea, 0x6F000},   {0x72000, kMbIpiArea64, 0x6E000}, {0x8000, kMbIpiArea, 0x6000},
        {0x8000, kMbIpiArea64, 0x4000},   {0x2000, kMbIpiArea, 0},          {0x1000, kMbIpiArea, kMbNoAddress},
        {0, kMbIpiArea64, kMbNoAddress},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ldrMbRelocatedIpiArea(c.kernelBase, c.size), c.area) << std::hex << c.kernelBase << " " << c.size;
}

// A relocated kernel linked low, at 32 KB, covers the fixed start-up area
// at 0x70000 with its 4 MB: the area moves into the OS's free space below
// 1 MB (below the kernel here), which only the OS's own layout decides, and
// the block follows the area behind the kernel.
TEST_F(LdrMultibootTest, ARelocatedKernelLinkedAt32KbMovesTheStartupAreaBelowIt) {
    constexpr u32 kLinked = 0x8000;
    KernelSpec k;
    k.loadAddr = kLinked;
    OsRecord* os = configure(2, 0x3000000, kernelImage(k), "x");
    ASSERT_TRUE(ldrLinuxMbProbe(os, os->bootFiles));
    os->memoryRelocation = 1;
    ASSERT_EQ(os->load(os, os->bootFiles, 0), 0u) << serialText();
    loaded_ = true;
    const MbLoadContext& c = *ldrMbContext(os);
    EXPECT_EQ(c.guestLoadAddress, kLinked);
    EXPECT_EQ(c.areaAfterKernel, kLinked + 0x400000u);
    const u64 page = coreKey(os, "_IPI_page");
    EXPECT_EQ(page, kLinked - 0x1000u);  // the area's two pages right below the kernel
    // Both pages of the area are the OS's at those guest addresses.
    for (const u64 guest : {page - 0x1000, page}) {
        const MemRange* backing = nullptr;
        for (const MemRange* r = memGetMap(); r != nullptr; r = r->next)
            if (r->type == os->bootCpu && r->guestAddress != kMemNoGuestAddress && r->guestAddress <= guest &&
                guest - r->guestAddress < r->size)
                backing = r;
        EXPECT_NE(backing, nullptr) << std::hex << guest;
    }
}

// The relocated kernel's guest range may not cover what the OS already
// sees in its space: a shared range at 33 MB of host memory is at 33 MB of
// the OS's space too, so a kernel linked at 32 MB finds no room.
TEST_F(LdrMultibootTest, ARelocatedKernelOverWhatTheOsAlreadySeesIsRefused) {
    KernelSpec k;
    k.loadAddr = 0x2000000;
    OsRecord* os = configure(1, 0x3000000, kernelImage(k), "x");
    u64 shared = 0;
    ASSERT_EQ(memReserveRange(0x2100000, 0x2101000, 0x1000, kMemPageOrder, kMemTypeSharedAll, kMemBottomUp, &shared),
              0u);
    ASSERT_EQ(shared, 0x2100000u);
    ASSERT_TRUE(ldrLinuxMbProbe(os, os->bootFiles));
    os->memoryRelocation = 1;
    EXPECT_EQ(os->load(os, os->bootFiles, 0), kErrMbLoad);
    EXPECT_NE(serialText().find("Not enough free memory.\n"), std::string::npos);
    EXPECT_EQ(os->memoryRanges, nullptr);
    for (const MemRange* r = memGetMap(); r != nullptr; r = r->next)
        EXPECT_NE(r->type, os->bootCpu) << std::hex << r->base;  // nothing reserved for the kernel
}

// v = 2 relocated: the rest of memory_size (at least the 128 MB low part)
// goes into the OS's guest space from 96 MB up, each piece backed by host
// memory that records the guest address it backs.
TEST_F(LdrMultibootTest, TheRestOfARelocatedOsLiesInItsGuestSpaceFrom96Mb) {
    constexpr u64 kRest = 0x8000000;
    KernelSpec k;
    k.loadAddr = 0x2000000;
    k.tag = kMbTagValue;
    k.front = 2;
    OsRecord* os = configure(1, 0x2C00000 + 0x2000 + kRest, kernelImage(k), "x");
    ASSERT_TRUE(ldrLinuxMbProbe(os, os->bootFiles));
    os->memoryRelocation = 1;
    ASSERT_EQ(os->load(os, os->bootFiles, 0), 0u) << serialText();
    loaded_ = true;
    u64 above = 0;
    for (const MemRange* r = memGetMap(); r != nullptr; r = r->next) {
        if (r->type != os->bootCpu) continue;
        ASSERT_NE(r->guestAddress, kMemNoGuestAddress) << std::hex << r->base;
        if (r->guestAddress >= kMbKernelLow) above += r->size;
    }
    EXPECT_EQ(above, kRest);
    EXPECT_EQ(coreKey(os, "_IPI_page"), 0x71000u);
}

TEST_F(LdrMultibootTest, TheCommandLineVariantDecidesTheCpuWordsAndTheLimit) {
    KernelSpec k;
    k.tag = kMbTagSplit;
    k.front = 0x00010002;  // v = 2, c = 1: no CPU words, 256 bytes
    const std::string fits(180, 'a');
    OsRecord* os = configure(1, 0, kernelImage(k), fits.c_str());
    ASSERT_TRUE(ldrLinuxMbProbe(os, os->bootFiles));
    ASSERT_EQ(os->load(os, os->bootFiles, 0), 0u) << serialText();
    const std::string line = cmdlineOf(os);
    EXPECT_EQ(line.find("coreIdOff"), std::string::npos);
    EXPECT_NE(line.find(" qvrActive pci=conf1 acpi=off"), std::string::npos);
    free(os->loaderContext);
    os->loaderContext = nullptr;

    restart();
    const std::string tooLong(230, 'a');
    os = configure(1, 0, kernelImage(k), tooLong.c_str());
    ASSERT_TRUE(ldrLinuxMbProbe(os, os->bootFiles));
    EXPECT_EQ(os->load(os, os->bootFiles, 0), kErrMbCmdlineTooLong);
    EXPECT_EQ(os->loaderContext, nullptr);  // a failed LOAD leaves no context
    EXPECT_NE(serialText().find("too long."), std::string::npos);

    restart();
    os = configure(1, 0, kernelImage(k), nullptr);
    ASSERT_TRUE(ldrLinuxMbProbe(os, os->bootFiles));
    EXPECT_EQ(os->load(os, os->bootFiles, 0), kErrMbLoad);
    EXPECT_NE(serialText().find("\"bootline\" Key is missing in Section [/OS/1/RUNTIME/0]"), std::string::npos);
}

TEST_F(LdrMultibootTest, AMemorySizeBelowWhatTheKernelNeedsIsRefused) {
    OsRecord* os = configure(1, 0x2000000, kernelImage(KernelSpec{}), "x");  // H = 4 + 10 x 4 MB
    ASSERT_TRUE(ldrLinuxMbProbe(os, os->bootFiles));
    EXPECT_EQ(os->load(os, os->bootFiles, 0), kErrMbLoad);
    EXPECT_NE(serialText().find("Please set the \"memory_size\" Key to at least 0x02C00000"), std::string::npos);
}

// The rest of memory_size beyond the low part goes to the OS from the NUMA
// nodes its NUMA_memory_node names. Two nodes (below and above 256 MB); all
// else LOAD places is the same for either node, so the OS's bytes on each
// node differ between the two masks by exactly that rest.
TEST_F(LdrMultibootTest, TheRestOfTheMemoryComesFromTheNodeOfTheOs) {
    constexpr u64 kNodeSplit = 0x10000000;
    constexpr u64 kRest = 0x4000000;  // 64 MB beyond the 128 MB low part
    // H (4 MB + 10 x 4 MB), the IPI area, the 2 MB below 512 MB, the low part, the rest.
    constexpr u64 kMemorySize = 0x2C00000 + 0x2000 + 0x200000 + 0x8000000 + kRest;
    const OsCommonHooks common = [] {
        OsCommonHooks s{};
        s.numaNodeMask = numaNodeMaskOfOs;
        s.numaReserve = numaReserve;
        return s;
    }();
    const MemNumaHooks numa = [] {
        MemNumaHooks s{};
        s.reserve = numaReserve;
        s.backGuestChunk = numaBackGuestChunk;
        return s;
    }();
    KernelSpec k;
    k.tag = kMbTagValue;
    k.front = 2;            // v = 2: the rest in chunks from the OS's nodes
    u64 onNode[2][2] = {};  // [case][node]: the OS's bytes
    const u8 nodes[] = {1, 2};
    for (u32 i = 0; i < 2; ++i) {
        SCOPED_TRACE(static_cast<int>(nodes[i]));
        if (i != 0) restart();
        OsRecord* os = configure(1, kMemorySize, kernelImage(k), "x");
        ASSERT_NE(regWriteBinary("/OS/1", kNumaKeyMemoryNode, &nodes[i], 1), -1);
        numafix::placeSrat(numafix::kTwoNodes);
        numaInitFromSrat(kSratAt);
        ASSERT_EQ(numaNodeCount(), 2u);
        osSetCommonHooks(&common);
        memSetNumaHooks(&numa);
        ASSERT_EQ(osNumaNodeMask(os), 1u << (nodes[i] - 1));
        ASSERT_TRUE(ldrLinuxMbProbe(os, os->bootFiles));
        ASSERT_EQ(os->load(os, os->bootFiles, 0), 0u) << serialText();
        loaded_ = true;
        for (const MemRange* r = memGetMap(); r != nullptr; r = r->next) {
            if (r->type != os->bootCpu) continue;
            ASSERT_TRUE(r->base >= kNodeSplit || r->base + r->size <= kNodeSplit) << std::hex << r->base;
            onNode[i][r->base < kNodeSplit ? 0 : 1] += r->size;
        }
        osSetCommonHooks(nullptr);
    }
    EXPECT_EQ(onNode[0][0], onNode[1][0] + kRest);
    EXPECT_EQ(onNode[1][1], onNode[0][1] + kRest);
}

}  // namespace
