// The ACPI kit's OS services: access widths, PCI configuration pairs,
// dummies that must answer as the kit expects, and mapping.
#include "platform/acpi_osl.h"

#include <gtest/gtest.h>

#include <vector>

#include "cpu/cpu_ident.h"
#include "kernel/cpu.h"
#include "memory/paging.h"
#include "platform/acpica_env/acpica.h"
#include "resources/pci_config.h"
#include "tests/unit/memory/mem_fixture.h"
#include "tests/unit/memory/paging_hooks.h"
#include "tests/unit/resources/pci_fake.h"

namespace {

// Calls the kit's OS services directly and checks status, result and side effect of each. Without
// paging, memory accesses go straight to simulated memory, and PCI accesses to a fake device at
// 00:03.0. The timer and wait tests drive the simulated TSC through its frequency and step. A
// second fixture turns the hypervisor's paging on and installs logging window hooks, to show which
// addresses need a temporary mapping and that each mapping is undone. Frequency, hooks and logs
// are global state, so tests put them back or clear them.
class AcpiOslTest : public ::testing::Test {
protected:
    PciFake pci;
    void SetUp() override {
        sim().reset();
        pciConfigReset();
        acpiOslReset();
        pci.attach();
        pci.add(0, 3, 0, 0x11112222, 0x02000000);
        // Two neighbouring dwords with distinct bytes, so a 64-bit or unaligned read shows which
        // bytes it took.
        pci.set32(0, 3, 0, 0x10, 0xAABBCCDD);
        pci.set32(0, 3, 0, 0x14, 0x11223344);
    }
    void TearDown() override {
        acpiOslReset();
        pciConfigReset();
    }
};

TEST_F(AcpiOslTest, MemoryAndPortWidths) {
    sim().writeBytes(0x5000, "\x11\x22\x33\x44\x55\x66\x77\x88", 8);
    struct Case {
        u32 width;
        acpi_status status;
        u64 value;
    };
    // A read replaces just the low bits of its width and leaves the rest of the caller's variable:
    // 8 bits over all ones give ...FF11. A refused width, 64 included, changes nothing.
    const Case kCases[] = {{8, AE_OK, 0xFFFFFFFFFFFFFF11ull},
                           {16, AE_OK, 0xFFFFFFFFFFFF2211ull},
                           {32, AE_OK, 0xFFFFFFFF44332211ull},
                           {64, AE_BAD_PARAMETER, ~0ull},
                           {12, AE_BAD_PARAMETER, ~0ull}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.width);
        u64 value = ~0ull;
        EXPECT_EQ(acpi_os_read_memory(0x5000, &value, c.width), c.status);
        EXPECT_EQ(value, c.value);
    }
    // Sixteen bits cover bytes 0 and 1, so byte 2 must still hold 0x33.
    EXPECT_EQ(acpi_os_write_memory(0x5000, 0xA5A5, 16), AE_OK);
    EXPECT_EQ(sim().page(0x5000)[0], 0xA5);
    EXPECT_EQ(sim().page(0x5000)[2], 0x33);
    EXPECT_EQ(acpi_os_write_memory(0x5000, 0, 64), AE_BAD_PARAMETER);
    EXPECT_EQ(sim().page(0x5000)[0], 0xA5);

    sim().setPortValue(0x80, 0x12345678);
    // Unlike memory, a port read of unsupported width returns AE_OK, and the untouched 7 is the
    // sign that nothing was read.
    u32 port = 7;
    EXPECT_EQ(acpi_os_read_port(0x80, &port, 64), AE_OK);
    EXPECT_EQ(port, 7u);
    EXPECT_EQ(acpi_os_read_port(0x80, &port, 16), AE_OK);
    EXPECT_EQ(port, 0x5678u);
    sim().clearPortLog();
    EXPECT_EQ(acpi_os_write_port(0x81, 0x1234, 8), AE_OK);
    EXPECT_EQ(acpi_os_write_port(0x81, 0x1234, 64), AE_OK);
    // One logged write for two calls: the 64-bit one succeeded without reaching the port. The
    // 8-bit one cut 0x1234 to 0x34.
    ASSERT_EQ(sim().portWrites(0x81).size(), 1u);
    EXPECT_EQ(sim().portWrites(0x81)[0].value, 0x34u);
}

TEST_F(AcpiOslTest, PciConfigurationWidths) {
    acpi_pci_id id{7, 0, 3, 0};  // the segment is ignored
    u64 value = 0;
    EXPECT_EQ(acpi_os_read_pci_configuration(&id, 0x10, &value, 64), AE_OK);
    // Joined from two dwords, the one at 0x10 as the low half and the one at 0x14 as the high
    // half.
    EXPECT_EQ(value, 0x11223344AABBCCDDull);
    EXPECT_EQ(acpi_os_read_pci_configuration(&id, 0x11, &value, 8), AE_OK);
    // Offset 0x11 is the second byte of 0xAABBCCDD in little-endian order.
    EXPECT_EQ(value, 0xCCu);
    EXPECT_EQ(acpi_os_read_pci_configuration(&id, 0x10, &value, 24), AE_BAD_PARAMETER);
    // 0xFFE + 4 = 0x1002 runs past the 4 KB configuration space.
    EXPECT_EQ(acpi_os_read_pci_configuration(&id, 0xFFE, &value, 32), AE_BAD_PARAMETER);
    EXPECT_EQ(acpi_os_write_pci_configuration(&id, 0x40, 0xBEEF, 16), AE_OK);
    EXPECT_EQ(pci.read32(0, 3, 0, 0x40) & 0xFFFF, 0xBEEFu);
    // Writes do not take 64 bits although reads do, and the refused write must leave 0xBEEF in
    // place.
    EXPECT_EQ(acpi_os_write_pci_configuration(&id, 0x40, 0, 64), AE_BAD_PARAMETER);
    EXPECT_EQ(pci.read32(0, 3, 0, 0x40) & 0xFFFF, 0xBEEFu);
}

void countCall(void* context) { ++*static_cast<int*>(context); }

TEST_F(AcpiOslTest, DummiesAnswerAsTheKitExpects) {
    int calls = 0;
    EXPECT_EQ(acpi_os_execute(OSL_NOTIFY_HANDLER, countCall, &calls), AE_OK);
    EXPECT_EQ(calls, 1);  // at once, in the caller's context
    EXPECT_EQ(acpi_os_execute(OSL_NOTIFY_HANDLER, nullptr, &calls), AE_BAD_PARAMETER);

    // A non-null start value, so that the null expected afterwards proves the override cleared it.
    // The table pointer below starts non-null for the same reason.
    acpi_string replacement = reinterpret_cast<acpi_string>(1);
    acpi_predefined_names name{};
    EXPECT_EQ(acpi_os_predefined_override(&name, &replacement), AE_OK);
    EXPECT_EQ(replacement, nullptr);
    EXPECT_EQ(acpi_os_predefined_override(nullptr, &replacement), AE_BAD_PARAMETER);
    acpi_table_header existing{};
    acpi_table_header* table = &existing;
    EXPECT_EQ(acpi_os_table_override(&existing, &table), AE_NO_ACPI_TABLES);
    EXPECT_EQ(table, nullptr);
    acpi_physical_address address = 1;
    u32 length = 1;
    EXPECT_EQ(acpi_os_physical_table_override(&existing, &address, &length), AE_SUPPORT);

    acpi_semaphore semaphore = nullptr;
    EXPECT_EQ(acpi_os_create_semaphore(1, 1, &semaphore), AE_OK);
    // The dummy handle must not be null, because the delete call treats null as a bad parameter.
    EXPECT_NE(semaphore, nullptr);
    // 0xFFFF asks to wait without limit, so a dummy that really waited would hang the test here.
    EXPECT_EQ(acpi_os_wait_semaphore(semaphore, 1, 0xFFFF), AE_OK);
    EXPECT_EQ(acpi_os_delete_semaphore(semaphore), AE_OK);
    EXPECT_EQ(acpi_os_delete_semaphore(nullptr), AE_BAD_PARAMETER);
    EXPECT_NE(acpi_os_get_thread_id(), 0u);

    const u64 before = sim().tsc;
    acpi_os_sleep(50);  // the TSC frequency is unknown: the wait reads port 0x80, not the TSC
    EXPECT_LE(sim().tsc - before, 1u);

    u32 (*handler)(void*) = [](void*) -> u32 { return 0; };
    EXPECT_EQ(acpi_os_install_interrupt_handler(9, handler, &calls), AE_OK);
    // Installing records the level and context for later use; the handler itself is not called.
    EXPECT_EQ(acpiOslSciHandler()->level, 9u);
    EXPECT_EQ(acpiOslSciHandler()->context, &calls);
}

TEST_F(AcpiOslTest, MappingWithoutPagingIsIdentityAndNeedsNoWindow) {
    void* p = acpi_os_map_memory(0x7F00000, 0x3000);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p), 0x7F00000u);
    EXPECT_EQ(acpiOslWindowCount(), 0u);
    acpi_os_unmap_memory(p, 0x3000);
    EXPECT_EQ(acpi_os_map_memory(0xFFFFF000ull, 0x2000), nullptr);  // would wrap past 4 GB
}

TEST_F(AcpiOslTest, TimerCountsHundredNanosecondsOfTheTsc) {
    struct Case {
        u64 tsc;
        u32 kHz;
        u64 units;
    };
    // The result is ticks * 10000 / kHz, rounded down: 1999999 at 2 GHz is 9999.995 units and
    // gives 9999. For the largest count the plain 64-bit product would overflow, though the
    // quotient fits.
    const Case kCases[] = {
        {2000000, 2000000, 10000},                // 1 ms at 2 GHz
        {3000000000ull, 3000000, 10000000},       // 1 s at 3 GHz
        {~0ull, 1000000, 184467440737095516ull},  // the largest count does not wrap
        {1999999, 2000000, 9999},                 // parts of a unit are cut
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.tsc);
        EXPECT_EQ(acpiOslTimerFromTsc(c.tsc, c.kHz), c.units);
    }
    // Unmeasured: the clock still moves on every read, so loops time out.
    const u64 first = acpiOslTimerFromTsc(0, 0);
    // Ten units are 1 microsecond per call. The check is relative to the first reading because
    // this count carries on between calls.
    EXPECT_EQ(acpiOslTimerFromTsc(0, 0), first + 10);

    cpuSetTscFrequency(1000000);  // 1 GHz
    sim().tsc = 5000000000ull;
    // With no step the TSC stands still, so the expected time can be exact.
    sim().tscStep = 0;
    EXPECT_EQ(acpi_os_get_timer(), 50000000u);  // 5 s
    // Zero means unmeasured. The value is global, and the sleep check above counts on finding it
    // so.
    cpuSetTscFrequency(0);
}

TEST_F(AcpiOslTest, SleepAndStallWaitTheirTimeOnTheTsc) {
    cpuSetTscFrequency(1000000);  // 1 GHz: a millisecond is a million ticks
    struct Case {
        const char* what;
        void (*wait)();
        u64 ticks;
    };
    const Case kCases[] = {
        {"sleep 20 ms", [] { acpi_os_sleep(20); }, 20000000},
        {"stall 300 us", [] { acpi_os_stall(300); }, 300000},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        // One step is 1000 ticks, or 1 microsecond here. The upper bound below allows three steps
        // of overshoot for the reads around the wait.
        sim().tscStep = 1000;
        const u64 before = sim().tsc;
        c.wait();
        EXPECT_GE(sim().tsc - before, c.ticks);
        EXPECT_LE(sim().tsc - before, c.ticks + 3000);
    }
    cpuSetTscFrequency(0);
}

// Registers read and written by AML with the hypervisor's paging on.
struct WindowLog {
    // The hooks are plain function pointers with no context argument, so the log lives in statics
    // and is cleared by the fixture's SetUp.
    static std::vector<std::pair<u64, u32>>& maps() {
        static std::vector<std::pair<u64, u32>> m;
        return m;
    }
    static u32& unmaps() {
        static u32 n = 0;
        return n;
    }
    static void* map(u64 address, u32 length) {
        maps().push_back({address, length});
        // Keeps the offset within the page: 0xFED40010 becomes the simulated page plus 0x10.
        return sim().page(address) + (address & 0xFFF);
    }
    static void unmap(void*, u32) { ++unmaps(); }
};

u64 apicBase() { return 0xFEE00000; }
const MemPagingHooks kPlatform = simPlatformPagingHooks(apicBase);
const MemCpuHooks kCpu = simCpuPagingHooks();
const AcpiOslHooks kWindows = [] {
    AcpiOslHooks s{};
    s.map = WindowLog::map;
    s.unmap = WindowLog::unmap;
    return s;
}();
// Stands for a machine where no window can be had.
const AcpiOslHooks kNoWindow = {[](u64, u32) -> void* { return nullptr; }, WindowLog::unmap};

class AcpiOslPagingTest : public MemTest {
protected:
    // The CPU hooks and CPUID leaves come before cpuDetect, and the features it finds and both
    // memory maps before memSetupPaging. The window hooks follow acpiOslReset, and the log is
    // cleared last so that set-up leaves no trace in it.
    void SetUp() override {
        MemTest::SetUp();
        acpiOslReset();
        memPagingReset();
        memSetCpuHooks(&kCpu);
        sim().setCpuid(0, 0, CpuidRegs{1, 0x756E6547, 0x6C65746E, 0x49656E69});  // GenuineIntel
        sim().setCpuid(1, 0, CpuidRegs{0x000906EA, 0, 0, kCpuid1EdxTsc | kCpuid1EdxPae | kCpuid1EdxPse});
        ASSERT_EQ(cpuDetect(), 0u);
        memSetBootMap(makeList({{0, 0x9FC00, 1}, {0x100000, 0x7FE00000, 1}}));
        // Entries are start, length and type. The hypervisor's range runs from 0x1000000 to
        // 0x13FFFFF, and the unlisted one from 2 GB to 4 GB; the test takes one address from each.
        memSetMap(makeList({{0, 0x400, kMemTypeFirmware},
                            {0x9FC00, 0x60400, kMemTypeFirmware},
                            {0x1000000, 0x400000, kMemTypeHypervisor},
                            {0x80000000, 0x80000000, kMemTypeUnlisted}}));
        simUsePlatformPaging(&kPlatform);
        ASSERT_NE(memSetupPaging(), nullptr);
        ASSERT_TRUE(memLoadPdpt());
        ASSERT_TRUE(memPagingActive());
        acpiOslSetHooks(&kWindows);
        WindowLog::maps().clear();
        WindowLog::unmaps() = 0;
    }
    void TearDown() override {
        acpiOslReset();
        memPagingReset();
        biosSetPresent(false);
        MemTest::TearDown();
    }
};

TEST_F(AcpiOslPagingTest, RegistersOutsideTheIdentityMapGoThroughAWindow) {
    constexpr u64 kRegister = 0xFED40010;  // an operation region in the PCI hole
    // Without this precondition the access would be made in place and the window checks would mean
    // nothing.
    ASSERT_FALSE(memIsIdentityMapped(kRegister, 4));
    sim().writeBytes(kRegister, "\x11\x22\x33\x44", 4);
    u64 value = ~0ull;
    EXPECT_EQ(acpi_os_read_memory(kRegister, &value, 16), AE_OK);
    EXPECT_EQ(value, 0xFFFFFFFFFFFF2211ull);
    EXPECT_EQ(acpi_os_write_memory(kRegister, 0xA5A5A5A5, 32), AE_OK);
    EXPECT_EQ(sim().page(kRegister)[0x10], 0xA5);
    EXPECT_EQ(sim().page(kRegister)[0x13], 0xA5);
    // A window is as long as the access in bytes: 2 for the 16-bit read, 4 for the 32-bit write.
    const std::vector<std::pair<u64, u32>> expected = {{kRegister, 2}, {kRegister, 4}};
    EXPECT_EQ(WindowLog::maps(), expected);
    EXPECT_EQ(WindowLog::unmaps(), 2u);

    // The hypervisor's own image is identity-mapped: read in place, no window.
    sim().writeBytes(0x1001000, "\x5A", 1);
    EXPECT_EQ(acpi_os_read_memory(0x1001000, &value, 8), AE_OK);
    EXPECT_EQ(value & 0xFF, 0x5Au);
    // Still the two earlier entries, so this read opened no window.
    EXPECT_EQ(WindowLog::maps().size(), 2u);

    // No window, no access: the kit gets an error rather than a raw address.
    acpiOslSetHooks(&kNoWindow);
    value = 7;
    EXPECT_EQ(acpi_os_read_memory(kRegister, &value, 32), AE_ERROR);
    EXPECT_EQ(value, 7u);
    EXPECT_EQ(acpi_os_write_memory(kRegister, 0, 32), AE_ERROR);
    // The failed write of 0 left the byte from the earlier successful one.
    EXPECT_EQ(sim().page(kRegister)[0x10], 0xA5);
}

}  // namespace
