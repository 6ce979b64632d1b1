// The emulated device slot: where the service-call and network functions go
// on the guest bus, their interrupt pairs and pins, and what the guest
// finds there through the configuration ports.
#include "vpci/vpci_emu_slot.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/unit/memory/mem_fixture.h"
#include "tests/unit/vpci/vpci_fixture.h"
#include "vdev/vnet_area.h"

namespace {

// Builds a guest bus over the fake host devices, adds the emulated slot to it and then looks at
// the result through the configuration ports, as a guest would. Tests that expect a network
// function call withArea first, since facts(true) only passes on the address of the vnet member
// that withArea fills. The bus has to be initialised before the slot is added. TearDown resets the
// network area before it frees the range list, and leaves the device tables to the base fixture.
class VpciEmuSlotTest : public VpciTest {
protected:
    void TearDown() override {
        vnetReset();
        memFreeRangeList(ranges);
        ranges = nullptr;
        VpciTest::TearDown();
    }
    // The address port takes the register rounded down to a dword, and the low two bits move the
    // data port instead. Register 0x0E of device 1, function 0 selects 0x8000080C and is read at
    // port 0xCFE. The bus bits stay 0.
    u32 cfg(u32 dev, u32 fn, u32 reg, u16 size = 4) {
        out(0xCF8, 4, 0x80000000u | dev << 11 | fn << 8 | (reg & 0xFC));
        return port(static_cast<u16>(0xCFC + (reg & 3)), size);
    }
    void withArea() {
        VnetConfig config;
        config.portCount = 2;
        config.ringSize = 4;
        u32 size = 0;
        ASSERT_EQ(vnetAreaSizeFor(config, &size), 0u);
        area.assign(size, 0);
        ASSERT_EQ(vnetInit(saMake(area.data(), size), config, VnetEnv{nullptr, nullptr}), 0u);
        vnet.osNumber = 2;
        vnet.bootApic = kVpciTestOs;
        vnet.cpus[0] = kVpciTestOs;
        vnet.cpuCount = 1;
        ranges = makeList({{0x2000000, 0x100000, kVpciTestOs}});
        gmInit(&vnet.memory, ranges);
        gmAddOwnerType(&vnet.memory, kVpciTestOs);
    }
    VpciEmuSlotFacts facts(bool withVnet) {
        VpciEmuSlotFacts f;
        f.sci = 9;
        f.hostInputs = 24;
        f.osNumber = 2;
        f.bootApic = kVpciTestOs;
        f.vnet = withVnet ? &vnet : nullptr;
        return f;
    }

    VpciBus bus;
    std::vector<u8> area;
    MemRange* ranges = nullptr;
    VnetPciFacts vnet;
};

TEST_F(VpciEmuSlotTest, TheSlotIsDeviceOneElseTheLowestFreeFromTwo) {
    const struct {
        std::vector<u32> taken;
        s32 slot;
    } cases[] = {
        {{}, 1},
        {{0, 3}, 1},
        {{1}, 2},
        {{1, 2, 3}, 4},
    };
    // Each case needs a new fake, table and bus, or the devices of the case before would still
    // occupy their slots. Taken {0, 3} gives 1 because device 0 is no candidate.
    for (const auto& c : cases) {
        pciDevicesReset();
        pciConfigReset();
        pci = PciFake{};
        pci.attach();
        ASSERT_EQ(pciTableCreate(), 0u);
        for (u32 dev : c.taken) {
            pci.add(0, dev, 0, 0x10D38086, 0x02000000);
            append(record(0, dev, 0, kVpciTestOs));
        }
        VpciBus* b = new VpciBus;
        ASSERT_EQ(vpciBusInit(b, &owner, vpciCreateDefault, nullptr, 0, 0), 0u);
        EXPECT_EQ(vpciEmulatedSlotOf(b), c.slot) << c.taken.size();
        delete b;
    }
}

TEST_F(VpciEmuSlotTest, ServiceFunctionAloneWithoutTheNetwork) {
    ASSERT_EQ(vpciBusInit(&bus, &owner, vpciCreateDefault, nullptr, 0, 0), 0u);
    VpciEmuSlot slot;
    ASSERT_EQ(vpciAddEmulatedSlot(&bus, facts(false), &slot), 0u);
    EXPECT_EQ(slot.device, 1u);
    ASSERT_NE(slot.svc, nullptr);
    EXPECT_EQ(slot.vnet, nullptr);
    EXPECT_EQ(cfg(1, 0, 0x00), 0x5156FFFCu);
    // Bit 7 of the header type announces a multi-function device. With it clear, a scan need not
    // look past function 0.
    EXPECT_EQ(cfg(1, 0, 0x0E, 1) & 0x80u, 0u);
    EXPECT_EQ(cfg(1, 1, 0x00), 0xFFFFFFFFu);
    // 24 host inputs are numbered 0 to 23, so the first function gets the last one and a second
    // function the one below.
    EXPECT_EQ(slot.svc->ioapicInput(), 23u);
    EXPECT_EQ(cfg(1, 0, 0x3C) >> 8, 1u);
}

TEST_F(VpciEmuSlotTest, NetworkFunctionIsFunctionOneWithItsOwnInputAndPin) {
    withArea();
    ASSERT_EQ(vpciBusInit(&bus, &owner, vpciCreateDefault, nullptr, 0, 0), 0u);
    VpciEmuSlot slot;
    ASSERT_EQ(vpciAddEmulatedSlot(&bus, facts(true), &slot), 0u);
    ASSERT_NE(slot.vnet, nullptr);
    // The owner's stop callback records its calls, so an empty list means adding the slot did not
    // ask to stop the VM.
    EXPECT_TRUE(stops.empty());
    EXPECT_EQ(cfg(1, 0, 0x0E, 1) & 0x80u, 0x80u);
    EXPECT_EQ(cfg(1, 1, 0x00), 0x564FFFFCu);
    EXPECT_EQ(cfg(1, 1, 0x40), 2u);
    EXPECT_EQ(slot.svc->ioapicInput(), 23u);
    EXPECT_EQ(slot.vnet->ioapicInput(), 22u);
    EXPECT_EQ((cfg(1, 1, 0x3C) >> 8) & 0xFFu, 2u);  // a second input: pin B
    EXPECT_EQ(vnetGetOpenCount(), 1u);
}

}  // namespace
