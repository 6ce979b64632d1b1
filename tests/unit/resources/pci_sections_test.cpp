// The [/PCI/n] sections: phase order (vendor, then subsystem, then bus and
// device), bridges handing their section to the devices behind them, the
// per-function keys, and the refusals with their messages.
#include "resources/pci_sections.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/bootinfo.h"
#include "config/registry.h"
#include "cpu/cpu_ident.h"
#include "kernel/cpu.h"
#include "kernel/error.h"
#include "kernel/partition.h"
#include "memory/memmap.h"
#include "os/os_records.h"
#include "resources/pci_config.h"
#include "tests/unit/kernel/log_capture.h"

namespace {

// The tests write [/PCI/n] keys into a registry, run pciApplySections() and check the device
// table, the serial log and the sections left over. No bus scan runs: the fixture appends
// hand-made records to the table, which the tests look up and sometimes edit in place through
// at(). Sections name operating systems by number, but records store the APIC id of the OS's boot
// CPU. The registry, the CPU table and the CPU assignment must therefore be in place before a
// section is applied.
constexpr u8 kOs0 = 0x20;  // OS keys: APIC ids of the boot CPUs
constexpr u8 kOs2 = 0x22;

// The record is zeroed first, which gives it header type 0, no flags and an empty visibility list.
// It starts without owner but with automatic interrupt mode, so a later kPciModeNone can only come
// from the sections.
PciDevice makeRecord(u8 bus, u8 device, u8 function, u16 vendor, u16 id) {
    PciDevice r;
    std::memset(&r, 0, sizeof(r));
    r.bus = bus;
    r.device = device;
    r.function = function;
    r.realFunction = function;
    r.owner = kPciOwnerNone;
    r.interruptMode = kPciModeAuto;
    // Dword 0 has the device id in its upper half and the vendor in its lower half; dword 8 has
    // the class code in its upper 24 bits.
    r.setCfg32(0, static_cast<u32>(id) << 16 | vendor);
    r.setCfg32(8, 0x02000000);
    return r;
}

// Header type, p2pBridge and the split owner are set by hand to look like a scanned bridge.
// Secondary and subordinate bus are equal, so exactly one bus lies behind it.
PciDevice makeBridge(u8 bus, u8 device, u8 secondary) {
    PciDevice r = makeRecord(bus, device, 0, 0x8086, 0x2448);
    r.setCfg32(8, 0x06040000);
    r.config[0x0E] = kPciHeaderBridge;
    r.p2pBridge = 1;
    r.owner = kPciOwnerSplit;
    r.config[0x18] = bus;
    r.config[0x19] = secondary;
    r.config[0x1A] = secondary;
    return r;
}

struct Key {
    const char* name;
    u32 value;
};

// Writes one section. With an empty function list the "function" value is left out, and the
// section then covers the whole device, as the one for device 2 in OwnerMessages does. A failed
// assertion here leaves only this helper, not the calling test.
void section(u32 n, const std::vector<Key>& keys, const std::vector<u8>& functions = {}) {
    std::string path = "/PCI/" + std::to_string(n);
    for (const Key& k : keys) ASSERT_NE(regWriteDword(path.c_str(), k.name, k.value), -1);
    if (!functions.empty())
        ASSERT_NE(regWriteBinary(path.c_str(), "function", functions.data(), static_cast<u32>(functions.size())), -1);
}

class PciSectionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        osResetRecords();
        memReset();
        memSetOsDirectory(nullptr);
        regRelease();
        pciDevicesReset();
        pciSectionsReset();
        resetKernelLog("serial=0x3F8", kLogSinkSerial);
        bootInfoRecord(0, 0);
        ASSERT_TRUE(regCreate());
        // This needs the registry, because it writes the /OS keys.
        twoOses();
        ASSERT_EQ(pciTableCreate(), 0u);
        // 0/02/0 and 0/02/1 of vendor 0x10EC, 0/03/0 another vendor, a
        // bridge 0/1E/0 to bus 2 with 2/00/0 behind it.
        add(makeRecord(0, 2, 0, 0x10EC, 0x8168));
        add(makeRecord(0, 2, 1, 0x10EC, 0x8169));
        add(makeRecord(0, 3, 0, 0x1234, 0x1111));
        add(makeBridge(0, 0x1E, 2));
        add(makeRecord(2, 0, 0, 0x14E4, 0x1600));
        // Done last, so that the error a test reads was set by the call under test and not by the
        // preparation.
        errReset();
    }
    void TearDown() override {
        pciDevicesReset();
        osResetRecords();
        memReset();
        memSetOsDirectory(nullptr);
        regRelease();
    }
    void add(const PciDevice& r) { ASSERT_EQ(pciTableAppend(r), 0u); }
    // Builds two systems, numbered 0 and 2, with two CPUs each. The gap in the numbers shows up
    // code that takes an OS number for an index.
    void twoOses() {
        sim().setCpuid(0, 0, CpuidRegs{0x17, 0x756E6547, 0x6C65746E, 0x49656E69});
        sim().setCpuid(1, 0, CpuidRegs{0x00800F12, 0, 0, kCpuid1EdxTsc});
        sim().setCpuid(kCpuExtendedBase, 0, CpuidRegs{kCpuExtendedBase + 0xA, 0, 0, 0});
        ASSERT_EQ(cpuDetect(), 0u);
        u8 ids[4] = {kOs0, kOs0 + 1, kOs2, kOs2 + 1};
        ASSERT_EQ(partitionBuildCpuTable(ids, 4, false), 0u);
        // CPU numbers count from 1 into ids: CPU 1 is 0x20 and CPU 3 is 0x22, so OS 2 boots on
        // 0x22.
        u8 cpus0[] = {1, 2}, cpus2[] = {3, 4};
        ASSERT_NE(regWriteString("/OS/0", "name", "zero", 5), -1);
        ASSERT_NE(regWriteBinary("/OS/0", "CPU", cpus0, 2), -1);
        ASSERT_NE(regWriteString("/OS/2", "name", "two", 4), -1);
        ASSERT_NE(regWriteBinary("/OS/2", "CPU", cpus2, 2), -1);
        ASSERT_EQ(osAssignCpus(), 0u) << serialText();
        ASSERT_EQ(partitionBootApicOfId(2), kOs2);
    }
    PciDevice* at(u8 bus, u8 device, u8 function) { return pciFindDevice(bus, device, function); }
};

TEST_F(PciSectionsTest, MoreSpecificSectionsWinAndHandledSectionsAreDeleted) {
    // Bus-device-function is applied last although it has the lower number.
    section(0, {{"bus", 0}, {"device", 2}, {"OS", 2}, {"interrupt_mode", 2}}, {1});
    // This matches both functions of device 2. 0/02/1 first goes to OS 0 with the two flags;
    // section 0 then changes its owner to OS 2 and its mode to MSI.
    section(1, {{"vendor_ID", 0x10EC}, {"OS", 0}, {"MMIO_throttle", 1}, {"FLR_disable", 1}});
    section(2, {{"vendor_ID", 0x1234}, {"device_ID", 0x1111}, {"FLR_wait_time", 250}});
    // A vendor that is not present only causes a message: the call still returns 0 and the section
    // is deleted like the others.
    section(3, {{"vendor_ID", 0x9999}, {"OS", 0}});
    ASSERT_NE(regWriteDword("/PCI", "default", 2), -1);
    ASSERT_EQ(pciApplySections(), 0u) << serialText();
    EXPECT_EQ(at(0, 2, 0)->owner, kOs0);
    // Section 1 names an OS but no mode, so the mode the record had before stays.
    EXPECT_EQ(at(0, 2, 0)->interruptMode, kPciModeAuto);
    EXPECT_EQ(at(0, 2, 1)->owner, kOs2);
    EXPECT_EQ(at(0, 2, 1)->interruptMode, kPciModeMsi);
    // Per-function values of the earlier section stay where the later one is silent.
    EXPECT_NE(at(0, 2, 1)->flags & kPciFlagMmioThrottle, 0u);
    EXPECT_NE(at(0, 2, 1)->flags & kPciFlagNoFlr, 0u);
    // Without OS the function is hidden with mode 0.
    EXPECT_EQ(at(0, 3, 0)->owner, kPciOwnerNone);
    EXPECT_EQ(at(0, 3, 0)->interruptMode, kPciModeNone);
    EXPECT_EQ(at(0, 3, 0)->flrWaitMs, 250u);
    EXPECT_NE(serialText().find("No device with Vendor ID 0x9999 present.\n"), std::string::npos);
    for (u32 n = 0; n < 4; ++n) EXPECT_FALSE(regExists(("/PCI/" + std::to_string(n)).c_str(), nullptr)) << n;
    EXPECT_TRUE(regExists("/PCI", "default"));
    // The value 2 is an OS number and is translated to that system's boot APIC id.
    EXPECT_EQ(pciGetDefaultOwner(), kOs2);
}

TEST_F(PciSectionsTest, ABridgeSectionGoesToTheDevicesBehindIt) {
    section(0, {{"bus", 0}, {"device", 0x1E}, {"OS", 2}, {"interrupt_mode", 1}, {"MMIO_throttle", 1}});
    ASSERT_EQ(pciApplySections(), 0u) << serialText();
    // The bridge itself keeps its split owner; the owner, mode and flag of its section appear on
    // 2/00/0.
    EXPECT_EQ(at(0, 0x1E, 0)->owner, kPciOwnerSplit);
    EXPECT_EQ(at(2, 0, 0)->owner, kOs2);
    EXPECT_EQ(at(2, 0, 0)->interruptMode, kPciModeIntx);
    EXPECT_NE(at(2, 0, 0)->flags & kPciFlagMmioThrottle, 0u);
    EXPECT_FALSE(regExists("/PCI/0", nullptr));
}

TEST_F(PciSectionsTest, OwnerMessages) {
    // An unknown mode does not void the assignment, it only falls back to automatic.
    section(0, {{"bus", 0}, {"device", 3}, {"OS", 0}, {"interrupt_mode", 4}});
    // Without "OS" the mode is dropped, and both functions of the device end up hidden with mode
    // 0.
    section(1, {{"bus", 0}, {"device", 2}, {"interrupt_mode", 2}});
    ASSERT_EQ(pciApplySections(), 0u);
    std::string log = serialText();
    EXPECT_NE(log.find("Invalid interrupt mode (4) configured in [/PCI/0]. Using default.\n"), std::string::npos);
    EXPECT_NE(log.find("\"interrupt_mode\" without \"OS\" configured in [/PCI/1]. Ignored.\n"), std::string::npos);
    EXPECT_EQ(at(0, 3, 0)->interruptMode, kPciModeAuto);
    EXPECT_EQ(at(0, 2, 0)->owner, kPciOwnerNone);
    EXPECT_EQ(at(0, 2, 1)->interruptMode, kPciModeNone);
}

TEST_F(PciSectionsTest, InvalidIdsEndTheApplication) {
    struct Case {
        std::vector<Key> keys;
        u32 error;
        const char* message;
    };
    // Error 61 stands for a missing partner key, 66 for an id out of range. Some messages are only
    // the leading part of the logged text, as they are searched for and not compared.
    const Case cases[] = {
        {{{"vendor_ID", 0xFFFF}},
         66,
         "The configured vendor_ID in section [/PCI/5] is invalid,\nbecause it is equal to 0xFFFF (65535).\n"},
        {{{"vendor_ID", 0x10000}, {"device_ID", 1}},
         66,
         "The configured vendor_ID (0x10000) in section [/PCI/5] is invalid,\nbecause it is greater than 0xFFFF "
         "(65535).\n"},
        {{{"vendor_ID", 0x10EC}, {"device_ID", 0x12345}}, 66, "The configured device_ID (0x12345) in section [/PCI/5]"},
        {{{"subsystem_vendor_ID", 0x10EC}},
         61,
         "Key \"subsystem_vendor_ID\" is configured in section [/PCI/5],\nbut key \"subsystem_device_ID\" is missing.\n"
         "Please check Configuration File.\n"},
        {{{"subsystem_vendor_ID", 0x10EC}, {"subsystem_device_ID", 0x10000}},
         66,
         "The configured subsystem_device_ID (0x10000)"},
    };
    for (const Case& c : cases) {
        // The cases share one section, so keys left from the previous case would mix with the new
        // ones.
        regDeletePath("/PCI/5");
        resetKernelLog("serial=0x3F8", kLogSinkSerial);
        errReset();
        section(5, c.keys);
        EXPECT_EQ(pciApplySections(), c.error) << c.message;
        EXPECT_EQ(errGetLast(), c.error);
        EXPECT_NE(serialText().find(c.message), std::string::npos) << serialText();
    }
}

TEST_F(PciSectionsTest, SubsystemSectionsMatchHeaderType0Only) {
    // The subsystem vendor is the lower half of dword 0x2C and the subsystem id the upper half.
    at(0, 2, 1)->setCfg32(0x2C, 0xABCD1043);
    at(0, 0x1E, 0)->setCfg32(0x2C, 0xABCD1043);  // a bridge: dword 0x2C means something else
    // "visible" adds the systems other than the owner; with OS 0 owning the function, only OS 2 is
    // left.
    section(0, {{"subsystem_vendor_ID", 0x1043}, {"subsystem_device_ID", 0xABCD}, {"OS", 0}, {"visible", 1}});
    section(1, {{"subsystem_vendor_ID", 0x1043}, {"subsystem_device_ID", 0x0001}, {"OS", 0}});
    ASSERT_EQ(pciApplySections(), 0u) << serialText();
    EXPECT_EQ(at(0, 2, 1)->owner, kOs0);
    EXPECT_EQ(at(0, 0x1E, 0)->owner, kPciOwnerSplit);
    // Checked with ASSERT because the next line reads the first entry.
    ASSERT_EQ(at(0, 2, 1)->visibilityCount, 1u);
    EXPECT_EQ(at(0, 2, 1)->visibility[0], kOs2);
    EXPECT_NE(serialText().find("No device with Subsystem Vendor ID 0x1043 and Subsystem ID 0x0001 present.\n"),
              std::string::npos);
}

TEST_F(PciSectionsTest, VisibilityListKeepsOtherKnownOses) {
    section(0, {{"bus", 0}, {"device", 3}, {"OS", 0}}, {0});
    // The length is given explicitly, as the list starts with a zero byte. OS 0 is dropped because
    // it owns the function and 7 because no such OS exists, which leaves OS 2.
    ASSERT_NE(regWriteBinary("/PCI/0", "visibility", "\x00\x02\x07", 3), -1);
    ASSERT_EQ(pciApplySections(), 0u) << serialText();
    ASSERT_EQ(at(0, 3, 0)->visibilityCount, 1u);
    EXPECT_EQ(at(0, 3, 0)->visibility[0], kOs2);
}

TEST_F(PciSectionsTest, AbsentFunctionsAndDevices) {
    // The absent function 3 comes first, to show that the rest of the list is still handled after
    // the message.
    section(0, {{"bus", 0}, {"device", 3}, {"OS", 2}}, {3, 0});
    section(1, {{"bus", 0}, {"device", 9}, {"OS", 2}}, {0, 1});  // no device: silent
    // Without a function list an absent device is reported, unlike in the section before.
    section(2, {{"bus", 1}, {"device", 4}, {"OS", 2}});
    ASSERT_EQ(pciApplySections(), 0u);
    std::string log = serialText();
    EXPECT_NE(log.find("The specified PCI device (bus/dev/func)   0/03/3 is not present.\n"
                       "Please check Configuration File and hardware.\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("  0/09/"), std::string::npos);
    EXPECT_NE(log.find("The specified PCI device (bus/dev)   1/04 is not present.\n"), std::string::npos);
    EXPECT_EQ(at(0, 3, 0)->owner, kOs2);
}

TEST_F(PciSectionsTest, HypervisorControllersCannotBeAssigned) {
    // These three values claim 0/02/0 as a USB controller for the hypervisor.
    ASSERT_NE(regWriteDword("/XHCI/0", "bus", 0), -1);
    ASSERT_NE(regWriteDword("/XHCI/0", "device", 2), -1);
    ASSERT_NE(regWriteDword("/XHCI/0", "function", 0), -1);
    // An owner is set beforehand, so the check below proves that it is taken away and not just
    // never given.
    at(0, 2, 0)->owner = kOs0;
    section(0, {{"vendor_ID", 0x10EC}, {"OS", 2}});
    ASSERT_EQ(pciApplySections(), 0u);
    EXPECT_NE(serialText().find("The PCI device specified in section [/PCI/0] cannot be explicitly assigned\n"
                                "because it is configured for other purposes.\nPlease check Configuration File.\n"),
              std::string::npos);
    EXPECT_EQ(at(0, 2, 0)->owner, kPciOwnerNone);
    EXPECT_NE(at(0, 2, 0)->flags & kPciFlagHypervisorReserved, 0u);
    // The refusal concerns the claimed function alone; its neighbour matched by the same vendor
    // section is assigned.
    EXPECT_EQ(at(0, 2, 1)->owner, kOs2);
}

}  // namespace
