/*
 * Checks how xHCI sections in the registry become a chosen controller, root port masks for the
 * OSes and a tree of hubs, and which messages come out when a section is wrong. A test writes its
 * keys, calls xhciConfigure and reads the result back from global state, so the resets in the
 * fixture are what keeps tests apart. Port protocols are set after a successful configuration and
 * before the finishing step or the port table uses them. A system halt reaches the tests as a
 * SimHalted exception, and messages are read from the captured serial text.
 */
#include "usb/xhci_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/registry.h"
#include "kernel/cpu.h"
#include "kernel/error.h"
#include "kernel/log.h"
#include "kernel/partition.h"
#include "resources/pci_devices.h"
#include "tests/sim/sim_machine.h"
#include "tests/unit/kernel/log_capture.h"

namespace {

constexpr u8 kBus = 0, kDev = 5, kFn = 0;
// The dword at config offset 8: class 0x0C, subclass 0x03 and interface 0x30 from the top byte
// down, with revision 0 in the low byte.
constexpr u32 kClassXhci = 0x0C033000;

// Fills in the two config dwords that these tests depend on, the id at offset 0 and the class at
// offset 8. The id holds the device in its high half and the vendor in its low half, so 0x000D1B36
// is the controller that a log line shows as 1B36:000D.
PciDevice function(u8 bus, u8 device, u8 fn, u32 id, u32 classCode, u8 owner = kPciOwnerNone) {
    PciDevice r{};
    r.bus = bus;
    r.device = device;
    r.function = fn;
    r.owner = owner;
    r.setCfg32(0x00, id);
    r.setCfg32(0x08, classCode);
    return r;
}

// One dword for the registry. Tests list them in vectors so that a whole configuration can be put
// together with operator+ and written in one go.
struct Key {
    const char* path;
    const char* key;
    u32 value;
};
// A byte list for the registry, kept apart from Key because it is written as binary data with its
// length. Each byte of a "port" list is one port number, counted from 1.
struct Bytes {
    const char* path;
    const char* key;
    std::vector<u8> bytes;
};

// OS 1 virtualized (boot CPU 1), OS 2 privileged (boot CPU 2); an xHCI
// controller at 0/5/0 and, for the vendor cases, others beside it.
class XhciConfigTest : public ::testing::Test {
protected:
    PartitionOs os1{1, 1, 1, nullptr}, os2{2, 2, 0, nullptr}, os3{3, 3, 1, nullptr};

    // The message test calls this again before each of its cases, so it must rebuild the whole
    // state from whatever an earlier case left. For that reason the registry is released before it
    // is created, and the PCI table and the partition list are emptied before they are filled.
    void SetUp() override {
        sim().reset();
        resetKernelLog("serial=0x3F8", kLogSinkSerial);
        logSetLevel(8);
        cpuSetTscFrequency(1000);  // a tick is a microsecond
        sim().tscStep = 100;
        errReset();
        regRelease();
        ASSERT_TRUE(regCreate());
        partitionReset();
        partitionAddOs(&os1);
        partitionAddOs(&os2);
        partitionAddOs(&os3);
        pciDevicesReset();
        ASSERT_EQ(pciTableCreate(), 0u);
        // Devices 1, 2 and 3 are there to be refused: a foreign vendor, the emulator's controller
        // outside development mode, and a function of another class. Device 5 is the normal
        // choice, and device 6 serves as the second section's controller in the duplicate case.
        ASSERT_EQ(pciTableAppend(function(0, 1, 0, 0x12345678, kClassXhci)), 0u);  // another maker
        ASSERT_EQ(pciTableAppend(function(0, 2, 0, 0x000D1B36, kClassXhci)), 0u);  // the emulator's
        ASSERT_EQ(pciTableAppend(function(0, 3, 0, 0x29228086, 0x01060100)), 0u);  // no xHCI
        ASSERT_EQ(pciTableAppend(function(kBus, kDev, kFn, 0x8C318086, kClassXhci)), 0u);
        ASSERT_EQ(pciTableAppend(function(0, 6, 0, 0x1E311022, kClassXhci)), 0u);
        xhciConfigReset();
    }
    void TearDown() override {
        xhciConfigReset();
        pciDevicesReset();
        partitionReset();
        regRelease();
    }
    // Writes dwords first, then byte lists. A failed assertion leaves this function but not the
    // calling test, which then goes on with an incomplete registry, so look at the first failure
    // reported.
    void write(const std::vector<Key>& keys, const std::vector<Bytes>& lists = {}) {
        for (const Key& k : keys) ASSERT_GE(regWriteDword(k.path, k.key, k.value), 0);
        for (const Bytes& b : lists)
            ASSERT_GE(regWriteBinary(b.path, b.key, b.bytes.data(), static_cast<u32>(b.bytes.size())), 0);
    }
    // Finds the root port mask of an OS in the configured list. Bit n stands for port n + 1.
    u32 mask(u32 os) const {
        for (const XhciOsPorts* r = xhciOsPortsList(); r != nullptr; r = r->next)
            if (r->os == os) return r->mask;
        // Marks an OS without a record. It differs from 0, so a test that expects 0 also proves
        // that the OS has a record with no ports in it.
        return 0xDEADBEEF;
    }
};

// The three keys that locate a controller. The device number is the one part that varies, so
// controller("/XHCI/1", 6) is a second section pointing at 0/6/0.
std::vector<Key> controller(const char* path, u32 device = kDev) {
    return {{path, "bus", kBus}, {path, "device", device}, {path, "function", kFn}};
}
// Appends in order and takes the left side by value, so neither operand changes. Argument lookup
// finds it through Key, which lives in the same namespace.
std::vector<Key> operator+(std::vector<Key> a, const std::vector<Key>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(XhciConfigTest, EveryConfigurationMessage) {
    const std::string check = "Please check configuration file.\n";
    // Every case expects a failure, with its error code and the complete serial text. In the
    // overlap cases the message names the OS of the later list: OS 1 takes ports 1 and 2, then OS
    // 3 asks for 2 and 3, and the conflict over port 2 is reported for OS 3. Port values are
    // tested just outside both ends of the range, at 0 and 33.
    const struct {
        const char* name;
        std::vector<Key> keys;
        std::vector<Bytes> lists;
        u32 error;
        std::string log;
    } cases[] = {
        {"device missing",
         {{"/XHCI/0", "bus", 0}, {"/XHCI/0", "function", 0}},
         {},
         kErrXhciConfig,
         "\"device\" key missing in section [/XHCI/0]\n" + check},
        {"bus missing",
         {{"/XHCI/3", "device", 5}},
         {},
         kErrXhciConfig,
         "\"bus\" key missing in section [/XHCI/3]\n" + check},
        {"no such controller",
         controller("/XHCI/0", 9),
         {},
         kErrXhciConfig,
         "[/XHCI/0] controller does not exist\n" + check},
        {"another maker",
         controller("/XHCI/0", 1),
         {},
         kErrXhciVendor,
         "[/XHCI/0] device not supported 0/1/0\nPlease contact your technical support representative.\n"},
        {"the emulator's controller outside development mode",
         controller("/XHCI/0", 2),
         {},
         kErrXhciVendor,
         "[/XHCI/0] device not supported 0/2/0\nPlease contact your technical support representative.\n"},
        {"not an xHCI function",
         controller("/XHCI/0", 3),
         {},
         kErrXhciConfig,
         "[/XHCI/0] invalid device 0/3/0\n" + check},
        {"two controllers",
         controller("/XHCI/0") + controller("/XHCI/1", 6),
         {},
         kErrXhciConfig,
         "multiple occurrence of xHCI configuration [/XHCI/1]\n" + check},
        {"a list without OS",
         controller("/XHCI/0"),
         {{"/XHCI/0/PORTS/4", "port", {1}}},
         kErrXhciConfig,
         "\"OS\" key missing in section [/XHCI/0/PORTS/4]\n" + check},
        {"a list without ports",
         controller("/XHCI/0") + std::vector<Key>{{"/XHCI/0/PORTS/0", "OS", 1}},
         {},
         kErrXhciConfig,
         "\"port\" key missing in section [/XHCI/0/PORTS/0]\n" + check},
        {"port 33",
         controller("/XHCI/0") + std::vector<Key>{{"/XHCI/0/PORTS/0", "OS", 1}},
         {{"/XHCI/0/PORTS/0", "port", {1, 33}}},
         kErrXhciConfig,
         "\"port\" only values between 1-32 allowed in bytelist [/XHCI/0/PORTS/0]\n" + check},
        {"port 0",
         controller("/XHCI/0") + std::vector<Key>{{"/XHCI/0/PORTS/0", "OS", 1}},
         {{"/XHCI/0/PORTS/0", "port", {0}}},
         kErrXhciConfig,
         "\"port\" only values between 1-32 allowed in bytelist [/XHCI/0/PORTS/0]\n" + check},
        {"an OS that is not configured",
         controller("/XHCI/0") + std::vector<Key>{{"/XHCI/0/PORTS/0", "OS", 7}},
         {{"/XHCI/0/PORTS/0", "port", {1}}},
         kErrXhciConfig,
         "xHCI assignment OS 7 not found\n" + check},
        {"overlapping lists without default",
         controller("/XHCI/0") + std::vector<Key>{{"/XHCI/0/PORTS/0", "OS", 1}, {"/XHCI/0/PORTS/1", "OS", 3}},
         {{"/XHCI/0/PORTS/0", "port", {1, 2}}, {"/XHCI/0/PORTS/1", "port", {2, 3}}},
         kErrXhciConfig,
         "conflicting xHCI port assignment detected for OS 3\n" + check},
        {"overlapping lists with default",
         controller("/XHCI/0") +
             std::vector<Key>{{"/XHCI/0", "default", 1}, {"/XHCI/0/PORTS/0", "OS", 3}, {"/XHCI/0/PORTS/1", "OS", 2}},
         {{"/XHCI/0/PORTS/0", "port", {4}}, {"/XHCI/0/PORTS/1", "port", {5, 4}}},
         kErrXhciConfig,
         "conflicting xHCI port assignment detected for OS 2\n" + check},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without a fresh start, keys of the previous case would still be in the registry and its
        // messages in the log, and the exact text comparison below would fail.
        SetUp();
        write(c.keys, c.lists);
        EXPECT_EQ(xhciConfigure(), c.error);
        // The code must be recorded as the last error as well as returned, because the two can be
        // read independently.
        EXPECT_EQ(errGetLast(), c.error);
        // Compares the whole log, so an extra line fails a case just as a missing one does.
        EXPECT_EQ(serialText(), c.log);
    }
}

TEST_F(XhciConfigTest, WithoutAVirtualizedOsNoPortCanBeAssigned) {
    // Leaves the privileged OS 2 as the sole partition. The default then names an OS that does
    // exist, which shows that the refusal comes from the lack of a virtualized OS and not from an
    // unknown number.
    partitionReset();
    partitionAddOs(&os2);
    write(controller("/XHCI/0") + std::vector<Key>{{"/XHCI/0", "default", 2}});
    EXPECT_EQ(xhciConfigure(), kErrXhciConfig);
    EXPECT_EQ(serialText(), "\"bus\" assignment requires GPOS assignments\nPlease check configuration file.\n");
}

TEST_F(XhciConfigTest, TheEmulatorsControllerIsAcceptedInDevelopmentModeWithALine) {
    // The same device 2 that fails with kErrXhciVendor in the message test. The development_mode
    // key turns that refusal into a log line.
    write(controller("/XHCI/0", 2) + std::vector<Key>{{"/SYSTEM", "development_mode", 1}, {"/XHCI/0", "default", 1}});
    EXPECT_EQ(xhciConfigure(), 0u);
    EXPECT_EQ(serialText(), "[/XHCI/0] development mode: accepting xHCI controller 1B36:000D at 0/2/0\n");
    EXPECT_TRUE(xhciConfiguredController().present);
    EXPECT_EQ(xhciConfiguredController().device, 2);
    // Choosing the controller also marks its PCI entry as shared by the hypervisor.
    EXPECT_EQ(pciFindDevice(0, 2, 0)->sharedController, kPciAssignSharedByHypervisor);
}

TEST_F(XhciConfigTest, NoSectionIsNoController) {
    // No section at all is a valid configuration: it succeeds silently and leaves neither a
    // controller nor a port list.
    EXPECT_EQ(xhciConfigure(), 0u);
    EXPECT_FALSE(xhciConfiguredController().present);
    EXPECT_EQ(xhciOsPortsList(), nullptr);
    EXPECT_EQ(serialText(), "");
}

TEST_F(XhciConfigTest, ListsAndTheDefaultShareTheRootPorts) {
    // Sections 0 and 2 are used and 1 is left out, so the search for lists must not end at the
    // first gap. Both belong to OS 3 and have to be merged.
    write(controller("/XHCI/0") +
              std::vector<Key>{{"/XHCI/0", "default", 1}, {"/XHCI/0/PORTS/0", "OS", 3}, {"/XHCI/0/PORTS/2", "OS", 3}},
          {{"/XHCI/0/PORTS/0", "port", {2}}, {"/XHCI/0/PORTS/2", "port", {4, 32}}});
    ASSERT_EQ(xhciConfigure(), 0u);
    // Ports 2, 4 and 32 become bits 1, 3 and 31, which is 0x8000000A. OS 1, the default, gets the
    // complement 0x7FFFFFF5.
    EXPECT_EQ(mask(3), 1u << 1 | 1u << 3 | 1u << 31);
    EXPECT_EQ(mask(1), ~(1u << 1 | 1u << 3 | 1u << 31));
    // Owners are looked up by zero-based index: 1 means port 2, which is listed for OS 3, and 0
    // means port 1, which falls to the default. Index 32 is past the last port and has no owner.
    EXPECT_EQ(xhciGetPortOwner(1), 3u);
    EXPECT_EQ(xhciGetPortOwner(0), 1u);
    EXPECT_EQ(xhciGetPortOwner(32), kXhciNoOs);
    // The port index comes first and the OS second. Index 3 is port 4, which OS 3 holds and OS 1
    // does not.
    EXPECT_TRUE(xhciPortAssignedToOs(3, 3));
    EXPECT_FALSE(xhciPortAssignedToOs(3, 1));
    // Two lists for one OS produce a message, yet the configuration succeeds and both lists count.
    EXPECT_EQ(serialText(), "duplicate configuration of xHCI ports for Os 3\nPlease check configuration file.\n");
}

TEST_F(XhciConfigTest, HubsTakeTheirRootPortAndGiveTheirOwnPorts) {
    // Root port 2 is listed for OS 1 and also carries a hub, which carries a second hub on its
    // port 4. The hub's byte list contains 0 and 8, which must be passed over without failing the
    // configuration, and so must the hub section without parent_port.
    write(controller("/XHCI/0") + std::vector<Key>{{"/XHCI/0/PORTS/0", "OS", 1},
                                                   {"/XHCI/0/HUB/0", "parent_port", 2},
                                                   {"/XHCI/0/HUB/0", "default", 3},
                                                   {"/XHCI/0/HUB/0/PORTS/0", "OS", 2},
                                                   {"/XHCI/0/HUB/0/HUB/1", "parent_port", 4},
                                                   {"/XHCI/0/HUB/0/HUB/1/PORTS/0", "OS", 1},
                                                   {"/XHCI/0/HUB/1", "default", 2}},  // no parent_port
          {{"/XHCI/0/PORTS/0", "port", {1, 2}},
           {"/XHCI/0/HUB/0/PORTS/0", "port", {0, 1, 8, 3}},
           {"/XHCI/0/HUB/0/HUB/1/PORTS/0", "port", {2}}});
    ASSERT_EQ(xhciConfigure(), 0u);
    // OS 1 asked for ports 1 and 2, but the hub takes port 2 out of its mask, which leaves bit 0.
    EXPECT_EQ(mask(1), 1u) << "the hub's root port belongs to no OS";
    EXPECT_EQ(mask(2), 0u) << "a hub port owner without root ports";
    const XhciHub* hub = xhciHubOnRootPort(2);
    ASSERT_NE(hub, nullptr);
    EXPECT_EQ(hub->tier, 1);
    EXPECT_STREQ(hub->path, "/XHCI/0/HUB/0");
    // Indexed by hub port minus one. Ports 1 and 3 come from the list for OS 2, port 4 has no
    // owner because the child hub sits there, and the remaining ones fall to the hub's default, OS
    // 3.
    const u32 owners[kXhciHubPorts] = {2, 3, 2, kXhciNoOs, 3, 3, 3};
    for (u32 p = 0; p < kXhciHubPorts; ++p) EXPECT_EQ(hub->owners[p], owners[p]) << p;
    const XhciHub* child = xhciFindHub(2, 2);
    ASSERT_NE(child, nullptr);
    // Children use the same zero-based index as owners, so parent_port 4 is entry 3.
    EXPECT_EQ(hub->children[3], child);
    EXPECT_EQ(child->owners[1], 1u);
    // The child hub has no default, and a port in no list then stays without an owner; the
    // parent's default of 3 is not inherited.
    EXPECT_EQ(child->owners[0], kXhciNoOs);
    // Two hubs exist and nothing here has given them a slot, so a lookup of slot 0 must not match
    // either of them.
    EXPECT_EQ(xhciFindHubBySlot(0), nullptr);
}

TEST_F(XhciConfigTest, FinishingGivesPrivilegedOwnersTheirKeysAndDropsPortsWithoutProtocol) {
    write(controller("/XHCI/0") +
              std::vector<Key>{{"/XHCI/0/PORTS/0", "OS", 2}, {"/XHCI/0/PORTS/1", "OS", 1}, {"/OS/2", "virtual_MMU", 1}},
          {{"/XHCI/0/PORTS/0", "port", {1, 2}}, {"/XHCI/0/PORTS/1", "port", {3, 6}}});
    ASSERT_EQ(xhciConfigure(), 0u);
    // Takes a zero-based port index. Ports 1, 3 and 4 get a protocol; port 2 gets none, which is
    // why OS 2 loses it in the finishing step.
    xhciSetPortProtocol(0, 0x0200);
    xhciSetPortProtocol(2, 0x0300);
    xhciSetPortProtocol(3, 0x0300);
    // Four ports, the controller's location, then its BAR value and size. Both carry low bits, 0xC
    // and 0x4, that must be gone from the stored keys: 0xFE00000C becomes 0xFE000000 and 0x10004
    // becomes 0x10000.
    xhciFinishAssignment(XhciAssignmentFacts{4, kBus, kDev, kFn, 0xFE00000C, 0x10004});
    EXPECT_EQ(mask(2), 1u) << "port 2 has no protocol";
    EXPECT_EQ(mask(1), 1u << 2 | 1u << 5) << "port 6 past the count stays, with its warning";
    u32 value = 0;
    EXPECT_NE(regReadDword("/_CORE/02", "_vxhci_addr", &value), 0u);
    // The layout of a PCI configuration address: enable bit 31 and the device number from bit 11.
    // Device 5 gives 0x80002800.
    EXPECT_EQ(value, 0x80000000u | kDev << 11);
    EXPECT_NE(regReadDword("/_CORE/02", "_vxhci_bar", &value), 0u);
    EXPECT_EQ(value, 0xFE000000u);
    EXPECT_NE(regReadDword("/_CORE/02", "_vxhci_size", &value), 0u);
    EXPECT_EQ(value, 0x10000u);
    EXPECT_NE(regReadDword("/_CORE/02", "_vxhci_int", &value), 0u);
    // The variable still held 0x10000 from the previous read, so a 0 here shows that the key was
    // found and really contains 0.
    EXPECT_EQ(value, 0u);
    EXPECT_FALSE(regExists("/_CORE/01", "_vxhci_addr")) << "a virtualized OS has its PCI function";
    EXPECT_EQ(serialText(),
              "assigned xHCI port 6 to OS 1 out of range.\nxHCI valid port range is 1 to 4 \n"
              "Please check configuration file.\n");
}

TEST_F(XhciConfigTest, APrivilegedOwnerWithoutTheVirtualMmuStopsTheSystem) {
    write(controller("/XHCI/0") + std::vector<Key>{{"/XHCI/0/PORTS/0", "OS", 2}, {"/XHCI/0/PORTS/1", "OS", 1}},
          {{"/XHCI/0/PORTS/0", "port", {1}}, {"/XHCI/0/PORTS/1", "port", {2}}});
    // Configuration accepts the assignment. The check for virtual_MMU belongs to the finishing
    // step, which halts the system.
    ASSERT_EQ(xhciConfigure(), 0u);
    EXPECT_THROW(xhciFinishAssignment(XhciAssignmentFacts{4, kBus, kDev, kFn, 0xFE000000, 0x10000}), SimHalted);
    EXPECT_NE(serialText().find("xHCI ports assigned to OS 2 but \"virtual_MMU\" not set \n"), std::string::npos);
}

TEST_F(XhciConfigTest, FunctionZeroStandsForAFunctionWhoseDeviceHasNoneOfTheOs) {
    // Function 0 of device 7 belongs to OS 3, and the controller is function 2. The table needs
    // both entries, since the address reported to OS 2 depends on who owns the rest of the device.
    ASSERT_EQ(pciTableAppend(function(0, 7, 0, 0x8C318086, 0x0C032000, 3)), 0u);  // another OS's EHCI
    ASSERT_EQ(pciTableAppend(function(0, 7, 2, 0x8C318086, kClassXhci)), 0u);
    write({{"/XHCI/0", "bus", 0},
           {"/XHCI/0", "device", 7},
           {"/XHCI/0", "function", 2},
           {"/XHCI/0/PORTS/0", "OS", 2},
           {"/OS/2", "virtual_MMU", 1}},
          {{"/XHCI/0/PORTS/0", "port", {1}}});
    ASSERT_EQ(xhciConfigure(), 0u);
    xhciFinishAssignment(XhciAssignmentFacts{4, 0, 7, 2, 0xFE000000, 0x10000});
    u32 value = 0;
    EXPECT_NE(regReadDword("/_CORE/02", "_vxhci_addr", &value), 0u);
    // Function 2 would have given 0x80003A00. The key holds 0x80003800 instead, so the privileged
    // OS finds the controller at function 0, where PCI enumeration looks first.
    EXPECT_EQ(value, 0x80000000u | 7u << 11);
}

TEST_F(XhciConfigTest, RoutingIsWrittenWhenMissingAndNotedWhenOn) {
    xhciNoteRouting();
    // Starts at 1 so that reading 0 proves that the missing key was created with that value, and
    // not that the variable was left alone.
    u32 value = 1;
    EXPECT_NE(regReadDword("/SYSTEM", "XHCI_routing", &value), 0u);
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(serialText(), "");
    ASSERT_GE(regWriteDword("/SYSTEM", "XHCI_routing", 1), 0);
    xhciNoteRouting();
    EXPECT_EQ(serialText(), "\"[/SYSTEM]\" \"XHCI_routing\" is configured XHCI virtualization is enabled \n");
}

}  // namespace

namespace {

constexpr u64 kRegs = 0xFE000000;
constexpr u32 kCap = 0x20;

// A register block with HCIVERSION 1.10 and PORTSC of ports 1 and 3
// connected; writes land in `usbcmd`.
struct PortRegisters {
    // Holds the last value written to USBCMD, the register at the start of the operational block.
    u32 usbcmd = 0;
    // The write handler captures this object, so it has to stay alive as long as the registers are
    // accessed.
    void attach() {
        sim().onMmio(
            kRegs, 0x1000,
            [](u64 address, u8) -> u64 {
                const u32 offset = static_cast<u32>(address - kRegs);
                // The first dword packs the capability length into its low byte and the version
                // into its high half. Handlers ignore the access width and compare exact offsets,
                // so a 16-bit read of the version at offset 2 would get 0.
                if (offset == 0) return 0x01100000u | kCap;
                // PORTSC registers start at 0x400 in the operational block and lie 0x10 apart, so
                // these two are ports 1 and 3. Bit 0 of the value means connected.
                if (offset == kCap + 0x400 || offset == kCap + 0x420) return 0x00000203u;
                return 0;
            },
            [this](u64 address, u8, u64 value) {
                if (address == kRegs + kCap) usbcmd = static_cast<u32>(value);
            });
    }
};

}  // namespace

TEST_F(XhciConfigTest, ThePortTableStartsTheControllerAndListsOwnersAndHubs) {
    write(controller("/XHCI/0") + std::vector<Key>{{"/SYSTEM", "development_mode", 1},
                                                   {"/XHCI/0", "default", 1},
                                                   {"/XHCI/0/PORTS/0", "OS", 3},
                                                   {"/XHCI/0/HUB/0", "parent_port", 3},
                                                   {"/XHCI/0/HUB/0", "default", 3},
                                                   {"/XHCI/0/HUB/0/HUB/0", "parent_port", 2}},
          {{"/XHCI/0/PORTS/0", "port", {2}}});
    ASSERT_EQ(xhciConfigure(), 0u);
    // Sets protocols for ports 1 to 4 although the table is asked for 5 ports. Port 5 has none,
    // and the expected text has no row for it.
    for (u32 i = 0; i < 4; ++i) xhciSetPortProtocol(i, 0x0200);
    // Starts a new log after the configuration so that the comparison covers the table alone.
    resetKernelLog("serial=0x3F8", kLogSinkSerial);
    PortRegisters regs;
    regs.attach();
    xhciPrintPortTable(kRegs, kCap, 5);
    EXPECT_EQ(regs.usbcmd, 1u) << "Run/Stop";
    // A port with a hub shows the hub's section path in place of an OS, and that hub's own table
    // follows the root table. The innermost hub has neither lists nor a default, so its ports
    // print as 255.
    EXPECT_EQ(serialText(),
              "[/XHCI/0]\nHCI Version 1.10\n"
              "  port (protocol)| connected | OS\n"
              "-----------------+-----------+----\n"
              "   01  (2.00)    |     y     |  1\n"
              "   02  (2.00)    |     n     |  3\n"
              "   03  (2.00)    |     y     |  [/XHCI/0/HUB/0]\n"
              "   04  (2.00)    |     n     |  1\n"
              "[/XHCI/0/HUB/0] Speed 2.0 (parent port 3)\n"
              " port | OS\n"
              "------+----\n"
              "   1  | 3 \n"
              "   2  | [/XHCI/0/HUB/0/HUB/0]\n"
              "   3  | 3 \n"
              "   4  | 3 \n"
              "[/XHCI/0/HUB/0/HUB/0] Speed 2.0 (parent port 2)\n"
              " port | OS\n"
              "------+----\n"
              "   1  | 255 \n"
              "   2  | 255 \n"
              "   3  | 255 \n"
              "   4  | 255 \n");
}

TEST_F(XhciConfigTest, AHubOnASuperSpeedPortStopsTheSystem) {
    write(controller("/XHCI/0") + std::vector<Key>{{"/XHCI/0", "default", 1}, {"/XHCI/0/HUB/0", "parent_port", 1}});
    // A hub on this port is accepted at first because the protocol is not known yet. It is refused
    // when the table is printed, after 0x0300 has marked the port as USB 3.0.
    ASSERT_EQ(xhciConfigure(), 0u);
    xhciSetPortProtocol(0, 0x0300);
    PortRegisters regs;
    regs.attach();
    EXPECT_THROW(xhciPrintPortTable(kRegs, kCap, 1), SimHalted);
    EXPECT_NE(serialText().find("xHCI: sharing a USB 3.0 hub is not supported yet.\n      root hub port 1 is only for "
                                "USB 3.0 devices.\n"),
              std::string::npos)
        << serialText();
}
