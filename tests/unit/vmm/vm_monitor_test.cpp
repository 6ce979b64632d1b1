// The vendor-independent monitor against a vendor stand-in that keeps the
// guest's control registers in fields: the port policy and its report, the
// handler lists, the COM-to-log port, the locked ports, string I/O, the
// guest page walk in its three formats, guest memory and the reactions to
// second-level violations.
#include "vmm/vm_monitor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/registry.h"
#include "cpu/apic.h"
#include "kernel/msr.h"
#include "os/os_mode.h"
#include "os/os_records.h"
#include "resources/io_ranges.h"
#include "resources/pci_devices.h"
#include "tests/sim/sim_machine.h"
#include "tests/unit/kit/kit_cpu.h"
#include "tests/unit/memory/map_churn.h"
#include "tests/unit/kernel/log_capture.h"
#include "tests/unit/memory/mem_fixture.h"
#include "vmm/mon_devices.h"

namespace {

constexpr u8 kOsKey = 2;  // boot-CPU APIC id of the watched OS
constexpr u32 kOsNumber = 1;
constexpr u64 kRamBase = 0x100000;
constexpr u64 kRamSize = 0x100000;
constexpr u64 kForeign = 0x200000;  // another OS's page
constexpr u64 kIoBitmap = 0x400000;
constexpr u32 kIoBitmapSize = 0x3000;
constexpr u64 kTablePool = 0x500000;
constexpr u64 kMonitorPage = 0x600000;
constexpr u16 kComBase = 0x2F8;
constexpr u64 kRip = 0x1234;

// The vendor part: control registers and segment bases in fields, the exits'
// skips and the second-level mappings recorded.
class StubMonitor final : public VmMonitor {
public:
    StubMonitor(u32 apicId, OsRecord* os, OsModeRecord* mode, VmMonitorOs* perOs, OsModeCpu* slot = nullptr)
        : VmMonitor(apicId, os, mode, slot, perOs) {}

    struct Mapping {
        u64 physical, host;
        bool read, write, execute, flag4, poolMapped;
    };

    u64 cr0 = 0, cr3 = 0, cr4 = 0, efer = 0, rflags = 2;
    u64 bases[6] = {};
    std::vector<u32> skips;
    std::vector<Mapping> mappings;

    void addToReg(u32 reg, u64 addend) override { regs_.slot[reg] += addend; }
    void subFromReg(u32 reg, u64 subtrahend) override { regs_.slot[reg] -= subtrahend; }
    void skipInstruction(u32 length) override { skips.push_back(length); }
    u64 guestPhysToHost(u64 physical) override { return physical; }
    u64 getCr0() override { return cr0; }
    u64 getCr3() override { return cr3; }
    u64 getCr4() override { return cr4; }
    u64 getEfer() override { return efer; }
    u64 getRflags() override { return rflags; }
    void setRflags(u64 flags) override { rflags = flags; }
    u64 getSegmentBase(u32 segment) override { return segment < 6 ? bases[segment] : 0; }
    bool mapPage(u64 physical, u64 host, bool read, bool write, bool execute, bool flag4) override {
        mappings.push_back({physical, host, read, write, execute, flag4, poolWindow() != 0});
        return true;
    }
    bool unmapPage(u64 physical, u64 host) override {
        unmaps.push_back({physical, host, false, false, false, false, poolWindow() != 0});
        return true;
    }
    std::vector<Mapping> unmaps;
    bool init() override { return true; }
    bool run() override { return true; }
    bool shutdown() override { return true; }
    void queueNmi() override { ++nmis; }
    u32 nmis = 0;

protected:
    void readExitMode(ExitMode* mode) override { *mode = ExitMode{}; }
};

class NullRange final : public MonRangeHandler {
public:
    bool access(bool, u64, u32, void*) override { return true; }
};
class NullPort final : public MonPortHandler {
public:
    bool access(bool, u16, u32, u32*) override { return true; }
};

class VmMonitorTest : public MemTest {
protected:
    void SetUp() override {
        MemTest::SetUp();
        ASSERT_TRUE(regCreate());
        ioRangeReset();
        ASSERT_EQ(ioRangeAdd(0x60, 1, kOsKey), 0u);               // the OS's own port
        ASSERT_EQ(ioRangeAdd(0x2000, 0x10, kIoOwnerShared), 0u);  // everybody's
        ASSERT_EQ(ioRangeAdd(0x3000, 0x10, 5), 0u);               // another OS's
        memSetMap(makeList({{0, kRamBase, kMemTypeHypervisor},
                            {kRamBase, kRamSize, kOsKey},
                            {kForeign, 0x1000, 5},
                            {kForeign + 0x1000, 0x10000000, kMemTypeHypervisor}}));
        os.osNumber = kOsNumber;
        os.bootCpu = kOsKey;
        os.cpuCount = 1;
        mode.ioBitmapBase = kIoBitmap;
        mode.ioBitmapSize = kIoBitmapSize;
        mode.ioBitmapMapping = reported.data();
        mode.tablePoolBase = kTablePool;
        mode.tablePoolSize = 0x10000;
        mode.monitorPage = kMonitorPage;
        mode.comToLogPort = kComBase;
        perOs = vmMonitorOsCreate(&os, &mode);
        ASSERT_NE(perOs, nullptr);
        monitor = new StubMonitor(kOsKey, &os, &mode, perOs);
        monitor->regs().slot[kGuestRip] = kRip;
        sim().clearPortLog();
        resetSerial();
    }
    void TearDown() override {
        delete monitor;
        delete perOs;
        ioRangeReset();
        regRelease();
        MemTest::TearDown();
    }

    void resetSerial() { seen = serialText().size(); }
    // The lines logged since the last reset.
    std::vector<std::string> logged() {
        const std::string text = serialText().substr(seen);
        resetSerial();
        std::vector<std::string> out;
        size_t from = 0;
        while (from < text.size()) {
            size_t end = text.find('\n', from);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(from, end - from);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!line.empty()) out.push_back(line);
            from = end + 1;
        }
        return out;
    }
    bool reportedPort(u32 port) const { return (reported[port / 8] >> (port % 8) & 1) != 0; }
    static bool intercepted(u32 port) {
        u8 byte = 0;
        sim().readBytes(kIoBitmap + port / 8, &byte, 1);
        return (byte >> (port % 8) & 1) != 0;
    }

    OsRecord os{};
    OsModeRecord mode{};
    std::vector<u8> reported = std::vector<u8>(0x2000, 0xEE);
    VmMonitorOs* perOs = nullptr;
    StubMonitor* monitor = nullptr;
    size_t seen = 0;
};

TEST_F(VmMonitorTest, PolicyPassesOnlyTheOssOwnAndSharedPorts) {
    const struct {
        u32 port;
        bool trapped;
    } cases[] = {{0x60, false},  {0x61, true},   {0x2000, false}, {0x200F, false},
                 {0x2010, true}, {0x3000, true}, {0x0, true},     {0xFFFF, true}};
    for (const auto& c : cases) EXPECT_EQ(intercepted(c.port), c.trapped) << std::hex << c.port;
    // Beyond the port bits the bitmap stays all ones; the report starts empty.
    u8 tail = 0;
    sim().readBytes(kIoBitmap + 0x2FFF, &tail, 1);
    EXPECT_EQ(tail, 0xFF);
    EXPECT_EQ(std::vector<u8>(0x2000, 0), reported);
}

TEST_F(VmMonitorTest, BlockedPortsAreReportedOncePerPort) {
    struct Step {
        bool read;
        u16 port;
        u32 size;
        u32 valueAfter;  // the value starts as 0xAABBCCDD
        std::vector<std::string> lines;
    };
    const std::vector<Step> steps = {
        {false,
         0x80,
         1,
         0xAABBCCDD,
         {"/OS/1 I/O access blocked. Every violated port is reported only once:",
          "/OS/1 Attempt to write 1 byte   to  I/O port 0x0080, IP 0x1234. Ignoring."}},
        {false, 0x80, 1, 0xAABBCCDD, {}},
        // 0x81 is new: reported although 0x80 was.
        {true,
         0x80,
         2,
         0xAABB0000,
         {"/OS/1 Attempt to read  2 bytes from I/O port 0x0080, IP 0x1234. Returning zero."}},
        // Already reported: nothing printed, the register unchanged.
        {true, 0x81, 1, 0xAABBCCDD, {}},
        {true,
         0xFFFE,
         4,
         0x00000000,
         {"/OS/1 Attempt to read  4 bytes from I/O port 0xFFFE, IP 0x1234. Returning zero."}},
        {false, 0xFFFF, 1, 0xAABBCCDD, {}},
        {false, 0x3000, 4, 0xAABBCCDD, {"/OS/1 Attempt to write 4 bytes  to  I/O port 0x3000, IP 0x1234. Ignoring."}},
        // Accesses across a byte of the report: both bytes count.
        {false, 0x3006, 4, 0xAABBCCDD, {"/OS/1 Attempt to write 4 bytes  to  I/O port 0x3006, IP 0x1234. Ignoring."}},
        {false, 0x3006, 4, 0xAABBCCDD, {}},
        {true, 0x3007, 2, 0xAABBCCDD, {}},
        {false, 0x3009, 2, 0xAABBCCDD, {"/OS/1 Attempt to write 2 bytes  to  I/O port 0x3009, IP 0x1234. Ignoring."}},
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        SCOPED_TRACE(i);
        u32 value = 0xAABBCCDD;
        EXPECT_TRUE(monitor->portAccess(s.read, s.port, s.size, &value));
        EXPECT_EQ(value, s.valueAfter);
        EXPECT_EQ(logged(), s.lines);
    }
    // The access at 0xFFFE is clipped at the last port: nothing wraps to 0.
    EXPECT_TRUE(reportedPort(0xFFFE));
    EXPECT_TRUE(reportedPort(0xFFFF));
    EXPECT_FALSE(reportedPort(0x0));
    EXPECT_FALSE(reportedPort(0x1));
    EXPECT_TRUE(reportedPort(0x3003));
    EXPECT_FALSE(reportedPort(0x3004));
    EXPECT_TRUE(reportedPort(0x300A));
    EXPECT_FALSE(reportedPort(0x300B));
}

TEST_F(VmMonitorTest, TheFirstBlockedAccessPrintsItsLineEvenForAMarkedPort) {
    reported[0x80 / 8] = 0xFF;
    u32 value = 0x12345678;
    EXPECT_TRUE(monitor->portAccess(true, 0x80, 1, &value));
    EXPECT_EQ(value, 0x12345600u);
    EXPECT_EQ(logged(), (std::vector<std::string>{
                            "/OS/1 I/O access blocked. Every violated port is reported only once:",
                            "/OS/1 Attempt to read  1 byte  from I/O port 0x0080, IP 0x1234. Returning zero."}));
}

// The map that spares blocked ports the walk of the handlers' list: a
// handler whose range starts and ends inside blocks of ports others share
// gets every port of its range and none beside it, which stays blocked.
TEST_F(VmMonitorTest, AHandlersRangeAcrossPortBlocksServesItsPortsAndNoneBeside) {
    struct CountingPort final : public MonPortHandler {
        u32 calls = 0;
        bool access(bool, u16, u32, u32* value) override {
            ++calls;
            *value = 0x5A;
            return true;
        }
    } port;
    ASSERT_TRUE(monitor->addPortHandler(0x40E, 0x421, &port));
    const struct {
        u16 port;
        bool handled;
    } cases[] = {{0x40D, false}, {0x40E, true}, {0x410, true},  {0x41F, true},
                 {0x420, true},  {0x421, true}, {0x422, false}, {0x400, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        const u32 before = port.calls;
        u32 value = 0xAABBCCDD;
        EXPECT_TRUE(monitor->portAccess(true, c.port, 1, &value));
        EXPECT_EQ(port.calls - before, c.handled ? 1u : 0u);
        EXPECT_EQ(value, c.handled ? 0xAABBCC5Au : 0xAABBCC00u);
        reported.assign(reported.size(), 0);  // each blocked read reported anew
    }
}

TEST_F(VmMonitorTest, OverlappingHandlerRangesAreRefused) {
    NullPort port;
    ASSERT_TRUE(monitor->addPortHandler(0x100, 0x10F, &port));
    const struct {
        u16 first, last;
        bool added;
    } ports[] = {
        {0x0F0, 0x120, false},  // encloses the existing range
        {0x105, 0x106, false},  // inside it
        {0x10F, 0x110, false},  // shares its last port
        {0x0F0, 0x100, false},  // shares its first port
        {0x110, 0x11F, true},   // right after it
        {0x0F0, 0x0FF, true},   // right before it
        {0x121, 0x120, false},  // first above last
        {0x070, 0x070, false},  // the RTC guard's port
        {0x2F8, 0x2F8, false},  // the COM port's
        {0xFFFF, 0xFFFF, true},
    };
    for (const auto& c : ports)
        EXPECT_EQ(monitor->addPortHandler(c.first, c.last, &port), c.added) << std::hex << c.first << "-" << c.last;
    EXPECT_FALSE(monitor->addPortHandler(0x5000, 0x5001, nullptr));

    NullRange range;
    ASSERT_TRUE(monitor->addMmioHandler(0xFED00000, 0xFED00FFF, &range));
    const struct {
        u64 first, last;
        bool added;
    } ranges[] = {
        {0xFEC00000, 0xFEE00000, false},  // encloses
        {0xFED00800, 0xFED00803, false},  // inside
        {0xFED01000, 0xFED01FFF, true},
        {0xFECFF000, 0xFECFFFFF, true},
        {0x2000, 0x1000, false},
        {0xFFFFFFFFF000ull, 0x1000000000000ull, true},    // ends at 2^48
        {0x1000000000000ull, 0x1000000000001ull, false},  // beyond 2^48
    };
    for (const auto& c : ranges)
        EXPECT_EQ(monitor->addMmioHandler(c.first, c.last, &range), c.added) << std::hex << c.first << "-" << c.last;
    EXPECT_FALSE(monitor->addMmioHandler(0x10000000, 0x10000FFF, nullptr));
}

TEST_F(VmMonitorTest, ComPortPrintsLinesOfAtMost80Characters) {
    auto out = [&](u8 byte) {
        u32 value = byte;
        EXPECT_TRUE(monitor->portAccess(false, kComBase, 1, &value));
    };
    const std::string hundred = [] {
        std::string text;
        for (int i = 0; i < 100; ++i) text += static_cast<char>('A' + i % 26);
        return text;
    }();
    for (char c : hundred) out(static_cast<u8>(c));
    EXPECT_EQ(logged(), std::vector<std::string>{"/OS/1 COM: " + hundred.substr(0, 80)});
    out('\r');
    EXPECT_EQ(logged(), std::vector<std::string>{"/OS/1 COM: " + hundred.substr(80)});
    // Empty lines print nothing; control bytes and bytes above 0x7E vanish.
    for (u8 b : std::vector<u8>{'\n', '\r', 'h', 0x07, 'i', 0x80, 0xFF, '\t', '!', '\n'}) out(b);
    EXPECT_EQ(logged(), std::vector<std::string>{"/OS/1 COM: hi!"});

    const struct {
        u16 offset;
        u32 value;
    } reads[] = {{5, 0x60}, {2, 2}, {0, 0}, {1, 0}, {7, 0x5A}};
    u32 scratch = 0x5A;
    EXPECT_TRUE(monitor->portAccess(false, kComBase + 7, 1, &scratch));
    for (const auto& r : reads) {
        u32 value = 0xFFFFFFFF;
        EXPECT_TRUE(monitor->portAccess(true, static_cast<u16>(kComBase + r.offset), 1, &value));
        EXPECT_EQ(value, 0xFFFFFF00u | r.value) << r.offset;
    }
    EXPECT_EQ(logged(), std::vector<std::string>{});
}

TEST_F(VmMonitorTest, LockedPortsNeedTheLockAndReachOnlyOwnPciFunctions) {
    // Without the lock: blocked with its own message, the value 0.
    u32 value = 0xFFFFFFFF;
    EXPECT_TRUE(monitor->portAccess(true, 0x71, 1, &value));
    EXPECT_EQ(value, 0xFFFFFF00u);
    EXPECT_EQ(logged(), std::vector<std::string>{"/OS/1 Attempt to read 1 byte  from I/O port 0x0071. blocked."});
    value = 0;
    EXPECT_TRUE(monitor->portAccess(false, 0xCF9, 1, &value));
    EXPECT_EQ(logged(), std::vector<std::string>{"/OS/1 Attempt to write 1 byte   to  I/O port 0x0CF9. blocked."});
    EXPECT_TRUE(sim().portWrites(0xCF9).empty());
    // A reset request ends the monitors, lock or not.
    value = 6;
    EXPECT_FALSE(monitor->portAccess(false, 0xCF9, 1, &value));

    // Held by another OS's CPU, then by this OS's boot CPU.
    ASSERT_GE(regWriteDword("/_IO", "_lock", 0xFF000007), 0);
    ASSERT_GE(regWriteDword("/PCI", "_lock", 0xFF000000u | kOsKey), 0);
    resetSerial();
    sim().setPortValue(0x71, 0x42);
    value = 0;
    EXPECT_TRUE(monitor->portAccess(true, 0x71, 1, &value));
    EXPECT_EQ(value, 0u);
    ASSERT_GE(regWriteDword("/_IO", "_lock", 0xFF000000u | kOsKey), 0);
    EXPECT_TRUE(monitor->portAccess(true, 0x71, 1, &value));
    EXPECT_EQ(value, 0x42u);

    // PCI: 00:03.0 is this OS's, 00:04.0 another OS's.
    ASSERT_EQ(pciTableCreate(), 0u);
    PciDevice own{};
    own.device = 3;
    own.owner = kOsKey;
    PciDevice other{};
    other.device = 4;
    other.owner = 5;
    ASSERT_EQ(pciTableAppend(own), 0u);
    ASSERT_EQ(pciTableAppend(other), 0u);
    sim().onPortRead(0xCFC, [](u16, u8) { return 0x12345678u; });
    resetSerial();
    const struct {
        u32 address;
        u32 read;
        bool reachesHardware;
    } configs[] = {
        {0x80001800, 0x12345678, true},   // own function, register 0
        {0x80002000, 0xFFFFFFFF, false},  // the other OS's function
        {0x00001800, 0xFFFFFFFF, false},  // enable bit clear
        {0x80011800, 0xFFFFFFFF, false},  // no such function
    };
    for (const auto& c : configs) {
        const size_t before = sim().portWrites(0xCF8).size();
        u32 address = c.address;
        EXPECT_TRUE(monitor->portAccess(false, 0xCF8, 4, &address));
        u32 readBack = 0;
        EXPECT_TRUE(monitor->portAccess(true, 0xCF8, 4, &readBack));
        EXPECT_EQ(readBack, c.address);
        u32 data = 0;
        EXPECT_TRUE(monitor->portAccess(true, 0xCFC, 4, &data));
        EXPECT_EQ(data, c.read) << std::hex << c.address;
        const auto writes = sim().portWrites(0xCF8);
        EXPECT_EQ(writes.size() - before, c.reachesHardware ? 1u : 0u) << std::hex << c.address;
        if (writes.size() > before) EXPECT_EQ(writes.back().value, c.address);
    }
    EXPECT_EQ(logged(), std::vector<std::string>{});
    pciTableCreate();
}

TEST_F(VmMonitorTest, RepOutsRunsInBoundedChunks) {
    // 100 bytes at DS:RSI through the COM port: 64 in the first exit, RIP
    // kept; the rest in the second, then the instruction is skipped.
    std::string text(99, 'x');
    text += '\n';
    sim().writeBytes(kRamBase + 0x1000, text.data(), text.size());
    monitor->bases[kGuestSegDs] = kRamBase;
    monitor->regs().slot[kGuestRsi] = 0x1000;
    monitor->regs().slot[kGuestRcx] = 100;
    // REP OUTSB from DS with 32-bit addresses.
    const VmExitIo repOutsb{kComBase, 1, 0, 1, 1, 4, kGuestSegDs, 0};
    EXPECT_TRUE(monitor->ioExit(repOutsb));
    EXPECT_EQ(monitor->regs().slot[kGuestRcx], 100u - kVmMonStringChunk);
    EXPECT_EQ(monitor->regs().slot[kGuestRsi], 0x1000u + kVmMonStringChunk);
    EXPECT_TRUE(monitor->skips.empty());
    EXPECT_TRUE(monitor->ioExit(repOutsb));
    EXPECT_EQ(monitor->regs().slot[kGuestRcx], 0u);
    EXPECT_EQ(monitor->skips, std::vector<u32>{0});
    EXPECT_EQ(logged(),
              (std::vector<std::string>{"/OS/1 COM: " + std::string(80, 'x'), "/OS/1 COM: " + std::string(19, 'x')}));
    // A source outside the OS's memory fails the exit; nothing is sent.
    monitor->regs().slot[kGuestRsi] = kForeign - kRamBase;
    monitor->regs().slot[kGuestRcx] = 3;
    EXPECT_FALSE(monitor->ioExit(repOutsb));
    EXPECT_EQ(monitor->regs().slot[kGuestRcx], 3u);
}

TEST_F(VmMonitorTest, PlainInAndOutUseTheLowBytesOfRax) {
    // IN or OUT of size bytes at port: the exit's record.
    auto plain = [](bool isRead, u16 port, u8 size) {
        return VmExitIo{port, size, static_cast<u8>(isRead ? 1 : 0), 0, 0, 0, kVmExitSegmentUnknown, 0};
    };
    monitor->regs().slot[kGuestRax] = 0x1111111122334455ull;
    EXPECT_TRUE(monitor->ioExit(plain(true, kComBase + 5, 1)));
    EXPECT_EQ(monitor->regs().slot[kGuestRax], 0x1111111122334460ull);
    EXPECT_EQ(monitor->skips, std::vector<u32>{0});
    // A 4-byte IN zero-extends into RAX; an OUT sends EAX's low bytes.
    EXPECT_TRUE(monitor->ioExit(plain(true, kComBase + 2, 4)));
    EXPECT_EQ(monitor->regs().slot[kGuestRax], 2u);
    monitor->regs().slot[kGuestRax] = 0x41;
    EXPECT_TRUE(monitor->ioExit(plain(false, kComBase, 2)));
    monitor->regs().slot[kGuestRax] = 0xFFFFFF0Aull;
    EXPECT_TRUE(monitor->ioExit(plain(false, kComBase, 1)));
    EXPECT_EQ(logged(), std::vector<std::string>{"/OS/1 COM: A"});
    EXPECT_EQ(monitor->skips.size(), 4u);
}

// ---- guest page walk ----------------------------------------------------------------

class PageWalkTest : public VmMonitorTest {
protected:
    static void put32(u64 at, u32 v) { sim().writeBytes(at, &v, 4); }
    static void put64(u64 at, u64 v) { sim().writeBytes(at, &v, 8); }
};

constexpr u64 kTables = kRamBase + 0x10000;  // one 4 KB table per 0x1000 from here

TEST_F(PageWalkTest, TranslatesTwoLevelPaePagesAndFourLevel) {
    // Two-level: CR3 = kTables; 0x00400000 a 4 MB page at 0x00C00000,
    // 0x00001000 through a table to 0x00105000, 0x00002000 not present,
    // 0x00003000 through an entry whose table lies in another OS's page.
    put32(kTables + 1 * 4, 0x00C00000 | 0x83);
    put32(kTables + 0 * 4, static_cast<u32>(kTables + 0x1000) | 1);
    put32(kTables + 0x1000 + 1 * 4, 0x00105000 | 1);
    put32(kTables + 0x1000 + 2 * 4, 0x00106000);
    put32(kTables + 2 * 4, static_cast<u32>(kForeign) | 1);
    // PAE: CR3 = kTables + 0x2000 (32-byte aligned); PDPT[1] -> directory;
    // 0x40200000 a 2 MB page at 0x00E00000, 0x40001000 a 4 KB page at 0x107000.
    const u64 pdpt = kTables + 0x2000;
    put64(pdpt + 1 * 8, (kTables + 0x3000) | 1);
    put64(kTables + 0x3000 + 1 * 8, 0x00E00000 | 0x83);
    put64(kTables + 0x3000 + 0 * 8, (kTables + 0x4000) | 1);
    put64(kTables + 0x4000 + 1 * 8, 0x00107000 | 1);
    // Four-level: PML4 at kTables + 0x5000; entry 1 (0x0000008000000000).
    const u64 pml4 = kTables + 0x5000;
    put64(pml4 + 1 * 8, (kTables + 0x6000) | 1);
    put64(kTables + 0x6000 + 0 * 8, 0x0000000140000000ull | 0x83);  // 1 GB page
    put64(kTables + 0x6000 + 1 * 8, (kTables + 0x7000) | 1);
    put64(kTables + 0x7000 + 0 * 8, 0x0000000080200000ull | 0x83);  // 2 MB page
    put64(kTables + 0x7000 + 1 * 8, (kTables + 0x8000) | 1);
    put64(kTables + 0x8000 + 3 * 8, 0x0000ABCDE000ull | 0x8000000000000001ull);  // NX bit dropped
    put64(kTables + 0x6000 + 2 * 8, kForeign | 1);

    const struct {
        const char* what;
        u64 cr0, cr4, efer, cr3;
        u64 address;
        u64 physical;
    } cases[] = {
        {"paging off", 0x11, 0, 0, 0, 0x12345678, 0x12345678},
        {"2-level 4 MB page", 0x80000011, 0, 0, kTables, 0x00456789, 0x00C56789},
        {"2-level 4 KB page", 0x80000011, 0, 0, kTables, 0x00001ABC, 0x00105ABC},
        {"2-level not present", 0x80000011, 0, 0, kTables, 0x00002000, ~0ull},
        {"2-level table in another OS's page", 0x80000011, 0, 0, kTables, 0x00803000, ~0ull},
        {"PAE 2 MB page", 0x80000011, kCr4Pae, 0, pdpt, 0x40212345, 0x00E12345},
        {"PAE 4 KB page", 0x80000011, kCr4Pae, 0, pdpt, 0x40001FFF, 0x00107FFF},
        {"PAE pointer not present", 0x80000011, kCr4Pae, 0, pdpt, 0x80000000, ~0ull},
        {"4-level 1 GB page", 0x80000011, kCr4Pae, kEferLma, pml4, 0x0000008012345678ull, 0x0000000152345678ull},
        {"4-level 2 MB page", 0x80000011, kCr4Pae, kEferLma, pml4, 0x0000008040012345ull, 0x0000000080212345ull},
        {"4-level 4 KB page", 0x80000011, kCr4Pae, kEferLma, pml4, 0x0000008040203123ull, 0x0000ABCDE123ull},
        {"4-level PML4 not present", 0x80000011, kCr4Pae, kEferLma, pml4, 0x0000010000000000ull, ~0ull},
        {"4-level table in another OS's page", 0x80000011, kCr4Pae, kEferLma, pml4, 0x0000008080000000ull, ~0ull},
    };
    for (const auto& c : cases) {
        monitor->cr0 = c.cr0;
        monitor->cr4 = c.cr4;
        monitor->efer = c.efer;
        monitor->cr3 = c.cr3;
        EXPECT_EQ(monitor->translate(c.address), c.physical) << c.what;
    }
}

TEST_F(PageWalkTest, GuestAccessesSplitAtPagesAndStayInTheOsMemory) {
    // Two-level paging: virtual 0x1000 -> 0x108000, 0x2000 -> 0x10A000
    // (not contiguous), 0x3000 -> another OS's page.
    put32(kTables, static_cast<u32>(kTables + 0x1000) | 1);
    put32(kTables + 0x1000 + 1 * 4, 0x00108000 | 1);
    put32(kTables + 0x1000 + 2 * 4, 0x0010A000 | 1);
    put32(kTables + 0x1000 + 3 * 4, static_cast<u32>(kForeign) | 1);
    monitor->cr0 = 0x80000011;
    monitor->cr3 = kTables;
    const u8 a = 0xA1, b = 0xB2;
    sim().writeBytes(0x108FFF, &a, 1);
    sim().writeBytes(0x10A000, &b, 1);
    u16 both = 0;
    EXPECT_TRUE(monitor->readGuest(0x1FFF, kGuestCpuNoTranslation, 2, &both));
    EXPECT_EQ(both, 0xB2A1);

    // A write that reaches another OS's page writes nothing at all.
    const u16 value = 0x5566;
    EXPECT_FALSE(monitor->writeGuest(0x2FFF, kGuestCpuNoTranslation, 2, &value));
    u8 kept = 0;
    sim().readBytes(0x10AFFF, &kept, 1);
    EXPECT_EQ(kept, 0);
    u8 buffer[4] = {1, 2, 3, 4};
    EXPECT_FALSE(monitor->readGuest(0x2FFE, kGuestCpuNoTranslation, 4, buffer));
    EXPECT_EQ(buffer[2], 0xFF);
    EXPECT_EQ(buffer[3], 0xFF);

    // Sizes: 1 to 64 bytes.
    u8 big[65] = {};
    EXPECT_FALSE(monitor->writeGuest(0x1000, kGuestCpuNoTranslation, 65, big));
    EXPECT_FALSE(monitor->readGuest(0x1000, kGuestCpuNoTranslation, 0, big));
    EXPECT_TRUE(monitor->writeGuest(0x1000, kGuestCpuNoTranslation, 64, big));
    // A guest-physical address given by the caller is used as it is.
    EXPECT_FALSE(monitor->readGuest(0, 0x1000000000000ull, 1, big));
    EXPECT_TRUE(monitor->readGuest(0, 0x108FFF, 1, big));
    EXPECT_EQ(big[0], 0xA1);
}

// ---- second-level violations ---------------------------------------------------------

TEST_F(VmMonitorTest, ViolationsAreReportedAndAnsweredByKind) {
    EXPECT_TRUE(monitor->memViolation(false, true, false, 0xFEE00300));
    EXPECT_EQ(logged(),
              std::vector<std::string>{"/OS/1 Attempt to write data  to  physical address 0x0000FEE00300. Ignoring."});
    EXPECT_EQ(monitor->skips, std::vector<u32>{0});
    EXPECT_EQ(monitor->regs().slot[kGuestRip], 0u);

    EXPECT_TRUE(monitor->memViolation(true, false, false, 0x200123));
    EXPECT_EQ(logged(), std::vector<std::string>{
                            "/OS/1 Attempt to read  data from physical address 0x000000200123. Redirecting."});
    ASSERT_EQ(monitor->mappings.size(), 1u);
    const StubMonitor::Mapping& m = monitor->mappings[0];
    EXPECT_EQ(m.physical, 0x200000u);
    EXPECT_EQ(m.host, kMonitorPage);
    EXPECT_TRUE(m.read);
    EXPECT_FALSE(m.write || m.execute || m.flag4);
    EXPECT_TRUE(m.poolMapped);
    EXPECT_EQ(monitor->skips.size(), 1u);  // the read runs again
    // Without a monitor page the read is passed over instead of faulting
    // for ever.
    mode.monitorPage = 0;
    EXPECT_TRUE(monitor->memViolation(true, false, false, 0x201000));
    EXPECT_EQ(monitor->mappings.size(), 1u);
    EXPECT_EQ(monitor->skips.size(), 2u);
    resetSerial();

    monitor->regs().slot[kGuestRip] = 0x4321;
    EXPECT_FALSE(monitor->memViolation(false, false, true, 0xFFFF0));
    EXPECT_EQ(logged(), std::vector<std::string>{"/OS/1 Shut down"});
    EXPECT_FALSE(monitor->memViolation(false, false, true, 0x3000));
    EXPECT_EQ(logged(),
              std::vector<std::string>{
                  "/OS/1 Attempt to execute code at physical address 0x000000003000, IP: 4321.  Halting OS."});
    ASSERT_GE(regWriteDword("/_COMMON", "boot_addr", 0x9000), 0);
    resetSerial();
    EXPECT_FALSE(monitor->memViolation(false, false, true, 0x9000));
    EXPECT_EQ(logged(), std::vector<std::string>{"/OS/1 Halt"});
}

TEST_F(VmMonitorTest, RedirectedReadsKeepTheirTablesOnlyForTheLastFew) {
    // Reads two pages apiece in regions far apart (the second page finds its
    // table made): every redirection is recorded, and the oldest gives its
    // tables back.
    constexpr u32 kReads = 3 * kSlatRefusalSlots;
    auto page = [](u32 i) { return 0x100000000ull + (i / 2) * 0x40000000ull + (i % 2) * 0x1000; };
    for (u32 i = 0; i < kReads; ++i) ASSERT_TRUE(monitor->memViolation(true, false, false, page(i) + 0x10)) << i;
    ASSERT_EQ(monitor->mappings.size(), kReads);
    ASSERT_EQ(monitor->unmaps.size(), kReads - kSlatRefusalSlots);
    for (u32 i = 0; i < monitor->unmaps.size(); ++i) {
        EXPECT_EQ(monitor->unmaps[i].physical, page(i)) << i;
        EXPECT_EQ(monitor->unmaps[i].host, kMonitorPage) << i;
        EXPECT_TRUE(monitor->unmaps[i].poolMapped) << i;
    }
}

TEST_F(VmMonitorTest, MonitorsJoinAndLeaveTheirOsAndMarkTheirSlot) {
    OsModeCpu slot{};
    slot.apicId = 3;
    {
        StubMonitor second(3, &os, &mode, perOs);
        EXPECT_EQ(perOs->monitors.count(), 2u);
        EXPECT_FALSE(second.bootCore());
        EXPECT_TRUE(monitor->bootCore());
    }
    EXPECT_EQ(perOs->monitors.count(), 1u);
    EXPECT_EQ(perOs->lock, 0xFFFFFFFFu);
    slot.monitorState = kOsMonitorStarting;
    VmMonitor* third = new StubMonitor(3, &os, &mode, perOs, &slot);
    EXPECT_TRUE(third->startCore());
    EXPECT_EQ(slot.monitorState, kOsMonitorRunning);
    EXPECT_TRUE(third->shutdownCore());
    EXPECT_EQ(perOs->lock, 0xFFFFFFFFu);
    delete third;
    EXPECT_EQ(slot.monitorState, kOsMonitorFinished);
    EXPECT_EQ(perOs->monitors.count(), 1u);
}

// The interrupt command of an OS on CPUs 2, 3 and 4, sent by CPU 2 (7 is
// another OS's): NMI, SMI, INIT and start-up only to its own CPUs; INIT and
// start-up are carried out by the monitors, never sent.
TEST(MonIcrDecide, InitAndStartupGoToTheOssOwnOtherCpusAndNothingElseLeavesIt) {
    const u8 cpus[] = {2, 3, 4};
    constexpr u32 kStartup = kIcrDeliveryStartup | 0x9A;
    const struct {
        const char* what;
        u32 low, destination;
        MonIcrAction action;
        std::vector<u8> targets;
    } cases[] = {
        {"INIT to an own CPU", kIcrDeliveryInit | kIcrLevelAssert, 3, MonIcrAction::StartOwn, {3}},
        {"start-up to an own CPU", kStartup, 4, MonIcrAction::StartOwn, {4}},
        {"INIT de-assert to an own CPU", kIcrDeliveryInit | kIcrTriggerLevel, 3, MonIcrAction::StartOwn, {3}},
        {"INIT to the sender itself", kIcrDeliveryInit | kIcrLevelAssert, 2, MonIcrAction::StartOwn, {}},
        {"INIT by the self shorthand", kIcrDeliveryInit | kIcrShorthandSelf, 0, MonIcrAction::StartOwn, {}},
        {"INIT to all excluding self", kIcrDeliveryInit | kApicIcrAllButSelf, 0, MonIcrAction::StartOwn, {3, 4}},
        {"start-up to all excluding self", kStartup | kApicIcrAllButSelf, 0, MonIcrAction::StartOwn, {3, 4}},
        {"INIT to a foreign CPU", kIcrDeliveryInit | kIcrLevelAssert, 7, MonIcrAction::Refuse, {}},
        {"start-up to a foreign CPU", kStartup, 7, MonIcrAction::Refuse, {}},
        {"start-up to the physical broadcast", kStartup, 0xFF, MonIcrAction::Refuse, {}},
        {"INIT to all including self", kIcrDeliveryInit | kIcrShorthandAll, 0, MonIcrAction::Refuse, {}},
        {"INIT to a logical destination", kIcrDeliveryInit | kIcrLogical, 1, MonIcrAction::Refuse, {}},
        {"NMI to an own CPU", kIcrDeliveryNmi, 3, MonIcrAction::Send, {}},
        {"NMI to the sender itself", kIcrDeliveryNmi, 2, MonIcrAction::QueueNmi, {}},
        {"NMI by the self shorthand", kIcrDeliveryNmi | kIcrShorthandSelf, 0, MonIcrAction::QueueNmi, {}},
        {"NMI to a foreign CPU", kIcrDeliveryNmi, 7, MonIcrAction::Refuse, {}},
        {"NMI to all excluding self", kIcrDeliveryNmi | kApicIcrAllButSelf, 0, MonIcrAction::Refuse, {}},
        {"SMI to an own CPU", kIcrDeliverySmi, 3, MonIcrAction::Send, {}},
        {"SMI by the self shorthand", kIcrDeliverySmi | kIcrShorthandSelf, 0, MonIcrAction::Send, {}},
        {"SMI to a foreign CPU", kIcrDeliverySmi, 7, MonIcrAction::Refuse, {}},
        {"SMI to all excluding self", kIcrDeliverySmi | kApicIcrAllButSelf, 0, MonIcrAction::Refuse, {}},
        {"SMI to all including self", kIcrDeliverySmi | kIcrShorthandAll, 0, MonIcrAction::Refuse, {}},
        {"SMI to a logical destination", kIcrDeliverySmi | kIcrLogical, 1, MonIcrAction::Refuse, {}},
        {"lowest priority to a foreign CPU", 0x140, 7, MonIcrAction::Send, {}},
        {"fixed to a foreign CPU", 0x40, 7, MonIcrAction::Send, {}},
        {"fixed to all excluding self", 0x40 | kApicIcrAllButSelf, 0, MonIcrAction::Send, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        u8 targets[sizeof(cpus)] = {};
        u32 count = 0xFF;
        EXPECT_EQ(monIcrDecide(c.low, c.destination, 2, cpus, sizeof(cpus), targets, &count), c.action);
        EXPECT_EQ(std::vector<u8>(targets, targets + count), c.targets);
    }
}

// The boot core's INIT and start-up IPIs reach the parked cores of its OS
// through their monitors and never the APIC: by APIC ID, then by "all
// excluding self", which the core already running ignores, as it ignores a
// second start-up IPI and one without an INIT before it.
TEST_F(VmMonitorTest, InitAndStartupIpisStartTheOssParkedCoresThroughTheirMonitors) {
    OsModeCpu cpus[3]{};
    cpus[0].apicId = kOsKey;
    cpus[1].apicId = 3;
    cpus[2].apicId = 4;
    cpus[0].monitorState = kOsMonitorRunning;
    mode.cpus = cpus;
    os.cpuCount = 3;
    StubMonitor third(3, &os, &mode, perOs, &cpus[1]);
    StubMonitor fourth(4, &os, &mode, perOs, &cpus[2]);
    third.setWaitingForStartup(true);
    fourth.setWaitingForStartup(true);
    sim().setMsr(kMsrX2apicIcr, 0);
    u8 vector = 0;

    // A start-up IPI before any INIT, and the de-assert of a level INIT,
    // change nothing.
    monitor->writeIcr(kIcrDeliveryStartup | 0x9A, 3, true);
    monitor->writeIcr(kIcrDeliveryInit | kIcrTriggerLevel, 3, true);
    EXPECT_FALSE(third.takeStartup(&vector));

    monitor->writeIcr(kIcrDeliveryInit | kIcrLevelAssert, 3, true);
    EXPECT_EQ(third.startupWord(), kMonStartupInit);
    EXPECT_EQ(fourth.startupWord(), 0u);
    monitor->writeIcr(kIcrDeliveryStartup | 0x9A, 3, true);
    monitor->writeIcr(kIcrDeliveryStartup | 0x55, 3, true);  // the second comes too late
    ASSERT_TRUE(third.takeStartup(&vector));
    EXPECT_EQ(vector, 0x9A);
    EXPECT_FALSE(third.waitingForStartup());
    EXPECT_FALSE(fourth.takeStartup(&vector));

    monitor->writeIcr(kIcrDeliveryInit | kIcrLevelAssert | kApicIcrAllButSelf, 0, true);
    monitor->writeIcr(kIcrDeliveryStartup | kApicIcrAllButSelf | 0x9B, 0, true);
    EXPECT_EQ(third.startupWord(), 0u);  // running: ignored
    ASSERT_TRUE(fourth.takeStartup(&vector));
    EXPECT_EQ(vector, 0x9B);
    EXPECT_EQ(sim().msr(kMsrX2apicIcr), 0u);
    EXPECT_EQ(perOs->lock, 0xFFFFFFFFu);
    EXPECT_TRUE(logged().empty());

    // Another OS's CPU is refused and reported.
    fourth.setWaitingForStartup(true);
    monitor->writeIcr(kIcrDeliveryInit | kIcrLevelAssert, 7, true);
    EXPECT_EQ(sim().msr(kMsrX2apicIcr), 0u);
    const std::vector<std::string> lines = logged();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("/OS/1 Interrupt command 0x00004500 to APIC ID 7 refused."), std::string::npos);
    EXPECT_EQ(fourth.startupWord(), 0u);
    mode.cpus = nullptr;
    os.cpuCount = 1;
}

}  // namespace

// ---- the legacy IDE ports and the xHCI window ------------------------------------

namespace {

// A stand-in for the storage layer's IDE state that records every call.
struct IdeRecord {
    struct Call {
        std::string op;
        u16 port;
        u32 size;
        u32 value;
    };
    std::vector<Call> calls;
    u32 attached = 0;
    u32 detached = 0;
    u32 osNumber = 0;
    u16 busMaster = 0xC000;
    bool refuse = false;
    MonIdeTranslate translate = nullptr;
    void* context = nullptr;
    u64 words[4] = {};
    u32 callbackCpu = 0;
};
IdeRecord ide;
MonIdeState* const kIdeState = reinterpret_cast<MonIdeState*>(0x1DE);

const MonIdeOps kIdeOps = {
    [](u32, u32 osNumber, MonIdeTranslate translate, void* context) -> MonIdeState* {
        if (ide.refuse) return nullptr;
        ++ide.attached;
        ide.osNumber = osNumber;
        ide.translate = translate;
        ide.context = context;
        return kIdeState;
    },
    [](u32, MonIdeState*) { ++ide.detached; },
    [](const MonIdeState*) -> u16 { return ide.busMaster; },
    [](u32, MonIdeState*, u16 port, u32 size) -> u32 {
        ide.calls.push_back({"read", port, size, 0});
        return 0x50u + port;
    },
    [](u32, MonIdeState*, u16 port, u32 size, u32 value) {
        ide.calls.push_back({"write", port, size, value});
    },
    [](MonIdeState*, u16 port, u32 size) -> u32 {
        ide.calls.push_back({"bm-read", port, size, 0});
        return 0xB0u + port;
    },
    [](u32, MonIdeState*, u16 port, u32 size, u32 value) {
        ide.calls.push_back({"bm-write", port, size, value});
    },
    [](MonIdeState*, u32 cpu, const u64 (&words)[4]) {
        ide.callbackCpu = cpu;
        memcpy(ide.words, words, sizeof(ide.words));
    },
};

// A stand-in for the xHCI layer: one device per OS, a window at 0xF0000000.
struct XhciRecord {
    u32 devices = 0;
    u32 destroyed = 0;
    u32 ranges = 0;
    u32 rangesDeleted = 0;
    std::vector<u64> accesses;
};
XhciRecord xhci;
int xhciDevice;

class XhciWindow final : public MonRangeHandler {
public:
    explicit XhciWindow(VmMonitor* monitor) { registered = monitor->addMmioHandler(0xF0000000, 0xF000FFFF, this); }
    ~XhciWindow() override { ++xhci.rangesDeleted; }
    bool access(bool isRead, u64 physical, u32 size, void* buffer) override {
        xhci.accesses.push_back(physical);
        if (isRead) memset(buffer, 0x5A, size);
        return true;
    }
    bool registered = false;
};

const MonXhciOps kXhciOps = {
    [](const OsRecord*, const OsModeRecord*) -> void* {
        ++xhci.devices;
        return &xhciDevice;
    },
    [](void* device) {
        if (device == &xhciDevice) ++xhci.destroyed;
    },
    [](VmMonitor* monitor, void* device) -> MonRangeHandler* {
        if (device != &xhciDevice) return nullptr;
        ++xhci.ranges;
        return new XhciWindow(monitor);
    },
};

// Another OS's start reserves and releases pages of the working map on its
// own CPU while this OS's exits read its memory: the monitor reads through
// its own copy of the OS's ranges, never through nodes other CPUs free.
TEST_F(PageWalkTest, ReadsOfTheOssMemoryHoldWhileAnotherCpuReservesAndReleasesBeforeIt) {
    constexpr u64 kRam = 0x1000000;
    constexpr u64 kRamLength = 0x100000;
    constexpr u32 kReads = 200000;
    constexpr u8 kLoaderCpu = 4;
    kittest::ThreadCpus cpus;
    kittest::currentApicId = kOsKey;
    MemRange* head = memRangeNode(0, 0x1000, kMemTypeFirmware, nullptr);
    memInsertAfter(head, memRangeNode(kRam, kRamLength, kOsKey, nullptr));
    memSetMap(head);
    delete monitor;
    monitor = new StubMonitor(kOsKey, &os, &mode, perOs);
    const u32 mark = 0x5A5AA5A5;
    sim().writeBytes(kRam + kRamLength - 4, &mark, 4);
    MapChurn loader(kLoaderCpu);
    u32 refused = 0;
    for (u32 i = 0; i < kReads; ++i) {
        u32 value = 0;
        if (!monitor->readGuest(0, kRam + kRamLength - 4, 4, &value) || value != mark) ++refused;
    }
    EXPECT_GT(loader.stop(), 0u);
    EXPECT_EQ(refused, 0u);
}

class MonDevicesTest : public VmMonitorTest {
protected:
    void SetUp() override {
        ide = IdeRecord{};
        xhci = XhciRecord{};
        vmMonSetIdeOps(&kIdeOps);
        vmMonSetXhciOps(&kXhciOps);
        VmMonitorTest::SetUp();
    }
    void TearDown() override {
        VmMonitorTest::TearDown();
        vmMonSetIdeOps(nullptr);
        vmMonSetXhciOps(nullptr);
    }
    // A second monitor with the mode's device flags as they now stand.
    StubMonitor* remake() {
        delete monitor;
        monitor = new StubMonitor(kOsKey, &os, &mode, perOs);
        monitor->regs().slot[kGuestRip] = kRip;
        resetSerial();
        return monitor;
    }
};

}  // namespace

TEST_F(MonDevicesTest, IdePortsGoToTheIdeStateByRange) {
    // The OS's copy of its I/O APIC entries, as the OS set-up makes it.
    const std::vector<u8> zeros(1280, 0);
    ASSERT_NE(regWriteBinary("/_CORE/02", "_OS_IOAPIC", zeros.data(), static_cast<u32>(zeros.size())), -1);
    const auto area = reinterpret_cast<uintptr_t>(regGetValueData("/_CORE/02", "_OS_IOAPIC"));
    mode.cpuDevicePolicy = kCpuDevicePolicyDiskPrivileged;
    remake();
    EXPECT_EQ(ide.attached, 1u);
    EXPECT_EQ(ide.osNumber, kOsNumber);
    // Bus-master transfers translate through the monitor's second-level view.
    ASSERT_NE(ide.translate, nullptr);
    EXPECT_EQ(ide.translate(ide.context, 0x1234000), 0x1234000u);
    EXPECT_EQ(ide.callbackCpu, static_cast<u32>(kOsKey));
    // The words inside the value: the low and high dwords of entries 14 and 15.
    const u64 words[4] = {area + 112, area + 120, area + 116, area + 124};
    EXPECT_EQ(0, memcmp(ide.words, words, sizeof(words)));
    const struct {
        bool read;
        u16 port;
        u32 size;
        const char* op;  // null: blocked
        u32 valueAfter;  // the value starts as 0x77; a read keeps the low size bytes
    } cases[] = {
        {true, 0x1F0, 2, "read", 0x50 + 0x1F0},
        {true, 0x1F7, 1, "read", (0x50 + 0x1F7) & 0xFF},
        {false, 0x3F6, 1, "write", 0x77},
        {true, 0x3F7, 1, "read", (0x50 + 0x3F7) & 0xFF},
        {false, 0x170, 4, "write", 0x77},
        {true, 0x376, 2, "read", 0x50 + 0x376},
        {true, 0x377, 1, "read", (0x50 + 0x377) & 0xFF},
        {true, 0xC000, 4, "bm-read", 0xB0 + 0xC000},
        {false, 0xC00F, 1, "bm-write", 0x77},
        {false, 0x1F8, 1, nullptr, 0x77},
        {false, 0x3F5, 1, nullptr, 0x77},
        {false, 0xC010, 1, nullptr, 0x77},
    };
    for (const auto& c : cases) {
        ide.calls.clear();
        u32 value = 0x77;
        EXPECT_TRUE(monitor->portAccess(c.read, c.port, c.size, &value)) << std::hex << c.port;
        EXPECT_EQ(value, c.valueAfter) << std::hex << c.port;
        if (c.op == nullptr) {
            EXPECT_TRUE(ide.calls.empty()) << std::hex << c.port;
            EXPECT_TRUE(reportedPort(c.port)) << std::hex << c.port;
            continue;
        }
        ASSERT_EQ(ide.calls.size(), 1u) << std::hex << c.port;
        EXPECT_EQ(ide.calls[0].op, c.op) << std::hex << c.port;
        EXPECT_EQ(ide.calls[0].port, c.port);
        EXPECT_EQ(ide.calls[0].size, c.size);
        if (!c.read) EXPECT_EQ(ide.calls[0].value, 0x77u);
    }
    delete monitor;
    monitor = nullptr;
    EXPECT_EQ(ide.detached, 1u);
}

TEST_F(MonDevicesTest, IdePortsNeedTheFlagTheOpsAndAState) {
    const struct {
        const char* what;
        u8 policy;
        bool ops, refuse;
        u32 attached;
    } cases[] = {
        {"no flag", 0, true, false, 0},
        {"no storage layer", kCpuDevicePolicyDiskPrivileged, false, false, 0},
        {"no state", kCpuDevicePolicyDiskPrivileged, true, true, 0},
    };
    for (const auto& c : cases) {
        ide = IdeRecord{};
        ide.refuse = c.refuse;
        vmMonSetIdeOps(c.ops ? &kIdeOps : nullptr);
        mode.cpuDevicePolicy = c.policy;
        remake();
        EXPECT_EQ(ide.attached, c.attached) << c.what;
        u32 value = 0x77;
        EXPECT_TRUE(monitor->portAccess(true, 0x1F0, 1, &value));
        EXPECT_EQ(value, 0u) << c.what;  // blocked: the read returns zero
        EXPECT_TRUE(ide.calls.empty()) << c.what;
    }
}

TEST_F(MonDevicesTest, XhciWindowIsServedByItsRangeHandler) {
    EXPECT_EQ(xhci.devices, 1u);  // made with the per-OS object
    EXPECT_EQ(xhci.ranges, 0u);   // without the mode flag no window
    mode.guestExtras = kGuestExtrasVxhciAddress;
    remake();
    ASSERT_EQ(xhci.ranges, 1u);
    u32 word = 0;
    EXPECT_TRUE(monitor->readGuest(0, 0xF0000040, 4, &word));
    EXPECT_EQ(word, 0x5A5A5A5Au);
    EXPECT_EQ(xhci.accesses, std::vector<u64>{0xF0000040});
    EXPECT_FALSE(monitor->readGuest(0, 0xF0010000, 4, &word));  // past the window: not the OS's memory
    delete monitor;
    monitor = nullptr;
    EXPECT_EQ(xhci.rangesDeleted, 1u);
    delete perOs;
    perOs = nullptr;
    EXPECT_EQ(xhci.destroyed, 1u);
}
