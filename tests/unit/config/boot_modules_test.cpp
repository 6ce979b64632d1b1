#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/boot_modules.h"
#include "config/registry.h"
#include "kernel/hw.h"
#include "kernel/digest.h"
#include "memory/mem_reserve.h"
#include "tests/sim/sim_machine.h"
#include "tests/unit/config/boot_fixtures.h"
#include "tests/unit/kernel/log_capture.h"

namespace {

const std::string kConfig = "# QVR CONFIG\n[/SYSTEM]\n\tmodule_checksum = 1\r\n";

class BootModules : public ::testing::Test {
protected:
    // No registry: the digests are listed unless a test configures otherwise
    // (one that did leaves its registry behind).
    void SetUp() override {
        resetKernelLog("serial=0x3F8", kLogSinkSerial);
        regRelease();
    }
    void TearDown() override { regRelease(); }
};

std::string sha1Hex(const std::string& data) {
    u8 digest[kSha1DigestSize];
    sha1OfRange(data.data(), data.size(), digest);
    char hex[41];
    for (u32 i = 0; i < kSha1DigestSize; ++i) snprintf(hex + 2 * i, 3, "%02X", digest[i]);
    return hex;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Both kinds of boot information with the same modules.
void bootBoth(int kind, const std::vector<ModuleSpec>& modules, const char* commandLine = nullptr) {
    if (kind == 1) bootMb1(modules, commandLine);
    else bootMb2Modules(modules, commandLine);
}

TEST_F(BootModules, ConfigFileIsFoundInEitherKind) {
    for (int kind : {1, 2}) {
        resetKernelLog("serial=0x3F8", kLogSinkSerial);
        const std::string lower = "# qvr config\nrest";
        bootBoth(kind, {{"MZ image", "/boot/os.bin"}, {lower, "/boot/qv.cfg"}});
        errSet(2, 1);
        u32 text = 0, length = 0;
        ASSERT_EQ(bootConfigFileFind(&text, &length), 0u) << kind;
        EXPECT_EQ(text, kModuleContents + 0x10000);
        EXPECT_EQ(length, lower.size());
        EXPECT_EQ(errGetLast(), 0u);
        if (kind == 1) {
            EXPECT_EQ(mb1ModuleAt(kMb1ModuleTable + 16).useCount, 1u);  // counted as used
            EXPECT_EQ(mb1ModuleAt(kMb1ModuleTable).useCount, 0u);
        }
    }
}

TEST_F(BootModules, ConfigFileRefusals) {
    std::string line12 = "# QVR CONFIG\n";
    for (int i = 2; i < 12; ++i) line12 += "key = value\n";
    line12 += "name = M\xE4nner\n";
    struct Case {
        const char* what;
        std::vector<ModuleSpec> modules;
        const char* mb1Message;  // nullptr: none printed
        const char* mb2Message;
    } cases[] = {
        {"no modules", {}, nullptr, "First line in file must start with\n\"# QVR CONFIG\""},
        {"no blank after #", {{"#QVR CONFIG\n", "a"}}, nullptr, "First line in file must start with\n"},
        {"shorter than the header", {{"# QVR", "a"}}, nullptr, "First line in file must start with\n"},
        {"two configuration files",
         {{kConfig, "a"}, {"x", "b"}, {kConfig, "c"}},
         "Multiple Configuration Files loaded.\nPlease check bootloader configuration.\n",
         "Multiple Configuration Files loaded.\nPlease check bootloader configuration.\n"},
        {"byte 0xE4 on line 12",
         {{line12, "a"}},
         "Non-ASCII character found in config file.\nFirst non-ASCII character found in line 12.\n",
         "Non-ASCII character found in config file.\nFirst non-ASCII character found in line 12.\n"},
        {"zero byte", {{std::string("# QVR CONFIG\n\0\n", 15), "a"}}, "found in line 2.\n", "found in line 2.\n"},
        {"control character", {{"# QVR CONFIG\nx\x1b", "a"}}, "found in line 2.\n", "found in line 2.\n"},
    };
    for (const Case& c : cases) {
        for (int kind : {1, 2}) {
            resetKernelLog("serial=0x3F8", kLogSinkSerial);
            bootBoth(kind, c.modules);
            u32 text = 0, length = 0;
            EXPECT_EQ(bootConfigFileFind(&text, &length), 45u) << c.what << " kind " << kind;
            const char* message = kind == 1 ? c.mb1Message : c.mb2Message;
            if (message != nullptr) {
                EXPECT_TRUE(contains(serialText(), message)) << c.what << " kind " << kind << ":\n" << serialText();
            } else {
                EXPECT_EQ(serialText(), "") << c.what;
            }
        }
    }
    // Without any boot information there is nothing to find.
    bootInfoRecord(0, 0);
    u32 text = 0, length = 0;
    EXPECT_EQ(bootConfigFileFind(&text, &length), 45u);
}

// The module list is checked before the configuration search walks it: a
// count the table cannot have ends the search at once with error 4.
TEST_F(BootModules, AModuleCountTheTableCannotHaveIsRefusedBeforeTheFirstWalk) {
    const struct {
        const char* what;
        u32 count;
        u32 table;
        u32 result;
    } cases[] = {
        {"the two modules", 2, kMb1ModuleTable, 0},
        {"0xFFFFFFFF modules", 0xFFFFFFFFu, kMb1ModuleTable, 4},
        {"more than any loader hands over", kBootModulesMax + 1, kMb1ModuleTable, 4},
        {"a table running past 4 GB", 2, 0xFFFFFFF0u, 4},
        {"no table", 2, 0, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        resetKernelLog("serial=0x3F8", kLogSinkSerial);
        bootMb1({{"MZ image", "/boot/os.bin"}, {kConfig, "/boot/qv.cfg"}});
        hwPhysWrite32(kMb1Info + offsetof(Mb1Info, modsCount), c.count);
        hwPhysWrite32(kMb1Info + offsetof(Mb1Info, modsAddr), c.table);
        u32 text = 0, length = 0;
        EXPECT_EQ(bootConfigFileFind(&text, &length), c.result);
        EXPECT_EQ(bootInfoValidateMb1(kMb1Info, kMultiboot1Magic), c.result);
        EXPECT_EQ(contains(serialText(),
                           "Invalid module list passed by bootloader.\n"
                           "Please check bootloader configuration.\n"),
                  c.result != 0)
            << serialText();
        // However the list is, a walk ends within the bound.
        BootModule module{};
        u32 walked = 0;
        for (u32 cursor = 0; bootModuleNext(&cursor, &module) && walked <= kBootModulesMax;) ++walked;
        EXPECT_LE(walked, kBootModulesMax);
    }
}

TEST_F(BootModules, LocationTokens) {
    const char* cursor = " ( hd07,\t)x";
    std::vector<std::pair<u32, u32>> tokens;
    for (u32 value = 0, t = 0; t != kTokenEnd && tokens.size() < 10;) {
        t = bootImageNextToken(&cursor, &value);
        tokens.push_back({t, value});
    }
    std::vector<std::pair<u32, u32>> expected = {{kTokenOpen, 0},  {kTokenKeyword, kLocationBiosDisk},
                                                 {kTokenOther, 0}, {kTokenComma, 0},
                                                 {kTokenClose, 0}, {kTokenOther, 0},
                                                 {kTokenEnd, 0}};
    EXPECT_EQ(tokens, expected);
    EXPECT_EQ(*cursor, 0);

    struct Case {
        const char* name;
        bool location;
        u32 kind, disk, partition;
    } cases[] = {
        {"(hd0,1)", true, kLocationBiosDisk, 0, 1},
        {"(DRIVE2,3)", true, kLocationDrive, 2, 3},
        {" ( hd 12 ,\t99 ) ", true, kLocationBiosDisk, 12, 99},
        {"(hd0,100)", false, 0, 0, 0},
        {"(hd05,1)", false, 0, 0, 0},
        {"(hd0,1)x", false, 0, 0, 0},
        {"(hd0 1)", false, 0, 0, 0},
        {"(drive0,1)", false, 0, 0, 0},
        {"(hd0,1", false, 0, 0, 0},
        {"os.bin", false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        u32 kind = 0, disk = 0, partition = 0;
        u32 length = static_cast<u32>(strlen(c.name) + 1);
        EXPECT_EQ(bootImageParseLocation(c.name, length, &disk, &partition, &kind), c.location) << c.name;
        if (c.location) {
            EXPECT_EQ(kind, c.kind) << c.name;
            EXPECT_EQ(disk, c.disk) << c.name;
            EXPECT_EQ(partition, c.partition) << c.name;
        }
    }
    // The length decides first: below 8 bytes a name is a module name.
    u32 kind = 0, disk = 0, partition = 0;
    EXPECT_FALSE(bootImageParseLocation("(hd0,1)", 7, &disk, &partition, &kind));
}

TEST_F(BootModules, LocationsNeedABiosForHd) {
    u32 disk = 0, partition = 0, kind = 0;
    errSet(2, 1);
    EXPECT_EQ(bootImageResolveLocation("(hd0,1)", 8, true, &disk, &partition, &kind), 0u);
    EXPECT_EQ(kind, kLocationBiosDisk);
    EXPECT_EQ(disk, 0u);
    EXPECT_EQ(partition, 1u);
    EXPECT_EQ(errGetLast(), 0u);

    EXPECT_EQ(bootImageResolveLocation("(hd0,1)", 8, false, &disk, &partition, &kind), 81u);
    EXPECT_TRUE(contains(serialText(),
                         "Boot from BIOS disk \"(hd0,1)\" configured but BIOS is not available:\n"
                         "Please check Hypervisor configuration.\n"))
        << serialText();
    EXPECT_EQ(kind, kLocationModule);

    EXPECT_EQ(bootImageResolveLocation("(DRIVE1,2)", 11, false, &disk, &partition, &kind), 0u);
    EXPECT_EQ(kind, kLocationDrive);
    EXPECT_EQ(bootImageResolveLocation("/boot/os.bin", 13, false, &disk, &partition, &kind), 0u);
    EXPECT_EQ(kind, kLocationModule);
    EXPECT_EQ(disk, kLocationNoDisk);
    EXPECT_EQ(partition, kLocationNoDisk);
}

TEST_F(BootModules, NamesMatchAtPathBoundaries) {
    struct Case {
        const char* name;
        std::vector<std::string> strings;
        int match;  // index of the module found, -1: error 5
    } cases[] = {
        {"os.bin", {"/boot/os.bin"}, 0},
        {"os.bin", {"cfg", "os.bin arg=1"}, 1},
        {"os.bin", {"os.bin\targ"}, 0},
        {"os.bin", {"/boot/bios.bin"}, -1},
        {"os.bin", {"bios.bin", "/os.bin"}, 1},
        {"boot/os.bin", {"/boot/os.bin"}, 0},
        {"/boot/os.bin", {"os.bin"}, -1},
        {"os.bin", {"/boot/os.bin.gz"}, -1},
        {"app.bin", {"/a/app.bin", "/b/app.bin"}, -1},  // ambiguous
        {"OS.BIN", {"os.bin"}, -1},                     // exact comparison
        {"", {"os.bin"}, -1},
    };
    for (int kind : {1, 2}) {
        for (const Case& c : cases) {
            std::vector<ModuleSpec> modules;
            for (const std::string& s : c.strings) modules.push_back({"data", s});
            bootBoth(kind, modules);
            BootModule module{};
            u32 error = bootModuleLookup(c.name, static_cast<u32>(strlen(c.name) + 1), &module);
            if (c.match < 0) {
                EXPECT_EQ(error, 5u) << c.name << " kind " << kind;
            } else {
                ASSERT_EQ(error, 0u) << c.name << " kind " << kind;
                EXPECT_EQ(module.start, kModuleContents + 0x10000 * static_cast<u32>(c.match)) << c.name;
                EXPECT_EQ(module.end, module.start + 4);
            }
        }
    }
}

TEST_F(BootModules, LookupFailuresAndUseCounts) {
    bootMb1({});
    BootModule module{};
    EXPECT_EQ(bootModuleLookup("os.bin", 7, &module), 5u);  // no modules at all

    bootMb1({{"data", "os.bin", true, 0, 0x1000}, {"data", "bad.bin", true, 0x300000, 0x300000}, {"x", "good"}});
    EXPECT_EQ(bootModuleLookup("os.bin", 7, &module), 5u);   // starts at 0
    EXPECT_EQ(bootModuleLookup("bad.bin", 8, &module), 5u);  // empty range
    errSet(2, 1);
    ASSERT_EQ(bootModuleLookup("good", 5, &module), 0u);
    EXPECT_EQ(errGetLast(), 0u);
    ASSERT_EQ(bootModuleLookup("good", 5, &module), 0u);
    EXPECT_EQ(module.entry, kMb1ModuleTable + 32);
    EXPECT_EQ(mb1ModuleAt(module.entry).useCount, 2u);
}

// The hypervisor's own image: 300 bytes (five blocks with the padding),
// byte i = 7i + 3; its digest was taken with Python's hashlib.
void placeLoadedImage() {
    sim().loadedImage.resize(300);
    for (u32 i = 0; i < sim().loadedImage.size(); ++i) sim().loadedImage[i] = static_cast<u8>(i * 7 + 3);
}
const std::string kLoadedImageSha1 = "2B498A2177B181AD0E5EDDBD5CB58B8D52CF6941";

TEST_F(BootModules, ChecksumListing) {
    const std::string big(200, 'q');  // crosses several blocks
    const std::string edge(56, 'e');  // padding needs a second block
    bootMb1({{big, "/boot/os.bin arg=1"}, {edge, "", false}, {"x", "empty", true, 0x300010, 0x300010}}, "serial=0x3F8");
    placeLoadedImage();
    bootModuleChecksums();
    std::string expected = kLoadedImageSha1 + " serial=0x3F8\n" + sha1Hex(big) + " /boot/os.bin arg=1\n" +
                           sha1Hex(edge) + "\n";
    EXPECT_TRUE(contains(serialText(), expected)) << serialText();
    EXPECT_FALSE(contains(serialText(), "empty"));

    resetKernelLog("serial=0x3F8", kLogSinkSerial);
    bootMb2Modules({{std::string(64, 'z'), "/boot/qv.cfg"}});
    placeLoadedImage();
    bootModuleChecksums();
    EXPECT_TRUE(contains(serialText(), kLoadedImageSha1 + " *\n" + sha1Hex(std::string(64, 'z')) + " /boot/qv.cfg\n"))
        << serialText();
}

TEST_F(BootModules, ChecksumListingWithoutDigests) {
    if (!regCreate() || regWriteDword("/SYSTEM", "module_checksum", 0) < 0) GTEST_SKIP() << "no registry";
    bootMb1({{"abc", "/boot/os.bin"}});
    bootModuleChecksums();
    EXPECT_TRUE(contains(serialText(), " /boot/os.bin\n")) << serialText();
    EXPECT_FALSE(contains(serialText(), sha1Hex("abc")));
    EXPECT_FALSE(contains(serialText(), "*\n"));
}

TEST_F(BootModules, UnusedFilesAreNamedAndAllModulesForgotten) {
    bootMb1({{kConfig, "/boot/qv.cfg"}, {"data", "/boot/os.bin"}, {"more", "/boot/spare.bin"}});
    u32 text = 0, length = 0;
    BootModule module{};
    ASSERT_EQ(bootConfigFileFind(&text, &length), 0u);
    ASSERT_EQ(bootModuleLookup("os.bin", 7, &module), 0u);
    errSet(2, 1);
    EXPECT_EQ(bootUnusedFilesWarn(memReleaseRangeAt), 0u);
    EXPECT_EQ(errGetLast(), 0u);
    std::string out = serialText();
    EXPECT_TRUE(contains(out, "File loaded by bootloader but not used:\n  '/boot/spare.bin'\n")) << out;
    EXPECT_FALSE(contains(out, "os.bin"));
    EXPECT_FALSE(contains(out, "qv.cfg"));
    for (u32 i = 0; i < 3; ++i) {
        Mb1Module entry = mb1ModuleAt(kMb1ModuleTable + 16 * i);
        EXPECT_EQ(entry.start | entry.end | entry.string, 0u);
    }
    EXPECT_EQ(bootModuleLookup("os.bin", 7, &module), 5u);

    resetKernelLog("serial=0x3F8", kLogSinkSerial);
    bootMb2Modules({{kConfig, "/boot/qv.cfg"}, {"more", "/boot/spare.bin"}});
    EXPECT_EQ(bootUnusedFilesWarn(memReleaseRangeAt), 0u);
    EXPECT_EQ(serialText(), "");
    u32 cursor = 0;
    while (bootModuleNext(&cursor, &module)) EXPECT_EQ(module.start | module.end, 0u);
    EXPECT_EQ(bootModuleLookup("spare.bin", 10, &module), 5u);
    EXPECT_EQ(bootConfigFileFind(&text, &length), 45u);
}

// Each module's reservation goes back through the caller's routine, at the
// module's start; the first refusal ends the walk with the rest still known.
// Without a routine nothing is given back and all are forgotten.
std::vector<u64> releasedStarts;
size_t releaseRefusedAt = 0;
u32 recordRelease(u64 start) {
    releasedStarts.push_back(start);
    return releasedStarts.size() == releaseRefusedAt ? 7u : 0u;
}

TEST_F(BootModules, ReservationsGoBackThroughTheCallersRoutine) {
    struct Case {
        const char* what;
        BootReleaseRange release;
        size_t refusedAt;  // the call that fails, 0 = none
        u32 result;
        size_t releases;
        bool lastForgotten;
    };
    for (const Case& c :
         {Case{"all released", recordRelease, 0, 0, 3, true}, Case{"second refused", recordRelease, 2, 7, 2, false},
          Case{"no routine", nullptr, 0, 0, 0, true}}) {
        SCOPED_TRACE(c.what);
        resetKernelLog("serial=0x3F8", kLogSinkSerial);
        bootMb1({{kConfig, "/boot/qv.cfg"}, {"data", "/boot/os.bin"}, {"more", "/boot/spare.bin"}});
        std::vector<u64> starts;
        for (u32 i = 0; i < 3; ++i) starts.push_back(mb1ModuleAt(kMb1ModuleTable + 16 * i).start);
        releasedStarts.clear();
        releaseRefusedAt = c.refusedAt;
        EXPECT_EQ(bootUnusedFilesWarn(c.release), c.result);
        EXPECT_EQ(releasedStarts, std::vector<u64>(starts.begin(), starts.begin() + static_cast<long>(c.releases)));
        EXPECT_EQ(mb1ModuleAt(kMb1ModuleTable + 32).start == 0, c.lastForgotten);
    }
}

}  // namespace
