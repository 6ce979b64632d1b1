// Microcode updates: header and checksum checks, the choice from a single
// file or a ustar archive, and the per-CPU application.
#include "cpu/microcode.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "config/registry.h"
#include "cpu/cpu_enum.h"
#include "cpu/cpu_ident.h"
#include "formats/tar.h"
#include "kernel/cpu.h"
#include "kernel/units.h"
#include "memory/mem_reserve.h"
#include "tests/unit/memory/mem_fixture.h"
#include "tests/unit/formats/pack_fixtures.h"  // last: zlib's macros

namespace {

// The extended model digit 9 and the model digit E combine to model 0x9E, and the last digit A is
// the stepping, so 0x000906EB differs in the stepping alone.
constexpr u32 kSignature = 0x000906EA;  // family 6, model 0x9E
// The revision the simulated processor reports at the start. An update counts as newer only above
// it: 0xC0 does, 0xB4 and 0x10 do not.
constexpr u32 kStartRevision = 0xB4;
constexpr u32 kPlatform = 2;  // IA32_PLATFORM_ID bits 50-52
constexpr u32 kModuleBase = kModuleContents;
constexpr u32 kTestFileSize = 0x10000;

// Packs four characters in memory order, the way CPUID returns the vendor text: "Genu" becomes
// 0x756E6547 on this little-endian target.
u32 word(const char* text) {
    u32 w = 0;
    std::memcpy(&w, text, 4);
    return w;
}

// The caller keeps at + 4 within the string. Going through memcpy makes the access independent of
// alignment.
void put32(std::string* s, size_t at, u32 v) { std::memcpy(&(*s)[at], &v, 4); }
u32 get32(const std::string& s, size_t at) {
    u32 v = 0;
    std::memcpy(&v, &s[at], 4);
    return v;
}

// An update whose words add up to 0; dataBytes 0 gives the 2048-byte form
// with both size fields 0.
std::string makeUpdate(u32 revision, u32 signature = kSignature, u32 flags = 1u << kPlatform, u32 dataBytes = 208) {
    // With the default 208 data bytes the update is 48 + 208 = 256 bytes long, which is the figure
    // the length cases below are built around.
    std::string u(dataBytes == 0 ? kUcodeDefaultSize : kUcodeHeaderSize + dataBytes, '\0');
    put32(&u, 0, kUcodeHeaderVersion);
    put32(&u, 4, revision);
    put32(&u, 8, 0x20240101);
    put32(&u, 12, signature);
    // A bit mask with one bit per platform id. The default has bit 2 set for kPlatform, while 0xFB
    // has every one of the low eight bits except that one.
    put32(&u, 24, flags);
    put32(&u, 28, dataBytes);
    put32(&u, 32, dataBytes == 0 ? 0 : static_cast<u32>(u.size()));
    // The pattern depends on the revision, so comparing a copy with its source also shows when the
    // wrong update was copied.
    for (size_t i = kUcodeHeaderSize; i < u.size(); ++i) u[i] = static_cast<char>(i * 7 + revision);
    // The checksum field at offset 16 is still 0 during the summing, so storing the negated sum
    // there brings the total to 0 modulo 2^32. This has to come last, since a later change to any
    // word would spoil the total.
    u32 sum = 0;
    for (size_t i = 0; i < u.size(); i += 4) sum += get32(u, i);
    put32(&u, 16, 0u - sum);
    return u;
}

// A ustar member written the way POSIX tar writes it.
std::string tarMember(const std::string& name, const std::string& data, u64 declaredSize = ~0ull) {
    // The name has to stay below 100 bytes, because the mode field starts at offset 100. Bytes
    // that are not set below stay 0, which is valid for the unused ustar fields.
    std::string h(kTarBlockSize, '\0');
    std::memcpy(&h[0], name.data(), name.size());
    std::memcpy(&h[100], "0000644", 8);
    std::memcpy(&h[108], "0000000", 8);
    std::memcpy(&h[116], "0000000", 8);
    char size[13];
    // Eleven octal digits and a NUL fill the 12-byte field: 256 bytes of data give "00000000400".
    // A declaredSize other than ~0 goes into the header instead of the real length, which lets a
    // test announce more data than follows.
    std::snprintf(size, sizeof(size), "%011llo",
                  static_cast<unsigned long long>(declaredSize != ~0ull ? declaredSize : data.size()));
    std::memcpy(&h[124], size, 12);
    std::memcpy(&h[136], "14500000000", 12);
    h[156] = '0';
    std::memcpy(&h[257], "ustar", 6);
    std::memcpy(&h[263], "00", 2);
    // The tar checksum is defined over the header with its own field read as eight spaces. All
    // other fields must be in place by now, or the sum would not cover them.
    std::memset(&h[148], ' ', 8);
    u32 sum = 0;
    // The cast makes this the unsigned byte sum. A plain char may be signed, and bytes from 0x80
    // up would then be subtracted.
    for (char c : h) sum += static_cast<u8>(c);
    char checksum[8];
    std::snprintf(checksum, sizeof(checksum), "%06o", sum);
    // Six octal digits and the NUL are copied, and the eighth byte keeps its space, which is the
    // usual form of this field.
    std::memcpy(&h[148], checksum, 7);
    std::string padded = data;
    // Rounds the data up to whole blocks: 0 bytes stay 0, 1 byte and 256 bytes both become 512.
    // The next header has to start on a block boundary.
    padded.resize((data.size() + kTarBlockSize - 1) / kTarBlockSize * kTarBlockSize, '\0');
    return h + padded;
}
// Two zero blocks mark the end of a tar archive.
std::string tarEnd() { return std::string(2 * kTarBlockSize, '\0'); }

// Runs the update code on the simulated machine, with the file passed as a boot module and named
// in the registry. Tests with a case table call SetUp and TearDown themselves for each case,
// inside the calls gtest makes. Both must therefore stand being run twice in a row.
class MicrocodeTest : public MemTest {
protected:
    // The base class comes first because the steps below work on its simulated machine. The CPU is
    // identified last, and each case starts from an Intel processor at revision 0xB4 unless it
    // calls intelCpu again.
    void SetUp() override {
        MemTest::SetUp();
        ucodeReset();
        cpuSetTscFrequency(0);
        memSetMap(makeList({{0, 0x100000, kMemTypeHypervisor}, {0x8000000, kMemTailSize, kMemTypeUnlisted}}));
        ASSERT_TRUE(regCreate());
        intelCpu(kSignature);
    }
    // The chosen update and the TSC frequency are module state that outlives the fixture, so both
    // are cleared before the memory fixture goes away.
    void TearDown() override {
        ucodeReset();
        cpuSetTscFrequency(0);
        MemTest::TearDown();
    }

    // Despite the name it sets up any vendor, given as 12 characters. CPUID leaf 0 returns the
    // text in EBX, EDX, ECX, while CpuidRegs lists EAX, EBX, ECX, EDX, hence the order of offsets
    // 0, 8, 4. The registers must be set before cpuInitIdentify reads them.
    void intelCpu(u32 signature, const char* vendor = "GenuineIntel") {
        sim().setCpuid(0, 0, CpuidRegs{0x16, word(vendor), word(vendor + 8), word(vendor + 4)});
        sim().setCpuid(1, 0, CpuidRegs{signature, 0, 0, kCpuid1EdxTsc});
        ASSERT_EQ(cpuInitIdentify(), 0u);
        setRevision(kStartRevision);
        sim().setMsr(kMsrPlatformId, static_cast<u64>(kPlatform) << kPlatformIdShift);
        // Starting from 0, a test can tell from this register whether an update was triggered at
        // all.
        sim().setMsr(kMsrBiosUpdateTrigger, 0);
    }
    // The revision register: writes are dropped, so a read gives this value.
    void setRevision(u32 revision) {
        // The revision sits in the upper half of the register, so 0xB4 is stored as 0xB400000000.
        // Software clears this register before reading the revision back, and that write would
        // otherwise wipe the value set here.
        sim().setMsr(kMsrBiosSignId, static_cast<u64>(revision) << 32);
        sim().refuseMsrWrite(kMsrBiosSignId);
    }
    // The registry holds the bare file name while the module carries a path, so a successful load
    // also shows that the two are matched. The length 10 is nine characters and the NUL. SetUp has
    // to run first, since it creates the registry.
    void loadFile(const std::string& contents) {
        ASSERT_LE(contents.size(), kTestFileSize);
        bootMb2Modules({{contents, "/boot/ucode.bin"}});
        regWriteString("/SYSTEM", "microcode_file", "ucode.bin", 10);
    }
    // The reserved copies of type 260.
    std::vector<Range> copies() {
        // Filters the memory map by type, so the result shows both a missing reservation and one
        // left behind after a release.
        std::vector<Range> out;
        for (const Range& r : rangesOf(memGetMap()))
            if (r.type == kUcodeMemoryType) out.push_back(r);
        return out;
    }
    // Reads back from the address of the chosen update, so it makes sense only between a
    // successful ucodeUpdate and ucodeRelease.
    std::string copyContents(u32 length) {
        std::string s(length, '\0');
        sim().readBytes(ucodeGetUpdateAddress(), &s[0], length);
        return s;
    }
};

TEST_F(MicrocodeTest, CheckDecidesInOrder) {
    std::string corrupt = makeUpdate(0xC0);
    // Byte 100 lies in the data behind the 48-byte header, so the header fields stay right and
    // only the checksum can notice the change.
    corrupt[100] ^= 1;
    std::string version2 = makeUpdate(0xC0);
    put32(&version2, 0, 2);
    // Raising the version word from 1 to 2 adds 1 to the sum, and lowering the checksum by 1 takes
    // it away again. The refusal must then come from the version.
    put32(&version2, 16, get32(version2, 16) - 1);  // checksum still right
    std::string shortTotal = makeUpdate(0xC0);
    // A total of 40 bytes would not even hold the 48-byte header.
    put32(&shortTotal, 32, 40);
    std::string oddTotal = makeUpdate(0xC0);
    // 256 - 2 = 254 is not a multiple of 4, so the update could not be summed in whole words.
    put32(&oddTotal, 32, get32(oddTotal, 32) - 2);
    std::string dataPastTotal = makeUpdate(0xC0);
    // The data size becomes 256, equal to the total, but 48 + 256 = 304 bytes would be needed.
    put32(&dataPastTotal, 28, get32(dataPastTotal, 32));
    std::string fits2048 = makeUpdate(0xC0, kSignature, 1u << kPlatform, 0);
    std::string bad2048 = fits2048;
    bad2048[2044] ^= 1;  // the last word counts

    // An available of 0 stands for the whole update and the four bytes behind it. The explicit
    // lengths are each one byte short of a limit: 47 of 48 for the header, 255 of 256 for the
    // total size and 2047 of 2048 for the default size.
    struct Case {
        const char* what;
        std::string update;
        u64 available;
        u32 result;
    } cases[] = {
        {"fits and newer", makeUpdate(0xC0), 0, kUcodeFits},
        {"same revision", makeUpdate(kStartRevision), 0, kUcodeUpToDate},
        {"older revision", makeUpdate(0x10), 0, kUcodeUpToDate},
        {"other signature", makeUpdate(0xC0, 0x000906EB), 0, kUcodeSignatureMismatch},
        {"other platforms only", makeUpdate(0xC0, kSignature, 0xFB), 0, kUcodePlatformMismatch},
        {"one flipped bit", corrupt, 0, kUcodeNotMicrocode},
        {"header version 2", version2, 0, kUcodeNotMicrocode},
        {"total below the header", shortTotal, 0, kUcodeNotMicrocode},
        {"total not whole words", oddTotal, 0, kUcodeNotMicrocode},
        {"data larger than total minus header", dataPastTotal, 0, kUcodeNotMicrocode},
        {"total beyond the file", makeUpdate(0xC0), 255, kUcodeNotMicrocode},
        {"shorter than a header", makeUpdate(0xC0), 47, kUcodeNotMicrocode},
        {"data size 0 sums 2048 bytes", fits2048, 0, kUcodeFits},
        {"data size 0 with a bad last word", bad2048, 0, kUcodeNotMicrocode},
        {"data size 0 in a short file", fits2048, 2047, kUcodeNotMicrocode},
    };
    // No file is configured at this point, so the call only serves to record revision 0xB4. The
    // cases with the same and the older revision are judged against it.
    ucodeUpdate(kSignature);  // takes the revision at start
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim().writeBytes(0x300000, c.update.data(), c.update.size());
        // The four bytes are not zero, so a sum taken over everything available instead of the
        // stated size would fail the cases that fit.
        sim().writeBytes(0x300000 + c.update.size(), "\x01\x02\x03\x04", 4);  // bytes behind do not count
        u64 available = c.available != 0 ? c.available : c.update.size() + 4;
        EXPECT_EQ(ucodeCheck(0x300000, available, kSignature), c.result);
    }

    // Called directly, the header check names the bad version, whereas ucodeCheck reports the same
    // condition as kUcodeNotMicrocode in the table above.
    UcodeHeader h{};
    h.headerVersion = 2;
    EXPECT_EQ(ucodeCheckHeader(&h, kSignature, kPlatform, 0), kUcodeHeaderVersionBad);
}

TEST_F(MicrocodeTest, SingleFileIsCopiedAndApplied) {
    const std::string update = makeUpdate(0xC2);
    loadFile(update);
    ASSERT_TRUE(ucodeUpdate(kSignature));
    EXPECT_NE(serialText().find("CPU microcode revision 0xB4\n"), std::string::npos);
    EXPECT_NE(serialText().find("Updating microcode\n"), std::string::npos);
    ASSERT_EQ(copies().size(), 1u);
    // The processor wants the update on a 16-byte boundary, and a module's own address does not
    // promise that.
    EXPECT_EQ(copies()[0].base % 16, 0u);
    EXPECT_LT(copies()[0].base + copies()[0].size, k4GiB);
    EXPECT_EQ(copyContents(static_cast<u32>(update.size())), update);
    EXPECT_EQ(ucodeGetUpdateRevision(), 0xC2u);
    // Choosing an update changes nothing in the processor, so the current revision is still the
    // one read at the start.
    EXPECT_EQ(ucodeGetRevision(), kStartRevision);

    // The processor does not take it: the revision stays.
    EXPECT_FALSE(ucodeApplyOnCpu(0, nullptr));
    // The trigger register takes the address of the data, not of the header, hence the 48 bytes
    // added. The write was made although the call returned false: success is judged by the
    // revision read back afterwards.
    EXPECT_EQ(sim().msr(kMsrBiosUpdateTrigger), ucodeGetUpdateAddress() + kUcodeHeaderSize);
    // It does.
    setRevision(0xC2);
    // The register now gives 0xC2, as it would after the processor accepted the update, and the
    // recorded current revision follows.
    EXPECT_TRUE(ucodeApplyOnCpu(0, nullptr));
    EXPECT_EQ(ucodeGetRevision(), 0xC2u);

    // After the release there is nothing to apply, so the call fails even though the register
    // already shows 0xC2.
    ucodeRelease();
    EXPECT_TRUE(copies().empty());
    EXPECT_EQ(ucodeGetUpdateRevision(), kUcodeNoRevision);
    EXPECT_FALSE(ucodeApplyOnCpu(0, nullptr));
}

// The walk visits the members in order and a later fitting one replaces an earlier one, so 0xC1
// after 0xC4 gives 0xC1: position decides, not the higher revision. Members that end the walk or
// reach past the file leave the earlier choice of 0xC4 in place.
TEST_F(MicrocodeTest, ArchiveOutcomes) {
    std::string junk(256, 'x');
    // A null message means that an update is chosen and that none of the three failure messages
    // may appear. The revision is looked at only for chosen cases. The last case uses the
    // 2048-byte form, which fills exactly four blocks, so the file ends with the data.
    struct Case {
        const char* what;
        std::string archive;
        bool chosen;
        u32 revision;
        const char* message;
    } cases[] = {
        {"other signatures only",
         tarMember("a.bin", makeUpdate(0xC0, 0x000806EA)) + tarMember("b.bin", makeUpdate(0xC0, 0x000A0652)) + tarEnd(),
         false, 0, "No appropriate microcode file for your CPU found in archive\n"},
        {"the fitting one is current",
         tarMember("a.bin", makeUpdate(0xC0, 0x000806EA)) + tarMember("b.bin", makeUpdate(kStartRevision)) + tarEnd(),
         false, 0, "Up-to-date microcode file found in archive (revision 0xB4)\n"},
        {"nothing is microcode", tarMember("readme", junk) + tarMember("empty", "") + tarEnd(), false, 0,
         "No microcode update found in archive\n"},
        {"the later fitting member wins",
         tarMember("a.bin", makeUpdate(0xC4)) + tarMember("dir/", "") + tarMember("b.bin", makeUpdate(0xC1)) + tarEnd(),
         true, 0xC1, nullptr},
        {"a member past the end is not read",
         tarMember("a.bin", makeUpdate(0xC4)) + tarMember("b.bin", makeUpdate(0xC5), 0x100000), true, 0xC4, nullptr},
        {"a damaged header ends the walk",
         tarMember("a.bin", makeUpdate(0xC4)) + std::string(100, 'z') + tarMember("b.bin", makeUpdate(0xC5)), true,
         0xC4, nullptr},
        {"without the end blocks", tarMember("a.bin", makeUpdate(0xC6, kSignature, 0xFF, 0)), true, 0xC6, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh machine for each case keeps the log, the reserved copies and the registry value
        // of the case before out of the checks.
        SetUp();
        loadFile(c.archive);
        EXPECT_EQ(ucodeUpdate(kSignature), c.chosen);
        EXPECT_EQ(copies().size(), c.chosen ? 1u : 0u);
        EXPECT_EQ(ucodeGetUpdateRevision(), c.chosen ? c.revision : kUcodeNoRevision);
        if (c.message != nullptr) EXPECT_NE(serialText().find(c.message), std::string::npos) << serialText();
        // The three outcomes exclude each other, so each message other than the expected one must
        // be absent.
        for (const char* other : {"No appropriate", "Up-to-date", "No microcode update"}) {
            if (c.message == nullptr || std::strstr(c.message, other) == nullptr)
                EXPECT_EQ(serialText().find(other), std::string::npos) << other;
        }
        TearDown();
    }
}

// The same archive as Python's tarfile writes it, GNU and POSIX formats.
TEST_F(MicrocodeTest, ArchiveWrittenByPythonTarfile) {
    if (std::system("python3 -c 'import tarfile' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 not available";
    const std::string dir = packfix::scratchDir();
    // The update for the other processor has the higher revision 0xC9, so picking by revision
    // alone would take the wrong member.
    const std::string other = makeUpdate(0xC9, 0x000806EA), fits = makeUpdate(0xC3);
    // Each stream is a temporary that is closed at the end of its statement, so both files are
    // complete before Python reads them.
    std::ofstream(dir + "ucode_a.bin", std::ios::binary) << other;
    std::ofstream(dir + "ucode_b.bin", std::ios::binary) << fits;
    for (const char* format : {"GNU_FORMAT", "PAX_FORMAT", "USTAR_FORMAT"}) {
        SCOPED_TRACE(format);
        SetUp();
        std::string tarPath = dir + "ucode.tar";
        // The format string is pasted in as the name of a constant in Python's tarfile module, so
        // the list may hold only names that exist there. The directory is put in single quotes and
        // must not contain one itself.
        std::string command = "cd '" + dir +
                              "' && python3 -c \"import tarfile; t = tarfile.open('ucode.tar', 'w', "
                              "format=tarfile." +
                              format +
                              "); t.add('ucode_a.bin', 'intel-ucode/06-8e-0a'); "
                              "t.add('ucode_b.bin', 'intel-ucode/06-9e-0a'); t.close()\"";
        ASSERT_EQ(std::system(command.c_str()), 0);
        std::ifstream in(tarPath, std::ios::binary);
        // The extra parentheses around the first iterator keep the line from being parsed as a
        // function declaration.
        std::string archive((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        loadFile(archive);
        // Checked separately, so that a failure shows whether the recognition or the choice of the
        // member went wrong.
        ASSERT_TRUE(tarIsArchive(kModuleBase, archive.size()));
        EXPECT_TRUE(ucodeUpdate(kSignature));
        EXPECT_EQ(ucodeGetUpdateRevision(), 0xC3u);
        EXPECT_EQ(copyContents(static_cast<u32>(fits.size())), fits);
        TearDown();
    }
}

TEST_F(MicrocodeTest, TarSizeFieldsAndRecognition) {
    TarHeader h{};
    // Octal digits may have spaces before them and end at a space or NUL; the digit 8 and the
    // letter x are refused. A first byte of 0x80 marks a big-endian binary number: a 1 with four
    // bytes behind it is 2^32, with eight bytes behind it 2^64, which no longer fits. All bytes
    // 0xFF would be a negative number.
    struct Case {
        const char* field;  // 12 bytes
        bool ok;
        u64 size;
    } cases[] = {
        {"00000004000\0", true, 04000},
        {"     4000 \0\0", true, 04000},
        {"\0\0\0\0\0\0\0\0\0\0\0\0", true, 0},
        {"0000000400x\0", false, 0},
        {"00000008000\0", false, 0},
        {"\x80\0\0\0\0\0\0\x01\0\0\0\0", true, 0x100000000ull},  // GNU base-256: 4 GB
        {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", false, 0},
        {"\x80\0\0\x01\0\0\0\0\0\0\0\0", false, 0},  // beyond 64 bits
    };
    for (const Case& c : cases) {
        // Copied by length, because several fields contain NUL bytes in the middle.
        std::memcpy(h.size, c.field, 12);
        u64 size = 0;
        EXPECT_EQ(tarMemberSize(&h, &size), c.ok) << c.field;
        if (c.ok) EXPECT_EQ(size, c.size);
    }

    std::string member = tarMember("a", "x");
    sim().writeBytes(0x300000, member.data(), member.size());
    EXPECT_TRUE(tarIsArchive(0x300000, member.size()));
    // One byte less than a header block is refused without regard to the contents.
    EXPECT_FALSE(tarIsArchive(0x300000, 511));
    // Turning 'a' into 'b' raises the byte sum by 1 while the stored checksum stays as it was.
    member[0] = 'b';  // checksum no longer matches
    sim().writeBytes(0x300000, member.data(), member.size());
    EXPECT_FALSE(tarIsArchive(0x300000, member.size()));
}

TEST_F(MicrocodeTest, RefusalsAreLogged) {
    // The gzip and zip cases hold only the first four bytes of their format and zeros. Their
    // strings are built with an explicit length, since the gzip one contains a NUL. Signature
    // 0x543 has the family digit 5 in bits 8 to 11.
    struct Case {
        const char* what;
        const char* vendor;
        u32 signature;
        std::string contents;
        bool named;
        const char* message;
    } cases[] = {
        {"AMD", "AuthenticAMD", 0x00800F12, makeUpdate(0xC0), true, "Microcode updates not supported on this CPU\n"},
        {"family 5", "GenuineIntel", 0x00000543, makeUpdate(0xC0), true,
         "Microcode updates not supported on this CPU\n"},
        {"gzip", "GenuineIntel", kSignature, std::string("\x1F\x8B\x08\x00", 4) + std::string(60, '\0'), true,
         "Failed to decompress microcode file\n"},
        // Not a valid archive, so not zip: read as one update, which it is not.
        {"zip", "GenuineIntel", kSignature, std::string("PK\x03\x04", 4) + std::string(60, '\0'), true,
         "No microcode update found in archive\n"},
        {"not microcode", "GenuineIntel", kSignature, std::string(3000, 'q'), true,
         "No microcode update found in archive\n"},
        {"no file configured", "GenuineIntel", kSignature, makeUpdate(0xC0), false, "CPU microcode revision 0xB4\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        // Replaces the processor that SetUp identified, so it has to come before ucodeUpdate.
        intelCpu(c.signature, c.vendor);
        // The module is present in the unnamed case too, so there the missing registry value alone
        // keeps it from being used.
        bootMb2Modules({{c.contents, "/boot/ucode.bin"}});
        if (c.named) regWriteString("/SYSTEM", "microcode_file", "ucode.bin", 10);
        EXPECT_FALSE(ucodeUpdate(c.signature));
        EXPECT_NE(serialText().find(c.message), std::string::npos) << serialText();
        EXPECT_TRUE(copies().empty());
        // The refusal for another vendor comes before the revision is logged.
        if (std::strcmp(c.vendor, "AuthenticAMD") == 0) {
            EXPECT_EQ(serialText().find("CPU microcode revision"), std::string::npos);
        }
        // Without a configured file the revision is still logged, but no update is begun.
        if (!c.named) EXPECT_EQ(serialText().find("Updating microcode"), std::string::npos);
        TearDown();
    }

    // A name no module carries.
    SetUp();
    bootMb2Modules({{makeUpdate(0xC0), "/boot/other.bin"}});
    regWriteString("/SYSTEM", "microcode_file", "ucode.bin", 10);
    EXPECT_FALSE(ucodeUpdate(kSignature));
    EXPECT_NE(serialText().find("Module declared in Hypervisor configuration but not loaded by bootloader:\n"
                                "  \"ucode.bin\"\n"),
              std::string::npos);
}

// gzip and zip files are unpacked below 4 GB: a single fitting update is
// applied from the unpacked buffer itself, an archive's buffer is released
// after the walk, and a file that does not unpack leaves nothing behind.
TEST_F(MicrocodeTest, PackedFilesAreUnpacked) {
    const std::string fits = makeUpdate(0xC7);
    const std::string archive = tarMember("a.bin", makeUpdate(0xC0, 0x000806EA)) + tarMember("b.bin", fits) + tarEnd();
    std::string truncated = packfix::gzipMember(fits);
    // A gzip member ends with a 4-byte CRC and a 4-byte length. Cutting 6 bytes leaves the
    // compressed data whole and only half of the CRC.
    truncated.resize(truncated.size() - 6);
    std::string corrupt = packfix::gzipMember(fits);
    // The ninth byte from the end is the last one of the compressed data, directly before the
    // 8-byte trailer.
    corrupt[corrupt.size() - 9] ^= 0x40;
    // The packings are expected to give the same result, revision 0xC7 with identical bytes. A zip
    // with two files is not unpacked, although each of them would fit on its own.
    struct Case {
        const char* what;
        std::string file;
        bool chosen;
        const char* message;
    } cases[] = {
        {"gzip update", packfix::gzipMember(fits, {false, "", true, "06-9e-0a", false, "", true}), true, nullptr},
        {"zip update", packfix::zipArchive({{"intel-ucode/06-9e-0a", fits}}), true, nullptr},
        {"stored zip update", packfix::zipArchive({{"06-9e-0a", fits, true}}), true, nullptr},
        {"gzip archive", packfix::gzipMember(archive), true, nullptr},
        {"zip archive", packfix::zipArchive({{"ucode.tar", archive}}), true, nullptr},
        {"gzip of other data", packfix::gzipMember(std::string(4096, 'q')), false,
         "No microcode update found in archive\n"},
        {"truncated gzip", truncated, false, "Failed to decompress microcode file\n"},
        {"corrupt gzip", corrupt, false, "Failed to decompress microcode file\n"},
        {"zip of two files", packfix::zipArchive({{"a", fits}, {"b", fits}}), false,
         "No microcode update found in archive\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        loadFile(c.file);
        EXPECT_EQ(ucodeUpdate(kSignature), c.chosen);
        if (c.message != nullptr) EXPECT_NE(serialText().find(c.message), std::string::npos) << serialText();
        // One range means that no unpacking buffer remains beside the update, and none means that
        // a failed file gave its memory back.
        EXPECT_EQ(copies().size(), c.chosen ? 1u : 0u);
        if (c.chosen) {
            EXPECT_EQ(ucodeGetUpdateRevision(), 0xC7u);
            EXPECT_EQ(copyContents(static_cast<u32>(fits.size())), fits);
            EXPECT_LT(copies()[0].base + copies()[0].size, k4GiB);
            setRevision(0xC7);
            EXPECT_TRUE(ucodeApplyOnCpu(0, nullptr));
            // The release has to free the range whether it is the unpacked buffer itself or a copy
            // taken from an archive.
            ucodeRelease();
            EXPECT_TRUE(copies().empty());
        }
        TearDown();
    }
}

// An odd id waits for the entry with the lowest bit cleared, 5 for 4 and 7 for 6, before it
// triggers its own update. The table is shared between the processors, and microcodeDone is the
// signal.
TEST_F(MicrocodeTest, OddApicIdWaitsForItsSibling) {
    loadFile(makeUpdate(0xC2));
    ASSERT_TRUE(ucodeUpdate(kSignature));
    setRevision(0xC2);
    // The entries are zero-initialised, so no processor counts as done at first.
    std::vector<LogicalCpuEntry> probe(kCpuProbeEntries);

    // The sibling finishes while CPU 5 waits.
    cpuSetTscFrequency(1000000);  // one tick per nanosecond
    sim().tscStep = 1000;
    u32 pauses = 0;
    sim().onPause = [&] {
        // The flag is set during the 50th pause and the count must end at exactly 50, so the wait
        // has to look at the entry again after each pause.
        if (++pauses == 50) probe[4].microcodeDone = 1;
    };
    EXPECT_TRUE(ucodeApplyOnCpu(5, probe.data()));
    EXPECT_EQ(pauses, 50u);

    // The sibling of CPU 7 never finishes: 100 ms, then failure.
    sim().onPause = nullptr;
    // The successful call above wrote the trigger, so it is cleared to make the check below speak
    // for CPU 7 alone.
    sim().setMsr(kMsrBiosUpdateTrigger, 0);
    u64 before = sim().tsc;
    EXPECT_FALSE(ucodeApplyOnCpu(7, probe.data()));
    EXPECT_GE(sim().tsc - before, kUcodeSiblingWaitNs);
    // The counter moves in steps of 1000, so the margin allows ten steps beyond the limit.
    EXPECT_LT(sim().tsc - before, kUcodeSiblingWaitNs + 10000);
    EXPECT_EQ(sim().msr(kMsrBiosUpdateTrigger), 0u);  // never triggered

    EXPECT_FALSE(ucodeApplyOnCpu(3, nullptr));  // no table to wait on
    EXPECT_TRUE(ucodeApplyOnCpu(6, nullptr));   // an even id does not wait
    // The callback refers to locals of this test, so it must not stay set on the simulated machine
    // after they are gone.
    sim().onPause = nullptr;
}

}  // namespace
