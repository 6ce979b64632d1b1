// Configuration-space images of real devices, dumped once under QEMU by
// tools/pci_dump/dump.py and kept under tests/unit/vpci/fixtures/: the
// loader, the installation into the PCI fake with the BAR masks the device
// answered, and a device record of it as the scan makes one.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "resources/pci_devices.h"
#include "tests/unit/resources/pci_fake.h"

#ifndef QV_VPCI_FIXTURES
#error "QV_VPCI_FIXTURES names the folder of the configuration-space images"
#endif

struct PciImage {
    u32 bus = 0, device = 0, function = 0;
    std::vector<u8> config;           // 256 bytes, 4096 for an Express function
    std::array<u32, 6> barMask{};     // read back after a write of all ones
    std::array<bool, 6> barListed{};  // the dump had a line for the register

    u32 cfg32(u32 at) const {
        return static_cast<u32>(config[at] | config[at + 1] << 8 | config[at + 2] << 16) |
               static_cast<u32>(config[at + 3]) << 24;
    }
    // The BAR register at index is the upper half of a 64-bit memory BAR.
    bool upperHalf(u32 index) const {
        if (index == 0) return false;
        const u32 below = cfg32(0x10 + 4 * (index - 1));
        return (below & 1) == 0 && (below & 6) == 4 && !upperHalf(index - 1);
    }
    // The size the device's BAR decodes (64-bit BARs from both halves).
    u64 barSize(u32 index) const {
        const u32 mask = barMask[index];
        if (mask == 0 || upperHalf(index)) return 0;
        if ((mask & 1) != 0) return (~(mask & ~3u) + 1) & 0xFFFFu;
        u64 wide = mask & ~0xFu;
        if ((mask & 6) == 4 && index < 5) wide |= static_cast<u64>(barMask[index + 1]) << 32;
        else wide |= 0xFFFFFFFF00000000ull;
        return ~wide + 1;
    }
};

// Reads fixtures/<name>.txt; a malformed file fails the calling test.
inline PciImage pciImageLoad(const char* name) {
    PciImage image;
    const std::string path = std::string(QV_VPCI_FIXTURES) + "/" + name + ".txt";
    FILE* f = std::fopen(path.c_str(), "r");
    EXPECT_NE(f, nullptr) << path;
    if (f == nullptr) return image;
    char line[512];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        unsigned a = 0, b = 0, c = 0;
        if (line[0] == '#') continue;
        if (std::sscanf(line, "location %x:%x.%x", &a, &b, &c) == 3) {
            image.bus = a;
            image.device = b;
            image.function = c;
        } else if (std::sscanf(line, "bar %u %x", &a, &b) == 2 && a < 6) {
            image.barMask[a] = b;
            image.barListed[a] = true;
        } else if (std::sscanf(line, "cfg %x:", &a) == 1) {
            EXPECT_EQ(a, image.config.size()) << path << ": rows out of order";
            const char* p = std::strchr(line, ':') + 1;
            for (u32 i = 0; i < 16; ++i) {
                int used = 0;
                EXPECT_EQ(std::sscanf(p, "%x%n", &b, &used), 1) << path << " row " << a;
                image.config.push_back(static_cast<u8>(b));
                p += used;
            }
        }
    }
    std::fclose(f);
    EXPECT_TRUE(image.config.size() == 256 || image.config.size() == 4096) << path;
    if (image.config.size() < 256) image.config.resize(256, 0xFF);
    return image;
}

// The first 256 bytes at the image's location in the fake; each BAR
// register keeps the bits the device did not let change.
inline void pciImageInstall(PciFake& pci, const PciImage& image) {
    const u32 k = PciFake::key(image.bus, image.device, image.function);
    std::memcpy(pci.space[k].data(), image.config.data(), 256);
    for (u32 i = 0; i < 6; ++i) {
        if (!image.barListed[i]) continue;
        const u32 mask = image.barMask[i];
        const u32 low = image.upperHalf(i) ? 0u : (mask & 1) != 0 ? 3u : 0xFu;
        pci.writableMask[{k, 0x10 + 4 * i}] = mask & ~low;
    }
}

// The record of the installed image: BAR values and sizes, and the
// capabilities the scan notes.
inline PciDevice pciImageRecord(const PciImage& image, u8 owner) {
    PciDevice r;
    std::memset(&r, 0, sizeof r);
    r.bus = static_cast<u8>(image.bus);
    r.device = static_cast<u8>(image.device);
    r.function = static_cast<u8>(image.function);
    r.owner = owner;
    std::memcpy(r.config, image.config.data(), 256);
    r.p2pBridge = r.headerType() == 1 ? 1 : 0;
    for (u32 i = 0; i < 6; ++i) {
        r.barValue[i] = r.cfg32(0x10 + 4 * i);
        r.barSize[i] = static_cast<u32>(image.barSize(i));
    }
    if ((r.cfg16(0x06) & 0x10) != 0) {
        u32 at = r.cfg8(0x34) & 0xFCu;
        for (u32 n = 0; at != 0 && n < 48; ++n) {
            const u8 id = r.cfg8(at);
            if (id < kPciCapCount && r.caps[id].present == 0) r.caps[id] = {1, static_cast<u8>(at)};
            at = r.cfg8(at + 1) & 0xFCu;
        }
    }
    return r;
}
