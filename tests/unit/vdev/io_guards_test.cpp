// Port guards over the devices of other OSes: serial ports answer an idle
// UART, I/O BARs read all ones (masked to 16-bit ports, the end counted in
// 64 bits), configured ranges are split around the VM's own traps, and the
// guards leave the ports of this OS, of shared ranges and of split PCI
// owners alone.
#include "vdev/io_guards.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "kernel/error.h"
#include "resources/io_ranges.h"
#include "resources/pci_devices.h"
#include "tests/sim/sim_machine.h"

namespace {

// Builds guards on a fresh VmIoBus and checks what they registered there. A test first fills the
// configured ranges, the port list or the PCI table, and places the VM's own device traps; then it
// initialises a guard and inspects the result through traps() or by dispatching a port read. That
// order matters, because a guard's init works from the ranges and traps present at that moment.
// The range table is shared global state, so the fixture resets it before and after each test.
constexpr u8 kOsKey = 2;
constexpr u8 kOtherOs = 6;

// Plays a device of the VM itself. Its 0x5A differs from the all ones of a range guard and from
// the 0 or 0x60 of a serial guard, so a read shows who answered.
struct Device {
    void onPort(IoAccess* access) {
        if (access->isRead != 0) access->value = 0x5A;
    }
};

class IoGuardsTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim().reset();
        ioRangeReset();
        errReset();
        vioBusInitFor(&bus, nullptr, kOsKey, false, nullptr);
    }
    void TearDown() override { ioRangeReset(); }

    // Returns the whole 32-bit value, not just the accessed byte: a one-byte read of a guarded
    // range compares equal to 0xFFFFFFFF, not 0xFF.
    u32 read(u16 port, u16 size = 1) {
        IoAccess access{};
        access.port = port;
        access.size = size;
        access.isRead = 1;
        vioDispatch(&bus, &access);
        return access.value;
    }
    void own(u16 first, u16 last) {
        IoTrapDesc desc{};
        desc.first = first;
        desc.last = last;
        desc.handler = portHandlerBind(&device, &Device::onPort);
        desc.owner = &device;
        ASSERT_TRUE(vioAddHandler(&bus, &desc));
    }
    // The registered ranges of an owner, by first port.
    std::vector<std::pair<u16, u16>> traps(const void* owner) {
        std::vector<std::pair<u16, u16>> out;
        // Nothing is sorted here, so the slots themselves have to be in port order. The serial
        // test relies on it: it lists 0x2F8 before 0x2E8 and expects them the other way round.
        for (u32 n = 0; n < bus.slotCount; ++n) {
            const IoTrapDesc& d = bus.slots[n].record->desc;
            if (d.owner == owner) out.emplace_back(d.first, d.last);
        }
        return out;
    }

    // Guards local to a test body are destroyed before this member, so a guard that takes its
    // ranges off the bus when it dies still finds the bus alive.
    VmIoBus bus;
    Device device;
};

using Ranges = std::vector<std::pair<u16, u16>>;

TEST_F(IoGuardsTest, ComPortsOfOtherOsesAnswerAnIdleUart) {
    // Only the first and last entries are guarded: 0x3F8 belongs to this OS and a base of 0 names
    // no port.
    const IoGuardComPort ports[] = {{0x2F8, kOtherOs}, {0x3F8, kOsKey}, {0, kOtherOs}, {0x2E8, 0xFF}};
    IoGuardCom guard;
    ioGuardComInitWith(&guard, &bus, kOsKey, ports, 4);
    // Each eight-port block becomes three ranges because the line status register at base + 5
    // needs its own answer: 0x2F8 + 5 = 0x2FD.
    EXPECT_EQ(traps(&guard),
              (Ranges{{0x2E8, 0x2EC}, {0x2ED, 0x2ED}, {0x2EE, 0x2EF}, {0x2F8, 0x2FC}, {0x2FD, 0x2FD}, {0x2FE, 0x2FF}}));
    // Bits 5 and 6 report an empty transmitter, so a guest that polls before sending does not wait
    // forever.
    EXPECT_EQ(read(0x2FD), 0x60u);
    EXPECT_EQ(read(0x2F8), 0u);
    EXPECT_EQ(read(0x2FF), 0u);
    EXPECT_FALSE(vioPortTrapped(&bus, 0x3FD));
}

TEST_F(IoGuardsTest, RangeAroundTheVmsOwnTrapsIsSplit) {
    // ioRangeAdd takes a length while own() takes an inclusive last port: 0x500 with length 0x10
    // ends at 0x50F.
    ASSERT_EQ(ioRangeAdd(0x500, 0x10, kOtherOs), 0u);
    own(0x504, 0x507);
    IoGuardRanges* guard = new IoGuardRanges;
    ioGuardRangesInit(guard, &bus, kOsKey);
    EXPECT_EQ(traps(guard), (Ranges{{0x500, 0x503}, {0x508, 0x50F}}));
    EXPECT_EQ(read(0x505), 0x5Au);
    EXPECT_EQ(read(0x50F, 1), 0xFFFFFFFFu);
    // Removed with its owner; the VM's device stays.
    delete guard;
    EXPECT_EQ(vioAddrRangeFree(&bus, 0x500, 0x50F), 4u);
}

TEST_F(IoGuardsTest, PortsTheConfigurationPassesThroughStayOpen) {
    // The helper machine's bus passes a disk channel of the hypervisor's
    // range through; the guard takes the ports around it.
    ASSERT_EQ(ioRangeAdd(0x1F0, 8, kIoOwnerHypervisor), 0u);
    ASSERT_EQ(ioRangeAdd(0x3F6, 10, kIoOwnerHypervisor), 0u);
    vioBusInitFor(&bus, nullptr, kOsKey, true, nullptr);
    vioSetPassThrough(&bus, 0x1F0, 0x1F7, true);
    vioSetPassThrough(&bus, 0x3F6, 0x3F7, true);
    IoGuardRanges guard;
    ioGuardRangesInit(&guard, &bus, kOsKey);
    // The first range, 0x1F0 to 0x1F7, is passed through completely and leaves nothing to guard.
    // The second runs from 0x3F6 to 0x3FF and loses its first two ports.
    EXPECT_EQ(traps(&guard), (Ranges{{0x3F8, 0x3FF}}));
    sim().setPortValue(0x1F7, 0x50);
    EXPECT_EQ(read(0x1F7), 0x50u);
    EXPECT_EQ(read(0x3F8), 0xFFFFFFFFu);
}

TEST_F(IoGuardsTest, RangesGuardedByOwner) {
    struct Case {
        u16 owner;
        bool guarded;
    };
    const Case cases[] = {{kOtherOs, true}, {kIoOwnerHypervisor, true}, {kIoOwnerShared, false}, {kOsKey, false}};
    u16 base = 0x600;
    for (const Case& c : cases) {
        ASSERT_EQ(ioRangeAdd(base, 8, c.owner), 0u);
        base = static_cast<u16>(base + 0x10);
    }
    IoGuardRanges guard;
    ioGuardRangesInit(&guard, &bus, kOsKey);
    // Has to restart at the same base and advance by the same 0x10 as the loop that added the
    // ranges, so that each case probes its own range.
    base = 0x600;
    for (const Case& c : cases) {
        EXPECT_EQ(vioPortTrapped(&bus, base), c.guarded) << c.owner;
        base = static_cast<u16>(base + 0x10);
    }
    // A range fully covered by the VM registers nothing.
    ioRangeReset();
    // The table now holds just this range, and the device takes all four of its ports before the
    // guard is initialised, so no free piece is left.
    ASSERT_EQ(ioRangeAdd(0x700, 4, kOtherOs), 0u);
    own(0x700, 0x703);
    IoGuardRanges covered;
    ioGuardRangesInit(&covered, &bus, kOsKey);
    EXPECT_TRUE(traps(&covered).empty());
}

TEST_F(IoGuardsTest, BarRangeIsMaskedTo16BitPorts) {
    struct Case {
        u32 value, size;
        u16 first, last;
    };
    // The low two bits are flags, not address: 0xFFFD becomes 0xFFFC. In the last case the end is
    // 0xFF80 + 0xFFFFFFFE = 0x10000FF7E, clipped to 0xFFFF; 32-bit arithmetic would give 0xFF7E,
    // below the first port.
    const Case cases[] = {
        {0x0000E001, 0x20, 0xE000, 0xE01F},
        {0x0001E001, 0x20, 0xE000, 0xE01F},   // upper half names no port
        {0xFFFFFFFD, 0x100, 0xFFFC, 0xFFFF},  // no 32-bit wrap
        {0x0000FF81, 0xFFFFFFFF, 0xFF80, 0xFFFF},
    };
    for (const Case& c : cases) {
        u16 first = 0;
        u16 last = 0;
        ASSERT_TRUE(ioGuardBarRange(c.value, c.size, &first, &last));
        EXPECT_EQ(first, c.first) << std::hex << c.value;
        EXPECT_EQ(last, c.last) << std::hex << c.value;
    }
    u16 first = 0;
    u16 last = 0;
    EXPECT_FALSE(ioGuardBarRange(0xE001, 0, &first, &last));
}

class IoGuardsPciTest : public IoGuardsTest {
protected:
    void SetUp() override {
        IoGuardsTest::SetUp();
        pciDevicesReset();
        ASSERT_EQ(pciTableCreate(), 0u);
    }
    void TearDown() override {
        pciDevicesReset();
        IoGuardsTest::TearDown();
    }
    void add(u8 device, u8 owner, u32 bar0, u32 size0, u32 bar1 = 0, u32 size1 = 0) {
        PciDevice record{};
        record.bus = 0;
        record.device = device;
        record.owner = owner;
        record.barValue[0] = bar0;
        record.barSize[0] = size0;
        record.barValue[1] = bar1;
        record.barSize[1] = size1;
        ASSERT_EQ(pciTableAppend(record), 0u);
    }
};

TEST_F(IoGuardsPciTest, IoBarsOfOtherOwnersReadAllOnes) {
    add(1, kOtherOs, 0xE001, 0x20, 0xF0000000, 0x1000);  // memory BAR 1 skipped
    add(2, kPciOwnerSplit, 0xD001, 0x20);
    add(3, kOsKey, 0xC001, 0x20);
    add(4, kPciOwnerNone, 0xB001, 0x10, 0x0001, 0x10);  // value at or below 0x10 skipped
    IoGuardPciBars guard;
    EXPECT_EQ(ioGuardPciBarsInit(&guard, &bus, kOsKey), 0u);
    // An unowned device is guarded like one of another OS. The order is by port, so device 4's BAR
    // precedes device 1's.
    EXPECT_EQ(traps(&guard), (Ranges{{0xB000, 0xB00F}, {0xE000, 0xE01F}}));
    EXPECT_EQ(read(0xE010, 4), 0xFFFFFFFFu);
}

TEST_F(IoGuardsPciTest, BarOverlappingTheVmsDeviceIsError17) {
    own(0xE010, 0xE013);
    add(5, kOtherOs, 0xE001, 0x20);
    IoGuardPciBars guard;
    // Unlike a configured range, a BAR is not split around the VM's trap; the overlap makes init
    // fail.
    EXPECT_EQ(ioGuardPciBarsInit(&guard, &bus, kOsKey), kErrIoGuardPciBar);
    ErrRecord last{};
    errCopyLast(&last);
    EXPECT_EQ(last.code, 17u);
    EXPECT_EQ(last.detail[0], 0u);
    // First port in the upper half, last port in the lower: 0xE000 and 0xE01F.
    EXPECT_EQ(last.detail[1], 0xE000E01Fu);
    EXPECT_EQ(last.detail[3], 5u << 16);
}

}  // namespace
