// Test support for the shared-memory partitions and the runtimes: a machine
// with 1 GB of RAM and an I/O APIC page, two operating systems (OS 1
// privileged on APIC id 0x20, OS 2 virtualized on 0x21), an empty
// configuration and the serial log captured.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/bootinfo.h"
#include "config/registry.h"
#include "cpu/cpu_ident.h"
#include "memory/memmap.h"
#include "os/os_records.h"
#include "os/runtimes.h"
#include "services/shm.h"
#include "tests/unit/config/boot_fixtures.h"
#include "tests/unit/kernel/log_capture.h"
#include "tests/unit/memory/mem_fixture.h"

inline constexpr u64 kRamTop = 0x40000000;      // RAM from 1 MB to 1 GB
inline constexpr u64 kDevicePage = 0xFEC00000;  // outside the RAM
inline constexpr u8 kKeyOs1 = 0x20;
inline constexpr u8 kKeyOs2 = 0x21;

// Copies exactly four bytes and no terminator, so the text needs at least four characters and the
// rest is ignored. "GenuineIntel" gives the word for "Genu", as the vendor leaf of CPUID would
// hold it.
inline u32 cpuidWord(const char* text) {
    u32 w = 0;
    std::memcpy(&w, text, 4);
    return w;
}

inline std::string shmPathOf(u32 n) { return "/SHM/" + std::to_string(n); }

// The size passed includes the terminating zero. A failed ASSERT in these void helpers leaves the
// helper only; the calling test goes on.
inline void putString(const std::string& path, const char* key, const std::string& value) {
    ASSERT_NE(regWriteString(path.c_str(), key, value.c_str(), static_cast<u32>(value.size() + 1)), -1);
}
inline void putQword(const std::string& path, const char* key, u64 value) {
    ASSERT_NE(regWriteQword(path.c_str(), key, value), -1);
}
inline void putDword(const std::string& path, const char* key, u32 value) {
    ASSERT_NE(regWriteDword(path.c_str(), key, value), -1);
}
inline u64 qwordAt(const std::string& path, const char* key) {
    u64 v = 0;
    regReadQword(path.c_str(), key, &v);
    return v;
}
// The start value doubles as the mark for a missing entry: a test that expects 0xDEADBEEF checks
// that the key was not written.
inline u32 dwordAt(const std::string& path, const char* key) {
    u32 v = 0xDEADBEEF;
    regReadDword(path.c_str(), key, &v);
    return v;
}
inline std::vector<u8> binaryAt(const std::string& path, const char* key) {
    std::vector<u8> v(regGetValueSize(path.c_str(), key));
    if (!v.empty()) regReadBinary(path.c_str(), key, v.data(), static_cast<u32>(v.size()));
    return v;
}
inline std::string memText(u64 address, size_t length) {
    std::string s(length, '\0');
    sim().readBytes(address, s.data(), length);
    return s;
}

class ShmTestBase : public ::testing::Test {
protected:
    // Begins with clean(), so a test can call it again within a loop to get a fresh machine for
    // the next case.
    void SetUp() override {
        clean();
        resetKernelLog("serial=0x3F8", kLogSinkSerial);
        bootInfoRecord(0, 0);
        ASSERT_TRUE(regCreate());
        // The registers are given as EAX, EBX, ECX, EDX, while the vendor string reads EBX, EDX,
        // ECX; hence "ntel" stands before "ineI".
        sim().setCpuid(0, 0, CpuidRegs{0x17, cpuidWord("GenuineIntel"), cpuidWord("ntel"), cpuidWord("ineI")});
        sim().setCpuid(1, 0, CpuidRegs{0x000906EA, 0, 0, kCpuid1EdxTsc});
        ASSERT_EQ(cpuDetect(), 0u);
        errReset();

        memSetBootMap(makeList(
            {{0, 0x9F000, kBootMemUsable}, {0x100000, kRamTop - 0x100000, kBootMemUsable}, {kDevicePage, 0x1000, 2}}));
        // The first megabyte belongs to the hypervisor although the boot map calls part of it
        // usable, so a partition based at 0x80000 must be refused.
        memSetMap(makeList({{0, 0x100000, kMemTypeHypervisor}, {kRamTop, kMemTailSize, kMemTypeUnlisted}}));
        const u8 ids[] = {kKeyOs1, kKeyOs2};
        ASSERT_EQ(partitionBuildCpuTable(ids, 2, false), 0u);
        putString("/OS/1", "name", "RTOS");
        ASSERT_NE(regWriteBinary("/OS/1", "CPU", "\x01", 1), -1);
        putString("/OS/2", "name", "GPOS");
        putDword("/OS/2", "virtualized", 1);
        ASSERT_NE(regWriteBinary("/OS/2", "CPU", "\x02", 1), -1);
        ASSERT_EQ(osAssignCpus(), 0u) << serialText();
        // Set-up must leave no error behind, because tests compare errGetLast() with the code of
        // their own case.
        errReset();
        sim().clearPortLog();
    }
    void TearDown() override { clean(); }

    // Also takes back the hooks a test may have installed, the network operations and the copy
    // window, so that none of them reaches the next test.
    static void clean() {
        rtReset();
        shmReset();
        shmSetVnetOps(nullptr);
        shmSetCopyWindow(nullptr);
        osResetRecords();
        memReset();
        memSetOsDirectory(nullptr);
        regRelease();
        bootInfoRecord(0, 0);
    }
};
