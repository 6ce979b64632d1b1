// The ACPI kit's OS services: access widths, PCI configuration pairs,
// dummies that must answer as the kit expects, and mapping.
#include "platform/acpi_osl.h"

#include <gtest/gtest.h>

#include "platform/acpica_env/acpica.h"
#include "resources/pci_config.h"
#include "tests/unit/resources/pci_fake.h"

namespace {

class AcpiOslTest : public ::testing::Test {
   protected:
    PciFake pci;
    void SetUp() override {
        sim().reset();
        pciConfigReset();
        acpiOslReset();
        pci.attach();
        pci.add(0, 3, 0, 0x11112222, 0x02000000);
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
    EXPECT_EQ(acpi_os_write_memory(0x5000, 0xA5A5, 16), AE_OK);
    EXPECT_EQ(sim().page(0x5000)[0], 0xA5);
    EXPECT_EQ(sim().page(0x5000)[2], 0x33);
    EXPECT_EQ(acpi_os_write_memory(0x5000, 0, 64), AE_BAD_PARAMETER);
    EXPECT_EQ(sim().page(0x5000)[0], 0xA5);

    sim().setPortValue(0x80, 0x12345678);
    u32 port = 7;
    EXPECT_EQ(acpi_os_read_port(0x80, &port, 64), AE_OK);
    EXPECT_EQ(port, 7u);
    EXPECT_EQ(acpi_os_read_port(0x80, &port, 16), AE_OK);
    EXPECT_EQ(port, 0x5678u);
    sim().clearPortLog();
    EXPECT_EQ(acpi_os_write_port(0x81, 0x1234, 8), AE_OK);
    EXPECT_EQ(acpi_os_write_port(0x81, 0x1234, 64), AE_OK);
    ASSERT_EQ(sim().portWrites(0x81).size(), 1u);
    EXPECT_EQ(sim().portWrites(0x81)[0].value, 0x34u);
}

TEST_F(AcpiOslTest, PciConfigurationWidths) {
    acpi_pci_id id{7, 0, 3, 0};  // the segment is ignored
    u64 value = 0;
    EXPECT_EQ(acpi_os_read_pci_configuration(&id, 0x10, &value, 64), AE_OK);
    EXPECT_EQ(value, 0x11223344AABBCCDDull);
    EXPECT_EQ(acpi_os_read_pci_configuration(&id, 0x11, &value, 8), AE_OK);
    EXPECT_EQ(value, 0xCCu);
    EXPECT_EQ(acpi_os_read_pci_configuration(&id, 0x10, &value, 24), AE_BAD_PARAMETER);
    EXPECT_EQ(acpi_os_read_pci_configuration(&id, 0xFFE, &value, 32), AE_BAD_PARAMETER);
    EXPECT_EQ(acpi_os_write_pci_configuration(&id, 0x40, 0xBEEF, 16), AE_OK);
    EXPECT_EQ(pci.read32(0, 3, 0, 0x40) & 0xFFFF, 0xBEEFu);
    EXPECT_EQ(acpi_os_write_pci_configuration(&id, 0x40, 0, 64), AE_BAD_PARAMETER);
    EXPECT_EQ(pci.read32(0, 3, 0, 0x40) & 0xFFFF, 0xBEEFu);
}

void countCall(void* context) { ++*static_cast<int*>(context); }

TEST_F(AcpiOslTest, DummiesAnswerAsTheKitExpects) {
    int calls = 0;
    EXPECT_EQ(acpi_os_execute(OSL_NOTIFY_HANDLER, countCall, &calls), AE_OK);
    EXPECT_EQ(calls, 1);  // at once, in the caller's context
    EXPECT_EQ(acpi_os_execute(OSL_NOTIFY_HANDLER, nullptr, &calls), AE_BAD_PARAMETER);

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
    EXPECT_NE(semaphore, nullptr);
    EXPECT_EQ(acpi_os_wait_semaphore(semaphore, 1, 0xFFFF), AE_OK);
    EXPECT_EQ(acpi_os_delete_semaphore(semaphore), AE_OK);
    EXPECT_EQ(acpi_os_delete_semaphore(nullptr), AE_BAD_PARAMETER);
    EXPECT_NE(acpi_os_get_thread_id(), 0u);

    const u64 before = sim().tsc;
    acpi_os_sleep(50);  // nothing waits
    EXPECT_LE(sim().tsc - before, 1u);

    u32 (*handler)(void*) = [](void*) -> u32 { return 0; };
    EXPECT_EQ(acpi_os_install_interrupt_handler(9, handler, &calls), AE_OK);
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

}  // namespace
