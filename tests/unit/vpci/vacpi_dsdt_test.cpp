// The generated DSDT: routing packages in PIC and APIC mode, a bridge's
// _PRT inside its device object, the battery and sleep objects the inputs
// ask for, the root _UID, the root bridge windows and the guarded bus walk.
#include "vpci/vacpi_dsdt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/unit/vpci/vacpi_fake_pci.h"
#include "vpci/aml.h"

namespace {

using Bytes = std::vector<u8>;

// Stands in for the firmware-table area. Both alloc calls return address 0, and write accepts
// bytes only inside a 32-byte window at kBlock, so a test can read back from exchange what the
// generator stored there.
class BlockAllocator : public FwtAllocator {
public:
    Bytes exchange = Bytes(32);
    u32 alloc(u64, u32) override { return 0; }
    u32 allocNvs(u64, u32) override { return 0; }
    u32 write(u32 address, const void* data, u32 size) override {
        // The sum is widened to 64 bits so an address near 4 GiB cannot wrap round and pass. A
        // write may end exactly at the window's end: 4 bytes at 0x9F01C reach 0x9F020 and are
        // accepted.
        if (address < kBlock || static_cast<u64>(address) + size > kBlock + exchange.size()) return 21;
        memcpy(exchange.data() + (address - kBlock), data, size);
        return 0;
    }
    static constexpr u32 kBlock = 0x9F000;
};

// A secondary of -1 makes a plain function, and 0 or more makes a bridge to that bus. The
// multi-function flag, host class and BAR 4 keep their defaults, so tests that need them set them
// on the result.
FakeFunction fn(u8 bus, u8 device, u8 function, u8 pin, u8 line, u8 input, int secondary = -1) {
    FakeFunction f;
    f.bus = bus;
    f.device = device;
    f.function = function;
    f.pin = pin;
    f.line = line;
    f.input = input;
    f.secondary = secondary;
    return f;
}

// The allocator lives in the result because the builder only points at it: tests read the exchange
// block after generate has returned.
struct Generated {
    u32 error = 0;
    Bytes table;
    BlockAllocator area;
};

// The inputs come by value, so setting the pci pointer here leaves the caller's host unchanged and
// reusable for the next case. A failure is handed back in error and not asserted, which lets a
// test expect one.
void generate(const FakePciView& pci, VacpiDsdtInputs dsdt, u8 maxGsi, Generated* out, bool tpm = false) {
    dsdt.pci = &pci;
    VacpiInputs in = {};
    in.dsdt = &dsdt;
    in.hostOscValid = true;
    in.tpmAssigned = tpm;
    VacpiBuilder builder = {};
    builder.inputs = &in;
    builder.allocator = &out->area;
    builder.exchangeBlock = BlockAllocator::kBlock;
    u8* table = nullptr;
    u32 length = 0;
    out->error = vacpiGenerateDsdt(&builder, maxGsi, &table, &length);
    // The bytes are copied before the generator's heap buffer is freed, so nothing in Generated
    // needs releasing. With no buffer the table stays empty, which the name exhaustion test
    // checks.
    if (table != nullptr) out->table.assign(table, table + length);
    free(table);
}

bool contains(const Bytes& hay, const Bytes& needle) {
    // An empty needle matches any non-empty table, so a case that expects something to be absent
    // must search for a real name and not for empty bytes.
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// The length comes from strlen, so the terminator is not part of the search and the text cannot
// hold a zero byte. Patterns with zeros in them go through the Bytes overload.
bool contains(const Bytes& hay, const char* text) { return contains(hay, Bytes(text, text + strlen(text))); }

// Joins a name, often led by the AML NameOp 0x08, to the encoded bytes that must follow it
// directly. Those are passed apart from the text because they often contain zeros, where strlen
// would stop.
Bytes cat(const char* name, Bytes rest) {
    Bytes out(name, name + strlen(name));
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

// The baseline that tests copy and adjust: memory ends at 2 GiB and battery support is on, but the
// battery and adapter counts are zero, so support alone must not bring out battery objects.
VacpiDsdtInputs plainHost() {
    VacpiDsdtInputs d = {};
    d.memoryTop = 0x80000000;
    d.batterySupport = true;
    d.exchangePort = 0x6F0;
    return d;
}

TEST(VacpiDsdt, RoutingEntriesTakeTheLineInPicModeAndTheInputUpToMaxGsi) {
    FakePciView pci;
    pci.roots = {0};
    pci.functions = {fn(0, 2, 0, 1, 11, 16)};
    const Bytes pr00 = cat("\x08PR00", {0x12, 0x0F, 0x01, 0x12, 0x0C, 0x04, 0x0C, 0xFF, 0xFF, 0x02, 0x00, 0x0A, 0x00,
                                        0x00, 0x0A, 0x0B});
    // Same entry as PR00 except for the last byte, 0x10, which is I/O APIC input 16. The literal
    // is split after \x08 because a hex escape would take the A of AR00 as another hex digit.
    const Bytes ar00 =
        cat("\x08"
            "AR00",
            {0x12, 0x0F, 0x01, 0x12, 0x0C, 0x04, 0x0C, 0xFF, 0xFF, 0x02, 0x00, 0x0A, 0x00, 0x00, 0x0A, 0x10});
    // Package length 2 with zero elements: the name must still be declared when its entry is
    // dropped, since _PRT returns AR00 in every case.
    const Bytes emptyAr00 =
        cat("\x08"
            "AR00",
            {0x12, 0x02, 0x00});
    // The method reads as: if PICM is nonzero return AR00, else return PR00. Length 0x16 counts
    // itself and the 21 bytes after it, and the If block's 0x0A covers PICM and the first return.
    const Bytes prt = cat("\x14\x16_PRT",
                          {0x00, 0xA0, 0x0A, 'P', 'I', 'C', 'M', 0xA4, 'A', 'R', '0', '0', 0xA4, 'P', 'R', '0', '0'});
    struct Case {
        u8 maxGsi;
        // The function sits on input 16, so a maximum of 16 is the inclusive edge that keeps the
        // APIC entry, and 15 is the first value that drops it. The PIC entry does not depend on
        // the maximum.
        bool apicEntry;
    } cases[] = {{16, true}, {23, true}, {15, false}};
    for (const Case& c : cases) {
        Generated g;
        generate(pci, plainHost(), c.maxGsi, &g);
        ASSERT_EQ(g.error, 0u);
        EXPECT_TRUE(contains(g.table, pr00)) << int(c.maxGsi);
        EXPECT_EQ(contains(g.table, ar00), c.apicEntry) << int(c.maxGsi);
        EXPECT_EQ(contains(g.table, emptyAr00), !c.apicEntry) << int(c.maxGsi);
        EXPECT_TRUE(contains(g.table, prt));
    }
}

TEST(VacpiDsdt, BridgeWithNothingToDeclareHoldsItsOwnPrtAndItsBusRoutes) {
    FakePciView pci;
    pci.roots = {0};
    // Bus 1's only function names bus 0 again: the walk must not loop.
    pci.functions = {fn(0, 1, 0, 1, 11, 16, 1), fn(1, 3, 0, 2, 10, 17, 0)};
    Generated g;
    generate(pci, plainHost(), 23, &g);
    ASSERT_EQ(g.error, 0u);
    const Bytes pr01 = cat("\x08PR01", {0x12, 0x0F, 0x01, 0x12, 0x0C, 0x04, 0x0C, 0xFF, 0xFF, 0x03, 0x00, 0x0A, 0x01,
                                        0x00, 0x0A, 0x0A});
    EXPECT_TRUE(contains(g.table, pr01));
    EXPECT_TRUE(contains(g.table, "D001"));
    EXPECT_FALSE(contains(g.table, "D002"));  // bus 1's function declares nothing
    // The bridge's _PRT returns bus 1's packages, inside D001.
    auto d001 = std::search(g.table.begin(), g.table.end(), "D001", "D001" + 4);
    const Bytes returnAr01 = {0xA4, 'A', 'R', '0', '1'};
    // Searching from the D001 name onwards, not from the table's start, rules out a return of AR01
    // that stands before the bridge's device object.
    auto ar01 = std::search(d001, g.table.end(), returnAr01.begin(), returnAr01.end());
    EXPECT_NE(ar01, g.table.end());
}

TEST(VacpiDsdt, BatteryObjectsFollowTheHostAndBatterySupport) {
    FakePciView pci;
    pci.roots = {0};
    VacpiDsdtInputs host = plainHost();
    // One battery and one adapter on the host are what call for the battery objects. The distinct
    // status values make it visible which one lands at which offset of the exchange block.
    host.batteryCount = 1;
    host.acAdapterCount = 1;
    host.hostBst[0] = 2;
    host.hostBst[1] = 1500;
    host.hostBst[2] = 40000;
    host.hostBst[3] = 12000;
    host.hostPsr = 1;
    struct Case {
        bool support;
    } cases[] = {{true}, {false}};
    for (const Case& c : cases) {
        host.batterySupport = c.support;
        Generated g;
        generate(pci, host, 23, &g);
        ASSERT_EQ(g.error, 0u);
        // The HVSM name and the _L01 event method depend on the host having a battery, not on
        // batterySupport, so they are expected in both runs.
        EXPECT_TRUE(contains(g.table, "HVSM")) << c.support;
        EXPECT_TRUE(contains(g.table, "_L01")) << c.support;
        // Requiring _HID straight after BAT0 matches the device's declaration, so a mere mention
        // of the name elsewhere would not count as the battery being present.
        EXPECT_EQ(contains(g.table, "BAT0\x08_HID"), c.support);
        EXPECT_EQ(contains(g.table, "AC__"), c.support);
        // The host values reach the exchange block either way.
        u32 bst1 = 0, psr = 0;
        // The four hostBst values fill the first 16 bytes as 32-bit words, so hostBst[1] is at
        // offset 4 and hostPsr follows at offset 16.
        memcpy(&bst1, g.area.exchange.data() + 4, 4);
        memcpy(&psr, g.area.exchange.data() + 16, 4);
        EXPECT_EQ(bst1, 1500u);
        EXPECT_EQ(psr, 1u);
    }
}

TEST(VacpiDsdt, SleepPackagesAndRegionsOnlyWhereAsked) {
    FakePciView pci;
    pci.roots = {0};
    // Package length 7 with four elements, 5, 0, 0, 0: the leading 5 is the sleep type a guest
    // writes to PM1 control for soft-off. The S4 package differs in its name and in a leading 4.
    const Bytes s5 = cat("\x08_S5_", {0x12, 0x07, 0x04, 0x0A, 0x05, 0x00, 0x00, 0x00});
    const Bytes s4 = cat("\x08_S4_", {0x12, 0x07, 0x04, 0x0A, 0x04, 0x00, 0x00, 0x00});
    // S5 is expected in both runs while S4 follows its flag, so switching hibernation off must not
    // cost the guest its way to power down.
    for (bool s4Wanted : {false, true}) {
        VacpiDsdtInputs host = plainHost();
        host.acpiS4 = s4Wanted;
        Generated g;
        generate(pci, host, 23, &g);
        ASSERT_EQ(g.error, 0u);
        EXPECT_TRUE(contains(g.table, s5));
        EXPECT_EQ(contains(g.table, s4), s4Wanted);
        // plainHost turns battery support on but counts no battery, and generate leaves the TPM
        // unassigned by default, so neither of these names may show up.
        EXPECT_FALSE(contains(g.table, "HVSM"));
        EXPECT_FALSE(contains(g.table, "TPM2"));
    }
}

TEST(VacpiDsdt, RootUidFollowsTheHostText) {
    FakePciView pci;
    pci.roots = {0};
    const Bytes uidZero = cat("\x08_UID", {0x00});
    // The text is read like a C integer: leading blanks and a sign are taken and parsing stops at
    // the first other character, so "  -1x" gives 0xFFFFFFFF. Text without digits, such as "PCI",
    // counts as 0, and 99999999999, too large for 32 bits, yields no _UID at all. Zero is encoded
    // as the single byte 0x00, other values as a DWord.
    struct Case {
        const char* text;
        Bytes uid;  // empty: no _UID
    } cases[] = {
        {"0", uidZero},
        {"2", cat("\x08_UID", {0x0C, 0x02, 0x00, 0x00, 0x00})},
        {"  -1x", cat("\x08_UID", {0x0C, 0xFF, 0xFF, 0xFF, 0xFF})},
        {"PCI", uidZero},
        {"99999999999", {}},
        {"", {}},
    };
    for (const Case& c : cases) {
        VacpiDsdtInputs host = plainHost();
        host.hostRootUid = c.text;
        Generated g;
        generate(pci, host, 23, &g);
        ASSERT_EQ(g.error, 0u);
        // Empty bytes would match any table, so absence is checked by looking for the _UID name
        // itself.
        if (c.uid.empty()) {
            EXPECT_FALSE(contains(g.table, "_UID")) << c.text;
        } else {
            EXPECT_TRUE(contains(g.table, c.uid)) << c.text;
        }
    }
}

// memcpy reads the field whatever its alignment, as descriptors are packed into the byte buffer
// without padding.
u32 at32(const u8* crs, u32 offset) {
    u32 v;
    memcpy(&v, crs + offset, 4);
    return v;
}

u64 at64(const u8* crs, u32 offset) {
    u64 v;
    memcpy(&v, crs + offset, 8);
    return v;
}

// Calls the window function directly, without generating a table, and reads the fields it patched
// into the root's resource template. In the expected values ~0 for both 64-bit limits means no
// such window, and a 32-bit maximum of 0 means the same below 4 GiB.
TEST(VacpiDsdt, RootWindowsFromMemoryTopBarsAndEcam) {
    // clang-format off
    struct Case {
        // BAR ranges widen to alignment: 0xFD000800 to 0xFEB00010 becomes 0xFD000000 to
        // 0xFEB00FFF, and 0x800100000 to 0x8002FFFFF becomes 0x800000000 to 0x8003FFFFF. ECAM
        // takes 1 MiB per bus, so last bus 0x3F gives 0x4000000, and a root of 128 buses gets
        // 0x8000000 even when the ECAM reaches bus 0xFF. With base 0xFFF00000, bus 0x80 would
        // start at 0x107F00000, beyond a 32-bit field, so nothing is declared.
        const char* what;
        u8 root;
        u32 buses;
        FakeWindows windows;
        bool haveWindows;
        u64 ecamBase;
        u8 ecamLast;
        u32 min32, max32;
        u64 min64, max64;
        u32 ecamMin, ecamLength;
    } cases[] = {
        {"root 0 without BARs: above memory", 0, 256, {}, false, 0xE0000000, 0x3F, 0x80000000, 0xFFFFFFFF, ~0ull,
         ~0ull, 0xE0000000, 0x4000000},
        {"root 0 BARs below memory top: above memory", 0, 256, {0x10000000, 0xFEBFFFFF, ~0ull, 1ull << 32}, true, 0, 0,
         0x80000000, 0xFFFFFFFF, ~0ull, ~0ull, 0, 0},
        {"root 0 BARs above memory top", 0, 128, {0xFD000800, 0xFEB00010, 0x800100000, 0x8002FFFFF}, true,
         0xE0000000, 0xFF, 0xFD000000, 0xFEB00FFF, 0x800000000, 0x8003FFFFF, 0xE0000000, 0x8000000},
        {"other root without BARs", 0x80, 128, {}, false, 0xE0000000, 0x7F, 0, 0, ~0ull, ~0ull, 0, 0},
        {"ECAM past 4 GB left out", 0x80, 128, {0xFC000000, 0xFC0FFFFF, ~0ull, 1ull << 32}, true, 0xFFF00000, 0xFF,
         0xFC000000, 0xFC0FFFFF, ~0ull, ~0ull, 0, 0},
    };
    // clang-format on
    for (const Case& c : cases) {
        FakePciView pci;
        // Without an entry in the map the fake reports no BAR windows for this root, which is a
        // different input from an entry whose range is empty.
        if (c.haveWindows) pci.windows[c.root] = c.windows;
        VacpiDsdtInputs host = plainHost();
        host.pci = &pci;
        VacpiInputs in = {};
        in.dsdt = &host;
        in.ecamBase = c.ecamBase;
        in.ecamLastBus = c.ecamLast;
        u8 crs[kVacpiRootCrsSize];
        vacpiPciRootWindows(&in, c.root, c.buses, crs);
        EXPECT_EQ(crs[kVacpiCrsBusMin], c.root) << c.what;
        // Bus counts include the root itself: root 0x80 with 128 buses ends at 0xFF, and root 0
        // with 256 buses ends there too.
        EXPECT_EQ(crs[kVacpiCrsBusMax], static_cast<u8>(c.root + c.buses - 1)) << c.what;
        EXPECT_EQ(at32(crs, kVacpiCrsWin32Min), c.min32) << c.what;
        EXPECT_EQ(at32(crs, kVacpiCrsWin32Max), c.max32) << c.what;
        // An absent window must have length 0, where the plain formula would give 1. For a window
        // up to 0xFFFFFFFF the 32-bit sum wraps to 0 and the subtraction still comes out right: 0
        // - 0x80000000 is 0x80000000.
        EXPECT_EQ(at32(crs, kVacpiCrsWin32Length), c.max32 == 0 ? 0 : c.max32 + 1 - c.min32) << c.what;
        EXPECT_EQ(at64(crs, kVacpiCrsWin64Min), c.min64) << c.what;
        EXPECT_EQ(at64(crs, kVacpiCrsWin64Max), c.max64) << c.what;
        EXPECT_EQ(at32(crs, kVacpiCrsEcamMin), c.ecamMin) << c.what;
        EXPECT_EQ(at32(crs, kVacpiCrsEcamLength), c.ecamLength) << c.what;
        // 0x79 is the tag that ends a resource template. Finding it at the same offset in each
        // case shows that absent windows are zeroed or marked in place and do not shorten the
        // template.
        EXPECT_EQ(crs[180], 0x79) << c.what;
    }
}

// One bus holds at most 32 devices of 8 functions, so running out of three-digit hex names takes
// several root buses.
TEST(VacpiDsdt, MoreDeviceObjectsThanNamesFailTheDsdt) {
    FakePciView pci;
    // 16 roots of 256 functions each: 4096 device objects, one beyond D FFF.
    for (u32 r = 0; r < 16; ++r) {
        pci.roots.push_back(r * 16);
        for (u8 d = 0; d < 32; ++d) {
            for (u8 f = 0; f < 8; ++f) {
                FakeFunction x = fn(static_cast<u8>(r * 16), d, f, 0, 0, 0);
                // Without the multi-function bit a scan looks at function 0 alone, which would
                // leave 512 objects and never exhaust the names.
                x.multi = true;
                pci.functions.push_back(x);
            }
        }
    }
    Generated g;
    generate(pci, plainHost(), 23, &g);
    // Running out of names must fail the whole generation and hand back no partial table, not
    // reuse a name or drop devices silently.
    EXPECT_EQ(g.error, kErrVacpi);
    EXPECT_TRUE(g.table.empty());
}

}  // namespace

namespace {

// Generation with the builder's SMBus wish; the builder keeps what was found.
struct SmbusRun {
    u32 error;
    Bytes table;
    bool found;
    u32 count;
};

// Separate from generate because the result of interest sits in the builder, a local that is gone
// on return: the found flag and the count are copied out here. The allocator may be local too,
// since no caller looks at the exchange block.
SmbusRun generateSmbus(const FakePciView& pci, bool wanted) {
    VacpiDsdtInputs dsdt = plainHost();
    dsdt.pci = &pci;
    VacpiInputs in = {};
    in.dsdt = &dsdt;
    BlockAllocator area;
    VacpiBuilder builder = {};
    builder.inputs = &in;
    builder.allocator = &area;
    builder.exchangeBlock = BlockAllocator::kBlock;
    builder.smbusWanted = wanted;
    u8* table = nullptr;
    u32 length = 0;
    SmbusRun run;
    run.error = vacpiGenerateDsdt(&builder, 23, &table, &length);
    if (table != nullptr) run.table.assign(table, table + length);
    free(table);
    run.found = builder.smbusFound;
    run.count = builder.smbusCount;
    return run;
}

TEST(VacpiDsdt, OnlyTheFirstSmbusControllerIsNamedAndOnlyWhenWanted) {
    FakePciView pci;
    pci.roots = {0};
    FakeFunction first = fn(0, 0x1F, 0, 0, 0, 0);
    // Class 0x0C with subclass 0x05 is the PCI code for an SMBus controller. It is set as the
    // host's class, which the generator gets through hostDevice and not from the guest's
    // configuration space.
    first.hostClass = 0x0C;
    first.hostSubclass = 0x05;
    first.bar4 = 0xEFA1;
    FakeFunction second = fn(0, 0x1E, 0, 0, 0, 0);
    second.hostClass = 0x0C;
    second.hostSubclass = 0x05;
    second.bar4 = 0xEFB1;
    // The list order is the reverse of the device order on purpose: the fake looks functions up by
    // address, so the scan and not this list decides which controller comes first.
    pci.functions = {first, second};
    // Device 0x1E is scanned first and takes the name; 0x1F is a plain
    // root-bus device after it.
    const Bytes ugly = cat("SMB0\x08_ADR",
                           {0x0C, 0x00, 0x00, 0x1E, 0x00, 0x08, 'U', 'G', 'L', 'Y', 0x0C, 0xB0, 0xEF, 0x00, 0x00});
    const Bytes plainSecond = cat("D002\x08_ADR", {0x0C, 0x00, 0x00, 0x1F, 0x00, 0x08, 'C', 'R', 'S', '_'});
    SmbusRun wanted = generateSmbus(pci, true);
    ASSERT_EQ(wanted.error, 0u);
    EXPECT_TRUE(contains(wanted.table, ugly));
    EXPECT_TRUE(contains(wanted.table, plainSecond));  // no UGLY: the root's CRS follows
    EXPECT_FALSE(contains(wanted.table, "D001"));      // SMB0 took counter 1
    EXPECT_TRUE(wanted.found);
    // The count covers both controllers although one alone gets the name, so a caller can tell
    // that there was more than one.
    EXPECT_EQ(wanted.count, 2u);
    SmbusRun unwanted = generateSmbus(pci, false);
    EXPECT_FALSE(contains(unwanted.table, "SMB0"));
    EXPECT_FALSE(contains(unwanted.table, "UGLY"));
    EXPECT_FALSE(unwanted.found);
}

TEST(VacpiDsdt, LegacyPortsCarryTheirDescriptors) {
    FakePciView pci;
    pci.roots = {0};
    // 0x0105D041 is the packed form of PNP0501. The last field says whether the guest owns the
    // port, and the flags and IRQ number choose the descriptor: IRQs up to 15 fit a 16-bit mask,
    // so IRQ 4 becomes 0x0010, while IRQ 20 needs the extended form with the number itself.
    const VacpiLegacyPort com[] = {
        {"1", nullptr, 4, 0x3F8, 0x0105D041, 1, 0, true},  // edge: IRQ descriptor without flags
        {nullptr, nullptr, 3, 0x2F8, 0x0105D041, 0x18, 0, false},
        {nullptr, "COM3", 5, 0x3E8, 0x0105D041, 0x19, 0, true},    // with flags
        {nullptr, nullptr, 20, 0x2E8, 0x0105D041, 0x0F, 2, true},  // extended
    };
    const VacpiLegacyPort lpt[] = {{nullptr, nullptr, 7, 0x378, 0x0004D041, 1, 0, true}};
    VacpiDsdtInputs host = plainHost();
    host.keyboard = true;
    host.mouse = true;
    host.mouseUid = "M1";
    host.comPorts = com;
    host.comCount = 4;
    host.lptPorts = lpt;
    host.lptCount = 1;
    Generated g;
    generate(pci, host, 23, &g);
    ASSERT_EQ(g.error, 0u);
    // Each pattern is a piece of a resource template: 0x47 opens an I/O range with minimum,
    // maximum, alignment and length, 0x22 an IRQ mask without flags, 0x23 one with flags, 0x89 an
    // extended interrupt, and 0x79 ends it. For LPT1 these take 8, 3 and 2 bytes, the buffer size
    // 0x0D. IRQ 12 of the mouse is mask 0x1000, stored as 0x00, 0x10.
    struct Case {
        const char* what;
        Bytes bytes;
        bool present;
    } cases[] = {
        {"COM1", {0x47, 0x01, 0xF8, 0x03, 0xF8, 0x03, 0x01, 0x08, 0x22, 0x10, 0x00, 0x79, 0x00}, true},
        {"COM2 not owned", {'C', 'O', 'M', '2'}, false},
        {"COM3", {0x47, 0x01, 0xE8, 0x03, 0xE8, 0x03, 0x01, 0x08, 0x23, 0x20, 0x00, 0x19, 0x79, 0x00}, true},
        {"COM4",
         {0x47, 0x01, 0xE8, 0x02, 0xE8, 0x02, 0x01, 0x08, 0x89, 0x06, 0x00, 0x0F, 0x01, 0x14, 0x00, 0x00, 0x00, 0x79,
          0x00},
         true},
        {"LPT1",
         {0x08, '_',  'U',  'I',  'D',  0x0A, 0x01, 0x08, '_',  'C',  'R',  'S',  0x11, 0x10, 0x0A,
          0x0D, 0x47, 0x01, 0x78, 0x03, 0x78, 0x03, 0x01, 0x08, 0x22, 0x80, 0x00, 0x79, 0x00},
         true},
        {"PS2K", {0x47, 0x01, 0x64, 0x00, 0x64, 0x00, 0x01, 0x01, 0x22, 0x02, 0x00, 0x79, 0x00}, true},
        {"PS2M", {0x08, '_', 'U', 'I', 'D', 0x0D, 'M', '1', 0x00}, true},
        {"PS2M IRQ 12", {0x47, 0x01, 0x64, 0x00, 0x64, 0x00, 0x01, 0x01, 0x22, 0x00, 0x10, 0x79, 0x00}, true},
    };
    for (const Case& c : cases) EXPECT_EQ(contains(g.table, c.bytes), c.present) << c.what;
}

TEST(VacpiDsdt, Tpm12SitsInTheIsaBridgeWhenAssigned) {
    FakePciView pci;
    pci.roots = {0};
    FakeFunction isa = fn(0, 0x1F, 0, 0, 0, 0);
    // Class 0x06 with subclass 0x01 marks an ISA bridge, the device object the TPM is to be
    // declared in.
    isa.hostClass = 0x06;
    isa.hostSubclass = 0x01;
    pci.functions = {isa};
    VacpiDsdtInputs host = plainHost();
    host.tpm12Base = 0xFED40000;
    host.tpm12Length = 0x5000;
    // A whole device object: 0x26 counts the 38 bytes from the length byte to the end. _HID is
    // PNP0C31 in packed form, and the 14-byte _CRS holds one fixed memory range with base
    // 0xFED40000 and length 0x5000 in little-endian order.
    const Bytes tpm = {0x5B, 0x82, 0x26, 'T',  'P',  'M',  '_',  0x08, '_',  'H',  'I',  'D',  0x0C, 0x41,
                       0xD0, 0x0C, 0x31, 0x08, '_',  'C',  'R',  'S',  0x11, 0x11, 0x0A, 0x0E, 0x86, 0x09,
                       0x00, 0x01, 0x00, 0x00, 0xD4, 0xFE, 0x00, 0x50, 0x00, 0x00, 0x79, 0x00};
    // The base and length are given in both runs, so the assignment flag alone decides whether the
    // device is declared.
    for (bool assigned : {false, true}) {
        Generated g;
        generate(pci, host, 23, &g, assigned);
        ASSERT_EQ(g.error, 0u);
        EXPECT_EQ(contains(g.table, tpm), assigned);
    }
}

}  // namespace

namespace {

TEST(VacpiDsdt, DisplayObjectsGiveAFunctionBehindABridgeItsDevice) {
    FakePciView pci;
    pci.roots = {0};
    FakeFunction multi = fn(1, 0, 0, 1, 10, 17);
    // Function 1 of the same device is reached only because function 0 carries the multi-function
    // bit.
    multi.multi = true;
    pci.functions = {fn(0, 1, 0, 1, 11, 16, 1), multi, fn(1, 0, 1, 2, 10, 17)};
    const u32 dod[] = {0x80010100};
    const VacpiDisplayDevice display = {1, 0, 0, 1, dod, 0, nullptr};
    const u8 data[] = {1, 2};
    const VacpiDisplayDsm dsm = {1, 0, 1, sizeof(data), data, 5};
    struct Case {
        const char* what;
        bool withDisplay, withDsm;
        // Behind a bridge a function gets an object only if it has something to declare, and names
        // are handed out in scan order. So D002 is function 0 with a display but function 1 with
        // the _DSM alone, and D003 needs both.
        bool d002, d003;
    } cases[] = {{"neither", false, false, false, false},
                 {"display on function 0", true, false, true, false},
                 {"_DSM on function 1", false, true, true, false},
                 {"both", true, true, true, true}};
    for (const Case& c : cases) {
        VacpiDsdtInputs host = plainHost();
        host.displays = c.withDisplay ? &display : nullptr;
        host.displayCount = c.withDisplay ? 1 : 0;
        host.displayDsm = c.withDsm ? &dsm : nullptr;
        Generated g;
        generate(pci, host, 23, &g);
        ASSERT_EQ(g.error, 0u) << c.what;
        // Device objects behind the bridge D001 take the names from D002 on.
        EXPECT_EQ(contains(g.table, "_DOD"), c.withDisplay) << c.what;
        EXPECT_EQ(contains(g.table, "BCMP"), c.withDsm) << c.what;
        EXPECT_EQ(contains(g.table, "D002"), c.d002) << c.what;
        EXPECT_EQ(contains(g.table, "D003"), c.d003) << c.what;
        // Address 0x00000001 is device 0, function 1. It tells apart the two cases that both
        // produce a D002: this address may appear only when the _DSM asks for that function.
        const Bytes adr1 = {0x08, '_', 'A', 'D', 'R', 0x0C, 0x01, 0x00, 0x00, 0x00};
        EXPECT_EQ(contains(g.table, adr1), c.withDsm) << c.what;
    }
}

}  // namespace

namespace {

TEST(VacpiDsdt, BoardDevicesDeclareOnlyWhatTheOsOwns) {
    FakePciView pci;
    pci.roots = {0};
    const VacpiIoRange rtc[] = {{0x70, 2, true}, {0x72, 2, false}};
    const VacpiIoRange ec[] = {{0x62, 1, true}, {0x66, 1, true}};
    const VacpiIoRange none[] = {{0x80, 1, false}};
    // The three devices cover a mix of owned and unowned ranges, everything owned, and nothing
    // owned. The second range of the first device and all resources of the third must stay out of
    // the table.
    const VacpiBoardDevice boards[] = {
        {"PNP0B00", 2, rtc, true, true, 8, kVacpiIrqEdge},
        {"PNP0C09", 2, ec, true, true, 9, kVacpiIrqEdge | kVacpiIrqActiveLow | kVacpiIrqShared},
        {"PNP0C02", 1, none, true, false, 5, kVacpiIrqEdge},
    };
    VacpiDsdtInputs host = plainHost();
    host.boardDevices = boards;
    host.boardCount = 3;
    Generated g;
    generate(pci, host, 23, &g);
    ASSERT_EQ(g.error, 0u);
    // Buffer sizes follow from the owned parts: one range, a plain IRQ and the end tag are 8 + 3 +
    // 2 = 0x0D, and two ranges with an IRQ that has flags are 8 + 8 + 4 + 2 = 0x16. Edge,
    // active-low and shared combine to flag byte 0x19, while edge alone is the default and needs
    // no byte.
    struct Case {
        const char* what;
        Bytes bytes;
        bool present;
    } cases[] = {
        {"BUR0 owned range and edge IRQ",
         {0x0A, 0x0D, 0x47, 0x01, 0x70, 0x00, 0x70, 0x00, 0x01, 0x02, 0x22, 0x00, 0x01, 0x79, 0x00},
         true},
        {"BUR1 two ranges and IRQ flags",
         {0x0A, 0x16, 0x47, 0x01, 0x62, 0x00, 0x62, 0x00, 0x01, 0x01, 0x47, 0x01,
          0x66, 0x00, 0x66, 0x00, 0x01, 0x01, 0x23, 0x00, 0x02, 0x19, 0x79, 0x00},
         true},
        {"BUR2 no _CRS", cat("PNP0C02", {0x00, 0x08, '_', 'C', 'R', 'S'}), false},
    };
    for (const Case& c : cases) EXPECT_EQ(contains(g.table, c.bytes), c.present) << c.what;
    // A device with nothing owned loses its _CRS but keeps its object.
    EXPECT_TRUE(contains(g.table, "BUR2"));
}

}  // namespace
