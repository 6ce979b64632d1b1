// Test support: a firmware's ACPI tables in sim memory. The tables are the
// ones iasl compiled from tests/unit/platform/fixtures/*.dsl; malformed
// variants are made from them (or built by hand) with the helpers below.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "firmware/acpi_tables.h"
#include "tests/sim/sim_machine.h"

// Where the fixture firmware keeps its tables; the root tables' sources list
// these addresses.
inline constexpr u32 kRsdpAt = 0xF5A40;
inline constexpr u32 kRsdtAt = 0x7FE0000;
inline constexpr u32 kXsdtAt = 0x7FE0100;
inline constexpr u32 kFadtAt = 0x7FE1000;
inline constexpr u32 kMadtAt = 0x7FE2000;
inline constexpr u32 kHpetAt = 0x7FE3000;
inline constexpr u32 kMcfgAt = 0x7FE4000;
inline constexpr u32 kHpetXsdtAt = 0x7FE5000;
inline constexpr u32 kSratAt = 0x7FE6000;
inline constexpr u32 kTpm2At = 0x7FE7000;

inline std::vector<u8> loadAml(const std::string& name) {
    std::string path = std::string(QV_ACPI_FIXTURE_DIR) + "/" + name + ".aml";
    std::ifstream in(path, std::ios::binary);
    std::vector<u8> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_FALSE(bytes.empty()) << "missing fixture " << path;
    return bytes;
}

inline void placeBytes(u32 at, const std::vector<u8>& bytes) { sim().writeBytes(at, bytes.data(), bytes.size()); }

inline void placeAml(u32 at, const std::string& name) { placeBytes(at, loadAml(name)); }

// The whole fixture firmware: RSDP v2 in the BIOS area and every table.
inline void placeFirmware() {
    placeAml(kRsdpAt, "rsdp");
    placeAml(kRsdtAt, "rsdt");
    placeAml(kXsdtAt, "xsdt");
    placeAml(kFadtAt, "facp");
    placeAml(kMadtAt, "madt");
    placeAml(kHpetAt, "hpet");
    placeAml(kMcfgAt, "mcfg");
    placeAml(kHpetXsdtAt, "hpet_xsdt");
    placeAml(kSratAt, "srat");
    placeAml(kTpm2At, "tpm2");
}

inline u8 sumBytes(u32 at, u32 length) {
    std::vector<u8> bytes(length);
    sim().readBytes(at, bytes.data(), length);
    u8 sum = 0;
    for (u8 b : bytes) sum = static_cast<u8>(sum + b);
    return sum;
}

// Makes the table at `at` sum to 0 again over its Length.
inline void fixTableChecksum(u32 at) {
    u32 length = 0;
    sim().readBytes(at + 4, &length, 4);
    u8 checksum = 0;
    sim().writeBytes(at + 9, &checksum, 1);
    checksum = static_cast<u8>(0x100 - sumBytes(at, length));
    sim().writeBytes(at + 9, &checksum, 1);
}

// Makes the first 20 bytes of the RSDP at `at` sum to 0 again.
inline void fixRsdpChecksum(u32 at) {
    u8 checksum = 0;
    sim().writeBytes(at + 8, &checksum, 1);
    checksum = static_cast<u8>(0x100 - sumBytes(at, 20));
    sim().writeBytes(at + 8, &checksum, 1);
}

template <typename T>
inline void patch(u32 at, T value) {
    sim().writeBytes(at, &value, sizeof(T));
}

// Changes a field of a table and keeps the table valid.
template <typename T>
inline void patchTable(u32 table, u32 offset, T value) {
    patch(table + offset, value);
    fixTableChecksum(table);
}

// A table built by hand: header with Length and checksum, then the body.
inline std::vector<u8> buildTable(const char* signature, u8 revision, const std::vector<u8>& body) {
    std::vector<u8> t(36, 0);
    std::memcpy(t.data(), signature, 4);
    t[8] = revision;
    std::memcpy(&t[10], "QVTEST", 6);
    t.insert(t.end(), body.begin(), body.end());
    u32 length = static_cast<u32>(t.size());
    std::memcpy(&t[4], &length, 4);
    u8 sum = 0;
    for (u8 b : t) sum = static_cast<u8>(sum + b);
    t[9] = static_cast<u8>(0x100 - sum);
    return t;
}

// The RSDP the firmware holds at `at`, installed as the copy (the finder's
// view without acpiInit).
inline void useRsdp(u32 at) {
    static AcpiRsdp copy;
    std::memset(&copy, 0, sizeof(copy));
    u8 revision = 0;
    sim().readBytes(at + 15, &revision, 1);
    sim().readBytes(at, &copy, revision == 0 ? 20 : sizeof(copy));
    acpiSetRsdpCopy(&copy);
}
