#include <gtest/gtest.h>

#include <string>

#include "kernel/cpu.h"
#include "kernel/partition.h"
#include "kernel/trace.h"
#include "tests/unit/kernel/log_capture.h"

namespace {

std::string traceContents() {
    const char *start = nullptr, *end = nullptr;
    u32 size = 0;
    traceGetBuffer(&start, &end, &size);
    EXPECT_EQ(size, kTraceBufferSize);
    return std::string(start, end);
}

TEST(Trace, TakesLinesOnceSwitchedOn) {
    resetKernelLog("", 0);
    logPrint(5, "before\n");
    traceBufferInit();
    u32 flags = 0;
    logGetFlags(&flags);
    EXPECT_TRUE(flags & kLogSinkTrace);
    logPrint(5, "one\n");
    logPrint(0, "two\n");
    EXPECT_EQ(traceContents(), "one\ntwo\n");
}

TEST(Trace, WrapsToTheBeginning) {
    resetKernelLog("", 0);
    traceBufferInit();
    std::string line(999, 'x');
    for (int i = 0; i < 33; ++i) {
        line[0] = static_cast<char>('A' + i % 26);
        traceBufferAppend((line + "\n").c_str());
    }
    // 32 lines of 1000 bytes fill 32000 bytes; the 33rd does not fit behind
    // them and starts the buffer again.
    std::string contents = traceContents();
    EXPECT_EQ(contents.size(), 1000u);
    EXPECT_EQ(contents[0], 'A' + 32 % 26);
}

TEST(Trace, OversizedLineIsCut) {
    resetKernelLog("", 0);
    traceBufferInit();
    std::string huge(40000, 'q');
    EXPECT_EQ(traceBufferAppend(huge.c_str()), kTraceBufferSize - 1);
    EXPECT_EQ(traceContents(), std::string(kTraceBufferSize - 1, 'q'));
    traceWrite("");  // empty lines are ignored
    EXPECT_EQ(traceContents().size(), kTraceBufferSize - 1);
}

}  // namespace

// ---- Per-OS trace partitions -------------------------------------------------

namespace {

constexpr u64 kPartition1 = 0x200000;
constexpr u64 kPartition2 = 0x300000;

u32 currentApic;
u32 readApic() { return currentApic; }

std::string physText(u64 address, size_t length) {
    std::string s(length, '\0');
    sim().readBytes(address, s.data(), length);
    return s;
}

// OS 1 on the CPU with APIC id 1, OS 2 on APIC id 2; APIC id 3 belongs to no
// OS. The trace buffer is on and empty, lines come from APIC id 3.
class TracePartitions : public ::testing::Test {
protected:
    void SetUp() override {
        resetKernelLog("", 0);
        partitionReset();
        const u8 ids[] = {1, 2, 3};
        ASSERT_EQ(partitionBuildCpuTable(ids, 3, false), 0u);
        PartitionOs* oses[] = {&os1, &os2};
        for (u32 i = 0; i < 2; ++i) {
            *oses[i] = PartitionOs{i + 1, static_cast<u8>(i + 1), 0, nullptr};
            partitionAddOs(oses[i]);
            partitionCpuTable()[i].used = 1;
            ASSERT_EQ(partitionLinkCpu(oses[i], &partitionCpuTable()[i]), 0u);
        }
        cpuSetApicIdReader(readApic);
        currentApic = 3;
        traceBufferInit();
    }
    void TearDown() override {
        traceBufferInit();
        cpuSetApicIdReader(nullptr);
        partitionReset();
    }

    static TracePartition entry(u64 base, u32 osId, u64 size) {
        return TracePartition{base, osId - 1, osId, size, base};
    }

    static void lineFrom(u32 apic, const char* text) {
        currentApic = apic;
        logPrint(5, "%s", text);
        currentApic = 3;
    }

    PartitionOs os1{}, os2{};
};

TEST_F(TracePartitions, WithoutUsablePartitionsTheSinkGoesOff) {
    // Not placed, empty, reaching past 4 GB, above 4 GB: none can be written.
    const TracePartition unusable[] = {entry(0, 1, 0x1000), entry(kPartition1, 1, 0), entry(0xFFFFF000, 1, 0x2000),
                                       entry(0x100000000ull, 2, 0x1000)};
    const struct {
        const char* name;
        const TracePartition* list;
        u32 count;
    } cases[] = {{"none", nullptr, 0}, {"unusable", unusable, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        traceBufferInit();
        logPrint(5, "boot\n");
        traceInit(c.list, c.count);
        u32 flags = 0;
        logGetFlags(&flags);
        EXPECT_EQ(flags & kLogSinkTrace, 0u);
        lineFrom(1, "later\n");
        EXPECT_EQ(traceContents(), "boot\n");
    }
    EXPECT_EQ(physText(0xFFFFF000, 16), std::string(16, '\0'));
}

TEST_F(TracePartitions, EachOsGetsTheBootLogAndThenOnlyItsOwnLines) {
    sim().writeBytes(kPartition1, std::string(0x40, 'Z').data(), 0x40);  // earlier contents
    sim().writeBytes(kPartition2 + 0xFFF, "Z", 1);
    logPrint(5, "one\n");
    logPrint(0, "two\n");
    const TracePartition list[] = {entry(kPartition1, 1, 0x1000), entry(kPartition2, 2, 0x1000)};
    traceInit(list, 2);
    u32 flags = 0;
    logGetFlags(&flags);
    EXPECT_NE(flags & kLogSinkTrace, 0u);
    const std::string boot = "one\ntwo\n";
    EXPECT_EQ(physText(kPartition1, 0x40), boot + std::string(0x40 - boot.size(), '\0'));
    EXPECT_EQ(physText(kPartition2, boot.size() + 1), boot + '\0');
    EXPECT_EQ(physText(kPartition2 + 0xFFF, 1), std::string(1, '\0'));

    lineFrom(1, "from os 1\n");
    lineFrom(3, "from nobody\n");
    EXPECT_EQ(physText(kPartition1, 0x20), boot + "from os 1\n" + std::string(0x20 - boot.size() - 10, '\0'));
    EXPECT_EQ(physText(kPartition2, boot.size() + 1), boot + '\0');
    EXPECT_EQ(traceContents(), boot + "from nobody\n");

    // The trace file's view: the partition of the calling CPU's OS.
    const char *start = nullptr, *end = nullptr;
    u32 size = 0;
    currentApic = 1;
    traceGetBuffer(&start, &end, &size);
    currentApic = 3;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(start), kPartition1);
    EXPECT_EQ(end - start, static_cast<ptrdiff_t>(boot.size() + 10));
    EXPECT_EQ(size, 0x1000u);
}

// A partition smaller than the boot log receives the newest text that fits,
// its last byte kept 0, and the OS's next line starts it again; one that
// holds the whole log with its zero (an older part behind the write position
// once the buffer has wrapped, then the newer part) is written on behind it.
TEST_F(TracePartitions, PartitionKeepsTheNewestBootLogThatFits) {
    const std::string older(19999, 'o'), newer(14999, 'n');
    const struct {
        const char* name;
        bool wrapped;
        u64 size;
    } cases[] = {{"whole", false, 0x10000},
                 {"whole with its zero", false, 16016},
                 {"one byte short", false, 16015},
                 {"cut", false, 10000},
                 {"wrapped, whole", true, 0x10000},
                 {"wrapped, end of both", true, 0x4000},
                 {"wrapped, end of newer", true, 8000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        traceBufferInit();
        std::string log;
        if (c.wrapped) {
            // The second line does not fit behind the first: the buffer
            // starts again and keeps the first's tail behind its zero.
            traceBufferAppend((older + "\n").c_str());
            traceBufferAppend((newer + "\n").c_str());
            log = (older + "\n").substr(newer.size() + 2) + newer + "\n";
        } else {
            // 16015 bytes.
            log = "first " + newer.substr(0, 8000) + "\nsecond " + newer.substr(0, 8000) + "\n";
            traceBufferAppend(log.substr(0, 8007).c_str());
            traceBufferAppend(log.substr(8007).c_str());
        }
        sim().writeBytes(kPartition1, std::string(c.size, 'Z').data(), c.size);
        const TracePartition list[] = {entry(kPartition1, 1, c.size)};
        traceInit(list, 1);
        const bool whole = log.size() < c.size;
        const std::string expected = whole ? log : log.substr(log.size() - (c.size - 1));
        EXPECT_EQ(physText(kPartition1, expected.size()), expected);
        EXPECT_EQ(physText(kPartition1 + c.size - 1, 1), std::string(1, '\0'));
        // The next line goes behind the log when it fits there with its zero.
        lineFrom(1, "next\n");
        const u64 next = whole && log.size() + 6 <= c.size ? log.size() : 0;
        EXPECT_EQ(physText(kPartition1 + next, 6), std::string("next\n") + '\0');
    }
}

TEST_F(TracePartitions, LineLongerThanThePartitionKeepsItsEnd) {
    const TracePartition list[] = {entry(kPartition1, 1, 8)};
    traceInit(list, 1);
    lineFrom(1, "0123456789abc\n");
    EXPECT_EQ(physText(kPartition1, 8), std::string("789abc\n") + '\0');
    lineFrom(1, "xy\n");
    EXPECT_EQ(physText(kPartition1, 4), std::string("xy\n") + '\0');
}

}  // namespace
