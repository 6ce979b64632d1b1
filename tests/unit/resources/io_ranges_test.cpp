// The I/O-port range table: merging per owner, conflicts between owners,
// the freeze, the printed table with its registry copy, and the
// [/IO_RANGE/n] sections with their messages.
#include "resources/io_ranges.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/bootinfo.h"
#include "config/registry.h"
#include "cpu/cpu_ident.h"
#include "kernel/cpu.h"
#include "kernel/partition.h"
#include "memory/memmap.h"
#include "os/os_records.h"
#include "tests/unit/kernel/log_capture.h"

namespace {

// Plain copy of a table row, used both for ranges to add and for expected tables. The fields are
// wider than the 16-bit port and length arguments of ioRangeAdd, so addAll narrows them.
struct Range {
    u32 first, length, owner;
};

// Lets EXPECT_EQ compare whole vectors of rows, which makes order and row count part of each
// check.
bool operator==(const Range& a, const Range& b) {
    return a.first == b.first && a.length == b.length && a.owner == b.owner;
}

// Used by the test framework when a comparison fails. std::hex stays in force until changed, so
// the switch to std::dec keeps owners such as 511 readable and leaves the stream in decimal.
std::ostream& operator<<(std::ostream& out, const Range& r) {
    return out << std::hex << "[0x" << r.first << " +0x" << r.length << " owner " << std::dec << r.owner << "]";
}

// Takes a snapshot by value, so it can be compared after later calls have changed or reset the
// table.
std::vector<Range> tableNow() {
    std::vector<Range> out;
    for (u32 i = 0; i < ioRangeGetCount(); ++i) {
        const IoRange* r = ioRangeGet(i);
        out.push_back({r->first, r->length, r->owner});
    }
    return out;
}

// A failed ASSERT only returns from this helper, not from the calling test, which then carries on
// with the ranges added so far.
void addAll(const std::vector<Range>& ranges) {
    for (const Range& r : ranges)
        ASSERT_EQ(ioRangeAdd(static_cast<u16>(r.first), static_cast<u16>(r.length), r.owner), 0u) << r;
}

constexpr u8 kFirstApic = 0x20;  // CPU p has APIC id 0x1F + p

class IoRangesTest : public ::testing::Test {
protected:
    // The range table, OS records, memory map and registry outlive a test object, so they are
    // cleared both here and in TearDown. The log goes to the serial port, which is where
    // serialText reads it back.
    void SetUp() override {
        ioRangeReset();
        osResetRecords();
        memReset();
        memSetOsDirectory(nullptr);
        regRelease();
        resetKernelLog("serial=0x3F8", kLogSinkSerial);
        bootInfoRecord(0, 0);
        ASSERT_TRUE(regCreate());
    }
    void TearDown() override {
        ioRangeReset();
        osResetRecords();
        memReset();
        memSetOsDirectory(nullptr);
        regRelease();
    }

    // Four CPUs; OS 0 boots on CPU 1 (APIC 0x20), OS 2 on CPU 3 (APIC 0x22).
    void twoOses(u32 comToLogOf2 = 0) {
        // Leaf 0 reports 0x17 as the highest standard leaf, leaf 1 announces the time stamp
        // counter, and the extended base leaf reports the highest extended one. They must be set
        // before cpuDetect runs.
        sim().setCpuid(0, 0, CpuidRegs{0x17, 0x756E6547, 0x6C65746E, 0x49656E69});
        sim().setCpuid(1, 0, CpuidRegs{0x00800F12, 0, 0, kCpuid1EdxTsc});
        sim().setCpuid(kCpuExtendedBase, 0, CpuidRegs{kCpuExtendedBase + 0xA, 0, 0, 0});
        ASSERT_EQ(cpuDetect(), 0u);
        u8 ids[4] = {kFirstApic, kFirstApic + 1, kFirstApic + 2, kFirstApic + 3};
        ASSERT_EQ(partitionBuildCpuTable(ids, 4, false), 0u);
        // CPU numbers start at 1, so CPU 3 has APIC id 0x1F + 3 = 0x22. The CPU table and these
        // keys must exist before osAssignCpus, and the first CPU listed becomes the boot CPU.
        u8 cpus0[] = {1, 2}, cpus2[] = {3, 4};
        ASSERT_NE(regWriteString("/OS/0", "name", "zero", 5), -1);
        ASSERT_NE(regWriteBinary("/OS/0", "CPU", cpus0, 2), -1);
        ASSERT_NE(regWriteString("/OS/2", "name", "two", 4), -1);
        ASSERT_NE(regWriteBinary("/OS/2", "CPU", cpus2, 2), -1);
        // Zero leaves the key out altogether, which is how the other tests get an OS without a log
        // port.
        if (comToLogOf2 != 0) ASSERT_NE(regWriteDword("/OS/2", "virtual_COM-to-log_port", comToLogOf2), -1);
        ASSERT_EQ(osAssignCpus(), 0u) << serialText();
        ASSERT_EQ(partitionBootApicOfId(2), kFirstApic + 2);
        // Drops errors and output left by the preparation, so a test sees only what its own calls
        // cause.
        errReset();
        sim().clearPortLog();
    }
};

TEST_F(IoRangesTest, RangesOfOneOwnerMergeAndTheTableStaysSorted) {
    // Lengths count ports, so 0x3F8 +8 and 0x3FC +8 cover 0x3F8 to 0x403, which is 12 ports. In
    // the bridge case 0x11 +0x20 ends at 0x30 and joins the first three entries into 0x10 to 0x31,
    // while 0x40 stays apart. Owners 255 and 1000 become 511 and so merge with their neighbour,
    // but 254 is kept. Joining all ports would need a length of 0x10000, which does not fit in 16
    // bits.
    const struct {
        const char* what;
        std::vector<Range> added;
        std::vector<Range> table;
    } cases[] = {
        {"overlap", {{0x3F8, 8, 3}, {0x3FC, 8, 3}}, {{0x3F8, 12, 3}}},
        {"touching from below", {{0x61, 1, 511}, {0x60, 1, 511}}, {{0x60, 2, 511}}},
        {"equal first ports keep the longer", {{0x100, 0x10, 5}, {0x100, 4, 5}}, {{0x100, 0x10, 5}}},
        {"inside an entry", {{0x100, 0x10, 5}, {0x104, 4, 5}}, {{0x100, 0x10, 5}}},
        {"a bridge folds the neighbours in",
         {{0x10, 2, 7}, {0x20, 2, 7}, {0x30, 2, 7}, {0x40, 2, 7}, {0x11, 0x20, 7}},
         {{0x10, 0x22, 7}, {0x40, 2, 7}}},
        {"other owners stay apart even when touching",
         {{0x14, 4, 4}, {0x10, 4, 3}, {0x18, 4, 767}},
         {{0x10, 4, 3}, {0x14, 4, 4}, {0x18, 4, 767}}},
        {"appends are sorted",
         {{0x300, 1, 1}, {0x100, 1, 2}, {0x200, 1, 3}, {0x0, 1, 4}},
         {{0x0, 1, 4}, {0x100, 1, 2}, {0x200, 1, 3}, {0x300, 1, 1}}},
        {"unknown owners are the hypervisor's",
         {{0x80, 1, 1000}, {0x81, 1, 255}, {0x82, 1, 511}, {0x90, 1, 254}},
         {{0x80, 3, 511}, {0x90, 1, 254}}},
        {"the last port is an ordinary entry",
         {{0xFFFF, 1, 3}, {0xFFF0, 4, 3}, {0xFFF2, 4, 3}},
         {{0xFFF0, 6, 3}, {0xFFFF, 1, 3}}},
        {"all ports stay two entries", {{0xFFF0, 0x10, 3}, {0, 0xFFF0, 3}}, {{0, 0xFFF0, 3}, {0xFFF0, 0x10, 3}}},
        {"nothing for an empty range", {{0x10, 0, 3}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The table is global, so without this the ranges of the previous case would merge or
        // conflict with the new ones.
        ioRangeReset();
        addAll(c.added);
        EXPECT_EQ(tableNow(), c.table);
    }
}

TEST_F(IoRangesTest, OwnerLookup) {
    addAll({{0x3F8, 8, 3}, {0x60, 1, 511}, {0x400, 0x80, 767}});
    EXPECT_EQ(ioPortGetOwner(0x3F8), 3u);
    // 0x3FF is the last of the eight ports from 0x3F8. The lookups of 0x3F7 and 0x480 below fall
    // just outside a range, one before its start and one after its end.
    EXPECT_EQ(ioPortGetOwner(0x3FF), 3u);
    EXPECT_EQ(ioPortGetOwner(0x400), 767u);
    EXPECT_EQ(ioPortGetOwner(0x60), 511u);
    EXPECT_EQ(ioPortGetOwner(0x3F7), kIoOwnerNone);
    EXPECT_EQ(ioPortGetOwner(0x480), kIoOwnerNone);
    EXPECT_EQ(ioPortGetOwner(0xFFFF), kIoOwnerNone);
    // Three entries have indexes 0 to 2, so index 3 gives null.
    EXPECT_EQ(ioRangeGet(3), nullptr);
}

TEST_F(IoRangesTest, ConflictsAndTheLimitLeaveTheTableUnchanged) {
    const std::vector<Range> before = {{0x3F8, 8, 3}, {0x500, 0x10, 767}};
    const struct {
        const char* what;
        Range added;
        // A range is packed with its first port in the high 16 bits and its length in the low
        // ones: 0x3F8 +8 becomes 0x03F80008. The third case reports owner 511, not the 1000 passed
        // in, and collides in a single port, since 0x3F0 +9 ends at 0x3F8.
        u32 details[4];  // entry, its owner, new range, its owner
    } cases[] = {
        {"overlap with another OS", {0x3FF, 2, 4}, {0x03F80008, 3, 0x03FF0002, 4}},
        {"covering a shared range", {0x400, 0x200, 511}, {0x05000010, 767, 0x04000200, 511}},
        {"an owner of 1000 is checked as the hypervisor", {0x3F0, 9, 1000}, {0x03F80008, 3, 0x03F00009, 511}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ioRangeReset();
        errReset();
        addAll(before);
        EXPECT_EQ(ioRangeAdd(static_cast<u16>(c.added.first), static_cast<u16>(c.added.length), c.added.owner),
                  kErrIoRange);
        ErrRecord e{};
        errCopyLast(&e);
        EXPECT_EQ(e.code, kErrIoRange);
        for (u32 i = 0; i < 4; ++i) EXPECT_EQ(e.detail[i], c.details[i]) << "detail " << i;
        EXPECT_EQ(tableNow(), before);
    }

    ioRangeReset();
    addAll(before);
    sim().clearPortLog();
    // 0xFFF0 + 0x20 is 0x10010, past the end of the port space. The code is the same as for a
    // conflict, but the cause is printed.
    EXPECT_EQ(ioRangeAdd(0xFFF0, 0x20, 3), kErrIoRange);
    EXPECT_EQ(serialText(), "I/O range exceeds limit of 65536\n    base 0xFFF0 length 0x0020\n");
    EXPECT_EQ(tableNow(), before);
    // Eight ports from 0x3F0 end at 0x3F7, one below the other owner's range; a ninth would
    // overlap, as in the third case above.
    EXPECT_EQ(ioRangeAdd(0x3F0, 8, 4), 0u) << "touching another owner's range is no conflict";
}

TEST_F(IoRangesTest, PrintFreezesPrintsAndPublishes) {
    twoOses();
    // Added out of order on purpose: the printout and the registry copy below must both come out
    // sorted by port.
    addAll({{0x60, 1, 511}, {0x3F8, 8, kFirstApic + 2}, {0x80, 0x10, 767}, {0x2F8, 8, kFirstApic}});
    EXPECT_EQ(ioRangeAssignToOs(0x278, 3, 7), 0u) << "no OS 7: hidden";
    EXPECT_EQ(ioRangePrint(), 0u);
    // End ports are inclusive. The last column turns an owner back into an OS number through its
    // boot APIC id, so 0x22 prints as 2, while 511 prints as a dash and 767 as shared.
    EXPECT_EQ(serialText(),
              "I/O port configuration:\nstart  -  end   ( size ) OS \n"
              "0x0060 - 0x0060 (0x0001) -\n"
              "0x0080 - 0x008F (0x0010) shared\n"
              "0x0278 - 0x027A (0x0003) -\n"
              "0x02F8 - 0x02FF (0x0008) 0\n"
              "0x03F8 - 0x03FF (0x0008) 2\n");

    // Each entry takes six bytes: first port, length and owner, as 16-bit little-endian values.
    // The second one, 0x80,0 0x10,0 0xFF,2, reads as port 0x80, length 0x10, owner 0x2FF = 767.
    // Five entries make 30 bytes.
    const u8 expected[] = {0x60, 0,    1, 0,    0xFF, 1, 0x80, 0,    0x10, 0,    0xFF, 2, 0x78, 2,    3,
                           0,    0xFF, 1, 0xF8, 2,    8, 0,    0x20, 0,    0xF8, 3,    8, 0,    0x22, 0};
    EXPECT_EQ(regGetValueType(kIoRegistryPath, kIoRegistryKey), kRegTypeBinary);
    ASSERT_EQ(regGetValueSize(kIoRegistryPath, kIoRegistryKey), sizeof(expected));
    u8 bytes[sizeof(expected)] = {};
    EXPECT_EQ(regReadBinary(kIoRegistryPath, kIoRegistryKey, bytes, sizeof(bytes)), sizeof(bytes));
    EXPECT_EQ(std::memcmp(bytes, expected, sizeof(expected)), 0);

    // Printing freezes the table, so additions must come before it. The frozen error is returned
    // even where the request would change nothing.
    EXPECT_EQ(ioRangeAdd(0x1000, 1, 511), kErrIoFrozen);
    EXPECT_EQ(ioRangeAssignToOs(0x3F8, 8, 2), kErrIoFrozen) << "even a range already held";
    EXPECT_EQ(ioRangeGetCount(), 5u);
}

TEST_F(IoRangesTest, PrintingAnEmptyTableWritesNoKey) {
    EXPECT_EQ(ioRangePrint(), 0u);
    EXPECT_EQ(serialText(), "I/O port configuration:\nstart  -  end   ( size ) OS \n");
    EXPECT_FALSE(regExists(kIoRegistryPath, kIoRegistryKey));
    regRelease();
    // The reset lifts the freeze that printing leaves behind. The entry added next matters too,
    // because an empty table has nothing to publish and the absent registry would not be noticed.
    ioRangeReset();
    addAll({{0x60, 1, 511}});
    EXPECT_NE(ioRangePrint(), 0u) << "no registry to publish in";
}

TEST_F(IoRangesTest, AssigningTheOsLogPortWarnsOnce) {
    twoOses(0x3FC);
    const char* warning =
        "/OS/2 \"virtual_COM-to-log_port\" is configured but the COM port is also assigned by the I/O range with "
        "base 0x3F8.\n";
    // Ports 0x3F8 to 0x3FF include the configured log port 0x3FC. That brings a warning but no
    // refusal, and the range is still assigned.
    EXPECT_EQ(ioRangeAssignToOs(0x3F8, 8, 2), 0u);
    EXPECT_EQ(serialText(), warning);
    // The table stores the boot APIC id of the OS, not its number.
    EXPECT_EQ(ioPortGetOwner(0x3F8), kFirstApic + 2u);

    sim().clearPortLog();
    // 0x3F8 +4 ends at 0x3FB and 0x3FD +3 begins just above 0x3FC, so neither contains the log
    // port. Both lie within what OS 2 already holds, which leaves the single entry as it was.
    EXPECT_EQ(ioRangeAssignToOs(0x3F8, 4, 2), 0u);
    EXPECT_EQ(ioRangeAssignToOs(0x3FD, 3, 2), 0u);
    EXPECT_EQ(ioRangeAssignToOs(0x3FC, 1, 0), kErrIoRange) << "OS 0 does not get OS 2's port";
    EXPECT_EQ(serialText(), "") << "ranges without the log port, and an OS without the key";
    EXPECT_EQ(tableNow(), (std::vector<Range>{{0x3F8, 8, kFirstApic + 2}}));
}

// One [/IO_RANGE/n] section. A key missing from the list is not written at all, which differs from
// writing it as zero.
struct SectionKeys {
    u32 n;
    std::vector<std::pair<const char*, u32>> dwords;
};

void writeSections(const std::vector<SectionKeys>& sections) {
    for (const SectionKeys& s : sections) {
        std::string path = "/IO_RANGE/" + std::to_string(s.n);
        for (const auto& k : s.dwords) ASSERT_NE(regWriteDword(path.c_str(), k.first, k.second), -1);
    }
}

TEST_F(IoRangesTest, SectionsChooseTheOwner) {
    twoOses();
    // With neither key a range is hidden (511), and shared = 1 gives 767. An OS number gives that
    // OS's boot APIC id, and shared = 0 beside it is no contradiction. OS 9 does not exist, so its
    // range is hidden without a message. The gaps between section numbers do not end the reading.
    writeSections({{0, {{"base_port", 0x60}, {"length", 1}}},
                   {7, {{"base_port", 0x80}, {"length", 0x10}, {"shared", 1}}},
                   {42, {{"base_port", 0x3F8}, {"length", 8}, {"OS", 2}, {"shared", 0}}},
                   {99, {{"base_port", 0x2F8}, {"length", 8}, {"OS", 9}}}});
    EXPECT_EQ(ioRangesFromConfig(), 0u) << serialText();
    EXPECT_EQ(tableNow(),
              (std::vector<Range>{{0x60, 1, 511}, {0x80, 0x10, 767}, {0x2F8, 8, 511}, {0x3F8, 8, kFirstApic + 2}}));
    EXPECT_EQ(serialText(), "");
}

TEST_F(IoRangesTest, RefusedSections) {
    const char* overlap = "  overlap with another implicit or explicit assignment.\n";
    // The values 0x10000 must be caught at full width, since cut to 16 bits they would read as 0.
    // The conflict cases each run into one range added in the loop: 0x60 +8 meets the hidden port
    // 0x60, 0x3F0 +0x10 reaches OS 2's 0x3F8, and 0x7F +2 touches the first shared port 0x80. A
    // missing length is refused without any message.
    const struct {
        const char* what;
        std::vector<std::pair<const char*, u32>> keys;  // of [/IO_RANGE/5]
        u32 error;
        std::string log;
    } cases[] = {
        {"length 0",
         {{"base_port", 0x100}, {"length", 0}},
         kErrIoRange,
         "[/IO_RANGE/5] has invalid configuration values:\n    base 0x0100 length 0x0000\n"},
        {"base past the ports",
         {{"base_port", 0x10000}, {"length", 1}},
         kErrIoRange,
         "[/IO_RANGE/5] has invalid configuration values:\n    base 0x10000 length 0x0001\n"},
        {"length past the ports",
         {{"base_port", 0}, {"length", 0x10000}},
         kErrIoRange,
         "[/IO_RANGE/5] has invalid configuration values:\n    base 0x0000 length 0x10000\n"},
        {"beyond port 65535",
         {{"base_port", 0xFFF0}, {"length", 0x20}},
         kErrIoRange,
         "I/O range exceeds limit of 65536\n    base 0xFFF0 length 0x0020\n"},
        {"shared and exclusive",
         {{"base_port", 0x100}, {"length", 4}, {"OS", 2}, {"shared", 1}},
         kErrIoRange,
         "I/O ports 0x0100 through 0x0103 cannot be shared and exclusively assigned to\n  /OS/2 at the same time.\n"
         "Please remove the Key \"shared\" or \"OS\" from section [/IO_RANGE/5] in\n  Configuration File.\n"},
        {"OS over hidden ports",
         {{"base_port", 0x60}, {"length", 8}, {"OS", 0}},
         kErrIoRange,
         std::string("I/O assignment conflict detected.\n"
                     "I/O ports 0x0060 through 0x0067 cannot be assigned to /OS/0 because they\n") +
             overlap},
        {"shared over an OS's ports",
         {{"base_port", 0x3F0}, {"length", 0x10}, {"shared", 1}},
         kErrIoRange,
         std::string("I/O assignment conflict detected.\n"
                     "I/O ports 0x03F0 through 0x03FF cannot be shared because they\n") +
             overlap},
        {"hidden over shared ports",
         {{"base_port", 0x7F}, {"length", 2}},
         kErrIoRange,
         std::string("I/O assignment conflict detected.\n"
                     "I/O ports 0x007F through 0x0080 cannot be hidden because they\n") +
             overlap},
        {"no length", {{"base_port", 0x100}}, kErrIoRange, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case writes section 5, so a fresh registry is needed, or keys such as "shared"
        // from an earlier case would still be there. The new registry has no OS entries either,
        // hence twoOses again.
        TearDown();
        SetUp();
        twoOses();
        addAll({{0x60, 1, 511}, {0x80, 0x10, 767}, {0x3F8, 8, kFirstApic + 2}});
        const std::vector<Range> before = tableNow();
        // Section 6 is valid and free of conflicts, so its absence from the table shows that
        // reading stopped at section 5.
        writeSections({{5, c.keys}, {6, {{"base_port", 0x200}, {"length", 1}}}});
        EXPECT_EQ(ioRangesFromConfig(), c.error);
        EXPECT_EQ(errGetLast(), c.error);
        EXPECT_EQ(serialText(), c.log);
        EXPECT_EQ(tableNow(), before) << "the failed section changed nothing and the next was not read";
    }
}

}  // namespace
