// The I/O APICs against register models behind the simulated machine's MMIO
// hooks: the set-up and its list, the guest records, pin programming with
// the firmware's and the configuration's modes, the stuck-level test, the
// pin operations, the IRQ groups and the shared lock word.
#include "cpu/ioapic.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/registry.h"
#include "cpu/apic.h"
#include "cpu/interrupts.h"
#include "cpu/irq_owners.h"
#include "firmware/acpi_madt.h"
#include "firmware/checksum.h"
#include "firmware/mp_tables.h"
#include "kernel/cpu.h"
#include "kernel/lock.h"
#include "kernel/msr.h"
#include "memory/memmap.h"
#include "tests/unit/cpu/apic_model.h"
#include "tests/unit/kernel/log_capture.h"
#include "tests/unit/memory/mem_fixture.h"

namespace {

// Differs from 0, so code that assumes CPU 0 instead of reading the APIC ID shows up in the
// registry value and in the lock word.
constexpr u32 kBootCpu = 3;
// What the APIC base register holds on a boot processor with its local APIC enabled at the usual
// address.
constexpr u64 kEnabledBsp = 0xFEE00000ull | kApicBaseEnable | kApicBaseBsp;
constexpr u8 kVector = 0x80;

ErrRecord lastError() {
    ErrRecord r{};
    errCopyLast(&r);
    return r;
}

// What the fake firmware answers.
struct FakeFirmware {
    std::vector<u8> list;  // an I/O APIC list as ACPI builds it; empty: none
    bool haveList = false;
    // None of the tested pins has GSI 255, so by default no pin is taken for the SCI. The all-ones
    // GSIs below switch off the override and the COM port answer in the same way.
    u8 sci = 255;
    bool imcr = false;
    u32 overrideGsi = 0xFFFFFFFF;
    bool overrideLow = false, overrideLevel = false;
    u32 comGsi = 0xFFFFFFFF;
    IoApicIrqResource com = {IoApicIrqResourceKind::None, 0};
};
FakeFirmware fake;

// Hands out the vector's own memory, so whatever the set-up fills in can be read back from
// fake.list. Assigning the list again makes earlier pointers invalid.
IoApicTable* fakeList() { return fake.haveList ? reinterpret_cast<IoApicTable*>(fake.list.data()) : nullptr; }
// For any other GSI the outputs are left alone, so the caller's defaults must already be in place.
bool fakeOverride(u32 gsi, bool* activeLow, bool* level) {
    if (gsi != fake.overrideGsi) return false;
    *activeLow = fake.overrideLow;
    *level = fake.overrideLevel;
    return true;
}
u8 fakeSci() { return fake.sci; }
bool fakeImcr() { return fake.imcr; }
IoApicIrqResource fakeCom(u32 gsi) {
    return gsi == fake.comGsi ? fake.com : IoApicIrqResource{IoApicIrqResourceKind::None, 0};
}

// Lays out a header and its records as one block. The tests leave version and input count at 0 in
// each record, since the set-up is to read them from the hardware.
void setList(std::initializer_list<IoApicListRecord> records) {
    fake.list.assign(sizeof(IoApicList) + records.size() * sizeof(IoApicListRecord), 0);
    auto* header = reinterpret_cast<IoApicList*>(fake.list.data());
    header->count = static_cast<u8>(records.size());
    u32 i = 0;
    for (const IoApicListRecord& r : records) header->records[i++] = r;
    fake.haveList = true;
}

// The destination is the top byte of the 64-bit entry, so 0x0F00000000010035 gives 0x0F.
u8 destOf(u64 pin) { return static_cast<u8>(pin >> kIoApicPinDestShift); }

class IoApicTest : public ::testing::Test {
protected:
    LocalApicModel lapic;
    // Held by pointer so that a model keeps its address when the vector grows. Tests keep the
    // references returned by addIoApic, and the simulator's hooks may refer to the model too.
    std::vector<std::unique_ptr<IoApicModel>> ioapics;

    // Some tests call this again for each of their cases, so it has to rebuild everything:
    // registry, firmware answers, local APIC registers and the list of I/O APICs. Anything a case
    // arranges must come after it.
    void SetUp() override {
        resetApicTestState();
        ASSERT_TRUE(regCreate());
        fake = FakeFirmware();
        ioApicSetFirmware({fakeList, fakeOverride, fakeSci, fakeImcr, fakeCom});
        lapic = LocalApicModel();
        // Attached only after the model was replaced by a new one, so registers and hooks start
        // out together. The register values below would be lost if they were set before that.
        lapic.attach();
        lapic.regs[kApicRegVersion] = 5u << kApicVersionMaxLvtShift;
        lapic.regs[kApicRegId] = kBootCpu << kApicIdShift;
        // Reports a family 6 CPU with MSRs and a local APIC, which together with the enabled base
        // register lets apicDetect succeed.
        sim().setCpuid(1, 0, CpuidRegs{6u << 8, 0, 0, kCpuid1EdxMsr | kCpuid1EdxApic});
        sim().setMsr(kMsrApicBase, kEnabledBsp);
        ioapics.clear();
    }
    // Called by the looping tests as well, so state is dropped between cases and not only between
    // tests.
    void TearDown() override {
        ioApicResetState();
        apicResetState();
        intResetState();
        regRelease();
        memReset();
    }

public:
    // Must run before setUp(), which reads the version and the pins. It is public because a case's
    // lambda calls it through an IoApicTest reference, which protected access from a derived test
    // class would not allow.
    IoApicModel& addIoApic(u64 base = kIoApicDefaultBase, u32 pins = 24, u32 version = 0x20) {
        ioapics.push_back(std::make_unique<IoApicModel>(base, pins, version));
        ioapics.back()->attach();
        return *ioapics.back();
    }

protected:
    // Local APIC and I/O APICs up, an owner table, I/O APIC mode.
    void setUp() {
        // The order matters: detection comes before set-up, and the set-up yields the input count
        // that sizes the owner table. A failed assertion leaves only this helper, not the calling
        // test.
        ASSERT_EQ(apicDetect(), 0u);
        ASSERT_EQ(apicSetup(), 0u);
        irqSetCount(ioApicGetInputCount());
        ASSERT_EQ(irqCreateOwnerTable(), 0u);
        intSetIoApicMode(true);
        // Forgets the writes made during the set-up, so that a test counts only those of the
        // operation it checks.
        for (auto& m : ioapics) {
            m->regWrites.clear();
            m->eoiWrites.clear();
        }
    }

    IoApicModel& pins() { return *ioapics.front(); }
};

// ---- set-up ----

TEST_F(IoApicTest, WithoutAcpiOneIoApicAtTheDefaultBase) {
    IoApicModel& m = addIoApic();
    m.id = 2;
    // Placed in the hardware before the set-up, to show that existing entries are read into the
    // software copy and not replaced by defaults.
    m.pins[5] = 0x0F00000000010035ull;
    m.pins[6] = 0x0000000000000700ull;
    setUp();

    EXPECT_EQ(ioApicGetCount(), 1u);
    EXPECT_EQ(ioApicGetInputCount(), 24u);
    const IoApicEntry& e = ioApicGetTable()->records[0];
    EXPECT_EQ(e.gsiBase, 0);
    EXPECT_EQ(e.version, 0x20);
    EXPECT_EQ(e.inputs, 24);
    EXPECT_EQ(e.id, 2);
    EXPECT_EQ(e.address, kIoApicDefaultBase);
    EXPECT_EQ(ioApicGetTable()->totalInputs, 24);

    u8 guest[16] = {};
    // The published table has six bytes for each I/O APIC. Here they are the address 0xFEC00000 in
    // little-endian order, followed by 24 and 0.
    EXPECT_EQ(regReadBinary("/_APIC", "_APIC_table", guest, sizeof(guest)), 6u);
    const u8 expected[6] = {0x00, 0x00, 0xC0, 0xFE, 24, 0};
    EXPECT_EQ(std::memcmp(guest, expected, 6), 0);
    u32 value = 0;
    EXPECT_EQ(regReadDword("/_APIC", "_BP", &value), 4u);
    EXPECT_EQ(value, kBootCpu);
    EXPECT_EQ(regReadDword("/_APIC", "_lock", &value), 4u);
    EXPECT_EQ(value, kLockFree);

    EXPECT_EQ(ioApicGetPin(5), 0x0F00000000010035ull) << "the copy of every pin is read";
    EXPECT_EQ(ioApicGetPin(6), 0x700ull);
    // The register page must be marked as the hypervisor's in the memory map, so that it isn't
    // handed out as ordinary memory.
    MemRange* page = nodeAt(kIoApicDefaultBase);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->type, kMemTypeHypervisor);
    EXPECT_TRUE(sim().portWrites(kImcrIndexPort).empty()) << "no IMCR without the MP table's flag";

    // A second set-up is refused with detail 5 rather than building the table again over the one
    // in use.
    EXPECT_EQ(apicSetup(), kErrApicInit);
    EXPECT_EQ(lastError().detail[0], 5u);
}

TEST_F(IoApicTest, ImcrRoutesThe8259ThroughTheApic) {
    addIoApic();
    fake.imcr = true;
    setUp();
    std::vector<SimPortAccess> index = sim().portWrites(kImcrIndexPort), data = sim().portWrites(kImcrDataPort);
    ASSERT_EQ(index.size(), 1u);
    ASSERT_EQ(data.size(), 1u);
    // 0x70 selects the IMCR through the index port, and the 1 on the data port sends the 8259's
    // signals through the APIC. One write to each port is expected.
    EXPECT_EQ(index[0].value, 0x70u);
    EXPECT_EQ(data[0].value, 0x01u);
}

// Without an installed answer the IMCR flag is read from the firmware's MP
// floating pointer (feature byte 2).
TEST_F(IoApicTest, ImcrFollowsTheMpFloatingPointer) {
    constexpr u64 kFp = 0xF5000;
    constexpr u32 kTable = 0xF6000;
    struct Case {
        const char* name;
        bool floatingPointer;
        u8 feature2;
        bool switched;
    } const cases[] = {
        {"IMCR present", true, 0x80, true},
        {"virtual wire only", true, 0x00, false},
        {"no MP table", false, 0x80, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the simulated memory as well, so a floating pointer written for one case can't be
        // found by the next.
        sim().reset();  // no floating pointer left by another test
        SetUp();
        ioApicResetState();
        // The null entry makes the I/O APIC code look at the MP tables itself. The other answers
        // stay faked, so only the source of the IMCR flag changes.
        ioApicSetFirmware({fakeList, fakeOverride, fakeSci, nullptr, fakeCom});
        // Drops what an earlier search found; the next lookup must scan the memory as this case
        // has prepared it.
        mptReset();
        if (c.floatingPointer) {
            std::vector<u8> buffer(64);
            MpTable table;
            mptInitTable(&table, buffer.data(), static_cast<u32>(buffer.size()));
            // Only the header of the empty table is copied, as there are no entries behind it.
            sim().writeBytes(kTable, buffer.data(), sizeof(MpTableHeader));
            MpFloatingPointer fp = {};
            fp.signature = kMpFloatSignature;
            fp.tableAddress = kTable;
            // Counted in units of 16 bytes, so 1 covers the whole structure.
            fp.length = 1;
            fp.revision = 4;
            fp.features[kMpImcrFeatureByte] = c.feature2;
            // Makes the bytes of the structure add up to 0 modulo 256. The field is still 0 while
            // the sum is taken: a sum of 0xA3 would give 0x5D. Any field changed after this line
            // would spoil it.
            fp.checksum = static_cast<u8>(0u - checksum8Bytes(&fp, sizeof(fp)));
            sim().writeBytes(kFp, &fp, sizeof(fp));
        }
        addIoApic();
        sim().clearPortLog();
        setUp();
        std::vector<SimPortAccess> index = sim().portWrites(kImcrIndexPort), data = sim().portWrites(kImcrDataPort);
        if (!c.switched) {
            EXPECT_TRUE(index.empty());
            EXPECT_TRUE(data.empty());
        } else {
            ASSERT_EQ(index.size(), 1u);
            ASSERT_EQ(data.size(), 1u);
            EXPECT_EQ(index[0].value, kImcrSelect);
            EXPECT_EQ(data[0].value, kImcrApic);
        }
    }
    // The parsed tables are global, so the last case's findings are dropped before other tests
    // run.
    mptReset();
}

TEST_F(IoApicTest, AcpiListIsCompletedAndCutAtAnUnusableIoApic) {
    struct Model {
        u64 base;
        u32 pins;
    };
    // An entry is usable only if its pins stay within the limits. 241 pins mean a maximum entry of
    // 240, which is refused, and the valid I/O APIC listed after it goes too. A base of 240 with
    // 24 pins would reach GSI 263, beyond the range.
    struct Case {
        const char* name;
        std::vector<Model> models;
        std::vector<IoApicListRecord> list;
        u32 kept, total;
        bool recordsError;
    } cases[] = {
        {"two",
         {{0xFEC00000, 24}, {0xFEC01000, 16}},
         {{0, 0, 0, 1, 0xFEC00000}, {24, 0, 0, 2, 0xFEC01000}},
         2,
         40,
         false},
        {"maximum entry 240 drops it and all after",
         {{0xFEC00000, 24}, {0xFEC01000, 241}, {0xFEC02000, 8}},
         {{0, 0, 0, 1, 0xFEC00000}, {24, 0, 0, 2, 0xFEC01000}, {64, 0, 0, 3, 0xFEC02000}},
         1,
         24,
         true},
        {"inputs reaching GSI 255",
         {{0xFEC00000, 24}, {0xFEC01000, 24}},
         {{0, 0, 0, 1, 0xFEC00000}, {240, 0, 0, 2, 0xFEC01000}},
         1,
         24,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        for (const Model& m : c.models) addIoApic(m.base, m.pins);
        // Filled after SetUp, which resets the fake firmware. The header pointer refers to this
        // same block, so the checks below read what the set-up wrote into it.
        fake.list.assign(sizeof(IoApicList) + c.list.size() * sizeof(IoApicListRecord), 0);
        auto* header = reinterpret_cast<IoApicList*>(fake.list.data());
        header->count = static_cast<u8>(c.list.size());
        for (size_t i = 0; i < c.list.size(); ++i) header->records[i] = c.list[i];
        fake.haveList = true;
        setUp();

        EXPECT_EQ(ioApicGetCount(), c.kept);
        EXPECT_EQ(ioApicGetInputCount(), c.total);
        EXPECT_EQ(header->count, c.kept) << "ACPI's list is completed in place";
        EXPECT_EQ(header->totalInputs, c.total);
        EXPECT_EQ(header->records[0].version, 0x20);
        EXPECT_EQ(header->records[0].inputs, 24);
        EXPECT_EQ(errInHistory(kErrApicInit) != 0, c.recordsError);
        EXPECT_EQ(regGetValueSize("/_APIC", "_APIC_table"), 6 * c.kept);
        // The lookup must return the very record in the table, not a copy. The total is the first
        // GSI that no kept I/O APIC covers, so asking for it gives null.
        for (u32 i = 0; i < c.kept; ++i) EXPECT_EQ(ioApicFindByGsi(c.list[i].gsiBase), &ioApicGetTable()->records[i]);
        EXPECT_EQ(ioApicFindByGsi(c.total), nullptr);
        TearDown();
    }
}

TEST_F(IoApicTest, SetUpFailures) {
    struct Case {
        const char* name;
        std::function<void(IoApicTest&)> arrange;
        u32 inner;  // the detail recorded before the final error 37 detail 9
    } cases[] = {
        {"an empty list", [](IoApicTest&) { setList({}); }, 2},
        {"more than 240 pins without a list", [](IoApicTest& t) { t.addIoApic(kIoApicDefaultBase, 241); }, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        c.arrange(*this);
        ASSERT_EQ(apicDetect(), 0u);
        EXPECT_EQ(apicSetup(), kErrApicInit);
        // Whatever went wrong with the I/O APICs, the last error is the general one with detail 9,
        // and no inputs may be left counted.
        EXPECT_EQ(lastError().detail[0], 9u);
        EXPECT_EQ(ioApicGetInputCount(), 0u);
        TearDown();
    }
    SetUp();
    addIoApic();
    // Spoils the local APIC instead of the I/O APIC. That failure is reported with detail 8, which
    // keeps the two stages apart.
    lapic.regs[kApicRegVersion] = 0xFF0000;
    ASSERT_EQ(apicDetect(), 0u);
    EXPECT_EQ(apicSetup(), kErrApicInit);
    EXPECT_EQ(lastError().detail[0], 8u) << "local APIC set-up failed";
}

// ---- programming a pin ----

TEST_F(IoApicTest, PinModesFromFirmwareDevicesAndConfiguration) {
    // The sources are ranked. A pin starts as active high and edge; the MADT, a PCI device or a
    // COM port's descriptor can change that, and the /IRQ keys win over a device's modes. A single
    // key changes only its own half, and only configured pins are logged.
    struct Case {
        const char* name;
        u32 gsi;
        std::function<void()> arrange;
        bool activeLow, level;
        const char* logLine;  // expected on the serial log, or nullptr for none
    } cases[] = {
        {"default: active high, edge", 4, [] {}, false, false, nullptr},
        {"MADT override", 9, [] { fake = {{}, false, 255, false, 9, true, true}; }, true, true, nullptr},
        {"the SCI's override is ignored", 9, [] { fake = {{}, false, 9, false, 9, true, true}; }, false, false,
         nullptr},
        {"a PCI device's pin", 16, [] { ioApicMarkPinUsed(16, 0); }, true, true, nullptr},
        {"COM port, small descriptor, edge high", 4,
         [] {
             fake.comGsi = 4;
             // Bit 0 of a small descriptor's flags stands for edge and active high. In the next
             // case 0x08 is bit 3, level and active low.
             fake.com = {IoApicIrqResourceKind::Small, 0x01};
         },
         false, false, nullptr},
        {"COM port, small descriptor, level low", 4,
         [] {
             fake.comGsi = 4;
             fake.com = {IoApicIrqResourceKind::Small, 0x08};
         },
         true, true, nullptr},
        {"COM port, extended descriptor, edge low", 4,
         [] {
             fake.comGsi = 4;
             // The extended form has separate bits: 0x02 for edge and 0x04 for active low, so 0x06
             // sets both.
             fake.com = {IoApicIrqResourceKind::Extended, 0x06};
         },
         true, false, nullptr},
        {"COM port, another descriptor: level", 4,
         [] {
             fake.comGsi = 4;
             // For an unknown kind the flags are ignored: even 0xFF yields level with the default
             // polarity.
             fake.com = {IoApicIrqResourceKind::Other, 0xFF};
         },
         false, true, nullptr},
        {"/IRQ/05 polarity only", 5, [] { regWriteDword("/IRQ/05", "polarity", 1); }, true, false,
         "Setting IRQ  5 to  low-active  edge-triggered"},
        {"/IRQ/05 trigger only", 5, [] { regWriteDword("/IRQ/05", "trigger_mode", 1); }, false, true,
         "Setting IRQ  5 to high-active level-triggered"},
        {"/IRQ/16 overrides a device", 16,
         [] {
             ioApicMarkPinUsed(16, 0);
             // A key holding 0 is a real setting and not the same as a missing key. It turns the
             // device's low and level back into high and edge.
             regWriteDword("/IRQ/16", "polarity", 0);
             regWriteDword("/IRQ/16", "trigger_mode", 0);
         },
         false, false, "Setting IRQ 16 to high-active  edge-triggered"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        IoApicModel& m = addIoApic();
        // Firmware leftovers the programming must not keep.
        m.pins[c.gsi] = 0xAB00000000000000ull | 0x00FF000000000000ull | kIoApicPinLogical | 0x300 | 0x44;
        // Follows the leftovers, so they are in the software copy as well and the programming has
        // to clear them in both places.
        setUp();
        irqSetOwner(c.gsi, 1);
        // Runs after the set-up and before the programming, because marking a pin needs the table
        // and the /IRQ keys are read when the pin is programmed.
        c.arrange();
        sim().clearPortLog();
        ioApicProgramIrq(c.gsi, kVector);

        // Owner 1 becomes the destination in the top byte, so the default case expects
        // 0x0100000000010080: masked, vector 0x80, fixed delivery and no leftovers.
        u64 expected = kIoApicPinMasked | kVector | static_cast<u64>(1) << kIoApicPinDestShift;
        if (c.activeLow) expected |= kIoApicPinActiveLow;
        if (c.level) expected |= kIoApicPinLevel;
        EXPECT_EQ(ioApicGetPin(c.gsi), expected);
        EXPECT_EQ(m.pins[c.gsi], expected) << "the hardware has the copy";
        std::string log = serialText();
        if (c.logLine != nullptr) {
            EXPECT_NE(log.find(c.logLine), std::string::npos) << log;
        } else {
            EXPECT_EQ(log.find("Setting IRQ"), std::string::npos) << log;
        }
        TearDown();
    }
}

TEST_F(IoApicTest, Irqs0And2KeepTheirDeliveryModeAndUnownedPinsGoNowhere) {
    IoApicModel& m = addIoApic();
    m.pins[0] = 0x700 | kIoApicPinMasked;  // ExtINT
    setUp();
    ioApicProgramIrq(0, kVector);
    // The ExtINT bits (0x700) survive on IRQ 0, where other pins have their delivery mode cleared.
    // With no owner, the destination is 0xFF.
    EXPECT_EQ(ioApicGetPin(0), 0xFF00000000000000ull | kIoApicPinMasked | 0x700 | kVector);
    ioApicProgramIrq(24, kVector);  // beyond the inputs: nothing
    // Pin 24 would have its low half at offset 48, two registers for each pin. No write there
    // means the range check came first.
    EXPECT_EQ(m.writesOf(kIoApicRegRedirection + 48), 0u);
}

TEST_F(IoApicTest, ConfigurationKeysOnlyBelowGsi100) {
    // With 120 pins both GSI 99 and GSI 100 exist, so the difference below comes from the limit on
    // the keys and not from a missing pin.
    addIoApic(kIoApicDefaultBase, 120);
    setUp();
    regWriteDword("/IRQ/99", "polarity", 1);
    regWriteDword("/IRQ/100", "polarity", 1);
    ioApicProgramIrq(99, kVector);
    ioApicProgramIrq(100, kVector);
    EXPECT_NE(ioApicGetPin(99) & kIoApicPinActiveLow, 0u);
    EXPECT_EQ(ioApicGetPin(100) & kIoApicPinActiveLow, 0u);
}

TEST_F(IoApicTest, LevelPinsAreTestedForAStuckRemoteIrr) {
    // The test acknowledges the pin until its remote IRR goes away. A line cleared by the third
    // EOI passes; one still set after the fourth counts as stuck and loses its owner. Version 0x11
    // has no EOI register, so such a pin is left as it is.
    struct Case {
        const char* name;
        u32 version;
        u32 assertedEois;  // 0: the line stays idle
        u32 testEois;      // EOIs with the test vector
        bool keepsOwner;
    } cases[] = {
        {"idle line passes", 0x20, 0, 0, true},
        {"cleared by the first EOI", 0x20, 1, 1, true},
        {"cleared by the third EOI", 0x20, 3, 3, true},
        {"permanently triggered", 0x20, IoApicModel::kNever, 4, false},
        {"no EOI register: no verdict", 0x11, IoApicModel::kNever, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        IoApicModel& m = addIoApic(kIoApicDefaultBase, 24, c.version);
        setUp();
        // Marking the pin as a PCI device's makes it level-triggered, and only level pins go
        // through the stuck-line test.
        ioApicMarkPinUsed(10, 0);
        irqSetOwner(10, 1);
        m.asserted[10] = c.assertedEois;
        // The test has to let interrupts in for a moment. Starting with them off shows that the
        // caller's state is put back.
        sim().flags &= ~kFlagsIf;
        sim().clearPortLog();
        ioApicProgramIrq(10, kVector);

        EXPECT_EQ(m.eoisOf(kIoApicTestVector), c.testEois);
        EXPECT_EQ(irqGetOwner(10), c.keepsOwner ? 1 : kIrqNoOwner);
        EXPECT_NE(m.pins[10] & kIoApicPinMasked, 0u) << "left masked";
        EXPECT_EQ(m.pins[10] & 0xFF, kVector);
        // The owner may be gone by now, but the pin keeps destination 1, because the owner was
        // read before the test took it away.
        EXPECT_EQ(destOf(m.pins[10]), 1) << "the destination read before the test";
        EXPECT_EQ(intChainLength(kIoApicTestVector), 0u) << "test handler removed";
        EXPECT_EQ(sim().flags & kFlagsIf, 0u) << "interrupts off again";
        std::string log = serialText();
        // The message has to name the IRQ, the modes in use and the consequence. A pin that keeps
        // its owner must not produce it.
        bool reported = log.find("I/O APIC IRQ 10 assigned to /OS/") != std::string::npos &&
                        log.find("is permanently triggered (level, low).") != std::string::npos &&
                        log.find("Please check hardware, firmware, IRQ configuration (trigger mode / polarity).") !=
                            std::string::npos &&
                        log.find("Disabling IRQ.") != std::string::npos;
        EXPECT_EQ(reported, !c.keepsOwner) << log;
        TearDown();
    }
}

TEST_F(IoApicTest, ProgrammingFirstClearsAPendingRemoteIrr) {
    IoApicModel& m = addIoApic();
    setUp();
    m.pins[7] = 0x37;  // unmasked, edge, left over by the firmware
    m.setRemoteIrr(7, 1);
    ioApicProgramIrq(7, kVector);
    // The EOI must carry the vector the pin had before, 0x37. One sent with the new vector 0x80
    // would match nothing and leave the remote IRR set.
    EXPECT_EQ(m.eoiWrites, std::vector<u32>{0x37});
    EXPECT_EQ(m.pins[7] & kIoApicPinRemoteIrr, 0u);
}

// ---- pin operations ----

TEST_F(IoApicTest, EnablingAnswersThePreviousStateAndMovesTheDestinationOnlyWhenNeeded) {
    IoApicModel& m = addIoApic();
    setUp();
    ioApicProgramIrq(5, kVector);
    // Each pin takes two registers from 0x10 on, the low half first, so the destination half of
    // pin 5 is register 0x10 + 10 + 1 = 0x1B.
    const u32 high = kIoApicRegRedirection + 2 * 5 + 1;
    m.regWrites.clear();

    // Each call answers whether the pin was enabled before it. The four calls on pin 5 give false,
    // true, true, false: enabled, enabled again, disabled, disabled again.
    EXPECT_FALSE(ioApicEnablePin(5, kBootCpu, 4, true));
    EXPECT_EQ(m.writesOf(high), 1u);
    EXPECT_EQ(m.pins[5] & kIoApicPinMasked, 0u);
    EXPECT_EQ(destOf(m.pins[5]), 4);
    EXPECT_TRUE(ioApicEnablePin(5, kBootCpu, 4, true));
    EXPECT_EQ(m.writesOf(high), 1u) << "same destination: high half untouched";
    EXPECT_TRUE(ioApicEnablePin(5, kBootCpu, 4, false));
    EXPECT_NE(m.pins[5] & kIoApicPinMasked, 0u);
    EXPECT_FALSE(ioApicEnablePin(5, kBootCpu, 4, false));

    EXPECT_TRUE(ioApicSetDest(5, kBootCpu, 9));
    EXPECT_EQ(destOf(m.pins[5]), 9);
    // Beyond the 24 inputs both operations answer false, which for ioApicEnablePin looks the same
    // as a pin that was masked.
    EXPECT_FALSE(ioApicSetDest(24, kBootCpu, 9));
    EXPECT_FALSE(ioApicEnablePin(200, kBootCpu, 1, true));

    ioApicSetPinMode(5, kBootCpu, true, true);
    EXPECT_EQ(m.pins[5] & (kIoApicPinActiveLow | kIoApicPinLevel), kIoApicPinActiveLow | kIoApicPinLevel);
    EXPECT_TRUE(ioApicIsPinLevel(5));
}

TEST_F(IoApicTest, TriggerChangesOnlyForTheOwnerAndNeverForTheSci) {
    IoApicModel& m = addIoApic();
    fake.sci = 9;
    setUp();
    irqSetOwner(9, 2);
    irqSetOwner(11, 2);
    ioApicProgramIrq(9, kVector);
    ioApicProgramIrq(11, kVector);
    m.regWrites.clear();

    // Here the owner is right and the change would be real, so only the rule for the SCI can stop
    // it.
    ioApicSetPinTrigger(9, kBootCpu, 2, true);
    EXPECT_FALSE(ioApicIsPinLevel(9)) << "SCI";
    ioApicSetPinTrigger(11, kBootCpu, 1, true);
    EXPECT_FALSE(ioApicIsPinLevel(11)) << "not the owner";
    ioApicSetPinTrigger(11, kBootCpu, 2, false);
    EXPECT_TRUE(m.regWrites.empty()) << "no change, no write";
    ioApicSetPinTrigger(11, kBootCpu, 2, true);
    EXPECT_TRUE(ioApicIsPinLevel(11));
    EXPECT_NE(m.pins[11] & kIoApicPinLevel, 0u);
    // The trigger bit is in the low half, so changing it takes one register write and leaves the
    // destination alone.
    EXPECT_EQ(m.regWrites.size(), 1u);
}

TEST_F(IoApicTest, UnrouteAllProgramsEveryPinMaskedOnVector255) {
    IoApicModel& m = addIoApic();
    setUp();
    irqSetOwner(3, 6);
    // Changes only the model, behind the back of the software copy. The pins can end up masked
    // only if the routine really writes each one.
    for (u64& p : m.pins) p = 0;  // everything unmasked by the firmware
    EXPECT_EQ(irqUnrouteAll(), 0u);
    for (u32 g = 0; g < 24; ++g) {
        SCOPED_TRACE(g);
        EXPECT_EQ(m.pins[g] & (kIoApicPinMasked | 0xFF), kIoApicPinMasked | 0xFF);
        // The owner still decides the destination: pin 3 points to 6, and the pins without an
        // owner get 255.
        EXPECT_EQ(destOf(m.pins[g]), g == 3 ? 6 : 255);
    }
    // Opens all pins again, so that apicMaskAll has something to do and the check after it can't
    // pass on the masks left from above.
    for (u32 g = 0; g < 24; ++g) ioApicEnablePin(g, kBootCpu, 1, true);
    apicMaskAll();
    for (u32 g = 0; g < 24; ++g) EXPECT_NE(m.pins[g] & kIoApicPinMasked, 0u) << g;
}

TEST_F(IoApicTest, VectorRecordsDriveThePins) {
    IoApicModel& m = addIoApic();
    setUp();
    ioApicProgramIrq(12, kVector);
    // The vector's record takes the I/O APIC operations and IRQ 12, so the controller calls below
    // reach the pin through the vector alone.
    u8 v = irqAllocIoApicVector(12);
    ASSERT_NE(v, 0);
    EXPECT_EQ(irqControllerCall(v, kBootCpu, 5), 0u) << "was masked";
    EXPECT_EQ(m.pins[12] & kIoApicPinMasked, 0u);
    EXPECT_EQ(destOf(m.pins[12]), 5);
    // Moves the destination without touching the mask, so the pin stays enabled for the query and
    // the disable that follow.
    EXPECT_EQ(irqControllerCall4(v, kBootCpu, 7), 1u);
    EXPECT_EQ(destOf(m.pins[12]), 7);
    EXPECT_EQ(irqControllerCall3(v, kBootCpu), 0u) << "nothing pending";
    m.setRemoteIrr(12, 1);
    // A set remote IRR counts as pending. It answered 0 before the bit was raised in the model, so
    // the value comes from the hardware.
    EXPECT_EQ(irqControllerCall3(v, kBootCpu), 1u);
    EXPECT_EQ(irqControllerCall2(v, kBootCpu), 1u);
    EXPECT_NE(m.pins[12] & kIoApicPinMasked, 0u);
}

TEST_F(IoApicTest, PinUsedAndLegacyFlags) {
    addIoApic();
    // There is no pin table yet, so the mark for the pin is lost while the legacy flag is kept.
    // This is why IRQ 5 answers differently in the two checks below.
    ioApicMarkPinUsed(5, 5);  // before the set-up only the legacy flag
    setUp();
    struct Case {
        u32 gsi, isa;
    } marks[] = {{3, 2}, {23, 16}, {24, 3}, {7, 15}};
    // Both numbers are checked on their own. GSI 24 is out of range, yet its legacy IRQ 3 is
    // recorded. Legacy 2 is the cascade and 16 is past the last line, so neither is flagged, while
    // their pins 3 and 23 are.
    for (const Case& c : marks) ioApicMarkPinUsed(c.gsi, c.isa);
    EXPECT_FALSE(ioApicIsPinUsed(5));
    EXPECT_TRUE(ioApicIsLegacyUsed(5));
    EXPECT_TRUE(ioApicIsPinUsed(3));
    EXPECT_TRUE(ioApicIsPinUsed(23));
    EXPECT_FALSE(ioApicIsPinUsed(24));
    EXPECT_FALSE(ioApicIsLegacyUsed(2));
    EXPECT_FALSE(ioApicIsLegacyUsed(16));
    EXPECT_TRUE(ioApicIsLegacyUsed(3));
    EXPECT_TRUE(ioApicIsLegacyUsed(15));
}

// ---- groups ----

TEST_F(IoApicTest, IrqGroupsMustShareTheirOs) {
    addIoApic(kIoApicDefaultBase, 24);
    addIoApic(0xFEC01000, 8);
    setList({{0, 0, 0, 1, 0xFEC00000}, {24, 0, 0, 2, 0xFEC01000}});
    setUp();
    irqSetOwner(2, 1);
    irqSetOwner(6, 1);
    irqSetOwner(25, 4);
    // Programs all pins, so the destinations in the hardware match the owners set above before the
    // groups are compared.
    ASSERT_EQ(irqUnrouteAll(), 0u);
    EXPECT_EQ(irqCheckGroups(), 0u);

    // IRQ 25 belongs to OS 4, and 27 falls in the same group of 24 through 31, so owner 5 breaks
    // the rule. IRQs without an owner, such as 24, don't conflict.
    irqSetOwner(27, 5);
    ioApicProgramIrq(27, kIntVectorLastNoAck);
    EXPECT_EQ(irqCheckGroups(), kErrIrqGroups);
    ErrRecord e = lastError();
    // Behind the leading 1 come the offending IRQ, the owner the group already has and the owner
    // that differs.
    EXPECT_EQ(std::vector<u32>(e.detail, e.detail + 4), (std::vector<u32>{1, 27, 4, 5}));
    std::string log = serialText();
    EXPECT_NE(log.find("Error assigning IRQ 27 to '"), std::string::npos) << log;
    EXPECT_NE(log.find("IRQs 24 through 31 have to be assigned to the same OS on this PC."), std::string::npos);
}

// ---- the lock word ----

TEST_F(IoApicTest, EveryAccessHoldsTheSharedLockWord) {
    IoApicModel& m = addIoApic();
    setUp();
    // Points at the live registry data and not at a copy, so the test sees the word change.
    // Volatile keeps each read a real one, as the code under test writes it through another
    // pointer.
    auto* word = static_cast<volatile u32*>(regGetValueData("/_APIC", "_lock"));
    ASSERT_NE(word, nullptr);
    std::vector<u32> seen;
    // Samples the word at each register access, in the middle of the operation, when it must be
    // held.
    m.onAccess = [&] { seen.push_back(static_cast<u32>(*word)); };
    ioApicProgramIrq(4, kVector);
    ASSERT_FALSE(seen.empty());
    // The low half names the holder, here CPU 3. The upper half carries the holder's remaining
    // budget, which is still whole at the first access.
    for (u32 w : seen) EXPECT_EQ(w & 0xFFFF, kBootCpu);
    EXPECT_EQ(seen.front() >> 16, kIoApicLockBudget);
    EXPECT_EQ(*word, kLockFree);
}

TEST_F(IoApicTest, ALockWordTakenByAGuestIsReportedOnceAndTheCpuGoesOn) {
    IoApicModel& m = addIoApic();
    setUp();
    auto* word = static_cast<volatile u32*>(regGetValueData("/_APIC", "_lock"));
    ASSERT_NE(word, nullptr);
    // Reads as holder 9 with a budget of 0x01F4, or 500. Written at each access, it makes the
    // release find a word that isn't its own any more.
    m.onAccess = [&] { *word = 0x01F40009; };  // another holder writes itself in
    EXPECT_FALSE(ioApicEnablePin(4, kBootCpu, 1, true));
    // The word was left with the foreign holder, so this read first has to get past it and still
    // return the right value. Both operations run into the problem, but only one message may
    // appear.
    EXPECT_EQ(ioApicReadReg(kIoApicDefaultBase, kIoApicRegVersion), m.version);
    std::string log = serialText();
    size_t first = log.find("I/O APIC lock word");
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("I/O APIC lock word", first + 1), std::string::npos) << "logged once";
}

TEST_F(IoApicTest, AHeldLockWordIsWaitedForThenTakenOver) {
    IoApicModel& m = addIoApic();
    setUp();
    auto* word = static_cast<volatile u32*>(regGetValueData("/_APIC", "_lock"));
    *word = 0xFFFF0009;  // a guest advertising a huge budget and never letting go
    // The word names holder 9 with a budget of 0xFFFF, and nobody will release it. That this call
    // returns at all shows that the wait is limited and the word is then taken over.
    u32 version = ioApicReadReg(kIoApicDefaultBase, kIoApicRegVersion);
    EXPECT_EQ(version, m.version);
    // After the takeover the word is released as usual, so the next access doesn't have to wait
    // again.
    EXPECT_EQ(*word, kLockFree);
}

}  // namespace
