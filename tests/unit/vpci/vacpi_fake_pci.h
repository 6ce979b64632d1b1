// A guest PCI bus for the DSDT generator's tests: functions by bus and
// devfn with their pin, line and I/O APIC input, bridges by secondary bus,
// root ranges and the windows behind each root.
#pragma once

#include <map>
#include <vector>

#include "vpci/vacpi_dsdt.h"

// Answers the generator's questions about a PCI bus from plain vectors and a map that a test fills
// in beforehand. Nearly all calls go through one lookup by bus and devfn, so configuration space,
// routing input, bridge link and host identity of a function stay consistent. Root buses and BAR
// windows are kept apart from the functions and must be set separately.
struct FakeFunction {
    u8 bus, device, function;
    u8 pin;  // configuration byte 0x3D: 0 none, 1-4 INTA-INTD
    u8 line;
    u8 input;
    bool multi = false;
    int secondary = -1;  // a bridge's secondary bus
    u8 hostClass = 0, hostSubclass = 0;
    u32 bar4 = 0;
};

struct FakeWindows {
    // Lows above highs describe an empty range, so an entry left at its defaults means a root
    // without BARs.
    u32 low32 = 0xFFFFFFFF, high32 = 0;
    u64 low64 = ~0ull, high64 = 1ull << 32;
};

class FakePciView : public VacpiPciView {
public:
    std::vector<u32> roots;
    std::vector<FakeFunction> functions;
    std::map<u8, FakeWindows> windows;

    // All ones marks the end of the root list.
    u32 rootBus(u32 index) const override { return index < roots.size() ? roots[index] : 0xFFFFFFFF; }
    u32 configRead(u8 bus, u8 devfn, u8 reg) const override {
        const FakeFunction* f = find(bus, devfn);
        // An absent function reads as all ones, as on real hardware.
        if (f == nullptr) return 0xFFFFFFFF;
        if (reg == 0) return 0x12348086;
        // The header type is byte 2 of this register: bit 0 marks a bridge and bit 7 a
        // multi-function device, so a bridge with both reads 0x00810000.
        if (reg == 0x0C) return static_cast<u32>((f->secondary >= 0 ? 1 : 0) | (f->multi ? 0x80 : 0)) << 16;
        if (reg == 0x3C) return static_cast<u32>(f->pin) << 8 | f->line;
        return 0;
    }
    u8 ioapicInputAt(u8 bus, u8 devfn) const override {
        const FakeFunction* f = find(bus, devfn);
        return f != nullptr ? f->input : 0;
    }
    bool bridgeSecondary(u8 bus, u8 devfn, u8* secondary) const override {
        const FakeFunction* f = find(bus, devfn);
        // The output is left untouched on false.
        if (f == nullptr || f->secondary < 0) return false;
        *secondary = static_cast<u8>(f->secondary);
        return true;
    }
    bool hostDevice(u8 bus, u8 devfn, u8* cls, u8* subclass, u32* bar4) const override {
        const FakeFunction* f = find(bus, devfn);
        if (f == nullptr) return false;
        *cls = f->hostClass;
        *subclass = f->hostSubclass;
        *bar4 = f->bar4;
        return true;
    }
    bool rootBarWindows(u8 rootBus, u32* low32, u32* high32, u64* low64, u64* high64) const override {
        auto it = windows.find(rootBus);
        if (it == windows.end()) return false;
        *low32 = it->second.low32;
        *high32 = it->second.high32;
        *low64 = it->second.low64;
        *high64 = it->second.high64;
        return true;
    }

private:
    const FakeFunction* find(u8 bus, u8 devfn) const {
        for (const FakeFunction& f : functions) {
            // Device 0x1F, function 0 is devfn 0xF8. With duplicates the first entry wins.
            if (f.bus == bus && (f.device << 3 | f.function) == devfn) return &f;
        }
        return nullptr;
    }
};
