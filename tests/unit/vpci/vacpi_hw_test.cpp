// The ACPI tables built into a firmware-table area, end to end through the
// OS's guest memory: the guest walks the RSDP it finds in the area to the
// RSDT and the FADT, and the fixed-hardware traps installed from that build
// answer at the ports the FADT names (ACPI enable, soft-off, the PM1 blocks).
#include "vpci/vacpi_hw.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "firmware/checksum.h"
#include "tests/unit/vdev/vdev_machine_fixture.h"
#include "vdev/fwt_area.h"
#include "vdev/timer_svc.h"

namespace {

// Builds the ACPI tables into simulated guest memory and then acts as the guest: it reads the
// tables back and uses the ports they name. The firmware-table area calls Vm::build while it is
// populated, which creates the tables and installs the port traps from the same builder. The
// fixture provides the I/O bus and the guest memory window, and port accesses go through the bus
// dispatcher. A Vm must be filled in before the area is populated.
constexpr u32 kGuestBase = 0x1000000;
constexpr u32 kAreaBase = 0x1400000;
constexpr u32 kParams = 0x1100000;

struct Vm {
    VacpiInputs in{};
    VacpiBuilder builder{};
    VacpiFixedConfig fixed{};
    VacpiFixedHw hw;
    // Static because the area takes a plain function and a context pointer. The ports are read
    // from the builder after the tables are built and before the traps are installed, so that both
    // agree; an error returns before any trap exists.
    static u32 build(void* context, FwtAllocator* area, const u8** rsdp, u32* length) {
        Vm* vm = static_cast<Vm*>(context);
        u32 error = vacpiBuild(&vm->builder, &vm->in, area);
        if (error != 0) return error;
        vacpiFixedPortsOf(&vm->builder, &vm->fixed.ports);
        vacpiFixedInit(&vm->hw, vm->fixed);
        *rsdp = vm->builder.rsdp;
        *length = vm->builder.rsdpLength;
        return 0;
    }
};

// Global because the stop hook is a lambda without captures. SetUp resets it for each test.
u32 stops = 0;

class VacpiHwTest : public VdevMachineTest {
protected:
    void SetUp() override {
        VdevMachineTest::SetUp();
        stops = 0;
        build(1);
        machine->hooks.stopOs = [](VdevMachine*) { ++stops; };
        vioBusInitFor(&bus, nullptr, 2, false, nullptr);
        gmInit(&gm, nullptr);
        // The 8 MiB window ends at 0x1800000, exactly where the 4 MiB table area at 0x1400000
        // ends, and it also holds the parameter block.
        ASSERT_EQ(gmAddWindow(&gm, kGuestBase, kGuestBase, 0x800000), 0u);
    }
    u32 in(u16 port, u16 size) {
        IoAccess a{};
        a.port = port;
        a.size = size;
        a.isRead = 1;
        vioDispatch(&bus, &a);
        return a.value;
    }
    void out(u16 port, u16 size, u32 value) {
        IoAccess a{};
        a.port = port;
        a.size = size;
        a.value = value;
        vioDispatch(&bus, &a);
    }
    template <typename T>
    T guest(u64 at) {
        T value;
        sim().readBytes(at, &value, sizeof(value));
        return value;
    }
    VmIoBus bus;
    GuestMemory gm;
};

// A host FADT with just the fields these tests use, the rest zero. It is returned as raw bytes so
// that a test can patch single fields.
std::vector<u8> hostFadt() {
    std::vector<u8> bytes(244);
    AcpiFadt f;
    memset(&f, 0, sizeof(f));
    memcpy(f.header.signature, "FACP", 4);
    f.header.length = 244;
    f.smiCmd = 0xB2;
    f.acpiEnable = 0xA0;
    f.acpiDisable = 0xA1;
    f.pm1aEvtBlk = 0x400;
    f.pm1aCntBlk = 0x404;
    f.pmTmrBlk = 0x408;
    f.gpe0Blk = 0x420;
    f.pm1EvtLen = 4;
    f.pmTmrLen = 4;
    memcpy(bytes.data(), &f, sizeof(f));
    return bytes;
}

TEST_F(VacpiHwTest, AnUnusableEventBlockGetsNoStatusTrapsAndNoPoll) {
    struct Case {
        const char* name;
        u32 block;
        u8 length;
        bool usable;
    };
    // Each unusable case breaks one condition: start on a 4-port boundary, length of at least 4,
    // and an even length, since the block is split into equal status and enable halves.
    const Case cases[] = {
        {"usable", 0x400, 4, true},
        {"off a 4-port boundary", 0x402, 4, false},
        {"too short", 0x400, 2, false},
        {"odd length", 0x400, 5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim().setPortValue(0x400, 0);  // no host button pending
        std::vector<u8> fadt = hostFadt();
        // The field is patched in the byte image by offset, so the builder sees the bad value as
        // if the host had supplied it.
        memcpy(fadt.data() + offsetof(AcpiFadt, pm1aEvtBlk), &c.block, 4);
        fadt[offsetof(AcpiFadt, pm1EvtLen)] = c.length;
        const u8 apicIds[1] = {0};
        TimerSvc timers;
        timerSvcInit(&timers, 0, [](TimerSvc*, u64) {});
        timers.tscKhz = kTestTscKhz;
        Vm vm;
        vm.in.hostHasRsdp = true;
        vm.in.hostFadt = {fadt.data(), static_cast<u32>(fadt.size())};
        vm.in.apicIds = apicIds;
        vm.in.cpuCount = 1;
        vm.fixed.bus = &bus;
        vm.fixed.machine = machine.get();
        vm.fixed.timers = &timers;
        // The button is asked for in each case, so a missing timer below can only come from the
        // event block.
        vm.fixed.powerButton = true;
        vm.fixed.sciIrq = kVacpiNoSci;
        FwtAreaConfig cfg{};
        cfg.memory = &gm;
        cfg.areaBase = kAreaBase;
        cfg.areaSize = 0x400000;
        cfg.buildTables = &Vm::build;
        cfg.buildContext = &vm;
        FwtArea area;
        fwtAreaInit(&area, cfg);
        ASSERT_EQ(fwtAreaPopulate(&area), 0u);
        EXPECT_EQ(vioPortTrapped(&bus, 0x400), c.usable);
        // For the usable block 0x402 is the enable half; for the misaligned one it is the block's
        // own start, which must stay untrapped as well.
        EXPECT_EQ(vioPortTrapped(&bus, 0x402), c.usable);
        EXPECT_EQ(vm.hw.buttonTimer != nullptr, c.usable);
        EXPECT_TRUE(vioPortTrapped(&bus, 0x404)) << "PM1 control is trapped either way";
        vacpiDestroy(&vm.builder);
    }
}

TEST_F(VacpiHwTest, GuestFindsTheTablesAndTheirPortsAnswer) {
    std::vector<u8> fadt = hostFadt();
    const u8 apicIds[1] = {0};
    const VacpiIoApic ioApics[1] = {{0, 0xFEC00000, 0, 23}};
    Vm vm;
    vm.in.hostHasRsdp = true;
    vm.in.hostFadt = {fadt.data(), static_cast<u32>(fadt.size())};
    vm.in.apicIds = apicIds;
    vm.in.cpuCount = 1;
    vm.in.localApicBase = 0xFEE00000;
    vm.in.ioApics = ioApics;
    vm.in.ioApicCount = 1;
    vm.fixed.bus = &bus;
    vm.fixed.machine = machine.get();
    vm.fixed.sciIrq = kVacpiNoSci;

    FwtAreaConfig cfg{};
    cfg.memory = &gm;
    cfg.areaBase = kAreaBase;
    cfg.areaSize = 0x400000;
    cfg.stageParams = kParams;
    cfg.buildTables = &Vm::build;
    cfg.buildContext = &vm;
    FwtArea area;
    fwtAreaInit(&area, cfg);
    ASSERT_EQ(fwtAreaPopulate(&area), 0u);

    // The walk a guest makes: parameter block, RSDP, RSDT, FADT.
    EfiStageParams params = guest<EfiStageParams>(kParams);
    ASSERT_NE(params.rsdp, 0u);
    EXPECT_GE(params.rsdp, kAreaBase);
    // The full 36-byte RSDP must lie within the used part of the area. The sums are 64-bit so that
    // they cannot wrap.
    EXPECT_LE(static_cast<u64>(params.rsdp) + 36, static_cast<u64>(kAreaBase) + params.areaUsed);
    AcpiRsdp rsdp = guest<AcpiRsdp>(params.rsdp);
    EXPECT_EQ(memcmp(rsdp.signature, kAcpiRsdpSignature, 8), 0);
    // The bytes of the version 1 part must add up to 0 modulo 256.
    EXPECT_EQ(checksum8Bytes(&rsdp, kAcpiRsdpV1Size), 0);
    AcpiTableHeader rsdt = guest<AcpiTableHeader>(rsdp.rsdtAddress);
    EXPECT_EQ(memcmp(rsdt.signature, "RSDT", 4), 0);
    EXPECT_EQ(memcmp(rsdt.oemId, kVacpiOemId, 6), 0);
    // The RSDT's entries are 32-bit addresses right after its header, and the first one is
    // expected to be the FADT.
    u32 first = guest<u32>(rsdp.rsdtAddress + kAcpiHeaderSize);
    AcpiFadt guestFadt = guest<AcpiFadt>(first);
    ASSERT_EQ(memcmp(guestFadt.header.signature, "FACP", 4), 0);
    EXPECT_EQ(memcmp(guestFadt.header.oemTableId, kVacpiOemTableId, 8), 0);

    // The ports the guest found are served by the traps.
    const u16 smi = static_cast<u16>(guestFadt.smiCmd);
    const u16 cnt = static_cast<u16>(guestFadt.pm1aCntBlk);
    const u16 evt = static_cast<u16>(guestFadt.pm1aEvtBlk);
    // SCI_EN has to be clear first, or the check after the ACPI enable command would prove
    // nothing.
    EXPECT_EQ(in(cnt, 2), 0u);
    out(smi, 1, guestFadt.acpiEnable);
    EXPECT_EQ(in(cnt, 2), 1u) << "SCI_EN after ACPI_ENABLE";
    // The enable register is the second half of the event block: 0x400 + 4 / 2 = 0x402. Bit 8
    // enables the power button event and must read back.
    out(static_cast<u16>(evt + guestFadt.pm1EvtLen / 2), 2, 0x0100);
    EXPECT_EQ(in(static_cast<u16>(evt + 2), 2), 0x0100u);
    EXPECT_TRUE(vioPortTrapped(&bus, static_cast<u16>(guestFadt.pmTmrBlk)));
    EXPECT_TRUE(vioPortTrapped(&bus, static_cast<u16>(guestFadt.gpe0Blk)));
    // 0x3400 is SLP_EN, 0x2000, plus sleep type 5 shifted left by 10, 0x1400.
    out(cnt, 2, 0x3400);
    EXPECT_EQ(stops, 1u) << "SLP_TYP 5 with SLP_EN stops the OS";
    vacpiDestroy(&vm.builder);
}

}  // namespace
