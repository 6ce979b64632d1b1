// Guest type 3: the record walk and its faults, the probe's alignment and
// 512 MB rules, LOAD's area, the patched entry header, BOOT_ARGS from the
// configuration and its reuse on later boots, and the value tables.
#include "os/loaders/wince.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel/error.h"
#include "memory/mem_reserve.h"
#include "os/ctrlmod.h"
#include "os/loaders/vxworks.h"
#include "tests/sim/sim_machine.h"
#include "tests/unit/os/loaders/elf_builder.h"
#include "tests/unit/os/loaders/loader_fixture.h"

namespace {

using namespace osmgmt;
using namespace ldrtest;

// 1 GB. LoadLimits ends with a guest of 768 MB starting at 0x1F000000, so a much smaller value
// here would make that load fail for lack of memory rather than test the version rule.
constexpr u64 kRamTop = 0x40000000;
constexpr u64 kMb = 0x100000;

// One record to be written by ceImage, with defaults that give a correct record. A test overrides
// checksum or length to plant one fault while the data itself stays good.
struct Rec {
    u32 address;
    std::vector<u8> data;
    // Wider than the 32-bit field in the image, so that the default of -1 stays distinct from
    // 0xFFFFFFFF, which RecordWalk writes as a real checksum value.
    s64 checksum = -1;        // -1: the right one
    // The marker is 0xFFFFFFFE and not 0xFFFFFFFF because the latter is itself a length under test
    // in RecordWalk.
    u32 length = 0xFFFFFFFE;  // 0xFFFFFFFE: the data's
};

// The image: header, records, the end record with the entry (none when
// entry is 0xFFFFFFFF).
std::string ceImage(u32 start, const std::vector<Rec>& recs, u32 entry) {
    // The header takes 15 bytes: 7 of signature, the start address at offset 7 and a length at
    // offset 11. Records follow without padding, so every later field is unaligned and is placed
    // relative to the current end of the vector.
    std::vector<u8> f(kWinCeSignature, kWinCeSignature + 7);
    put<u32>(f, 7, start);
    // A fixed length that does not follow the records. goodImage spans 0x10100 bytes from its
    // start to the end of its record and is still expected to scan as valid, so the tests do not
    // depend on this field.
    put<u32>(f, 11, 0x1000);
    for (const Rec& r : recs) {
        // The checksum is the plain sum of the data bytes, without the address and length. For the
        // data {1, 2, 3} it is 6.
        u32 sum = 0;
        for (u8 b : r.data) sum += b;
        const size_t at = f.size();
        put<u32>(f, at, r.address);
        put<u32>(f, at + 4, r.length == 0xFFFFFFFE ? static_cast<u32>(r.data.size()) : r.length);
        put<u32>(f, at + 8, r.checksum < 0 ? sum : static_cast<u32>(r.checksum));
        f.insert(f.end(), r.data.begin(), r.data.end());
    }
    // The end record has the same three fields as a data record: address 0 marks it, the length
    // field carries the entry address and the checksum is 0. Leaving it out gives the "no end
    // record" case.
    if (entry != 0xFFFFFFFF) {
        const size_t at = f.size();
        put<u32>(f, at, 0);
        put<u32>(f, at + 4, entry);
        put<u32>(f, at + 8, 0);
    }
    return std::string(f.begin(), f.end());
}

// Code with the entry header at its start.
std::vector<u8> entryCode(u32 version = 0x600) {
    // The header words sit at offsets 4, 8, 12 and 16 from the entry. The word at 16 keeps the
    // filler here, and LOAD replaces the tag and version in guest memory with its own values, so
    // the tag can be found in the image but no longer in the loaded copy.
    std::vector<u8> d(0x100, 0xF4);
    const u8 code[4] = {0xFA, 0x90, 0xEB, 0x10};
    std::memcpy(d.data(), code, 4);
    put<u32>(d, 4, 0);
    put<u32>(d, 8, kWinCeHeaderTag);
    put<u32>(d, 12, version);
    return d;
}

// The header's start address lies 64 KB below the entry, and no record covers that gap. LOAD puts
// BOOT_ARGS at kStart + 0xF00 and their address at kStart + 0xFFC, so in these images both stay
// clear of the code.
constexpr u32 kStart = 0x4000000;
constexpr u32 kEntry = 0x4010000;

std::string goodImage(u32 version = 0x600) { return ceImage(kStart, {{kEntry, entryCode(version)}}, kEntry); }

class LdrWinCeTest : public NativeLoaderTest {
protected:
    void SetUp() override {
        setUpLoader(kRamTop - 0x1000000, kRamTop);
        // The loader keeps state outside the OS records, such as being registered and graphics
        // being taken. Resetting it on both sides of a test keeps the result independent of the
        // order in which tests run.
        ldrWinCeReset();
    }
    void TearDown() override {
        // The contexts hang on the OS records, so they are freed before tearDownLoader takes the
        // fixture down. Clearing the pointer keeps a later pass over the record from freeing the
        // same context twice.
        for (OsRecord* o = osGetList(); o != nullptr; o = o->next) {
            free(o->loaderContext);
            o->loaderContext = nullptr;
        }
        ldrWinCeReset();
        tearDownLoader();
    }
    OsRecord* configure(u32 cpus, u64 memorySize, const std::string& image,
                        std::vector<std::pair<const char*, u32>> keys = {},
                        std::vector<std::pair<const char*, const char*>> texts = {}) {
        RuntimeNode* r = configureOs(cpus, memorySize, {image}, std::move(keys));
        // The loader quotes this name in its messages, and LoadLimits and OnlyOneOsMayHaveGraphics
        // compare those texts literally.
        r->images->name = "nk.bin";
        // The length handed over includes the terminating zero, hence strlen + 1.
        for (const auto& t : texts)
            EXPECT_NE(regWriteString("/OS/1", t.first, t.second, static_cast<u32>(std::strlen(t.second) + 1)), -1);
        return osFindById(1);
    }
    // Takes a host address. With relocation a guest address must first be turned into area->base +
    // (guest - area->guestAddress), as the relocated tests do.
    static u32 word(u64 address) {
        u32 v = 0;
        sim().readBytes(address, &v, 4);
        return v;
    }
    // What the life cycle gives back before the OS is loaded again.
    static void releaseOsMemory(const OsRecord* os) {
        // A release changes the map, so the walk starts again from its head after each one and
        // ends with a pass that finds nothing. The ASSERT matters: if a failed release did not
        // leave the function, the same range would be found again without end.
        for (bool found = true; found;) {
            found = false;
            for (const MemRange* n = memGetMap(); n != nullptr; n = n->next) {
                // Two kinds of range belong to the OS: its own RAM, typed with the boot CPU's
                // number, and ranges it can merely reach, such as the module, typed with
                // kMemTypeOsUseFirst added to that number.
                if (n->type != os->bootCpu && n->type != kMemTypeOsUseFirst + os->bootCpu) continue;
                ASSERT_EQ(memReleaseRangeAt(n->base), 0u);
                found = true;
                break;
            }
        }
    }
    static WinCeBootArgs args() {
        WinCeBootArgs a{};
        // Valid for an image that starts at kStart and was loaded without relocation, since the
        // address is used as a host address. The 172 bytes the structure reports as its size end
        // at 0xFAC, below the pointer word at 0xFFC.
        sim().readBytes(kStart + 0xF00, &a, sizeof(a));
        return a;
    }
};

TEST_F(LdrWinCeTest, RecordWalk) {
    const std::vector<u8> code = entryCode();
    // Each invalid case changes one thing in an otherwise good image. The record past 4 GB starts
    // at 0xFFFFFF80 and is 0x100 long, so its end would wrap to 0x80 in 32 bits. The cut header is
    // 14 bytes, one short of the full 15.
    const struct {
        const char* what;
        std::string image;
        bool valid;
        u32 low, end;
    } cases[] = {
        {"one record", goodImage(), true, kStart, kEntry + 0x100},
        {"two records, the header start above them",
         ceImage(0x5000000, {{kEntry, code}, {0x4800000, {1, 2, 3}}}, kEntry), true, kEntry, 0x4800003},
        {"wrong checksum", ceImage(kStart, {{kEntry, code, 5}}, kEntry), false, 0, 0},
        {"address 0xFFFFFFFF", ceImage(kStart, {{0xFFFFFFFF, code}}, kEntry), false, 0, 0},
        {"checksum 0xFFFFFFFF", ceImage(kStart, {{kEntry, code, 0xFFFFFFFF}}, kEntry), false, 0, 0},
        {"no end record", ceImage(kStart, {{kEntry, code}}, 0xFFFFFFFF), false, 0, 0},
        {"length past the image", ceImage(kStart, {{kEntry, code, -1, 0x10000}}, kEntry), false, 0, 0},
        {"length 0xFFFFFFFF", ceImage(kStart, {{kEntry, code, -1, 0xFFFFFFFF}}, kEntry), false, 0, 0},
        {"record past 4 GB", ceImage(kStart, {{0xFFFFFF80, code}}, kEntry), false, 0, 0},
        {"no signature", std::string("B000FE\n") + goodImage().substr(7), false, 0, 0},
        {"cut header", goodImage().substr(0, 14), false, 0, 0},
    };
    for (const auto& c : cases) {
        WinCeImageScan s{};
        EXPECT_EQ(ldrWinCeScan(reinterpret_cast<const u8*>(c.image.data()), static_cast<u32>(c.image.size()), &s),
                  c.valid)
            << c.what;
        // The zeros given for low and end in the invalid cases are fillers and not expected
        // results, so the comparison stops here for them.
        if (!c.valid) continue;
        // The lowest address takes in the header's start as well as the records. goodImage gives
        // kStart although its record begins at kEntry, and the two-record image gives kEntry
        // because its start of 0x5000000 lies higher.
        EXPECT_EQ(s.low, c.low) << c.what;
        EXPECT_EQ(s.end, c.end) << c.what;
        EXPECT_EQ(s.entry, kEntry) << c.what;
    }
}

TEST_F(LdrWinCeTest, ProbeAlignmentAnd512MbRules) {
    ASSERT_TRUE(ldrWinCeRegister());
    // Registering again is refused. The first call succeeds in this test because SetUp has reset
    // the loader.
    EXPECT_FALSE(ldrWinCeRegister());
    const std::vector<u8> code = entryCode();
    // The alignment rule looks at the lower of header start and records: the second case fails
    // through its start, the third through its record. The end address is exclusive and must stay
    // below 512 MB: 0x1FFFFF00 + 0x100 is exactly 0x20000000 and is refused.
    const struct {
        const char* what;
        std::string image;
        bool accepted;
        u32 error;
    } cases[] = {
        {"lowest address 0x00400000", ceImage(0x400000, {{0x410000, code}}, 0x410000), true, 0},
        {"lowest address 0x00100000", ceImage(0x100000, {{0x410000, code}}, 0x410000), false, kErrWinCeAlignment},
        {"lowest address 0x00200000", ceImage(0x400000, {{0x200000, code}}, 0x200000), false, kErrWinCeAlignment},
        {"end at 512 MB", ceImage(kStart, {{0x1FFFFF00, code}}, 0x1FFFFF00), false, kErrWinCeLayout},
        {"checksum fault", ceImage(kStart, {{kEntry, code, 7}}, kEntry), false, kErrWinCeLayout},
        {"not an image", std::string(64, 'x'), false, 0},
    };
    for (const auto& c : cases) {
        restart();
        OsRecord* os = configure(1, 32 * kMb, c.image);
        // Clears the error before the probe, because a file that is no Windows CE image must be
        // declined with error 0, while a damaged image reports its fault.
        errReset();
        EXPECT_EQ(ldrWinCeProbe(os, os->bootFiles), c.accepted) << c.what;
        EXPECT_EQ(errGetLast(), c.error) << c.what;
        if (c.accepted) {
            EXPECT_EQ(os->typeCode, kOsTypeWinCe);
            EXPECT_EQ(coreKey(os, "_reboot"), 1u);
        }
    }
}

TEST_F(LdrWinCeTest, ValueTables) {
    // From 115200 down to 14400 the divisor is 115200 / rate, so 19200 gives 6. Text that names no
    // known rate, such as "fast", falls back to 1.
    const struct {
        const char* text;
        u8 divisor;
    } rates[] = {{"115200", 1}, {"57600", 2}, {"38400", 3}, {"28800", 4}, {"19200", 6},
                 {"14400", 8},  {"9600", 1},  {"fast", 1},  {"", 1}};
    for (const auto& r : rates) EXPECT_EQ(ldrWinCeBaudDivisor(r.text), r.divisor) << r.text;
    EXPECT_EQ(ldrWinCeAdapter("EDBG_ADAPTER_NE2000"), 1);
    EXPECT_EQ(ldrWinCeAdapter("EDBG_USB_RNDIS"), 82);
    EXPECT_EQ(ldrWinCeAdapter("EDBG_ADAPTER_OEM"), 16);
    EXPECT_EQ(ldrWinCeAdapter("other"), 2);
    EXPECT_EQ(ldrWinCeTransport("KTS_SERIAL"), 2);
    EXPECT_EQ(ldrWinCeTransport(""), 63);
    // 1024x768 at 16 bpp: t = 2 MB, 8 MB; 640x480 at 8 bpp: t = 1 MB, 4 MB.
    EXPECT_EQ(ldrWinCeFramebufferNeed(2048, 768), 0x800000u);
    EXPECT_EQ(ldrWinCeFramebufferNeed(640, 480), 0x400000u);
    // The first argument is bytes per line, here 4 x 1600 = 6400. 6400 x 1200 = 7,680,000 bytes
    // round up to 8 MB, and four times that is 32 MB, 0x2000000.
    EXPECT_EQ(ldrWinCeFramebufferNeed(4 * 1600, 1200), 0x2000000u);
}

TEST_F(LdrWinCeTest, LoadPatchesTheHeaderAndFillsBootArgs) {
    OsRecord* os = configure(1, 32 * kMb, goodImage(),
                             {{"debug_com_port", 2}, {"KITL_IRQ", 11}, {"KITL_base_address", 0xC000}},
                             {{"debug_baud_rate", "19200"},
                              {"KITL_adapter_type", "EDBG_ADAPTER_RTL8139"},
                              {"KITL_transport_type", "KTS_ETHER"},
                              {"KITL_IP", "10.1.2.3"}});
    // The probe has to accept the image before load is called, since it is what marks the record
    // as this guest type.
    ASSERT_TRUE(ldrWinCeProbe(os, os->bootFiles));
    ASSERT_EQ(os->load(os, os->bootFiles, 0), 0u) << serialText();
    // Area: 4 MB for the image + 4 MB for the CPU; the rest up to 32 MB behind it.
    EXPECT_TRUE(ldrOwnedByOs(os, kStart, 32 * kMb));
    // Below, the five header words are checked in their order in memory. The image is version
    // 0x600, so the RAM size at offset 16 is the full 32 MB and the module starts right behind it,
    // at 0x4000000 + 0x2000000 = 0x6000000.
    EXPECT_EQ(word(kEntry), kWinCeHeaderCode);
    EXPECT_EQ(word(kEntry + 4), 1u);
    EXPECT_EQ(word(kEntry + 8), kStart + 32 * kMb);  // the module at X0 + RAM size
    EXPECT_EQ(word(kEntry + 12), ctrlModGuestSize32());
    EXPECT_EQ(word(kEntry + 16), 32 * kMb);
    EXPECT_EQ(word(kStart + 0xFFC), kStart + 0xF00);
    const WinCeBootArgs a = args();
    EXPECT_EQ(a.debugComPort, 2);
    EXPECT_EQ(a.baudDivisor, 6);
    EXPECT_EQ(a.one, 1);
    EXPECT_EQ(a.signature, 0x544F4F42u);
    EXPECT_EQ(a.size, 172u);
    EXPECT_EQ(a.kitlAdapter, 4);
    EXPECT_EQ(a.kitlIrq, 11);
    EXPECT_EQ(a.kitlBase, 0xC000u);
    // The address is stored in the order it is written, bytes 10, 1, 2, 3. Read as a little-endian
    // word this is 0x0302010A.
    EXPECT_EQ(a.kitlIp, 0x0302010Au);
    EXPECT_EQ(a.kitlFlags, 1);
    EXPECT_EQ(a.kitlTransport, 1);
    EXPECT_EQ(a.signature2, 0x544F4F42u);
    EXPECT_EQ(a.warmReboot, 1u);
    EXPECT_EQ(a.magic, 0x12345678u);
    EXPECT_EQ(std::string(a.cepc, 4), "CEPC");
    EXPECT_EQ(a.resolutionX, 0);  // no graphics: fields 110 to 120 stay 0
    EXPECT_EQ(a.graphicsMode, 0);

    // Entering the guest does not return. The simulation ends it by throwing SimHalted after
    // recording the registers in entered.
    EXPECT_THROW(os->start(os), SimHalted);
    ASSERT_EQ(enteredCount, 1u);
    EXPECT_EQ(entered.eip, kEntry);
    EXPECT_EQ(entered.cs, 0x08);

    // A second boot keeps the first boot's BOOT_ARGS although the
    // configuration changed.
    ASSERT_NE(regWriteDword("/OS/1", "debug_com_port", 3), -1);
    // The first load still holds the area at kStart, and the second needs the same addresses, so
    // they are released first. bootCount then tells load that this is a later boot.
    releaseOsMemory(os);
    os->bootCount = 1;
    ASSERT_EQ(os->load(os, os->bootFiles, 0), 0u) << serialText();
    EXPECT_EQ(args().debugComPort, 2);
}

// Memory relocation: the area, the rest of an older version behind it,
// the IPI page at guest 0x10000 and the module at X0 + RAM size are all
// seen at those guest addresses with host memory elsewhere behind them;
// the header and BOOT_ARGS land in that host memory.
TEST_F(LdrWinCeTest, RelocatedLoadKeepsTheGuestLayoutWithHostMemoryElsewhere) {
    OsRecord* os = configure(2, 32 * kMb, goodImage());
    ASSERT_TRUE(ldrWinCeProbe(os, os->bootFiles));
    // Set between probe and load, so that load is the step that sees it and chooses host memory
    // independent of the guest addresses.
    os->memoryRelocation = 1;
    ASSERT_EQ(os->load(os, os->bootFiles, 0), 0u) << serialText();
    EXPECT_EQ(os->memoryRanges, nullptr);
    const MemRange* area = nodeSeenAt(kStart);
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(area->type, os->bootCpu);
    EXPECT_EQ(nodeAt(kStart), nullptr);  // no host range at the guest address
    // Host address of the entry: the offset inside the area is the same on both sides. The header
    // words themselves still hold guest addresses, as the module address at offset 8 shows.
    const u64 entryHost = area->base + (kEntry - area->guestAddress);
    EXPECT_EQ(word(entryHost), kWinCeHeaderCode);
    EXPECT_EQ(word(entryHost + 4), 1u);
    EXPECT_EQ(word(entryHost + 8), kStart + 32 * kMb);
    EXPECT_EQ(word(entryHost + 16), 32 * kMb);
    EXPECT_EQ(word(area->base + (kStart + 0xFFC - area->guestAddress)), kStart + 0xF00);
    // The area (4 MB image + 2 x 4 MB for the CPUs), then the rest up to 32 MB.
    u64 seen = 0;
    // Steps of 1 MB check that no hole is left in the guest's view, whichever ranges make it up.
    // With two CPUs the area is 4 + 2 x 4 = 12 MB and the rest 20 MB.
    for (u64 g = kStart; g < kStart + 32 * kMb; g += 0x100000) {
        const MemRange* r = nodeSeenAt(g);
        ASSERT_NE(r, nullptr) << std::hex << g;
        EXPECT_EQ(r->type, os->bootCpu) << std::hex << g;
        seen += 0x100000;
    }
    EXPECT_EQ(seen, 32 * kMb);
    const MemRange* module = nodeSeenAt(kStart + 32 * kMb);
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(module->type, kMemTypeOsUseFirst + os->bootCpu);
    EXPECT_EQ(coreKey(os, "_IPI_page"), 0x10000u);
    ASSERT_NE(nodeSeenAt(0x10000), nullptr);

    EXPECT_THROW(os->start(os), SimHalted);
    ASSERT_EQ(enteredCount, 1u) << serialText();
    // The guest is entered at its guest address, not at entryHost, so the translation must already
    // be in effect.
    EXPECT_EQ(entered.eip, kEntry);
}

// A version-7 image relocated: the rest lies in the OS's own view from
// guest 512 MB up, the RAM size is the area.
TEST_F(LdrWinCeTest, RelocatedVersion7RestLiesFrom512Mb) {
    OsRecord* os = configure(1, 32 * kMb, goodImage(0x700));
    ASSERT_TRUE(ldrWinCeProbe(os, os->bootFiles));
    os->memoryRelocation = 1;
    ASSERT_EQ(os->load(os, os->bootFiles, 0), 0u) << serialText();
    const MemRange* area = nodeSeenAt(kStart);
    ASSERT_NE(area, nullptr);
    // One CPU gives an area of 4 + 4 = 8 MB, and from version 0x700 that is what the kernel is
    // told, not the 32 MB configured.
    EXPECT_EQ(word(area->base + (kEntry + 16 - area->guestAddress)), 8 * kMb);  // RAM size = area
    u64 above = 0;
    // Sums the OS's own RAM seen at or above 512 MB. The module has another type and does not
    // count, which leaves exactly 32 - 8 = 24 MB. A range without a guest address would be memory
    // the OS owns but cannot see.
    for (const MemRange* r = memGetMap(); r != nullptr; r = r->next) {
        if (r->type != os->bootCpu) continue;
        ASSERT_NE(r->guestAddress, kMemNoGuestAddress) << std::hex << r->base;
        if (r->guestAddress >= 0x20000000) above += r->size;
    }
    EXPECT_EQ(above, 32 * kMb - 8 * kMb);
}

TEST_F(LdrWinCeTest, LoadLimits) {
    // Sizes are chosen so that one limit is hit at a time. Nine CPUs need 4 + 9 x 4 = 40 MB and
    // get 64. Two CPUs need 12 MB and get one byte less. An area at 0x1FC00000 ends at 0x20400000,
    // past 512 MB, whereas one at 0x1F000000 ends at 0x1F800000 and fails through its 32 MB of
    // RAM.
    const struct {
        const char* what;
        std::string image;
        u32 cpus;
        u64 memorySize;
        u32 error;
        const char* message;
    } cases[] = {
        {"memory_size 0", goodImage(), 1, 0, kErrWinCe, "No memory size defined for OS \"nk.bin\".\n"},
        {"image as large as memory_size", goodImage(), 1, 0x100, kErrWinCe, "Image \"nk.bin\" too large.\n"},
        {"nine CPUs", goodImage(), 9, 64 * kMb, kErrWinCeConfig,
         "9 CPUs assigned in section [/OS/1]. Windows CE supports a maximum of 8 CPUs.\n"},
        {"less than the area", goodImage(), 2, 12 * kMb - 1, kErrWinCe,
         "Not enough memory assigned to Windows CE.\nAssign at least 0x00C00000 bytes to Windows CE.\n"},
        {"area above 512 MB", ceImage(0x1FC00000, {{0x1FC10000, entryCode()}}, 0x1FC10000), 1, 16 * kMb,
         kErrWinCeLayout, "At least 0x00800000 bytes of Windows CE memory must be located below 512MB.\n"},
        {"old version past 512 MB", ceImage(0x1F000000, {{0x1F010000, entryCode()}}, 0x1F010000), 1, 32 * kMb,
         kErrWinCeLayout,
         "This Windows CE image supports only up to 512MB RAM.\nPlase set correct \"memory_size\" Key in "
         "Configuration File.\n"},
        {"version 0x900", goodImage(0x900), 1, 32 * kMb, kErrWinCe, "Failed to load Windows CE image.\n"},
        {"entry outside the records", ceImage(kStart, {{kEntry, entryCode()}}, 0x3000000), 1, 32 * kMb, kErrWinCe,
         "Failed to load Windows CE image.\n"},
    };
    for (const auto& c : cases) {
        restart();
        OsRecord* os = configure(c.cpus, c.memorySize, c.image);
        // These images all pass the probe, so the error that follows comes from load.
        ASSERT_TRUE(ldrWinCeProbe(os, os->bootFiles)) << c.what;
        EXPECT_EQ(os->load(os, os->bootFiles, 0), c.error) << c.what << serialText();
        EXPECT_NE(serialText().find(c.message), std::string::npos) << c.what << "\n" << serialText();
    }
    // Version 0x700 and above: the RAM given to the kernel is the area; the
    // rest may lie anywhere below 4 GB, so 512 MB does not limit it.
    restart();
    OsRecord* os = configure(1, 0x30000000, ceImage(0x1F000000, {{0x1F010000, entryCode(0x700)}}, 0x1F010000));
    ASSERT_TRUE(ldrWinCeProbe(os, os->bootFiles));
    ASSERT_EQ(os->load(os, os->bootFiles, 0), 0u) << serialText();
    EXPECT_EQ(word(0x1F010000 + 16), 8 * kMb);
}

TEST_F(LdrWinCeTest, OnlyOneOsMayHaveGraphics) {
    // The first one takes graphics (the VESA search finds nothing here: the
    // simulation has no BIOS), the second one is refused before the search.
    OsRecord* os = configure(1, 32 * kMb, goodImage(), {{"graphics_enable", 1}});
    // One record plays both OSes. The first load fails in the VESA search but has taken graphics
    // by then, and that is not undone by the failure.
    ASSERT_TRUE(ldrWinCeProbe(os, os->bootFiles));
    EXPECT_EQ(os->load(os, os->bootFiles, 0), kErrWinCe);
    EXPECT_NE(serialText().find("No suitable VESA mode found.\n"), std::string::npos) << serialText();
    // Dropping the context and the memory makes the next load look like a fresh OS. What remains
    // is the loader's own note that graphics is taken, and that is what refuses it.
    free(os->loaderContext);
    os->loaderContext = nullptr;
    releaseOsMemory(os);
    EXPECT_EQ(os->load(os, os->bootFiles, 0), kErrWinCe);
    EXPECT_NE(serialText().find("Second CE image \"nk.bin\" has graphics enabled, but only one image with\ngraphics "
                                "is supported.\nError setting up BOOT_ARGS for Windows CE.\n"),
              std::string::npos)
        << serialText();

    restart();
    // The two keys exclude each other. graphics_enable is 2 here, so the conflict does not depend
    // on the value 1.
    os = configure(1, 32 * kMb, goodImage(), {{"graphics_enable", 2}, {"virtual_framebuffer_partition", 1}});
    ASSERT_TRUE(ldrWinCeProbe(os, os->bootFiles));
    EXPECT_EQ(os->load(os, os->bootFiles, 0), kErrWinCe);
    EXPECT_NE(serialText().find("Error, the keys \"graphics_enable\" and \"virtual_framebuffer_partition\"\nare both "
                                "set.\n"),
              std::string::npos);
}

}  // namespace
