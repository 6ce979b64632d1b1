/*
 * Runs configuration texts through the parser and checks what reaches the registry, the log and
 * the error record. A text goes to cfgParse, which stores each setting under its section path in
 * the type its schema asks for, or stops at the first error and prints a line number and a
 * message. Registry and log are global, so the fixture sets them up afresh and the table-driven
 * parse tests repeat that for each row. Schema lookups and string helpers are tested directly,
 * without a registry. The last test parses the example configuration and compares a text dump of
 * the registry with a stored one.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/cfg.h"
#include "config/registry.h"
#include "tests/unit/kernel/log_capture.h"

namespace {

// Stands before the line number in each parse error, so the error table only has to list the line
// and the message.
const std::string kHeader = "Configuration File parse error in line ";

std::string sourceRoot() {
    std::string file = __FILE__;  // <root>/tests/unit/config/cfg_parser_test.cpp
    // Each round cuts one component: the file name, then config, unit and tests. The count depends
    // on how deep this file lies, and the compiler must be given a path with a directory in front
    // of tests.
    for (int i = 0; i < 4; ++i) file = file.substr(0, file.rfind('/'));
    return file;
}

// A file that cannot be opened gives an empty string rather than an error, so callers have to
// check for that. Binary mode keeps line ends as they are, which matters to a parser that counts
// CR and LF.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The length is passed along, so a text may contain zero bytes and is still parsed to its end.
bool parse(const std::string& text) { return cfgParse(text.data(), static_cast<u32>(text.size())); }

// The buffer starts zeroed, so the result is an empty string if the read stores nothing.
std::string readString(const char* path, const char* key) {
    char buffer[512] = {};
    regReadString(path, key, buffer, sizeof(buffer));
    return buffer;
}

std::vector<u8> readBinary(const char* path, const char* key) {
    std::vector<u8> bytes(regGetValueSize(path, key));
    if (!bytes.empty()) regReadBinary(path, key, bytes.data(), static_cast<u32>(bytes.size()));
    return bytes;
}

class CfgParserTest : public ::testing::Test {
protected:
    // Releases whatever registry an earlier test left before creating a new one. If creation
    // fails, the assertion keeps the test body from running.
    void SetUp() override {
        resetKernelLog("serial=0x3F8", kLogSinkSerial);
        regRelease();
        ASSERT_TRUE(regCreate());
    }
    void TearDown() override { regRelease(); }
};

// Every parse error: the exact lines printed, the line they name and the
// error recorded (0: none of its own).
TEST_F(CfgParserTest, ErrorsPrintTheirLineAndMessageAndRecordTheirCode) {
    struct Case {
        const char* name;
        std::string text;
        u32 line;
        // A printable character is quoted in the message, while a control character becomes "an
        // invalid character". The end of the text is reported as that too where a value is
        // expected, but as "end of line" inside a header or a key name.
        std::string message;
        u32 code;
    };
    // The brackets do not count: "/OS/1" has 5 characters, and 5 + 250 = 255. That is one more
    // than the 254 that LayoutFreedomAndSectionNames gets accepted.
    const std::string longSection = "[/OS/1" + std::string(250, 'x') + "]";  // 255 characters
    const std::string longKey = "[/OS/1]\n\"" + std::string(256, 'k') + "\" = uint32:1";
    // The codes follow the stage that fails: 78 between items, 11 in a section header, 12 in a
    // key, 13 in a value. Names that are too long have 100 and 99, duplicates 57 and 56. Unknown
    // names, keys in the wrong section and values that do not fit the schema print a message but
    // record no code. Backslashes in a header become slashes before the comparison, which is why
    // [\OS\1] and [/OS/1] count as the same section.
    const Case cases[] = {
        // Items
        {"stray character", "[/SYSTEM]\n  x", 2, "Expected Section or Key but found 'x'.\n", 78},
        {"control character", "\x01", 1, "Expected Section or Key but found an invalid character.\n", 78},
        {"vertical tab", "[/SYSTEM]\v", 1, "Expected Section or Key but found an invalid character.\n", 78},
        {"0 then a letter", "[/SYSTEM]\n\"EPT\" = uint32:0z", 2, "Expected Section or Key but found 'z'.\n", 78},
        {"comma after a value", "[/SYSTEM]\n\"EPT\" = uint32:0 ,", 2, "Expected Section or Key but found ','.\n", 78},
        // Line ends: CR LF and CR alone count like LF
        {"CR LF", "[/SYSTEM]\r\n\r\n x", 3, "Expected Section or Key but found 'x'.\n", 78},
        {"CR alone", "[/SYSTEM]\r\r x", 3, "Expected Section or Key but found 'x'.\n", 78},
        {"LF CR", "[/SYSTEM]\n\r x", 3, "Expected Section or Key but found 'x'.\n", 78},
        // Section headers
        {"bracket at the end", "[", 1, "Expected Section name but found end of line.\n", 11},
        {"bracket at a line end", "[\n]", 1, "Expected Section name but found end of line.\n", 11},
        {"unclosed header", "[/OS/1\n]", 1, "Expected ']' but found end of line.\n", 11},
        {"empty header", "[]", 1, "Section name is missing.\n", 11},
        {"255-character section", longSection, 1, "Section name is too long.\n", 100},
        {"bad section character", "[/OS/1.]", 1, "Invalid character '.' found in Section name.\n", 11},
        {"tab in section", "[/OS\t1]", 1, "Invalid character found in Section name.\n", 11},
        {"section twice", "[\\OS\\1]\n[/OS/1]", 2, "Section [/OS/1] is not unique.\n", 57},
        {"unknown section", "[/SYSTEM/1]", 1, "Unknown Section found: [/SYSTEM/1].\n", 0},
        {"prefix without digit", "[/OS/x]", 1, "Unknown Section found: [/OS/x].\n", 0},
        {"prefix alone", "[/OS/]", 1, "Unknown Section found: [/OS/].\n", 0},
        {"letter case", "[/system]", 1, "Unknown Section found: [/system].\n", 0},
        // Keys
        {"quote at the end", "[/SYSTEM]\n\"", 2, "Expected Key name but found end of line.\n", 12},
        {"unclosed key", "[/SYSTEM]\n\"EPT\n", 2, "Expected '\"' but found end of line.\n", 12},
        {"256-character key", longKey, 2, "Key name is too long.\n", 99},
        {"bad key character", "[/SYSTEM]\n\"E.PT\" = uint32:1", 2, "Invalid character '.' found in Key name.\n", 12},
        {"hash inside a key", "[/SYSTEM]\n\"E#PT\" = uint32:1", 2, "Invalid character '#' found in Key name.\n", 12},
        {"tab in key", "[/SYSTEM]\n\"E\tPT\" = uint32:1", 2, "Invalid character found in Key name.\n", 12},
        {"key without section", "\"name\" = \"x\"", 1, "Key without Section: \"name\"\n", 12},
        {"key twice", "[/OS/1]\n\"name\" = \"a\"\n\"name\" = \"b\"", 3,
         "Key \"name\" in Section [/OS/1] is not unique.\n", 56},
        {"unknown key", "[/OS/1]\n\"bogus\" = uint32:1", 2, "Unknown Key found in Section [/OS/1]: \"bogus\".\n", 0},
        {"empty key", "[/OS/1]\n\"\" = uint32:1", 2, "Unknown Key found in Section [/OS/1]: \"\".\n", 0},
        {"prefix key elsewhere", "[/OS/1]\n\"IRQ_5\" = uint32:1", 2, "Key \"IRQ_5\" is not valid in Section [/OS/1].\n",
         0},
        {"key of a sub-section", "[/IRQ]\n\"polarity\" = uint32:1", 2,
         "Key \"polarity\" is not valid in Section [/IRQ].\n", 0},
        {"prefix without hex digit", "[/OS/1]\n\"image_g\" = \"x\"", 2,
         "Unknown Key found in Section [/OS/1]: \"image_g\".\n", 0},
        // Value syntax
        {"no equals sign", "[/SYSTEM]\n\"EPT\" uint32:1\n", 2, "Expected '=' but found end of line.\n", 13},
        {"bare number", "[/SYSTEM]\n\"EPT\" = 5", 2,
         "Expected '\"', 'bytelist', 'uint32', or 'uint64' but found '5'.\n", 13},
        {"unknown keyword", "[/SYSTEM]\n\"EPT\" = uint16:5", 2,
         "Expected '\"', 'bytelist', 'uint32', or 'uint64' but found 'u'.\n", 13},
        {"nothing behind equals", "[/SYSTEM]\n\"EPT\" =\n", 2,
         "Expected '\"', 'bytelist', 'uint32', or 'uint64' but found an invalid character.\n", 13},
        {"no colon", "[/SYSTEM]\n\"EPT\" = uint32 5", 2, "Expected ':' but found '5'.\n", 13},
        {"colon at the end", "[/SYSTEM]\n\"EPT\" = uint32", 2, "Expected ':' but found an invalid character.\n", 13},
        {"no digit", "[/SYSTEM]\n\"EPT\" = uint32: x", 2, "Expected digit (0 through 9) but found 'x'.\n", 13},
        {"sign", "[/SYSTEM]\n\"EPT\" = uint32:-1", 2, "Expected digit (0 through 9) but found '-'.\n", 13},
        // Number limits
        {"decimal 32", "[/SYSTEM]\n\"EPT\" = uint32:4294967296", 2, "Decimal value exceeds 32-bit limit.\n", 13},
        {"hex 32", "[/SYSTEM]\n\"EPT\" = uint32:0x1FFFFFFFF", 2, "Hexadecimal value exceeds 32-bit limit.\n", 13},
        {"binary 32", "[/SYSTEM]\n\"EPT\" = uint32:0b1" + std::string(32, '0'), 2,
         "Binary value exceeds 32-bit limit.\n", 13},
        {"decimal 64", "[/SYSTEM]\n\"cache_control_threshold\" = uint64:18446744073709551616", 2,
         "Decimal value exceeds 64-bit limit.\n", 13},
        {"hex 64", "[/SYSTEM]\n\"cache_control_threshold\" = uint64:0x1" + std::string(16, '0'), 2,
         "Hexadecimal value exceeds 64-bit limit.\n", 13},
        {"binary 64", "[/SYSTEM]\n\"cache_control_threshold\" = uint64:0B1" + std::string(64, '1'), 2,
         "Binary value exceeds 64-bit limit.\n", 13},
        {"uint64 into a uint32 key", "[/SYSTEM]\n\"EPT\" = uint64:0x100000000", 2,
         "Section [/SYSTEM] Key \"EPT\": value exceeds 32-bit limit\n", 0},
        // Byte lists
        {"byte 256", "[/OS/1]\n\"CPU\" = bytelist: 1, 256", 2, "Decimal value exceeds byte limit (greater than 255).\n",
         13},
        {"fifth digit", "[/OS/1]\n\"CPU\" = bytelist: 00001", 2,
         "Decimal value exceeds byte limit (greater than 255).\n", 13},
        {"0x without digit", "[/OS/1]\n\"CPU\" = bytelist: 0xg", 2, "Expected hexadecimal value but found 'g'.\n", 13},
        {"0x at the end", "[/OS/1]\n\"CPU\" = bytelist: 0x", 2,
         "Expected hexadecimal value but found an invalid character.\n", 13},
        {"no byte behind comma", "[/OS/1]\n\"CPU\" = bytelist: 1, x", 2,
         "Expected digit (0 through 9) but found 'x'.\n", 13},
        {"comma at a line end", "[/OS/1]\n\"CPU\" = bytelist: 1,\n2", 2,
         "Expected digit (0 through 9) but found an invalid character.\n", 13},
        {"continuation at the end", "[/OS/1]\n\"CPU\" = bytelist: 1, \\ rest", 2, "Unexpected end of line\n", 13},
        {"continued over three lines", "[/OS/1]\n\"CPU\" = bytelist: 1, \\ more\n  2, \\\n\t3\n x", 5,
         "Expected Section or Key but found 'x'.\n", 78},
        // Strings
        {"string to the end", "[/OS/1]\n\"name\" = \"abc", 2, "Unexpected end of line\n", 13},
        {"backslash at the end", "[/OS/1]\n\"name\" = \"abc\\", 2, "Unexpected end of line\n", 13},
        {"two-line string, error behind it", "[/OS/1]\n\"name\" = \"a\nb\"\nx", 4,
         "Expected Section or Key but found 'x'.\n", 78},
        {"comment opens no string", "[/OS/1]\n# \"name\" = \"\nx", 3, "Expected Section or Key but found 'x'.\n", 78},
        // Schema types
        {"number for a string key", "[/OS/1]\n\"name\" = uint32:1", 2,
         "Section [/OS/1] Key \"name\": expected type 'string' but found 'uint32'\n", 0},
        {"string for a number key", "[/SYSTEM]\n\"EPT\" = \"1\"", 2,
         "Section [/SYSTEM] Key \"EPT\": expected type 'uint32' but found 'string'\n", 0},
        {"two bytes for a number key", "[/SYSTEM]\n\"EPT\" = bytelist:1,2", 2,
         "Section [/SYSTEM] Key \"EPT\": expected type 'uint32' but found 'bytelist'\n", 0},
        {"two bytes for a uint64 key", "[/SYSTEM]\n\"cache_control_threshold\" = bytelist:1,2", 2,
         "Section [/SYSTEM] Key \"cache_control_threshold\": expected type 'uint64' but found 'bytelist'\n", 0},
        {"large number for a byte list", "[/OS/1]\n\"CPU\" = uint32:256", 2,
         "Section [/OS/1] Key \"CPU\": expected type 'bytelist' but found 'uint32'\n", 0},
        {"bytes for a string key", "[/OS/1]\n\"name\" = bytelist:1", 2,
         "Section [/OS/1] Key \"name\": expected type 'string' but found 'bytelist'\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Output left over from the previous row would break the exact comparison below, and
        // settings stored before an error would still be in the registry.
        resetKernelLog("serial=0x3F8", kLogSinkSerial);
        regRelease();
        ASSERT_TRUE(regCreate());
        EXPECT_FALSE(parse(c.text));
        // Compares the entire output, so a second message or a missing line end fails the row as
        // well.
        EXPECT_EQ(serialText(), kHeader + std::to_string(c.line) + ":\n" + c.message);
        EXPECT_EQ(errGetLast(), c.code);
    }
}

// A null text and a length of 0 are refused before there is a line to name, so the error is
// recorded but nothing is printed.
TEST_F(CfgParserTest, NoTextIsError1) {
    EXPECT_FALSE(cfgParse(nullptr, 10));
    EXPECT_EQ(errGetLast(), 1u);
    EXPECT_FALSE(cfgParse("[/SYSTEM]", 0));
    EXPECT_EQ(errGetLast(), 1u);
    EXPECT_EQ(serialText(), "");
}

// Values that are stored, and the registry type and bytes they end up as.
TEST_F(CfgParserTest, ValuesAreStoredByTheirSchemaType) {
    struct Case {
        const char* name;
        std::string text;  // behind the section header
        const char* section;
        const char* key;
        // The type follows the schema of the key, not the keyword in the text: uint64:5 for "EPT"
        // is stored as a dword. Only a key that accepts any form, such as "KITL_adapter_type",
        // keeps the type that was written.
        u32 type;
        // Numbers are stored with the low byte first, so 5 as a dword is 5, 0, 0, 0. Strings
        // include their terminating zero, and an empty string is therefore one byte long.
        std::vector<u8> bytes;
    };
    const std::vector<u8> ffff = {0xFF, 0xFF, 0xFF, 0xFF};
    const std::vector<u8> five = {5, 0, 0, 0};
    // Conversions work when nothing is lost. A number up to 255 becomes a list of one byte, and a
    // list of one byte becomes a number: bytelist:7 gives 7, 0, 0, 0. "0x" without digits is 0 for
    // uint32 and uint64, though a byte list refuses it. A line break inside quotes is dropped, so
    // "a", LF, "b" is stored as "ab". The row with zero bytes passes its length of 15 explicitly,
    // because a std::string made from the bare literal would end at the first zero.
    const Case cases[] = {
        {"largest decimal", "\"EPT\" = uint32:4294967295", "/SYSTEM", "EPT", kRegTypeDword, ffff},
        {"largest hex", "\"EPT\" = uint32:0xFFFFFFFF", "/SYSTEM", "EPT", kRegTypeDword, ffff},
        {"hex with leading zeros", "\"EPT\" = uint32:0x000FFFFFFFF", "/SYSTEM", "EPT", kRegTypeDword, ffff},
        {"binary", "\"EPT\" = uint32:0b101", "/SYSTEM", "EPT", kRegTypeDword, five},
        {"decimal with leading zeros", "\"EPT\" = uint32:005", "/SYSTEM", "EPT", kRegTypeDword, five},
        {"keyword case", "\"EPT\" = UInt32 \t: 5", "/SYSTEM", "EPT", kRegTypeDword, five},
        {"0x alone is 0", "\"cache_control_threshold\" = uint64:0x", "/SYSTEM", "cache_control_threshold",
         kRegTypeQword, std::vector<u8>(8, 0)},
        {"0 at a line end", "\"EPT\" = uint32:0\n", "/SYSTEM", "EPT", kRegTypeDword, std::vector<u8>(4, 0)},
        {"0b alone is 0", "\"EPT\" = uint32:0b\n", "/SYSTEM", "EPT", kRegTypeDword, std::vector<u8>(4, 0)},
        {"uint64 into a uint32 key", "\"EPT\" = uint64:5", "/SYSTEM", "EPT", kRegTypeDword, five},
        {"uint32 into a uint64 key",
         "\"cache_control_threshold\" = uint32:5",
         "/SYSTEM",
         "cache_control_threshold",
         kRegTypeQword,
         {5, 0, 0, 0, 0, 0, 0, 0}},
        {"largest uint64", "\"cache_control_threshold\" = uint64:0xFFFFFFFFFFFFFFFF", "/SYSTEM",
         "cache_control_threshold", kRegTypeQword, std::vector<u8>(8, 0xFF)},
        {"number into a byte list", "\"CPU\" = uint32:200", "/OS/1", "CPU", kRegTypeBinary, {200}},
        {"uint64 into a byte list", "\"CPU\" = uint64:0xFF", "/OS/1", "CPU", kRegTypeBinary, {255}},
        {"one byte into a uint32 key", "\"EPT\" = bytelist:7", "/SYSTEM", "EPT", kRegTypeDword, {7, 0, 0, 0}},
        {"one byte into a uint64 key",
         "\"cache_control_threshold\" = Bytelist:9",
         "/SYSTEM",
         "cache_control_threshold",
         kRegTypeQword,
         {9, 0, 0, 0, 0, 0, 0, 0}},
        {"byte list", "\"CPU\" = bytelist: 1, 0x2 ,255", "/OS/1", "CPU", kRegTypeBinary, {1, 2, 255}},
        {"byte forms", "\"CPU\" = bytelist:0255,0X0f,0xA,0", "/OS/1", "CPU", kRegTypeBinary, {255, 15, 10, 0}},
        {"continued byte list",
         "\"CPU\" = bytelist: 1, \\ ignored\n   2,\t\\\n3",
         "/OS/1",
         "CPU",
         kRegTypeBinary,
         {1, 2, 3}},
        {"string", "\"name\" = \"Linux 6\"", "/OS/1", "name", kRegTypeString, {'L', 'i', 'n', 'u', 'x', ' ', '6', 0}},
        {"empty string", "\"name\" = \"\"", "/OS/1", "name", kRegTypeString, {0}},
        {"two-line string", "\"name\" = \"a\nb\"", "/OS/1", "name", kRegTypeString, {'a', 'b', 0}},
        {"CR LF in a string", "\"name\" = \"a\r\nb\"", "/OS/1", "name", kRegTypeString, {'a', 'b', 0}},
        {"hash in a string", "\"name\" = \"a#b\" # comment \"", "/OS/1", "name", kRegTypeString, {'a', '#', 'b', 0}},
        {"escaped quotes",
         "\"name\" = \"say \\\"hi\\\" \\n\"",
         "/OS/1",
         "name",
         kRegTypeString,
         {'s', 'a', 'y', ' ', '"', 'h', 'i', '"', ' ', '\\', 'n', 0}},
        {"escaped quote before a hash", "\"name\" = \"a\\\"#\"", "/OS/1", "name", kRegTypeString, {'a', '"', '#', 0}},
        {"zero bytes dropped",
         std::string("\"na\0me\" = \"x\0y\"", 15),
         "/OS/1",
         "name",
         kRegTypeString,
         {'x', 'y', 0}},
        {"hex-digit prefix key",
         "\"image_A\" = \"a.bin\"",
         "/OS/2/RUNTIME/0",
         "image_A",
         kRegTypeString,
         {'a', '.', 'b', 'i', 'n', 0}},
        {"table key that starts like a prefix", "\"image_location\" = uint32:5", "/OS/2", "image_location",
         kRegTypeDword, five},
        {"prefix section applies below", "\"IRQ_5\" = uint32:5", "/IRQ/3", "IRQ_5", kRegTypeDword, five},
        {"key with blank and dash", "\"virtual_COM-to-log_port\" = uint32:5", "/OS/1", "virtual_COM-to-log_port",
         kRegTypeDword, five},
        {"any form: string", "\"KITL_adapter_type\" = \"x\"", "/OS/1", "KITL_adapter_type", kRegTypeString, {'x', 0}},
        {"any form: uint32", "\"KITL_adapter_type\" = uint32:5", "/OS/1", "KITL_adapter_type", kRegTypeDword, five},
        {"any form: uint64",
         "\"KITL_adapter_type\" = uint64:5",
         "/OS/1",
         "KITL_adapter_type",
         kRegTypeQword,
         {5, 0, 0, 0, 0, 0, 0, 0}},
        {"any form: byte list",
         "\"KITL_adapter_type\" = bytelist:5,6",
         "/OS/1",
         "KITL_adapter_type",
         kRegTypeBinary,
         {5, 6}},
        {"memory-map source", "\"memory_map\" = uint32:5", "/BIOS", "memory_map", kRegTypeDword, five},
        {"test mode", "\"e1000\" = uint32:5", "/TEST", "e1000", kRegTypeDword, five},
        {"obsolete per-OS IOMMU key", "\"IOMMU\" = uint32:5", "/OS/1", "IOMMU", kRegTypeDword, five},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetKernelLog("serial=0x3F8", kLogSinkSerial);
        regRelease();
        ASSERT_TRUE(regCreate());
        ASSERT_TRUE(parse(std::string("[") + c.section + "]\n" + c.text)) << serialText();
        // Success must be silent: a warning in the log or a recorded error fails the row even if
        // the value is right.
        EXPECT_EQ(serialText(), "");
        EXPECT_EQ(errGetLast(), 0u);
        EXPECT_EQ(regGetValueType(c.section, c.key), c.type);
        const u8* data = static_cast<const u8*>(regGetValueData(c.section, c.key));
        // Stops here if the value is missing, because the next line reads through the pointer.
        ASSERT_NE(data, nullptr);
        // Taking the size from the registry makes the comparison cover the length as well as the
        // content.
        EXPECT_EQ(std::vector<u8>(data, data + regGetValueSize(c.section, c.key)), c.bytes);
    }
}

TEST_F(CfgParserTest, LayoutFreedomAndSectionNames) {
    // Items may share a line; a backslash header names the slash path; a
    // 254-character name passes.
    const std::string longName = "/OS/1" + std::string(249, 'y');
    // No separator is needed between items: in "uint32:3[/SYSTEM]" the bracket ends the number and
    // opens the next header. The long name has 5 + 249 = 254 characters.
    ASSERT_TRUE(parse("[\\OS\\1] \"name\" = \"a\" \"boot_priority\"=uint32:3[/SYSTEM]\"EPT\"=uint32:1\n[" + longName +
                      "]\n\"name\" = \"b\""));
    EXPECT_EQ(serialText(), "");
    EXPECT_EQ(readString("/OS/1", "name"), "a");
    u32 value = 0;
    // The read returns the number of bytes, 4 for a dword, and delivers the value through the
    // pointer.
    EXPECT_EQ(regReadDword("/OS/1", "boot_priority", &value), 4u);
    EXPECT_EQ(value, 3u);
    EXPECT_EQ(regReadDword("/SYSTEM", "EPT", &value), 4u);
    EXPECT_EQ(readString(longName.c_str(), "name"), "b");
}

// Settings are written as they are parsed, and an error does not take them back, so a failed parse
// leaves a partly filled registry. The list fails at 300, and its valid first byte must not be
// stored alone: a value is written only once it is complete.
TEST_F(CfgParserTest, SettingsBeforeAnErrorStayStored) {
    EXPECT_FALSE(parse("[/OS/1]\n\"name\" = \"a\"\n\"CPU\" = bytelist: 1, 300"));
    EXPECT_EQ(readString("/OS/1", "name"), "a");
    EXPECT_FALSE(regExists("/OS/1", "CPU"));
}

// A write the registry refuses fails the parse instead of passing silently.
TEST_F(CfgParserTest, RefusedRegistryWriteFailsTheParse) {
    regRelease();  // no registry: writes return -1 without an error
    EXPECT_FALSE(parse("[/OS/1]\n\"name\" = \"a\""));
    // The refused write set no error, so this 2 has to be recorded on the parser's side.
    EXPECT_EQ(errGetLast(), 2u);

    // A fixed registry refuses new keys with its own error.
    ASSERT_TRUE(regCreate());
    // The key must exist before the copy is made, because the attached registry can only change
    // what it already holds.
    ASSERT_GE(regWriteDword("/SYSTEM", "EPT", 1), 0);
    std::vector<u8> shared(8192);
    // From the attach on, the registry lives in `shared`, so the vector has to stay alive and keep
    // its place until the release at the end.
    ASSERT_TRUE(regCopyTo(shared.data(), static_cast<u32>(shared.size())));
    ASSERT_TRUE(regAttachShared(shared.data(), static_cast<u32>(shared.size())));
    // "EPT" is already in the registry and is still accepted: the rule that a key must be unique
    // applies within one text, not against stored values.
    EXPECT_TRUE(parse("[/SYSTEM]\n\"EPT\" = uint32:2"));  // same length: in place
    EXPECT_FALSE(parse("[/SYSTEM]\n\"TPR_shadow\" = uint32:2"));
    // The registry's own error code must come through, not the general 2 expected above.
    EXPECT_EQ(errGetLast(), kErrRegFixed);
    // Released here because `shared` is destroyed when the body ends, before TearDown runs.
    regRelease();
}

// A numbered section is recognised by its prefix and a digit behind it, so /OS/1x passes while
// /OS/ and /OS/x do not. Other names must match in full, including letter case and the leading
// slash: /LOG is known, /LOGS and /log are not.
TEST(CfgSchema, KnownSections) {
    struct Case {
        const char* name;
        bool known;
    } cases[] = {
        {"/OS/1", true},
        {"/OS/12", true},
        {"/OS/1x", true},
        {"/OS/3/RUNTIME/0", true},
        {"/XHCI/0/HUB/1", true},
        {"/DRIVE/3/PARTITION/1", true},
        {"/IRQ/05", true},
        {"/LOG", true},
        {"/EVENTS", true},
        {"/BIOS", true},
        {"/TEST", true},
        {"/OS/", false},
        {"/OS/x", false},
        {"/SYSTEM/1", false},
        {"/IRQ/", false},
        {"/log", false},
        {"/LOGS", false},
        {"OS/1", false},
        {"", false},
        {"/TICK_SYNC", false},
    };
    for (const Case& c : cases) EXPECT_EQ(cfgIsKnownSection(c.name), c.known) << c.name;
}

// The lookup answers two questions: whether the key exists at all, and whether it may stand in
// this section. The type can depend on the section: "function" is a uint32 in /LOG but a byte list
// in /PCI/1. Prefix keys need a hex digit behind the prefix, so "image_f" is known and "image_g"
// is not, while "image_location" has an entry of its own and a different type.
TEST(CfgSchema, KeyLookup) {
    struct Case {
        const char* key;
        const char* section;
        bool known;
        // A key that is known but misplaced still reports its type: "image_1" in /SYSTEM is not
        // valid there, yet comes back as a string key.
        bool validHere;
        u32 type;
    } cases[] = {
        {"image_1", "/OS/2", true, true, kCfgTypeString},
        {"image_A", "/OS/2", true, true, kCfgTypeString},
        {"image_f", "/OS/2/RUNTIME/0", true, true, kCfgTypeString},
        {"image_g", "/OS/2", false, false, 0},
        {"image_location", "/OS/2", true, true, kCfgTypeUint32},
        {"image_1", "/SYSTEM", true, false, kCfgTypeString},
        {"max_image_size_0", "/OS/1/RUNTIME/0", true, true, kCfgTypeUint32},
        {"L3_cache_1_segments", "/OS/1", true, true, kCfgTypeBytelist},
        {"IRQ_5", "/IRQ", true, true, kCfgTypeUint32},
        {"IRQ_5", "/IRQ/3", true, true, kCfgTypeUint32},
        {"IRQ_5", "/OS/1", true, false, kCfgTypeUint32},
        {"force_pin_0A", "/PCI", true, true, kCfgTypeUint32},
        {"default", "/PCI", true, true, kCfgTypeUint32},
        {"default", "/PCI/4", true, true, kCfgTypeUint32},
        {"default", "/OS/1", true, false, kCfgTypeUint32},
        {"polarity", "/IRQ/1", true, true, kCfgTypeUint32},
        {"polarity", "/IRQ", true, false, kCfgTypeUint32},
        {"function", "/LOG", true, true, kCfgTypeUint32},
        {"function", "/PCI/1", true, true, kCfgTypeBytelist},
        {"function", "/DRIVE/1", true, true, kCfgTypeUint32},
        {"port", "/DRIVE/1", true, true, kCfgTypeUint32},
        {"port", "/XHCI/0/PORTS/1", true, true, kCfgTypeBytelist},
        {"OS", "/DRIVE/1/PARTITION/2", true, true, kCfgTypeUint32},
        {"KITL_adapter_type", "/OS/1", true, true, kCfgTypeAny},
        {"name", "/SHM/0", true, true, kCfgTypeString},
        {"size", "/SHM/0", true, true, kCfgTypeUint64},
        {"Name", "/OS/1", false, false, 0},
        // Keys the readers need beyond the original table.
        {"memory_map", "/BIOS", true, true, kCfgTypeUint32},
        {"disk_assignment", "/SYSTEM", true, true, kCfgTypeUint32},
        {"nonarch_CAT", "/SYSTEM", true, true, kCfgTypeUint32},
        {"virtual_bios_enable", "/SYSTEM", true, true, kCfgTypeUint32},
        {"tallygage", "/TEST", true, true, kCfgTypeUint32},
        {"battery", "/TEST", true, true, kCfgTypeUint32},
        {"e1000", "/TEST", true, true, kCfgTypeUint32},
        {"rtl8169", "/TEST", true, true, kCfgTypeUint32},
        {"IOMMU", "/SYSTEM", true, true, kCfgTypeUint32},
        {"IOMMU", "/OS/3", true, true, kCfgTypeUint32},
        {"IOMMU", "/PCI/3", true, true, kCfgTypeUint32},
        {"IOMMU", "/LOG", true, false, kCfgTypeUint32},
    };
    for (const Case& c : cases) {
        u32 type = 99;
        // Starts as the opposite of the expected answer, and `type` as 99, so a lookup that leaves
        // an output unwritten is caught.
        bool validHere = !c.validHere;
        EXPECT_EQ(cfgLookupKeySchema(c.key, c.section, &type, &validHere), c.known) << c.key << " in " << c.section;
        // For an unknown key only the return value counts; the outputs are not checked.
        if (!c.known) continue;
        EXPECT_EQ(validHere, c.validHere) << c.key << " in " << c.section;
        EXPECT_EQ(type, c.type) << c.key << " in " << c.section;
    }
    EXPECT_STREQ(cfgSchemaTypeName(4), "string");
    // A number outside the known types still gives a printable name, so a message can be built
    // from it.
    EXPECT_STREQ(cfgSchemaTypeName(5), "invalid");
}

TEST(CfgStrings, RemoveInPlace) {
    char a[] = "a-b_c--d";
    // The second argument is a set of characters, not a sequence: each '-' and '_' goes, wherever
    // it stands.
    cfgStrRemoveChars(a, "-_");
    EXPECT_STREQ(a, "abcd");
    char b[] = "\\\"x\\\\\"y\\z\\";
    // A backslash is dropped only directly before a quote. Of the two backslashes behind x, the
    // first is followed by a backslash and stays, the second is followed by the quote and goes.
    // Those before z and at the end of the string stay.
    cfgStrUnescapeQuotes(b);  // \"x\\"y\z\  ->  "x\"y\z\ .
    EXPECT_STREQ(b, "\"x\\\"y\\z\\");
    char c[] = "a\x01\tb\x7F c";
    // The tab is removed along with the control characters, while the space stays.
    cfgStrRemoveNonPrintable(c);
    EXPECT_STREQ(c, "ab c");
    // Blank means space within a line here: a line feed must not count, since it ends the line.
    EXPECT_TRUE(cfgIsBlank('\t'));
    EXPECT_FALSE(cfgIsBlank('\n'));
}

// Every path, key and value of the example configuration in registry order.
std::string dumpRegistry() {
    const u8* block = static_cast<const u8*>(regGetBlob());
    RegistryHeader header;
    // Copied out instead of read through a cast pointer, so the block needs no particular
    // alignment. The entries and records below are handled the same way.
    memcpy(&header, block, sizeof(header));
    std::ostringstream out;
    for (u32 n = 0; n < header.entryCount; ++n) {
        u32 kind = regEntryKind(block, n);
        // An entry of kind 0 is left out, but `n` still counts it. The printed numbers are
        // therefore the real entry numbers, which the parent numbers of keys and values refer to.
        if (kind == 0) continue;
        RegistryEntry entry;
        memcpy(&entry, block + kRegTableOffset + n * kRegEntrySize, sizeof(entry));
        RegistryRecord record;
        // The entry gives the offset of the record, and the data follows directly behind the
        // record's fixed part: a name for paths and keys, the value otherwise.
        memcpy(&record, block + entry.offset, sizeof(record));
        const u8* data = block + entry.offset + sizeof(record);
        char line[64];
        if (kind == kRegKindPath) {
            snprintf(line, sizeof(line), "%3u path ", n);
            // Names go straight to the stream, so the 64-byte `line` only has to hold the short
            // formatted parts and cannot cut off a long path.
            out << line << reinterpret_cast<const char*>(data) << "\n";
            continue;
        }
        if (kind == kRegKindKey) {
            snprintf(line, sizeof(line), "%3u   key %u ", n, regEntryParent(block, n));
            out << line << reinterpret_cast<const char*>(data) << "\n";
            continue;
        }
        snprintf(line, sizeof(line), "%3u     value %u ", n, regEntryParent(block, n));
        out << line;
        u32 word = 0;
        u64 quad = 0;
        switch (record.type) {
        case kRegTypeDword:
            memcpy(&word, data, 4);
            snprintf(line, sizeof(line), "dword 0x%08X", word);
            out << line;
            break;
        case kRegTypeQword:
            memcpy(&quad, data, 8);
            snprintf(line, sizeof(line), "qword 0x%016llX", static_cast<unsigned long long>(quad));
            out << line;
            break;
        case kRegTypeString:
            // The stored length includes the terminating zero, which is left out of the text. This
            // needs a length of at least 1, which holds even for an empty string.
            out << "string(" << record.length << ") \""
                << std::string(reinterpret_cast<const char*>(data), record.length - 1) << "\"";
            break;
        default:
            // Types without a case of their own are printed as hex bytes with their length.
            out << "binary(" << record.length << ")";
            for (u32 i = 0; i < record.length; ++i) {
                snprintf(line, sizeof(line), " %02X", data[i]);
                out << line;
            }
        }
        out << "\n";
    }
    return out.str();
}

TEST_F(CfgParserTest, ExampleConfigurationMatchesItsRegistryDump) {
    std::string text = readFile(sourceRoot() + "/examples/quorvane.cfg");
    // A missing file would otherwise show up only as a refused parse of an empty text.
    ASSERT_FALSE(text.empty());
    ASSERT_TRUE(parse(text)) << serialText();
    EXPECT_EQ(serialText(), "");
    std::string golden = sourceRoot() + "/tests/unit/config/fixtures/quorvane_registry.txt";
    std::string dump = dumpRegistry();
    // With the variable set, the stored dump is overwritten first. The temporary stream closes at
    // the end of this statement, so the comparison below reads the new content and passes. Such a
    // run proves nothing about the parser, and the changed file has to be looked through by hand.
    if (getenv("QV_UPDATE_GOLDEN") != nullptr) std::ofstream(golden, std::ios::binary) << dump;
    EXPECT_EQ(dump, readFile(golden));
}

}  // namespace
