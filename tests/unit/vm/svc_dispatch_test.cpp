// The service dispatcher on the smallest machine of the partition tests (OS 1
// "RTOS" privileged on APIC id 0x20, OS 2 "GPOS" virtualized on 0x21, the
// caller): every code's answer to a block of the wrong size, the bootline
// round trip, the time record's sequence, the partition locks, and the copy
// of a block in and out of guest memory.
#include "vm/svc_dispatch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "images/ctrlmod/ctrlmod_abi.h"
#include "kernel/cpu.h"
#include "memory/guest_memory.h"
#include "os/os_memory.h"
#include "os/boot_image.h"
#include "os/ctrlmod.h"
#include "os/os_run.h"
#include "services/events.h"
#include "services/perm.h"
#include "services/time_desc.h"
#include "tests/unit/services/shm_fixture.h"
#include "vm/svc_context.h"
#include "vm/vm_os.h"

namespace {

u32 readCallingCpu() { return kKeyOs2; }

constexpr u32 kUntouched = 0xA5A5A5A5u;

std::vector<u8> gCopy;

// A block of size bytes (held in full up to the dispatcher's limit) with its
// code and a result the guest preset.
struct Block {
    explicit Block(u32 code, u32 size, u32 room = 0) : bytes(std::max({std::min(size, 4096u), room, 16u}), 0) {
        std::memcpy(bytes.data(), &size, 4);
        std::memcpy(bytes.data() + 4, &code, 4);
        const u64 preset = kUntouched;
        std::memcpy(bytes.data() + 8, &preset, 8);
    }
    u64 result() const {
        u64 r = 0;
        std::memcpy(&r, bytes.data() + 8, 8);
        return r;
    }
    u32 at(u32 offset) const {
        u32 v = 0;
        std::memcpy(&v, bytes.data() + offset, 4);
        return v;
    }
    void put(u32 offset, u32 v) { std::memcpy(bytes.data() + offset, &v, 4); }
    void putText(u32 offset, const std::string& text) { std::memcpy(bytes.data() + offset, text.data(), text.size()); }
    std::string text(u32 offset) const { return std::string(reinterpret_cast<const char*>(bytes.data() + offset)); }
    std::vector<u8> bytes;
};

class SvcDispatchTest : public ShmTestBase {
protected:
    void SetUp() override {
        ShmTestBase::SetUp();
        evtReset();
        permReset();
        osRunReset();
        cpuSetApicIdReader(readCallingCpu);
        vm.os = osFindById(2);
        ASSERT_NE(vm.os, nullptr);
        osWriteCoreKeys();
        ASSERT_EQ(permInit(), 0u) << serialText();
    }
    void TearDown() override {
        for (OsRecord* os = osGetList(); os != nullptr; os = os->next) os->bootFiles = nullptr;
        cpuSetApicIdReader(nullptr);
        evtReset();
        permReset();
        osRunReset();
        ShmTestBase::TearDown();
    }
    void makeContext() { svcContextInit(&context, &vm, kKeyOs2); }
    u64 run(Block& b) {
        SvcBlock view{b.bytes.data(), b.at(0), std::min<u32>(b.at(0), static_cast<u32>(b.bytes.size()))};
        view.held = std::min(view.held, kSvcMaxBlock);
        svcExecute(&context, &view);
        return b.result();
    }
    // Runtime 0 of OS 2 with a bootline value of valueSize bytes.
    void giveRuntime(u32 valueSize, const std::string& line) {
        runtime.number = 0;
        runtime.next = nullptr;
        vm.os->bootFiles = &runtime;
        std::string value(valueSize, ' ');
        std::memcpy(value.data(), line.data(), std::min<size_t>(line.size(), valueSize));
        value[valueSize - 1] = 0;
        ASSERT_NE(regWriteString("/OS/2/RUNTIME/0", "bootline", value.data(), valueSize), -1);
    }
    void setTimeDescriptor(u32 master) {
        putDword("/TIME_SYNC", "_lock", kShmLockFree);
        TimeSyncDescriptor d{};
        d.size = sizeof d;
        d.version = kTimeDescVersion;
        d.master = master;
        d.interval = 1000;
        d.autoStart = 1;
        d.sequence = 7;
        ASSERT_NE(regWriteBinary("/TIME_SYNC", "_sync_desc", &d, sizeof d), -1);
    }

    VmOs vm;
    SvcContext context;
    RuntimeNode runtime{};
};

TEST_F(SvcDispatchTest, EverySizedCodeAnswersItsWrongSizeResult) {
    setTimeDescriptor(2);
    ASSERT_EQ(evtInit(2), 0u);
    makeContext();
    const struct {
        u32 code, size, result;
    } cases[] = {
        {10, 44, 1},    {202, 24, 1},   {302, 20, 3},   {303, 12 + 8, 3}, {1200, 20, 0},  {1201, 280, 0},
        {1203, 24, 1},  {1204, 16, 1},  {1206, 524, 2}, {1400, 20, 0},    {1401, 272, 1}, {1402, 280, 1},
        {1403, 276, 1}, {1404, 268, 1}, {1405, 272, 1}, {1406, 280, 1},   {1407, 272, 1}, {1408, 1000, 1},
        {1411, 24, 1},  {1414, 16, 1},  {1416, 276, 1}, {1417, 426, 1},   {1418, 284, 1}, {1419, 280, 1},
        {1700, 24, 1},  {1701, 16, 1},  {1702, 24, 1},  {1703, 16, 1},    {1704, 24, 1},  {1705, 184, 1},
        {1706, 192, 1}, {1800, 276, 7}, {1801, 24, 1},  {1802, 20, 1},    {1803, 28, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        Block b(c.code, c.size);
        EXPECT_EQ(run(b), c.result);
    }
    // An unknown code leaves the block as the guest wrote it.
    Block unknown(1202, 16);
    EXPECT_EQ(run(unknown), kUntouched);
    // Codes that take any size answer every one.
    for (u32 code : {1413u, 1806u}) {
        Block b(code, 100);
        EXPECT_EQ(run(b), 0u) << code;
    }
}

TEST_F(SvcDispatchTest, VersionAndOwnIdentity) {
    putDword("/_CORE/21", "_OS_ID", 0x1234);
    makeContext();
    Block version(10, 40);
    version.put(16, 24);
    EXPECT_EQ(run(version), 0u);
    const u32 words[] = {5, 3, 1, 26202, 1};
    for (u32 i = 0; i < 5; ++i) EXPECT_EQ(version.at(20 + 4 * i), words[i]);
    Block wrongInput(10, 40);
    wrongInput.put(16, 23);
    EXPECT_EQ(run(wrongInput), 1u);
    EXPECT_EQ(wrongInput.at(20), 0u);  // nothing filled
    Block id(1411, 20);
    EXPECT_EQ(run(id), 0u);
    EXPECT_EQ(id.at(16), 0x1234u);
}

TEST_F(SvcDispatchTest, BootlineSetThenGetReturnsTheTextWithoutTheBlanks) {
    giveRuntime(200, "old line");
    makeContext();
    const struct {
        std::string text;
        u32 size, result;
    } cases[] = {
        {std::string(400, 'x'), 1812, 3},  // does not fit the 200-byte value
        {"0123456789", 1812, 0},
        {"short form", 426, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.size());
        Block set(1408, c.size);
        set.put(272, 0);
        set.putText(276, c.text);
        EXPECT_EQ(run(set), c.result);
        if (c.result != 0) continue;
        const u8* data = static_cast<const u8*>(regGetValueData("/OS/2/RUNTIME/0", "bootline"));
        ASSERT_NE(data, nullptr);
        const std::vector<u8> value(data, data + regGetValueSize("/OS/2/RUNTIME/0", "bootline"));
        ASSERT_EQ(value.size(), 200u);  // rewritten in place, never grown
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(value.data()), 10), c.text);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(value.data()) + 10, 189), std::string(189, ' '));
        EXPECT_EQ(value[199], 0);
        Block get(1417, 1812);
        get.putText(16, "GPOS");
        get.put(272, 0);
        EXPECT_EQ(run(get), 0u);
        EXPECT_EQ(get.text(276), c.text);
    }
    // A runtime without its registry path, or unknown to the OS.
    Block missing(1417, 1812);
    missing.put(272, 3);
    EXPECT_EQ(run(missing), 2u);
    Block unknownTarget(1408, 1812);
    unknownTarget.putText(16, "NOSUCH");
    EXPECT_EQ(run(unknownTarget), 1u);
}

TEST_F(SvcDispatchTest, TimeRecordIsReadOncePerSequenceAndWrittenOnlyByTheMaster) {
    setTimeDescriptor(2);
    makeContext();
    ASSERT_NE(context.timeSync, nullptr);
    std::memset(context.timeSync->record, 0x5A, kTimeRecordSize);
    Block first(1705, 188);
    EXPECT_EQ(run(first), 0u);
    EXPECT_EQ(first.bytes[16], 0x5A);
    EXPECT_EQ(first.bytes[16 + kTimeRecordSize - 1], 0x5A);
    Block second(1705, 188);
    EXPECT_EQ(run(second), 4u);  // nothing new
    EXPECT_EQ(second.bytes[16], 0);

    Block write(1706, 188);
    std::memset(write.bytes.data() + 16, 0x11, kTimeRecordSize);
    EXPECT_EQ(run(write), 0u);
    EXPECT_EQ(context.timeSync->sequence, 8u);
    EXPECT_EQ(context.timeSync->record[0], 0x11);
    Block afterOwnWrite(1705, 188);
    EXPECT_EQ(run(afterOwnWrite), 4u);  // the writer has seen its own record
    EXPECT_EQ(dwordAt("/TIME_SYNC", "_lock"), kShmLockFree);

    context.timeSync->master = 1;
    Block notMaster(1706, 188);
    EXPECT_EQ(run(notMaster), 1u);
    EXPECT_EQ(context.timeSync->sequence, 8u);

    Block master(1700, 20);
    EXPECT_EQ(run(master), 0u);
    EXPECT_EQ(master.at(16), 1u);
    Block setInterval(1703, 20);
    setInterval.put(16, 250);
    EXPECT_EQ(run(setInterval), 0u);
    Block interval(1702, 20);
    EXPECT_EQ(run(interval), 0u);
    EXPECT_EQ(interval.at(16), 250u);
}

TEST_F(SvcDispatchTest, WithoutTimeDescriptorTheTimeCodesAnswerOne) {
    makeContext();
    for (u32 code : {1700u, 1701u, 1702u, 1703u, 1704u}) {
        Block b(code, 20);
        EXPECT_EQ(run(b), 1u) << code;
    }
    for (u32 code : {1705u, 1706u}) {
        Block b(code, 188);
        EXPECT_EQ(run(b), 1u) << code;
    }
}

TEST_F(SvcDispatchTest, OsStateCodesWriteTheTargetsCommand) {
    putDword("/_CORE/20", "_OS_status", kOsStatusRunning);
    putDword("/_CORE/21", "_OS_status", kOsStatusBooting);
    makeContext();
    Block booted(202, 20);
    booted.put(16, 1);
    EXPECT_EQ(run(booted), 0u);
    EXPECT_EQ(dwordAt("/_CORE/21", "_OS_status"), kOsStatusRunning);
    EXPECT_TRUE(serialText().find("/OS/2 booted\n") != std::string::npos) << serialText();
    Block again(202, 20);
    again.put(16, 1);
    EXPECT_EQ(run(again), 1u);  // not booting any more

    Block status(1402, 276);
    status.putText(16, "RTOS");
    EXPECT_EQ(run(status), 0u);
    EXPECT_EQ(status.at(272), kOsStatusRunning);
    Block shutdown(1403, 272);
    shutdown.putText(16, "RTOS");
    EXPECT_EQ(run(shutdown), 0u);
    EXPECT_EQ(dwordAt("/_CORE/20", "_OS_cmd"), kOsCmdShutdown);
    Block poll(1413, 16);
    EXPECT_EQ(run(poll), 0u);  // the caller's own command is none

    Block name(1401, 276);
    name.put(16, 1);
    EXPECT_EQ(run(name), 0u);
    EXPECT_EQ(name.text(20), "RTOS");
    Block unknown(1402, 276);
    unknown.putText(16, "NOSUCH");
    EXPECT_EQ(run(unknown), 1u);
    EXPECT_EQ(unknown.at(272), 0u);
}

// The target's CPU reads its command first and then the runtime, so the
// runtime is written first and a command is posted only once its runtime is
// in place: in the fixed registry copy a runtime value that cannot take a
// dword leaves the command as it was, where the old order booted the runtime
// of before.
TEST_F(SvcDispatchTest, StartCodesPostTheCommandOnlyAfterItsRuntime) {
    RuntimeNode second{};
    second.number = 1;
    runtime.number = 0;
    runtime.next = &second;
    vm.os->bootFiles = &runtime;
    makeContext();
    const struct {
        u32 code;
        u32 status;
        u32 command;
    } cases[] = {
        {1405, kOsStatusHalted, kOsCmdBoot},
        {1406, kOsStatusRunning, kOsCmdReboot},
        {1407, kOsStatusRunning, kOsCmdReset},
    };
    auto start = [this](u32 code) {
        Block b(code, 276);
        b.putText(16, "GPOS");
        b.put(272, 1);
        return run(b);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        putDword("/_CORE/21", "_OS_status", c.status);
        putDword("/_CORE/21", "_OS_cmd", kOsCmdNone);
        putDword("/_CORE/21", "_OS_runtime", 0);
        EXPECT_EQ(start(c.code), 0u);
        EXPECT_EQ(dwordAt("/_CORE/21", "_OS_cmd"), c.command);
        EXPECT_EQ(dwordAt("/_CORE/21", "_OS_runtime"), 1u);
    }
    putDword("/_CORE/21", "_OS_cmd", kOsCmdNone);
    ASSERT_TRUE(regDeleteKey("/_CORE/21", "_OS_runtime"));
    putQword("/_CORE/21", "_OS_runtime", 0);
    RegistryStats stats{};
    ASSERT_TRUE(regGetStats(&stats));
    std::vector<u8> copy(stats.totalSize);
    ASSERT_TRUE(regCopyTo(copy.data(), static_cast<u32>(copy.size())));
    ASSERT_TRUE(regAttachShared(copy.data(), static_cast<u32>(copy.size())));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        putDword("/_CORE/21", "_OS_status", c.status);
        EXPECT_EQ(start(c.code), 1u);
        EXPECT_EQ(dwordAt("/_CORE/21", "_OS_cmd"), kOsCmdNone) << "a command without its runtime";
    }
    regRelease();  // the copy goes with the test
}

TEST_F(SvcDispatchTest, PermissionRefusalsAnswerSixtyOrOnePerCode) {
    putDword("/SYSTEM", "security_level", 2);
    permReset();
    ASSERT_EQ(permInit(), 0u) << serialText();
    makeContext();
    Block shutdown(1403, 272);
    shutdown.putText(16, "RTOS");
    EXPECT_EQ(run(shutdown), 1u);  // RTOS is not visible to GPOS
    Block name(1401, 276);
    name.put(16, 1);
    EXPECT_EQ(run(name), 1u);
    Block own(1402, 276);  // the caller itself is always visible
    putDword("/_CORE/21", "_OS_status", kOsStatusRunning);
    EXPECT_EQ(run(own), 0u);
    EXPECT_EQ(own.at(272), kOsStatusRunning);
}

class SvcPartitionTest : public SvcDispatchTest {
protected:
    void SetUp() override {
        SvcDispatchTest::SetUp();
        putString("/SHM/0", "name", "data");
        putQword("/SHM/0", "size", 0x1000);
        putString("/SHM/2", "name", "second");
        putQword("/SHM/2", "size", 0x2000);
        shmSetCopyWindow([](u64, u32 size) -> void* {
            gCopy.assign(size, 0);
            return gCopy.data();
        });
        ASSERT_EQ(shmInit(), 0u) << serialText();
        ASSERT_EQ(shmLoadFiles(), 0u);
        ASSERT_EQ(shmInitRegistry(), 0u) << serialText();
        ASSERT_EQ(shmPlacePartitions(), 0u) << serialText();
        makeContext();
        ASSERT_EQ(context.partitionCount, 2u);
    }
};

TEST_F(SvcPartitionTest, InfoComesFromTheModuleNotFromTheGuestWritableList) {
    // The guest scribbles over its list in the registry copy.
    std::memset(context.partitions, 0xEE, 2 * sizeof(ShmListEntry));
    Block count(1200, 16);
    EXPECT_EQ(run(count), 2u);
    Block info(1201, 284);
    info.put(16, 1);
    EXPECT_EQ(run(info), qwordAt("/SHM/2", "base"));
    EXPECT_EQ(info.at(20), 0x2000u);
    EXPECT_EQ(info.text(28), "second");
    Block outside(1201, 284);
    outside.put(16, 2);
    outside.putText(28, "stale");
    EXPECT_EQ(run(outside), 0u);
    EXPECT_EQ(outside.at(20), 0u);
    EXPECT_EQ(outside.text(28), "");
}

TEST_F(SvcPartitionTest, LockAndUnlockOnTheRegistrysLockWord) {
    // A forged lock address in the list must not be where the lock is taken.
    context.partitions[0].lockAddress = 0x1000;
    const struct {
        u32 code, index, word, result, after;
    } cases[] = {
        {1203, 0, kShmLockFree, 0, kKeyOs2}, {1203, 0, kKeyOs2, 3, kKeyOs2},
        {1204, 0, kKeyOs2, 0, kShmLockFree}, {1204, 0, kShmLockFree, 3, kShmLockFree},
        {1204, 0, kKeyOs1, 2, kKeyOs1},      {1203, 2, kShmLockFree, 1, kShmLockFree},  // index not below the count
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.code << " " << c.word);
        putDword("/SHM/0", "_lock", c.word);
        Block b(c.code, 20);
        b.put(16, c.index);
        EXPECT_EQ(run(b), c.result);
        EXPECT_EQ(dwordAt("/SHM/0", "_lock"), c.after);
    }
}

TEST_F(SvcDispatchTest, EventsThroughTheDispatcher) {
    ASSERT_EQ(evtInit(2), 0u);
    makeContext();
    Block open(1800, 280);
    open.putText(16, "ping");
    open.put(272, kEvtModeCreate);
    EXPECT_EQ(run(open), kEvtCreated);
    const u32 id = open.at(276);
    EXPECT_NE(id, 0u);
    Block signal(1802, 24);
    signal.put(16, id);
    signal.bytes[20] = 1;
    EXPECT_EQ(run(signal), 0u);
    Block read(1803, 24);
    read.put(16, id);
    EXPECT_EQ(run(read), 0u);
    EXPECT_EQ(read.at(20), 1u);
    Block poll(1806, 16);
    EXPECT_EQ(run(poll), id);
    Block close(1801, 20);
    close.put(16, id);
    EXPECT_EQ(run(close), kEvtClosedDeleted);
}

// The block in guest memory: OS 2 owns 1 MB at 32 MB.
class SvcGuestBlockTest : public SvcDispatchTest {
protected:
    static constexpr u64 kGuestRam = 0x2000000;
    static constexpr u64 kGuestRamSize = 0x100000;
    void SetUp() override {
        SvcDispatchTest::SetUp();
        memSetMap(makeList({{0, 0x100000, kMemTypeHypervisor},
                            {kGuestRam, kGuestRamSize, kKeyOs2},
                            {kRamTop, kMemTailSize, kMemTypeUnlisted}}));
        makeContext();
    }
    void place(u64 at, const Block& b) { sim().writeBytes(at, b.bytes.data(), b.bytes.size()); }
    u64 resultAt(u64 at) {
        u64 r = 0;
        sim().readBytes(at + 8, &r, 8);
        return r;
    }
};

TEST_F(SvcGuestBlockTest, BlockIsCopiedInAndTheResultCopiedBack) {
    Block version(10, 40);
    version.put(16, 24);
    place(kGuestRam + 0x100, version);
    svcDispatch(&context, kGuestRam + 0x100);
    EXPECT_EQ(resultAt(kGuestRam + 0x100), 0u);
    u32 revision = 0;
    sim().readBytes(kGuestRam + 0x100 + 32, &revision, 4);
    EXPECT_EQ(revision, 26202u);
}

TEST_F(SvcGuestBlockTest, BlocksLeavingTheOsMemoryOrShorterThanTheHeadAreNotAnswered) {
    const struct {
        u64 at;
        u32 size;
    } cases[] = {
        {kGuestRam + kGuestRamSize - 24, 40},  // runs past the OS's memory
        {kGuestRam + 0x200, 0xFFFFFFF8u},      // a size that would wrap
        {kGuestRam + 0x300, 12},               // no room for the result
        {kRamTop - 0x100, 40},                 // not the OS's memory at all
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at);
        Block b(10, c.size, 40);
        b.put(16, 24);
        const u64 within = c.at + 40 <= kGuestRam + kGuestRamSize ? 40 : 24;
        sim().writeBytes(c.at, b.bytes.data(), within);
        svcDispatch(&context, c.at);
        u64 r = 0;
        sim().readBytes(c.at + 8, &r, 8);
        EXPECT_EQ(r, kUntouched);
    }
}

// The control-module mailbox of the privileged RTOS (the mailbox placed in
// test memory), served as a request of the OS that posted it: its
// permission lists decide, exactly as for a virtualized caller.
class SvcMailboxTest : public SvcGuestBlockTest {
protected:
    static constexpr u64 kMailbox = kGuestRam + 0x1000;
    void SetUp() override {
        SvcGuestBlockTest::SetUp();
        osGuestMemory(vm.os, &view);
        putDword("/_CORE/21", "_OS_status", kOsStatusRunning);
        putDword("/_CORE/21", "_OS_cmd", 0);
    }
    void post(u32 state, const Block& b) {
        sim().writeBytes(kMailbox + CTRLMOD_MBOX_STATE_AT, &state, 4);
        sim().writeBytes(kMailbox + CTRLMOD_MBOX_BLOCK_AT, b.bytes.data(),
                         std::min<size_t>(b.bytes.size(), CTRLMOD_MBOX_BLOCK));
    }
    u32 state() {
        u32 v = 0;
        sim().readBytes(kMailbox + CTRLMOD_MBOX_STATE_AT, &v, 4);
        return v;
    }
    u64 answered() { return resultAt(kMailbox + CTRLMOD_MBOX_BLOCK_AT); }
    static Block shutdownOf(const char* name) {
        Block b(SVC_REQ_OS_SHUTDOWN, 272);
        b.putText(16, name);
        return b;
    }
    GuestMemory view{};
};

TEST_F(SvcMailboxTest, PostedRequestRunsWithThePostersPermissionLists) {
    post(CTRLMOD_MBOX_POSTED, shutdownOf("GPOS"));
    EXPECT_EQ(svcMailboxServe(&view, kMailbox, kKeyOs1), kSvcMailboxDone);
    EXPECT_EQ(answered(), 0u);
    EXPECT_EQ(state(), static_cast<u32>(CTRLMOD_MBOX_ANSWERED));
    EXPECT_EQ(dwordAt("/_CORE/21", "_OS_cmd"), kOsCmdShutdown);

    // Outside the mailbox a privileged OS has no say: the same block as a
    // virtualized caller's request with its key is refused.
    putDword("/_CORE/21", "_OS_cmd", 0);
    SvcContext direct;
    direct.callerKey = kKeyOs1;
    Block b = shutdownOf("GPOS");
    SvcBlock view2{b.bytes.data(), 272, 272};
    ASSERT_TRUE(svcExecute(&direct, &view2));
    EXPECT_EQ(b.result(), 60u);
    EXPECT_EQ(dwordAt("/_CORE/21", "_OS_cmd"), 0u);

    // Lists that do not let the poster see the target: the dispatcher's
    // refusal, and the target's command stays.
    putDword("/_CORE/21", "_OS_cmd", 0);
    putDword("/SYSTEM", "security_level", 2);
    permReset();
    ASSERT_EQ(permInit(), 0u) << serialText();
    post(CTRLMOD_MBOX_POSTED, shutdownOf("GPOS"));
    EXPECT_EQ(svcMailboxServe(&view, kMailbox, kKeyOs1), kSvcMailboxDone);
    EXPECT_EQ(answered(), 1u);
    EXPECT_EQ(dwordAt("/_CORE/21", "_OS_cmd"), 0u);
}

// A block the mailbox must not carry: answered -1, nothing carried out.
TEST_F(SvcMailboxTest, MalformedBlocksAreAnsweredRefused) {
    const struct {
        const char* what;
        u32 code;
        u32 size;
    } cases[] = {
        {"a code the module does itself", SVC_REQ_OS_STATUS, 276},
        {"a code beyond the OS-control ones", SVC_REQ_SET_BOOTLINE, 272},
        {"larger than the mailbox", SVC_REQ_OS_SHUTDOWN, CTRLMOD_MBOX_BLOCK + 1},
        {"shorter than its head", SVC_REQ_OS_SHUTDOWN, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Block b(c.code, 272);
        b.put(0, c.size);
        b.putText(16, "GPOS");
        post(CTRLMOD_MBOX_POSTED, b);
        EXPECT_EQ(svcMailboxServe(&view, kMailbox, kKeyOs1), kSvcMailboxRefused);
        EXPECT_EQ(answered(), static_cast<u64>(CTRLMOD_REFUSED));
        EXPECT_EQ(state(), static_cast<u32>(CTRLMOD_MBOX_ANSWERED));
        EXPECT_EQ(dwordAt("/_CORE/21", "_OS_cmd"), 0u);
    }
    // A wrong size of an OS-control code is the dispatcher's to answer.
    Block shortBlock(SVC_REQ_OS_SHUTDOWN, 270);
    shortBlock.putText(16, "GPOS");
    post(CTRLMOD_MBOX_POSTED, shortBlock);
    EXPECT_EQ(svcMailboxServe(&view, kMailbox, kKeyOs1), kSvcMailboxDone);
    EXPECT_EQ(answered(), 1u);
}

// Only a posted block is taken: one the module withdrew (free again), one it
// is still filling, or an answered one never runs; nor does a mailbox that
// leaves the OS's memory.
TEST_F(SvcMailboxTest, BlocksNotPostedAreNotRun) {
    const u32 states[] = {CTRLMOD_MBOX_FREE, CTRLMOD_MBOX_FILLING, CTRLMOD_MBOX_TAKEN, CTRLMOD_MBOX_ANSWERED};
    for (u32 s : states) {
        SCOPED_TRACE(s);
        post(s, shutdownOf("GPOS"));
        EXPECT_EQ(svcMailboxServe(&view, kMailbox, kKeyOs1), kSvcMailboxEmpty);
        EXPECT_EQ(answered(), kUntouched);
        EXPECT_EQ(state(), s);
        EXPECT_EQ(dwordAt("/_CORE/21", "_OS_cmd"), 0u);
    }
    const u64 edge = kGuestRam + kGuestRamSize - 16;
    const u32 posted = CTRLMOD_MBOX_POSTED;
    sim().writeBytes(edge, &posted, 4);
    EXPECT_EQ(svcMailboxServe(&view, edge, kKeyOs1), kSvcMailboxEmpty);
    u32 seen = 0;
    sim().readBytes(edge, &seen, 4);
    EXPECT_EQ(seen, posted);
}

// The system actions of the privileged RTOS through its mailbox: checked
// against its own lists at security level 1, answered in the mailbox, and
// started only by the scan, after the answer.
class SvcSystemActionTest : public SvcMailboxTest {
protected:
    static constexpr u64 kRtosRam = kGuestRam + kGuestRamSize;
    static constexpr u64 kRtosMailbox = kRtosRam + 0x1000;
    void SetUp() override {
        SvcMailboxTest::SetUp();
        putDword("/_CORE/20", "_OS_cmd", 0);
        osSetStatus(kKeyOs1, kOsStatusRunning);
        osSetStatus(kKeyOs2, kOsStatusRunning);
        putDword("/SYSTEM", "all_os_halted_action", 0);
    }
    void TearDown() override {
        ctrlModReset();
        SvcMailboxTest::TearDown();
    }
    // The RTOS's shutdown and boot lists (OS numbers).
    void giveLists(const std::vector<u8>& shutdown, const std::vector<u8>& boot) {
        putDword("/SYSTEM", "security_level", 1);
        ASSERT_NE(regWriteBinary("/OS/1", "OS_shutdown_permission", shutdown.data(), static_cast<u32>(shutdown.size())),
                  -1);
        ASSERT_NE(regWriteBinary("/OS/1", "OS_boot_permission", boot.data(), static_cast<u32>(boot.size())), -1);
        permReset();
        ASSERT_EQ(permInit(), 0u) << serialText();
    }
    // Both OSes' commands: 1 each once the action ran.
    static std::vector<u32> commands() { return {dwordAt("/_CORE/20", "_OS_cmd"), dwordAt("/_CORE/21", "_OS_cmd")}; }
    const std::vector<u32> kNoCommands{0, 0};
    const std::vector<u32> kShutdownOfBoth{kOsCmdShutdown, kOsCmdShutdown};
};

TEST_F(SvcSystemActionTest, ServedActionsAreAnsweredBeforeTheyStart) {
    const struct {
        const char* what;
        std::vector<u8> shutdown, boot;
        u32 code, size;
        u32 served;
        u64 result;
        u32 halted;  // /SYSTEM all_os_halted_action afterwards
    } cases[] = {
        {"302 permitted", {2}, {1}, SVC_REQ_SYSTEM_ACTION, 16, kSvcMailboxSystemAction, 0, 0},
        {"303 permitted", {2}, {2}, SVC_REQ_ALL_HALTED, 16, kSvcMailboxSystemAction, 0, 1},
        {"302 without every other OS to shut down", {1}, {2}, SVC_REQ_SYSTEM_ACTION, 16, kSvcMailboxDone, 2, 0},
        {"303 without every other OS to boot", {2}, {1}, SVC_REQ_ALL_HALTED, 16, kSvcMailboxDone, 2, 0},
        {"302 of 20 bytes", {2}, {2}, SVC_REQ_SYSTEM_ACTION, 20, kSvcMailboxDone, 3, 0},
        {"303 of 24 bytes", {2}, {2}, SVC_REQ_ALL_HALTED, 24, kSvcMailboxDone, 3, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        giveLists(c.shutdown, c.boot);
        putDword("/SYSTEM", "all_os_halted_action", 0);
        post(CTRLMOD_MBOX_POSTED, Block(c.code, c.size));
        EXPECT_EQ(svcMailboxServe(&view, kMailbox, kKeyOs1), c.served);
        EXPECT_EQ(answered(), c.result);
        EXPECT_EQ(state(), static_cast<u32>(CTRLMOD_MBOX_ANSWERED));
        EXPECT_EQ(dwordAt("/SYSTEM", "all_os_halted_action"), c.halted);
        EXPECT_EQ(commands(), kNoCommands);
    }
}

TEST_F(SvcSystemActionTest, ScanStartsAPermittedActionOnceItsPosterHasTheAnswer) {
    memSetMap(makeList({{0, 0x100000, kMemTypeHypervisor},
                        {kGuestRam, kGuestRamSize, kKeyOs2},
                        {kRtosRam, 0x100000, kKeyOs1},
                        {kRamTop, kMemTailSize, kMemTypeUnlisted}}));
    ctrlModSetMailbox(kKeyOs1, kRtosMailbox);
    const u32 posted = CTRLMOD_MBOX_POSTED;
    const Block b(SVC_REQ_SYSTEM_ACTION, 16);
    sim().writeBytes(kRtosMailbox + CTRLMOD_MBOX_STATE_AT, &posted, 4);
    sim().writeBytes(kRtosMailbox + CTRLMOD_MBOX_BLOCK_AT, b.bytes.data(), 16);

    svcMailboxScan();
    u32 seen = 0;
    sim().readBytes(kRtosMailbox + CTRLMOD_MBOX_STATE_AT, &seen, 4);
    EXPECT_EQ(seen, static_cast<u32>(CTRLMOD_MBOX_ANSWERED));
    EXPECT_EQ(resultAt(kRtosMailbox + CTRLMOD_MBOX_BLOCK_AT), 0u);
    EXPECT_EQ(commands(), kShutdownOfBoth);

    // The answered request is not taken again: the next scan starts nothing.
    putDword("/_CORE/20", "_OS_cmd", 0);
    putDword("/_CORE/21", "_OS_cmd", 0);
    svcMailboxScan();
    EXPECT_EQ(commands(), kNoCommands);
}

// A virtualized caller has no mailbox to answer first: its request starts
// the action at once.
TEST_F(SvcSystemActionTest, AVirtualizedCallersActionStartsAtOnce) {
    Block b(SVC_REQ_SYSTEM_ACTION, 16);
    EXPECT_EQ(run(b), 0u);
    EXPECT_EQ(commands(), kShutdownOfBoth);
    EXPECT_EQ(context.systemActionDue, 0u);
}

}  // namespace
