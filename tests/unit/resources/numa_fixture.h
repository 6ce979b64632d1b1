// SRAT fixtures for NUMA tests: processor and memory affinity structures,
// an SRAT placed in the simulated machine, and a machine of two nodes.
#pragma once

#include <cstring>
#include <vector>

#include "resources/numa.h"
#include "tests/unit/platform/acpi_fixture.h"

namespace numafix {

using Bytes = std::vector<u8>;

template <typename T>
inline void put(Bytes* b, u32 at, T v) {
    std::memcpy(b->data() + at, &v, sizeof(T));
}

inline Bytes processor(u8 apicId, u32 domain, bool enabled = true) {
    Bytes b(kSratProcLength, 0);
    b[0] = kSratTypeProcessorApic;
    b[1] = kSratProcLength;
    b[kSratProcDomainLow] = static_cast<u8>(domain);
    b[kSratProcApicId] = apicId;
    put<u32>(&b, kSratProcFlags, enabled ? kSratEnabled : 0);
    for (u32 i = 0; i < 3; ++i) b[kSratProcDomainHigh + i] = static_cast<u8>(domain >> (8 * (i + 1)));
    return b;
}

inline Bytes memory(u32 domain, u64 base, u64 size, bool enabled = true) {
    Bytes b(kSratMemLength, 0);
    b[0] = kSratTypeMemory;
    b[1] = kSratMemLength;
    put<u32>(&b, kSratMemDomain, domain);
    put<u64>(&b, kSratMemBase, base);
    put<u64>(&b, kSratMemSize, size);
    put<u32>(&b, kSratMemFlags, enabled ? kSratEnabled : 0);
    return b;
}

// An SRAT at kSratAt; `length` overrides the header's Length when not 0.
inline void placeSrat(const std::vector<Bytes>& structures, u32 length = 0) {
    Bytes body(12, 0);
    body[0] = 1;
    for (const Bytes& s : structures) body.insert(body.end(), s.begin(), s.end());
    Bytes table = buildTable("SRAT", 3, body);
    placeBytes(kSratAt, table);
    if (length != 0) patch<u32>(kSratAt + 4, length);
}

// Node 1 (domain 0) holds RAM below 256 MB, node 2 (domain 1) 256 MB to 512 MB.
inline const std::vector<Bytes> kTwoNodes = {processor(0, 0), processor(2, 1), memory(0, 0, 0x10000000),
                                             memory(1, 0x10000000, 0x10000000)};

}  // namespace numafix
