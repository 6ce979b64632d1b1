// A guest for emulator tests: 16 MB of OS memory at guest = host 0 on the
// simulated machine, an EmuCpu over it whose stop path is counted, and a log
// of every seam access at or above the OS's memory.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "emu/emu_cpu.h"
#include "emu/guest_access.h"
#include "tests/sim/sim_machine.h"

constexpr u64 kOsMemEnd = 0x1000000;

// The bytes of a host file (an image the build made); empty when it cannot
// be read.
inline std::vector<u8> readHostFile(const char* path) {
    std::vector<u8> bytes;
    FILE* f = path != nullptr ? std::fopen(path, "rb") : nullptr;
    if (f == nullptr) return bytes;
    u8 buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
    std::fclose(f);
    return bytes;
}

class EmuGuestTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim().reset();
        gmInit(&gm, nullptr);
        ASSERT_EQ(gmAddWindow(&gm, 0, 0, kOsMemEnd), 0u);
        emuCpuSetup(&cpu, &gm);
        cpu.stopOs = [](void* context, EmuCpu*) { ++*static_cast<u32*>(context); };
        cpu.stopOsContext = &stops;
        sim().onPhysRead = [this](u64 a, u64 n) {
            if (a + n > kOsMemEnd) outside.push_back(a);
        };
        sim().onPhysWrite = [this](u64 a, u64 n) {
            if (a + n > kOsMemEnd) outside.push_back(a);
        };
    }
    void TearDown() override {
        emuSetExecHooks(nullptr);
        sim().reset();
        emuCpuDestroy(&cpu);
    }
    static void put32(u64 a, u32 v) { sim().writeBytes(a, &v, 4); }
    static void put64(u64 a, u64 v) { sim().writeBytes(a, &v, 8); }
    static u32 get32(u64 a) {
        u32 v = 0;
        sim().readBytes(a, &v, 4);
        return v;
    }
    static u64 get64(u64 a) {
        u64 v = 0;
        sim().readBytes(a, &v, 8);
        return v;
    }
    // Protected mode with paging in the given format.
    void paging(u64 cr3, u32 cr4, u32 mode = kEmuModePaged) {
        cpu.cr0 = 0x80000011;
        cpu.cr3 = cr3;
        cpu.cr4 = cr4;
        cpu.mode = mode;
    }
    std::vector<u32> drainEvents() {
        std::vector<u32> out;
        while (!emuEventRingEmpty(&cpu.eventRing)) out.push_back(emuDequeueEvent(&cpu.eventRing));
        return out;
    }

    GuestMemory gm{};
    EmuCpu cpu;
    u32 stops = 0;
    std::vector<u64> outside;  // seam accesses beyond the OS's memory
};
