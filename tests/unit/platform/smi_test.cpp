/*
 * Runs the SMI switches, the SMBus detection and the SMI count report against simulated ports,
 * memory registers, CPUID, MSRs and PCI devices, and checks register values, write counts and the
 * serial log. SmiTest builds the machine in its virtual fresh(), which the FCH and SMBus fixtures
 * extend with their own registers. A processor has to be detected before an SMI switch is tried,
 * because the vendor and model decide which hardware is used, if any. Search results are kept
 * between calls, so table loops that need a new search reset the state first.
 */
#include "platform/smi.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "cpu/cpu_ident.h"
#include "kernel/cpu.h"
#include "os/os_records.h"
#include "resources/io_ranges.h"
#include "resources/pci_devices.h"
#include "tests/unit/kernel/log_capture.h"
#include "tests/unit/resources/pci_fake.h"

namespace {

constexpr u16 kPmBase = 0x600;

// CPUID leaf 0 as EAX, EBX, ECX, EDX. The vendor text reads in the order EBX, EDX, ECX, low byte
// first: 0x756E6547 is "Genu".
CpuidRegs intelVendor() { return {0x17, 0x756E6547, 0x6C65746E, 0x49656E69}; }
CpuidRegs amdVendor() { return {0x17, 0x68747541, 0x444D4163, 0x69746E65}; }

// A 32-bit register behind a port whose writes change only `writable` bits.
struct PortRegister {
    u32 value = 0;
    // A cleared bit plays a firmware lock: with value 0x23 and writable ~1u, writing 0x22 leaves
    // 0x23. The write is still counted, so a test can tell a lost write from none.
    u32 writable = 0xFFFFFFFFu;
    u32 writes = 0;
    void attach(u16 port) {
        sim().onPortRead(port, [this](u16, u8) { return value; });
        sim().onPortWrite(port, [this](u16, u8, u32 v) {
            ++writes;
            value = (v & writable) | (value & ~writable);
        });
    }
};

class SmiTest : public ::testing::Test {
protected:
    PciFake pci;
    PortRegister smiEn, pm1;

    void SetUp() override {
        pciConfigReset();
        pciDevicesReset();
        ioRangeReset();
        // The virtual call attaches a derived fixture's handlers too, so they are in place before
        // that fixture's own SetUp goes on.
        fresh();
    }
    // Power-on machine and log, nothing searched yet; the fake devices stay.
    virtual void fresh() {
        resetKernelLog("serial=0x3F8", kLogSinkSerial);
        smiReset();
        cpuSetTscFrequency(1000);
        sim().tscStep = 100000;  // the 3-second pauses pass quickly
        pci.attach();
        smiEn.attach(kPmBase + kSmiEnable);
        pm1.attach(kPmBase + kSmiPm1Control);
    }
    void TearDown() override {
        smiReset();
        pciDevicesReset();
        ioRangeReset();
        cpuSetTscFrequency(0);
    }

    void cpu(CpuidRegs vendor, u32 signature) {
        sim().setCpuid(0, 0, vendor);
        sim().setCpuid(1, 0, CpuidRegs{signature, 0, 0, kCpuid1EdxTsc});
        sim().setCpuid(kCpuExtendedBase, 0, CpuidRegs{kCpuExtendedBase + 0xA, 0, 0, 0});
        // Detection reads the leaves set above, so it has to come last. The switches see the new
        // processor only after it.
        ASSERT_EQ(cpuDetect(), 0u);
    }
    // An Intel machine with a host bridge and, optionally, an ICH9 LPC bridge
    // whose PM base register holds `pmRegister`.
    void intelMachine(bool lpc, u32 pmRegister = kPmBase | 1) {
        cpu(intelVendor(), 0x000906E9);
        pci.add(0, 0, 0, 0x29C08086, 0x06000000);
        if (lpc) {
            pci.add(0, 0x1F, 0, 0x29188086, 0x06010002, 0x00800000);
            pci.set32(0, 0x1F, 0, kSmiLpcPmBaseRegister, pmRegister);
        }
        pci.add(1, 0, 0, 0x29188086, 0x06010002);  // another bus: never the bridge
        // From here the port log holds just what the tested call does.
        sim().clearPortLog();
    }
};

// ---- Intel switches ----

struct SwitchCase {
    const char* name;
    // The first argument is true to disable and false to enable; the second allows messages.
    u32 (*operation)(bool, bool);
    bool disable;
    bool pm1Register;  // else SMI_EN
    u32 before;
    u32 writable;
    u32 expectedResult;
    u32 expectedAfter;
    u32 expectedWrites;
    const char* message;
};

TEST_F(SmiTest, EachSwitchReachesItsBitOrReportsTheLock) {
    // Result 1 means the wanted state holds, whether or not a write was needed; 0 means it could
    // not be reached. The global switch is bit 0 of SMI_EN and the APMC one is bit 5: 0x21 becomes
    // 0x01. A lock shows when the bit is unchanged after the write: 0x23 is written as 0x22 but
    // still reads 0x23, hence one write and result 0.
    const SwitchCase cases[] = {
        {"global off", smiGlobalEnable, true, false, 0x23, ~0u, 1, 0x22, 1, "SMI successfully disabled.\n"},
        {"global already off", smiGlobalEnable, true, false, 0x22, ~0u, 1, 0x22, 0, "SMI already disabled.\n"},
        {"global on", smiGlobalEnable, false, false, 0x20, ~0u, 1, 0x21, 1, "SMI successfully enabled.\n"},
        {"global locked", smiGlobalEnable, true, false, 0x23, ~1u, 0, 0x23, 1,
         "SMI cannot be disabled because it is locked by BIOS.\n"},
        {"global locked on", smiGlobalEnable, false, false, 0x22, ~1u, 0, 0x22, 1,
         "SMI cannot be enabled because it is locked by BIOS.\n"},
        // PM1: "off" means the SCI enable bit is set.
        {"pm1 off", smiPm1Enable, true, true, 0x0, ~0u, 1, 0x1, 1, "PM1 SMI successfully disabled.\n"},
        {"pm1 already off", smiPm1Enable, true, true, 0x1, ~0u, 1, 0x1, 0, "PM1 SMI already disabled.\n"},
        {"pm1 on", smiPm1Enable, false, true, 0x401, ~0u, 1, 0x400, 1, "PM1 SMI successfully enabled.\n"},
        {"pm1 locked", smiPm1Enable, true, true, 0x0, ~1u, 0, 0x0, 1,
         "PM1 SMI cannot be disabled because it is locked by BIOS.\n"},
        {"apmc off", smiApmcEnable, true, false, 0x21, ~0u, 1, 0x01, 1, "AMPC SMI successfully disabled.\n"},
        {"apmc already on", smiApmcEnable, false, false, 0x20, ~0u, 1, 0x20, 0, "AMPC SMI already enabled.\n"},
        {"apmc locked", smiApmcEnable, true, false, 0x21, ~0x20u, 0, 0x21, 1, "AMPC SMI cannot be disabled.\n"},
    };
    for (const SwitchCase& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        intelMachine(true);
        PortRegister& target = c.pm1Register ? pm1 : smiEn;
        PortRegister& other = c.pm1Register ? smiEn : pm1;
        target.value = c.before;
        target.writable = c.writable;
        target.writes = 0;
        // A filler value and a zeroed counter, so that a write to the wrong register is noticed.
        other.value = 0x5A5A;
        other.writes = 0;
        EXPECT_EQ(c.operation(c.disable, true), c.expectedResult);
        EXPECT_EQ(target.value, c.expectedAfter);
        EXPECT_EQ(target.writes, c.expectedWrites);
        EXPECT_EQ(other.writes, 0u);
        EXPECT_EQ(serialText(), c.message);
    }
}

TEST_F(SmiTest, QuietSwitchPrintsNothing) {
    intelMachine(true);
    smiEn.value = 0x23;
    smiEn.writable = ~1u;
    // Bit 0 is locked, so both calls fail; with messages off neither the first nor the repeat may
    // say so.
    EXPECT_EQ(smiGlobalEnable(true, false), 0u);
    EXPECT_EQ(smiGlobalEnable(true, false), 0u);
    EXPECT_EQ(serialText(), "");
}

// ---- PM base ----

TEST_F(SmiTest, PmBaseIsFoundOnceOnBusZero) {
    intelMachine(true);
    EXPECT_EQ(smiFindPmBase(true), kPmBase);
    // Configuration writes and port accesses are added up, so a second scan by either route would
    // raise the sum.
    const size_t accesses = pci.writes.size() + sim().portLog().size();
    EXPECT_EQ(smiFindPmBase(true), kPmBase);
    EXPECT_EQ(sim().portLog().size() + pci.writes.size(), accesses);  // kept, no second scan
    bool off = false, sci = true;
    // Bit 0 clear here reads as off, and bit 0 set in the PM1 register reads as SCI on. Both
    // variables start with the opposite value or are overwritten with the same one, so the return
    // value is checked too.
    smiEn.value = 0x20;
    pm1.value = 0x1;
    EXPECT_EQ(smiReadPmControl(&off, &sci), 1u);
    EXPECT_TRUE(off);
    EXPECT_TRUE(sci);
    EXPECT_EQ(smiReadPmControlAlias(), 1u);
    EXPECT_EQ(serialText(), "");
}

TEST_F(SmiTest, MissingBridgeOrIoSpaceGivesNoBaseAndSaysWhy) {
    struct Case {
        const char* name;
        bool lpc;
        u32 pmRegister;
        const char* first;
    } const cases[] = {
        {"no bridge on bus 0", false, 0, "No device found to enable/disable SMI.\n"},
        {"bridge without I/O", true, kPmBase, "Device has no I/O port to enable/disable SMI.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        // fresh() keeps the fake devices, so a bridge from an earlier pass has to be removed here.
        // In the second case the base is 0x600 without bit 0, the mark of an I/O address, and is
        // refused.
        pci.space.clear();
        intelMachine(c.lpc, c.pmRegister);
        EXPECT_EQ(smiGlobalEnable(true, true), 0u);
        EXPECT_EQ(serialText(), c.first);
        resetKernelLog("serial=0x3F8", kLogSinkSerial);
        pci.attach();
        EXPECT_EQ(smiPm1Enable(true, true), 0u);  // the answer is kept
        // Just the lack of a base is kept, not its reason, so the second case now gets this
        // message as well.
        EXPECT_EQ(serialText(), "No device found to enable/disable SMI.\n");
        EXPECT_EQ(smiReadPmControl(nullptr, nullptr), 0u);
        EXPECT_EQ(smiEn.writes + pm1.writes, 0u);
    }
}

TEST_F(SmiTest, IntelOperationsAreSilentNoOpsOnAmd) {
    cpu(amdVendor(), 0x00800F11);
    pci.add(0, 0x1F, 0, 0x29188086, 0x06010002);
    pci.set32(0, 0x1F, 0, kSmiLpcPmBaseRegister, kPmBase | 1);
    sim().clearPortLog();
    EXPECT_EQ(smiFindPmBase(true), 0);
    EXPECT_EQ(smiGlobalEnable(true, true), 0u);
    EXPECT_EQ(smiPm1Enable(true, true), 0u);
    EXPECT_EQ(smiApmcEnable(true, true), 0u);
    EXPECT_EQ(smiReadPmControlAlias(), 0u);
    // The bridge and its PM base are valid here, so it is the vendor check that stops the calls,
    // before any port is touched.
    EXPECT_TRUE(sim().portLog().empty());
    EXPECT_EQ(serialText(), "");
}

// ---- FCH ----

class FchTest : public SmiTest {
protected:
    std::map<u64, u32> regs;
    std::map<u64, u32> locked;  // bits firmware keeps
    std::map<u64, u32> writes;

    void SetUp() override {
        SmiTest::SetUp();
        cpu(amdVendor(), 0x00800F11);  // family 0x17 model 0x01
        // Addresses missing from the map read as all ones, which would look like enabled SMIs, so
        // each control register gets a 0 first.
        for (u32 n = 0; n < kFchSmiControlCount; ++n) regs[kFchSmiControlFirst + 4 * n] = 0;
        regs[kFchSmiStatus] = 0;
    }
    void fresh() override {
        // The base version resets the machine, so the register window is mapped after it.
        SmiTest::fresh();
        sim().onMmio(
            kFchSmiStatus, kFchSmiControlLast + 4 - kFchSmiStatus,
            [this](u64 a, u8) -> u64 { return regs.count(a) != 0 ? regs[a] : 0xFFFFFFFFu; },
            [this](u64 a, u8, u64 v) {
                ++writes[a];
                // Kept bits hold their old value whatever is written: with 0x100 locked, writing 0
                // to 0x100 leaves 0x100.
                const u32 keep = locked.count(a) != 0 ? locked[a] : 0;
                regs[a] = (static_cast<u32>(v) & ~keep) | (regs[a] & keep);
            });
    }
};

TEST_F(FchTest, DisableClearsEveryControlRegisterButTheKeptBit) {
    regs[0xFED802A4] = 0x10;
    regs[kFchSmiControlUsb] = 0x03000006;
    regs[kFchSmiControlLast] = 0x80000000u;
    EXPECT_EQ(fchSmiDisable(), 1u);
    for (u32 n = 0; n < kFchSmiControlCount; ++n) {
        const u64 a = kFchSmiControlFirst + 4 * n;
        // Once any register has something to clear, each one is written exactly once, those
        // already 0 included.
        EXPECT_EQ(writes[a], 1u) << std::hex << a;
        EXPECT_EQ(regs[a], a == kFchSmiControlUsb ? kFchSmiKeptBit : 0u) << std::hex << a;
    }
    EXPECT_EQ(serialText(), "FCH SMI successfully disabled.\n");
}

TEST_F(FchTest, OnlyTheKeptBitCountsAsAlreadyDisabled) {
    regs[kFchSmiControlUsb] = kFchSmiKeptBit;
    EXPECT_EQ(fchSmiDisable(), 1u);
    // The kept bit alone must not count as an enabled SMI, or the driver would write again on each
    // call.
    EXPECT_TRUE(writes.empty());
    EXPECT_EQ(serialText(), "FCH SMI already disabled.\n");
}

TEST_F(FchTest, LockedRegistersAreReportedAndStillHandled) {
    regs[0xFED802B8] = 0x100;
    locked[0xFED802B8] = 0x100;
    // Unlike the Intel switches, a lock here still gives 1; the log line is what tells the
    // difference.
    EXPECT_EQ(fchSmiDisable(), 1u);
    EXPECT_EQ(serialText(), "FCH SMI cannot be disabled (locked by BIOS).\n");
}

TEST_F(FchTest, UsbEnablesAndStatusRead) {
    regs[kFchSmiControlUsb] = 0x0F000004;
    regs[kFchSmiControlLast] = 0x12345678;
    regs[kFchSmiStatus] = 0x9ABCDEF0;
    EXPECT_EQ(fchUsbSmiDisable(), 1u);
    // Bits 24 and 25 are cleared and the rest is kept: 0x0F000004 becomes 0x0C000004.
    EXPECT_EQ(regs[kFchSmiControlUsb], 0x0C000004u);
    // The last control register supplies the upper half and the status register the lower.
    EXPECT_EQ(fchSmiStatusRead(), 0x123456789ABCDEF0ull);
    EXPECT_EQ(serialText(), "");
}

TEST_F(FchTest, OtherProcessorsHaveNoSupportedFch) {
    cpu(amdVendor(), 0x00800F82);  // family 0x17 model 0x08: not listed
    // A set bit that a supported FCH would have cleared, so the empty write map shows the refusal.
    regs[0xFED802A0] = 1;
    EXPECT_EQ(fchSmiDisable(), 0u);
    EXPECT_EQ(fchUsbSmiDisable(), 0u);
    EXPECT_EQ(fchSmiStatusRead(), 0u);
    EXPECT_TRUE(writes.empty());
    EXPECT_EQ(serialText(),
              "FCH SMI cannot be disabled. FCH not found or not supported.\nFCH USB SMI cannot be disabled.\n");
}

// ---- SMBus ----

class SmbusTest : public SmiTest {
protected:
    std::map<u8, u8> fchPm;
    u8 index = 0;

    void SetUp() override {
        SmiTest::SetUp();
        ASSERT_EQ(pciTableCreate(), 0u);
    }
    void fresh() override {
        SmiTest::fresh();
        // An index and data port pair: the byte written to the first selects which register the
        // second returns. Unset registers read 0xFF.
        sim().onPortWrite(kFchPmIndexPort, [this](u16, u8, u32 v) { index = static_cast<u8>(v); });
        sim().onPortRead(kFchPmDataPort, [this](u16, u8) -> u32 { return fchPm.count(index) ? fchPm[index] : 0xFF; });
    }
    void add(u8 device, u16 id, u8 revision, u8 owner, u32 classCode = 0x0C0500) {
        PciDevice r;
        std::memset(&r, 0, sizeof(r));
        r.bus = 0;
        r.device = device;
        r.owner = owner;
        r.setCfg32(0, static_cast<u32>(id) << 16 | kSmbusVendorAmd);
        // These go into the device table, not the fake configuration space. Dword 8 is the class
        // above the revision: 0x0C0500 and 0x48 give 0x0C050048.
        r.setCfg32(8, classCode << 8 | revision);
        ASSERT_EQ(pciTableAppend(r), 0u);
    }
};

TEST_F(SmbusTest, RevisionPicksTheRegisterAndThePortsGoToTheOwner) {
    struct Case {
        u16 id;
        u8 revision;
        u8 expectedIndex;
        u8 low, high;
        u16 expectedBase;
    } const cases[] = {
        {0x790B, 0x48, 0x2C, 0x31, 0x0B, 0x0B20},  // enable bit 0, base bits 5-7 from the low byte
        {0x790B, 0x49, 0x00, 0x10, 0x0B, 0x0B00},  // enable bit 4, base from the high byte
        {0x780B, 0x40, 0x2C, 0x01, 0x0C, 0x0C00},
        {0x780B, 0x41, 0x00, 0x1F, 0x0D, 0x0D00},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.revision);
        smiReset();
        pciDevicesReset();
        ioRangeReset();
        ASSERT_EQ(pciTableCreate(), 0u);
        fchPm = {{c.expectedIndex, c.low}, {static_cast<u8>(c.expectedIndex + 1), c.high}};
        add(0x14, c.id, c.revision, 0x22);
        smbusDetect();
        EXPECT_EQ(smbusPresent(), 1u);
        // Despite the names, the first call returns the register index the base was read from and
        // the second the raw 16-bit value: low 0x31 and high 0x0B give 0x0B31, while the ports
        // start at 0x0B20.
        EXPECT_EQ(smbusGetIoBase(), c.expectedIndex);
        EXPECT_EQ(smbusGetDevFn(), static_cast<u16>(c.high << 8 | c.low));
        EXPECT_EQ(ioPortGetOwner(c.expectedBase), 0x22u);
        EXPECT_EQ(ioPortGetOwner(static_cast<u16>(c.expectedBase + 7)), 0x22u);
        EXPECT_EQ(ioPortGetOwner(static_cast<u16>(c.expectedBase + 8)), kIoOwnerNone);
        // The ports claimed are not one block: for base 0x0B20 they include 0x0B20 to 0x0B27 and
        // then 0x0B30, with 0x0B28 left free.
        EXPECT_EQ(ioPortGetOwner(static_cast<u16>(c.expectedBase + 0x10)), 0x22u);
        EXPECT_EQ(ioPortGetOwner(static_cast<u16>(c.expectedBase + 0x11)), kIoOwnerNone);
    }
}

TEST_F(SmbusTest, ControllersThatEndTheWalkLeaveNoRecord) {
    struct Case {
        const char* name;
        u16 id;
        u8 owner;
        u8 low;
        const char* log;
    } const cases[] = {
        {"disabled", 0x790B, 0x22, 0x00,
         "SMBus controller 0x1022:0x790B at (bus/dev/func) 0/20/0 does not seem to be enabled\n"},
        {"unknown", 0x4385, 0x22, 0x10, "Unrecognized SMBus controller (0x1022:0x4385) at 0/20/0\n"},
        {"no owner", 0x790B, kPciOwnerNone, 0x10, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        pciDevicesReset();
        ioRangeReset();
        ASSERT_EQ(pciTableCreate(), 0u);
        fchPm = {{0x00, c.low}, {0x01, 0x0B}};
        // Revision 0x59 uses the register pair at index 0. This device comes first in the table,
        // so its failure has to end the walk: in the last two cases the next device would pass and
        // leave a record.
        add(0x14, c.id, 0x59, c.owner);
        add(0x15, 0x790B, 0x59, 0x22);  // after the end of the walk: never looked at
        smbusDetect();
        EXPECT_EQ(smbusPresent(), 0u);
        EXPECT_EQ(ioRangeGetCount(), 0u);
        EXPECT_EQ(serialText(), c.log);
    }
}

TEST_F(SmbusTest, OtherDevicesArePassedOver) {
    fchPm = {{0x00, 0x10}, {0x01, 0x0B}};
    // A different class does not end the walk, unlike an SMBus controller that cannot be used.
    add(0x13, 0x790B, 0x59, 0x22, 0x0C0300);  // AMD USB: another class
    add(0x14, 0x790B, 0x59, 0x22);
    smbusDetect();
    EXPECT_EQ(smbusPresent(), 1u);
}

// ---- SMI count ----

TEST_F(SmiTest, CountReportComparesWithThePreviousBoot) {
    // On boot 1 there is nothing to compare with, so 40 against 0 is not reported as 40 SMIs.
    // Later boots report the difference, 42 - 40 = 2, and each report stores the current count for
    // the next one.
    struct Case {
        u32 bootCount;
        u64 last, now;
        const char* line;
    } const cases[] = {
        {1, 0, 40, "/OS/3 SMI logging enabled\n"},
        {2, 40, 40, "/OS/3 No SMI occurred since last boot\n"},
        {2, 40, 41, "/OS/3 1 SMI occurred since last boot\n"},
        {5, 40, 42, "/OS/3 2 SMIs occurred since last boot\n"},
    };
    cpu(intelVendor(), 0x000906E9);  // family 6 model 0x9E
    // This value is used below as the MSR number to fill; 0 would mean the model has no counter.
    ASSERT_NE(cpuGetModelQuirk(), 0u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        resetKernelLog("serial=0x3F8", kLogSinkSerial);
        cpu(intelVendor(), 0x000906E9);
        sim().setMsr(cpuGetModelQuirk(), c.now);
        OsRecord os{};
        os.osNumber = 3;
        os.bootCount = c.bootCount;
        os.lastSmiCount = c.last;
        smiCountReport(os.osNumber, os.bootCount, &os.lastSmiCount);
        EXPECT_EQ(serialText(), c.line);
        EXPECT_EQ(os.lastSmiCount, c.now);
    }
}

TEST_F(SmiTest, CountReportNeedsTheCounter) {
    cpu(intelVendor(), 0x000106A5);  // family 6 model 0x1A: no counter
    sim().removeMsr(0x34);
    OsRecord os{};
    // On a first boot a readable counter would print the "logging enabled" line, so the empty log
    // shows that the report gave up.
    os.bootCount = 1;
    smiCountReport(os.osNumber, os.bootCount, &os.lastSmiCount);
    EXPECT_EQ(serialText(), "");
    cpu(intelVendor(), 0x000906E9);  // listed model, but the MSR faults
    smiCountReport(os.osNumber, os.bootCount, &os.lastSmiCount);
    EXPECT_EQ(serialText(), "");
    EXPECT_EQ(os.lastSmiCount, 0u);
}

}  // namespace
