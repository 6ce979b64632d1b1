// The guest MP and $PIR tables built from the tables QEMU's own PC firmware
// leaves in memory (captured by capture_seabios_tables.py at test time).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "vdev/fwt_mp_table.h"
#include "vdev/fwt_pir_table.h"

namespace {

// The capture is 0x20000 bytes long and so covers 0xE0000 up to 1 MB. An address turns into an
// offset in the dump by subtracting this base.
constexpr u32 kDumpBase = 0xE0000;

// Returns an empty vector if the file is missing or short, so a partial capture cannot pass for
// one without tables. SetUp turns the empty result into a failure.
std::vector<u8> loadDump() {
    std::vector<u8> dump(0x20000);
    FILE* f = std::fopen(QV_SEABIOS_DUMP, "rb");
    if (f == nullptr) return {};
    const size_t n = std::fread(dump.data(), 1, dump.size(), f);
    std::fclose(f);
    if (n != dump.size()) return {};
    return dump;
}

// The sum modulo 256, which is 0 over a table whose checksum byte is right.
u8 byteSum(const u8* p, u32 n) {
    u8 s = 0;
    for (u32 i = 0; i < n; ++i) s = static_cast<u8>(s + p[i]);
    return s;
}

// The entries of an MP table, each as its bytes.
std::vector<std::vector<u8>> entries(const u8* table, u32 length) {
    std::vector<std::vector<u8>> out;
    // Entries have no length field: a processor entry takes 20 bytes and the other base types 8.
    // The walk starts behind the header and trusts length to fall on an entry boundary, or the
    // last copy would read past the table.
    for (u32 at = sizeof(MpConfigHeader); at < length;) {
        const u32 n = table[at] == kMpProcessor ? 20 : 8;
        out.emplace_back(table + at, table + at + n);
        at += n;
    }
    return out;
}

class FwtTablesTest : public ::testing::Test {
protected:
    void SetUp() override {
        dump = loadDump();
        // A fatal failure in SetUp keeps the test body from running, so the tests can use the dump
        // without checking it again.
        ASSERT_FALSE(dump.empty()) << "no capture at " << QV_SEABIOS_DUMP;
    }
    std::vector<u8> dump;
};

// Four owned lines out of 16, so a table that copied all of the firmware's ISA entries would not
// match.
bool ownsIsaIrq(void*, u32 irq) { return irq == 1 || irq == 4 || irq == 8 || irq == 12; }

TEST_F(FwtTablesTest, MpTableFromTheFirmwaresTable) {
    const u32 at = fwtFindMpTable(dump.data(), kDumpBase, static_cast<u32>(dump.size()));
    // The finder returns an address, with 0 for not found, so this check also rejects a missing
    // table.
    ASSERT_GE(at, kDumpBase);
    const u8* host = dump.data() + (at - kDumpBase);
    MpConfigHeader hh;
    std::memcpy(&hh, host, sizeof hh);
    ASSERT_EQ(std::memcmp(hh.signature, "PCMP", 4), 0);
    const auto hostEntries = entries(host, hh.baseLength);

    const FwtMpCpu cpus[2] = {{0}, {1}};
    const FwtMpIoApic io[1] = {{0, 0x11, 0xFEC00000, 0, 24}};
    // Device 5 has 1 in its fourth field and gets an interrupt entry. Device 6 has 0 there and
    // must get none.
    const FwtMpPciFunction fn[2] = {{0, 5, 0, 1, 16}, {0, 6, 0, 0, 17}};
    // The size given is what remains of the dump from the table on, which bounds how far the host
    // table may be read.
    const FwtMpInput in{host,       static_cast<u32>(dump.size() - (at - kDumpBase)),
                        cpus,       2,
                        0x000806F0, 0x178BFBFF,
                        io,         1,
                        16,         ownsIsaIrq,
                        nullptr,    fn,
                        2};
    FwtMpTable mp(in);
    ASSERT_NE(mp.length(), 0u);
    const u8* t = mp.table();
    MpConfigHeader g;
    std::memcpy(&g, t, sizeof g);
    EXPECT_EQ(g.baseLength, mp.length());
    EXPECT_EQ(byteSum(t, mp.length()), 0);
    // The 20 bytes are the 8-byte OEM id and the 12-byte product id behind it, compared in one go.
    EXPECT_EQ(std::memcmp(g.oemId, hh.oemId, 20), 0) << "OEM and product ids copied";
    EXPECT_EQ(g.revision, hh.revision);
    EXPECT_EQ(g.lapicAddress, hh.lapicAddress);
    EXPECT_EQ(g.oemTable, 0u);
    EXPECT_EQ(g.extLength, 0u);

    // The expected entries, from the firmware's table by type.
    std::vector<std::vector<u8>> want;
    for (u8 id = 0; id < 2; ++id) {
        std::vector<u8> e(20, 0);
        e[0] = kMpProcessor;
        e[1] = id;
        e[2] = 0x11;
        // Bit 0 marks an enabled processor and bit 1 the boot processor, so the first CPU has 3
        // and the second 1.
        e[3] = id == 0 ? 3 : 1;
        const u32 sig = 0x000806F0, feat = 0x178BFBFF;
        std::memcpy(&e[4], &sig, 4);
        std::memcpy(&e[8], &feat, 4);
        want.push_back(e);
    }
    // 0xFF means no ISA bus seen yet. Bus entries are taken over unchanged and in the firmware's
    // order; the ISA bus id is kept to pick out the interrupt entries below.
    u32 isaBus = 0xFF;
    for (const auto& e : hostEntries)
        if (e[0] == kMpBus) {
            want.push_back(e);
            if (std::memcmp(&e[2], "ISA", 3) == 0) isaBus = e[1];
        }
    ASSERT_NE(isaBus, 0xFFu) << "the firmware describes an ISA bus";
    // Id 0, version 0x11, the enabled flag, then the address 0xFEC00000 with its low byte first.
    want.push_back({kMpIoApic, 0, 0x11, 1, 0x00, 0x00, 0xC0, 0xFE});
    // ISA entries are expected in order of IRQ number, not in the firmware's order. The outer loop
    // over IRQs produces that, and one IRQ may match several host entries.
    for (u32 irq = 0; irq < 16; ++irq) {
        if (!ownsIsaIrq(nullptr, irq)) continue;
        for (auto e : hostEntries)
            if (e[0] == kMpIoInterrupt && e[4] == isaBus && e[5] == irq) {
                // Byte 6 is the destination I/O APIC id. It becomes that of the virtual I/O APIC,
                // while flags and INTIN stay the host's. The loop takes e by value, so hostEntries
                // is not changed.
                e[6] = 0;
                want.push_back(e);
            }
    }
    // Flags 0x0F mean active low (3) and level triggered (3 << 2). The source is device * 4 + pin
    // with INTA as 0, so device 5 gives 20, routed to input 16.
    want.push_back({kMpIoInterrupt, 0, 0x0F, 0x00, 0, 5 * 4 + 0, 0, 16});
    for (const auto& e : hostEntries)
        if (e[0] == kMpLocalInterrupt) want.push_back(e);
    EXPECT_EQ(g.entryCount, want.size());
    // Compares bytes and order together: processors, buses, I/O APICs, ISA interrupts, PCI
    // interrupts, local interrupts.
    EXPECT_EQ(entries(t, mp.length()), want);
}

bool ownsKeyboardOnly(void*, u32 irq) { return irq == 1; }

// The VM's own PIT and RTC interrupts are listed although the OS owns
// neither host line; every ISA entry then names the first virtual I/O APIC,
// and each virtual I/O APIC has its entry with its id, version and address.
TEST_F(FwtTablesTest, MpTableListsTheVirtualIoApicsAndTheVmsOwnDeviceIrqs) {
    const u32 at = fwtFindMpTable(dump.data(), kDumpBase, static_cast<u32>(dump.size()));
    ASSERT_GE(at, kDumpBase);
    const u8* host = dump.data() + (at - kDumpBase);
    MpConfigHeader hh;
    std::memcpy(&hh, host, sizeof hh);
    const auto hostEntries = entries(host, hh.baseLength);
    const FwtMpCpu cpus[1] = {{0}};
    // Ids 4 and 9 differ from the positions 0 and 1, so a table that wrote the index in place of
    // the id would fail.
    const FwtMpIoApic io[2] = {{4, 0x11, 0xFEC00000, 0, 24}, {9, 0x20, 0xFEC01000, 24, 8}};
    FwtMpInput in{host,       static_cast<u32>(dump.size() - (at - kDumpBase)),
                  cpus,       1,
                  0x000806F0, 0x178BFBFF,
                  io,         2,
                  16,         ownsKeyboardOnly,
                  nullptr,    nullptr,
                  0};
    in.deviceIrqs = (1u << 0) | (1u << 8);
    FwtMpTable mp(in);
    ASSERT_NE(mp.length(), 0u);
    EXPECT_EQ(byteSum(mp.table(), mp.length()), 0);
    MpConfigHeader g;
    std::memcpy(&g, mp.table(), sizeof g);
    const auto got = entries(mp.table(), mp.length());
    EXPECT_EQ(g.entryCount, got.size());

    std::vector<std::vector<u8>> apics, isa;
    for (const auto& e : got) {
        if (e[0] == kMpIoApic) apics.push_back(e);
        // No PCI functions are passed in, so the interrupt entries found here all have to be ISA
        // ones.
        if (e[0] == kMpIoInterrupt) isa.push_back(e);
    }
    const std::vector<std::vector<u8>> wantApics = {{kMpIoApic, 4, 0x11, 1, 0x00, 0x00, 0xC0, 0xFE},
                                                    {kMpIoApic, 9, 0x20, 1, 0x00, 0x10, 0xC0, 0xFE}};
    EXPECT_EQ(apics, wantApics);
    std::vector<u32> irqs;
    for (const auto& e : isa) {
        irqs.push_back(e[5]);
        EXPECT_EQ(e[6], 4) << "IRQ " << u32{e[5]} << " names the first virtual I/O APIC";
        bool fromHost = false;
        // Byte 5 is the source IRQ, byte 7 the INTIN and byte 2 the low byte of the flags. Byte 6
        // is left out because the destination id is the one field that was rewritten.
        for (const auto& h : hostEntries)
            fromHost |= h[0] == kMpIoInterrupt && h[5] == e[5] && h[7] == e[7] && h[2] == e[2];
        EXPECT_TRUE(fromHost) << "IRQ " << u32{e[5]} << " keeps the host's INTIN and flags";
    }
    u32 isaBus = 0xFF;
    for (const auto& e : hostEntries)
        if (e[0] == kMpBus && std::memcmp(&e[2], "ISA", 3) == 0) isaBus = e[1];
    std::vector<u32> wantIrqs;
    // An IRQ is pushed once for each host entry that has it, so duplicates in the firmware's table
    // are expected in the result too.
    for (u32 irq : {0u, 1u, 8u})
        for (const auto& h : hostEntries)
            if (h[0] == kMpIoInterrupt && h[4] == isaBus && h[5] == irq) wantIrqs.push_back(irq);
    // Guards against an empty pass: if the capture lacked these IRQs, two empty lists would
    // compare equal.
    ASSERT_GE(wantIrqs.size(), 3u) << "the firmware lists ISA IRQs 0, 1 and 8";
    EXPECT_EQ(irqs, wantIrqs);
}

TEST_F(FwtTablesTest, MissingOrDefaultMpConfigurationGivesNoTable) {
    // With all fields zero there is no host table to build from, and the result is length 0 and no
    // crash.
    FwtMpInput none{};
    EXPECT_EQ(FwtMpTable(none).length(), 0u);
    // A floating pointer with a default configuration type.
    std::vector<u8> mem(64, 0);
    std::memcpy(mem.data(), "_MP_", 4);
    mem[8] = 1;
    mem[11] = 5;
    // Set last, because the checksum covers the other bytes. They sum to 0x61 modulo 256, so this
    // byte becomes 0x9F. The pointer is then valid in form and is refused for its default
    // configuration type in byte 11.
    mem[10] = static_cast<u8>(-byteSum(mem.data(), 16));
    EXPECT_EQ(fwtFindMpTable(mem.data(), 0, 64), 0u);
}

TEST_F(FwtTablesTest, PirTableFromTheFirmwaresTable) {
    // Unlike the MP finder this one returns an offset into the dump, and a negative value for not
    // found, since 0 is a valid offset.
    const s32 at = fwtFindPir(dump.data(), static_cast<u32>(dump.size()));
    ASSERT_GE(at, 0);
    const u8* host = dump.data() + at;
    PirHeader hh;
    std::memcpy(&hh, host, sizeof hh);

    // 00:00.0 without a pin, 00:01.0-1 (function 1 behind function 0),
    // 00:05.0 pin A line 11, 00:07.0 pin B line 2.
    const FwtPirFunction fn[] = {
        {0, 0, 0, 0x0000, 0},    {0, 1, 0, 0x0000, 0},    {0, 1, 1, 0x020A, 0x61},
        {0, 5, 0, 0x010B, 0x60}, {0, 7, 0, 0x0202, 0x62},
    };
    FwtPirTable pir(FwtPirInput{host, static_cast<u32>(dump.size() - static_cast<u32>(at)), fn, 5});
    // Five functions give four slots, because 00:01.0 and 00:01.1 share one: 32 + 16 * 4 = 96
    // bytes.
    ASSERT_EQ(pir.length(), 32u + 16 * 4);
    const u8* t = pir.table();
    PirHeader g;
    std::memcpy(&g, t, sizeof g);
    EXPECT_EQ(std::memcmp(g.signature, "$PIR", 4), 0);
    EXPECT_EQ(g.version, 0x0100);
    EXPECT_EQ(g.size, pir.length());
    EXPECT_EQ(g.routerBus, hh.routerBus);
    EXPECT_EQ(g.routerDevfn, hh.routerDevfn);
    EXPECT_EQ(g.routerVendor, 0x8086);
    // The router's device id is kept if the host's router has vendor 0x8086. Otherwise 0x122E
    // takes its place, so that it fits the vendor id written above.
    EXPECT_EQ(g.routerDevice, hh.routerVendor == 0x8086 ? hh.routerDevice : 0x122E);
    EXPECT_EQ(g.exclusiveIrqs, 0);
    EXPECT_EQ(byteSum(t, pir.length()), 0);

    // Looks up the slot number in the host's own table. Slots are 16 bytes each behind the 32-byte
    // header; byte 1 holds device and function, byte 14 the slot number. A device the host does
    // not list gets 0.
    auto hostSlot = [&](u8 device) {
        for (u32 k = 0; k < (hh.size - 32u) / 16; ++k)
            if ((host[32 + 16 * k + 1] >> 3) == device) return host[32 + 16 * k + 14];
        return static_cast<u8>(0);
    };
    PirSlot s[4];
    std::memcpy(s, t + 32, sizeof s);
    const u8 devices[4] = {0, 1, 5, 7};
    for (u32 i = 0; i < 4; ++i) {
        EXPECT_EQ(s[i].bus, 0) << i;
        // The device number sits above three function bits, which are 0 here: device 5 gives 40.
        EXPECT_EQ(s[i].devfn, devices[i] * 8) << i;
        EXPECT_EQ(s[i].slot, hostSlot(devices[i])) << "slot number of device " << int(devices[i]);
    }
    // Device 1: pin B of function 1; device 5: pin A; device 7: line 2
    // gives no link.
    const PirLink none{0, 0};
    auto same = [](const PirLink& a, const PirLink& b) { return a.link == b.link && a.bitmap == b.bitmap; };
    for (const PirLink& l : s[0].pins) EXPECT_TRUE(same(l, none));
    EXPECT_TRUE(same(s[1].pins[0], none));
    EXPECT_EQ(s[1].pins[1].link, 0x61);
    EXPECT_EQ(s[1].pins[1].bitmap, 1u << 10);
    EXPECT_EQ(s[2].pins[0].link, 0x60);
    EXPECT_EQ(s[2].pins[0].bitmap, 1u << 11);
    for (const PirLink& l : s[3].pins) EXPECT_TRUE(same(l, none));

    // No functions: the header alone.
    FwtPirTable empty(FwtPirInput{host, static_cast<u32>(dump.size() - static_cast<u32>(at)), nullptr, 0});
    EXPECT_EQ(empty.length(), 32u);
    EXPECT_EQ(byteSum(empty.table(), 32), 0);
    // A router at 0xFF: no table.
    std::vector<u8> bad(host, host + 32);
    // Byte 8 is the router's bus number. The size passed below covers the header alone, so the
    // host's slots are out of reach as well.
    bad[8] = 0xFF;
    EXPECT_EQ(FwtPirTable(FwtPirInput{bad.data(), 32, fn, 5}).length(), 0u);
}

}  // namespace
