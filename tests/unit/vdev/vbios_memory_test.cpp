// The low-memory windows of a legacy-booting OS, filled from the host's low
// memory into the OS's own 1 MB buffer on the simulated machine.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/sim/sim_machine.h"
#include "vdev/vbios_memory.h"

namespace {

constexpr u64 kLowBuffer = 0x4000000;
constexpr u64 kImageF000 = 0x5000000;
constexpr u64 kImageE000 = 0x5100000;

class FakeMemHost : public VbiosMemoryHost {
public:
    u64 lowBase() override { return base; }
    u32 mapWindow(u64 guest, u64 host, u64 size) override {
        maps.push_back({guest, host, size});
        return failMap ? 16 : 0;
    }
    u64 image(u32 segment) override { return segment == 0xF000 ? kImageF000 : kImageE000; }
    u32 comPorts(u16* bases, bool* owned, u32 max) override {
        const u16 b[4] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
        const bool o[4] = {false, true, true, false};
        for (u32 i = 0; i < 4 && i < max; ++i) bases[i] = b[i], owned[i] = o[i];
        return 4;
    }
    u32 lptPorts(u16* bases, bool* owned, u32 max) override {
        if (max < 1) return 0;
        bases[0] = 0x378;
        owned[0] = true;
        return 1;
    }
    void stopOs() override { ++stops; }
    struct Map {
        u64 guest, host, size;
    };
    u64 base = kLowBuffer;
    bool failMap = false;
    std::vector<Map> maps;
    u32 stops = 0;
};

class VbiosMemoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim().reset();
        // Host low memory: a BDA with four serial and three parallel ports,
        // two diskette drives; an EBDA of 1 KB at 0x9FC00; rubbish around.
        std::vector<u8> low(0x100000, 0x33);
        u8* bda = low.data() + 0x400;
        const u16 ports[7] = {0x3F8, 0x2F8, 0x3E8, 0x2E8, 0x378, 0x278, 0x3BC};
        std::memcpy(bda, ports, sizeof ports);
        bda[0x10] = 0x43;
        bda[0x11] = 0xFE;
        const u16 ebdaSeg = 0x9FC0;
        std::memcpy(bda + 0x0E, &ebdaSeg, 2);
        low[0x9FC00] = 1;
        sim().writeBytes(0, low.data(), low.size());
        std::vector<u8> f(32 + 0x10000, 0xF0), e(32 + 0x10000, 0xE0);
        sim().writeBytes(kImageF000, f.data(), f.size());
        sim().writeBytes(kImageE000, e.data(), e.size());
        // The OS's buffer starts out dirty.
        std::vector<u8> dirty(0x100000, 0x77);
        sim().writeBytes(kLowBuffer, dirty.data(), dirty.size());
    }
    void TearDown() override { sim().reset(); }
    static u8 at(u64 offset) {
        u8 v = 0;
        sim().readBytes(kLowBuffer + offset, &v, 1);
        return v;
    }
    static u16 word(u64 offset) {
        u16 v = 0;
        sim().readBytes(kLowBuffer + offset, &v, 2);
        return v;
    }
};

TEST_F(VbiosMemoryTest, SetupFillsAndMapsTheThreeWindows) {
    FakeMemHost host;
    VbiosMemory mem(&host);
    ASSERT_EQ(mem.setup(), 0u);
    EXPECT_EQ(host.stops, 0u);
    ASSERT_EQ(host.maps.size(), 3u);
    for (u32 i = 0; i < 3; ++i) {
        EXPECT_EQ(host.maps[i].guest, kVbiosWindows[i].guest);
        EXPECT_EQ(host.maps[i].host, kLowBuffer + kVbiosWindows[i].guest);
        EXPECT_EQ(host.maps[i].size, kVbiosWindows[i].size);
    }
    // Vector table zero; the images' bodies behind their digests.
    EXPECT_EQ(word(0x0), 0u);
    EXPECT_EQ(at(0xF0000), 0xF0);
    EXPECT_EQ(at(0xFFFFF), 0xF0);
    EXPECT_EQ(at(0xE0000), 0xE0);
    // Serial ports 2 and 3 of the ACPI list in words 1 and 2; word 0
    // stays 0; one parallel port; no diskettes.
    EXPECT_EQ(word(0x400), 0u);
    EXPECT_EQ(word(0x402), 0x2F8u);
    EXPECT_EQ(word(0x404), 0x3E8u);
    EXPECT_EQ(word(0x406), 0u);
    EXPECT_EQ(word(0x408), 0x378u);
    EXPECT_EQ(word(0x40A), 0u);
    EXPECT_EQ(word(0x40C), 0u);
    EXPECT_EQ(at(0x410), 0x02);
    EXPECT_EQ(at(0x411) >> 1 & 7, 2);
    EXPECT_EQ(at(0x411) >> 6, 1);
    // The firmware's 1 KB EBDA only; the rest of the window zero.
    EXPECT_EQ(at(0x9FC00), 1);
    EXPECT_EQ(at(0x9FC01), 0x33);
    EXPECT_EQ(at(0x86000), 0);
    EXPECT_EQ(at(0x9FBFF), 0);
    // Memory between the windows is the OS's ordinary RAM: zeroed below
    // 640 KB, not touched between 0xA0000 and 0xE0000.
    EXPECT_EQ(at(0x1000), 0);
    EXPECT_EQ(at(0xA0000), 0x77);
    EXPECT_EQ(at(0xDFFFF), 0x77);
}

TEST_F(VbiosMemoryTest, FailuresStopTheOs) {
    FakeMemHost none;
    none.base = 0;
    VbiosMemory noBuffer(&none);
    EXPECT_EQ(none.stops, 1u);
    EXPECT_NE(noBuffer.setup(), 0u);
    EXPECT_TRUE(none.maps.empty());

    FakeMemHost refusing;
    refusing.failMap = true;
    VbiosMemory mem(&refusing);
    EXPECT_EQ(mem.setup(), kErrVbiosMemMap);
    EXPECT_EQ(refusing.stops, 1u);
}

}  // namespace
