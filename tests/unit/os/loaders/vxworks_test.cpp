// Guest types 1 and 17: the probes, LOAD with the guest memory layout, the
// boot line and the patched control variables, the Multiboot command line,
// and the entries START ends in. The images are ELF files built here, so
// that every field a probe or LOAD reads can be set wrong on purpose.
#include "os/loaders/vxworks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "formats/elf.h"
#include "kernel/error.h"
#include "memory/mem_reserve.h"
#include "os/ctrlmod.h"
#include "os/load_common.h"
#include "os/loaders/multiboot.h"
#include "os/loaders/vxworks_mb.h"
#include "os/mb_info.h"
#include "os/os_start.h"
#include "tests/sim/sim_machine.h"
#include "tests/unit/os/loaders/elf_builder.h"
#include "tests/unit/os/loaders/loader_fixture.h"

namespace {

using namespace osmgmt;
using namespace ldrtest;

// ---- Images ------------------------------------------------------------------

// Type 1: RAM at 0x10000000, entry and text at 0x10008000, the variables
// in the second page of the text.
constexpr u32 kVxRam = 0x10000000;
constexpr u32 kVxBase = 0x10008000;
constexpr u32 kVxCtrlBase = kVxBase + 0x1000;
constexpr u32 kVxCtrlSize = kVxBase + 0x1004;
constexpr u32 kVxLocalMem = kVxBase + 0x1008;
constexpr u32 kVxBlock = kVxBase + 0x100C;
constexpr u32 kVxEnd = kVxBase + 0x2000;

struct VxSpec {
    u32 localMem = kVxRam;
    bool ctrlBase = true, ctrlSize = true, localMemSymbol = true;
    u32 ctrlBaseAt = kVxCtrlBase;
    u32 block = 0;  // gQvrBaseMemorySize; 0: no symbol
};

ElfSpec vxElf(const VxSpec& v) {
    ElfSpec e;
    e.base = kVxBase;
    e.entry = kVxBase;
    e.payload.assign(0x2000, 0x90);
    put<u32>(e.payload, 0x1000, 0xFFFFFFFF);
    put<u32>(e.payload, 0x1004, 0xFFFFFFFF);
    put<u32>(e.payload, 0x1008, v.localMem);
    put<u32>(e.payload, 0x100C, v.block);
    if (v.ctrlBase) e.symbols.push_back({"gQvrCtrlBase", v.ctrlBaseAt});
    if (v.ctrlSize) e.symbols.push_back({"gQvrCtrlSize", kVxCtrlSize});
    if (v.localMemSymbol) e.symbols.push_back({"sysLocalMemLocalAdrs", kVxLocalMem});
    if (v.block != 0) e.symbols.push_back({"gQvrBaseMemorySize", kVxBlock});
    return e;
}

// Type 17: the Multiboot header at the start of the payload, whose load
// address is the payload's address.
constexpr u32 kMbBase = 0x200000;
constexpr u32 kMbEntry = kMbBase + 0x100;
constexpr u32 kMbDesc = kMbBase + 0x1000;
constexpr u32 kMbHeap = kMbBase + 0x1010;

struct MbSpec {
    bool wide = false;
    u32 flags = kMb1HeaderAddressFields | 3;
    u64 desc = 0x100000;  // first quadword of sysPhysRamDesc
    bool descSymbol = true;
    u64 descAt = kMbDesc;
    u64 heap = 0;  // gProximityHeapSize; 0: no symbol
    u16 machine = 0;
};

ElfSpec mbElf(const MbSpec& m) {
    ElfSpec e;
    e.wide = m.wide;
    e.machine = m.machine != 0 ? m.machine : m.wide ? kElfMachineX86_64 : kElfMachine386;
    e.base = kMbBase;
    e.entry = kMbEntry;
    e.payload.assign(0x2000, 0xF4);
    const u32 header[8] = {kMb1HeaderMagic, m.flags, 0u - kMb1HeaderMagic - m.flags, kMbBase + 0x40, kMbBase, 0, 0,
                           kMbEntry};
    for (u32 i = 0; i < 8; ++i) put<u32>(e.payload, 0x40 + 4 * i, header[i]);
    put<u64>(e.payload, 0x1000, m.desc);
    put<u64>(e.payload, 0x1010, m.heap);
    // Symbol values are virtual: the high bits go under the mask.
    const u64 high = m.wide ? 0xFFFFFFFF80000000ull : 0xE0000000ull;
    if (m.descSymbol) e.symbols.push_back({"sysPhysRamDesc", m.descAt | high});
    if (m.heap != 0) e.symbols.push_back({"gProximityHeapSize", kMbHeap | high});
    return e;
}

// ---- Fixture -----------------------------------------------------------------

constexpr u64 kRamTop = 0x40000000;  // 1 GB; the hypervisor's own range just below
constexpr u64 kMb = 0x100000;

class LdrVxWorksTest : public NativeLoaderTest {
protected:
    void SetUp() override { setUpLoader(kRamTop - 0x1000000, kRamTop); }
    void TearDown() override {
        for (OsRecord* o = osGetList(); o != nullptr; o = o->next) {
            free(o->loaderContext);
            o->loaderContext = nullptr;
        }
        tearDownLoader();
    }

    OsRecord* configure(u32 cpus, u64 memorySize, const std::string& image, const char* bootline,
                        std::vector<std::pair<const char*, u32>> keys = {}) {
        RuntimeNode* r = configureOs(cpus, memorySize, {image}, std::move(keys));
        if (bootline != nullptr) {
            // Stored the way the runtimes keep it: padded with blanks.
            std::string line(bootline);
            line.resize(kBootlineSize - 1, ' ');
            setBootline(r, line, kBootlineSize);
        }
        return osFindById(1);
    }
    static u32 word(u64 address) {
        u32 v = 0;
        sim().readBytes(address, &v, 4);
        return v;
    }
    static std::string textAt(u64 address) {
        std::string s;
        for (char ch; s.size() < 4096 && (sim().readBytes(address + s.size(), &ch, 1), ch != 0);) s += ch;
        return s;
    }
    // Whether [base, end) is covered by nodes of the OS.
    static bool owned(const OsRecord* os, u64 base, u64 end) { return ldrOwnedByOs(os, base, end - base); }
};

// ---- Type 1 ------------------------------------------------------------------------

TEST_F(LdrVxWorksTest, Type1ProbeAcceptsOnlyA32BitImageWithBothControlVariables) {
    ASSERT_TRUE(ldrVxWorksRegister());
    EXPECT_FALSE(ldrVxWorksRegister());
    const std::string good = buildElf(vxElf({}));
    ElfSpec wrongMachine = vxElf({});
    wrongMachine.machine = kElfMachineX86_64;
    ElfSpec wide = vxElf({});
    wide.wide = true;
    wide.machine = kElfMachineX86_64;
    VxSpec noBase, noSize;
    noBase.ctrlBase = false;
    noSize.ctrlSize = false;
    const struct {
        const char* what;
        std::vector<std::string> images;
        bool accepted;
    } cases[] = {
        {"good", {good}, true},
        {"EM_X86_64 in a 32-bit layout", {buildElf(wrongMachine)}, false},
        {"ELF64", {buildElf(wide)}, false},
        {"no gQvrCtrlBase", {buildElf(vxElf(noBase))}, false},
        {"no gQvrCtrlSize", {buildElf(vxElf(noSize))}, false},
        {"cut before the section table", {good.substr(0, good.size() - 100)}, false},
        {"cut inside the file header", {good.substr(0, 40)}, false},
        {"two images", {good, good}, false},
        {"not ELF", {std::string(0x3000, 'x')}, false},
    };
    for (const auto& c : cases) {
        restart();
        OsRecord* os = configure(1, 16 * kMb, c.images[0], "x");
        os->bootFiles = nullptr;
        RuntimeNode* r = addRuntime(1, c.images);
        EXPECT_EQ(ldrVxWorksProbe(os, r), c.accepted) << c.what;
        if (!c.accepted) {
            EXPECT_EQ(coreKey(os, "_reboot"), 0xDEADBEEFu) << c.what;  // a refusal writes nothing
            continue;
        }
        EXPECT_EQ(os->typeCode, kOsTypeVxWorks);
        EXPECT_EQ(os->placementClass, kOsPlacementFixed);
        EXPECT_EQ(os->load, &ldrVxWorksLoad);
        EXPECT_EQ(coreKey(os, "_OS_location"), 0u);
        EXPECT_EQ(coreKey(os, "_IPI_page"), 0u);
        EXPECT_EQ(coreKey(os, "_reboot"), 1u);  // the paged-mode restart entry
    }
}

TEST_F(LdrVxWorksTest, Type1LoadLaysOutTheRamPatchesTheVariablesAndStartEntersTheImage) {
    OsRecord* os = configure(2, 16 * kMb, buildElf(vxElf({})), "fd=0,0(0,0)host:/fd0/vxWorks h=1.2.3.4 com=0x2F8");
    ASSERT_TRUE(ldrVxWorksProbe(os, os->bootFiles));
    ASSERT_EQ(os->load(os, os->bootFiles, 0), 0u) << serialText();

    const VxLoadContext& c = *ldrVxContext(os);
    EXPECT_EQ(c.ramStart, kVxRam);
    EXPECT_EQ(c.entry, kVxBase);
    EXPECT_EQ(c.imageLow, kVxBase);
    EXPECT_EQ(c.imageSize, 0x2000u);
    EXPECT_EQ(c.imageWindow, 0u);  // unmapped again
    EXPECT_EQ(c.ctrlModSize, ctrlModGuestSize32());
    // The variables hold the module's place; the rest of the image is copied.
    EXPECT_EQ(word(kVxCtrlBase), c.ctrlModBase);
    EXPECT_EQ(word(kVxCtrlSize), c.ctrlModSize);
    EXPECT_EQ(word(kVxLocalMem), kVxRam);
    EXPECT_EQ(word(kVxBase), 0x90909090u);
    EXPECT_EQ(textAt(kVxRam + 0x1200), "fd=0,0(0,0)host:/fd0/vxWorks h=1.2.3.4 com=0x2F8");  // padding dropped
    EXPECT_EQ(coreKey(os, "_OS_location"), kVxRam);
    // RAM below the entry, the image, everything above it up to memory_size,
    // and the control module are the OS's.
    EXPECT_TRUE(owned(os, kVxRam, kVxRam + 16 * kMb));
    ASSERT_NE(nodeAt(c.ctrlModBase), nullptr);
    EXPECT_EQ(nodeAt(c.ctrlModBase)->type, kMemTypeOsUseFirst + os->bootCpu);
    const u32 ipi = coreKey(os, "_IPI_page");
    EXPECT_LT(ipi, 0x100000u);
    EXPECT_TRUE(owned(os, ipi, ipi + 0x1000));

    EXPECT_THROW(os->start(os), SimHalted);  // the entry came back: the CPU stops
    ASSERT_EQ(enteredCount, 1u) << serialText();
    EXPECT_EQ(entered.eip, kVxBase);
    EXPECT_EQ(entered.cs, 0x08);
    EXPECT_EQ(entered.ds, 0x10);
    EXPECT_EQ(entered.ss, 0x10);
    EXPECT_EQ(entered.esp, 0u);  // called on the boot CPU's stack
}

// Type 1 with memory relocation: the image and the RAM below it at their
// linked guest addresses, the rest from the image's end up, the module in
// the OS's view above the image and the IPI page at guest 0x10000, all
// backed by host memory elsewhere; the variables and the boot line land in
// that host memory.
TEST_F(LdrVxWorksTest, Type1RelocatedKeepsItsLinkedLayoutWithHostMemoryElsewhere) {
    OsRecord* os = configure(2, 64 * kMb, buildElf(vxElf({})), "com=0x2F8");
    ASSERT_TRUE(ldrVxWorksProbe(os, os->bootFiles));
    os->memoryRelocation = 1;
    ASSERT_EQ(os->load(os, os->bootFiles, 0), 0u) << serialText();
    EXPECT_EQ(os->memoryRanges, nullptr);
    const VxLoadContext& c = *ldrVxContext(os);
    EXPECT_EQ(c.ramStart, kVxRam);
    EXPECT_NE(c.imageHost, static_cast<u64>(kVxBase));
    EXPECT_EQ(nodeAt(kVxBase), nullptr);  // no host range at the guest address
    const MemRange* image = nodeSeenAt(kVxBase);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->type, os->bootCpu);
    const u64 host = image->base + (kVxBase - image->guestAddress);
    EXPECT_EQ(word(host + 0x1000), c.ctrlModBase);
    EXPECT_EQ(word(host + 0x1004), c.ctrlModSize);
    const MemRange* ram = nodeSeenAt(kVxRam);
    ASSERT_NE(ram, nullptr);
    EXPECT_EQ(textAt(ram->base + (kVxRam + 0x1200 - ram->guestAddress)), "com=0x2F8");
    const MemRange* module = nodeSeenAt(c.ctrlModBase);
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(module->type, kMemTypeOsUseFirst + os->bootCpu);
    EXPECT_GE(c.ctrlModBase, kVxBase);
    EXPECT_EQ(c.ctrlModHost, c.ctrlModBase);  // called through the OS's view
    EXPECT_EQ(coreKey(os, "_IPI_page"), 0x10000u);
    ASSERT_NE(nodeSeenAt(0x10000), nullptr);
    // RAM, image and rest make memory_size, each at a guest address.
    u64 owned = 0, above = 0;
    for (const MemRange* r = memGetMap(); r != nullptr; r = r->next) {
        if (r->type != os->bootCpu) continue;
        ASSERT_NE(r->guestAddress, kMemNoGuestAddress) << std::hex << r->base;
        owned += r->size;
        if (r->guestAddress >= kVxEnd) above += r->size;
    }
    EXPECT_EQ(owned, 64 * kMb + 0x1000);  // and the IPI page
    EXPECT_EQ(above, 64 * kMb - 0xA000);

    EXPECT_THROW(os->start(os), SimHalted);
    ASSERT_EQ(enteredCount, 1u) << serialText();
    EXPECT_EQ(entered.eip, kVxBase);
}

TEST_F(LdrVxWorksTest, Type1BootLineDefaultAndOffsets) {
    // A blank boot line becomes the default one.
    OsRecord* os = configure(1, 16 * kMb, buildElf(vxElf({})), "");
    ASSERT_TRUE(ldrVxWorksProbe(os, os->bootFiles));
    ASSERT_EQ(os->load(os, os->bootFiles, 0), 0u) << serialText();
    EXPECT_EQ(textAt(kVxRam + 0x1200), kVxDefaultBootline);
    EXPECT_EQ(std::strlen(kVxDefaultBootline), 63u);
    EXPECT_EQ(coreKey(os, "_IPI_page"), 0u);  // one CPU: no page

    // Both offsets come from the configuration.
    restart();
    os = configure(1, 16 * kMb, buildElf(vxElf({kVxBase - 0x4000})), "line",
                   {{"start_address_offset", 0x4000}, {"bootline_address_offset", 0x100}});
    ASSERT_TRUE(ldrVxWorksProbe(os, os->bootFiles));
    ASSERT_EQ(os->load(os, os->bootFiles, 0), 0u) << serialText();
    EXPECT_EQ(textAt(kVxBase - 0x4000 + 0x100), "line");

    // A boot line that would land outside the OS's memory is not written.
    restart();
    os = configure(1, 16 * kMb, buildElf(vxElf({})), "line", {{"bootline_address_offset", 0x2000000}});
    ASSERT_TRUE(ldrVxWorksProbe(os, os->bootFiles));
    EXPECT_EQ(os->load(os, os->bootFiles, 0), kErrVxConfig);
    EXPECT_EQ(textAt(kVxRam + 0x2000000), "");
}

TEST_F(LdrVxWorksTest, Type1LoadRefusals) {
    VxSpec wrongLocal, noLocal, outside;
    wrongLocal.localMem = kVxRam + 0x1000;
    noLocal.localMemSymbol = false;
    outside.ctrlBaseAt = kVxEnd;  // the variable would lie behind the image
    const struct {
        const char* what;
        VxSpec image;
        u64 memorySize;
        const char* bootline;
        u32 error;
        const char* message;
    } cases[] = {
        {"LOCAL_MEM_LOCAL_ADRS off", wrongLocal, 16 * kMb, "x", kErrVxLayout,
         "Difference between LOCAL_MEM_LOCAL_ADRS and\nRAM_LOW_ADRS must be 0x8000. Please check VxWorks BSP and "
         "build settings:\nLOCAL_MEM_LOCAL_ADRS:   0x10001000\nRAM_LOW_ADRS:           0x10008000\n"},
        {"no sysLocalMemLocalAdrs", noLocal, 16 * kMb, "x", kErrVxLayout,
         ":Symbol \"sysLocalMemLocalAdrs\" not found \n"},
        {"memory_size of 4 GB",
         {},
         0x100000000ull,
         "x",
         kErrVxConfig,
         "Please decrease the value for \"memory_size\" in section [/OS/1] by\n  0x00200000 or more.\n"},
        {"memory_size below the image", {}, 0xA000, "x", kErrNotEnoughMemory, "Not enough free memory.\n"},
        {"no bootline", {}, 16 * kMb, nullptr, kErrVxNoBootline, "no \"bootline\" parameter configured\n"},
        {"gQvrCtrlBase outside the image", outside, 16 * kMb, "x", kErrVxNoImage,
         "No valid VxWorks image for Quorvane\n"},
    };
    for (const auto& c : cases) {
        restart();
        OsRecord* os = configure(1, c.memorySize, buildElf(vxElf(c.image)), c.bootline);
        ASSERT_TRUE(ldrVxWorksProbe(os, os->bootFiles)) << c.what;
        EXPECT_EQ(os->load(os, os->bootFiles, 0), c.error) << c.what;
        EXPECT_NE(serialText().find(c.message), std::string::npos) << c.what << "\n" << serialText();
        EXPECT_EQ(word(kVxEnd), 0u) << c.what;  // nothing written behind the image
    }
}

TEST_F(LdrVxWorksTest, Type1ImageBlockSizeDecidesWhatFollowsTheImage) {
    // 8 MB block: the image's neighbourhood up to 8 MB of RAM, the other
    // 8 MB anywhere.
    VxSpec v;
    v.block = 8 * kMb;
    OsRecord* os = configure(1, 16 * kMb, buildElf(vxElf(v)), "x");
    ASSERT_TRUE(ldrVxWorksProbe(os, os->bootFiles));
    ASSERT_EQ(os->load(os, os->bootFiles, 0), 0u) << serialText();
    EXPECT_TRUE(owned(os, kVxRam, kVxRam + 8 * kMb));
    EXPECT_FALSE(owned(os, kVxRam, kVxRam + 8 * kMb + 0x1000));
    u64 total = 0;
    for (const MemRange* n = memGetMap(); n != nullptr; n = n->next)
        if (n->type == os->bootCpu) total += n->size;
    EXPECT_EQ(total, 16 * kMb);

    // A block smaller than the RAM below the entry plus the image.
    restart();
    v.block = 0x9000;
    os = configure(1, 16 * kMb, buildElf(vxElf(v)), "x");
    ASSERT_TRUE(ldrVxWorksProbe(os, os->bootFiles));
    EXPECT_EQ(os->load(os, os->bootFiles, 0), kErrVxConfig);
    EXPECT_NE(serialText().find("'QVR_E820_IMAGE_BLOCK_SIZE' was set to 0x00009000. Minimum value 0x0000A000\n"),
              std::string::npos)
        << serialText();
}

// ---- Type 17 -----------------------------------------------------------------------

TEST_F(LdrVxWorksTest, Type17ProbeChoosesTheWidthByTheElfClass) {
    ASSERT_TRUE(ldrVxWorksMbRegister());
    EXPECT_FALSE(ldrVxWorksMbRegister());
    MbSpec wide, noFields, noDesc, machine64In32;
    wide.wide = true;
    noFields.flags = 3;
    noDesc.descSymbol = false;
    machine64In32.machine = kElfMachineX86_64;
    const std::string good = buildElf(mbElf({}));
    const struct {
        const char* what;
        std::string image;
        bool accepted;
        OsLoadStep load;
        u32 reboot;
    } cases[] = {
        {"ELF32", good, true, ldrVxWorksPhysRamLoad32, 1},
        {"ELF64", buildElf(mbElf(wide)), true, ldrVxWorksPhysRamLoad64, 2},
        {"no address fields", buildElf(mbElf(noFields)), false, nullptr, 0},
        {"no sysPhysRamDesc", buildElf(mbElf(noDesc)), false, nullptr, 0},
        {"EM_X86_64 in a 32-bit layout", buildElf(mbElf(machine64In32)), false, nullptr, 0},
        {"cut before the section table", good.substr(0, good.size() - 100), false, nullptr, 0},
        {"an ELF32 without a Multiboot header", buildElf(vxElf({})), false, nullptr, 0},
    };
    for (const auto& c : cases) {
        restart();
        OsRecord* os = configure(1, 64 * kMb, c.image, "x");
        EXPECT_EQ(ldrVxWorksPhysRamProbe(os, os->bootFiles), c.accepted) << c.what;
        if (!c.accepted) continue;
        EXPECT_EQ(os->typeCode, kOsTypeVxWorksMultiboot);
        EXPECT_EQ(os->load, c.load) << c.what;
        EXPECT_EQ(coreKey(os, "_reboot"), c.reboot) << c.what;
        EXPECT_EQ(coreKey(os, "_OS_location"), 0u);
    }
}

TEST_F(LdrVxWorksTest, Type17LoadAndStartBuildTheMultibootGuest) {
    for (bool wide : {false, true}) {
        SCOPED_TRACE(wide ? "ELF64" : "ELF32");
        restart();
        MbSpec m;
        m.wide = wide;
        m.heap = 0x100000;
        OsRecord* os = configure(2, 64 * kMb, buildElf(mbElf(m)), "com=0x3E8 vnet(0,0)");
        ASSERT_TRUE(ldrVxWorksPhysRamProbe(os, os->bootFiles));
        ASSERT_EQ(os->load(os, os->bootFiles, 0), 0u) << serialText();
        const MbLoadContext& c = *ldrMbContext(os);
        EXPECT_EQ(c.guestLoadAddress, kMbBase);
        EXPECT_EQ(c.entryPoint, kMbEntry);
        EXPECT_EQ(c.is64, wide ? 1 : 0);
        EXPECT_EQ(c.rangeSize, 0x200000u);  // the kernel rounded up to 2 MB
        EXPECT_EQ(c.areaAfterKernel, kMbBase + 0x200000);
        // RAM from sysPhysRamDesc up to the kernel; the area behind it.
        EXPECT_TRUE(owned(os, 0x100000, kMbBase + 0x200000 + 0x1100000));
        EXPECT_EQ(c.ctrlModSize, wide ? ctrlModGuestSize64() : ctrlModGuestSize32());
        Mb1Info info;
        ASSERT_TRUE(ldrMbiRead(os, &info));
        char expected[96];
        std::snprintf(expected, sizeof(expected), "com=0x3E8 vnet(0,0) qvrCtrl=0x%X qvrCtrlSize=0x%X",
                      c.ctrlModGuestAddress, c.ctrlModSize);
        EXPECT_EQ(textAt(info.cmdline), expected);
        const u32 ipi = coreKey(os, "_IPI_page");
        EXPECT_GE(ipi, 0x5E000u);
        EXPECT_LT(ipi, 0x100000u);

        const u32 block = c.blockAddress;
        if (wide) {
            // The 64-bit module runs in long mode, which the host tests do not
            // set up: START gives up at the module's entry and returns.
            errReset();
            os->start(os);
            EXPECT_EQ(enteredCount, 0u);
            EXPECT_EQ(errGetLast(), kErrCtrlMod);
            continue;
        }
        EXPECT_THROW(os->start(os), SimHalted);
        ASSERT_EQ(enteredCount, 1u) << serialText();
        EXPECT_EQ(entered.eip, kMbEntry);
        EXPECT_EQ(entered.eax, 0x2BADB002u);
        EXPECT_EQ(entered.ebx, block);
        EXPECT_EQ(os->modeRecord->guestKind & kGuestKindMaySwitchLong, 0);
        sim().readBytes(block, &info, sizeof(info));
        EXPECT_EQ(textAt(info.bootLoaderName), "QVR");
    }
}

// Type 17 with memory relocation: the kernel at its load address, RAM
// from sysPhysRamDesc up to it and the area behind it, then the
// information block, the module at the next 2 MB boundary and the MP table
// behind it, each seen at that guest address and backed by host memory
// elsewhere; the rest fills the OS's own view.
TEST_F(LdrVxWorksTest, Type17RelocatedLaysOutItsGuestSpaceBehindTheArea) {
    MbSpec m;
    m.heap = 0x100000;  // area = 1 MB + 16 MB
    OsRecord* os = configure(2, 64 * kMb, buildElf(mbElf(m)), "com=0x3E8 vnet(0,0)");
    ASSERT_TRUE(ldrVxWorksPhysRamProbe(os, os->bootFiles));
    os->memoryRelocation = 1;
    ASSERT_EQ(os->load(os, os->bootFiles, 0), 0u) << serialText();
    EXPECT_EQ(os->memoryRanges, nullptr);
    const MbLoadContext& c = *ldrMbContext(os);
    constexpr u32 kArea = kMbBase + 0x200000;
    constexpr u32 kBlock = kArea + 0x1100000;
    constexpr u32 kModule = (kBlock + 0x400000 + 0x1FFFFF) & ~0x1FFFFFu;  // the next 2 MB boundary
    EXPECT_EQ(c.guestLoadAddress, kMbBase);
    EXPECT_NE(c.physLoadAddress, static_cast<u64>(kMbBase));
    EXPECT_EQ(c.areaAfterKernel, kArea);
    EXPECT_EQ(c.blockAddress, kBlock);
    EXPECT_EQ(c.ctrlModGuestAddress, kModule);
    EXPECT_EQ(c.ctrlModAddress, kModule);  // called through the OS's view
    EXPECT_EQ(coreKey(os, "_virtual_MP_table_base"), kModule + 0x200000u);
    for (const u64 g : {u64{0x100000}, u64{kMbBase}, u64{kArea}, u64{kBlock}}) {
        const MemRange* r = nodeSeenAt(g);
        ASSERT_NE(r, nullptr) << std::hex << g;
        EXPECT_EQ(r->type, os->bootCpu) << std::hex << g;
    }
    ASSERT_NE(nodeSeenAt(kModule), nullptr);
    EXPECT_EQ(nodeSeenAt(kModule)->type, kMemTypeOsUseFirst + os->bootCpu);
    const u32 ipi = coreKey(os, "_IPI_page");
    EXPECT_GE(ipi, 0x5E000u);
    EXPECT_LT(ipi, 0x100000u);
    ASSERT_NE(nodeSeenAt(ipi), nullptr);
    // The kernel's bytes went to host memory.
    EXPECT_EQ(word(c.physLoadAddress + 0x40), kMb1HeaderMagic);
    // Kernel, area and block (needed) plus the rest make memory_size; RAM
    // below the kernel and the IPI page come on top.
    u64 owned = 0;
    for (const MemRange* r = memGetMap(); r != nullptr; r = r->next) {
        if (r->type != os->bootCpu) continue;
        EXPECT_NE(r->guestAddress, kMemNoGuestAddress) << std::hex << r->base;
        owned += r->size;
    }
    EXPECT_EQ(owned, 64 * kMb + 0x100000 + 0x1000);

    EXPECT_THROW(os->start(os), SimHalted);
    ASSERT_EQ(enteredCount, 1u) << serialText();
    EXPECT_EQ(entered.eip, kMbEntry);
    EXPECT_EQ(entered.ebx, kBlock);
}

TEST_F(LdrVxWorksTest, Type17LoadRefusals) {
    MbSpec unaligned, aligned, outside, noHeap;
    unaligned.desc = 0x100800;
    aligned.desc = 0x100000;
    outside.descAt = kMbBase + 0x200000;  // past the kernel's range
    noHeap.desc = kMbBase;
    // Without gProximityHeapSize: 16 + 16 + 4 MB and the 2 MB kernel.
    const u64 noHeapNeeds = 38 * kMb;
    const struct {
        const char* what;
        MbSpec image;
        u64 memorySize;
        const char* bootline;
        u32 error;
        const char* message;
    } cases[] = {
        {"RAM start off 4 KB", unaligned, 64 * kMb, "x", kErrVxMbConfig,
         "LOCAL_MEM_LOCAL_ADRS must be a multiple of 4K or 2M\n"},
        {"RAM start on 4 KB", aligned, 64 * kMb, "x", 0, ""},
        {"descriptor outside the kernel", outside, 64 * kMb, "x", kErrNotEnoughMemory, ""},
        {"default heap, 2 MB short", noHeap, noHeapNeeds - 2 * kMb, "x", kErrVxMbConfig,
         "Please set the \"memory_size\" Key to at least 0x02600000\n"},
        {"default heap, just enough", noHeap, noHeapNeeds, "x", 0, ""},
        {"blank bootline",
         {},
         64 * kMb,
         "   ",
         kErrVxMbConfig,
         "\"bootline\" Key is missing in Section [/OS/1/RUNTIME/0]\n"},
    };
    for (const auto& c : cases) {
        restart();
        OsRecord* os = configure(1, c.memorySize, buildElf(mbElf(c.image)), c.bootline);
        ASSERT_TRUE(ldrVxWorksPhysRamProbe(os, os->bootFiles)) << c.what;
        EXPECT_EQ(os->load(os, os->bootFiles, 0), c.error) << c.what << "\n" << serialText();
        EXPECT_NE(serialText().find(c.message), std::string::npos) << c.what << "\n" << serialText();
        if (c.error != 0) EXPECT_EQ(os->loaderContext, nullptr) << c.what;  // a failed LOAD keeps no context
    }
}

}  // namespace
