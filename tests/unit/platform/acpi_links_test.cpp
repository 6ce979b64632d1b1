// PCI interrupt links through ACPI on the namespace fixture: LNKA offers
// IRQs 10 and 11 and routes INTA of devices 2 (in the PCI device table) and
// 5 (not in it); device 3's INTB goes straight to GSI 17.
#include "platform/acpi_links.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "platform/acpica_env/acpica.h"
#include "resources/pci_routing.h"
#include "tests/unit/platform/acpica_host.h"

namespace {

// Checks how PCI interrupt links are judged, set and recorded. The set-up puts device 2 alone into
// the PCI device table; each test then writes its registry settings or patches the DSDT, starts
// the kit, and runs the link code over the root bridge's routing table. Results are read from the
// link's own AML variables, from the PIRQ routing entries and from the fixed-links flag. That flag
// and the entries outlive a test, so both are reset before and after.
u64 integerAt(const char* path) {
    acpi_buffer out{ACPI_ALLOCATE_BUFFER, nullptr};
    EXPECT_EQ(acpi_evaluate_object(nullptr, const_cast<char*>(path), nullptr, &out), AE_OK) << path;
    const acpi_object* o = static_cast<const acpi_object*>(out.pointer);
    u64 v = o != nullptr && o->type == ACPI_TYPE_INTEGER ? o->integer.value : ~0ull;
    acpi_os_free(out.pointer);
    return v;
}

class AcpiLinksTest : public AcpicaTest {
protected:
    void SetUp() override {
        AcpicaTest::SetUp();
        pirqReset();
        acpiLinksReset();
        ASSERT_EQ(pciTableCreate(), 0u);
        PciDevice display{};
        display.bus = 0;
        display.device = 2;
        display.function = 0;
        display.config[0x3D] = 1;  // INTA
        ASSERT_EQ(pciTableAppend(display), 0u);
    }
    void TearDown() override {
        acpiLinksReset();
        pirqReset();
        AcpicaTest::TearDown();
    }
    // Rewrites the IRQ mask of LNKA's _PRS in the placed DSDT.
    void setPossibleMask(u16 mask) {
        // Loaded afresh from the file each time, so the search below finds the original descriptor
        // even after an earlier case patched the copy in memory.
        std::vector<u8> dsdt = loadAml("ns_dsdt");
        // An ACPI IRQ descriptor: tag, mask low byte, mask high byte, flags. The mask 0x0C00 has
        // bits 10 and 11 set, for IRQs 10 and 11.
        const u8 prs[] = {0x23, 0x00, 0x0C, 0x18};
        auto at = std::search(dsdt.begin(), dsdt.end(), prs, prs + sizeof prs);
        ASSERT_NE(at, dsdt.end());
        at[1] = static_cast<u8>(mask);
        at[2] = static_cast<u8>(mask >> 8);
        placeBytes(kNsDsdtAt, dsdt);
        fixTableChecksum(kNsDsdtAt);
    }
};

TEST_F(AcpiLinksTest, AChoiceOfIrqsStopsTheSystem) {
    ASSERT_EQ(acpiEnumerateDevices(), 0u);
    // The halt surfaces as an exception, which lets the test go on to examine the flag and the
    // message.
    EXPECT_THROW(acpiPirqDisable(), SimHalted);
    EXPECT_FALSE(acpiPirqLinksFixed());
    EXPECT_NE(serialText().find("Disabling PIRQ Routing not possible.\nPlease contact your technical support "
                                "representative.\n"),
              std::string::npos);
}

TEST_F(AcpiLinksTest, ForcedApicModelSelectsTheLowestIrqAndRecordsTheRouting) {
    ASSERT_GE(regWriteDword("/IRQ", "force_ACPI_APIC_model", 1), 0);
    ASSERT_EQ(acpiEnumerateDevices(), 0u);
    ASSERT_EQ(acpiPirqDisable(), 0u);
    EXPECT_EQ(integerAt("\\_SB.LNKA.CURR"), 10u);
    // Only the entry of the device the PCI table knows disables and sets the link.
    EXPECT_EQ(integerAt("\\_SB.LNKA.DISN"), 1u);
    EXPECT_EQ(integerAt("\\_SB.LNKA.SRSN"), 1u);
    EXPECT_EQ(integerAt("\\PICM"), 1u);

    struct Want {
        u8 device, pin, picIrq, gsi, edge, activeLow;
        u32 possible;
    };
    // Pins count from 0, so 0 is INTA and 1 is INTB. A route through the link keeps separate
    // picIrq and gsi values, 5 and 10, while the hard-wired one has 17 in both and a mask with
    // that single bit.
    const Want kWant[] = {{2, 0, 5, 10, 0, 1, (1u << 10) | (1u << 11)},
                          {5, 0, 5, 10, 0, 1, (1u << 10) | (1u << 11)},
                          {3, 1, 17, 17, kPirqUnknown, kPirqUnknown, 1u << 17}};
    for (const Want& w : kWant) {
        SCOPED_TRACE(static_cast<int>(w.device));
        const PirqRoutingEntry* e = pirqFindEntry(0, w.device, 0, w.pin);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->function, kPirqAllFunctions);
        EXPECT_EQ(e->picIrq, w.picIrq);
        EXPECT_EQ(e->gsi, w.gsi);
        EXPECT_EQ(e->edge, w.edge);
        EXPECT_EQ(e->activeLow, w.activeLow);
        EXPECT_EQ(e->possibleIrqs[0], w.possible);
        EXPECT_EQ(e->use8259, 0);
    }
}

TEST_F(AcpiLinksTest, AcpiModeOneLeavesThePicModel) {
    ASSERT_GE(regWriteDword("/IRQ", "force_ACPI_APIC_model", 1), 0);
    ASSERT_GE(regWriteDword("/IRQ", "ACPI_mode", 1), 0);
    ASSERT_EQ(acpiEnumerateDevices(), 0u);
    ASSERT_EQ(acpiPirqDisable(), 0u);
    // ACPI_mode 1 wins over the forced APIC model for what the firmware is told, yet the link is
    // still programmed and its route recorded.
    EXPECT_EQ(integerAt("\\PICM"), 0u);
    EXPECT_EQ(integerAt("\\_SB.LNKA.CURR"), 10u);
    EXPECT_NE(pirqFindEntry(0, 2, 0, 0), nullptr);
}

TEST_F(AcpiLinksTest, OnlyBitsBelow15CountAsChoices) {
    // 0x0C00 offers IRQs 10 and 11, a real choice. 0x8400 has bits 15 and 10; bit 15 does not
    // count, so one candidate is left and the link is fixed, as with 0x0400.
    const struct {
        u16 mask;
        bool fixed;
    } kCases[] = {{0x0C00, false}, {0x8400, true}, {0x0400, true}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.mask);
        // The previous case left the kit running on its own DSDT, so it is reset before the table
        // is replaced.
        acpiDevicesReset();
        acpiLinksReset();
        setPossibleMask(c.mask);
        ASSERT_EQ(acpiEnumerateDevices(), 0u);
        EXPECT_EQ(acpiForEachPciRootPrt(acpiLinkCheckPossible), 0u);
        EXPECT_EQ(acpiPirqLinksFixed(), c.fixed);
    }
}

TEST_F(AcpiLinksTest, NoRootBridgeEndsInError92) {
    ASSERT_EQ(acpiStartAcpica(), 0u);  // kit up, but no walk recorded a root
    EXPECT_EQ(acpiForEachPciRootPrt(acpiLinkCheckPossible), kErrAcpiNoRoot);
}

}  // namespace
