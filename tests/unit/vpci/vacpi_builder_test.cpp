// The guest ACPI tables: MADT entries and length, the FADT's patched fields
// and the host X_ blocks read only where the host Length covers them, the
// optional tables, the RSDT list and every checksum.
#include "vpci/vacpi_builder.h"
#include "vpci/aml.h"
#include "tests/unit/vpci/vacpi_fake_pci.h"
#include "vpci/vacpi_dsdt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<u8>;

// Stands in for guest memory with a bump allocator. Addresses run upward from kBase over a 64 KB
// buffer, nothing is ever freed, and write() and at() turn an address back into a buffer position
// by subtracting kBase.
class AreaAllocator : public FwtAllocator {
public:
    static constexpr u32 kBase = 0x200000;
    Bytes memory = Bytes(1u << 16);
    u32 next = kBase;
    u32 alloc(u64 size, u32 alignment) override {
        // Rounds next up to the alignment, which has to be a power of two for the mask to work:
        // with next at 0x200005 and alignment 16 the result is 0x200010.
        u64 at = (static_cast<u64>(next) + alignment - 1) & ~static_cast<u64>(alignment - 1);
        // Running out of room returns 0, which cannot be mistaken for a placed table because kBase
        // is above it. next stays as it was, so a smaller request can still succeed.
        if (at + size > kBase + memory.size()) return 0;
        next = static_cast<u32>(at + size);
        return static_cast<u32>(at);
    }
    u32 allocNvs(u64 size, u32 alignment) override { return alloc(size, alignment); }
    u32 write(u32 address, const void* data, u32 size) override {
        // The sum is taken in 64 bits so that an address near 4 GB cannot wrap round and pass as
        // being inside the buffer. A nonzero return means nothing was copied.
        if (address < kBase || static_cast<u64>(address) + size > kBase + memory.size()) return 21;
        memcpy(memory.data() + (address - kBase), data, size);
        return 0;
    }
    const u8* at(u32 address) const { return memory.data() + (address - kBase); }
    // Reads the Length field at byte 4 of an ACPI table. There is no range check, so the address
    // must be one that alloc() returned; a builder field still at 0 would point before the buffer.
    u32 length(u32 address) const {
        u32 value;
        memcpy(&value, at(address) + 4, 4);
        return value;
    }
    // Adds up Length bytes modulo 256. A table with a correct checksum byte gives 0, so tests
    // compare the result with 0.
    u8 sum(u32 address) const {
        u8 s = 0;
        for (u32 i = 0; i < length(address); ++i) s = static_cast<u8>(s + at(address)[i]);
        return s;
    }
};

// Makes a zero-filled table with just its signature and Length set. The checksum byte stays 0, so
// the tables built here do not add up to 0; where a test expects that of the copy, the builder
// must have computed it.
Bytes table(const char* signature, u32 length) {
    Bytes bytes(length);
    memcpy(bytes.data(), signature, 4);
    memcpy(bytes.data() + 4, &length, 4);
    return bytes;
}

// A host FADT of the given Length whose legacy PM1 blocks are 0 and whose
// X_ blocks name ports 0x400 and 0x404.
Bytes hostFadt(u32 length) {
    Bytes fadt(244);
    AcpiFadt f;
    memset(&f, 0, sizeof(f));
    memcpy(f.header.signature, "FACP", 4);
    f.header.length = length;
    f.pm1EvtLen = 4;
    f.flags = 0x100;
    f.xPm1aEvtBlk = {kAcpiSpaceIo, 32, 0, 0, 0x400};
    memcpy(fadt.data(), &f, sizeof(f));
    AcpiGenericAddress cnt = {kAcpiSpaceIo, 16, 0, 0, 0x404};
    // The control block is written through its byte offset, after the structure has been copied,
    // so that the copy cannot overwrite it.
    memcpy(fadt.data() + kFadtXPm1aCntBlkOffset, &cnt, sizeof(cnt));
    // Cuts the table down to the requested Length. For 183 the last byte of the X_PM1a_CNT_BLK
    // entry is gone, although the header was filled in the same way as for 244.
    fadt.resize(length);
    return fadt;
}

// Holds a valid set of inputs together with the storage they point into. Each test changes the
// inputs it is about and then calls vacpiBuild. Since in points at fadt, overrides, apicIds and
// ioApics of the same object, a copied Fixture would still refer to the original.
struct Fixture {
    Bytes fadt = hostFadt(244);
    u8 apicIds[2] = {0, 1};
    VacpiIoApic ioApics[1] = {{0, 0xFEC00000, 0, 23}};
    // Interrupt 0 goes to input 2 with default flags; interrupt 9 stays on input 9 with both
    // polarity and trigger set to 3, which the MADT packs as 3 | 3 << 2 = 0x000F.
    MadtOverrideRecord overrides[2] = {{0, 2, 0, 0}, {9, 9, 3, 3}};
    VacpiInputs in = {};
    AreaAllocator area;
    VacpiBuilder builder = {};
    Fixture() {
        in.hostHasRsdp = true;
        in.hostFadt = {fadt.data(), static_cast<u32>(fadt.size())};
        in.hostOverrides = overrides;
        in.hostOverrideCount = 2;
        in.apicIds = apicIds;
        in.cpuCount = 2;
        // The low bits are set on purpose: the MADT has to carry the page address 0xFEE00000
        // without them.
        in.localApicBase = 0xFEE00123;
        in.ioApics = ioApics;
        in.ioApicCount = 1;
        in.mcfgTable = true;
    }
    // The builder is destroyed here for every outcome, including a failed build and one that
    // placed nothing; it starts zeroed, so its fields are defined in each case.
    ~Fixture() { vacpiDestroy(&builder); }
    // Usable after a build that placed a FADT, since builder.fadt is 0 otherwise. The reference
    // points into the area's buffer and ends with the fixture.
    const AcpiFadt& guestFadt() const { return *reinterpret_cast<const AcpiFadt*>(area.at(builder.fadt)); }
};

TEST(VacpiMadtTest, EntriesLengthOverridesAndTheExtraProcessor) {
    struct Case {
        u32 cpus;
        bool acpiMp;
        u32 processors;
    };
    // acpiMp matters just for a single processor: 1 becomes 2 entries, while 2 stays 2.
    const Case cases[] = {{2, false, 2}, {2, true, 2}, {1, true, 2}, {1, false, 1}};
    for (const Case& c : cases) {
        Fixture f;
        f.in.cpuCount = c.cpus;
        f.in.acpiMp = c.acpiMp;
        ASSERT_EQ(vacpiBuild(&f.builder, &f.in, &f.area), 0u);
        u32 madt = f.builder.madt;
        ASSERT_NE(madt, 0u);
        // 44 bytes of header and fixed fields, 8 per local APIC, 12 for the I/O APIC and 10 for
        // each of two overrides. Two processors give 44 + 16 + 12 + 20 = 92, one gives 84.
        EXPECT_EQ(f.area.length(madt), 44 + 8 * c.processors + 12 + 10 + 10) << c.cpus << c.acpiMp;
        EXPECT_EQ(f.area.sum(madt), 0);
        EXPECT_EQ(f.builder.maxGsi, 23);
        const u8* p = f.area.at(madt);
        u32 localApic;
        memcpy(&localApic, p + 36, 4);
        EXPECT_EQ(localApic, 0xFEE00000u);
        for (u32 i = 0; i < c.processors; ++i) {
            EXPECT_EQ(p[44 + 8 * i], kMadtTypeLocalApic);
            // Byte 3 of an entry is its APIC id. In the case with one processor and acpiMp, the
            // added entry must therefore have id 1.
            EXPECT_EQ(p[44 + 8 * i + 3], i) << "consecutive APIC ids";
        }
        // Skips the local APIC entries and the 12-byte I/O APIC entry. With two processors the
        // overrides start at 72 and 82; the second is not aligned to 4, which is why they are
        // copied out and not read through a pointer.
        const u8* isa = p + 44 + 8 * c.processors + 12;
        AcpiMadtOverride timer, irq9;
        memcpy(&timer, isa, sizeof(timer));
        memcpy(&irq9, isa + 10, sizeof(irq9));
        EXPECT_EQ(timer.source, 0);
        EXPECT_EQ(timer.gsi, 2u);
        EXPECT_EQ(irq9.source, 9);
        EXPECT_EQ(irq9.flags, 0x000F);
    }
}

TEST(VacpiFadtTest, FixedValuesAndPm1BlocksFromTheHost) {
    struct Case {
        u32 hostLength;
        u32 legacyEvt;
        u32 evt, evtLen, cnt;
    };
    // X_PM1a_EVT_BLK ends at 160, X_PM1a_CNT_BLK at 184: a shorter host
    // table does not have them, whatever bytes follow in memory.
    const Case cases[] = {
        {244, 0, 0x400, 4, 0x404},       {184, 0, 0x400, 4, 0x404}, {183, 0, 0x400, 4, 0}, {159, 0, 0, 0, 0},
        {244, 0x1802, 0, 0, 0x404},  // not a multiple of 4: not usable
        {244, 0x1800, 0x1800, 4, 0x404},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.fadt = hostFadt(c.hostLength);
        memcpy(f.fadt.data() + offsetof(AcpiFadt, pm1aEvtBlk), &c.legacyEvt, 4);
        // The buffer is always 244 bytes with valid X_ blocks at the end, and the short table is
        // laid over its start. A builder that read past the given Length would find 0x400 or 0x404
        // there and fail the comparison, instead of reading stray memory.
        Bytes memory = hostFadt(244);  // what lies beyond a short table
        memcpy(memory.data(), f.fadt.data(), f.fadt.size());
        f.in.hostFadt = {memory.data(), c.hostLength};
        ASSERT_EQ(vacpiBuild(&f.builder, &f.in, &f.area), 0u);
        const AcpiFadt& g = f.guestFadt();
        EXPECT_EQ(g.pm1aEvtBlk, c.evt) << c.hostLength << " " << c.legacyEvt;
        EXPECT_EQ(g.pm1EvtLen, c.evtLen) << c.hostLength;
        EXPECT_EQ(g.pm1aCntBlk, c.cnt) << c.hostLength;
        EXPECT_EQ(g.header.length, kVacpiFadtLength);
        EXPECT_EQ(g.header.revision, 1);
        EXPECT_EQ(g.pm1CntLen, 2);
        EXPECT_EQ(g.gpe0BlkLen, 2);
        // ACPI takes a C2 latency above 100 and a C3 latency above 1000 as the state being
        // unsupported, so 101 and 1001 switch both off for the guest.
        EXPECT_EQ(g.pLvl2Lat, 101);
        EXPECT_EQ(g.pLvl3Lat, 1001);
        // 0x100 is the value in the host table; 0x20 is not set there, so it has to come from the
        // builder.
        EXPECT_EQ(g.flags, 0x120u);
        EXPECT_EQ(g.dsdt, f.builder.dsdt);
        EXPECT_EQ(g.facs, f.builder.facs);
        EXPECT_EQ(f.area.sum(f.builder.fadt), 0);
    }
}

// Separates two kinds of missing input. A host with an RSDP but no FADT is an error and leaves the
// results at 0, while a host without an RSDP is a success that allocates nothing, even though a
// FADT is supplied.
TEST(VacpiBuildTest, NoHostFadtIsError138AndNoRsdpNoTables) {
    Fixture f;
    f.in.hostFadt = {nullptr, 0};
    EXPECT_EQ(vacpiBuild(&f.builder, &f.in, &f.area), kErrVacpi);
    EXPECT_EQ(f.builder.fadt, 0u);
    EXPECT_EQ(f.builder.rsdpLength, 0u);

    Fixture none;
    none.in.hostHasRsdp = false;
    EXPECT_EQ(vacpiBuild(&none.builder, &none.in, &none.area), 0u);
    EXPECT_EQ(none.builder.rsdpLength, 0u);
    EXPECT_EQ(none.area.next, AreaAllocator::kBase) << "nothing placed";
}

TEST(VacpiRsdtTest, ListsOptionalTablesAndWholeSsdtBootFiles) {
    Fixture f;
    Bytes hpet = table("HPET", 56);
    Bytes good = table("SSDT", 40);
    Bytes shortLength = table("SSDT", 40);
    // The blob has 40 bytes but its Length says 39. This mismatch keeps the file out of the RSDT,
    // so the list has one boot SSDT and not two.
    u32 oneLess = 39;
    memcpy(shortLength.data() + 4, &oneLess, 4);
    Bytes dsdt = table("DSDT", 48);
    VacpiBlob files[] = {{shortLength.data(), 40}, {dsdt.data(), 48}, {good.data(), 40}};
    f.in.bootFiles = files;
    f.in.bootFileCount = 3;
    f.in.hostHpet = {hpet.data(), 56};
    f.in.ecamBase = 0xE0000000;
    f.in.ecamLastBus = 0xFF;
    f.in.hostOscValid = true;
    ASSERT_EQ(vacpiBuild(&f.builder, &f.in, &f.area), 0u);
    u32 rsdt = f.builder.rsdt;
    // Six entries of 4 bytes after the 36-byte header make 60. The DSDT file is not among them,
    // because the FADT points to it. The check has to stop the test on failure, as the six
    // addresses read next are used as positions in the area.
    ASSERT_EQ(f.area.length(rsdt), 36u + 4 * 6);
    std::vector<u32> list(6);
    memcpy(list.data(), f.area.at(rsdt) + 36, 24);
    EXPECT_EQ(list[0], f.builder.fadt);
    EXPECT_EQ(list[1], f.builder.madt);
    EXPECT_EQ(list[2], f.builder.mcfg);
    EXPECT_EQ(list[3], f.builder.hpet);
    EXPECT_EQ(list[4], f.builder.pciSsdt);
    EXPECT_EQ(memcmp(f.area.at(list[5]), good.data(), 40), 0);
    EXPECT_EQ(memcmp(f.area.at(f.builder.pciSsdt), kVacpiPciSsdt, kVacpiPciSsdtLength), 0);
    ASSERT_NE(f.builder.dsdt, 0u);
    EXPECT_EQ(f.area.length(f.builder.dsdt), 48u) << "the DSDT boot file";
    // The boot SSDT in list[5] is left out: it is copied byte for byte, and table() gave it no
    // checksum. The HPET and DSDT sources have none either, so a sum of 0 shows that the builder
    // set it in their copies.
    for (u32 t :
         {rsdt, f.builder.fadt, f.builder.madt, f.builder.mcfg, f.builder.hpet, f.builder.dsdt, f.builder.pciSsdt}) {
        EXPECT_EQ(f.area.sum(t), 0) << std::hex << t;
    }
    const AcpiMcfgTable* mcfg = reinterpret_cast<const AcpiMcfgTable*>(f.area.at(f.builder.mcfg));
    EXPECT_EQ(mcfg->first.base, 0xE0000000u);
    EXPECT_EQ(mcfg->first.endBus, 0xFF);

    const u8* rsdp = f.builder.rsdp;
    ASSERT_EQ(f.builder.rsdpLength, 36u);
    u8 s20 = 0, s36 = 0;
    // The RSDP has two checksums. s20 covers the first 20 bytes and s36 collects just the
    // remaining 16, so the second check adds both to get the sum over all 36.
    for (u32 i = 0; i < 36; ++i) (i < 20 ? s20 : s36) = static_cast<u8>((i < 20 ? s20 : s36) + rsdp[i]);
    EXPECT_EQ(s20, 0);
    EXPECT_EQ(static_cast<u8>(s20 + s36), 0);
    u32 rsdtAddress;
    memcpy(&rsdtAddress, rsdp + 16, 4);
    EXPECT_EQ(rsdtAddress, rsdt);

    // The same ECAM window with mcfgTable off gives no MCFG; the RSDT is down to FADT and MADT, 36
    // + 8 = 44 bytes.
    Fixture off;
    off.in.ecamBase = 0xE0000000;
    off.in.ecamLastBus = 0xFF;
    off.in.mcfgTable = false;
    ASSERT_EQ(vacpiBuild(&off.builder, &off.in, &off.area), 0u);
    EXPECT_EQ(off.builder.mcfg, 0u);
    EXPECT_EQ(off.area.length(off.builder.rsdt), 36u + 8);
}

// A guest bus with one function at 1:00.0 whose dword 0 is given.
class OneFunctionBus : public VacpiPciView {
public:
    explicit OneFunctionBus(u32 id) : id_(id) {}
    u32 rootBus(u32 index) const override { return index == 0 ? 0 : 0xFFFFFFFF; }
    // Everything except dword 0 of 1:00.0 reads as all ones, the PCI answer for an absent
    // function. Passing 0xFFFFFFFF as the id therefore makes that function absent too.
    u32 configRead(u8 bus, u8 devfn, u8 reg) const override {
        return bus == 1 && devfn == 0 && reg == 0 ? id_ : 0xFFFFFFFF;
    }
    u8 ioapicInputAt(u8, u8) const override { return 0; }
    bool bridgeSecondary(u8, u8, u8*) const override { return false; }
    bool hostDevice(u8, u8, u8*, u8*, u32*) const override { return false; }
    bool rootBarWindows(u8, u32*, u32*, u64*, u64*) const override { return false; }

private:
    u32 id_;
};

// A host VFCT whose image header (at imageOffset) names bus 1, device 0,
// function 0 with that vendor and device id.
Bytes hostVfct(u16 vendor, u16 device, u32 imageOffset) {
    Bytes t = table("VFCT", 96);
    memcpy(t.data() + kVfctImageOffsetField, &imageOffset, 4);
    // An offset of 90 would end the 16-byte image header at 106, beyond the 96-byte table, so the
    // header is not written and the table merely names the bad offset. Offset 64 ends at 80 and
    // fits.
    if (imageOffset + 16 <= t.size()) {
        const u32 bus = 1;
        memcpy(t.data() + imageOffset + kVfctImageBus, &bus, 4);
        memcpy(t.data() + imageOffset + kVfctImageVendor, &vendor, 2);
        memcpy(t.data() + imageOffset + kVfctImageDeviceId, &device, 2);
    }
    t[95] = 0x5A;  // a body byte the copy keeps
    return t;
}

TEST(VacpiVfctTest, CopiedUnchangedOnlyForTheGuestsOwnAmdVideoDevice) {
    struct Case {
        const char* name;
        u16 vendor, device;
        u32 imageOffset;
        u32 guestId;  // dword 0 of the guest's 1:00.0
        bool copied;
    };
    // Each rejected case differs from an accepted one in one respect. The guest id is device << 16
    // | vendor, and it matches in the vendor and offset cases, so a match alone must not be enough
    // for the copy.
    const Case cases[] = {
        {"ATI device the guest has", 0x1002, 0x67DF, 64, 0x67DF1002, true},
        {"AMD device the guest has", 0x1022, 0x1234, 64, 0x12341022, true},
        {"another device id at that place", 0x1002, 0x67DF, 64, 0x67E01002, false},
        {"a vendor other than ATI or AMD", 0x10DE, 0x1C82, 64, 0x1C8210DE, false},
        {"no guest function there", 0x1002, 0x67DF, 64, 0xFFFFFFFF, false},
        {"image header beyond the table", 0x1002, 0x67DF, 90, 0x67DF1002, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        const Bytes vfct = hostVfct(c.vendor, c.device, c.imageOffset);
        const OneFunctionBus bus(c.guestId);
        VacpiDsdtInputs dsdt{};
        dsdt.pci = &bus;
        f.in.dsdt = &dsdt;
        f.in.hostVfct = {vfct.data(), static_cast<u32>(vfct.size())};
        // A VFCT that is not wanted is no error: the build succeeds in every case and the table is
        // just left out.
        ASSERT_EQ(vacpiBuild(&f.builder, &f.in, &f.area), 0u);
        EXPECT_EQ(f.builder.vfct != 0, c.copied);
        // The RSDT lists FADT, MADT and the copy when there is one.
        EXPECT_EQ(f.area.length(f.builder.rsdt), 36u + 4 * (c.copied ? 3 : 2));
        if (!c.copied) continue;
        EXPECT_EQ(memcmp(f.area.at(f.builder.vfct), vfct.data(), vfct.size()), 0);
        u32 third = 0;
        memcpy(&third, f.area.at(f.builder.rsdt) + 36 + 8, 4);
        EXPECT_EQ(third, f.builder.vfct);
    }
}

TEST(VacpiSmbusSsdtTest, ListedWhenTheDsdtNamedTheGuestsSmbusController) {
    // The stored table is whole: its Length, its sum and its header fields.
    u32 storedLength = 0;
    memcpy(&storedLength, kVacpiSmbusSsdt + 4, 4);
    EXPECT_EQ(storedLength, kVacpiSmbusSsdtLength);
    u8 sum = 0;
    for (u32 i = 0; i < kVacpiSmbusSsdtLength; ++i) sum = static_cast<u8>(sum + kVacpiSmbusSsdt[i]);
    EXPECT_EQ(sum, 0);
    // The OEM id takes 6 bytes at offset 10 and the OEM table id 8 bytes at 16. memcmp is needed
    // because the zero padding is part of the comparison.
    EXPECT_EQ(memcmp(kVacpiSmbusSsdt + 10, "SMBus\0SMBus\0\0\0", 14), 0);
    u32 creatorRevision = 0;
    memcpy(&creatorRevision, kVacpiSmbusSsdt + 32, 4);
    EXPECT_EQ(creatorRevision, 0x20090123u);

    struct Case {
        const char* name;
        bool wanted;
        bool controller;
        bool listed;
    };
    const Case cases[] = {
        {"wanted, with a controller", true, true, true},
        {"wanted, no controller", true, false, false},
        {"a controller nobody asked for", false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakePciView pci;
        pci.roots = {0};
        FakeFunction smbus{0, 0x1F, 0, 0, 0, 0};
        // Class 0x0C with subclass 0x05 is the PCI code of an SMBus controller. The case without
        // one keeps the function and changes its class alone, so the class must decide and not the
        // mere presence of a device.
        smbus.hostClass = c.controller ? 0x0C : 0x02;
        smbus.hostSubclass = 0x05;
        smbus.bar4 = 0xEFA1;
        pci.functions = {smbus};
        VacpiDsdtInputs dsdt{};
        dsdt.pci = &pci;
        dsdt.exchangePort = 0xFFFE;
        Fixture f;
        f.in.smbusWanted = c.wanted;
        // The real DSDT generator runs over the fake bus here, because the SSDT depends on what it
        // finds there.
        f.in.generateDsdt = vacpiGenerateDsdt;
        f.in.dsdt = &dsdt;
        ASSERT_EQ(vacpiBuild(&f.builder, &f.in, &f.area), 0u);
        // smbusFound also stays false when a controller exists but smbusWanted is off, so it does
        // not tell whether the guest has one.
        EXPECT_EQ(f.builder.smbusFound, c.wanted && c.controller);
        const u32 rsdt = f.builder.rsdt;
        ASSERT_EQ(f.area.length(rsdt), 36u + 4 * (c.listed ? 3 : 2));
        if (!c.listed) {
            EXPECT_EQ(f.builder.smbusSsdt, 0u);
            continue;
        }
        u32 third = 0;
        memcpy(&third, f.area.at(rsdt) + 36 + 8, 4);
        EXPECT_EQ(third, f.builder.smbusSsdt);
        // The stored table was shown above to add up to 0, so an identical copy needs no checksum
        // test of its own.
        EXPECT_EQ(memcmp(f.area.at(third), kVacpiSmbusSsdt, kVacpiSmbusSsdtLength), 0);
        EXPECT_EQ(f.area.sum(rsdt), 0);
    }
}

}  // namespace
