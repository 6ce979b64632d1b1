// Card selection and the frame around the drivers: the driver table, the
// messages for a missing or unsupported card, the card reserved for the
// hypervisor with its window, bus mastering on the bridges above it, the
// command register, a failed open, and the interface the protocol layer
// sends through.
#include <gtest/gtest.h>

#include <string>

#include "kernel/cpu.h"
#include "netlog/net_card.h"
#include "netlog/nic_driver.h"
#include "netlog/nic_e1000.h"
#include "resources/pci_devices.h"
#include "tests/unit/kernel/log_capture.h"
#include "tests/unit/netlog/e1000_model.h"
#include "tests/unit/netlog/rtl8139_model.h"
#include "tests/unit/resources/pci_fake.h"

namespace {

// The low bits are clear, so tests can OR BAR type flags into this address, where the card model
// is attached.
constexpr u32 kBar = 0xFEB00000;
constexpr u16 kIo = 0xC000;
// Class code in the upper three bytes, revision in the lowest, as in the dword at configuration
// offset 8.
constexpr u32 kClassEthernet = 0x02000000;
constexpr u32 kClassBridge = 0x06040000;
// Header type 1, a PCI-to-PCI bridge, as it sits in bits 16 to 23 of the dword at offset 0x0C.
constexpr u32 kHeaderBridge = 0x00010000;

class NetCardTest : public ::testing::Test {
protected:
    PciFake pci;
    E1000Model card;
    Rtl8139Model chip;
    EthLogSettings settings{};

    // Also called by hand for each row of the looping tests, so it must undo what an earlier row
    // left behind: the captured log, added devices, recorded register writes and the selected
    // card.
    void SetUp() override {
        resetKernelLog("serial=0x3F8", kLogSinkSerial);
        cpuSetTscFrequency(1000);
        sim().tscStep = 1000;
        pciConfigReset();
        pciDevicesReset();
        netCardReset();
        pci = PciFake{};
        pci.attach();
        card = E1000Model{};
        card.attach(kBar);
        chip = Rtl8139Model{};
        chip.attach(kIo);
        settings = EthLogSettings{};
    }
    void TearDown() override {
        netCardReset();
        cpuSetTscFrequency(0);
    }

    // The id is the dword at offset 0, device in the upper half and vendor in the lower:
    // 0x15B88086 is vendor 0x8086, device 0x15B8. The BAR is stored raw, flag bits included.
    void addCard(u8 bus, u8 dev, u8 fn, u32 id, u32 bar) {
        pci.add(bus, dev, fn, id, kClassEthernet);
        pci.set32(bus, dev, fn, 0x10, bar);
    }
    // The settings go both ways: the address is passed in, and after a successful open the tests
    // read the card's MAC address from the same structure.
    bool init(u8 bus, u8 dev, u8 fn) {
        settings.bus = bus;
        settings.device = dev;
        settings.function = fn;
        return ethLogInitDevice(&settings);
    }
    // Offset 4 holds the command register in its low half and the status in its high half; the
    // cast drops the status.
    u16 command(u8 bus, u8 dev, u8 fn) const { return static_cast<u16>(pci.read32(bus, dev, fn, 4)); }
    // Register 0x18 holds the primary, secondary and subordinate bus numbers from the lowest byte
    // up: addBridge(0, 1, 1, 3) stores 0x00030100, a bridge on bus 0 leading to buses 1 to 3.
    void addBridge(u8 bus, u8 dev, u8 secondary, u8 subordinate, u32 cls = kClassBridge) {
        pci.add(bus, dev, 0, 0x12348086, cls, kHeaderBridge);
        pci.set32(bus, dev, 0, 0x18, static_cast<u32>(subordinate) << 16 | static_cast<u32>(secondary) << 8 | bus);
    }
};

// Vendor and device must match as a pair: the last row swaps the two halves of a supported id and
// must find nothing, as must unlisted devices of both supported vendors.
TEST_F(NetCardTest, DriverTableChoosesByVendorAndDevice) {
    struct Case {
        u16 vendor, device;
        const NicDriverOps* ops;
        u32 window;
    } cases[] = {
        {0x10EC, 0x8139, &kRtl8139Ops, 0},     {0x8086, 0x10D3, &kE1000Ops, 0x10000},
        {0x8086, 0x15B8, &kE1000Ops, 0x10000}, {0x8086, 0x15FB, &kE1000Ops, 0x10000},
        {0x8086, 0x105E, &kE1000Ops, 0x10000}, {0x8086, 0x100E, nullptr, 0},
        {0x10EC, 0x8136, nullptr, 0},          {0x8139, 0x10EC, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        const NetCardDriver* d = netCardFindDriver(c.vendor, c.device);
        ASSERT_EQ(d != nullptr, c.ops != nullptr);
        if (d == nullptr) continue;
        EXPECT_EQ(d->ops, c.ops);
        EXPECT_EQ(d->window, c.window);
    }
}

TEST_F(NetCardTest, IntelCardIsReservedWithItsWindowAndOpened) {
    addCard(0, 25, 0, 0x15B88086, kBar);
    ASSERT_TRUE(init(0, 25, 0));
    u8 b = 0, d = 0, f = 0;
    pciGetHvFunction(&b, &d, &f);
    EXPECT_EQ(b, 0);
    EXPECT_EQ(d, 25);
    EXPECT_EQ(f, 0);
    u32 base = 0, size = 0;
    pciGetRange(&base, &size);
    EXPECT_EQ(base, kBar);
    EXPECT_EQ(size, 0x10000u);
    // Bits 0 to 2 of the command register enable I/O decoding, memory decoding and bus mastering;
    // the open has to leave all three set.
    EXPECT_EQ(command(0, 25, 0) & 7, 7);
    // The rings lie in the DMA area, on its 4 KB boundary.
    EXPECT_EQ(card.reg(kE1000Tdbal), netCardDmaArea());
    EXPECT_EQ(netCardDmaArea() % kNicDmaAreaAlign, 0u);
    u8 mac[6];
    ASSERT_TRUE(netCardMac(mac));
    EXPECT_EQ(mac[5], 0x56);
    EXPECT_EQ(settings.mac[0], 0x52);
    EXPECT_TRUE(netCardLinkUp());
}

// Bit 0 of the BAR marks I/O space. Ports need no memory range kept from the guest, so the
// reserved size stays 0 although the card is in use.
TEST_F(NetCardTest, RealtekCardOnPortsGetsNoWindowAndItsSpeedFromTheModeFlags) {
    addCard(0, 4, 0, 0x813910EC, kIo | 1);
    pci.set32(0, 4, 0, 4, 0x1);  // I/O on already: only the missing bits are added
    settings.modeFlags = 1u << 1;
    // The model reports negotiation as unfinished, yet the open must succeed, because the mode
    // flags choose a speed.
    chip.autoNegDone = false;
    ASSERT_TRUE(init(0, 4, 0));
    u32 base = 0, size = 0;
    pciGetRange(&base, &size);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(command(0, 4, 0) & 7, 7);
    EXPECT_EQ(chip.lastWrite(kRtlAdvertise), 0xDEADBEEFu);  // 10 Mbit/s, no auto-negotiation
    EXPECT_EQ(settings.mac[3], 0xAB);
    const std::string frame(42, 'u');
    EXPECT_EQ(netCardSend(frame.data(), 42), kNetSendOk);
    ASSERT_EQ(chip.sent.size(), 1u);
}

TEST_F(NetCardTest, MissingUnsupportedAndBadAddressesLeaveTheCardAlone) {
    struct Case {
        u8 bus, dev, fn;
        u32 id;  // 0: nothing there
        const char* message;
    } cases[] = {
        {0, 3, 0, 0x100E8086,
         "Specified device (0/3/0) for ethernet logging not supported (0x8086/0x100E).\n"
         "Please check Configuration File and hardware.\n"},
        {2, 1, 3, 0x813610EC,
         "Specified device (2/1/3) for ethernet logging not supported (0x10EC/0x8136).\n"
         "Please check Configuration File and hardware.\n"},
        {0, 6, 0, 0,
         "Specified device for ethernet logging not present (0/6/0).\n"
         "Please check Configuration File and hardware.\n"},
        {0, 32, 0, 0x10D38086, nullptr},
        {0, 3, 8, 0x10D38086, nullptr},
        {255, 3, 0, 0x10D38086, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dev);
        SetUp();
        // The masks put a supported card where a truncated address would land: device 32 becomes 0
        // and function 8 becomes 0. Code that cut the number down instead of refusing it would
        // find that card and fail the row.
        if (c.id != 0) addCard(c.bus, static_cast<u8>(c.dev & 31), static_cast<u8>(c.fn & 7), c.id, kBar);
        EXPECT_FALSE(init(c.bus, c.dev, c.fn));
        const std::string log = serialText();
        if (c.message != nullptr) {
            EXPECT_NE(log.find(c.message), std::string::npos) << log;
        } else {
            EXPECT_EQ(log.find("ethernet logging"), std::string::npos) << log;
        }
        u8 b = 0, d = 0, f = 0;
        pciGetHvFunction(&b, &d, &f);
        EXPECT_EQ(d, 255);  // nothing reserved
        // No register was written, so the refusal came before a driver touched the hardware.
        EXPECT_TRUE(card.writes.empty());
        EXPECT_EQ(netCardSend("x", 1), kNetSendNoCard);
        u8 mac[6];
        EXPECT_FALSE(netCardMac(mac));
    }
}

// The path to the card is bus 0, 1, 2, 3. A bridge is above it when bus 3 lies in its secondary to
// subordinate range, as in 1 to 3, 2 to 3 and 3 to 3, but not 4 to 4. The CardBus bridge also
// covers bus 3, so only its class excludes it.
TEST_F(NetCardTest, BridgesAboveTheCardGetBusMastering) {
    addBridge(0, 1, 1, 3);              // above
    addBridge(0, 2, 4, 4);              // beside
    addBridge(1, 0, 2, 3);              // above
    addBridge(2, 0, 3, 3);              // directly above
    addBridge(2, 1, 3, 3, 0x06070000);  // a CardBus bridge is left alone
    pci.set32(1, 0, 0, 4, 0x4);         // mastering on already: not written again
    addCard(3, 0, 0, 0x10D38086, kBar);
    ASSERT_TRUE(init(3, 0, 0));
    EXPECT_NE(command(0, 1, 0) & kPciCommandBusMaster, 0u);
    EXPECT_EQ(command(0, 2, 0) & kPciCommandBusMaster, 0u);
    EXPECT_EQ(pci.writesTo(1, 0, 0, 4), 0u);
    EXPECT_NE(command(2, 0, 0) & kPciCommandBusMaster, 0u);
    EXPECT_EQ(command(2, 1, 0) & kPciCommandBusMaster, 0u);
}

TEST_F(NetCardTest, FailedOpenIsReported) {
    addCard(0, 3, 0, 0x10D38086, kBar);
    // The card is found and supported but its reset does not finish, which must give the hardware
    // message and leave no card to send through.
    card.resetStuck = true;
    EXPECT_FALSE(init(0, 3, 0));
    EXPECT_NE(serialText().find("Failed to initialize ethernet logging device.\nPlease check your hardware.\n"),
              std::string::npos);
    EXPECT_EQ(netCardSend("x", 1), kNetSendNoCard);
}

// A 64-bit window above 4 GB cannot be reached (its low half is not the
// card), and an unassigned BAR is no card at all.
TEST_F(NetCardTest, WindowAboveFourGigabytesOrUnassignedIsRefusedBeforeAnyAccess) {
    // BAR flag 0x4 means 64-bit, with the upper half in the next BAR: the first row decodes to
    // 0x1FEB00000. The model sits at the low half alone, so dropping the upper half would show up
    // as register writes. The last row is an I/O BAR with port base 0.
    struct Case {
        u32 id, bar0, bar1;
    } cases[] = {{0x10D38086, kBar | 0x4, 0x1}, {0x10D38086, 0, 0}, {0x813910EC, 0x1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bar0);
        SetUp();
        addCard(0, 3, 0, c.id, c.bar0);
        pci.set32(0, 3, 0, 0x14, c.bar1);
        EXPECT_FALSE(init(0, 3, 0));
        EXPECT_NE(serialText().find("Failed to initialize ethernet logging device."), std::string::npos);
        EXPECT_TRUE(card.writes.empty());
        EXPECT_TRUE(chip.writes.empty());
        u8 b = 0, d = 0, f = 0;
        pciGetHvFunction(&b, &d, &f);
        EXPECT_EQ(d, 255);
    }
    // The same BAR with its upper half zero is the card.
    SetUp();
    addCard(0, 3, 0, 0x10D38086, kBar | 0x4);
    EXPECT_TRUE(init(0, 3, 0));
}

// The length limit is inclusive, and a frame refused for its length is not a timeout: after one
// such refusal and two sends on a stalled transmitter the counter reads 2.
TEST_F(NetCardTest, SendKeepsToAMaximalFrameAndCountsTimeouts) {
    addCard(0, 3, 0, 0x10D38086, kBar);
    ASSERT_TRUE(init(0, 3, 0));
    const std::string frame(kNetFrameMax + 1, 'x');
    EXPECT_EQ(netCardSend(frame.data(), kNetFrameMax + 1), kNetSendTooLong);
    EXPECT_EQ(netCardSend(frame.data(), kNetFrameMax), kNetSendOk);
    card.txAlive = false;
    EXPECT_EQ(netCardSend(frame.data(), 60), kNetSendTimeout);
    EXPECT_EQ(netCardSend(frame.data(), 60), kNetSendTimeout);
    EXPECT_EQ(netCardSendTimeouts(), 2u);
    // Receiving must still work after the transmitter has stalled.
    card.receive(0, std::string(60, 'r'));
    u8 buffer[kNetFrameMax];
    EXPECT_EQ(netCardReceive(buffer, sizeof buffer), 60u);
}

}  // namespace
