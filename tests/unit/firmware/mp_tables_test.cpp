/*
 * Builds MP floating pointers and configuration tables as byte vectors, writes them into the
 * simulated memory and checks how the mpt functions search, load, walk, edit and compose them. The
 * firmware half goes from pointer to table to the module's host copy, which the editors then copy
 * entries from. The guest half fills an input struct, composes a table in a buffer and finally
 * writes pointer, table and registry keys into an area. The host copy and the error record are
 * module state, so the fixture clears them around the tests; without that, a table loaded by one
 * test could answer for the next.
 */
#include "firmware/mp_tables.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "config/registry.h"
#include "firmware/checksum.h"
#include "kernel/error.h"
#include "tests/sim/sim_machine.h"

namespace {

constexpr u64 kFp = 0xF5000;
constexpr u64 kTable = 0xF6000;

// The checksum is worked out last, while its own field is still zero: 0 minus the sum makes all
// bytes add up to 0 modulo 256. A sum of 0x3C, for instance, gives 0xC4. A test that changes a
// byte afterwards therefore breaks the sum on purpose.
std::vector<u8> fpBytes(u32 tableAddress, u8 length = 1) {
    MpFloatingPointer fp = {};
    fp.signature = kMpFloatSignature;
    fp.tableAddress = tableAddress;
    fp.length = length;
    fp.revision = 4;
    // Bit 7 of the second feature byte marks the presence of the IMCR, which is what mptHasImcr is
    // expected to report in the search test.
    fp.features[1] = 0x80;
    fp.checksum = static_cast<u8>(0u - checksum8Bytes(&fp, sizeof(fp)));
    std::vector<u8> v(sizeof(fp));
    memcpy(v.data(), &fp, sizeof(fp));
    return v;
}

// A firmware table: ISA bus 0, PCI bus 1, an ISA and a PCI interrupt, a local NMI.
std::vector<u8> hostTableBytes(u16 countOverride = 0) {
    // 512 bytes is just working room. The finished table takes 44 bytes of header, 20 for the
    // processor and five entries of 8, so 104 in all.
    std::vector<u8> buffer(512);
    MpTable t;
    mptInitTable(&t, buffer.data(), static_cast<u32>(buffer.size()));
    mptAddProcessorEntry(&t, 0, 0x14, 1, 0, 0);
    MpBusEntry isa = {kMpEntryBus, 0, {'I', 'S', 'A', ' ', ' ', ' '}};
    MpBusEntry pci = {kMpEntryBus, 1, {'P', 'C', 'I', ' ', ' ', ' '}};
    mptAppendEntry(&t, &isa, 8);
    mptAppendEntry(&t, &pci, 8);
    MpIntEntry isaInt = {kMpEntryIoInt, 0, 0, 0, 9, 2, 9};
    // Both I/O interrupts use source IRQ 9 and differ in their bus, so a lookup that ignored the
    // bus type would take the PCI one for an ISA interrupt.
    MpIntEntry pciInt = {kMpEntryIoInt, 0, 0xF, 1, 9, 2, 16};
    MpIntEntry nmi = {kMpEntryLocalInt, kMpIntNmi, 0, 0, 0, 0xFF, 1};
    mptAppendEntry(&t, &isaInt, 8);
    mptAppendEntry(&t, &pciInt, 8);
    mptAppendEntry(&t, &nmi, 8);
    auto* h = reinterpret_cast<MpTableHeader*>(buffer.data());
    // Applied after the appends, so the count alone is wrong while the base length still fits the
    // entries. 0 keeps the real count.
    if (countOverride != 0) h->entryCount = countOverride;
    // Trimming to the base length makes the vector's size equal the table's size, which callers
    // use as the buffer limit.
    buffer.resize(h->baseLength);
    return buffer;
}

class MpTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim().reset();
        mptReset();
        errReset();
    }
    void TearDown() override { mptReset(); }
};

TEST_F(MpTest, FloatingPointerCheck) {
    auto fp = fpBytes(kTable);
    sim().writeBytes(kFp, fp.data(), fp.size());
    EXPECT_EQ(mptCheckFloatingPointer(kFp), 0u);

    // Byte 12 is features[1]: 0x80 becomes 0x81 and the sum 1, while signature and table address
    // stay valid, so the checksum must be the reason for the refusal.
    fp[12] ^= 1;  // checksum broken
    sim().writeBytes(kFp, fp.data(), fp.size());
    EXPECT_EQ(mptCheckFloatingPointer(kFp), kErrMpTable);
    ErrRecord r;
    errCopyLast(&r);
    EXPECT_EQ(r.detail[0], kMpDetailChecksum);

    // This pointer has a correct checksum but table address 0. The return code is the same as
    // before, so the detail in the error record is what tells the two refusals apart.
    auto none = fpBytes(0);
    sim().writeBytes(kFp, none.data(), none.size());
    EXPECT_EQ(mptCheckFloatingPointer(kFp), kErrMpTable);
    errCopyLast(&r);
    EXPECT_EQ(r.detail[0], kMpDetailNoTable);
}

TEST_F(MpTest, SearchLoadsHostCopyAndBusMap) {
    auto fp = fpBytes(static_cast<u32>(kTable));
    auto table = hostTableBytes();
    sim().writeBytes(kFp, fp.data(), fp.size());
    sim().writeBytes(kTable, table.data(), table.size());
    EXPECT_EQ(mptFindFloatingPointer(), kFp);
    EXPECT_TRUE(mptHasImcr(kFp));
    // The test never calls mptLoadHostTable itself, so the copy must have come in through the
    // search and the queries on it.
    const MpTable* host = mptHostTable();
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(mptBusType(0), kMpBusIsa);
    EXPECT_EQ(mptBusType(1), kMpBusPci);
    // Id 2 has no bus entry in the table, and an unlisted id answers as "other" rather than as an
    // error.
    EXPECT_EQ(mptBusType(2), kMpBusOther);
    EXPECT_EQ(mptCountEntries(host, kMpEntryIoInt), 2u);
    EXPECT_TRUE(mptHasIsaIrqEntry(host, 9));  // ISA bus 0
    EXPECT_FALSE(mptHasIsaIrqEntry(host, 4));

    // Editors: only the ISA-bus interrupt with IRQ 9 is copied (the PCI one has the same IRQ).
    std::vector<u8> buffer(256);
    MpTable guest;
    mptInitTable(&guest, buffer.data(), 256);
    EXPECT_TRUE(mptCopyIsaIntEntries(host, &guest, 9));
    // -1 selects all buses. Id 7 matches none, which is reported as false and must leave the guest
    // table as it was.
    EXPECT_TRUE(mptCopyBusEntries(host, &guest, -1));
    EXPECT_FALSE(mptCopyBusEntries(host, &guest, 7));
    EXPECT_TRUE(mptCopyLocalIntEntries(host, &guest, -1));
    EXPECT_EQ(mptCountEntries(&guest, kMpEntryIoInt), 1u);
    EXPECT_EQ(mptCountEntries(&guest, kMpEntryBus), 2u);
    auto* h = reinterpret_cast<MpTableHeader*>(buffer.data());
    // One interrupt, two buses and one local interrupt make 4 entries, or 44 + 32 = 76 bytes. No
    // finishing call comes before the checksum test, so the editors have to keep the sum right
    // themselves.
    EXPECT_EQ(h->entryCount, 4);
    EXPECT_EQ(h->baseLength, 44 + 4 * 8);
    EXPECT_EQ(checksum8Bytes(buffer.data(), h->baseLength), 0);
}

TEST_F(MpTest, WalkStaysInsideTheBaseTable) {
    // An entry count far past the entries: the walk ends at the base length.
    auto table = hostTableBytes(0xFFFF);
    // The second member is the size of the buffer, here 104 bytes, and limits the walk
    // independently of what the header claims.
    MpTable t = {table.data(), static_cast<u32>(table.size())};
    EXPECT_EQ(mptCountEntries(&t, kMpEntryIoInt), 2u);
    // A base length past the buffer holding it is cut to the buffer.
    auto* h = reinterpret_cast<MpTableHeader*>(table.data());
    h->baseLength = 0xFFF0;
    EXPECT_EQ(mptCountEntries(&t, kMpEntryLocalInt), 1u);
    // A processor entry cut by the base length is not handed out.
    h->baseLength = 44 + 10;
    EXPECT_EQ(mptCountEntries(&t, kMpEntryProcessor), 0u);
    // An unknown entry type ends the walk.
    h->baseLength = static_cast<u16>(table.size());
    table[44 + 20] = 9;
    EXPECT_EQ(mptCountEntries(&t, kMpEntryIoInt), 0u);
}

TEST_F(MpTest, MalformedFirmwareTableIsRefused) {
    auto fp = fpBytes(static_cast<u32>(kTable));
    sim().writeBytes(kFp, fp.data(), fp.size());
    auto table = hostTableBytes();
    // The floating pointer stays valid, so the refusal must come from the table: 20 bytes cannot
    // even hold the 44-byte header. No host copy may be left behind.
    reinterpret_cast<MpTableHeader*>(table.data())->baseLength = 20;  // shorter than its header
    sim().writeBytes(kTable, table.data(), table.size());
    EXPECT_EQ(mptLoadHostTable(kFp), kErrMpTable);
    EXPECT_EQ(mptHostTable(), nullptr);
    EXPECT_EQ(mptLoadHostTable(0), kErrMpTable);
}

TEST_F(MpTest, EditorsRefuseAFullTable) {
    // Room for the header and one processor entry, then 7 bytes, one short of the 8 an I/O APIC or
    // interrupt entry needs. The refused append must not raise the entry count.
    std::vector<u8> buffer(44 + 20 + 7);
    MpTable t;
    mptInitTable(&t, buffer.data(), static_cast<u32>(buffer.size()));
    EXPECT_TRUE(mptAddProcessorEntry(&t, 1, 0x10, 0, 0, 0));
    EXPECT_FALSE(mptAppendIoApicEntry(&t, 2, 0x20, 0xFEC00000));
    EXPECT_EQ(reinterpret_cast<MpTableHeader*>(buffer.data())->entryCount, 1);
    EXPECT_EQ(buffer[44 + 3], kMpCpuEnabled);
    EXPECT_TRUE(mptAddPciIntEntry(&t, 0, 0, 0, 0, 0) == false);
}

// The input points into this object's own arrays, so the fixture must outlive its use and must not
// be copied. The boot id 6 belongs to the second CPU, and the I/O APICs serve interrupts 0 to 23
// and 24 to 47.
struct GuestFixture {
    u8 cpus[2] = {4, 6};
    MptGuestIoApic ioApics[2] = {{2, 0x20, 0, 24, 0xFEC00000}, {3, 0x20, 24, 24, 0xFEC01000}};
    MptGuestInput in = {};
    GuestFixture() {
        in.cpuApicIds = cpus;
        in.cpuCount = 2;
        in.bootApicId = 6;
        in.ioApics = ioApics;
        in.ioApicCount = 2;
        in.localApicAddress = 0xFEE00000;
    }
};

// Collects copies in table order. The lambda captures nothing so that it can be passed as a plain
// function pointer; its state travels through the void pointer. Use it for the two interrupt
// types, since other entries have a different layout.
std::vector<MpIntEntry> intEntries(const MpTable* t, u8 type) {
    struct Ctx {
        u8 type;
        std::vector<MpIntEntry> out;
    } ctx{type, {}};
    mptForEachEntry(
        t,
        [](const u8* e, u32, void* c) {
            auto* x = static_cast<Ctx*>(c);
            if (e[0] == x->type) x->out.push_back(*reinterpret_cast<const MpIntEntry*>(e));
        },
        &ctx);
    return ctx.out;
}

TEST_F(MpTest, GuestTableWithoutPci) {
    GuestFixture f;
    u8 hpet[1] = {20};
    f.in.hpetIrqs = hpet;
    f.in.hpetCount = 1;
    std::vector<u8> buffer(kMpGuestTableBytes);
    MpTable t = {buffer.data(), kMpGuestTableBytes};
    ASSERT_EQ(mptComposeGuestTable(&f.in, &t), 0u);
    auto* h = reinterpret_cast<MpTableHeader*>(buffer.data());
    EXPECT_EQ(h->signature, kMpTableSignature);
    EXPECT_EQ(memcmp(h->oemId, "VLM\0\0\0\0\0", 8), 0);
    EXPECT_EQ(h->localApic, 0xFEE00000u);
    EXPECT_EQ(checksum8Bytes(buffer.data(), h->baseLength), 0);
    // Boot CPU flagged.
    EXPECT_EQ(buffer[44 + 3], kMpCpuEnabled);
    EXPECT_EQ(buffer[64 + 3], kMpCpuEnabled | kMpCpuBoot);
    // ISA bus id 1 right after processors and I/O APICs.
    EXPECT_EQ(buffer[44 + 40 + 16], kMpEntryBus);
    EXPECT_EQ(buffer[44 + 40 + 16 + 1], 1);
    auto ints = intEntries(&t, kMpEntryIoInt);
    ASSERT_EQ(ints.size(), 16u);  // 15 ISA + 1 HPET
    // IRQ 0 is wired to input 2, and IRQ 2, the cascade on a PC, gets no entry, which leaves 15 of
    // the 16 ISA lines.
    EXPECT_EQ(ints[0].sourceIrq, 0);
    EXPECT_EQ(ints[0].input, 2);
    for (auto& e : ints) EXPECT_NE(e.sourceIrq, 2);
    EXPECT_EQ(ints[15].flags, kMpFlagsLowLevel);
    EXPECT_EQ(ints[15].input, 20);
    EXPECT_EQ(intEntries(&t, kMpEntryLocalInt).size(), 2u);
}

TEST_F(MpTest, GuestTablePciRouting) {
    GuestFixture f;
    // Members are bus, device, function, pin and line. The line is a global interrupt number, so
    // 30 becomes input 30 - 24 = 6 of the second I/O APIC.
    MptGuestPciDevice devices[] = {
        {
            0,
            3,
            0,
            1,
            16,
        },  // first I/O APIC, input 16
        {
            2,
            5,
            0,
            2,
            30,
        },  // second I/O APIC, input 6
        {
            2,
            7,
            0,
            0,
            11,
        },  // no pin
        {
            0,
            9,
            0,
            1,
            255,
        },  // no line
    };
    f.in.pciDevices = devices;
    f.in.pciCount = 4;
    std::vector<u8> buffer(kMpGuestTableBytes);
    MpTable t = {buffer.data(), kMpGuestTableBytes};
    ASSERT_EQ(mptComposeGuestTable(&f.in, &t), 0u);
    EXPECT_EQ(mptCountEntries(&t, kMpEntryBus), 3u);  // PCI 0, PCI 2, ISA 3
    auto ints = intEntries(&t, kMpEntryIoInt);
    ASSERT_GE(ints.size(), 2u);
    EXPECT_EQ(ints[0].sourceBus, 0);
    // The source is device * 4 + (pin - 1): device 3 pin 1 gives 12, device 5 pin 2 gives 21.
    EXPECT_EQ(ints[0].sourceIrq, 3 * 4);
    EXPECT_EQ(ints[0].destination, 2);
    EXPECT_EQ(ints[0].input, 16);
    EXPECT_EQ(ints[1].sourceIrq, 5 * 4 + 1);
    EXPECT_EQ(ints[1].destination, 3);
    EXPECT_EQ(ints[1].input, 6);
    EXPECT_EQ(ints[2].sourceBus, 3);  // then ISA entries on bus 3
}

TEST_F(MpTest, GuestTableDoesNotFitOrTooManyBuses) {
    GuestFixture f;
    // 44 + 40 + 16 = 100 bytes are used up by header, processors and I/O APICs, so the first bus
    // entry no longer fits.
    std::vector<u8> small(100);
    MpTable t = {small.data(), 100};
    EXPECT_EQ(mptComposeGuestTable(&f.in, &t), kErrMpTable);

    std::vector<MptGuestPciDevice> devices(256);
    for (u32 i = 0; i < 256; ++i) devices[i] = {static_cast<u8>(i), 0, 0, 0, 255};
    f.in.pciDevices = devices.data();
    f.in.pciCount = 256;
    std::vector<u8> buffer(kMpGuestTableBytes);
    MpTable big = {buffer.data(), kMpGuestTableBytes};
    EXPECT_EQ(mptComposeGuestTable(&f.in, &big), kErrMpTable);
}

TEST_F(MpTest, BuildWritesPointerTableAndKeys) {
    regRelease();
    ASSERT_TRUE(regCreate());
    GuestFixture f;
    constexpr u64 kArea = 0x9F000;
    u32 size = 0;
    // 16 bytes hold the floating pointer but nothing of the table that follows it.
    EXPECT_EQ(mptBuildGuestTableIn(&f.in, kArea, 16, &size), kErrMpTable);  // area too small
    ASSERT_EQ(mptBuildGuestTableIn(&f.in, kArea, 0x1000, &size), 0u);
    MpFloatingPointer fp;
    sim().readBytes(kArea, &fp, sizeof(fp));
    EXPECT_EQ(fp.signature, kMpFloatSignature);
    EXPECT_EQ(fp.tableAddress, kArea + 16);
    EXPECT_EQ(checksum8Bytes(&fp, 16), 0);
    MpTableHeader h;
    sim().readBytes(kArea + 16, &h, sizeof(h));
    EXPECT_EQ(h.signature, kMpTableSignature);
    EXPECT_EQ(size, 16u + h.baseLength);
    u32 base = 0, keySize = 0;
    EXPECT_EQ(regReadDword("/_CORE/06", "_virtual_MP_table_base", &base), 4u);
    EXPECT_EQ(regReadDword("/_CORE/06", "_virtual_MP_table_size", &keySize), 4u);
    // The base key holds the address of the floating pointer, not of the table, and the size key
    // covers both. The 06 in the path equals the fixture's bootApicId.
    EXPECT_EQ(base, kArea);
    EXPECT_EQ(keySize, size);
    EXPECT_EQ(mptSetGuestTableKeys(6), 0u);
    regReadDword("/_CORE/06", "_virtual_MP_table_size", &keySize);
    EXPECT_EQ(keySize, 0u);
    regRelease();
}

}  // namespace
