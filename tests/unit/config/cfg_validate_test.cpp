/*
 * Runs cfgValidate against small configuration texts and compares its results exactly. A text goes
 * through cfgParse into the registry, then cfgValidate checks the registry, writes its messages to
 * the simulated serial port and returns 0 or a negated error code. The tests compare that return
 * value, the serial text, the last error and the validated flag. Registry, kernel log and TSC
 * frequency live outside the fixture, so a new registry and an empty log have to be set up before
 * each text is validated. One test skips the parser and calls the byte list check on a value
 * written straight to the registry.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "config/cfg.h"
#include "config/registry.h"
#include "kernel/cpu.h"
#include "tests/unit/kernel/log_capture.h"

namespace {

// Has to stay above the warning strings below: they are built from it at start-up, and objects in
// one source file are initialised in the order of their definition. Not every message ends with
// this line. The reports about a repeated byte in a list and the note about an absent boot
// priority come without it, so expected outputs add it case by case.
const std::string kCheck = "Please check Configuration File.\n";

// One OS with a runtime, a legacy IRQ and a PCI default: a configuration
// that passes without warnings.
const std::string kBase =
    "[/OS/1]\n\"name\" = \"A\"\n\"boot_priority\" = uint32:1\n"
    "[/OS/1/RUNTIME/0]\n\"image_0\" = \"a.bin\"\n"
    "[/IRQ]\n\"IRQ_04\" = uint32:1\n"
    "[/PCI]\n\"default\" = uint32:1\n";

// A second OS, for references and uniqueness.
const std::string kOs2 =
    "[/OS/2]\n\"name\" = \"B\"\n\"boot_priority\" = uint32:2\n[/OS/2/RUNTIME/0]\n\"image_0\" = \"b.bin\"\n";

// Expected when no key assigns a legacy IRQ to an OS. It is a warning: validation still returns 0.
const std::string kNoIrqWarning =
    "No legacy IRQ assignments found in configuration file.\nNo legacy IRQs will be assigned to operating systems.\n"
    "This can cause problems with your operating systems.\n" +
    kCheck;
// The PCI counterpart. When both warnings are due, the IRQ text comes first, so expected outputs
// join them in that order.
const std::string kNoPciWarning =
    "No PCI assignments found in configuration file.\nThere will not be any PCI device assigned to an operating "
    "system.\n"
    "This can cause problems with your operating systems.\n" +
    kCheck;

// [/OS/n] with a name, a boot priority of its own (unless the keys give one)
// and a runtime.
std::string osSection(int n, const std::string& keys) {
    std::string path = "/OS/" + std::to_string(n);
    // The default is 10 + n, so section 2 gets 12 and cannot collide with the priorities 1 and 2
    // used by the base texts. The search is for the bare text, so a key such as
    // "OS_boot_permission" does not suppress the default.
    std::string priority = keys.find("boot_priority") == std::string::npos
                               ? "\"boot_priority\" = uint32:" + std::to_string(10 + n) + "\n"
                               : "";
    // The extra keys must stand before the RUNTIME header, because a key belongs to the last
    // section header above it. They also have to end with a newline, or that header would be glued
    // to the last value. The name is derived from n and so differs from the "A" and "B" of the
    // base texts.
    return "[" + path + "]\n\"name\" = \"OS" + std::to_string(n) + "\"\n" + priority + keys + "[" + path +
           "/RUNTIME/0]\n\"image_0\" = \"x\"\n";
}

// Derives the top directory of the source tree from the path the compiler was given for this file.
std::string sourceRoot() {
    std::string file = __FILE__;
    // Each round cuts one path component: the file name, then config, unit and tests.
    // "/src/tests/unit/config/cfg_validate_test.cpp" ends as "/src". Moving this file to another
    // depth means changing the count, and the path needs forward slashes and a directory in front
    // of tests.
    for (int i = 0; i < 4; ++i) file = file.substr(0, file.rfind('/'));
    return file;
}

// Gives each test an empty registry and an empty serial log, and holds the parse-then-validate
// step the table tests share.
class CfgValidateTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A TSC of 1 kHz keeps the pause behind each warning short.
        savedTscKhz_ = cpuGetTscFrequency();
        cpuSetTscFrequency(1);
        fresh();
    }
    // The frequency is global state, so the saved value has to go back or later tests in the same
    // process would run with 1 kHz.
    void TearDown() override {
        regRelease();
        cpuSetTscFrequency(savedTscKhz_);
    }
    // Called by SetUp and again before each table case, since keys left from the previous text
    // would show up as additional sections, duplicates or assignments. The old registry is
    // released before the new one is created. In SetUp no test has created one yet, so regRelease
    // is also called at that point.
    void fresh() {
        resetKernelLog("serial=0x3F8", kLogSinkSerial);
        regRelease();
        // A fatal assertion leaves this function but not its caller. From SetUp, GoogleTest then
        // skips the test body; inside a case loop, the loop carries on with the next statement.
        ASSERT_TRUE(regCreate());
    }
    // Parses (which must succeed silently) and validates.
    s32 validate(const std::string& text) {
        // EXPECT is needed here because the ASSERT macros return without a value and do not
        // compile in a function returning s32. The log text is attached so that a syntax slip in a
        // test configuration shows the parser's own message.
        EXPECT_TRUE(cfgParse(text.data(), static_cast<u32>(text.size()))) << serialText();
        EXPECT_EQ(serialText(), "");
        // Drops what was logged up to here, so that the text compared by the caller comes from
        // cfgValidate alone.
        sim().clearPortLog();
        return cfgValidate();
    }

private:
    // Frequency found by SetUp, in kHz, put back by TearDown.
    u32 savedTscKhz_ = 0;
};

// One case per rule: the configuration, the code and the exact output.
TEST_F(CfgValidateTest, EachRuleFailsWithItsMessageAndCode) {
    // Each text is meant to break one rule, and the output must match completely. A text may
    // therefore leave out whatever is checked later: "empty OS name" has neither boot priority nor
    // runtime, yet just the name is reported, because validation ends at the first broken rule.
    struct Case {
        const char* name;
        std::string text;
        // Stored positive, as errGetLast reports it; cfgValidate returns the same number negated.
        u32 code;
        // Usually a single message. "bus with vendor" expects two, since both unsuitable keys of
        // the PCI section are reported before validation fails with 123.
        std::string output;  // "Please check" lines included
    };
    std::string sixteenth;
    // Builds seventeen sections, /OS/1 to /OS/17, with boot priorities 11 to 27. Sixteen
    // virtualized systems are accepted, so the error has to name /OS/17. The base text is left out
    // because it defines /OS/1 itself.
    for (int n = 1; n <= 17; ++n) sixteenth += osSection(n, "\"virtualized\" = uint32:1\n");
    // One character above the limit of 255 for a shared memory name; the expected message quotes
    // the length 256.
    const std::string longName(256, 'n');
    // The cases also pin the order of checks. OS rules come before the IRQ and PCI warnings, as
    // texts without those sections show no warning when an OS rule fails, and a bad IRQ owner is
    // reported before absent PCI assignments. For ports, 0x3F8 with length 8 ends at 0x3FF, so a
    // range at 0x3FF conflicts even if marked shared. Base 1 with length 0xFFFFFFFF would wrap to
    // 0 in 32 bits and must still be rejected. In "ramdisk partition twice", OS 2 uses partition 5
    // for trace and ramdisk without complaint; the clash is OS 3's ramdisk.
    const Case cases[] = {
        // OS sections
        {"OS without name", "[/OS/1]\n\"boot_priority\" = uint32:1\n[/OS/1/RUNTIME/0]\n\"image_0\" = \"a\"\n", 61,
         "Key \"name\" in section \"/OS/1\" is missing.\n" + kCheck},
        {"empty OS name", "[/OS/1]\n\"name\" = \"\"\n", 62, "Key \"name\" in section \"/OS/1\" is empty.\n" + kCheck},
        {"OS name twice", kBase + "[/OS/2]\n\"name\" = \"A\"\n", 63,
         "Key \"name\" in section \"/OS/2\" is not unique,\nstring \"A\" is defined twice.\n" + kCheck},
        {"boot priority twice", kBase + osSection(2, "\"boot_priority\" = uint32:1\n"), 63,
         "Key \"boot_priority\" in section \"/OS/2\" is not unique.\nValue \"1\" is defined twice.\n" + kCheck},
        {"seventeenth virtualized OS", sixteenth, 111,
         std::string("") +
             "Key \"virtualized\" is set to non-zero in more than one OS section.\nSecond OS to be virtualized "
             "is configured in section \"/OS/17\".\n" +
             kCheck},
        {"trace partition above 99", kBase + osSection(2, "\"trace_partition_number\" = uint32:100\n"), 91,
         "Number of shared memory partition for \"trace_partition_number\" in\nConfiguration File exceeds valid "
         "range.\n" +
             kCheck},
        {"trace partition missing", kBase + osSection(2, "\"trace_partition_number\" = uint32:5\n"), 90,
         "Shared memory partition for \"trace_partition_number\" not found.\n" + kCheck},
        {"trace partition twice",
         kBase + "[/SHM/5]\n\"name\" = \"t\"\n\"size\" = uint64:4096\n" +
             osSection(2, "\"trace_partition_number\" = uint32:5\n") +
             osSection(3, "\"trace_partition_number\" = uint32:5\n"),
         89, "Two or more OS have identical partition numbers for \"trace_partition_number\".\n" + kCheck},
        {"ramdisk partition twice",
         kBase + "[/SHM/5]\n\"name\" = \"t\"\n\"size\" = uint64:4096\n" +
             osSection(2, "\"ramdisk_partition_number\" = uint32:5\n\"trace_partition_number\" = uint32:5\n") +
             osSection(3, "\"ramdisk_partition_number\" = uint32:5\n"),
         89, "Two or more OS have identical partition numbers for \"ramdisk_partition_number\".\n" + kCheck},
        {"graphics twice",
         kBase + osSection(2, "\"graphics_enable\" = uint32:1\n") + osSection(3, "\"graphics_enable\" = uint32:2\n"),
         114, "Key \"graphics_enable\" is set to non-zero in more than one OS section.\n" + kCheck},
        {"keyboard twice",
         kBase + osSection(2, "\"keyboard_enable\" = uint32:1\n") + osSection(3, "\"keyboard_enable\" = uint32:1\n"),
         130, "Key \"keyboard_enable\" is set to non-zero in more than one OS section.\n" + kCheck},
        {"CPU with cores", kBase + osSection(2, "\"CPU\" = bytelist:1\n\"cores_percent\" = uint32:50\n"), 66,
         "'cores' options must not be used together with CPU in /OS/2\n" + kCheck},
        {"CPU repeated", kBase + osSection(2, "\"CPU\" = bytelist:1, 3, 2, 3\n"), 63,
         "Value '3' (0x03) in Key \"CPU\" of Section [/OS/2]\nis not unique.\n"},
        {"CPU 0", kBase + osSection(2, "\"CPU\" = bytelist:2, 0\n"), 66,
         "Invalid number \"0\" specified in Key \"CPU\" in section [/OS/2].\n" + kCheck},
        {"permission repeated", kBase + osSection(2, "\"OS_boot_permission\" = bytelist:1, 1\n"), 63,
         "Value '1' (0x01) in Key \"OS_boot_permission\" of Section [/OS/2]\nis not unique.\n"},
        // Runtime sub-sections
        {"OS without runtime", kBase + "[/OS/2]\n\"name\" = \"B\"\n\"boot_priority\" = uint32:2\n", 65,
         "Sub-Section \"/RUNTIME/X\" is missing in section \"/OS/2\".\n" + kCheck},
        {"runtime without OS", kBase + "[/OS/7/RUNTIME/0]\n\"image_0\" = \"x\"\n", 64,
         "Parent section \"/OS/7\" for section \"/OS/7/RUNTIME/0\" not found.\n" + kCheck},
        {"runtime without image", kBase + "[/OS/1/RUNTIME/3]\n\"bootline\" = \"x\"\n", 61,
         "Key \"image_X\"in section \"/OS/1/RUNTIME/3\" is missing .\n" + kCheck},
        {"empty image", kBase + "[/OS/1/RUNTIME/3]\n\"image_9\" = \"\"\n", 62,
         "Key \"image_9\" in section \"/OS/1/RUNTIME/3\" is empty.\n" + kCheck},
        {"nine partition types",
         kBase + "[/OS/1/RUNTIME/3]\n\"image_0\" = \"x\"\n\"partition_type\" = bytelist:1,2,3,4,5,6,7,8,9\n", 66,
         "Wrong size for \"partition_type\" in section \"/OS/1/RUNTIME/3\" \n\tup to 8 partition types are valid.\n" +
             kCheck},
        {"partition type repeated",
         kBase + "[/OS/1/RUNTIME/3]\n\"image_0\" = \"x\"\n\"partition_type\" = bytelist:7,7\n", 63,
         "Value '7' (0x07) in Key \"partition_type\" of Section [/OS/1/RUNTIME/3]\nis not unique.\n"},
        // Legacy IRQs
        {"IRQ key names no OS",
         "[/OS/1]\n\"name\" = \"A\"\n\"boot_priority\" = uint32:1\n[/OS/1/RUNTIME/0]\n\"image_0\" = \"a\"\n"
         "[/IRQ]\n\"IRQ_04\" = uint32:1\n\"IRQ_05\" = uint32:3\n",
         67,
         "Key \"IRQ_05\" in section \"/IRQ\" is no valid OS section.\nOS section number \"3\" not found.\n" + kCheck},
        {"IRQ default names no OS",
         "[/OS/1]\n\"name\" = \"A\"\n\"boot_priority\" = uint32:1\n[/OS/1/RUNTIME/0]\n\"image_0\" = \"a\"\n"
         "[/IRQ]\n\"default\" = uint32:9\n",
         67,
         "Key \"default\" in section \"/IRQ\" is no valid OS section.\nOS section number \"9\" not found.\n" + kCheck},
        // I/O port ranges
        {"port range of no OS",
         kBase + "[/IO_RANGE/0]\n\"OS\" = uint32:5\n\"base_port\" = uint32:0x3F8\n\"length\" = uint32:8\n", 67,
         "Key \"OS\" in section [/IO_RANGE/0] has to be set to valid OS,\nbut section [/OS/5] has not been found.\n" +
             kCheck},
        {"no base port", kBase + "[/IO_RANGE/0]\n\"length\" = uint32:8\n", 61,
         "Key \"base_port\" in section \"/IO_RANGE/0\" not found.\n" + kCheck},
        {"base port limit", kBase + "[/IO_RANGE/0]\n\"base_port\" = uint32:0x10000\n\"length\" = uint32:1\n", 66,
         "Base port number \"65536\" in section \"/IO_RANGE/0\" exceeds limit of \"65535\".\n" + kCheck},
        {"no length", kBase + "[/IO_RANGE/0]\n\"base_port\" = uint32:0x3F8\n", 61,
         "Key \"length\" in section \"/IO_RANGE/0\" not found.\n" + kCheck},
        {"zero length", kBase + "[/IO_RANGE/0]\n\"base_port\" = uint32:0x3F8\n\"length\" = uint32:0\n", 66,
         "Port length of zero in section \"/IO_RANGE/0\" is not allowed.\n" + kCheck},
        {"range past 0xFFFF", kBase + "[/IO_RANGE/0]\n\"base_port\" = uint32:0xFFFF\n\"length\" = uint32:2\n", 66,
         "Resulting port range in section \"/IO_RANGE/0\" exceeds limit of \"65535\".\n" + kCheck},
        {"huge length", kBase + "[/IO_RANGE/0]\n\"base_port\" = uint32:1\n\"length\" = uint32:0xFFFFFFFF\n", 66,
         "Resulting port range in section \"/IO_RANGE/0\" exceeds limit of \"65535\".\n" + kCheck},
        {"overlapping ranges",
         kBase + "[/IO_RANGE/0]\n\"base_port\" = uint32:0x3F8\n\"length\" = uint32:8\n"
                 "[/IO_RANGE/7]\n\"base_port\" = uint32:0x3FF\n\"length\" = uint32:1\n\"shared\" = uint32:1\n",
         66, "Port range conflict between section \"/IO_RANGE/0\" and section \"/IO_RANGE/7\".\n" + kCheck},
        // PCI
        {"PCI default of no OS",
         "[/OS/1]\n\"name\" = \"A\"\n\"boot_priority\" = uint32:1\n[/OS/1/RUNTIME/0]\n\"image_0\" = \"a\"\n"
         "[/IRQ]\n\"IRQ_04\" = uint32:1\n[/PCI]\n\"default\" = uint32:4\n",
         67,
         "Key \"default\" in section [/PCI] has to be set to valid OS,\nbut section [/OS/4] has not been found.\n" +
             kCheck},
        {"PCI section 100", kBase + "[/PCI/100]\n\"bus\" = uint32:0\n\"device\" = uint32:1\n", 66,
         "Number \"100\" in section \"/PCI/100\" exceeds limit of \"99\".\n" + kCheck},
        {"PCI owner of no OS", kBase + "[/PCI/0]\n\"OS\" = uint32:2\n\"bus\" = uint32:0\n\"device\" = uint32:1\n", 67,
         "Key \"OS\" in section [/PCI/0] has to be set to valid OS,\nbut section [/OS/2] has not been found.\n" +
             kCheck},
        {"PCI section names no device", kBase + "[/PCI/3]\n\"OS\" = uint32:1\n", 61,
         "None of the following keys were found in section [/PCI/3]:\n    \"bus\", \"vendor_ID\", "
         "\"subsystem_vendor_ID\".\n"
         "Please specify the device(s) using one of the following key combinations:\n"
         "    * \"bus\" and \"device\" (and optionally \"function\")\n    * \"vendor_ID\" and \"device_ID\"\n"
         "    * \"subsystem_vendor_ID\" and \"subsystem_device_ID\"\n" +
             kCheck},
        {"bus with vendor",
         kBase + "[/PCI/5]\n\"bus\" = uint32:0\n\"device\" = uint32:1\n\"vendor_ID\" = uint32:0x8086\n"
                 "\"subsystem_device_ID\" = uint32:1\n",
         123,
         "Invalid key combination found in section [/PCI/5]: A section with\n\"bus\" may have \"device\" and "
         "\"function\" but "
         "not \"vendor_ID\".\n" +
             kCheck +
             "Invalid key combination found in section [/PCI/5]: A section with\n\"bus\" may have \"device\" and "
             "\"function\" but not \"subsystem_device_ID\".\n" +
             kCheck},
        {"vendor with device number", kBase + "[/PCI/5]\n\"vendor_ID\" = uint32:0x8086\n\"device\" = uint32:1\n", 123,
         "Invalid key combination found in section [/PCI/5]: A section with\n\"vendor_ID\" may have \"device_ID\" but "
         "not "
         "\"device\".\n" +
             kCheck},
        {"subsystem with device ID",
         kBase + "[/PCI/5]\n\"subsystem_vendor_ID\" = uint32:0x8086\n\"device_ID\" = uint32:1\n", 123,
         "Invalid key combination found in section [/PCI/5]: A section with\n\"subsystem_vendor_ID\" may have "
         "\"subsystem_device_ID\" but not \"device_ID\".\n" +
             kCheck},
        {"bus 256", kBase + "[/PCI/2]\n\"bus\" = uint32:256\n\"device\" = uint32:1\n", 66,
         "Bus number \"256\" in PCI section \"2\" exceeds limit of 255.\n" + kCheck},
        {"bus without device", kBase + "[/PCI/2]\n\"bus\" = uint32:1\n", 61,
         "Key \"device\" in section [/PCI/2] is missing.\n" + kCheck},
        {"device 32", kBase + "[/PCI/2]\n\"bus\" = uint32:1\n\"device\" = uint32:32\n", 66,
         "Device number \"32\" in PCI section \"2\" exceeds limit of 31.\n" + kCheck},
        {"function 8", kBase + "[/PCI/2]\n\"bus\" = uint32:1\n\"device\" = uint32:3\n\"function\" = bytelist:0,8\n", 66,
         "Function number \"8\" in PCI section \"2\" exceeds limit of 7.\n" + kCheck},
        {"function repeated",
         kBase + "[/PCI/2]\n\"bus\" = uint32:1\n\"device\" = uint32:3\n\"function\" = bytelist:1,1\n", 63,
         "Value '1' (0x01) in Key \"function\" of Section [/PCI/2]\nis not unique.\n"},
        {"overlapping function lists",
         kBase + "[/PCI/0]\n\"bus\" = uint32:0\n\"device\" = uint32:31\n\"function\" = bytelist:0,2\n"
                 "[/PCI/1]\n\"bus\" = uint32:0\n\"device\" = uint32:31\n\"function\" = bytelist:3,2\n",
         63,
         "Combination of keys bus/dev/function 0/31/2 in PCI sections is not unique.\nMultiple defined in PCI sections "
         "\"1\" and \"0\".\n" +
             kCheck},
        {"bus and device twice",
         kBase + "[/PCI/0]\n\"bus\" = uint32:0\n\"device\" = uint32:31\n[/PCI/4]\n\"bus\" = uint32:0\n\"device\" = "
                 "uint32:31\n",
         63,
         "Combination of keys \"bus\" and \"device\" in PCI sections is not unique.\nIdentically defined in PCI "
         "sections "
         "\"4\" and \"0\".\n" +
             kCheck},
        {"vendor and device twice",
         kBase + "[/PCI/0]\n\"vendor_ID\" = uint32:0x8086\n\"device_ID\" = uint32:0x100E\n"
                 "[/PCI/9]\n\"vendor_ID\" = uint32:0x8086\n\"device_ID\" = uint32:0x100E\n",
         63,
         "Combination of keys \"vendor_ID\" and \"device_ID\" in PCI sections is not unique.\nIdentically defined in "
         "PCI "
         "sections \"9\" and \"0\".\n" +
             kCheck},
        {"visibility repeated",
         kBase + "[/PCI/0]\n\"bus\" = uint32:0\n\"device\" = uint32:2\n\"visibility\" = bytelist:1,2,1\n", 63,
         "Value '1' (0x01) in Key \"visibility\" of Section [/PCI/0]\nis not unique.\n"},
        // Shared memory
        {"SHM section 100", kBase + "[/SHM/100]\n\"name\" = \"s\"\n\"size\" = uint64:4096\n", 66,
         "Number \"100\" in section \"/SHM/100\" exceeds limit of \"99\".\n" + kCheck},
        {"SHM without name", kBase + "[/SHM/0]\n\"size\" = uint64:4096\n", 61,
         "Key \"name\" in section \"/SHM/0\" is missing.\n" + kCheck},
        {"SHM name too long", kBase + "[/SHM/0]\n\"name\" = \"" + longName + "\"\n\"size\" = uint64:4096\n", 148,
         "SHM name in section \"/SHM/0\" too long (256). Max length: 255 characters.\n" + kCheck},
        {"empty SHM name", kBase + "[/SHM/0]\n\"name\" = \"\"\n\"size\" = uint64:4096\n", 62,
         "Key \"name\" in section \"/SHM/0\" is empty.\n" + kCheck},
        {"SHM name twice",
         kBase + "[/SHM/0]\n\"name\" = \"s\"\n\"size\" = uint64:4096\n[/SHM/1]\n\"name\" = \"s\"\n\"file\" = \"f\"\n",
         63, "Key \"name\" in section \"/SHM/1\" is not unique,\nstring \"s\" is defined twice.\n" + kCheck},
        {"SHM without size or file", kBase + "[/SHM/3]\n\"name\" = \"s\"\n\"fill_byte\" = uint32:0\n", 61,
         "Key \"size\" in section \"/SHM/3\" is missing.\n" + kCheck},
        // Single settings
        {"IDE channel of no OS", kBase + "[/IDE]\n\"secondary\" = uint32:2\n", 67,
         "Key \"secondary\" in section [/IDE] has to be set to valid OS,\nbut section [/OS/2] has not been found.\n" +
             kCheck},
        {"IDE and IRQ 14 disagree",
         "[/OS/1]\n\"name\" = \"A\"\n\"boot_priority\" = uint32:1\n[/OS/1/RUNTIME/0]\n\"image_0\" = \"a\"\n" + kOs2 +
             "[/IRQ]\n\"IRQ_14\" = uint32:2\n[/PCI]\n\"default\" = uint32:1\n[/IDE]\n\"primary\" = uint32:1\n",
         123,
         "IRQ assignment conflict:\n\"primary\" in section [/IDE] is assigned to OS with ID 1,\nbut \"IRQ_14\" in "
         "section "
         "[/IRQ] is set to 2.\n" +
             kCheck},
        {"PIT of no OS",
         kBase + kOs2 +
             "[/IRQ/5]\n\"polarity\" = uint32:1\n[/IDE]\n\"primary\" = uint32:2\n[/TIMER]\n\"PIT\" = uint32:3\n",
         67,
         "Key \"PIT\" in section [/TIMER] has to be set to valid OS,\nbut section [/OS/3] has not been found.\n" +
             kCheck},
        {"time master of no OS", kBase + "[/TIME_SYNC]\n\"master\" = uint32:0\n", 67,
         "Key \"master\" in section [/TIME_SYNC] has to be set to valid OS,\nbut section [/OS/0] has not been "
         "found.\n" +
             kCheck},
        {"power save and turn off", kBase + "[/SYSTEM]\n\"power_save\" = uint32:1\n\"turn_off\" = uint32:2\n", 123,
         "Keys \"power_save\" and \"turn_off\" in section [/SYSTEM] must not be set both.\n" + kCheck},
        {"XHCI routing repeated", kBase + "[/SYSTEM]\n\"XHCI_routing_off\" = bytelist:4,5,4\n", 63,
         "Value '4' (0x04) in Key \"XHCI_routing_off\" of Section [/SYSTEM]\nis not unique.\n"},
    };
    for (const Case& c : cases) {
        // All cases share the assertions below, so without the name a failure would not tell which
        // configuration caused it.
        SCOPED_TRACE(c.name);
        fresh();
        // The cast comes before the minus because negating an unsigned 61 would give a huge
        // positive number instead of -61.
        EXPECT_EQ(validate(c.text), -static_cast<s32>(c.code));
        EXPECT_EQ(serialText(), c.output);
        EXPECT_EQ(errGetLast(), c.code);
        // A rejected configuration must not count as validated, even if an earlier test in the
        // same process ended with a valid one.
        EXPECT_FALSE(cfgIsValidated());
    }
}

// The other side of the limits above: texts just inside a rule, and texts that draw a warning.
// Both must return 0, leave no last error and set the validated flag, so a warning alone does not
// reject a configuration.
TEST_F(CfgValidateTest, ConfigurationsThatPass) {
    struct Case {
        const char* name;
        std::string text;
        // Empty when nothing may be printed, otherwise the exact warnings that accompany success.
        std::string output;
    };
    std::string sixteen;
    // Numbers 0 to 15 give sixteen sections, the largest accepted count. The IRQ default then
    // names OS 15 and the PCI default OS 0, which shows that 0 is an ordinary OS number. In the
    // failing table, a time master of 0 is refused simply because no /OS/0 exists there.
    for (int n = 0; n < 16; ++n) sixteen += osSection(n, "\"virtualized\" = uint32:1\n");
    // Boot priority 0 may repeat, while a repeated 1 is an error. A port range starting at 0x400
    // may follow one ending at 0x3FF, and 0xFFFF with length 1 just fits. Device 0/31 may appear
    // with functions 0 and 2, with function 3, and once without a list, because function lists are
    // compared with each other and plain devices with plain devices. An "OS" key in a PCI section
    // counts as a PCI assignment, but "use_8259" is no IRQ assignment.
    const Case cases[] = {
        {"base", kBase, ""},
        {"boot priority 0 twice",
         kBase + osSection(2, "\"boot_priority\" = uint32:0\n") + osSection(3, "\"boot_priority\" = uint32:0\n"), ""},
        {"boot priority missing", kBase + "[/OS/2]\n\"name\" = \"B\"\n[/OS/2/RUNTIME/0]\n\"image_0\" = \"b\"\n",
         "Key \"boot_priority\" is missing in section \"/OS/2\".\n"},
        {"sixteen virtualized OS", sixteen + "[/IRQ]\n\"default\" = uint32:15\n[/PCI]\n\"default\" = uint32:0\n", ""},
        {"adjacent port ranges",
         kBase + "[/IO_RANGE/0]\n\"base_port\" = uint32:0x3F8\n\"length\" = uint32:8\n"
                 "[/IO_RANGE/1]\n\"base_port\" = uint32:0x400\n\"length\" = uint32:1\n"
                 "[/IO_RANGE/2]\n\"base_port\" = uint32:0xFFFF\n\"length\" = uint32:1\n\"OS\" = uint32:1\n",
         ""},
        {"function lists and plain devices are compared apart",
         kBase + "[/PCI/0]\n\"bus\" = uint32:0\n\"device\" = uint32:31\n\"function\" = bytelist:0,2\n"
                 "[/PCI/1]\n\"bus\" = uint32:0\n\"device\" = uint32:31\n\"function\" = bytelist:3\n"
                 "[/PCI/2]\n\"bus\" = uint32:0\n\"device\" = uint32:31\n",
         ""},
        {"SHM with a file only", kBase + "[/SHM/0]\n\"name\" = \"s\"\n\"file\" = \"f.bin\"\n", ""},
        {"IDE and PIT name an OS", kBase + "[/IDE]\n\"primary\" = uint32:1\n[/TIMER]\n\"PIT\" = uint32:1\n", ""},
        {"PCI owner is an assignment",
         "[/OS/1]\n\"name\" = \"A\"\n\"boot_priority\" = uint32:1\n[/OS/1/RUNTIME/0]\n\"image_0\" = \"a\"\n"
         "[/IRQ]\n\"IRQ_04\" = uint32:1\n[/PCI/0]\n\"OS\" = uint32:1\n\"bus\" = uint32:0\n\"device\" = uint32:2\n",
         ""},
        {"no IRQ and no PCI assignment",
         "[/OS/1]\n\"name\" = \"A\"\n\"boot_priority\" = uint32:1\n[/OS/1/RUNTIME/0]\n\"image_0\" = \"a\"\n",
         kNoIrqWarning + kNoPciWarning},
        {"IRQ section without assignment",
         "[/OS/1]\n\"name\" = \"A\"\n\"boot_priority\" = uint32:1\n[/OS/1/RUNTIME/0]\n\"image_0\" = \"a\"\n"
         "[/IRQ]\n\"use_8259\" = uint32:1\n[/PCI]\n\"default\" = uint32:1\n",
         kNoIrqWarning},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Needed here as well: the cases reuse section numbers, and a leftover IRQ or PCI
        // assignment would suppress the warnings that some of them expect.
        fresh();
        EXPECT_EQ(validate(c.text), 0);
        EXPECT_EQ(serialText(), c.output);
        EXPECT_EQ(errGetLast(), 0u);
        EXPECT_TRUE(cfgIsValidated());
    }
}

// Keeps the shipped example in step with the validator: a new rule that the example breaks fails
// here.
TEST_F(CfgValidateTest, ExampleConfigurationPasses) {
    // Binary mode hands the parser the bytes as they are on disk, without line end conversion.
    std::ifstream in(sourceRoot() + "/examples/quorvane.cfg", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // A file that cannot be opened gives an empty string. Stopping here reports that directly,
    // rather than as confusing parser or validator results.
    ASSERT_FALSE(text.str().empty());
    EXPECT_EQ(validate(text.str()), 0);
    // No warnings are allowed either, so the example has to contain at least one legacy IRQ
    // assignment and one PCI assignment.
    EXPECT_EQ(serialText(), "");
}

TEST_F(CfgValidateTest, UniqueByteValueReportsTheFirstRepeatedByte) {
    // 1 repeats later than 2 does, but it is the earlier byte of a pair.
    const u8 bytes[] = {1, 2, 2, 1};
    // Writes the list directly, so no complete configuration is needed; the registry comes from
    // SetUp. A result of 0 or more means success.
    ASSERT_GE(regWriteBinary("/OS/1", "CPU", bytes, 4), 0);
    // Each byte is compared with those after it, starting at the front: the 1 at index 0 meets its
    // twin at index 3 before the 2 at index 1 is looked at. Remembering the values already seen
    // would report 2 instead and change the message.
    EXPECT_EQ(cfgCheckUniqueByteValue("/OS/1", "CPU"), -63);
    EXPECT_EQ(serialText(), "Value '1' (0x01) in Key \"CPU\" of Section [/OS/1]\nis not unique.\n");
    EXPECT_EQ(cfgCheckUniqueByteValue("/OS/1", "NUMA_memory_node"), 0);  // missing passes
    // The last error must read 0 although the first check returned -63. The same repetition found
    // through cfgValidate leaves 63 there, so a caller of this check has to use its return value.
    EXPECT_EQ(errGetLast(), 0u);
    // Takes both ends of the byte range. The check looks at repetition alone: 0 passes here, while
    // cfgValidate refuses it as a CPU number under a separate rule.
    const u8 all[] = {0, 255, 7};
    ASSERT_GE(regWriteBinary("/OS/1", "CPU", all, 3), 0);
    EXPECT_EQ(cfgCheckUniqueByteValue("/OS/1", "CPU"), 0);
}

}  // namespace
