// Guest type 10: the probe, the version header, the control-module block
// below the image and the memory LOAD takes, and START's Multiboot entry.
#include "os/loaders/qnx.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel/error.h"
#include "memory/mem_reserve.h"
#include "os/ctrlmod.h"
#include "os/loaders/multiboot.h"
#include "os/loaders/vxworks.h"
#include "os/mb_info.h"
#include "os/os_mode.h"
#include "tests/sim/sim_machine.h"
#include "tests/unit/os/loaders/elf_builder.h"
#include "tests/unit/os/loaders/loader_fixture.h"

namespace {

using namespace osmgmt;
using namespace ldrtest;

constexpr u64 kRamTop = 0x40000000;
constexpr u64 kMb = 0x100000;
constexpr u32 kBase = 0x2000000;  // the image's first loaded byte
constexpr u32 kEntry = kBase + 0x100;
constexpr u32 kNameOffset = 0x200;
constexpr u32 kPayloadSize = 0x2000;

struct QnxSpec {
    bool header = true;
    u32 version = 0x01010001;  // version 2, 32-bit
    u32 nameOffset = kNameOffset;
    std::string startup = std::string("startup-qvr\0-v\0\0", 16);
    u32 mbFlags = 3;
    u16 machine = kElfMachine386;
};

std::string qnxImage(const QnxSpec& q) {
    ElfSpec e;
    e.machine = q.machine;
    e.base = kBase;
    e.entry = kEntry;
    e.payload.assign(kPayloadSize, 0xF4);
    put<u16>(e.payload, 0, 0x0CEB);  // jmp over the header
    if (q.header) {
        put<u32>(e.payload, 2, kQnxSignature);
        put<u32>(e.payload, 6, q.version);
        put<u32>(e.payload, 10, q.nameOffset);
    }
    const u32 header[3] = {kMb1HeaderMagic, q.mbFlags, 0u - kMb1HeaderMagic - q.mbFlags};
    for (u32 i = 0; i < 3; ++i) put<u32>(e.payload, 0x20 + 4 * i, header[i]);
    std::memcpy(e.payload.data() + kNameOffset, q.startup.data(), q.startup.size());
    return buildElf(e);
}

class LdrQnxTest : public NativeLoaderTest {
protected:
    void SetUp() override { setUpLoader(kRamTop - 0x1000000, kRamTop); }
    void TearDown() override {
        for (OsRecord* o = osGetList(); o != nullptr; o = o->next) {
            free(o->loaderContext);
            o->loaderContext = nullptr;
        }
        tearDownLoader();
    }
    OsRecord* configure(u32 cpus, u64 memorySize, const std::string& image,
                        std::vector<std::pair<const char*, u32>> keys = {}) {
        RuntimeNode* r = configureOs(cpus, memorySize, {image}, std::move(keys));
        r->images->name = "qnx.ifs";
        return osFindById(1);
    }
    OsRecord* loaded(const QnxSpec& q, u32 cpus = 1, u64 memorySize = 64 * kMb) {
        OsRecord* os = configure(cpus, memorySize, qnxImage(q));
        EXPECT_TRUE(ldrQnxProbe(os, os->bootFiles));
        EXPECT_EQ(os->load(os, os->bootFiles, 0), 0u) << serialText();
        return os;
    }
    // An AMD-V processor with nested paging: the monitor's virtual MMU is
    // available.
    void monitorCpu() {
        detectCpu(CpuSpec{kCpuVendorAmd, true, true, false, kSigFamily17});
        sim().setMsr(kMsrVmCr, 0);
        monitored = {};
        monitorStarts = 0;
        startServices_.vmMonitorStartOs = startMonitor;
    }
    // The monitor's start on the boot core: what the guest would enter with.
    inline static OsModeRecord monitored{};
    inline static u32 monitorStarts = 0;
    static void startMonitor(OsRecord*, OsModeRecord* record) {
        monitored = *record;
        ++monitorStarts;
        throw SimHalted{};
    }
    static QnxCtrlBlock blockBelowImage() {
        QnxCtrlBlock b{};
        sim().readBytes(kBase - 0x1000, &b, sizeof(b));
        return b;
    }
    static u64 ownedBytes(const OsRecord* os) {
        u64 total = 0;
        for (const MemRange* n = memGetMap(); n != nullptr; n = n->next)
            if (n->type == os->bootCpu) total += n->size;
        return total;
    }
};

TEST_F(LdrQnxTest, ProbeClaimsA32BitElfWithAPlainMultibootHeader) {
    ASSERT_TRUE(ldrQnxRegister());
    EXPECT_FALSE(ldrQnxRegister());
    QnxSpec addressFields, highFlag, wideElf;
    addressFields.mbFlags = kMb1HeaderAddressFields | 3;
    highFlag.mbFlags = 1u << 3;
    wideElf.machine = kElfMachineX86_64;
    const std::string good = qnxImage({});
    const struct {
        const char* what;
        std::vector<std::string> images;
        bool accepted;
    } cases[] = {
        {"good", {good}, true},
        {"header flag bit 16", {qnxImage(addressFields)}, false},
        {"header flag bit 3", {qnxImage(highFlag)}, false},
        {"not EM_386", {qnxImage(wideElf)}, false},
        {"two images", {good, good}, false},
        {"no Multiboot header",
         {buildElf(ElfSpec{false, kElfMachine386, kBase, kEntry, std::vector<u8>(64), {}})},
         false},
    };
    for (const auto& c : cases) {
        restart();
        OsRecord* os = configure(1, 64 * kMb, c.images[0]);
        os->bootFiles = nullptr;
        RuntimeNode* r = addRuntime(1, c.images);
        EXPECT_EQ(ldrQnxProbe(os, r), c.accepted) << c.what;
        if (!c.accepted) {
            EXPECT_EQ(coreKey(os, "_reboot"), 0xDEADBEEFu) << c.what;
            continue;
        }
        EXPECT_EQ(os->typeCode, kOsTypeQnx);
        EXPECT_EQ(os->placementClass, kOsPlacementFixed);
        EXPECT_EQ(coreKey(os, "_OS_location"), 0u);
        EXPECT_EQ(coreKey(os, "_IPI_page"), 0u);
        EXPECT_EQ(coreKey(os, "_reboot"), 1u);
    }
}

TEST_F(LdrQnxTest, VersionWordsAndTheirCpuLimits) {
    const struct {
        bool signature;
        u32 word;
        bool accepted;
        u32 version, bitness, cpus;
    } cases[] = {
        {false, 0, true, 0, 1, 8},          {true, 0x01010000, true, 1, 1, 8},  {true, 0x01010001, true, 2, 1, 32},
        {true, 0x01010002, true, 3, 1, 32}, {true, 0x01020002, true, 3, 2, 32}, {true, 0x01020001, false, 2, 2, 0},
        {true, 0x01010003, false, 4, 1, 0}, {true, 0x02010000, false, 1, 1, 0}, {true, 0x01030002, false, 3, 3, 0},
    };
    for (const auto& c : cases) {
        QnxVersionHeader h{};
        h.signature = c.signature ? kQnxSignature : 0x5256515E;
        h.version = c.word;
        QnxVersion v{};
        EXPECT_EQ(ldrQnxDecodeVersion(&h, &v), c.accepted) << std::hex << c.word;
        EXPECT_EQ(v.version, c.version) << std::hex << c.word;
        EXPECT_EQ(v.bitness, c.bitness) << std::hex << c.word;
        if (c.accepted) EXPECT_EQ(ldrQnxCpuLimit(v.version), c.cpus) << std::hex << c.word;
    }
}

TEST_F(LdrQnxTest, StartupArguments) {
    const struct {
        std::string window;
        bool named, wide;
    } cases[] = {
        {std::string("startup-qvr\0-x\0\0", 16), true, true},
        {std::string("startup-qvr\0-v\0-xyz\0\0", 21), true, true},
        {std::string("startup-qvr\0-v\0\0-x\0", 19), true, false},  // an empty argument ends the list
        {std::string("startup-qvr\0a\0b\0c\0d\0e\0f\0g\0h\0i\0j\0-x\0", 34), true, false},  // only ten looked at
        {std::string("startup-qv", 10), false, false},
        {std::string("startup-abc\0-x\0", 15), false, false},
    };
    for (const auto& c : cases) {
        bool named = false, wide = false;
        ldrQnxStartupArgs(c.window.data(), static_cast<u32>(c.window.size()), &named, &wide);
        EXPECT_EQ(named, c.named) << c.window;
        EXPECT_EQ(wide, c.wide) << c.window;
    }
}

TEST_F(LdrQnxTest, Version0PutsTheModuleBelowTheReadOnlyBlockPage) {
    QnxSpec q;
    q.header = false;
    OsRecord* os = loaded(q, 2);
    const MbLoadContext& c = *ldrMbContext(os);
    const QnxCtrlBlock b = blockBelowImage();
    EXPECT_EQ(std::string(b.text, 16), "QVRCTRLMULTIBOOT");
    EXPECT_EQ(b.zero, 0u);
    EXPECT_EQ(b.ctrlModBase, kBase - 0x1000 - 0x10000);
    EXPECT_EQ(b.ctrlModSize, ctrlModGuestSize32());
    EXPECT_EQ(c.ctrlModGuestAddress, b.ctrlModBase);
    EXPECT_EQ(c.is64, 0u);
    // The block page is the hypervisor's on the OS's behalf, readable only.
    const MemRange* page = nodeAt(kBase - 0x1000);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->type, kMemTypeOsUseFirst + os->bootCpu);
    const MemAccessEntry* e = memFindAccessEntry(page->access, os->bootCpu);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->access & kMemAccessAll, kMemAccessRead);
    // 0x5000 bytes below the module are kept for the hypervisor too.
    const MemRange* below = nodeAt(b.ctrlModBase - 0x5000);
    ASSERT_NE(below, nullptr);
    EXPECT_EQ(below->type, kMemTypeOsUseFirst + os->bootCpu);
    EXPECT_EQ(coreKey(os, "_OS_location"), kEntry);
    EXPECT_LT(coreKey(os, "_IPI_page"), 0x100000u);
}

TEST_F(LdrQnxTest, Version2LoadTakesTheAreaTheLowBlockAndTheRest) {
    // kernel 2 MB: area end 0x1400000, minimum 0x1800000.
    OsRecord* os = loaded({}, 1, 64 * kMb);
    const MbLoadContext& c = *ldrMbContext(os);
    const QnxCtrlBlock b = blockBelowImage();
    EXPECT_EQ(std::string(b.text, 16), "QVRCTRLMULTIBOOT");
    EXPECT_EQ(b.ctrlModBase, c.ctrlModGuestAddress);
    EXPECT_GE(b.ctrlModBase, 0x1000000u);
    EXPECT_NE(b.ctrlModBase, kBase - 0x11000);
    // The image and the area behind it up to image start + area end.
    EXPECT_TRUE(ldrOwnedByOs(os, kBase, 0x1400000));
    EXPECT_EQ(coreKey(os, "_IPI_page"), 0u);  // one CPU
    // The 256 KB low block between 0x10FFF0 and 16 MB.
    bool lowBlock = false;
    for (const MemRange* n = memGetMap(); n != nullptr; n = n->next)
        if (n->type == os->bootCpu && n->base >= 0x110000 && n->base + n->size <= 0x1000000 && n->size == 0x40000)
            lowBlock = true;
    EXPECT_TRUE(lowBlock);
    // Image and area, the 4 MB information block, the low block and the
    // rest add up to memory_size.
    EXPECT_EQ(ownedBytes(os), 64 * kMb);

    EXPECT_THROW(os->start(os), SimHalted);  // the entry came back: the CPU stops
    ASSERT_EQ(enteredCount, 1u) << serialText();
    EXPECT_EQ(entered.eip, kEntry);
    EXPECT_EQ(entered.eax, kMbLoaderMagic);
    EXPECT_EQ(entered.cs, 0x08);
    EXPECT_EQ(entered.ds, 0x10);
}

TEST_F(LdrQnxTest, MemorySizeZeroTakesOnlyTheFixedBlocks) {
    OsRecord* os = loaded({}, 1, 0);
    // Image and area, the information block and the low block.
    EXPECT_EQ(ownedBytes(os), 0x1400000u + 0x400000u + 0x40000u);
}

// Version 3 needs the virtual MMU; with it the LOAD goes on: the mode
// record asks the monitor for its signature leaves, the 64-bit form gets
// the 64-bit module, the long-mode restart entry and the 64-bit start, and
// its startup program's name is not looked at.
TEST_F(LdrQnxTest, Version3LoadsUnderTheVirtualMmu) {
    QnxSpec wide, wideUnnamed, narrowUnnamed;
    wide.version = 0x01020002;
    wideUnnamed = wide;
    wideUnnamed.startup = std::string("startup-abc\0", 12);
    narrowUnnamed.version = 0x01010002;
    narrowUnnamed.startup = wideUnnamed.startup;
    QnxSpec narrow;
    narrow.version = 0x01010002;
    const struct {
        const char* what;
        QnxSpec image;
        bool accepted;
        u8 is64;
    } cases[] = {
        {"32-bit", narrow, true, 0},
        {"64-bit", wide, true, 1},
        {"64-bit, startup name not checked", wideUnnamed, true, 1},
        {"32-bit, startup name checked", narrowUnnamed, false, 0},
    };
    for (const auto& c : cases) {
        restart();
        monitorCpu();
        OsRecord* os = configure(2, 64 * kMb, qnxImage(c.image));
        ASSERT_TRUE(ldrQnxProbe(os, os->bootFiles)) << c.what;
        os->modeRecord->hardwareVirt |= kHardwareVirtVirtualMmu;
        const u32 error = os->load(os, os->bootFiles, 0);
        EXPECT_EQ(os->needsVirtualMmu, 1u) << c.what;
        EXPECT_NE(os->modeRecord->guestExtras & kGuestExtrasNeedsVirtualMmu, 0u) << c.what;
        if (!c.accepted) {
            EXPECT_EQ(error, kErrQnxConfig) << c.what;
            EXPECT_NE(serialText().find("'qnx.ifs' Invalid QNX image format.\n"), std::string::npos) << c.what;
            continue;
        }
        ASSERT_EQ(error, 0u) << c.what << "\n" << serialText();
        const MbLoadContext& ctx = *ldrMbContext(os);
        EXPECT_EQ(ctx.is64, c.is64) << c.what;
        const QnxCtrlBlock b = blockBelowImage();
        EXPECT_EQ(b.ctrlModSize, c.is64 != 0 ? ctrlModGuestSize64() : ctrlModGuestSize32()) << c.what;
        EXPECT_EQ(coreKey(os, "_reboot"), c.is64 != 0 ? hwRestartEntry(true) : hwRestartEntry(false)) << c.what;
        EXPECT_EQ(coreKey(os, "_OS_location"), kEntry) << c.what;

        // START hands the OS to the monitor, never to the native jump (the
        // 64-bit module's call needs long mode: the boot test covers it).
        if (c.is64 != 0) continue;
        EXPECT_THROW(os->start(os), SimHalted) << c.what;
        EXPECT_EQ(enteredCount, 0u) << c.what;
        ASSERT_EQ(monitorStarts, 1u) << c.what << "\n" << serialText();
        EXPECT_EQ(monitored.eip, kEntry) << c.what;
        EXPECT_EQ(monitored.eax, kMbLoaderMagic) << c.what;
        EXPECT_EQ(monitored.guestKind & kGuestKindMaySwitchLong, 0u) << c.what;
    }
}

// Memory relocation: the image sits at its linked address of the OS's
// space with host memory elsewhere behind it; the block page right below
// it, the information block right behind the area, the module at the
// next 2 MB boundary behind that, the IPI page at 0x70000 and the low
// block at 1 MB, each seen at that guest address; the rest fills the
// OS's space, so the OS holds exactly memory_size plus its IPI page.
TEST_F(LdrQnxTest, RelocatedVersion3SeesItsRangesAtFixedGuestAddresses) {
    QnxSpec q;
    q.version = 0x01010002;
    monitorCpu();
    OsRecord* os = configure(2, 64 * kMb, qnxImage(q));
    ASSERT_TRUE(ldrQnxProbe(os, os->bootFiles));
    os->modeRecord->hardwareVirt |= kHardwareVirtVirtualMmu;
    os->memoryRelocation = 1;
    ASSERT_EQ(os->load(os, os->bootFiles, 0), 0u) << serialText();
    EXPECT_EQ(os->memoryRanges, nullptr);  // the guest list lives only during LOAD
    const MbLoadContext& c = *ldrMbContext(os);

    const MemRange* image = nodeSeenAt(kBase);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->type, os->bootCpu);
    EXPECT_NE(c.physLoadAddress, static_cast<u64>(kBase));
    char head[4] = {};
    sim().readBytes(c.physLoadAddress + 2, head, sizeof(head));
    EXPECT_EQ(std::string(head, 4), "_QVR");
    EXPECT_EQ(nodeAt(kBase), nullptr);  // no host range at the guest address

    const MemRange* page = nodeSeenAt(kBase - 0x1000);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->type, kMemTypeOsUseFirst + os->bootCpu);
    const MemAccessEntry* e = memFindAccessEntry(page->access, os->bootCpu);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->access & kMemAccessAll, kMemAccessRead);
    QnxCtrlBlock b{};
    sim().readBytes(page->base + (kBase - 0x1000 - page->guestAddress), &b, sizeof(b));
    EXPECT_EQ(std::string(b.text, 16), "QVRCTRLMULTIBOOT");

    constexpr u32 kBlock = kBase + 0x1400000;  // image start + area end
    constexpr u32 kModule = kBlock + 0x400000;
    EXPECT_EQ(c.blockAddress, kBlock);
    EXPECT_EQ(b.ctrlModBase, kModule);
    EXPECT_EQ(c.ctrlModGuestAddress, kModule);
    EXPECT_EQ(c.ctrlModAddress, kModule);  // called through the OS's view
    const MemRange* module = nodeSeenAt(kModule);
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(module->type, kMemTypeOsUseFirst + os->bootCpu);
    const MemRange* block = nodeSeenAt(kBlock);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->type, os->bootCpu);

    EXPECT_EQ(coreKey(os, "_IPI_page"), 0x70000u);
    ASSERT_NE(nodeSeenAt(0x70000), nullptr);
    EXPECT_EQ(nodeSeenAt(0x70000)->type, os->bootCpu);
    ASSERT_NE(nodeSeenAt(0x100000), nullptr);
    EXPECT_EQ(nodeSeenAt(0x100000)->type, os->bootCpu);
    EXPECT_NE(nodeSeenAt(0x13FFFF), nullptr);
    EXPECT_EQ(nodeSeenAt(0x140000), nullptr);

    u64 owned = 0;
    for (const MemRange* r = memGetMap(); r != nullptr; r = r->next) {
        if (r->type != os->bootCpu && r->type != kMemTypeOsUseFirst + os->bootCpu) continue;
        EXPECT_NE(r->guestAddress, kMemNoGuestAddress) << std::hex << r->base;
        if (r->type == os->bootCpu) owned += r->size;
    }
    EXPECT_EQ(owned, 64 * kMb + 0x1000);
}

// A relocated OS with memory_allocation_below_4G: the rest lies in its
// own view from 16 MB up, below 4 GB, so the check after it passes.
TEST_F(LdrQnxTest, RelocatedRestMeetsTheAllocationBelow4G) {
    OsRecord* os = configure(1, 64 * kMb, qnxImage({}));
    ASSERT_TRUE(ldrQnxProbe(os, os->bootFiles));
    os->memoryRelocation = 1;
    os->memoryBelow4G = 32 * kMb;
    ASSERT_EQ(os->load(os, os->bootFiles, 0), 0u) << serialText();
    EXPECT_EQ(serialText().find("Not enough memory below 4G"), std::string::npos);
    u64 below = 0;
    for (const MemRange* r = memGetMap(); r != nullptr; r = r->next)
        if (r->type == os->bootCpu && r->guestAddress + r->size <= 0x100000000ull) below += r->size;
    EXPECT_EQ(below, 64 * kMb);
}

// Version 0 relocated: the module in the 64 KB below the block page and
// the 0x5000 bytes below it kept for the hypervisor, both at those guest
// addresses.
TEST_F(LdrQnxTest, RelocatedVersion0KeepsTheModuleBelowTheBlockPage) {
    QnxSpec q;
    q.header = false;
    OsRecord* os = configure(1, 64 * kMb, qnxImage(q));
    ASSERT_TRUE(ldrQnxProbe(os, os->bootFiles));
    os->memoryRelocation = 1;
    ASSERT_EQ(os->load(os, os->bootFiles, 0), 0u) << serialText();
    constexpr u32 kModule = kBase - 0x1000 - 0x10000;
    EXPECT_EQ(ldrMbContext(os)->ctrlModGuestAddress, kModule);
    const MemRange* module = nodeSeenAt(kModule);
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(module->type, kMemTypeOsUseFirst + os->bootCpu);
    const MemRange* below = nodeSeenAt(kModule - 0x5000);
    ASSERT_NE(below, nullptr);
    EXPECT_EQ(below->type, kMemTypeOsUseFirst + os->bootCpu);
    EXPECT_EQ(nodeSeenAt(kModule - 0x5001), nullptr);
}

// A relocated image over what the OS already sees in its space (a shared
// range at the image's address in host and guest space alike) is refused.
TEST_F(LdrQnxTest, RelocatedImageOverWhatTheOsAlreadySeesIsRefused) {
    OsRecord* os = configure(1, 64 * kMb, qnxImage({}));
    u64 shared = 0;
    ASSERT_EQ(memReserveRange(kBase + 0x1000, kBase + 0x2000, 0x1000, kMemPageOrder, kMemTypeSharedAll, kMemBottomUp,
                              &shared),
              0u);
    ASSERT_TRUE(ldrQnxProbe(os, os->bootFiles));
    os->memoryRelocation = 1;
    EXPECT_EQ(os->load(os, os->bootFiles, 0), kErrMbLoad);
    EXPECT_NE(serialText().find("Not enough free memory between 0x2000000 and "), std::string::npos) << serialText();
    EXPECT_EQ(os->memoryRanges, nullptr);
    EXPECT_EQ(os->loaderContext, nullptr);
    for (const MemRange* r = memGetMap(); r != nullptr; r = r->next)
        EXPECT_NE(r->type, os->bootCpu) << std::hex << r->base;
}

TEST_F(LdrQnxTest, LoadRefusals) {
    QnxSpec badVersion, v3, v0, badName, nameOutside, nameAtEnd;
    badVersion.version = 0x01020001;
    v3.version = 0x01010002;
    v0.header = false;
    badName.startup = std::string("startup-abc\0", 12);
    nameOutside.nameOffset = 0x10000000;      // far behind the loaded range
    nameAtEnd.nameOffset = kPayloadSize - 4;  // the window would run past the image
    const struct {
        const char* what;
        QnxSpec image;
        u32 cpus;
        u64 memorySize;
        const char* message;
    } cases[] = {
        {"memory_size below the minimum",
         {},
         1,
         0x17FF000,
         "Error loading 'os1':\nNot enough memory assigned to [/OS/1]\nPlease set the \"memory_size\" Key to at least "
         "0x01800000\n"},
        {"version 2 at 64 bits", badVersion, 1, 64 * kMb, "QNX image has unsupported version 2\n"},
        {"version 3 without virtual_MMU", v3, 1, 64 * kMb,
         "Operating system 1 cannot run without \"virtual_MMU\".\nPlease enable it in configuration file.\n"},
        {"9 CPUs on version 0", v0, 9, 64 * kMb,
         "9 CPUs assigned in section [/OS/1], but this version of QNX supports only 8 CPUs.\n"
         "Please check \"CPU\" Key(s) in Configuration File.\n"},
        {"startup program of another name", badName, 1, 64 * kMb, "'qnx.ifs' Invalid QNX image format.\n"},
        {"startup name outside the image", nameOutside, 1, 64 * kMb, "'qnx.ifs' Invalid QNX image format.\n"},
        {"startup name cut by the image end", nameAtEnd, 1, 64 * kMb, "'qnx.ifs' Invalid QNX image format.\n"},
        {"version 0 rest below 0x5000", v0, 1, 0x1800000 + 0x4000,
         "Not enough memory assigned to [/OS/1]\nPlease set the \"memory_size\" Key to at least 0x01A00000\n"},
        {"rest below the low block",
         {},
         1,
         0x1800000 + 0x3F000,
         "Not enough memory assigned to [/OS/1]\nPlease check \"memory_size\" Key(s) in Configuration File.\n"},
    };
    for (const auto& c : cases) {
        restart();
        OsRecord* os = configure(c.cpus, c.memorySize, qnxImage(c.image));
        ASSERT_TRUE(ldrQnxProbe(os, os->bootFiles)) << c.what;
        EXPECT_EQ(os->load(os, os->bootFiles, 0), kErrQnxConfig) << c.what;
        EXPECT_NE(serialText().find(c.message), std::string::npos) << c.what << "\n" << serialText();
        EXPECT_EQ(os->loaderContext, nullptr) << c.what;
    }
}

}  // namespace
