// The emulated function base: its fixed header, the guest's interrupt line,
// the emulated I/O BAR and the level interrupt raised again at each end of
// interrupt while the condition holds.
#include "vpci/vpci_emu_function.h"

#include <gtest/gtest.h>

#include "tests/unit/vpci/vpci_fixture.h"

namespace {

struct Service : VpciEmuFunction {
    explicit Service(VpciOwner* o) : VpciEmuFunction(o, 0x0001, 0x08, 0x80, 0x02, 1, 11, 23) {
        setSlot(0x10, new PciEmuIoBarRegister(6));
    }
    bool interruptPending() override { return pending; }
    bool pending = true;
};

class VpciEmuFunctionTest : public VpciTest {};

TEST_F(VpciEmuFunctionTest, HeaderIsFixedAndTheLineIsTheGuests) {
    Service fn(&owner);
    EXPECT_EQ(vpciConfigRead(&fn, 0x00, 4), 0x0001FFFCu);
    EXPECT_EQ(vpciConfigRead(&fn, 0x04, 4), 0u);
    EXPECT_EQ(vpciConfigRead(&fn, 0x08, 4), 0x08800002u);
    EXPECT_EQ(vpciConfigRead(&fn, 0x0E, 1), 0u);
    fn.multiFunction = 1;
    EXPECT_EQ(vpciConfigRead(&fn, 0x0E, 1), 0x80u);
    vpciConfigWrite(&fn, 0x3C, 1, 0x0B);
    vpciConfigWrite(&fn, 0x3D, 1, 0x04);  // the pin never changes
    EXPECT_EQ(vpciConfigRead(&fn, 0x3C, 4), 0x010Bu);
    vpciConfigWrite(&fn, 0x10, 4, 0xFFFFFFFF);
    EXPECT_EQ(vpciConfigRead(&fn, 0x10, 4), 0x0000FFC1u);
    vpciConfigWrite(&fn, 0x10, 4, 0xB000);
    EXPECT_EQ(vpciConfigRead(&fn, 0x10, 4), 0xB001u);
    vpciConfigWrite(&fn, 0x00, 4, 0);
    EXPECT_EQ(vpciConfigRead(&fn, 0x00, 4), 0x0001FFFCu);
}

TEST_F(VpciEmuFunctionTest, EndOfInterruptRaisesTheLineAgainWhilePending) {
    Service fn(&owner);
    vpciEmuFunctionStart(&fn, 23);
    const struct {
        u32 line;
        bool pending;
        bool raised;
    } cases[] = {
        {23, true, true},                     // its I/O APIC input
        {kVpciEoiPicLine + 11, true, true},   // its vPIC line
        {22, true, false},                    // another input
        {kVpciEoiPicLine + 23, true, false},  // the input number as a vPIC line
        {23, false, false},                   // condition cleared
    };
    for (const auto& c : cases) {
        lines.clear();
        fn.pending = c.pending;
        fn.onEoi(c.line, 1);
        EXPECT_EQ(lines, c.raised ? std::vector<u32>{1u << 8 | 23} : std::vector<u32>{}) << std::hex << c.line;
    }
}

}  // namespace
