// Configuration-register objects: read-only, read-write and write-1-to-clear
// bits by lane, memory BAR sizing that never moves the BAR, and an I/O BAR
// whose move re-registers its port range without taking another's.
#include "vpci/pci_config_reg.h"

#include <gtest/gtest.h>

#include <array>

#include "tests/sim/sim_machine.h"
#include "tests/unit/vpci/vpci_fixture.h"
#include "vpci/vpci_function.h"

namespace {

// A function over a private array standing for the device's space.
struct ArrayFunction : VpciFunction {
    ArrayFunction() : VpciFunction(nullptr) { space.fill(0); }
    u32 physRead(u16 offset, u32 size) override {
        u32 v = 0;
        for (u32 i = 0; i < size; ++i) v |= static_cast<u32>(space[(offset + i) & 0xFF]) << (8 * i);
        return v;
    }
    void physWrite(u16 offset, u32 size, u32 value) override {
        ++writes;
        for (u32 i = 0; i < size; ++i) space[(offset + i) & 0xFF] = static_cast<u8>(value >> (8 * i));
    }
    u32 dword(u16 at) { return physRead(at, 4); }
    std::array<u8, 256> space;
    u32 writes = 0;
};

TEST(PciConfigRegTest, MaskedRegisterKeepsReadOnlyBitsAndClearsWriteOneBits) {
    // Bits 0-7 writable, bits 24-31 write-1-to-clear, the rest read-only.
    const struct {
        u16 offset;
        u32 size;
        u32 value;
        u32 expect;
    } cases[] = {
        {0x40, 4, 0xFFFFFFFF, 0x005634FF},                               // w1c bits all cleared, RO kept
        {0x40, 4, 0x02000000, 0x10563400},                               // one w1c bit, writable byte 0
        {0x42, 2, 0xFFFF, 0x00563478},                                   // upper word: w1c byte cleared
        {0x43, 1, 0x10, 0x02563478},       {0x41, 1, 0xAB, 0x12563478},  // read-only lane
        {0x40, 1, 0xAB, 0x125634AB},
    };
    for (const auto& c : cases) {
        ArrayFunction fn;
        PciConfigRegisterMasked reg(0x12563478, 0x000000FF, 0xFF000000);
        if (c.size == 4) reg.write32(&fn, c.offset, c.value);
        else if (c.size == 2) reg.write16(&fn, c.offset, c.value);
        else reg.write8(&fn, c.offset, c.value);
        EXPECT_EQ(reg.read32(&fn, 0x40), c.expect) << std::hex << c.offset << " " << c.value;
        EXPECT_EQ(fn.writes, 0u);
    }
}

TEST(PciConfigRegTest, RwRegisterStoresByLaneAndReadsByLane) {
    ArrayFunction fn;
    PciConfigRegisterRW reg(0x11223344);
    reg.write16(&fn, 0x42, 0xBEEF);
    reg.write8(&fn, 0x41, 0x55);
    EXPECT_EQ(reg.read32(&fn, 0x40), 0xBEEF5544u);
    EXPECT_EQ(reg.read16(&fn, 0x42), 0xBEEFu);
    EXPECT_EQ(reg.read8(&fn, 0x41), 0x55u);
}

TEST(PciConfigRegTest, MemoryBarProbesItsSizeButNeverMoves) {
    ArrayFunction fn;
    fn.space[0x10] = 0x08;  // prefetchable 32-bit BAR at 0xFEB00000
    fn.space[0x12] = 0xB0;
    fn.space[0x13] = 0xFE;
    PciMemBarRegister low(0, 0xFEB00008, pciMemBarProbeLow(0xFEB00008, 0x4000), false, true);
    low.write32(&fn, 0x10, 0xFFFFFFFF);
    EXPECT_EQ(low.read32(&fn, 0x10), 0xFFFFC008u);
    EXPECT_EQ(low.read16(&fn, 0x12), 0xFFFFu);
    low.write32(&fn, 0x10, 0xC0000000);  // another address: ignored
    EXPECT_EQ(low.read32(&fn, 0x10), 0xFEB00008u);
    EXPECT_EQ(fn.writes, 0u);
    low.write32(&fn, 0x10, 0xFEB00000);  // its own address goes back to the device
    EXPECT_EQ(fn.writes, 1u);
    EXPECT_EQ(fn.dword(0x10), 0xFEB00008u);
    low.write16(&fn, 0x10, 0);
    low.write8(&fn, 0x13, 0);
    EXPECT_EQ(low.read32(&fn, 0x10), 0xFEB00008u);
    EXPECT_EQ(fn.writes, 1u);

    // The high dword of a 64-bit BAR below 4 GB probes as all ones; of 8 GB as -2.
    EXPECT_EQ(pciMemBarProbeHigh(0x4000), 0xFFFFFFFFu);
    EXPECT_EQ(pciMemBarProbeHigh(0x200000000ull), 0xFFFFFFFEu);
}

class PciIoBarTest : public VpciTest {};

TEST_F(PciIoBarTest, ProbeAnswersWithTheSizeMaskAtEveryWidth) {
    ArrayFunction fn;
    PciIoBarRegister bar(&io, 0xE001, 32);
    bar.write32(&fn, 0x10, 0xFFFFFFFF);
    EXPECT_EQ(bar.read32(&fn, 0x10), 0x0000FFE1u);
    EXPECT_EQ(bar.read16(&fn, 0x12), 0xFFFFu);
    EXPECT_EQ(bar.read8(&fn, 0x13), 0xFFu);
    bar.write32(&fn, 0x10, 0xE000);
    EXPECT_EQ(bar.read32(&fn, 0x10), 0xE001u);
    EXPECT_EQ(bar.read16(&fn, 0x12), 0u);
}

TEST_F(PciIoBarTest, MovedBarTranslatesToTheDevicePortsAndClosesTheOldOnes) {
    ArrayFunction fn;
    PciIoBarRegister bar(&io, 0xE001, 32);
    sim().setPortValue(0xE004, 0x5A);
    bar.write32(&fn, 0x10, 0xC000);
    EXPECT_EQ(port(0xC004, 1), 0x5Au);  // new place reaches the device
    EXPECT_EQ(port(0xE004, 1), 0xFFu);  // old place closed
    out(0xC008, 1, 0x77);
    ASSERT_EQ(sim().portWrites(0xE008).size(), 1u);
    EXPECT_EQ(sim().portWrites(0xE008)[0].value, 0x77u);
    // Back home: no trap of the BAR is left.
    bar.write32(&fn, 0x10, 0xE000);
    EXPECT_EQ(vioAddrRangeFree(&io, 0xC000, 0xC01F), 0u);
    EXPECT_EQ(vioAddrRangeFree(&io, 0xE000, 0xE01F), 0u);
}

TEST_F(PciIoBarTest, MoveOntoAnotherTrapIsRefusedAndLeavesThatTrapInPlace) {
    struct Keeper {
        u32 reads = 0;
        void onPort(IoAccess* a) {
            ++reads;
            a->value = 0x12345678;
        }
    } keeper;
    IoTrapDesc cf8{};
    cf8.first = 0xCF8;
    cf8.last = 0xCFF;
    cf8.handler = portHandlerBind(&keeper, &Keeper::onPort);
    cf8.owner = &keeper;
    ASSERT_TRUE(vioAddHandler(&io, &cf8));
    ArrayFunction fn;
    // Exactly the configuration ports, then a range overlapping them.
    for (u32 target : {0xCF8u, 0xCF4u}) {
        PciIoBarRegister bar(&io, 0xE001, 8);
        EXPECT_FALSE([&] {
            bar.value = static_cast<u16>(target | 1);
            return bar.moveTrap(&fn, 0xE000);
        }()) << std::hex
             << target;
        EXPECT_EQ(port(0xCF8, 4), 0x12345678u);
        EXPECT_EQ(port(0xE000, 1), 0xFFu);  // the device's own ports stay closed
    }
    EXPECT_EQ(vioAddrRangeFree(&io, 0xE000, 0xE007), 0u);  // destructors removed theirs
    EXPECT_EQ(keeper.reads, 2u);
}

}  // namespace
