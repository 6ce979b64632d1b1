// Machine-check reporting: enabling, arming the banks and the bank dump.
#include "cpu/mce.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "config/registry.h"
#include "cpu/cpu_ident.h"
#include "kernel/cpu.h"
#include "tests/unit/kernel/log_capture.h"

namespace {

// CPUID signatures: base family 0xF adds the extended family, so 0x00800F12 is 0xF + 0x08 = 0x17.
// In 0x00000681 the base family is 6 and is used as it stands.
constexpr u32 kAmdFamily17 = 0x00800F12;
constexpr u32 kAmdFamily6 = 0x00000681;
constexpr u32 kMceMca = kCpuid1EdxMce | kCpuid1EdxMca | kCpuid1EdxTsc;

// Packs four characters as CPUID returns them, first character in the lowest byte on a
// little-endian host: "Auth" gives 0x68747541. The text needs at least four readable bytes.
u32 word(const char* text) {
    u32 w = 0;
    std::memcpy(&w, text, 4);
    return w;
}

// Each bank has four consecutive MSRs, with `which` as the offset and 0 for the control register.
// Bank 32 would start at 0x400 + 4 * 32 = 0x480.
u32 bankMsr(u32 bank, u32 which) { return kMsrMc0Ctl + kMcBankStride * bank + which; }
u32 apicThree() { return 3; }

// Resets the log, interrupt chains, machine-check state and registry around each test. Tests that
// loop over cases also call SetUp themselves, so it has to work repeatedly without a TearDown in
// between.
class MceTest : public ::testing::Test {
protected:
    void SetUp() override {
        resetKernelLog("serial=0x3F8", kLogSinkSerial);
        intResetState();
        mcaReset();
        // Drops the registry of an earlier SetUp first, so a key written by one case can't enable
        // machine checks in the next.
        regRelease();
        ASSERT_TRUE(regCreate());
        cpuSetApicIdReader(nullptr);
    }
    void TearDown() override {
        mcaReset();
        intResetState();
        regRelease();
        cpuSetApicIdReader(nullptr);
    }
    // Fakes the CPU and runs identification, so it has to come before mcaInit. The vendor string
    // is spread over EBX, EDX, ECX in that order while the struct lists ECX before EDX, hence
    // offsets 0, 8, 4.
    void cpu(const char* vendor, u32 signature, u32 edx = kMceMca) {
        sim().setCpuid(0, 0, CpuidRegs{1, word(vendor), word(vendor + 8), word(vendor + 4)});
        sim().setCpuid(1, 0, CpuidRegs{signature, 0, 0, edx});
        ASSERT_EQ(cpuInitIdentify(), 0u);
    }
    // Banks with MSRs in the file, all zero.
    void banks(u32 count, bool mcgCtl) {
        sim().setMsr(kMsrMcgCap, count | (mcgCtl ? kMcgCapCtlPresent : 0));
        sim().setMsr(kMsrMcgStatus, 0);
        if (mcgCtl) sim().setMsr(kMsrMcgCtl, 0);
        // The count goes into MCG_CAP unchanged, but MSRs are created only up to kMcaBankLimit,
        // which lets a test announce more banks than can exist.
        for (u32 i = 0; i < count && i < kMcaBankLimit; ++i)
            for (u32 w = 0; w < 4; ++w) sim().setMsr(bankMsr(i, w), 0);
    }
};

TEST_F(MceTest, OnlyAmdWithTheKeyEnables) {
    struct Case {
        const char* what;
        const char* vendor;
        u32 edx;
        bool key;
        u32 value;
        bool enabled;
        // Null means the serial log must stay empty. A missing key or a key of 0 is silent; the
        // unsupported message needs the key set on a non-AMD CPU.
        const char* message;
    } cases[] = {
        {"Intel", "GenuineIntel", kMceMca, true, 1, false, "MCA is not supported for this platform\n"},
        {"AMD", "AuthenticAMD", kMceMca, true, 1, true, "MCA enabled\n"},
        {"AMD without MCA", "AuthenticAMD", kCpuid1EdxMce | kCpuid1EdxTsc, true, 1, false, nullptr},
        {"key 0", "AuthenticAMD", kMceMca, true, 0, false, nullptr},
        {"no key", "GenuineIntel", kMceMca, false, 0, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        cpu(c.vendor, kAmdFamily17, c.edx);
        if (c.key) regWriteDword("/SYSTEM", "machine_check_architecture", c.value);
        // Measured before mcaInit so that the check covers only what it adds: one handler when
        // enabled, none otherwise.
        u32 before = intChainLength(kIntVectorMachineCheck);
        mcaInit();
        EXPECT_EQ(mcaIsEnabled(), c.enabled);
        EXPECT_EQ(serialText(), c.message != nullptr ? c.message : "");
        EXPECT_EQ(intChainLength(kIntVectorMachineCheck), before + (c.enabled ? 1u : 0u));
        if (c.enabled) EXPECT_EQ(intGetChain(kIntVectorMachineCheck)->routine, mcaHandler);
    }
}

TEST_F(MceTest, EveryCpuArmsItsBanks) {
    struct Case {
        const char* what;
        u32 signature;
        u32 count;
        bool mcgCtl;
        // Expected control value of bank 4. 0xFFFFFFFFFFFFFBFF is all ones minus 0x400, which is
        // bit 10.
        u64 bank4;
    } cases[] = {
        {"family 0x17 leaves bank 4 bit 10 clear", kAmdFamily17, 6, true, 0xFFFFFFFFFFFFFBFFull},
        {"family 6 arms bank 4 fully", kAmdFamily6, 5, false, ~0ull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        cpu("AuthenticAMD", c.signature);
        banks(c.count, c.mcgCtl);
        // Stale status values, so the zeros expected after arming prove that mcaInitCpu clears
        // them.
        for (u32 i = 0; i < c.count; ++i) sim().setMsr(bankMsr(i, kMcBankStatus), 0x1234);
        mcaInitCpu();  // not enabled yet: nothing
        EXPECT_EQ(sim().msr(bankMsr(0, 0)), 0u);
        EXPECT_EQ(sim().cr[4] & kCr4Mce, 0u);

        regWriteDword("/SYSTEM", "machine_check_architecture", 1);
        // mcaInit reads the key and enables the feature; mcaInitCpu then arms the banks of the
        // current CPU. The earlier call did nothing because this step had not run.
        mcaInit();
        mcaInitCpu();
        if (c.mcgCtl) EXPECT_EQ(sim().msr(kMsrMcgCtl), ~0ull);
        for (u32 i = 0; i < c.count; ++i) {
            EXPECT_EQ(sim().msr(bankMsr(i, 0)), i == 4 ? c.bank4 : ~0ull) << i;
            EXPECT_EQ(sim().msr(bankMsr(i, kMcBankStatus)), 0u) << i;
        }
        EXPECT_NE(sim().cr[4] & kCr4Mce, 0u);
    }

    // A bank count beyond the architectural MSR range stops at 32 banks.
    SetUp();
    cpu("AuthenticAMD", kAmdFamily17);
    banks(40, false);
    // A marker just past the last bank: bank 31 must be armed while this value survives, although
    // MCG_CAP announces 40 banks.
    sim().setMsr(bankMsr(32, 0), 0x55);  // 0x480, not a bank
    regWriteDword("/SYSTEM", "machine_check_architecture", 1);
    mcaInit();
    mcaInitCpu();
    EXPECT_EQ(sim().msr(bankMsr(31, 0)), ~0ull);
    EXPECT_EQ(sim().msr(bankMsr(32, 0)), 0x55u);
}

TEST_F(MceTest, DumpLogsValidBanksOnly) {
    cpu("AuthenticAMD", kAmdFamily17);
    banks(4, true);
    cpuSetApicIdReader(apicThree);
    // A value other than zero or all ones, so the check at the end can tell a restored register
    // from one that was cleared or freshly armed.
    sim().setMsr(kMsrMcgCtl, 0xF);

    EXPECT_EQ(mcaDumpBanks(), 0u);  // no machine check in progress
    EXPECT_EQ(serialText(), "");

    sim().setMsr(kMsrMcgStatus, kMcgStatusInProgress);
    // Bit 63 marks the status valid, bit 59 the misc register and bit 58 the address; the low 16
    // bits are the error code. This one reads 0x8400000000000135, and `both` reads
    // 0x8C0000000000BEEF.
    const u64 addrOnly = kMcStatusValid | kMcStatusAddrValid | 0x0135;
    const u64 notValid = kMcStatusMiscValid | kMcStatusAddrValid | 0x0777;
    const u64 both = kMcStatusValid | kMcStatusAddrValid | kMcStatusMiscValid | 0xBEEF;
    sim().setMsr(bankMsr(0, kMcBankStatus), addrOnly);
    sim().setMsr(bankMsr(0, kMcBankAddr), 0x12345678);
    // Filled in although the misc-valid bit of bank 0 is clear, so the dump must not print a Misc
    // line for it.
    sim().setMsr(bankMsr(0, kMcBankMisc), 0x99);
    sim().setMsr(bankMsr(1, kMcBankStatus), notValid);
    sim().setMsr(bankMsr(2, kMcBankStatus), both);
    sim().setMsr(bankMsr(2, kMcBankAddr), 0xABCDEF0123ull);
    sim().setMsr(bankMsr(2, kMcBankMisc), 0x42);
    sim().tsc = 0x1000;
    // Stops the simulated counter from advancing, so both banks log the same TSC value.
    sim().tscStep = 0;

    // Returns the number of banks logged: 0 and 2 out of four, as bank 1 lacks the valid bit and
    // bank 3 is all zero.
    EXPECT_EQ(mcaDumpBanks(), 2u);
    EXPECT_EQ(serialText(),
              "Machine Check Error Bank 0\n"
              "  Status 0x8400000000000135\n"
              "  APIC ID 3\n"
              "  TSC 0x0000000000001000\n"
              "  Error Code 0x0135\n"
              "  Address 0x0000000012345678\n"
              "Machine Check Error Bank 2\n"
              "  Status 0x8C0000000000BEEF\n"
              "  APIC ID 3\n"
              "  TSC 0x0000000000001000\n"
              "  Error Code 0xBEEF\n"
              "  Address 0x000000ABCDEF0123\n"
              "  Misc 0x0000000000000042\n");
    EXPECT_EQ(sim().msr(bankMsr(0, kMcBankStatus)), 0u);
    EXPECT_EQ(sim().msr(bankMsr(1, kMcBankStatus)), notValid);  // neither logged nor cleared
    EXPECT_EQ(sim().msr(bankMsr(2, kMcBankStatus)), 0u);
    EXPECT_EQ(sim().msr(kMsrMcgStatus), 0u);
    EXPECT_EQ(sim().msr(kMsrMcgCtl), 0xFu);  // restored
}

TEST_F(MceTest, HandlerStopsTheCpuAfterTheDump) {
    cpu("AuthenticAMD", kAmdFamily17);
    banks(1, false);
    sim().setMsr(kMsrMcgStatus, kMcgStatusInProgress);
    sim().setMsr(bankMsr(0, kMcBankStatus), kMcStatusValid | 0x11);
    // The simulator throws where the CPU would stop, so the handler never returns normally. The
    // bank text checked next must therefore be written before the halt.
    EXPECT_THROW(mcaHandler(nullptr, 0), SimHalted);
    EXPECT_NE(serialText().find("Machine Check Error Bank 0\n"), std::string::npos);
    // Without MCG_CTL the status register is left for the firmware.
    EXPECT_EQ(sim().msr(kMsrMcgStatus), kMcgStatusInProgress);
}

}  // namespace
