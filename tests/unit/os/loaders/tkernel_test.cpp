// Guest type 16: the probe's three images, comment removal, the memory
// block and what lies in it, the ramdisk of a shared-memory partition, and
// START's page tables, GDT and paged entry.
#include "os/loaders/tkernel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel/error.h"
#include "memory/mem_reserve.h"
#include "os/ctrlmod.h"
#include "os/os_memory.h"
#include "os/os_setup.h"
#include "resources/pci_irq.h"
#include "os/loaders/vxworks.h"
#include "tests/sim/sim_machine.h"
#include "tests/unit/os/loaders/elf_builder.h"
#include "tests/unit/os/loaders/loader_fixture.h"

namespace {

using namespace osmgmt;
using namespace ldrtest;

constexpr u64 kRamTop = 0x40000000;
constexpr u64 kMb = 0x100000;
constexpr u32 kKernel = 0x80004000;

std::string kernelImage(u32 base = kKernel) {
    ElfSpec e;
    e.base = base;
    e.entry = base + 0x10;
    e.payload.assign(0x1000, 0x90);
    return buildElf(e);
}
const std::string kText1("abc #remark\r\nline2\n");
const std::string kText2("x=1 # c\ny=2\n");

class LdrTKernelTest : public NativeLoaderTest {
protected:
    void SetUp() override {
        setUpLoader(kRamTop - 0x1000000, kRamTop);
        simPagedEntries = 0;
        simPagedEntry = {};
    }
    void TearDown() override {
        for (OsRecord* o = osGetList(); o != nullptr; o = o->next) {
            free(o->loaderContext);
            o->loaderContext = nullptr;
        }
        tearDownLoader();
    }
    OsRecord* configure(u64 memorySize, const std::vector<std::string>& images,
                        std::vector<std::pair<const char*, u32>> keys = {}) {
        RuntimeNode* r = configureOs(1, memorySize, images, std::move(keys));
        const char* names[] = {"kernel", "text1", "text2", "image3"};
        u32 i = 0;
        for (BootImage* b = r->images; b != nullptr && i < 4; b = b->next) b->name = names[i++];
        return osFindById(1);
    }
    OsRecord* loaded(const std::vector<std::string>& images, u64 memorySize = 16 * kMb) {
        OsRecord* os = configure(memorySize, images);
        EXPECT_TRUE(ldrTKernelProbe(os, os->bootFiles));
        EXPECT_EQ(os->load(os, os->bootFiles, 0), 0u) << serialText();
        return os;
    }
    static u32 word(u64 address) {
        u32 v = 0;
        sim().readBytes(address, &v, 4);
        return v;
    }
    static std::string bytes(u64 address, u32 size) {
        std::string s(size, '\0');
        sim().readBytes(address, &s[0], size);
        return s;
    }
    static TkBootInfo infoAt(u32 base) {
        TkBootInfo i{};
        sim().readBytes(base + kTkBootInfoAt, &i, sizeof(i));
        return i;
    }
};

TEST_F(LdrTKernelTest, ProbeWantsAKernelAndTwoTextFiles) {
    ASSERT_TRUE(ldrTKernelRegister());
    EXPECT_FALSE(ldrTKernelRegister());
    const std::string k = kernelImage();
    const struct {
        const char* what;
        std::vector<std::string> images;
        bool accepted;
    } cases[] = {
        {"kernel and two texts", {k, kText1, kText2}, true},
        {"and a fourth file", {k, kText1, kText2, std::string("\xFF\xFE", 2)}, true},
        {"no second text", {k, kText1}, false},
        {"empty first text", {k, "", kText2}, false},
        {"top bit in the first text", {k, "ab\x80", kText2}, false},
        {"top bit in the second text", {k, kText1, "\xC3\xA4"}, false},
        {"not ELF", {kText1, kText1, kText2}, false},
    };
    for (const auto& c : cases) {
        restart();
        OsRecord* os = configure(16 * kMb, {k});
        os->bootFiles = nullptr;
        RuntimeNode* r = addRuntime(1, c.images);
        EXPECT_EQ(ldrTKernelProbe(os, r), c.accepted) << c.what;
        if (!c.accepted) {
            EXPECT_EQ(coreKey(os, "_reboot"), 0xDEADBEEFu) << c.what;
            continue;
        }
        EXPECT_EQ(os->typeCode, kOsTypeTKernel);
        EXPECT_EQ(os->placementClass, kOsPlacementFixed);
        EXPECT_EQ(coreKey(os, "_reboot"), 1u);
    }
}

TEST_F(LdrTKernelTest, CommentsGoTheLineEndsStay) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"abc #remark\r\n", "abc \r\n"},
        {"# only\nkeep\n", "\nkeep\n"},
        {"a#b#c\rd", "a\rd"},
        {"no comment", "no comment"},
        {"tail #", "tail "},
    };
    for (const auto& c : cases) {
        std::vector<u8> out(c.in.size());
        const u32 n = ldrTkStripComments(reinterpret_cast<const u8*>(c.in.data()), static_cast<u32>(c.in.size()),
                                         out.data());
        EXPECT_EQ(std::string(out.begin(), out.begin() + n), c.out) << c.in;
    }
}

TEST_F(LdrTKernelTest, DescriptorsEncodeBaseLimitAccessAndFlags) {
    EXPECT_EQ(ldrTkDescriptor(0, 0xFFFFF, 0x99, 0xC), 0x00CF99000000FFFFull);
    EXPECT_EQ(ldrTkDescriptor(0x80000400, 0x17F, 0x92, 0), 0x800092000400017Full);
    EXPECT_EQ(ldrTkDescriptor(0x800F0000, 0xFFFF, 0x9A, 0x4), 0x80409A0F0000FFFFull);
}

TEST_F(LdrTKernelTest, LoadLaysOutTheBlockAndStartEntersWithPagingOn) {
    OsRecord* os = loaded({kernelImage(), kText1, kText2, "IMAGE3"});
    const TkLoadContext& c = *static_cast<TkLoadContext*>(os->loaderContext);
    const u32 b = c.base;
    EXPECT_EQ(b % 0x400000, 0u);
    EXPECT_EQ(c.v, 0x80000000u - b);
    EXPECT_TRUE(ldrOwnedByOs(os, b, 16 * kMb));
    // The kernel at virtual - V, the texts right behind its 4 KB-rounded end.
    EXPECT_EQ(word(b + 0x4000), 0x90909090u);
    const TkBootInfo i = infoAt(b);
    EXPECT_EQ(i.image1, 0x80005000u);
    EXPECT_EQ(bytes(i.image1 - c.v, i.image1End - i.image1), "abc \r\nline2\n");
    EXPECT_EQ(i.image2, i.image1End);
    EXPECT_EQ(bytes(i.image2 - c.v, i.image2End - i.image2), "x=1 \ny=2\n");
    EXPECT_EQ(i.image2End2, i.image2End);
    EXPECT_EQ(i.ramEnd, 0x81000000u);
    EXPECT_EQ(i.ctrlModBase, b + 16 * kMb);
    EXPECT_EQ(i.ctrlModSize, ctrlModGuestSize32());
    EXPECT_EQ(i.v, c.v);
    EXPECT_EQ(i.fixed604, 0x8009F000u);
    EXPECT_EQ(i.fixed608, 0x80100000u);
    EXPECT_EQ(i.fixed620, 0x4E37C003u);
    EXPECT_EQ(i.fixed700, 0x01C2000Cu);
    EXPECT_EQ(i.one644 + i.one6DC + i.one7DC, 3u);
    EXPECT_EQ(i.fixed6AC, 0x80);
    EXPECT_EQ(i.fixed6AE, 0x10);
    EXPECT_EQ(std::string(i.vendor, 12), "GenuineIntel");
    EXPECT_EQ(i.pci[0].location, 0xFFFF);  // no devices: the end entry first
    // The fourth file right behind the module.
    EXPECT_EQ(i.ramdiskStart, b + 16 * kMb + ctrlModGuestSize32());
    EXPECT_EQ(i.ramdiskEnd, i.ramdiskStart + 6);
    EXPECT_EQ(bytes(i.ramdiskStart, 6), "IMAGE3");
    EXPECT_TRUE(ldrOwnedByOs(os, i.ramdiskStart, 6));

    EXPECT_THROW(os->start(os), SimHalted);  // the simulation comes back from the entry
    EXPECT_EQ(enteredCount, 0u);             // not the flat entry
    ASSERT_EQ(simPagedEntries, 1u);
    EXPECT_EQ(simPagedEntry.cr3, b + 0x1000);
    EXPECT_EQ(simPagedEntry.entry, kKernel + 0x10);
    EXPECT_EQ(simPagedEntry.gdt.base, 0x80000800u);
    EXPECT_EQ(simPagedEntry.gdt.limit, 0x37F);
    EXPECT_EQ(simPagedEntry.idt.base, 0x80000B80u);
    EXPECT_EQ(simPagedEntry.idt.limit, 0x47F);
    EXPECT_EQ(simPagedEntry.dataSelector, 0x20);
    const OsModeRecord& m = *os->modeRecord;
    EXPECT_EQ(m.cr3, b + 0x1000);
    EXPECT_EQ(m.e1000GuestAddress, b + 0x1000);
    EXPECT_EQ(m.cr0 & 0x80000001u, 0x80000001u);
    EXPECT_EQ(m.cs, 0x08);
    EXPECT_EQ(m.ss, 0x20);

    // The directory maps the kernel's first 4 MB and the entry page's table,
    // nothing else; that table maps the entry page alone, read-only.
    u32 present = 0;
    for (u32 e = 0; e < 1024; ++e) present += word(b + 0x1000 + 4 * e) & 1;
    EXPECT_EQ(present, 2u);
    EXPECT_EQ(word(b + 0x1000 + 4 * 512), (b + 0x2000) | 3);
    EXPECT_EQ(word(b + 0x2000 + 4 * 5), (b + 0x5000) | 3);
    const u32 stubPde = word(b + 0x1000 + 4 * (kSimPagedEntryPage >> 22));
    EXPECT_EQ(stubPde & 3, 1u);
    const u32 table = stubPde & ~0xFFFu;
    EXPECT_EQ(table, c.stubTable);
    EXPECT_EQ(nodeAt(table)->type, kMemTypePrivate);
    present = 0;
    for (u32 e = 0; e < 1024; ++e) present += word(table + 4 * e) & 1;
    EXPECT_EQ(present, 1u);
    EXPECT_EQ(word(table + 4 * ((kSimPagedEntryPage >> 12) & 0x3FF)), kSimPagedEntryPage | 1);
    // GDT entries at their selectors; the IDT empty.
    u64 gdt[112] = {};
    sim().readBytes(b + 0x800, gdt, sizeof(gdt));
    EXPECT_EQ(gdt[1], 0x00CF99000000FFFFull);
    EXPECT_EQ(gdt[4], 0x00CF93000000FFFFull);
    EXPECT_EQ(gdt[0x40 / 8], 0x800092000400017Full);
    EXPECT_EQ(gdt[0x358 / 8], 0x00009A090000FFFFull);
    EXPECT_EQ(gdt[0x378 / 8], 0x8000920F0000FFFFull);
    EXPECT_EQ(gdt[0x48 / 8], 0u);
    EXPECT_EQ(bytes(b + 0xB80, 1152), std::string(1152, '\0'));
}

// With memory relocation the OS sees its block at guest 0x2000000, the
// module at B + R and the fourth file behind it, all backed by host memory
// elsewhere; START's tables hold guest-physical addresses and map no
// hypervisor page, and the OS is never entered natively.
TEST_F(LdrTKernelTest, RelocatedLoadBuildsTablesOfGuestAddresses) {
    OsRecord* os = configure(16 * kMb, {kernelImage(), kText1, kText2, "IMAGE3"});
    ASSERT_TRUE(ldrTKernelProbe(os, os->bootFiles));
    os->memoryRelocation = 1;
    ASSERT_EQ(os->load(os, os->bootFiles, 0), 0u) << serialText();
    const TkLoadContext& c = *static_cast<TkLoadContext*>(os->loaderContext);
    constexpr u32 b = 0x2000000;
    ASSERT_EQ(c.base, b);
    EXPECT_EQ(c.v, 0x80000000u - b);
    EXPECT_EQ(c.stubTable, 0u);
    EXPECT_EQ(nodeAt(b), nullptr);  // no host range at the guest address
    const MemRange* block = nodeSeenAt(b);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->type, os->bootCpu);
    EXPECT_EQ(c.hostOffset, block->base - b);
    const MemRange* module = nodeSeenAt(b + 16 * kMb);
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(module->type, kMemTypeOsUseFirst + os->bootCpu);
    EXPECT_EQ(c.ctrlModHost, b + 16 * kMb);  // the module's entry is called at its guest address
    EXPECT_EQ(coreKey(os, "_reboot"), kLdrRelocatedReboot);

    GuestMemory view;
    osGuestMemory(os, &view);
    auto guestWord = [&](u64 guest) {
        u32 v = 0;
        EXPECT_EQ(gmRead(&view, guest, &v, 4), 0u) << std::hex << guest;
        return v;
    };
    auto guestBytes = [&](u64 guest, u32 size) {
        std::string out(size, '\0');
        EXPECT_EQ(gmRead(&view, guest, &out[0], size), 0u) << std::hex << guest;
        return out;
    };
    TkBootInfo i{};
    ASSERT_EQ(gmRead(&view, b + kTkBootInfoAt, &i, sizeof(i)), 0u);
    EXPECT_EQ(i.v, c.v);
    EXPECT_EQ(i.ctrlModBase, b + 16 * kMb);
    EXPECT_EQ(guestWord(b + 0x4000), 0x90909090u);
    EXPECT_EQ(guestBytes(i.image1 - c.v, i.image1End - i.image1), "abc \r\nline2\n");
    // The fourth file at the next 4 KB boundary after the module.
    EXPECT_EQ(i.ramdiskStart, b + 16 * kMb + ctrlModGuestSize32());
    EXPECT_EQ(guestBytes(i.ramdiskStart, 6), "IMAGE3");

    EXPECT_THROW(os->start(os), SimHalted);
    EXPECT_EQ(simPagedEntries, 0u);
    EXPECT_EQ(os->modeRecord->cr3, b + 0x1000);
    // The directory holds the kernel's table alone; that table maps B on.
    u32 present = 0;
    for (u32 e = 0; e < 1024; ++e) present += guestWord(b + 0x1000 + 4 * e) & 1;
    EXPECT_EQ(present, 1u);
    EXPECT_EQ(guestWord(b + 0x1000 + 4 * 512), (b + 0x2000) | 3);
    EXPECT_EQ(guestWord(b + 0x2000), b | 3);
    EXPECT_EQ(guestWord(b + 0x2000 + 4 * 1023), (b + 0x3FF000) | 3);
    u64 gdt[112] = {};
    ASSERT_EQ(gmRead(&view, b + 0x800, gdt, sizeof(gdt)), 0u);
    EXPECT_EQ(gdt[1], 0x00CF99000000FFFFull);
    EXPECT_EQ(gdt[0x378 / 8], 0x8000920F0000FFFFull);
}

TEST_F(LdrTKernelTest, RamdiskOfASharedPartitionReplacesTheFourthFile) {
    // A shared partition of 1 MB at 0x30000000 whose header names the data.
    struct {
        u32 offset, length;
        const char* file;
        bool ok;
    } cases[] = {
        {0x1000, 0x100, "rd.img", true},
        {0x1000, 0x100, nullptr, false},    // no `file`
        {0xFFF00, 0x101, "rd.img", false},  // data past the partition
        {0x100001, 0, "rd.img", false},     // offset past the partition
    };
    for (const auto& k : cases) {
        restart();
        ASSERT_EQ(memReserveRange(0x30000000, 0x30100000, 0x100000, 12, kMemTypeSharedAll, kMemBottomUp, nullptr), 0u);
        const u32 h[3] = {kTkRamdiskMagic, k.length, k.offset};
        sim().writeBytes(0x30000000, h, sizeof(h));
        OsRecord* os = configure(16 * kMb, {kernelImage(), kText1, kText2, "IMAGE3"},
                                 {{"ramdisk_partition_number", 3}});
        if (k.file != nullptr) ASSERT_NE(regWriteString("/SHM/3", "file", k.file, 7), -1);
        ASSERT_NE(regWriteQword("/SHM/3", "base", 0x30000000), -1);
        ASSERT_NE(regWriteQword("/SHM/3", "size", 0x100000), -1);
        ASSERT_TRUE(ldrTKernelProbe(os, os->bootFiles));
        const u32 error = os->load(os, os->bootFiles, 0);
        if (!k.ok) {
            EXPECT_EQ(error, kErrTkConfig);
            EXPECT_NE(serialText().find(
                          "Failed to load ramdisk for OS in section [/OS/1].\nVerify if key 'file' is set "
                          "in section [/SHM/3]\n"),
                      std::string::npos);
            continue;
        }
        ASSERT_EQ(error, 0u) << serialText();
        const TkLoadContext& c = *static_cast<TkLoadContext*>(os->loaderContext);
        const TkBootInfo i = infoAt(c.base);
        EXPECT_EQ(i.ramdiskStart, 0x30001000u);
        EXPECT_EQ(i.ramdiskEnd, 0x30001100u);
        // The fourth file is not placed.
        EXPECT_NE(bytes(c.base + 16 * kMb + ctrlModGuestSize32(), 6), "IMAGE3");
    }
}

TEST_F(LdrTKernelTest, LoadLimitsAndRefusals) {
    const struct {
        const char* what;
        std::string kernel;
        u64 memorySize;
        u32 error;
        const char* message;
    } cases[] = {
        // Three small images: needed is 0xC00000.
        {"memory_size 0x1000000", kernelImage(), 0x1000000, 0, ""},
        {"memory_size 0xBFF000", kernelImage(), 0xBFF000, kErrTkConfig,
         "Error loading 'os1':\nNot enough memory assigned to [/OS/1]\nPlease set the \"memory_size\" Key to at least "
         "0x00C00000\n"},
        {"memory_size 0", kernelImage(), 0, kErrTkConfig,
         "Key 'memory_size' in section [/OS/1] is not set.\nPlease check Configuration File.\n"},
        {"kernel over the boot information", kernelImage(0x80002000), 16 * kMb, kErrTkConfig,
         "Failed to load T-Kernel file 'kernel'\n"},
        {"kernel below virtual 0x80000000", kernelImage(0x7FFF0000), 16 * kMb, kErrTkConfig,
         "Failed to load T-Kernel file 'kernel'\n"},
        {"kernel past the OS memory", kernelImage(0x81000000), 16 * kMb, kErrTkConfig,
         "Failed to load T-Kernel file 'kernel'\n"},
    };
    for (const auto& c : cases) {
        restart();
        OsRecord* os = configure(c.memorySize, {c.kernel, kText1, kText2});
        ASSERT_TRUE(ldrTKernelProbe(os, os->bootFiles)) << c.what;
        EXPECT_EQ(os->load(os, os->bootFiles, 0), c.error) << c.what << serialText();
        EXPECT_NE(serialText().find(c.message), std::string::npos) << c.what << "\n" << serialText();
    }
}

TEST_F(LdrTKernelTest, PciListHoldsSixteenDevicesAndThenAnEndEntry) {
    for (u32 count : {3u, 16u, 17u}) {
        restart();
        OsRecord* os = configure(16 * kMb, {kernelImage(), kText1, kText2});
        ASSERT_TRUE(ldrTKernelProbe(os, os->bootFiles));
        std::vector<PciDeviceEntry> list(count);
        for (u32 n = 0; n < count; ++n) {
            list[n] = PciDeviceEntry{};
            list[n].bus = 1;
            list[n].device = static_cast<u8>(n);
            list[n].function = 2;
        }
        ASSERT_NE(regWriteBinary(corePath(os->bootCpu).c_str(), "_PCI_devices", list.data(),
                                 static_cast<u32>(count * sizeof(PciDeviceEntry))),
                  -1);
        ASSERT_EQ(os->load(os, os->bootFiles, 0), 0u) << serialText();
        const TkBootInfo i = infoAt(static_cast<TkLoadContext*>(os->loaderContext)->base);
        const u32 listed = count < 16 ? count : 16;
        for (u32 n = 0; n < listed; ++n) EXPECT_EQ(i.pci[n].location, 0x100 | n << 3 | 2) << count << " " << n;
        if (count < 16) EXPECT_EQ(i.pci[count].location, 0xFFFF);
        EXPECT_EQ(i.image2End, i.image2End2) << count;  // nothing written past the list
    }
}

}  // namespace
