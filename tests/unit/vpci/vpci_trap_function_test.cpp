// The trapped function: no guest write reaches the device, memory BARs stay,
// an I/O BAR the guest moves takes the function's handler with it (a range
// another handler holds is refused), and the MSI-X shadow table with its
// masks decides what is delivered.
#include "vpci/vpci_trap_function.h"

#include <gtest/gtest.h>

#include "tests/unit/vpci/vpci_fixture.h"

namespace {

constexpr u32 kBar0 = 0xFEA00000;
constexpr u64 kTable = kBar0 + 0x3000;
constexpr u64 kPba = kBar0 + 0x3800;

// A function that serves its I/O BAR: reads give the offset, writes are kept.
struct PortFunction : VpciTrapFunction {
    PortFunction(VpciOwner* o, const PciDevice* r) : VpciTrapFunction(o, r, false, false) {}
    bool ioRead(u32 bar, u32 offset, u32, u32* value) override {
        *value = bar << 8 | offset;
        return true;
    }
    std::vector<u32> changes;
    void msixAddressChanged(u32 entry, u32, u32 v) override { changes.push_back(entry << 28 | (v & 0xFFFFFFF)); }
};

class VpciTrapFunctionTest : public VpciTest {
protected:
    // An nvme-like controller: 64-bit BAR 0 of 16 KB, I/O BAR 2 of 8 ports;
    // PM at 0x40, MSI (64-bit) at 0x50, MSI-X at 0x70 with 16 entries, table
    // at BAR 0 + 0x3000 and pending bits at + 0x3800.
    PciDevice* nvme() {
        pci.add(0, 4, 0, 0x00101B36, 0x01080200);
        pci.bar(0, 4, 0, 0x10, kBar0 | 4, 0x4000);
        pci.barUpper(0, 4, 0, 0x14, 0);
        pci.bar(0, 4, 0, 0x18, 0xD001, 8);
        pci.set32(0, 4, 0, 0x04, 0x00100006);
        pci.capabilities(0, 4, 0, {{0x01, 0x40}, {0x05, 0x50}, {0x11, 0x70}});
        pci.set8(0, 4, 0, 0x52, 0x80);
        pci.set32(0, 4, 0, 0x70, 0x000F0011);
        pci.set32(0, 4, 0, 0x74, 0x3000);
        pci.set32(0, 4, 0, 0x78, 0x3800);
        PciDevice r = record(0, 4, 0, kVpciTestOs);
        r.barSize[0] = 0x4000;
        r.barSize[2] = 8;
        r.caps[kPciCapMsix] = {1, 0x70};
        r.caps[kPciCapMsi] = {1, 0x50};
        r.vector = 0x45;
        return append(r);
    }
    u32 table(PortFunction* fn, u64 address) {
        u32 v = 0;
        EXPECT_TRUE(fn->mmioRead(address, 4, &v));
        return v;
    }
};

TEST_F(VpciTrapFunctionTest, NoGuestWriteReachesTheDevice) {
    PortFunction fn(&owner, nvme());
    for (u32 at = 0; at < 0x100; at += 4) vpciConfigWrite(&fn, static_cast<u16>(at), 4, 0x5A5A5A5A);
    for (u32 at = 0; at < 0x100; ++at) vpciConfigWrite(&fn, static_cast<u16>(at), 1, 0xA5);
    vpciConfigWrite(&fn, 0x04, 4, 0x0406);
    EXPECT_TRUE(pci.writes.empty());
    EXPECT_EQ(vpciConfigRead(&fn, 0x04, 2), 0x0406u);
    EXPECT_EQ(vpciConfigRead(&fn, 0x10, 4), kBar0 | 4);  // the BAR stays at the host address
    vpciConfigWrite(&fn, 0x10, 4, 0xFFFFFFFF);
    EXPECT_EQ(vpciConfigRead(&fn, 0x10, 4), 0xFFFFC004u);
}

TEST_F(VpciTrapFunctionTest, PowerManagementIsNeverListedAndMsiIsEmulated) {
    PortFunction fn(&owner, nvme());
    EXPECT_EQ(vpciConfigRead(&fn, 0x34, 1), 0x50u);
    EXPECT_EQ(vpciConfigRead(&fn, 0x50, 4), 0x00007005u);  // message control 0
    vpciConfigWrite(&fn, 0x54, 4, 0xFEE01000);
    vpciConfigWrite(&fn, 0x5C, 4, 0x0041);
    vpciConfigWrite(&fn, 0x52, 2, 1);
    vpciConfigWrite(&fn, 0x04, 2, 0x0400);
    fn.signalInterrupt(0);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].destination, 1u);
    EXPECT_EQ(messages[0].data, 0x41u);
    EXPECT_TRUE(lines.empty());
}

TEST_F(VpciTrapFunctionTest, MovedIoBarTakesTheHandlerAndRefusesATakenRange) {
    struct Keeper {
        void onPort(IoAccess* a) { a->value = 0x11223344; }
    } keeper;
    IoTrapDesc cf8{};
    cf8.first = 0xCF8;
    cf8.last = 0xCFF;
    cf8.handler = portHandlerBind(&keeper, &Keeper::onPort);
    cf8.owner = &keeper;
    ASSERT_TRUE(vioAddHandler(&io, &cf8));
    PortFunction fn(&owner, nvme());
    EXPECT_EQ(port(0xD003, 2), 0x203u);  // BAR 2, offset 3
    vpciConfigWrite(&fn, 0x18, 4, 0xC100);
    EXPECT_EQ(port(0xC105, 2), 0x205u);
    EXPECT_EQ(port(0xD003, 2) & 0xFFFFu, 0xFFFFu);  // the old place is no longer the function's
    vpciConfigWrite(&fn, 0x18, 4, 0xCF8);
    EXPECT_EQ(port(0xCF8, 4), 0x11223344u);  // refused: the keeper's trap stays
    EXPECT_EQ(port(0xC105, 2) & 0xFFFFu, 0xFFFFu);
    EXPECT_TRUE(pci.writes.empty());
}

TEST_F(VpciTrapFunctionTest, MsixShadowTableWithMasksDecidesDelivery) {
    PortFunction fn(&owner, nvme());
    ASSERT_EQ(vpciMsixSetupTable(&fn, 4), 4u);
    EXPECT_EQ(vpciConfigRead(&fn, 0x72, 2) & 0x7FFu, 3u);  // table size 4
    EXPECT_EQ(table(&fn, kTable), 0xFEE00000u | kVpciTestOs << 12);
    EXPECT_EQ(table(&fn, kTable + 12), 1u);  // masked
    // The pending bits answer 8 bytes of zeros; past them nothing is ours.
    EXPECT_EQ(table(&fn, kPba), 0u);
    EXPECT_EQ(table(&fn, kPba + 4), 0u);
    u32 v = 0;
    EXPECT_FALSE(fn.mmioRead(kPba + 8, 4, &v));

    EXPECT_TRUE(fn.mmioWrite(kTable + 16, 4, 0xFEE03000));
    EXPECT_TRUE(fn.mmioWrite(kTable + 16 + 8, 4, 0x0052));
    EXPECT_TRUE(fn.mmioWrite(kTable + 16, 2, 0));  // narrow: changes nothing
    EXPECT_EQ(table(&fn, kTable + 16), 0xFEE03000u);
    EXPECT_EQ(fn.changes, std::vector<u32>{1u << 28 | 0xEE03000u});

    vpciConfigWrite(&fn, 0x70, 4, 0xC0000000);  // enable with the function masked
    EXPECT_FALSE(vpciMsixSignal(&fn, 1, 0));
    vpciConfigWrite(&fn, 0x70, 4, 0x80000000);
    EXPECT_FALSE(vpciMsixSignal(&fn, 1, 0));  // the entry itself still masked
    EXPECT_TRUE(fn.mmioWrite(kTable + 16 + 12, 4, 0xFFFFFFFE));
    EXPECT_TRUE(vpciMsixSignal(&fn, 1, 0));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].destination, 3u);
    EXPECT_EQ(messages[0].data, 0x52u);
    EXPECT_FALSE(vpciMsixSignal(&fn, 4, 0));  // past the count
}

}  // namespace
