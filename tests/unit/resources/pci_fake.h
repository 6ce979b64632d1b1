// A fake PCI configuration space behind the ports 0xCF8/0xCFC, with BAR
// registers that answer the sizing write of all ones with their size mask.
#pragma once

#include <array>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "resources/pci_config.h"
#include "tests/sim/sim_machine.h"

// Keeps one 256-byte register image per function and serves it through the address and data ports.
// Tests fill the images with direct setters, which pass by the write masks and the log; port
// writes end in put(), which logs and masks them, and port reads in get(). add() comes first for a
// function, since it clears the image and makes the BARs read-only again. attach() hands `this` to
// the port handlers, so the object must stay at its address while they are in use.
struct PciFakeWrite {
    u32 key;
    u32 offset;
    u8 width;
    u32 value;
};

struct PciFake {
    std::map<u32, std::array<u8, 256>> space;
    std::map<std::pair<u32, u32>, u32> writableMask;  // register -> bits a write may change
    std::vector<PciFakeWrite> writes;
    u32 address = 0;

    // The same number sits in bits 8-23 of the address port: 2/3/1 gives 0x200 | 0x18 | 1 = 0x219.
    static u32 key(u32 bus, u32 device, u32 function) { return bus << 8 | device << 3 | function; }

    std::array<u8, 256>& add(u32 bus, u32 device, u32 function, u32 id, u32 classCode, u32 header = 0) {
        std::array<u8, 256>& s = space[key(bus, device, function)];
        s.fill(0);
        set32(bus, device, function, 0x00, id);
        set32(bus, device, function, 0x08, classCode);
        set32(bus, device, function, 0x0C, header);
        // BAR registers read back as written only where a test gives them a size.
        u32 bars = ((header >> 16) & 0x7F) == 0 ? 6 : 2;
        // With mask 0 a dword write of all ones leaves the register unchanged, so an empty BAR
        // still reads 0 when sized.
        for (u32 i = 0; i < bars; ++i) writableMask[{key(bus, device, function), 0x10 + 4 * i}] = 0;
        return s;
    }
    void set32(u32 bus, u32 device, u32 function, u32 at, u32 v) {
        std::array<u8, 256>& s = space[key(bus, device, function)];
        for (u32 i = 0; i < 4; ++i) s[at + i] = static_cast<u8>(v >> (8 * i));
    }
    void set8(u32 bus, u32 device, u32 function, u32 at, u8 v) { space[key(bus, device, function)][at] = v; }
    u32 read32(u32 bus, u32 device, u32 function, u32 at) const { return get(key(bus, device, function), at, 4); }
    // A BAR of `size` bytes (a power of two) holding `value`.
    void bar(u32 bus, u32 device, u32 function, u32 at, u32 value, u32 size) {
        set32(bus, device, function, at, value);
        u32 low = (value & 1) != 0 ? 0x3u : 0xFu;
        // Size 0x4000 in memory gives mask 0xFFFFC000; all ones written over 0xFEB00004 then read
        // back as 0xFFFFC004, with the type bits kept.
        writableMask[{key(bus, device, function), at}] = size == 0 ? 0 : ~(size - 1) & ~low;
    }
    // The upper half of a 64-bit BAR: every bit writable.
    void barUpper(u32 bus, u32 device, u32 function, u32 at, u32 value) {
        set32(bus, device, function, at, value);
        writableMask[{key(bus, device, function), at}] = 0xFFFFFFFFu;
    }
    // A capability list: {id, offset} entries linked in order.
    void capabilities(u32 bus, u32 device, u32 function, std::vector<std::pair<u8, u8>> list) {
        std::array<u8, 256>& s = space[key(bus, device, function)];
        // add() clears this status bit and the list pointer, so the list has to be set after it.
        s[0x06] |= 0x10;
        s[0x34] = list.empty() ? 0 : list[0].second;
        for (size_t i = 0; i < list.size(); ++i) {
            s[list[i].second] = list[i].first;
            s[list[i].second + 1] = i + 1 < list.size() ? list[i + 1].second : 0;
        }
    }

    u32 get(u32 k, u32 offset, u8 width) const {
        auto it = space.find(k);
        u32 v = 0;
        // A function that was never added reads as all ones, as an empty slot does.
        for (u32 i = 0; i < width; ++i)
            v |= static_cast<u32>(it == space.end() ? 0xFF : it->second[(offset + i) & 0xFF]) << (8 * i);
        return v;
    }
    void put(u32 k, u32 offset, u8 width, u32 value) {
        auto it = space.find(k);
        if (it == space.end()) return;
        // The log takes the value as it was passed in, before the mask; writes to absent functions
        // never get here.
        writes.push_back({k, offset, width, value});
        auto mask = writableMask.find({k, offset});
        // Masks cover dword writes that start at the register; byte and word writes go in whole.
        if (width == 4 && mask != writableMask.end()) {
            u32 old = get(k, offset, 4);
            value = (value & mask->second) | (old & ~mask->second);
        }
        for (u32 i = 0; i < width; ++i) it->second[(offset + i) & 0xFF] = static_cast<u8>(value >> (8 * i));
    }
    u32 writesTo(u32 bus, u32 device, u32 function, u32 offset) const {
        u32 n = 0;
        for (const PciFakeWrite& w : writes)
            if (w.key == key(bus, device, function) && w.offset == offset) ++n;
        return n;
    }

    void attach() {
        sim().onPortWrite(kPciAddressPort, [this](u16, u8, u32 v) { address = v; });
        sim().onPortRead(kPciAddressPort, [this](u16, u8) { return address; });
        for (u16 p = kPciDataPort; p < kPciDataPort + 4; ++p) {
            sim().onPortRead(p, [this](u16 port, u8 width) {
                if ((address & kPciAddressEnable) == 0) return 0xFFFFFFFFu;
                // The port picks the byte lane: address 0x3C read at the data port plus 1 gives
                // register 0x3D.
                return get((address >> 8) & 0xFFFF, (address & 0xFC) + (port - kPciDataPort), width);
            });
            sim().onPortWrite(p, [this](u16 port, u8 width, u32 v) {
                if ((address & kPciAddressEnable) != 0)
                    put((address >> 8) & 0xFFFF, (address & 0xFC) + (port - kPciDataPort), width, v);
            });
        }
    }
};
