// Shared-memory partitions from a configuration written straight into the
// registry, on a machine with 1 GB of RAM and two operating systems.
#include "services/shm.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kernel/cpu.h"
#include "kernel/trace.h"
#include "memory/boot_memory.h"
#include "tests/unit/services/shm_fixture.h"

namespace {

constexpr u64 kTopPage = kRamTop - 0x1000;

class ShmTest : public ShmTestBase {
protected:
    // Every stage of start-up that touches the partitions, in its order.
    u32 runAll() {
        // The first stage that fails ends the run and its code is returned; the later stages are
        // then not called.
        u32 error = shmInit();
        if (error == 0) error = shmLoadFiles();
        if (error == 0) error = shmPlacePartitions();
        return error;
    }
};

// The key becomes two hex digits of the path, so 0x21 reads "/_CORE/21". A missing or empty value
// gives an empty vector.
std::vector<ShmListEntry> listOf(u8 key) {
    char path[16];
    snprintf(path, sizeof(path), "/_CORE/%02X", key);
    std::vector<u8> bytes = binaryAt(path, "_SHM_list");
    std::vector<ShmListEntry> entries(bytes.size() / sizeof(ShmListEntry));
    // The entries are copied out of the byte vector instead of being read through a cast pointer,
    // which avoids any question of alignment. The division above drops a partial entry at the end;
    // the check below reports it.
    if (!entries.empty()) std::memcpy(entries.data(), bytes.data(), entries.size() * sizeof(ShmListEntry));
    EXPECT_EQ(bytes.size() % sizeof(ShmListEntry), 0u);
    return entries;
}

TEST_F(ShmTest, PartitionsArePlacedListedAndPublished) {
    // One partition of each kind: 0 has no base and is placed late, 2 has a fixed base, 4 comes
    // from a boot module and 6 lies on device memory. The odd numbers stay free, so the hidden
    // partition added later has a gap to land in.
    putString("/SHM/0", "name", "shared_data");
    putQword("/SHM/0", "size", 0x100000);
    putDword("/SHM/0", "fill_byte", 0xAB);
    putString("/SHM/2", "name", "fixed");
    putQword("/SHM/2", "base", 0x2000000);
    putQword("/SHM/2", "size", 0x3000);
    putString("/SHM/4", "name", "file");
    putString("/SHM/4", "file", "blob.bin");
    putQword("/SHM/4", "size", 0x2000);
    putDword("/SHM/4", "fill_byte", 0x5A);
    putString("/SHM/6", "name", "device");
    putQword("/SHM/6", "base", kDevicePage);
    putQword("/SHM/6", "size", 0x1000);
    const std::string blob(100, 'b');
    bootMb2Modules({{blob, "/boot/blob.bin"}});
    // This is the address where partition 0 will end up, 0x3FFFD000 - 0x100000. With 0x11 there
    // beforehand, finding 0xAB later proves that the fill byte was really written.
    sim().writeBytes(0x3FEFD000, std::string(0x10, '\x11').data(), 0x10);  // earlier contents

    ASSERT_EQ(shmInit(), 0u) << serialText();
    // The count and the highest number differ because numbers may have gaps: four partitions, the
    // last of them numbered 6.
    EXPECT_EQ(shmGetPartitionCount(), 4u);
    EXPECT_EQ(shmGetHighestPartition(), 6u);
    EXPECT_EQ(qwordAt("/SHM/0", "base"), 0u);  // written as 0 until placed
    EXPECT_EQ(qwordAt("/SHM/4", "size"), 0x2000u);
    for (u32 n : {0u, 2u, 4u, 6u}) EXPECT_EQ(dwordAt(shmPathOf(n), "_lock"), kShmLockFree);
    ASSERT_NE(nodeAt(0x2000000), nullptr);  // a fixed base in RAM is taken at once
    EXPECT_EQ(nodeAt(0x2000000)->type, kMemTypeSharedAll);

    ASSERT_EQ(shmLoadFiles(), 0u) << serialText();
    // The file's block, 12 bytes of header and the configured room, is
    // reserved whole, at the top of RAM.
    constexpr u64 kFileBase = kRamTop - 0x3000;
    // 12 + 0x2000 bytes make 0x200C, which takes three whole pages, so the block starts at
    // 0x40000000 - 0x3000 = 0x3FFFD000. The registry keeps the unrounded 0x200C as the size.
    ASSERT_NE(nodeAt(kFileBase), nullptr);
    EXPECT_EQ(nodeAt(kFileBase)->size, 0x3000u);
    EXPECT_EQ(qwordAt("/SHM/4", "base"), kFileBase);
    EXPECT_EQ(qwordAt("/SHM/4", "size"), 0x2000u + kShmFileHeaderSize);
    // The second header word holds the length of the file itself, 100, not the configured room.
    EXPECT_EQ(hwPhysRead32(kFileBase + 4), 100u);
    EXPECT_EQ(memText(kFileBase + kShmFileHeaderSize, 100), blob);
    // The fill byte covers just the part of the room the file leaves empty, from offset 112 up to
    // 0x200C.
    EXPECT_EQ(memText(kFileBase + kShmFileHeaderSize + 100, 0x2000 - 100), std::string(0x2000 - 100, '\x5A'));
    // These four bytes lie behind the partition but still in its last page. They stay zero, so the
    // fill stops at the partition's size and not at the page boundary.
    EXPECT_EQ(memText(kFileBase + kShmFileHeaderSize + 0x2000, 4), std::string(4, '\0'));

    // Takes number 1, the lowest free one. The size is no multiple of a page on purpose: the
    // published list must show 0x1008 unrounded.
    ASSERT_EQ(shmAddHiddenPartition("Ohng2sho010000", 0x3000000, 0x1008), 0u);
    EXPECT_EQ(shmGetPartitionCount(), 5u);

    ASSERT_EQ(shmPlacePartitions(), 0u) << serialText();
    // Placement goes downwards from the top of RAM, so partition 0 comes to lie directly below the
    // file's block, at 0x3FEFD000.
    constexpr u64 kPlaced = kFileBase - 0x100000;
    EXPECT_EQ(qwordAt("/SHM/0", "base"), kPlaced);
    ASSERT_NE(nodeAt(kPlaced), nullptr);
    EXPECT_EQ(nodeAt(kPlaced)->size, 0x100000u);
    EXPECT_EQ(memText(kPlaced, 0x10), std::string(0x10, '\xAB'));
    // The last 16 bytes of the megabyte, to show that the fill reaches the end and not just the
    // first page.
    EXPECT_EQ(memText(kPlaced + 0xFFFF0, 0x10), std::string(0x10, '\xAB'));
    // The device page is outside the RAM, yet it gets a node of its own in the memory map, with
    // the same shared type as the others.
    ASSERT_NE(nodeAt(kDevicePage), nullptr);
    EXPECT_EQ(nodeAt(kDevicePage)->type, kMemTypeSharedAll);
    EXPECT_EQ(nodeAt(kDevicePage)->size, 0x1000u);

    // The end addresses are inclusive: the file partition ends at 0x3FFFD000 + 0x200C - 1 =
    // 0x3FFFF00B. The hidden partition 1 is left out of this listing, which the search for its
    // name below confirms.
    const std::string listing =
        "Shared Memory Partitions\n"
        "  0 0x00003FEFD000 - 0x00003FFFCFFF (0x000000100000) \"shared_data\"\n"
        "  2 0x000002000000 - 0x000002002FFF (0x000000003000) \"fixed\"\n"
        "  4 0x00003FFFD000 - 0x00003FFFF00B (0x00000000200C) \"file\"\n"
        "  6 0x0000FEC00000 - 0x0000FEC00FFF (0x000000001000) \"device\"\n";
    EXPECT_NE(serialText().find(listing), std::string::npos) << serialText();
    EXPECT_EQ(serialText().find("Ohng2sho"), std::string::npos);

    // Both operating systems get the same list, sorted by partition number and not by address.
    // Unlike the printed listing it includes the hidden partition, as its second entry.
    for (u8 key : {kKeyOs1, kKeyOs2}) {
        std::vector<ShmListEntry> list = listOf(key);
        ASSERT_EQ(list.size(), 5u);
        const struct {
            u32 base, size;
            u8 number;
        } expected[] = {{static_cast<u32>(kPlaced), 0x100000, 0},
                        {0x3000000, 0x1008, 1},
                        {0x2000000, 0x3000, 2},
                        {static_cast<u32>(kFileBase), 0x200C, 4},
                        {static_cast<u32>(kDevicePage), 0x1000, 6}};
        for (size_t i = 0; i < list.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(list[i].base, expected[i].base);
            EXPECT_EQ(list[i].size, expected[i].size);
            EXPECT_EQ(list[i].number, expected[i].number);
            EXPECT_EQ(list[i].nameAddress, 0u);
            EXPECT_EQ(list[i].lockAddress, 0u);
            EXPECT_EQ(list[i].access, 0u);
            EXPECT_EQ(list[i].reserved, 0u);
        }
    }
}

TEST_F(ShmTest, ListEntryShowsOnlyPartitionsInsideTheThirtyTwoBitSpace) {
    // A partition ending exactly at 4 GB is listed without its place.
    putString("/SHM/0", "name", "edge");
    // 0xFFFFF000 + 0x1000 is 0x100000000, which no longer fits in 32 bits. The configuration is
    // still accepted; one page more would be refused, as the case "base above 4 GB" in the error
    // table shows.
    putQword("/SHM/0", "base", 0xFFFFF000);
    putQword("/SHM/0", "size", 0x1000);
    putString("/SHM/1", "name", "below");
    putQword("/SHM/1", "base", 0xFFFFE000);
    putQword("/SHM/1", "size", 0x1000);
    ASSERT_EQ(runAll(), 0u) << serialText();
    std::vector<ShmListEntry> list = listOf(kKeyOs2);
    ASSERT_EQ(list.size(), 2u);
    // The entry keeps its position and number, so the list still has one entry for each partition;
    // base and size are 0 in place of the real values.
    EXPECT_EQ(list[0].base, 0u);
    EXPECT_EQ(list[0].size, 0u);
    EXPECT_EQ(list[0].number, 0u);
    // This partition ends at 0xFFFFF000, inside the 32-bit space, and is therefore listed with its
    // real base.
    EXPECT_EQ(list[1].base, 0xFFFFE000u);
    EXPECT_EQ(list[1].number, 1u);
}

TEST_F(ShmTest, NoPartitionsNoListingNoList) {
    ASSERT_EQ(runAll(), 0u);
    EXPECT_EQ(serialText().find("Shared Memory Partitions"), std::string::npos);
    // The path is the one for OS 1, whose key is 0x20. A size of 0 means that no list was
    // published for it, not even an empty entry.
    EXPECT_EQ(regGetValueSize("/_CORE/20", "_SHM_list"), 0u);
    EXPECT_EQ(shmGetPartitionCount(), 0u);
}

// The reader handed to cpuSetApicIdReader takes no argument, so the test passes the id it should
// report through this variable.
u32 traceApic;
u32 readTraceApic() { return traceApic; }

// The boot log, placement listing included, is copied into the partition OS 1
// names as its trace partition; from then on the lines of OS 1's CPU go there
// and not into the hypervisor's buffer.
TEST_F(ShmTest, TracePartitionReceivesTheBootLog) {
    putString("/SHM/3", "name", "other");
    putQword("/SHM/3", "size", 0x1000);
    putString("/SHM/5", "name", "trace");
    putQword("/SHM/5", "size", 0x2000);
    // The fill byte makes the trace partition non-zero at first; a zero in its last byte later
    // shows that the unused part was cleared for the log.
    putDword("/SHM/5", "fill_byte", 0xEE);
    putDword("/OS/1", "trace_partition_number", 5);
    // The buffer has to be set up before the first line is printed, since that line must be among
    // those copied into the partition.
    traceBufferInit();
    logPrint(5, "Setup Operating Systems\n");
    ASSERT_EQ(runAll(), 0u) << serialText();

    ShmPartitionInfo trace{}, other{};
    ASSERT_TRUE(shmGetPartition(5, &trace));
    ASSERT_TRUE(shmGetPartition(3, &other));
    // The addresses are not spelled out here: the listing lines are taken from the serial output,
    // starting at the line of partition 3. The two lines before them are given as text.
    const std::string log = std::string("Setup Operating Systems\nShared Memory Partitions\n") +
                            serialText().substr(serialText().find("  3 0x"));
    // One byte more than the log is compared, so the terminating zero is checked too.
    EXPECT_EQ(memText(trace.base, log.size() + 1), log + '\0');
    EXPECT_EQ(memText(trace.base + 0x1FFF, 1), std::string(1, '\0'));  // the fill byte is gone
    // Partition 3 is the control: it is not named by any OS as its trace partition, so nothing of
    // the log may appear in it.
    EXPECT_EQ(memText(other.base, 4), std::string(4, '\0'));

    // From here on the test decides which CPU seems to be printing. Switching traceApic between
    // two logPrint calls is enough to change where the line goes.
    cpuSetApicIdReader(readTraceApic);
    traceApic = kKeyOs1;
    logPrint(5, "from OS 1\n");
    traceApic = kKeyOs2;
    logPrint(5, "from OS 2\n");
    // The reader is global state that clean() does not reset, so the test takes it back itself.
    cpuSetApicIdReader(nullptr);
    // The line of OS 1 follows the copied boot log without a gap. The 11 bytes are its 10
    // characters and the terminating zero, which has moved along; the line of OS 2 is absent.
    EXPECT_EQ(memText(trace.base, log.size() + 11), log + "from OS 1\n" + '\0');
    const char *start = nullptr, *end = nullptr;
    u32 size = 0;
    traceGetBuffer(&start, &end, &size);
    // The hypervisor's buffer still holds the whole boot log, as copying does not empty it, and
    // then the line of OS 2 but not that of OS 1.
    EXPECT_EQ(std::string(start, end), log + "from OS 2\n");
    // Empties the buffer again, so that these lines do not show up in a later test.
    traceBufferInit();
}

// Without a trace partition the trace sink goes off once the partitions are
// placed, also when there are none.
TEST_F(ShmTest, TraceSinkGoesOffWithoutTracePartitions) {
    // The first pass has no partitions, the second has one that no OS uses for tracing. Both must
    // end with the sink off, so an empty configuration may not skip that step.
    for (bool partitions : {false, true}) {
        SCOPED_TRACE(partitions);
        clean();
        SetUp();
        if (partitions) {
            putString("/SHM/0", "name", "data");
            putQword("/SHM/0", "size", 0x1000);
        }
        traceBufferInit();
        ASSERT_EQ(runAll(), 0u) << serialText();
        u32 flags = 0;
        logGetFlags(&flags);
        EXPECT_EQ(flags & kLogSinkTrace, 0u);
        // Only the trace sink may go; the serial sink set up by the fixture has to survive.
        EXPECT_NE(flags & kLogSinkSerial, 0u);
        logPrint(5, "after the placement\n");
        const char *start = nullptr, *end = nullptr;
        u32 size = 0;
        traceGetBuffer(&start, &end, &size);
        // Checks the effect as well as the flag: a line printed after the placement no longer
        // reaches the buffer.
        EXPECT_EQ(std::string(start, end).find("after the placement"), std::string::npos);
    }
}

TEST_F(ShmTest, ConfigurationErrorsStopWithTheirMessage) {
    using Setup = std::function<void()>;
    // Each case writes its configuration and names the code that runAll() must return and a piece
    // of the serial output. A null message means that only the code is checked.
    const struct {
        const char* what;
        Setup setup;
        u32 error;
        const char* message;
    } cases[] = {
        {"base above 4 GB",
         [] {
             // 0xFFFFF000 + 0x2000 = 0x100001000, one page past the limit. Ending exactly at 4 GB
             // would be allowed.
             putString("/SHM/0", "name", "high");
             putQword("/SHM/0", "base", 0xFFFFF000);
             putQword("/SHM/0", "size", 0x2000);
         },
         81, "Shared Memory Partition 'high' is not entirely below 4 GB\n        base 0xFFFFF000 size 0x2000\n"},
        {"base and file together",
         [] {
             // The file named here does exist among the modules, so the failure can only come from
             // the two keys standing together.
             putString("/SHM/3", "name", "both");
             putQword("/SHM/3", "base", 0x2000000);
             putQword("/SHM/3", "size", 0x1000);
             putString("/SHM/3", "file", "blob.bin");
         },
         81,
         "[/SHM/3] Keys \"base\" and \"file\" may not be configured for the same\nShared Memory Partition.\n"
         "Please check Configuration File.\n"},
        {"size 0",
         [] {
             // A size written as 0 is an error with a code of its own, 13. Leaving the key out is
             // different: a partition with a file then takes the file's size.
             putString("/SHM/0", "name", "empty");
             putQword("/SHM/0", "size", 0);
         },
         13, nullptr},
        {"two fixed partitions overlap",
         [] {
             // The first covers 0x2000000 to 0x2001FFF and the second starts at 0x2001000, so they
             // share one page. The message names the second partition and its own range.
             putString("/SHM/0", "name", "first");
             putQword("/SHM/0", "base", 0x2000000);
             putQword("/SHM/0", "size", 0x2000);
             putString("/SHM/1", "name", "second");
             putQword("/SHM/1", "base", 0x2001000);
             putQword("/SHM/1", "size", 0x1000);
         },
         81,
         "Unable to allocate memory for Shared Memory Partition \"second\".\nMemory from 0x2001000 to 0x2001FFF is "
         "already reserved.\nPlease check Configuration File.\n"},
        {"a fixed partition runs into the hypervisor",
         [] {
             // The range lies in the first megabyte, which the fixture's memory map gives to the
             // hypervisor.
             putString("/SHM/0", "name", "low");
             putQword("/SHM/0", "base", 0x80000);
             putQword("/SHM/0", "size", 0x1000);
         },
         81, "Memory from 0x80000 to 0x80FFF is already reserved.\n"},
        {"fill byte above 255",
         [] {
             // 256 is the smallest value that does not fit in one byte.
             putString("/SHM/5", "name", "wide");
             putQword("/SHM/5", "size", 0x1000);
             putDword("/SHM/5", "fill_byte", 256);
         },
         81, "SHM partition 5: \"fill_byte\" contains more than one byte.\n"},
        {"fill byte on device memory",
         [] {
             // The fill byte is 0 on purpose: the presence of the key is what counts on device
             // memory, not its value.
             putString("/SHM/0", "name", "regs");
             putQword("/SHM/0", "base", kDevicePage);
             putQword("/SHM/0", "size", 0x1000);
             putDword("/SHM/0", "fill_byte", 0);
         },
         81, "\"fill_byte\" must not be configured for protected or reserved memory at base address 0xFEC00000\n"},
        {"two device partitions overlap",
         [] {
             // The second partition lies within the first and covers only half a page, up to
             // 0xFEC007FF. For ranges outside the RAM the message says "in use" where the RAM
             // cases say "reserved".
             putString("/SHM/0", "name", "regs");
             putQword("/SHM/0", "base", kDevicePage);
             putQword("/SHM/0", "size", 0x1000);
             putString("/SHM/1", "name", "again");
             putQword("/SHM/1", "base", kDevicePage);
             putQword("/SHM/1", "size", 0x800);
         },
         81,
         "Unable to allocate memory for Shared Memory Partition \"again\".\nMemory from 0xFEC00000 to 0xFEC007FF is "
         "already in use.\n"},
        {"no room left below 4 GB",
         [] {
             // The size equals all of the RAM, but the first megabyte is already taken by the
             // hypervisor, so no free range can be large enough.
             putString("/SHM/0", "name", "huge");
             putQword("/SHM/0", "size", kRamTop);
         },
         81,
         "Unable to allocate memory for Shared Memory Partition \"huge\".\nNo more free memory.\nPlease check "
         "Configuration File.\n"},
        {"the file is not among the modules",
         [] {
             // No size is configured, which is fine for a file partition; the run fails because
             // the only module is blob.bin.
             putString("/SHM/2", "name", "lost");
             putString("/SHM/2", "file", "missing.bin");
         },
         81, "Section [/SHM/2] Key \"file\"\n"},
        {"an empty file name",
         [] {
             putString("/SHM/2", "name", "nameless");
             putString("/SHM/2", "file", "");
         },
         81, nullptr},
        {"an empty file name is named as such",
         [] {
             putString("/SHM/7", "name", "nameless");
             putString("/SHM/7", "file", "");
         },
         81, "Section [/SHM/7] Key \"file\" is empty.\nPlease check Configuration File.\n"},
        {"a file name that would be cut",
         [] {
             // 100 characters, one more than the longest name accepted. The name is refused
             // instead of being shortened, since a cut name could match another file.
             putString("/SHM/7", "name", "long");
             putString("/SHM/7", "file", std::string(100, 'f').c_str());
         },
         81, "Section [/SHM/7] Key \"file\" is longer than 99 characters.\nPlease check Configuration File.\n"},
    };
    // TearDown() and SetUp() rebuild the machine for every case, so neither the partitions nor the
    // serial text of one case can satisfy the checks of the next. The modules are set after
    // SetUp(), which resets the boot information.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        bootMb2Modules({{"contents", "/boot/blob.bin"}});
        c.setup();
        EXPECT_EQ(runAll(), c.error);
        // The code must be both returned and left behind as the last error.
        EXPECT_EQ(errGetLast(), c.error);
        if (c.message != nullptr) EXPECT_NE(serialText().find(c.message), std::string::npos) << serialText();
    }
}

TEST_F(ShmTest, FileOnlyPartitionTakesTheFileSize) {
    putString("/SHM/9", "name", "image");
    putString("/SHM/9", "file", "blob.bin");
    bootMb2Modules({{std::string(5000, 'f'), "/boot/blob.bin"}});
    ASSERT_EQ(shmInit(), 0u);
    EXPECT_EQ(qwordAt("/SHM/9", "size"), 1u);  // placeholder until loaded
    ASSERT_EQ(shmLoadFiles(), 0u) << serialText();
    // Once the file is loaded, the registry holds the real size: 5000 bytes and the 12 of the
    // header make 5012. The partition record below must agree with it in both size and base.
    EXPECT_EQ(qwordAt("/SHM/9", "size"), 5000u + kShmFileHeaderSize);
    ShmPartitionInfo info{};
    ASSERT_TRUE(shmGetPartition(9, &info));
    EXPECT_EQ(info.size, 5000u + kShmFileHeaderSize);
    EXPECT_EQ(info.base, qwordAt("/SHM/9", "base"));
    EXPECT_TRUE(info.fileBacked);
    // The header is three 32-bit words: the magic, the length of the file without the header, and
    // the offset at which the contents start.
    EXPECT_EQ(hwPhysRead32(info.base), kBootFileMagic);
    EXPECT_EQ(hwPhysRead32(info.base + 4), 5000u);
    EXPECT_EQ(hwPhysRead32(info.base + 8), kShmFileHeaderSize);
}

TEST_F(ShmTest, HiddenPartitionsTakeTheFirstFreeNumbers) {
    putString("/SHM/0", "name", "a");
    putQword("/SHM/0", "size", 0x1000);
    putString("/SHM/2", "name", "b");
    putQword("/SHM/2", "size", 0x1000);
    ASSERT_EQ(shmInit(), 0u);
    // With 0 and 2 configured, the first hidden partition fills the gap at 1 and the second goes
    // behind the others to 3, which also raises the highest number from 2 to 3.
    ASSERT_EQ(shmAddHiddenPartition("Ohng2sho010000", 0x3000000, 0x2000), 0u);
    ASSERT_EQ(shmAddHiddenPartition("Ohng2sho020300", 0x3100000, 0x3000), 0u);
    EXPECT_EQ(shmFindPartition("Ohng2sho010000"), 1);
    EXPECT_EQ(shmFindPartition("Ohng2sho020300"), 3);
    EXPECT_EQ(shmGetHighestPartition(), 3u);
    // A hidden partition gets the same registry entries as a configured one, including a free
    // lock.
    EXPECT_EQ(qwordAt("/SHM/3", "base"), 0x3100000u);
    EXPECT_EQ(qwordAt("/SHM/3", "size"), 0x3000u);
    EXPECT_EQ(dwordAt("/SHM/3", "_lock"), kShmLockFree);
    ShmPartitionInfo info{};
    ASSERT_TRUE(shmGetPartition(3, &info));
    EXPECT_TRUE(info.hidden);

    // Four numbers are in use, so the loop fills the table from 4 to its last slot. Name and base
    // repeat each time: neither duplicate names nor overlapping ranges are refused for hidden
    // partitions.
    for (u32 n = 4; n < kShmMaxPartitions; ++n) ASSERT_EQ(shmAddHiddenPartition("Ohng2sho990909", 0x3200000, 8), 0u);
    // With every number taken the call fails with an error code, and the count below stays at the
    // maximum.
    EXPECT_EQ(shmAddHiddenPartition("Ohng2sho990909", 0x3200000, 8), kErrNotEnoughMemory);
    EXPECT_EQ(shmGetPartitionCount(), kShmMaxPartitions);
}

TEST_F(ShmTest, RegistryMovesIntoASharedCopy) {
    putString("/SHM/0", "name", "data");
    putQword("/SHM/0", "size", 0x1000);
    putString("/SHM/1", "name", "more");
    putQword("/SHM/1", "size", 0x1000);
    // Static for two reasons: the lambda can use it without a capture, and the registry keeps
    // working in this memory until the fixture's TearDown() releases it.
    static std::vector<u8> window;
    shmSetCopyWindow([](u64, u32 size) -> void* {
        // Filled with 0xEE so that the registry cannot find a zeroed window; what is read from it
        // later must have been copied there.
        window.assign(size, 0xEE);
        return window.data();
    });
    ASSERT_EQ(shmInit(), 0u);
    ASSERT_EQ(shmLoadFiles(), 0u);
    // Called between loading the files and placing the partitions, which is why this test does not
    // use runAll(). At this point both partitions are known but still have no base.
    ASSERT_EQ(shmInitRegistry(), 0u) << serialText();

    EXPECT_TRUE(regIsFixed());
    EXPECT_EQ(regGetBlob(), window.data());
    u64 base = shmGetRegistryCopyBase();
    u32 size = shmGetRegistryCopySize();
    // The copy takes whole pages, and the window is asked for with that same rounded size.
    EXPECT_EQ(size % 4096, 0u);
    EXPECT_EQ(size, window.size());
    MemRange* node = nodeAt(base);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->type, kMemTypeSharedAll);
    // Neither partition has been placed yet, so the copy gets the very top of the RAM.
    EXPECT_EQ(memRangeEnd(node), kRamTop);  // top-down
    // The virtualized OS reaches it only through its devices; nobody gets
    // the third access bit.
    MemAccessEntry* os1 = memFindAccessEntry(node->access, kKeyOs1);
    MemAccessEntry* os2 = memFindAccessEntry(node->access, kKeyOs2);
    ASSERT_NE(os1, nullptr);
    ASSERT_NE(os2, nullptr);
    EXPECT_EQ(os1->access & kMemAccessAll, kMemAccessRead | kMemAccessWrite);
    EXPECT_EQ(os2->access & kMemAccessAll, 0);
    EXPECT_EQ(os2->relation, kMemRelationNone);
    // Placeholders of the final size already stand in the copy ...
    EXPECT_EQ(listOf(kKeyOs1).size(), 2u);
    // The list already has its two entries, but the base is still 0 because nothing has been
    // placed.
    EXPECT_EQ(listOf(kKeyOs2)[0].base, 0u);

    // ... so that placing, in the fixed registry, writes them in place.
    ASSERT_EQ(shmPlacePartitions(), 0u) << serialText();
    std::vector<ShmListEntry> list = listOf(kKeyOs2);
    ASSERT_EQ(list.size(), 2u);
    // The published base must be the one in the registry; the next check rules out that both are
    // simply still 0.
    EXPECT_EQ(list[0].base, qwordAt("/SHM/0", "base"));
    EXPECT_NE(list[0].base, 0u);
    EXPECT_EQ(list[1].number, 1u);
}

TEST_F(ShmTest, VirtualNetworkAreaIsReservedAndPublished) {
    static u32 initialised;
    static u32 result;
    // The first function reports the memory wanted, 0x2345 bytes; the second gets the base of the
    // reserved area and returns an error code. Neither lambda captures anything, so they share
    // static variables with the test.
    static const ShmVnetOps ops = {[](u32* size) -> u32 {
                                       *size = 0x2345;
                                       return 0;
                                   },
                                   [](u32 base) -> u32 {
                                       initialised = base;
                                       return result;
                                   }};
    // The first pass lets the initialization succeed, the second makes it fail with 28.
    for (u32 r : {0u, 28u}) {
        SCOPED_TRACE(r);
        TearDown();
        SetUp();
        result = r;
        // Has to follow SetUp(), because clean() takes the operations back.
        shmSetVnetOps(&ops);
        // Returns 0 in both passes: a network that fails to start is reported in the log but does
        // not stop the start-up.
        ASSERT_EQ(shmInit(), 0u);
        // 0x2345 rounded up to whole pages is 0x3000. The area is taken at the top of RAM and
        // stays reserved even when the initialization fails.
        EXPECT_EQ(shmGetVnetSize(), 0x3000u);
        EXPECT_EQ(shmGetVnetBase(), kRamTop - 0x3000);
        EXPECT_EQ(initialised, shmGetVnetBase());
        MemRange* node = nodeAt(shmGetVnetBase());
        ASSERT_NE(node, nullptr);
        // OS 2 is virtualized and gets no direct access to the area.
        EXPECT_EQ(memFindAccessEntry(node->access, kKeyOs2)->access & kMemAccessAll, 0);
        bool failed = serialText().find("Virtual Network initialization failed.\n") != std::string::npos;
        EXPECT_EQ(failed, r != 0);
        // The address and size are published only on success. After a failure the keys are
        // missing, and dwordAt() returns its start value.
        EXPECT_EQ(dwordAt("/VNET", "_base_address"), r == 0 ? shmGetVnetBase() : 0xDEADBEEF);
        EXPECT_EQ(dwordAt("/VNET", "_used_memory_size"), r == 0 ? 0x3000u : 0xDEADBEEF);
    }
}

TEST_F(ShmTest, StoppedOsReleasesOnlyItsOwnLocks) {
    for (u32 n : {0u, 1u, 2u, 3u}) {
        putString(shmPathOf(n), "name", "p" + std::to_string(n));
        putQword(shmPathOf(n), "size", 0x1000);
    }
    ASSERT_EQ(shmInit(), 0u);
    // The locks are set after shmInit(), which writes each of them as free.
    putDword("/SHM/0", "_lock", kKeyOs1);
    // 0xABCD0020 has 0x20 in its low 16 bits, so the lock belongs to OS 1 whatever the upper half
    // says. Releasing it replaces the whole value, not just the key.
    putDword("/SHM/1", "_lock", 0xABCD0000u | kKeyOs1);  // the key sits in the low half only
    putDword("/SHM/2", "_lock", kKeyOs2);
    shmReleaseLocksOfOs(kKeyOs1);
    EXPECT_EQ(dwordAt("/SHM/0", "_lock"), kShmLockFree);
    EXPECT_EQ(dwordAt("/SHM/1", "_lock"), kShmLockFree);
    // The lock of the other OS must survive, or two owners could hold the partition at once.
    EXPECT_EQ(dwordAt("/SHM/2", "_lock"), kKeyOs2);
    EXPECT_EQ(dwordAt("/SHM/3", "_lock"), kShmLockFree);
}

}  // namespace
