// The embedded controller: transactions against a fake controller on a port
// pair, the address-space handler, and the kit driving both through the
// fixture namespace ec_dsdt.dsl.
#include "platform/ec.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "kernel/cpu.h"
#include "platform/acpica_env/acpica.h"
#include "tests/unit/platform/acpica_host.h"

namespace {

// A controller behind its data and command/status ports: RD_EC, WR_EC and
// QR_EC as the ACPI interface defines them. It can hold IBF set for ever
// or withhold the output of a number of read commands.
struct FakeEc {
    u16 data, command;
    u8 regs[256] = {};
    std::deque<u8> queries;
    bool ibfStuck = false;
    u32 lostOutputs = 0;  // read commands whose output never arrives
    u32 commands = 0;
    enum { kIdle, kReadAddress, kWriteAddress, kWriteData } mode = kIdle;
    u8 address = 0;
    bool obf = false;
    u8 output = 0;

    FakeEc(u16 dataPort, u16 commandPort) : data(dataPort), command(commandPort) {
        sim().onPortRead(command, [this](u16, u8) {
            return static_cast<u32>((obf ? kEcStatusObf : 0) | (ibfStuck ? kEcStatusIbf : 0) |
                                    (queries.empty() ? 0 : kEcStatusSciEvt));
        });
        sim().onPortWrite(command, [this](u16, u8, u32 v) {
            ++commands;
            obf = false;
            if (v == kEcCommandRead) mode = kReadAddress;
            if (v == kEcCommandWrite) mode = kWriteAddress;
            if (v == kEcCommandQuery) {
                output = 0;
                if (!queries.empty()) {
                    output = queries.front();
                    queries.pop_front();
                }
                obf = true;
            }
        });
        sim().onPortWrite(data, [this](u16, u8, u32 v) {
            const u8 b = static_cast<u8>(v);
            if (mode == kReadAddress) {
                mode = kIdle;
                if (lostOutputs > 0) {
                    --lostOutputs;
                    return;
                }
                output = regs[b];
                obf = true;
            } else if (mode == kWriteAddress) {
                address = b;
                mode = kWriteData;
            } else if (mode == kWriteData) {
                regs[address] = b;
                mode = kIdle;
            }
        });
        sim().onPortRead(data, [this](u16, u8) {
            obf = false;
            return static_cast<u32>(output);
        });
    }
};

u64 integerAt(const char* path) {
    acpi_buffer out{ACPI_ALLOCATE_BUFFER, nullptr};
    EXPECT_EQ(acpi_evaluate_object(nullptr, const_cast<char*>(path), nullptr, &out), AE_OK) << path;
    const acpi_object* o = static_cast<const acpi_object*>(out.pointer);
    u64 v = o != nullptr && o->type == ACPI_TYPE_INTEGER ? o->integer.value : ~0ull;
    acpi_os_free(out.pointer);
    return v;
}

void fastDelays() {
    cpuSetTscFrequency(1000);  // a tick per microsecond
    sim().tscStep = 1;
}

class EcTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim().reset();
        fastDelays();
        acpiEcReset();
    }
    void TearDown() override {
        acpiEcReset();
        cpuSetTscFrequency(0);
    }
};

TEST_F(EcTest, ReadAndWriteFollowTheControllerProtocol) {
    FakeEc ec(kEcDefaultDataPort, kEcDefaultCommandPort);
    ASSERT_EQ(acpiEcWrite(0x42, 0x99), kEcOk);
    EXPECT_EQ(ec.regs[0x42], 0x99);
    sim().clearPortLog();
    u8 value = 0;
    ASSERT_EQ(acpiEcRead(0x42, &value), kEcOk);
    EXPECT_EQ(value, 0x99);
    std::vector<std::pair<u16, u32>> writes;
    for (const SimPortAccess& a : sim().portLog())
        if (a.write) writes.push_back({a.port, a.value});
    EXPECT_EQ(writes, (std::vector<std::pair<u16, u32>>{{0x66, 0x80}, {0x62, 0x42}}));
}

TEST_F(EcTest, FailedAttemptsAreRetriedFiveTimesThenTimeOut) {
    FakeEc ec(kEcDefaultDataPort, kEcDefaultCommandPort);
    ec.regs[7] = 0x5A;
    ec.lostOutputs = 4;
    u8 value = 0;
    EXPECT_EQ(acpiEcRead(7, &value), kEcOk);  // the fifth attempt gets it
    EXPECT_EQ(value, 0x5A);
    EXPECT_EQ(ec.commands, 5u);

    ec.lostOutputs = 5;
    ec.commands = 0;
    EXPECT_EQ(acpiEcRead(7, &value), kEcTime);
    EXPECT_EQ(ec.commands, 5u);

    // An input buffer that never empties: no command is written at all, and
    // every wait ends after its 8000 polls.
    ec.ibfStuck = true;
    ec.commands = 0;
    sim().clearPortLog();
    EXPECT_EQ(acpiEcWrite(7, 1), kEcTime);
    EXPECT_EQ(ec.commands, 0u);
    EXPECT_EQ(sim().portLog().size(), kEcAttempts * kEcWaitPolls);
}

TEST_F(EcTest, SpaceHandlerTransfersBytesOneByOne) {
    FakeEc ec(kEcDefaultDataPort, kEcDefaultCommandPort);
    for (u32 i = 0; i < 256; ++i) ec.regs[i] = static_cast<u8>(i ^ 0xA5);
    struct Case {
        const char* name;
        u32 function;
        u64 address;
        u32 width;
        u64 in;
        u32 status;
        u64 out;
    };
    const Case cases[] = {
        {"byte read", ACPI_READ, 0x10, 8, ~0ull, AE_OK, 0x10 ^ 0xA5},
        {"word read from two addresses", ACPI_READ, 0x30, 16, 0, AE_OK, (0x31 ^ 0xA5) << 8 | (0x30 ^ 0xA5)},
        {"word read wraps at 0xFF", ACPI_READ, 0xFF, 16, 0, AE_OK, (0x00 ^ 0xA5) << 8 | (0xFF ^ 0xA5)},
        {"width below 8 moves nothing", ACPI_READ, 0x10, 4, 0, AE_OK, 0},
        {"unknown function", 2, 0x10, 8, 0, AE_BAD_PARAMETER, 0},
        {"address above 255", ACPI_READ, 0x100, 8, 0, AE_BAD_PARAMETER, 0},
        {"wider than the value", ACPI_READ, 0x10, 72, 0, AE_BAD_PARAMETER, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        u64 value = c.in;
        EXPECT_EQ(acpiEcSpaceHandler(c.function, c.address, c.width, &value, nullptr, nullptr), c.status);
        if (c.status == AE_OK) EXPECT_EQ(value, c.out);
    }

    u64 value = 0x11223344;
    ASSERT_EQ(acpiEcSpaceHandler(ACPI_WRITE, 0xFE, 32, &value, nullptr, nullptr), AE_OK);
    EXPECT_EQ(ec.regs[0xFE], 0x44);
    EXPECT_EQ(ec.regs[0xFF], 0x33);
    EXPECT_EQ(ec.regs[0x00], 0x22);
    EXPECT_EQ(ec.regs[0x01], 0x11);

    // A failing byte ends the transfer with the controller's status.
    ec.lostOutputs = kEcAttempts;
    ec.commands = 0;
    EXPECT_EQ(acpiEcSpaceHandler(ACPI_READ, 0x10, 16, &value, nullptr, nullptr), kEcTime);
    EXPECT_EQ(ec.commands, kEcAttempts);

    int context = 0;
    void* region = nullptr;
    EXPECT_EQ(acpiEcRegionSetup(nullptr, ACPI_REGION_ACTIVATE, &context, &region), AE_OK);
    EXPECT_EQ(region, &context);
    EXPECT_EQ(acpiEcRegionSetup(nullptr, ACPI_REGION_DEACTIVATE, &context, &region), AE_OK);
    EXPECT_EQ(region, nullptr);
}

// The kit: the walk hands the controller over, its region reads go through
// the handler, and pending queries run their _Qxx before _BST.
class EcNamespaceTest : public AcpicaTest {
protected:
    void SetUp() override {
        AcpicaTest::SetUp();
        placeAml(kNsDsdtAt, "ec_dsdt");
        fastDelays();
        acpiEcReset();
    }
    void TearDown() override {
        AcpicaTest::TearDown();
        acpiEcReset();
        cpuSetTscFrequency(0);
    }
};

TEST_F(EcNamespaceTest, ControllerPortsQueriesAndRegionReads) {
    // _CRS lists 0x366 and then 0x362: the data port comes first, and only
    // the low bytes count.
    FakeEc ec(0x66, 0x62);
    ec.regs[0x20] = 77;
    ec.regs[0x30] = 0x34;
    ec.regs[0x31] = 0x12;
    EXPECT_EQ(acpiEcCommandPort(), 0);
    EXPECT_EQ(acpiEcQueryDispatch(), kEcOk);  // no controller: nothing polled
    EXPECT_TRUE(sim().portLog().empty());
    ASSERT_EQ(acpiEnumerateDevices(), 0u);
    EXPECT_TRUE(acpiEcPresent());
    EXPECT_EQ(acpiEcDataPort(), 0x66);
    EXPECT_EQ(acpiEcCommandPort(), 0x62);
    EXPECT_EQ(acpiEcParseCrs(nullptr), AE_OK);  // a second controller changes nothing
    EXPECT_EQ(acpiEcDataPort(), 0x66);

    ec.queries = {0x0A};
    u32 bst[4] = {};
    ASSERT_EQ(acpiEvalBst(0, bst), 0u);
    EXPECT_EQ(bst[1], 0x1234u);
    EXPECT_EQ(bst[2], 77u);
    EXPECT_EQ(integerAt("\\QHIT"), 0x0Au);
    EXPECT_TRUE(ec.queries.empty());

    // A query without its method ends the dispatch with the kit's status;
    // the next one starts with QR_EC again.
    ec.queries = {0x0C, 0x1F};
    EXPECT_EQ(acpiEcQueryDispatch(), AE_NOT_FOUND);
    EXPECT_EQ(acpiEcQueryDispatch(), kEcOk);
    EXPECT_EQ(integerAt("\\QHIT"), 0x1Fu);
}

}  // namespace
