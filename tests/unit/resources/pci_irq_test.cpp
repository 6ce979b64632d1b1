// PCI interrupt and resource assignment against a fake configuration space
// and a modelled I/O APIC: IRQ sharing, the per-OS device lists, MSI indices,
// MSI and MSI-X programming, INTx switch-off, Interrupt Line checks, port
// and memory hand-over, and the listing.
#include "resources/pci_irq.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <utility>
#include <string>
#include <vector>

#include "config/bootinfo.h"
#include "config/registry.h"
#include "cpu/apic.h"
#include "cpu/cpu_ident.h"
#include "cpu/interrupts.h"
#include "cpu/ioapic.h"
#include "cpu/irq_owners.h"
#include "kernel/cpu.h"
#include "kernel/msr.h"
#include "kernel/partition.h"
#include "memory/mem_reserve.h"
#include "os/os_records.h"
#include "resources/io_ranges.h"
#include "resources/pci_msi.h"
#include "resources/pci_routing.h"
#include "resources/pci_scan.h"
#include "resources/pci_sections.h"
#include "tests/unit/cpu/apic_model.h"
#include "tests/unit/resources/pci_fake.h"

namespace {

// Drives the scan and the interrupt assignment on a simulated machine with a local APIC, an I/O
// APIC and the fake configuration space. The end-to-end tests create two OSes with oses(), build
// the hardware, give pins a GSI where needed, turn the hardware into device records with scan(),
// set owners with own() and call pciAssignInterrupts(). The hardware has to be complete before
// scan(), which copies it, and own() needs the records scan() makes. Results are read from the
// records, configuration registers, registry, owner tables and serial log.
constexpr u8 kOs0 = 0x20;  // OS keys: APIC ids of the boot CPUs
constexpr u8 kOs2 = 0x22;
constexpr u32 kStorage = 0x01080200;  // NVMe
constexpr u32 kNetwork = 0x02000000;
constexpr u32 kBridgeClass = 0x06040000;
constexpr u16 kMsiAt = 0x50;
constexpr u16 kMsixAt = 0x70;

class PciIrqTest : public ::testing::Test {
protected:
    PciFake pci;
    LocalApicModel lapic;
    std::unique_ptr<IoApicModel> ioapic;
    // Registers whose writes the device ignores: {key, offset, bits that stick}.
    struct Stuck {
        u32 key;
        u32 offset;
        u32 keep;
    };
    // A write that starts at the offset has these bits put back before it reaches the fake, so the
    // fake's log shows the altered value too.
    std::vector<Stuck> stuck;

    void SetUp() override {
        // The modules under test keep global state, so it is put back before the machine is built.
        // Two tests also call TearDown() and SetUp() themselves for a fresh start.
        resetApicTestState();
        osResetRecords();
        memSetOsDirectory(nullptr);
        pciDevicesReset();
        pciSectionsReset();
        pciConfigReset();
        pciScanReset();
        pirqReset();
        pciIrqReset();
        ioRangeReset();
        bootInfoRecord(0, 0);
        ASSERT_TRUE(regCreate());
        // No $PIR table here: the tests give the routing entries themselves.
        ASSERT_NE(regWriteDword("/IRQ", "PIRQ_off", 0), -1);

        lapic.attach();
        lapic.regs[kApicRegVersion] = 5u << kApicVersionMaxLvtShift;
        lapic.regs[kApicRegId] = static_cast<u32>(kOs0) << kApicIdShift;
        sim().setCpuid(0, 0, CpuidRegs{0x17, 0x756E6547, 0x6C65746E, 0x49656E69});
        // EBX bits 24-31 hold the initial APIC ID and name the same CPU as the APIC's ID register
        // above.
        sim().setCpuid(1, 0,
                       CpuidRegs{0x00800F12, static_cast<u32>(kOs0) << 24, 0,
                                 kCpuid1EdxTsc | kCpuid1EdxMsr | kCpuid1EdxApic});
        sim().setCpuid(kCpuExtendedBase, 0, CpuidRegs{kCpuExtendedBase + 0xA, 0, 0, 0});
        sim().setMsr(kMsrApicBase, 0xFEE00000ull | kApicBaseEnable | kApicBaseBsp);
        ioapic = std::make_unique<IoApicModel>();
        ioapic->attach();
        ASSERT_EQ(apicDetect(), 0u);
        ASSERT_EQ(apicSetup(), 0u);
        irqSetCount(ioApicGetInputCount());
        ASSERT_EQ(irqCreateOwnerTable(), 0u);

        pci.attach();
        // Writes go through the fake unless a register keeps some bits.
        for (u16 p = kPciDataPort; p < kPciDataPort + 4; ++p)
            sim().onPortWrite(p, [this](u16 port, u8 width, u32 v) {
                // Registered after attach(), so that data-port writes come here first and reach
                // put() with the stuck bits already restored.
                if ((pci.address & kPciAddressEnable) == 0) return;
                u32 k = (pci.address >> 8) & 0xFFFF, at = (pci.address & 0xFC) + (port - kPciDataPort);
                // With keep 0xFF a write of 16 over a line of 11 ends as 11.
                for (const Stuck& s : stuck)
                    if (s.key == k && s.offset == at) v = (v & ~s.keep) | (pci.get(k, at, width) & s.keep);
                pci.put(k, at, width, v);
            });
        // Shows up in the listing, but in none of the device lists the tests read.
        pci.add(0, 0, 0, 0x29C08086, 0x06000000);  // host bridge
    }
    void TearDown() override {
        pciDevicesReset();
        pirqReset();
        pciIrqReset();
        pciConfigReset();
        ioRangeReset();
        osResetRecords();
        ioApicResetState();
        apicResetState();
        intResetState();
        regRelease();
        memReset();
    }

    // OS 0 (CPUs 0x20, 0x21) and OS 2 (0x22, 0x23).
    void oses(bool os2Virtualized, bool os0Virtualized = false) {
        ASSERT_EQ(cpuDetect(), 0u);
        u8 ids[4] = {kOs0, kOs0 + 1, kOs2, kOs2 + 1};
        ASSERT_EQ(partitionBuildCpuTable(ids, 4, false), 0u);
        // CPU numbers in the configuration count from 1: {1, 2} are the table's 0x20 and 0x21.
        u8 cpus0[] = {1, 2}, cpus2[] = {3, 4};
        ASSERT_NE(regWriteString("/OS/0", "name", "zero", 5), -1);
        ASSERT_NE(regWriteBinary("/OS/0", "CPU", cpus0, 2), -1);
        ASSERT_NE(regWriteDword("/OS/0", "virtualized", os0Virtualized ? 1 : 0), -1);
        ASSERT_NE(regWriteString("/OS/2", "name", "two", 4), -1);
        ASSERT_NE(regWriteBinary("/OS/2", "CPU", cpus2, 2), -1);
        ASSERT_NE(regWriteDword("/OS/2", "virtualized", os2Virtualized ? 1 : 0), -1);
        // Works from the keys written above, so it comes last. A failed ASSERT in this helper ends
        // the helper, not the test that called it.
        ASSERT_EQ(osAssignCpus(), 0u) << serialText();
    }

    // A function with an interrupt pin (0: none) and the line the firmware left.
    void function(u8 bus, u8 device, u8 fn, u32 classCode, u8 pin, u8 line = 11, bool multi = false) {
        // Device 4 gets 0x50001AF4: vendor 0x1AF4, device 0x5000. The factor keeps the IDs
        // distinct for the low device numbers used here. Header 0x00800000 is the multi-function
        // bit.
        pci.add(bus, device, fn, 0x10000000u * (device + 1) + 0x1AF4, classCode, multi ? 0x00800000 : 0);
        pci.set8(bus, device, fn, 0x3D, pin);
        pci.set8(bus, device, fn, 0x3C, line);
    }
    void msi(u8 bus, u8 device, u8 fn) {
        pci.capabilities(bus, device, fn, {{kPciCapMsi, kMsiAt}});
        // This overwrites the link byte that capabilities() wrote, so MSI has to be the function's
        // only capability. The 64-bit form puts the message data at offset 12.
        pci.set32(bus, device, fn, kMsiAt, kMsi64Bit | kPciCapMsi);
    }
    // The routing entry of a device's pin (1-4) on a GSI.
    void route(u8 bus, u8 device, u8 pin, u8 gsi) {
        PirqRoutingEntry e{};
        e.bus = bus;
        e.device = device;
        e.function = kPirqAllFunctions;
        // The routing entry counts pins from 0, the configuration register from 1: INTA is 1 there
        // and 0 here.
        e.pin = static_cast<u8>(pin - 1);
        e.gsi = gsi;
        e.picIrq = kPirqUnknown;
        ASSERT_EQ(pirqApplyRouting(e), 0u);
    }
    void scan() {
        ASSERT_EQ(pciScanAndAssign(), 0u);
        errReset();
    }
    PciDevice* at(u8 bus, u8 device, u8 fn) { return pciFindDevice(bus, device, fn); }
    void own(u8 bus, u8 device, u8 fn, u8 owner, u8 mode = kPciModeAuto) {
        PciDevice* r = at(bus, device, fn);
        ASSERT_NE(r, nullptr);
        r->owner = owner;
        r->interruptMode = mode;
    }
    std::vector<PciDeviceEntry> devices(u8 os) {
        char path[16];
        snprintf(path, sizeof(path), "/_CORE/%02X", os);
        // Entries are 12 bytes, which the read below and the byte comparison of the lists rely on.
        std::vector<PciDeviceEntry> out(regGetValueSize(path, kPciKeyDevices) / sizeof(PciDeviceEntry));
        if (!out.empty()) regReadBinary(path, kPciKeyDevices, out.data(), static_cast<u32>(out.size() * 12));
        return out;
    }
};

// ---- IRQ sharing --------------------------------------------------------------------------------

struct SharingCase {
    const char* name;
    // Kinds as the records hold them: 1 is delivery through the I/O APIC, 2 is MSI and 3 the 8259.
    u8 ownerA, kindA, ownerB, kindB;
    u8 configured;  // IRQ owner before the check
    bool stops;
    const char* message;  // expected in the log
    u8 irqOwner;          // afterwards, when the check passes
};

// Only owned functions that use the line count: an unowned one or one on MSI causes no conflict.
// If a single OS is left, the IRQ becomes its own; an owner set beforehand that differs stops the
// machine as well.
TEST_F(PciIrqTest, FunctionsSharingAnIrqMustBelongToOneOs) {
    const SharingCase cases[] = {
        {"two OSes on IRQ 11", kOs0, 1, kOs2, 1, kIrqNoOwner, true,
         "Following PCI devices share IRQ 11 but are assigned to different OS:", 0},
        {"8259 and I/O APIC delivery count alike", kOs0, 3, kOs2, 1, kIrqNoOwner, true, "share IRQ 11 but are assigned",
         0},
        {"one OS", kOs2, 1, kOs2, 1, kIrqNoOwner, false, nullptr, kOs2},
        {"an unowned partner", kOs0, 1, kPciOwnerNone, 1, kIrqNoOwner, false, nullptr, kOs0},
        {"MSI does not use the IRQ", kOs0, 1, kOs2, 2, kIrqNoOwner, false, nullptr, kOs0},
        {"explicit assignment to another OS", kOs0, 1, kOs0, 1, kOs2, true,
         "In configuration file IRQ 11 is assigned\nexplicitly to OS 2 although", 0},
        {"explicit assignment to the same OS", kOs0, 1, kOs0, 1, kOs0, false, nullptr, kOs0},
        {"no owned user keeps the assignment", kPciOwnerNone, 1, kPciOwnerNone, 1, kOs2, false, nullptr, kOs2},
    };
    oses(false);
    for (const SharingCase& c : cases) {
        SCOPED_TRACE(c.name);
        sim().clearPortLog();
        irqSetOwner(11, c.configured);
        PciDevice table[2];
        std::memset(table, 0, sizeof(table));
        table[0].device = 4;
        table[0].owner = c.ownerA;
        table[0].interruptKind = c.kindA;
        table[0].irq = 11;
        table[0].setCfg32(0, 0x10D38086);
        table[1].device = 5;
        table[1].function = 1;
        table[1].owner = c.ownerB;
        table[1].interruptKind = c.kindB;
        table[1].irq = 11;
        table[1].setCfg32(0, 0x15338086);
        if (c.stops) {
            // A stop shows up as the SimHalted exception; the IRQ owner is not looked at after
            // one.
            EXPECT_THROW(pciCheckIrqSharing(2, table), SimHalted);
            EXPECT_NE(serialText().find(c.message), std::string::npos) << serialText();
            EXPECT_NE(serialText().find(" - device (bus/dev #)   0 /  4\n"), std::string::npos) << serialText();
            continue;
        }
        pciCheckIrqSharing(2, table);
        EXPECT_EQ(irqGetOwner(11), c.irqOwner);
    }
}

// Function 1 of device 4 uses MSI but is listed all the same, because function 0 of its device is
// on IRQ 11.
TEST_F(PciIrqTest, SharerListShowsEveryFunctionOfASharingDevice) {
    oses(false);
    PciDevice table[3];
    std::memset(table, 0, sizeof(table));
    const u8 owners[3] = {kOs0, kPciOwnerNone, kOs2};
    const u8 kinds[3] = {1, 2, 1};
    const u8 irqs[3] = {11, 255, 11};
    for (u8 i = 0; i < 3; ++i) {
        table[i].device = i < 2 ? 4 : 9;
        table[i].function = i < 2 ? i : 0;
        table[i].owner = owners[i];
        table[i].interruptKind = kinds[i];
        table[i].irq = irqs[i];
        table[i].setCfg32(0, 0x10D38086u + (static_cast<u32>(i) << 16));
    }
    sim().clearPortLog();
    pciListIrqSharers(11, 3, table);
    EXPECT_EQ(serialText(),
              " - device (bus/dev #)   0 /  4\n"
              "     * func 0 (vendor/device ID) 0x8086 / 0x10D3 (IRQ 11) assigned to OS 0\n"
              "     * func 1 (vendor/device ID) 0x8086 / 0x10D4 (MSI)    unassigned\n"
              " - device (bus/dev #)   0 /  9\n"
              "     * func 0 (vendor/device ID) 0x8086 / 0x10D5 (IRQ 11) assigned to OS 2\n");
}

// ---- The assignment, end to end -----------------------------------------------------------------

TEST_F(PciIrqTest, DeviceListsRenumberFunctionsAndIncludeBridgesAndVisibleFunctions) {
    oses(true);
    function(0, 2, 0, kNetwork, 0, 11, true);
    function(0, 2, 2, kNetwork, 1);
    function(0, 2, 3, kNetwork, 2);
    function(0, 3, 0, kStorage, 1);
    pci.add(0, 0x1E, 0, 0x244E8086, kBridgeClass, 0x00010000);
    // Bus numbers, lowest byte first: primary 0, secondary 2, subordinate 2. They lead the scan to
    // the function on bus 2.
    pci.set32(0, 0x1E, 0, 0x18, 0x00020200);
    function(2, 0, 0, kNetwork, 0);
    route(0, 2, 1, 16);
    route(0, 2, 2, 17);
    route(0, 3, 1, 18);
    scan();
    own(0, 2, 0, kOs2);
    own(0, 2, 2, kOs0);
    own(0, 2, 3, kOs0);
    own(0, 3, 0, kOs2);
    own(2, 0, 0, kOs2);
    PciDevice* visible = at(0, 3, 0);
    static u8 visibility[] = {kOs0};
    // The record only borrows this array, so the pointer is taken back after the call, before
    // TearDown() resets the records.
    visible->visibility = visibility;
    visible->visibilityCount = 1;

    ASSERT_EQ(pciAssignInterrupts(), 0u) << serialText();
    visible->visibility = nullptr;
    visible->visibilityCount = 0;

    std::vector<PciDeviceEntry> os0 = devices(kOs0);
    ASSERT_EQ(os0.size(), 4u);
    // Byte 0 is the function number the OS sees, byte 5 the real one, and the last byte tells
    // whether more functions follow. OS 0 owns functions 2 and 3 of device 2; function 2 is shown
    // as 0, because a bus scan looks at function 0 first, and 3 keeps its number.
    const u8 expected0[4][12] = {
        {0, 2, 0, 0, kOs0, 2, 1, 0, 0, 0, 0, 1},  // function 2 seen as 0, more follow
        {3, 2, 0, 0, kOs0, 3, 1, 0, 0, 0, 0, 0},
        {0, 3, 0, 0, kOs2, 0, 1, 0, 0, 0, 0, 0},    // visible to OS 0
        {0, 0x1E, 0, 0, 254, 0, 0, 0, 1, 0, 0, 0},  // the bridge, in every list
    };
    for (u32 i = 0; i < 4; ++i) EXPECT_EQ(std::memcmp(&os0[i], expected0[i], 12), 0) << "entry " << i;
    std::vector<PciDeviceEntry> os2 = devices(kOs2);
    ASSERT_EQ(os2.size(), 4u);
    EXPECT_EQ(os2[0].device, 2);
    // The header says multi-function, but functions 2 and 3 belong to OS 0, so for OS 2 nothing
    // follows.
    EXPECT_EQ(os2[0].moreFunctions, 0) << "function 0 alone in OS 2's view of device 2";
    EXPECT_EQ(os2[3].bus, 2);
    EXPECT_EQ(irqGetOwner(17), kOs0);
    EXPECT_EQ(irqGetOwner(18), kOs2);
    // A privileged OS reads the IRQ from the register; a virtualized one keeps the firmware's line.
    EXPECT_EQ(pci.get(PciFake::key(0, 2, 2), 0x3C, 1), 16u);
    EXPECT_EQ(at(0, 2, 2)->programmedLine, 16);
    EXPECT_EQ(at(0, 3, 0)->programmedLine, 11);
    EXPECT_EQ(at(2, 0, 0)->programmedLine, 255) << "no pin";
}

TEST_F(PciIrqTest, MsiIndicesOfEveryPrivilegedOsWithDevices) {
    oses(false);
    function(0, 4, 0, kNetwork, 1);
    msi(0, 4, 0);
    function(0, 5, 0, kNetwork, 1);
    function(0, 6, 0, kNetwork, 1);
    msi(0, 6, 0);
    route(0, 4, 1, 16);
    route(0, 5, 1, 17);
    route(0, 6, 1, 18);
    scan();
    // Two MSI functions with an INTx one between them, so that positions in the list and MSI
    // numbers differ.
    own(0, 4, 0, kOs2, kPciModeMsi);
    own(0, 5, 0, kOs2);
    own(0, 6, 0, kOs2, kPciModeMsi);
    ASSERT_EQ(pciAssignInterrupts(), 0u) << serialText();

    EXPECT_FALSE(regExists("/_CORE/20", kPciKeyDevices)) << "OS 0 owns nothing";
    EXPECT_FALSE(regExists("/_CORE/20", kPciKeyMsiIndices));
    u16 indices[4] = {};
    // Four bytes are two 16-bit positions in OS 2's device list: 0/04/0 is entry 0 and 0/06/0 is
    // entry 2.
    ASSERT_EQ(regReadBinary("/_CORE/22", kPciKeyMsiIndices, indices, sizeof(indices)), 4u);
    EXPECT_EQ(indices[0], 0);
    EXPECT_EQ(indices[1], 2);
    u32 base = 0;
    EXPECT_EQ(regReadDword("/_CORE/22", kPciKeyMsiBaseIndex, &base), 4u);
    EXPECT_EQ(base, 128u);
    // The line register of a privileged OS's MSI function holds the base plus its place among the
    // MSI functions: 128 + 0 and 128 + 1. The INTx function gets its GSI, 17.
    EXPECT_EQ(pci.get(PciFake::key(0, 4, 0), 0x3C, 1), 0x80u);
    EXPECT_EQ(pci.get(PciFake::key(0, 6, 0), 0x3C, 1), 0x81u);
    EXPECT_EQ(pci.get(PciFake::key(0, 5, 0), 0x3C, 1), 17u);
    for (u8 d : {4, 6}) {
        const PciDevice* r = at(0, d, 0);
        EXPECT_EQ(r->interruptKind, kPciIntMsi);
        EXPECT_GE(r->msiVector, kIntMsiFirst) << "the hypervisor knows the function by a vector";
        EXPECT_EQ(r->vector, r->msiVector);
        EXPECT_EQ(pci.writesTo(0, d, 0, kMsiAt + 4), 0u) << "a privileged OS programs its MSI itself";
        // MSI replaces the pin, so INTx is switched off and the IRQ given up.
        EXPECT_NE(pci.get(PciFake::key(0, d, 0), 4, 2) & kPciCommandIntxDisable, 0u);
        EXPECT_EQ(r->irq, kPciNoIrq);
    }
}

TEST_F(PciIrqTest, VirtualizedOwnersGetProgrammedMsiAndMaskedMsixAimedAtThem) {
    oses(true);
    constexpr u32 kBar = 0xFEB00000;
    function(0, 4, 0, kNetwork, 1);
    msi(0, 4, 0);
    function(0, 7, 0, kStorage, 1);
    pci.bar(0, 7, 0, 0x10, kBar, 0x4000);
    pci.capabilities(0, 7, 0, {{kPciCapMsix, kMsixAt}});
    pci.set32(0, 7, 0, kMsixAt, 0x0003u << 16 | kPciCapMsix);  // four entries at BAR 0 + 0x2000
    // The low three bits name the BAR and the rest is the offset: BAR 0, 0x2000.
    pci.set32(0, 7, 0, kMsixAt + 4, 0x2000);
    pci.set32(0, 7, 0, kMsixAt + 8, 0x3000);
    function(0, 8, 0, kStorage, 1);  // MSI-X table in a BAR without address
    pci.capabilities(0, 8, 0, {{kPciCapMsix, kMsixAt}});
    // Table offset and BAR number stay 0 from add(), and BAR 0 has no address, so there is no
    // table to reach.
    pci.set32(0, 8, 0, kMsixAt, 0x0003u << 16 | kPciCapMsix);
    route(0, 4, 1, 16);
    route(0, 7, 1, 17);
    route(0, 8, 1, 18);
    scan();
    own(0, 4, 0, kOs2, kPciModeMsi);
    own(0, 7, 0, kOs2);
    own(0, 8, 0, kOs2);
    ASSERT_EQ(pciAssignInterrupts(), 0u) << serialText();

    const PciDevice* m = at(0, 4, 0);
    ASSERT_GE(m->msiVector, kIntMsiFirst);
    // The destination APIC ID goes to bits 12-19: 0x22 gives 0xFEE22000.
    EXPECT_EQ(pci.read32(0, 4, 0, kMsiAt + 4), 0xFEE00000u | static_cast<u32>(kOs2) << 12);
    EXPECT_EQ(pci.read32(0, 4, 0, kMsiAt + 12) & 0xFF, m->msiVector);
    EXPECT_EQ(pci.read32(0, 4, 0, kMsiAt) & kMsiEnable, 0u) << "the OS enables it";
    EXPECT_EQ(m->vector, m->msiVector);

    for (u32 i = 0; i < 4; ++i) {
        // An entry is 16 bytes: address at 0, data at 8 and the control word at 12, whose bit 0
        // masks it.
        EXPECT_EQ(hwPhysRead32(kBar + 0x2000 + 16 * i), 0xFEE00000u | static_cast<u32>(kOs2) << 12);
        EXPECT_EQ(hwPhysRead32(kBar + 0x2000 + 16 * i + 12), 1u) << "masked";
    }
    EXPECT_NE(at(0, 7, 0)->caps[kPciCapMsix].present, 0);
    EXPECT_EQ(at(0, 8, 0)->caps[kPciCapMsix].present, 0) << "an unreachable table drops MSI-X";
    EXPECT_EQ(at(0, 7, 0)->interruptKind, kPciIntIoApic);
    // The BAR goes to the owner; its table stays with the hypervisor.
    EXPECT_EQ(pciGetLowestMmio(), kBar);
    MemRange* bar = nodeAt(kBar);
    MemRange* table = nodeAt(kBar + 0x2000);
    ASSERT_NE(bar, nullptr);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(bar->type, kMemTypeDevice);
    // Four entries of 16 bytes, cut out of the BAR's range as a node of their own.
    EXPECT_EQ(table->size, 64u);
}

TEST_F(PciIrqTest, AutomaticModeAndBridgeInterrupts) {
    struct Case {
        const char* name;
        u32 autoMode;
        u32 bridgeInterrupt;  // 0xFFFFFFFF: key absent
        u8 irq17Owner;        // before the assignment
        u8 functionKind, bridgeKind;
        const char* message;
    };
    // Automatic mode takes INTx while IRQ 17 is free and goes to MSI when OS 0 already holds it,
    // which avoids an IRQ shared between OSes. The bridge uses its pin only when bridge_interrupt
    // is 1.
    const Case cases[] = {
        {"free IRQ gives INTx", 1, 0xFFFFFFFF, kIrqNoOwner, kPciIntIoApic, kPciIntNone, nullptr},
        {"IRQ of another OS gives MSI", 1, 0xFFFFFFFF, kOs0, kPciIntMsi, kPciIntNone, nullptr},
        {"without automatic mode MSI waits for its key", 0, 0xFFFFFFFF, kIrqNoOwner, kPciIntIoApic, kPciIntNone,
         nullptr},
        {"bridge_interrupt 1", 1, 1, kIrqNoOwner, kPciIntIoApic, kPciIntIoApic, nullptr},
        {"bridge_interrupt 7 is ignored", 1, 7, kIrqNoOwner, kPciIntIoApic, kPciIntNone,
         "Key \"bridge_interrupt\" in section [/PCI] of configuration file is set to an \ninvalid value (7)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Registry keys, IRQ owners and records stay behind after a case, so every case builds the
        // machine anew.
        TearDown();
        SetUp();
        oses(true);
        function(0, 4, 0, kNetwork, 1);
        msi(0, 4, 0);
        pci.add(0, 0x1E, 0, 0x244E8086, kBridgeClass, 0x00010000);
        pci.set32(0, 0x1E, 0, 0x18, 0x00020200);
        pci.set8(0, 0x1E, 0, 0x3D, 1);
        route(0, 4, 1, 17);
        route(0, 0x1E, 1, 19);
        ASSERT_NE(regWriteDword("/PCI", "auto_interrupt_mode", c.autoMode), -1);
        if (c.bridgeInterrupt != 0xFFFFFFFF)
            ASSERT_NE(regWriteDword("/PCI", "bridge_interrupt", c.bridgeInterrupt), -1);
        scan();
        own(0, 4, 0, kOs2);
        irqSetOwner(17, c.irq17Owner);
        ASSERT_EQ(pciAssignInterrupts(), 0u) << serialText();
        EXPECT_EQ(at(0, 4, 0)->interruptKind, c.functionKind);
        EXPECT_EQ(at(0, 0x1E, 0)->interruptKind, c.bridgeKind);
        if (c.functionKind == kPciIntIoApic) EXPECT_EQ(irqGetOwner(17), kOs2);
        if (c.message != nullptr) EXPECT_NE(serialText().find(c.message), std::string::npos) << serialText();
    }
}

TEST_F(PciIrqTest, RegistersThatDoNotHoldWhatIsWrittenDropTheIrqOrTheOwner) {
    oses(false);
    function(0, 4, 0, kNetwork, 1);  // privileged owner, line register read-only
    function(0, 5, 0, kNetwork, 1);  // interrupt mode 0, INTx cannot be disabled
    function(0, 6, 0, kNetwork, 1);  // the same without an owner: silent
    route(0, 4, 1, 16);
    route(0, 5, 1, 17);
    route(0, 6, 1, 18);
    // OS 0 would read its IRQ from this register. It holds on to 11 where 16 is written, so the
    // function cannot go to a privileged OS and loses its owner.
    stuck.push_back({PciFake::key(0, 4, 0), 0x3C, 0xFF});
    // The bit keeps its clear state in both functions, so writing the disable bit has no effect
    // and the register still shows INTx enabled.
    stuck.push_back({PciFake::key(0, 5, 0), 0x04, kPciCommandIntxDisable});
    stuck.push_back({PciFake::key(0, 6, 0), 0x04, kPciCommandIntxDisable});
    scan();
    own(0, 4, 0, kOs0);
    own(0, 5, 0, kOs0, kPciModeNone);
    own(0, 6, 0, kPciOwnerNone, kPciModeNone);
    ASSERT_EQ(pciAssignInterrupts(), 0u) << serialText();

    EXPECT_EQ(at(0, 4, 0)->owner, kPciOwnerNone);
    EXPECT_EQ(at(0, 4, 0)->programmedLine, kPciNoLine);
    EXPECT_NE(serialText().find("PCI device (bus/dev/func)   0/04/0 cannot be assigned to an OS running in \n"
                                "Privileged Mode.\nIt will be assigned to no OS.\n"),
              std::string::npos)
        << serialText();
    const std::string intx = "INTx cannot be disabled. IRQ ignored.\n";
    const std::string log = serialText();
    EXPECT_NE(log.find("PCI device (bus/dev/func)   0/05/0: " + intx), std::string::npos) << log;
    // Searches on from behind the first hit: a second one would come from 0/06/0.
    EXPECT_EQ(log.find(intx, log.find(intx) + 1), std::string::npos) << "told once, for the owned function only";
    EXPECT_EQ(at(0, 5, 0)->irq, kPciNoIrq);
    EXPECT_EQ(at(0, 6, 0)->irq, kPciNoIrq);
    // Without a usable IRQ the line register ends up as 255, which means no line.
    EXPECT_EQ(pci.get(PciFake::key(0, 5, 0), 0x3C, 1), 255u);
}

// A GSI is 32 bits wide: one above 255 is kept whole and, since the 8-bit
// interrupt numbers cannot name it, gives the device no input instead of
// the input its low byte names.
TEST_F(PciIrqTest, AGsiAbove255IsNotTakenForItsLowByte) {
    oses(false);
    function(0, 5, 0, kNetwork, 1, 10);
    function(0, 6, 0, kNetwork, 1, 10);
    for (const auto& [device, gsi] : {std::pair<u8, u32>{5, 0x110}, std::pair<u8, u32>{6, 0x14}}) {
        // route() takes the GSI as a u8 and would cut 0x110 to 0x10 before the code under test
        // sees it, so the entries are made here. Device 6 with 0x14 is the counterpart that fits.
        PirqRoutingEntry e{};
        e.device = device;
        e.function = kPirqAllFunctions;
        e.gsi = gsi;
        e.picIrq = kPirqUnknown;
        ASSERT_EQ(pirqApplyRouting(e), 0u);
    }
    scan();
    pciResolveIntx(pciDeviceCount());
    EXPECT_EQ(pirqFindEntry(0, 5, 0, 0)->gsi, 0x110u);
    EXPECT_EQ(at(0, 5, 0)->irq, kPciNoIrq);
    EXPECT_EQ(at(0, 5, 0)->routedIrq, kPirqUnknown);
    EXPECT_FALSE(ioApicIsPinUsed(0x10));
    EXPECT_EQ(at(0, 6, 0)->irq, 0x14);
    EXPECT_TRUE(ioApicIsPinUsed(0x14));
}

TEST_F(PciIrqTest, PinsLinesAnd8259Delivery) {
    oses(false);
    function(0, 4, 0, kNetwork, 0, 11);  // no pin: line and IRQ none
    function(0, 5, 0, kNetwork, 1, 2);   // line 2 is no usable line
    function(0, 6, 0, kNetwork, 0, 10);  // pin forced to INTB
    function(0, 7, 0, kNetwork, 1, 10);  // no routing entry
    function(0, 9, 0, kNetwork, 1, 5);   // interrupt mode 3: the line through the 8259
    route(0, 5, 1, 16);
    route(0, 6, 2, 20);
    // The key names bus, device and function; the value counts from 1, so 2 is INTB. The function
    // itself reports no pin.
    ASSERT_NE(regWriteDword("/PCI", "force_pin_00_06_0", 2), -1);
    scan();
    // The mode has to be on the record before pciResolveIntx(), which for the 8259 takes the IRQ
    // from the line and not from the routing.
    own(0, 9, 0, kOs0, kPciMode8259);
    pciResolveIntx(pciDeviceCount());
    struct Expect {
        u8 device, pin, irq, line;
    };
    const Expect expected[] = {{4, 0, 255, 255}, {5, 1, 16, 255}, {6, 2, 20, 10}, {7, 1, 255, 10}, {9, 1, 5, 5}};
    for (const Expect& e : expected) {
        SCOPED_TRACE(e.device);
        const PciDevice* r = at(0, e.device, 0);
        EXPECT_EQ(r->intPin, e.pin);
        EXPECT_EQ(r->irq, e.irq);
        EXPECT_EQ(r->cfg8(0x3C), e.line);
    }
    EXPECT_TRUE(ioApicIsPinUsed(20));
    EXPECT_TRUE(ioApicIsLegacyUsed(10));

    ASSERT_EQ(pciAssignInterrupts(), 0u) << serialText();
    EXPECT_EQ(at(0, 9, 0)->interruptKind, kPciInt8259);
    EXPECT_EQ(at(0, 9, 0)->vector, kIntPicFirst + 5);
    EXPECT_EQ(irqGetOwner(5), kOs0);
}

TEST_F(PciIrqTest, PortsAndMemoryGoToTheOwners) {
    oses(false);
    function(0, 4, 0, kNetwork, 0);
    pci.bar(0, 4, 0, 0x10, 0xC001, 0x20);
    pci.bar(0, 4, 0, 0x14, 0xFE000000, 0x1000);
    pci.add(0, 0x1E, 0, 0x244E8086, kBridgeClass, 0x00010000);
    pci.set32(0, 0x1E, 0, 0x18, 0x00020200);
    // The low word is the base and the high word the limit, each giving address bits 20-31: 0xFD00
    // and 0xFD10, with the limit's lower 20 bits taken as ones.
    pci.set32(0, 0x1E, 0, 0x20, 0xFD10FD00);  // memory window 0xFD000000-0xFD1FFFFF
    function(2, 0, 0, kNetwork, 0);
    pci.bar(2, 0, 0, 0x10, 0xFD100000, 0x10000);
    scan();
    own(0, 4, 0, kOs0);
    own(2, 0, 0, kOs2);
    ASSERT_EQ(pciAssignInterrupts(), 0u) << serialText();
    ASSERT_GE(ioRangeGetCount(), 1u);
    bool found = false;
    for (u32 i = 0; i < ioRangeGetCount(); ++i) {
        const IoRange* r = ioRangeGet(i);
        if (r->first == 0xC000) {
            found = true;
            EXPECT_EQ(r->length, 0x20);
            EXPECT_EQ(r->owner, kOs0);
        }
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(pciGetLowestMmio(), 0xFD000000u) << "the bridge window lies lowest";
    MemRange* window = nodeAt(0xFD000000);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->type, kMemTypeDevice);
    // The BAR on bus 2 lies inside the window and still gets a node of its own size.
    ASSERT_NE(nodeAt(0xFD100000), nullptr);
    EXPECT_EQ(nodeAt(0xFD100000)->size, 0x10000u);

    // A port range another owner holds ends the assignment.
    TearDown();
    SetUp();
    oses(false);
    function(0, 4, 0, kNetwork, 0);
    pci.bar(0, 4, 0, 0x10, 0xC001, 0x20);
    scan();
    own(0, 4, 0, kOs0);
    // Ports 0xC010-0xC013 of OS 2 lie inside the BAR's 0xC000-0xC01F, which is to go to OS 0.
    ASSERT_EQ(ioRangeAdd(0xC010, 4, kOs2), 0u);
    EXPECT_EQ(pciAssignInterrupts(), kErrIoRange);
}

TEST_F(PciIrqTest, LostBarsArePlacedInARootWindowAlignedToTheirSize) {
    // Two windows are offered: the first is above the reach of the 32-bit BAR, the second starts
    // off the alignment the BAR needs. Being static, the object stays valid for as long as a
    // pointer to it may be held.
    static const PciIrqHooks services = {[](u8, PciRootWindow* w, u32 room) -> u32 {
        if (room < 2) return 0;
        w[0] = {0x100000000ull, 0x10000000};  // above 4 GB: only for 64-bit BARs
        w[1] = {0xE0004000, 0x100000};
        return 2;
    }};
    pciIrqSetHooks(&services);
    oses(false);
    function(0, 4, 0, kNetwork, 0);
    pci.capabilities(0, 4, 0, {{kPciCapPowerManagement, 0x40}});
    // Value 0 with size 0x10000 is a BAR whose address is lost.
    pci.bar(0, 4, 0, 0x10, 0, 0x10000);
    scan();
    own(0, 4, 0, kOs0);
    ASSERT_EQ(pciAssignInterrupts(), 0u) << serialText();
    // 0xE0004000 rounded up to a multiple of 0x10000.
    EXPECT_EQ(at(0, 4, 0)->barValue[0], 0xE0010000u);
    EXPECT_EQ(pci.read32(0, 4, 0, 0x10), 0xE0010000u);
    EXPECT_EQ(pci.get(PciFake::key(0, 4, 0), 4, 2), 2u) << "memory decoding only";
}

// ---- The listing ---------------------------------------------------------------------------------

TEST_F(PciIrqTest, ListingLines) {
    oses(false);
    function(0, 4, 0, kNetwork, 1);
    msi(0, 4, 0);
    // The type bits 4 make the next register, 0x14, the upper half, so the next BAR listed is
    // number 2.
    pci.bar(0, 4, 0, 0x10, 0xFEB00004, 0x4000);  // 64-bit, listed once
    pci.barUpper(0, 4, 0, 0x14, 0);
    pci.bar(0, 4, 0, 0x18, 0xC001, 0x20);
    pci.bar(0, 4, 0, 0x1C, 0, 0x1000);      // size without address
    // Size 0 gives a mask of 0: sizing reads back 0xFE000000 instead of 0, which is why the record
    // is changed after the scan.
    pci.bar(0, 4, 0, 0x20, 0xFE000000, 0);  // address without size (below)
    function(0, 5, 0, kStorage, 0);
    pci.add(0, 0x1E, 0, 0x244E8086, kBridgeClass, 0x00010000);
    pci.set32(0, 0x1E, 0, 0x18, 0x00020200);
    route(0, 4, 1, 17);
    scan();
    own(0, 4, 0, kOs2);
    at(0, 4, 0)->barSize[4] = 0;  // a register that read back 0 when sized
    sim().clearPortLog();
    logSetLevel(8);
    ASSERT_EQ(pciAssignInterrupts(), 0u) << serialText();
    const std::string log = serialText();
    // Two blocks, each compared as one run of text, so the order of lines within a block is
    // checked but not what stands between the blocks. Device 0x1E is printed in decimal as 30.
    const char* lines[] = {
        "PCI devices:\n"
        "bus dev func vendor device pin IRQ MSI mode | OS | description\n"
        "  0   0  0   0x8086 0x29C0  -    -  n   --  |    | Host/PCI bridge\n"
        "  0   4  0   0x1AF4 0x5000  A   17  y  INTx |  2 | Network controller\n"
        "  0   5  0   0x1AF4 0x6000  -    -  n   --  |    | NVMe controller\n"
        "  0  30  0   0x8086 0x244E  -    -  n   --  |    | PCI/PCI Bridge to bus 2\n",
        "PCI memory:\n"
        "  0   4  0   BAR 0 0x0000FEB00000 - 0x0000FEB03FFF\n"
        "  0   4  0   BAR 3 Error: Base is zero (size 0x1000). Please check with board vendor.\n"
        "  0   4  0   BAR 4 0x0000FE000000 Error: Size is zero. Please check with board vendor.\n"
        "PCI I/O space:\n"
        "  0   4  0   BAR 2 0xC000 - 0xC01F\n",
    };
    for (const char* l : lines) EXPECT_NE(log.find(l), std::string::npos) << l << "\n----\n" << log;

    pciDevicesReset();
    sim().clearPortLog();
    pciPrintListing();
    EXPECT_EQ(serialText(), "no PCI devices present\n");
}

TEST_F(PciIrqTest, Descriptions) {
    struct Case {
        u32 classCode;
        u8 secondary;
        u32 kind;
        const char* text;
    };
    // The class code is the dword at 8: class, subclass and interface from the top byte down, the
    // revision lowest. 0x01060100 is class 1, subclass 6, interface 1; with interface 0 the text
    // loses its AHCI.
    const Case cases[] = {
        {0x00000000, 0, 0, "Unknown PCI Device"},
        {0x01060100, 0, 0, "AHCI SATA controller"},
        {0x01060000, 0, 0, "SATA controller"},
        {0x01080200, 0, 0, "NVMe controller"},
        {0x01800000, 0, 0, "Mass storage controller"},
        {0x04030000, 0, 0, "Audio device"},
        {0x06030000, 0, 0, "PCI/Micro Channnel bridge"},
        {0x06094000, 0, 0, "Semi-trans PCI/PCI Bridge (primary bus to host)"},
        {0x06040100, 0, 4, "PCI/PCI Bridge (sub. decode)"},
        {0x06040000, 3, 5, "PCIe Root Port to bus 3"},
        {0x06040000, 200, 6, "PCIe/PCI Bridge to bus 200"},
        {0x06040000, 0, 7, "PCI/PCIe Bridge"},
        {0x08050000, 0, 0, "SD Host Controller"},
        {0x0C033000, 0, 0, "USB xHCI controller"},
        {0x0C030100, 0, 0, "USB controller"},
        {0x0D110000, 0, 0, "Bluetooth controller"},
        {0x12000000, 0, 0, "Processing Accelerator"},
        {0x13000000, 0, 0, "Non-Essential Instrumentation"},
        {0x14000000, 0, 0, "Unknown device"},
        {0xFF000000, 0, 0, "Unknown device"},
    };
    for (const Case& c : cases) {
        PciDevice r;
        std::memset(&r, 0, sizeof(r));
        r.setCfg32(8, c.classCode);
        // Secondary bus number of a bridge; with 0 the bus is left out of the text.
        r.config[0x19] = c.secondary;
        // For bridges the kind changes the wording: 0x06040000 is a root port with kind 5 and a
        // PCIe/PCI bridge with kind 6.
        r.deviceKind = c.kind;
        char buffer[64];
        EXPECT_STREQ(pciDescribe(&r, buffer, sizeof(buffer)), c.text) << std::hex << c.classCode;
    }
}

}  // namespace
