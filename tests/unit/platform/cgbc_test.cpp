// The board controller: the mailbox protocol against a fake controller on
// simulated ports, the I2C and 0x39 commands on top of it, and finding the
// controller by its BIOS signatures and its ports in the fixture namespace.
#include "platform/cgbc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "firmware/smbios.h"
#include "kernel/cpu.h"
#include "tests/unit/platform/acpica_host.h"

namespace {

using Bytes = std::vector<u8>;

// Answer bytes from offset 0: the status byte, the data and its checksum.
Bytes dataAnswer(const Bytes& data) {
    // The count doubles as the status byte, and the checksum starts from it: {1, 2, 3} becomes 03
    // 01 02 03 03, since 3^1^2^3 is 3. No data gives 00 00.
    Bytes a{static_cast<u8>(data.size())};
    u8 sum = a[0];
    for (u8 b : data) {
        a.push_back(b);
        sum = static_cast<u8>(sum ^ b);
    }
    a.push_back(sum);
    return a;
}
// The second byte is the checksum of a one-byte answer, so it equals the first: status 5 gives 45
// 45.
Bytes statusAnswer(u8 status) { return {static_cast<u8>(0x40 | status), static_cast<u8>(0x40 | status)}; }

// The controller's mailbox: command bytes and checksum in, answer out, busy
// for a few polls after each start.
struct FakeCgbc {
    u16 base;
    // Bytes stay here between commands; highest alone decides how many belong to the current one.
    u8 written[0x40] = {};
    // Highest offset written since the last start. The checksum stands there, so this is also the
    // command's length.
    u32 highest = 0;
    u8 answer[0x40] = {};
    u32 busy = 0;
    bool alwaysBusy = false;
    bool checksumsOk = true;
    std::vector<Bytes> commands;
    // Builds the answer to each command; left empty, every command is answered with status 0.
    std::function<Bytes(const Bytes&)> respond;

    // The port handlers capture this, so the object must stay in place while its ports are in use.
    explicit FakeCgbc(u16 mailbox = kCgbcDefaultMailbox) : base(mailbox) {
        for (u16 i = 0; i < 0x40; ++i) {
            sim().onPortWrite(static_cast<u16>(base + i), [this, i](u16, u8, u32 v) { write(i, static_cast<u8>(v)); });
            sim().onPortRead(static_cast<u16>(base + i), [this, i](u16, u8) { return read(i); });
        }
    }
    void write(u16 offset, u8 v) {
        if (offset != kCgbcBusy) {
            written[offset] = v;
            if (offset > highest) highest = offset;
            return;
        }
        // The byte at highest is left out because it is the checksum: three command bytes fill
        // offsets 0 to 2 and highest is 3.
        Bytes command(written, written + highest);
        u8 sum = 0;
        for (u8 b : command) sum = static_cast<u8>(sum ^ b);
        // One bad start value or checksum keeps this false for the rest of the fake's life, so a
        // single check at the end of a test covers all commands.
        checksumsOk = checksumsOk && v == kCgbcStart && sum == written[highest];
        // Recorded before respond runs, so a responder can tell from commands.size() which command
        // it is answering; the first one sees 1.
        commands.push_back(command);
        // Without the clearing, a short answer would be followed by the tail of a longer earlier
        // one and could pass by accident.
        std::memset(answer, 0, sizeof(answer));
        Bytes a = respond ? respond(command) : statusAnswer(0);
        std::memcpy(answer, a.data(), a.size() < sizeof(answer) ? a.size() : sizeof(answer));
        highest = 0;
        busy = 3;
    }
    u32 read(u16 offset) {
        if (offset == kCgbcBusy) {
            if (alwaysBusy) return 1;
            if (busy == 0) return 0;
            --busy;
            return 1;
        }
        return answer[offset];
    }
};

class CgbcTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim().reset();
        // The frequency is in kHz: 1000 makes one tick a microsecond.
        cpuSetTscFrequency(1000);
        cgbcReset();
        errReset();
    }
    void TearDown() override {
        cgbcReset();
        cpuSetTscFrequency(0);
    }
};

TEST_F(CgbcTest, CommandWritesBytesChecksumAndStartThenChecksTheAnswer) {
    struct Case {
        const char* name;
        Bytes answer;
        u32 room;
        bool ok;
        u8 status;
        Bytes data;
    };
    Bytes badSum = dataAnswer({1, 2, 3});
    // Flips the checksum from 03 to 02 and leaves count and data intact.
    badSum.back() ^= 1;
    // The top two bits of the first byte select the kind: 00 data, 01 status, 10 and 11 errors. A
    // count of 0x3F would put the checksum at offset 64, beyond the 0x40 registers. 0xE2 reports 2
    // although bit 5 is set, so that bit is not part of an error's status.
    const Case cases[] = {
        {"data", dataAnswer({1, 2, 3}), 8, true, 0x03, {1, 2, 3}},
        {"no data", dataAnswer({}), 0, true, 0x00, {}},
        {"bad checksum", badSum, 8, false, kCgbcStatusBad, {}},
        {"count above the room", dataAnswer({1, 2, 3}), 2, false, kCgbcStatusBad, {}},
        {"count past the mailbox", {0x3F}, 63, false, kCgbcStatusBad, {}},
        {"status only", statusAnswer(5), 8, true, 5, {}},
        {"status not repeated", {0x45, 0x44}, 8, false, kCgbcStatusBad, {}},
        {"error kind 10", {0x86}, 8, false, 6, {}},
        {"error kind 11", {0xE2}, 8, false, 2, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCgbc fake;
        fake.respond = [&](const Bytes&) { return c.answer; };
        const u8 command[] = {0x10, 0x22, 0x34};
        u8 answer[63] = {};
        // Goes in as the room for data and comes back as the number of bytes received.
        u32 length = c.room;
        // A preset that matches none of the numeric statuses in the table, so a status left
        // unwritten is noticed.
        u8 status = 0xEE;
        EXPECT_EQ(cgbcCommand(command, 3, answer, &length, &status), c.ok);
        EXPECT_EQ(status, c.status);
        ASSERT_EQ(fake.commands.size(), 1u);
        EXPECT_EQ(fake.commands[0], Bytes(command, command + 3));
        EXPECT_TRUE(fake.checksumsOk);
        if (c.ok) EXPECT_EQ(Bytes(answer, answer + length), c.data);
    }
}

TEST_F(CgbcTest, CommandRefusesBadArgumentsAndGivesUpOnABusyController) {
    FakeCgbc fake;
    const u8 big[kCgbcMaxCommand + 1] = {};
    u8 status = 0;
    EXPECT_FALSE(cgbcCommand(nullptr, 1, nullptr, nullptr, &status));
    EXPECT_FALSE(cgbcCommand(big, 0, nullptr, nullptr, &status));
    EXPECT_FALSE(cgbcCommand(big, sizeof(big), nullptr, nullptr, &status));  // checksum would hit the busy register
    // A null command, a zero length and an overlong one must be refused before any port is
    // touched.
    EXPECT_TRUE(sim().portLog().empty());
    // The longest command puts its checksum on the last offset below the busy register.
    EXPECT_TRUE(cgbcCommand(big, kCgbcMaxCommand, nullptr, nullptr, &status));

    fake.alwaysBusy = true;
    fake.commands.clear();
    sim().clearPortLog();
    EXPECT_FALSE(cgbcCommand(big, 1, nullptr, nullptr, &status));
    EXPECT_TRUE(fake.commands.empty());
    // The log holds the busy polls and nothing else, so no command byte reached the mailbox
    // either; an empty commands list alone would show only that nothing was started.
    EXPECT_EQ(sim().portLog().size(), kCgbcBusyPolls);
}

TEST_F(CgbcTest, I2cStatusRepeatsWhileBusy) {
    FakeCgbc fake;
    u32 busyAnswers = 2;
    // Counts 2, 1, 0: two busy answers, then status 1 on the third command.
    fake.respond = [&](const Bytes&) { return statusAnswer(busyAnswers-- > 0 ? kCgbcI2cBusy : 1); };
    u8 status = 0;
    EXPECT_TRUE(cgbcI2cStatus(5, &status));
    EXPECT_EQ(status, 1);
    // The bus number is in the low bits of the command byte: 0x48 + 5 is 0x4D, and bus 3 gives the
    // 0x4B used below.
    EXPECT_EQ(fake.commands, (std::vector<Bytes>(3, Bytes{0x4D})));

    fake.commands.clear();
    // Buses run from 0 to 7. The refusal still sets the status, which was 1 from the call before.
    EXPECT_FALSE(cgbcI2cStatus(8, &status));
    EXPECT_EQ(status, kCgbcI2cBusy);
    EXPECT_TRUE(fake.commands.empty());

    // A bus that stays busy is given up, not polled for ever.
    fake.respond = [](const Bytes&) { return statusAnswer(kCgbcI2cBusy); };
    EXPECT_FALSE(cgbcI2cStatus(0, &status));
    EXPECT_EQ(fake.commands.size(), kCgbcStatusRepeats);
}

// An EEPROM on bus 3: the index is written, then one byte read and fetched.
struct FakeEeprom {
    u8 bytes[256];
    u8 index = 0;
    u8 busStatus = 0;
    u32 failAt = ~0u;  // the command number answered with an error
    u32 count = 0;
    Bytes respond(const Bytes& c) {
        // Commands count from 0, and the default failAt is never reached in these tests. 0x81 is
        // an answer of error kind 10.
        if (count++ == failAt) return {0x81};
        if (c.size() == 5 && c[0] == 0x43 && c[1] == 0x82 && c[2] == 0x00 && c[3] == 0xA0) {
            index = c[4];
            busStatus = 0;
            return statusAnswer(0);
        }
        if (c == Bytes{0x43, 0xC1, 0x01, 0xA1}) {
            busStatus = 1;
            return statusAnswer(0);
        }
        if (c == Bytes{0x4B}) return statusAnswer(busStatus);
        // Fetching does not advance index, so a reader that sets it only once would get the same
        // byte again and again.
        if (c == Bytes{0x53}) return dataAnswer({bytes[index]});
        // Any command the fake does not know is an error, which makes a wrongly built one fail the
        // read.
        return {0x9F};
    }
};

TEST_F(CgbcTest, EepromReadFetchesEachByteByItsIndex) {
    FakeCgbc fake;
    FakeEeprom eeprom;
    // Values differ from their indexes, so an index returned in place of data would show.
    for (u32 i = 0; i < 256; ++i) eeprom.bytes[i] = static_cast<u8>(0x80 + i);
    fake.respond = [&](const Bytes& c) { return eeprom.respond(c); };
    u8 buffer[4] = {};
    ASSERT_TRUE(cgbcI2cReadEeprom(buffer, 4));
    EXPECT_EQ(Bytes(buffer, buffer + 4), (Bytes{0x80, 0x81, 0x82, 0x83}));
    EXPECT_EQ(fake.commands.size(), 4u * 5);

    // Each byte takes five commands, so 0 to 4 fail within the first byte and 7 within the second.
    for (u32 failAt : {0u, 1u, 2u, 3u, 4u, 7u}) {
        SCOPED_TRACE(failAt);
        eeprom.count = 0;
        eeprom.failAt = failAt;
        EXPECT_FALSE(cgbcI2cReadEeprom(buffer, 2));
    }
    // The length alone must cause this refusal: count has already passed failAt, so no injected
    // error is left.
    EXPECT_FALSE(cgbcI2cReadEeprom(buffer, kCgbcEepromSize + 1));
}

TEST_F(CgbcTest, Command39SendsTheValuesOnlyWhenItsStatusAsks) {
    struct Case {
        const char* name;
        bool read;
        u8 firstStatus;
        bool ok;
        u32 commands;
    };
    // Bit 1 means failure, even with bit 0 set as in 0x03. Bit 0 has opposite senses: a read is
    // finished when it is set, a write when it is clear; otherwise a second command follows.
    const Case cases[] = {
        {"read, status bit 1", true, 0x03, false, 1}, {"write, status bit 1", false, 0x02, false, 1},
        {"read, bit 0 set", true, 0x01, true, 1},     {"read, bit 0 clear", true, 0x00, true, 2},
        {"write, bit 0 clear", false, 0x00, true, 1}, {"write, bit 0 set", false, 0x01, true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCgbc fake;
        fake.respond = [&](const Bytes&) { return statusAnswer(fake.commands.size() == 1 ? c.firstStatus : 0); };
        CgbcCommand39Record record{0x11223344, 0x5566};
        EXPECT_EQ(c.read ? cgbcCommand39Read(&record) : cgbcCommand39Write(&record), c.ok);
        ASSERT_EQ(fake.commands.size(), c.commands);
        EXPECT_EQ(fake.commands[0], (Bytes{0x39, 0, 0, 0, 0, 0, 0}));
        // Both fields go out low byte first: 0x11223344 as 44 33 22 11, then 0x5566 as 66 55. A
        // read sends the record's values too.
        if (c.commands == 2) EXPECT_EQ(fake.commands[1], (Bytes{0x39, 0x44, 0x33, 0x22, 0x11, 0x66, 0x55}));
    }
}

// Signatures in the BIOS area and the ports of the fixture namespace.
class CgbcFindTest : public AcpicaTest {
protected:
    void SetUp() override {
        AcpicaTest::SetUp();
        placeAml(kNsDsdtAt, "ec_dsdt");  // \HICB 0x0E38, \HISB 0x0E00
        cgbcReset();
    }
    void TearDown() override {
        cgbcReset();
        AcpicaTest::TearDown();
    }
    static void sign(u32 at, const char* text) { sim().writeBytes(at, text, kCgbcSignatureLength); }
    static std::vector<u16> ports() {
        u16 p[3] = {};
        cgbcGetPorts(&p[0], &p[1], &p[2]);
        return {p[0], p[1], p[2]};
    }
};

TEST_F(CgbcFindTest, BothSignaturesAreNeeded) {
    sign(0xE1000, "$CGEXXX$");  // the word matches, the text does not
    sign(0xF0000, "$CGBIOS$");
    EXPECT_FALSE(cgbcFindBios());
    EXPECT_TRUE(errInHistory(kErrSmbios));

    sign(0xF8000, "$CGEBLD$");
    // The false text is still at 0xE1000, so a word match with the wrong text must not end the
    // search.
    EXPECT_TRUE(cgbcFindBios());
}

TEST_F(CgbcFindTest, InitTakesThePortsFromTheNamespace) {
    sign(0xF0000, "$CGBIOS$");
    sign(0xF8000, "$CGEBLD$");
    // The namespace has to be enumerated before cgbcInit can take ports from it.
    ASSERT_EQ(acpiEnumerateDevices(), 0u);
    EXPECT_TRUE(cgbcInit());
    // \HICB is used as it stands; 0x0E40 lies 8 above it, and the mailbox lies 0x80 above \HISB.
    EXPECT_EQ(ports(), (std::vector<u16>{0x0E38, 0x0E40, 0x0E80}));
}

TEST_F(CgbcFindTest, MissingControllerOrPortsKeepTheDefaults) {
    const std::vector<u16> kDefaults{kCgbcDefaultPort0, kCgbcDefaultPort1, kCgbcDefaultMailbox};
    ASSERT_EQ(acpiEnumerateDevices(), 0u);
    EXPECT_FALSE(cgbcInit());  // no signatures
    EXPECT_EQ(ports(), kDefaults);

    // The other namespace has \HICB but no \HISB.
    AcpicaTest::TearDown();
    // Calls the base SetUp, not this fixture's, so ec_dsdt is not placed again.
    AcpicaTest::SetUp();
    sign(0xF0000, "$CGBIOS$");
    sign(0xF8000, "$CGEBLD$");
    ASSERT_EQ(acpiEnumerateDevices(), 0u);
    EXPECT_FALSE(cgbcInit());
    // The \HICB that was present must not be kept alone: the ports change together or not at all.
    EXPECT_EQ(ports(), kDefaults);
}

}  // namespace
