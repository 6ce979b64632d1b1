/*
 * Builds SMBIOS entry points and structure tables byte by byte, installs them in simulated memory
 * and checks how they are found, measured, read and reserved. Lookup is tested both by scanning
 * low memory and through the EFI configuration table; the system information then follows the
 * entry point to the structures and picks strings by number. The module remembers results between
 * calls, so smbiosReset must run before a new table is installed, in the fixture and again inside
 * loops that try several tables.
 */
#include "firmware/smbios.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "firmware/checksum.h"
#include "kernel/error.h"
#include "memory/mem_reserve.h"
#include "tests/sim/sim_machine.h"
#include "tests/unit/memory/mem_fixture.h"

namespace {

constexpr u64 kEntry = 0xF0000;
constexpr u64 kStructures = 0x80000;

// The sum is taken over the whole struct whatever length is passed, so a test with a shorter
// length has to redo the checksum itself. The result is padded to 32 bytes, one more than the 31
// of the entry point.
std::vector<u8> entryPoint(u8 major, u8 minor, u8 length, u16 tableLength, u32 tableAddress, u16 count) {
    SmbiosEntryPoint ep = {};
    ep.anchor = kSmbiosAnchor;
    ep.length = length;
    ep.major = major;
    ep.minor = minor;
    ep.tableLength = tableLength;
    ep.tableAddress = tableAddress;
    ep.structureCount = count;
    ep.checksum = static_cast<u8>(0u - checksum8Bytes(&ep, sizeof(ep)));
    std::vector<u8> v(32, 0);
    memcpy(v.data(), &ep, sizeof(ep));
    return v;
}

// Appends one structure: a 4-byte header with handle 0, the formatted bytes, then the strings. The
// length byte counts header and formatted part but not the strings. Two formatted bytes with "A"
// and "BC" give length 6 and 6 + 2 + 3 + 1 = 12 bytes in all.
void structure(std::vector<u8>& out, u8 type, std::vector<u8> formatted, std::vector<std::string> strings) {
    out.push_back(type);
    out.push_back(static_cast<u8>(4 + formatted.size()));
    out.push_back(0);
    out.push_back(0);
    out.insert(out.end(), formatted.begin(), formatted.end());
    for (auto& s : strings) {
        out.insert(out.end(), s.begin(), s.end());
        out.push_back(0);
    }
    // A string set ends with an empty string, so a structure without strings still carries two
    // zero bytes.
    if (strings.empty()) out.push_back(0);
    out.push_back(0);
}

class SmbiosTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim().reset();
        smbiosReset();
        errReset();
    }
    void TearDown() override { smbiosReset(); }
    // lengthOverride changes the length recorded in the entry point, not the bytes written; 0
    // records the real size.
    void install(const std::vector<u8>& table, u16 count, u16 lengthOverride = 0) {
        sim().writeBytes(kStructures, table.data(), table.size());
        u16 length = lengthOverride != 0 ? lengthOverride : static_cast<u16>(table.size());
        auto ep = entryPoint(2, 8, 0x1F, length, static_cast<u32>(kStructures), count);
        sim().writeBytes(kEntry, ep.data(), ep.size());
    }
};

TEST_F(SmbiosTest, EntryPointCheck) {
    auto good = entryPoint(2, 8, 0x1F, 10, 0x80000, 1);
    sim().writeBytes(kEntry, good.data(), good.size());
    EXPECT_EQ(smbiosCheckEntryPoint(kEntry), 0u);
    auto old = entryPoint(1, 9, 0x1F, 10, 0x80000, 1);
    sim().writeBytes(kEntry, old.data(), old.size());
    EXPECT_EQ(smbiosCheckEntryPoint(kEntry), kErrSmbios);

    // 2.1 with length 0x1E is summed over 0x1F bytes: byte 0x1E counts.
    auto v21 = entryPoint(2, 1, 0x1E, 10, 0x80000, 1);
    v21[0x1E] = 0;
    // Byte 4 is the checksum and must be zero while the sum is formed. With byte 0x1E also zero,
    // the sums over 0x1E and 0x1F bytes agree, so the entry point passes.
    v21[4] = 0;
    v21[4] = static_cast<u8>(0u - checksum8Bytes(v21.data(), 0x1E));
    v21[0x1E] = 0;
    sim().writeBytes(kEntry, v21.data(), v21.size());
    EXPECT_EQ(smbiosCheckEntryPoint(kEntry), 0u);
    // The sum over 0x1E bytes is still 0, but over 0x1F bytes it is now 5. The refusal shows that
    // the extra byte is really read.
    sim().writeBytes(kEntry + 0x1E, "\x05", 1);
    EXPECT_EQ(smbiosCheckEntryPoint(kEntry), kErrSmbios);
}

TEST_F(SmbiosTest, SearchSkipsOldVersion) {
    auto old = entryPoint(1, 0, 0x1F, 10, 0x80000, 1);
    auto good = entryPoint(2, 4, 0x1F, 10, 0x80000, 1);
    sim().writeBytes(0xE0000, old.data(), old.size());
    sim().writeBytes(0xE0100, good.data(), good.size());
    EXPECT_EQ(smbiosFind(), 0xE0100u);
    // A repeated call must give the same address, whether it is remembered or searched for again.
    EXPECT_EQ(smbiosFind(), 0xE0100u);
}

TEST_F(SmbiosTest, TableLengthBoundedByLimit) {
    std::vector<u8> t;
    structure(t, 0, {1, 2}, {"A", "BC"});
    structure(t, 4, {}, {});
    structure(t, kSmbiosTypeEnd, {}, {});
    // 12 + 6 + 6 = 24 bytes. The 0xAA behind the end structure must not be counted even when the
    // limit includes it.
    u32 full = static_cast<u32>(t.size());
    t.push_back(0xAA);
    sim().writeBytes(kStructures, t.data(), t.size());
    EXPECT_EQ(smbiosTableLength(kStructures, full + 1), full);
    EXPECT_EQ(smbiosTableLength(kStructures, full), full);
    // Cut anywhere inside: refused, never walked past.
    for (u32 cut = 0; cut < full; ++cut) EXPECT_EQ(smbiosTableLength(kStructures, cut), 0u) << cut;
    // A formatted length below the header size.
    t[1] = 2;
    sim().writeBytes(kStructures, t.data(), t.size());
    EXPECT_EQ(smbiosTableLength(kStructures, full), 0u);
}

TEST_F(SmbiosTest, SystemInfoRecordsStrings) {
    std::vector<u8> t;
    structure(t, 0, {1}, {"bios"});
    // The first two formatted bytes are string numbers counted from 1: manufacturer is string 1
    // and product string 2.
    structure(t, kSmbiosTypeSystem, {1, 2, 0, 0}, {"Big sIeMeNs Works", "Box 9"});
    structure(t, kSmbiosTypeEnd, {}, {});
    install(t, 3);
    ASSERT_EQ(smbiosSystemInfo(), 0u);
    EXPECT_STREQ(smbiosManufacturer(), "Big sIeMeNs Works");
    EXPECT_STREQ(smbiosProductName(), "Box 9");
    // The match has to work in the middle of the string and regardless of letter case, while the
    // recorded manufacturer keeps its spelling.
    EXPECT_TRUE(smbiosIsMakerMatch());
    EXPECT_EQ(smbiosTableSize(), t.size());
}

TEST_F(SmbiosTest, SystemInfoFailures) {
    struct Case {
        const char* name;
        std::vector<u8> formatted;
        std::vector<std::string> strings;
        u16 count;
    } cases[] = {
        {"product number 0", {1, 0, 0, 0}, {"Maker"}, 2},
        {"string number past the set", {1, 5, 0, 0}, {"Maker"}, 2},
        {"type 1 beyond the count", {1, 2, 0, 0}, {"Maker", "P"}, 1},
    };
    for (auto& c : cases) {
        smbiosReset();
        std::vector<u8> t;
        structure(t, 0, {1}, {"bios"});
        structure(t, kSmbiosTypeSystem, c.formatted, c.strings);
        structure(t, kSmbiosTypeEnd, {}, {});
        install(t, c.count);
        EXPECT_EQ(smbiosSystemInfo(), kErrSmbios) << c.name;
        EXPECT_FALSE(smbiosIsMakerMatch()) << c.name;
    }
    // A string set whose terminator lies past the recorded table length.
    smbiosReset();
    std::vector<u8> t;
    structure(t, kSmbiosTypeSystem, {1, 2, 0, 0}, {"Maker", "Product"});
    // Dropping 3 bytes cuts the final zero, the zero of "Product" and its last letter: 20 of 23
    // bytes are recorded. "Maker" is complete, yet it must not be kept when the product fails.
    install(t, 1, static_cast<u16>(t.size() - 3));
    EXPECT_EQ(smbiosSystemInfo(), kErrSmbios);
    EXPECT_EQ(smbiosManufacturer(), nullptr);
}

TEST_F(SmbiosTest, EfiConfigurationTableTakesHighestVersion) {
    constexpr u64 kSystem = 0x70000, kConfig = 0x71000, kA = 0x72000, kB = 0x73000;
    auto v27 = entryPoint(2, 7, 0x1F, 10, 0x80000, 1);
    auto v28 = entryPoint(2, 8, 0x1F, 10, 0x80000, 1);
    // Both orders are tried so that the version decides and not the position in the table. The
    // entries are 24 bytes each, a 16-byte GUID and an address, and the middle one has a foreign
    // GUID that must be passed over.
    for (int order = 0; order < 2; ++order) {
        sim().reset();
        sim().writeBytes(kA, (order == 0 ? v27 : v28).data(), 31);
        sim().writeBytes(kB, (order == 0 ? v28 : v27).data(), 31);
        u64 count = 3, address = kConfig;
        sim().writeBytes(kSystem + kEfiSystemTableConfigCount, &count, 8);
        sim().writeBytes(kSystem + kEfiSystemTableConfigTable, &address, 8);
        u8 other[16] = {1};
        u64 ta = kA, tb = kB;
        sim().writeBytes(kConfig, kSmbiosTableGuid, 16);
        sim().writeBytes(kConfig + 16, &ta, 8);
        sim().writeBytes(kConfig + 24, other, 16);
        sim().writeBytes(kConfig + 40, &tb, 8);
        sim().writeBytes(kConfig + 48, kSmbiosTableGuid, 16);
        sim().writeBytes(kConfig + 64, &tb, 8);
        EXPECT_EQ(efiFindSmbiosIn(kSystem), order == 0 ? kB : kA);
    }
    // No entries, no table address, an address that would wrap.
    EXPECT_EQ(efiFindSmbiosIn(0), 0u);
    // The huge address lies 8 bytes below the top of the 64-bit space, so even one 24-byte entry
    // would wrap.
    u64 zero = 0, huge = ~0ull - 8, many = 1000;
    sim().writeBytes(kSystem + kEfiSystemTableConfigCount, &zero, 8);
    EXPECT_EQ(efiFindSmbiosIn(kSystem), 0u);
    sim().writeBytes(kSystem + kEfiSystemTableConfigCount, &many, 8);
    sim().writeBytes(kSystem + kEfiSystemTableConfigTable, &huge, 8);
    EXPECT_EQ(efiFindSmbiosIn(kSystem), 0u);
}

TEST_F(SmbiosTest, ReserveTakesEntryPointAndTable) {
    constexpr u64 kTable = 0xE8000;
    auto ep = entryPoint(2, 8, 0x1F, 0x120, static_cast<u32>(kTable), 3);
    sim().writeBytes(kEntry, ep.data(), ep.size());
    // The table lies in free memory, the entry point inside unlisted space.
    memSetMap(makeList({{0, 0xE0000, kMemTypeHypervisor}, {0xF0000, 0x10000, kMemTypeUnlisted}}));
    smbiosReserve();
    auto taken = takenOf(memGetMap());
    EXPECT_NE(std::find(taken.begin(), taken.end(), Range{kTable, 0x120, kSmbiosRangeType}), taken.end());
    EXPECT_NE(std::find(taken.begin(), taken.end(), Range{kEntry, 31, kSmbiosRangeType}), taken.end());
    // The fixture does not reset the memory map, so this test has to clean it up itself.
    memReset();
}

}  // namespace
