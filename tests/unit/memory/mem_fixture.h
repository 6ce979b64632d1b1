// Test support for the memory map: range lists from tables, the lists read
// back, loader memory maps and a small OS directory.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "config/registry.h"
#include "kernel/error.h"
#include "memory/mem_reserve.h"
#include "memory/memmap.h"
#include "tests/unit/config/boot_fixtures.h"
#include "tests/unit/kernel/log_capture.h"

struct Range {
    u64 base;
    u64 size;
    u32 type;
    bool operator==(const Range& o) const { return base == o.base && size == o.size && type == o.type; }
};

inline std::ostream& operator<<(std::ostream& os, const Range& r) {
    return os << std::hex << "{0x" << r.base << ", 0x" << r.size << ", " << std::dec << r.type << "}";
}

inline MemRange* makeList(const std::vector<Range>& ranges) {
    MemRange* first = nullptr;
    MemRange* last = nullptr;
    for (const Range& r : ranges) {
        MemRange* n = memNewRangeNode(r.base, r.size, r.type);
        if (last != nullptr) {
            memInsertAfter(last, n);
        } else {
            first = n;
        }
        last = n;
    }
    return first;
}

inline std::vector<Range> rangesOf(const MemRange* list) {
    std::vector<Range> out;
    for (const MemRange* n = list; n != nullptr; n = n->next) out.push_back({n->base, n->size, n->type});
    return out;
}

// Only the nodes that are not unlisted address space.
inline std::vector<Range> takenOf(const MemRange* list) {
    std::vector<Range> out;
    for (const Range& r : rangesOf(list))
        if (r.type != kMemTypeUnlisted) out.push_back(r);
    return out;
}

inline MemRange* nodeAt(u64 base) {
    for (MemRange* n = memGetMap(); n != nullptr; n = n->next)
        if (n->base == base) return n;
    return nullptr;
}

// The host range that backs a guest address of a relocated OS.
inline MemRange* nodeSeenAt(u64 guest) {
    for (MemRange* n = memGetMap(); n != nullptr; n = n->next)
        if (n->guestAddress != kMemNoGuestAddress && guest >= n->guestAddress && guest - n->guestAddress < n->size)
            return n;
    return nullptr;
}

// A Multiboot-2 memory-map tag payload: {entry size 24, version 0, entries}.
inline std::vector<u8> mmapTag(const std::vector<Range>& entries) {
    std::vector<u8> p = rawBytes(static_cast<u32>(24));
    appendRaw(&p, rawBytes(static_cast<u32>(0)));
    for (const Range& r : entries) {
        Mb2MmapEntry e{r.base, r.size, r.type, 0};
        appendRaw(&p, rawBytes(e));
    }
    return p;
}

struct EfiSpec {
    u32 type;
    u64 start;
    u64 pages;
};

inline std::vector<u8> efiMapTag(const std::vector<EfiSpec>& descriptors) {
    std::vector<u8> p = rawBytes(static_cast<u32>(sizeof(EfiMemoryDescriptor)));
    appendRaw(&p, rawBytes(static_cast<u32>(1)));
    for (const EfiSpec& d : descriptors) {
        EfiMemoryDescriptor e{d.type, 0, d.start, 0, d.pages, 0};
        appendRaw(&p, rawBytes(e));
    }
    return p;
}

// OS 0 runs on CPUs 0 and 1 (boot CPU 0), OS 1 on CPUs 2 and 3 (boot CPU 2).
inline bool testOsOfCpu(u8 cpu, u8* boot) {
    if (cpu > 3) return false;
    *boot = cpu < 2 ? 0 : 2;
    return true;
}
inline bool testOsByNumber(u32 n, u8* boot) {
    if (n > 1) return false;
    *boot = n == 0 ? 0 : 2;
    return true;
}
inline bool testHasMemoryList(u8) { return false; }
inline const MemOsDirectory kTestOsDirectory = {testOsOfCpu, testOsByNumber, testHasMemoryList, nullptr};
inline const u8 kTestOsApicIds[] = {0, 2};

// Power-on state of the memory map, the boot information, the registry and
// the log (serial sink captured). No firmware hooks either: a test that
// wired start-up's leaves the real EBDA and SMBIOS reservations installed.
class MemTest : public ::testing::Test {
protected:
    void SetUp() override {
        memReset();
        memSetOsDirectory(nullptr);
        memSetNumaHooks(nullptr);
        memSetFirmwareHooks(nullptr);
        regRelease();
        resetKernelLog("serial=0x3F8", kLogSinkSerial);
        bootInfoRecord(0, 0);
    }
    void TearDown() override {
        memReset();
        memSetOsDirectory(nullptr);
        memSetNumaHooks(nullptr);
        memSetFirmwareHooks(nullptr);
        regRelease();
        bootInfoRecord(0, 0);
    }
};
