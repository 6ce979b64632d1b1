// The control module's service library run on the host against a registry
// copy made by the hypervisor's own registry, with a shared-memory
// partition list and an events area in it.
#include "images/ctrlmod/ctrlmod_lib.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "config/registry.h"
#include "images/ctrlmod/ctrlmod_abi.h"
#include "services/events.h"
#include "services/shm.h"

namespace {

constexpr u32 kOwnCpu = 3;
constexpr u32 kOtherCpu = 5;
constexpr u32 kCopySize = 64 * 1024;
constexpr u32 kBootlineSize = 200;
constexpr u32 kEvents = 4;
constexpr u32 kOses = 2;  // /OS/1 (own) and /OS/2
constexpr u32 kAreaSize = kEvents * (sizeof(EventRecord) + kOses * sizeof(EventOsEntry));
constexpr u32 kUntouched = 0xAAAAAAAAu;

u32 addr(const void* p) { return static_cast<u32>(reinterpret_cast<uintptr_t>(p)); }

class CtrlModLibTest : public ::testing::Test {
protected:
    void SetUp() override {
        regRelease();
        ctrlmod_forget();
        ASSERT_TRUE(regCreate());
        regWriteString("/OS/1", "name", "RTOS A", 7);
        regWriteString("/OS/2", "name", "VM B", 5);
        std::string line(kBootlineSize - 1, ' ');
        line.replace(0, 9, "com=0x3F8");
        regWriteString("/OS/1/RUNTIME/0", "bootline", line.c_str(), kBootlineSize);
        regWriteString("/OS/2/RUNTIME/0", "bootline", "vm", 3);
        regWriteDword("/_CORE/03", "_OS_ID", 1);
        regWriteDword("/_CORE/03", "_OS_status", 2);
        regWriteDword("/_CORE/03", "_OS_cmd", 3);
        regWriteDword("/_CORE/05", "_OS_ID", 2);
        regWriteDword("/_CORE/05", "_OS_status", 1);
        regWriteQword("/_CORE/03", "_watchdog", 0xFFFFFFFFull);
        // OS number and key pairs; the own query list names only itself.
        const u8 ids[] = {1, kOwnCpu, 2, kOtherCpu};
        regWriteBinary("/SYSTEM", "_IDs", ids, sizeof(ids));
        const u8 query[] = {kOwnCpu, 0xFF};
        regWriteBinary("/_CORE/03", "_query_perm", query, sizeof(query));
        regWriteString("/SHM/0", "name", "shared A", 9);
        regWriteDword("/SHM/0", "_lock", kShmLockFree);
        regWriteString("/SHM/1", "name", "other B", 8);
        regWriteDword("/SHM/1", "_lock", kShmLockFree);
        const std::vector<u8> list(2 * sizeof(ShmListEntry), 0);
        regWriteBinary("/_CORE/03", "_SHM_list", list.data(), static_cast<u32>(list.size()));
        regWriteDword("/EVENTS", "_events_status", kEvtStatusReady);
        regWriteDword("/EVENTS", "_lock", 0xFFFFFFFFu);
        const std::vector<u8> area(kAreaSize, 0);
        regWriteBinary("/EVENTS", "_events_memory_area", area.data(), kAreaSize);
        // OS 2 is virtualized on kOtherCpu.
        regWriteDword("/EVENTS", "_doorbell_vector", kEvtServiceVector);
        const u8 doorbell[kOses] = {kEvtDoorbellNone, kOtherCpu};
        regWriteBinary("/EVENTS", "_doorbell_cpus", doorbell, kOses);

        copy_.assign(kCopySize, 0);
        ASSERT_TRUE(regCopyTo(copy_.data(), kCopySize));
        ASSERT_TRUE(regAttachShared(copy_.data(), kCopySize));
        // The own OS's permission lists give it partition 0 only.
        ShmListEntry entries[2]{};
        entries[0].nameAddress = addr(regGetValueData("/SHM/0", "name"));
        entries[0].base = 0x4000000;
        entries[0].size = 0x10000;
        entries[0].lockAddress = addr(regGetValueData("/SHM/0", "_lock"));
        entries[0].access = kShmAccessRead | kShmAccessWrite;
        entries[1].nameAddress = addr(regGetValueData("/SHM/1", "name"));
        entries[1].base = 0x5000000;
        entries[1].size = 0x2000;
        entries[1].lockAddress = addr(regGetValueData("/SHM/1", "_lock"));
        entries[1].number = 1;
        std::memcpy(regGetValueData("/_CORE/03", "_SHM_list"), entries, sizeof(entries));
        ASSERT_EQ(call(CTRLMOD_CMD_ATTACH, kOwnCpu, addr(copy_.data()), kCopySize), 0u);
    }
    void TearDown() override {
        regRelease();
        ctrlmod_forget();
        sent.clear();
    }

    static u32 call(u32 command, u32 a1 = 0, u32 a2 = 0, u32 a3 = 0) { return ctrlmod_command(command, a1, a2, a3); }

    // A request block of size bytes, its result preset to a marker.
    struct Block {
        std::vector<u8> bytes;
        Block(u32 code, u32 size) : bytes(size < 16 ? 16 : size, 0) {
            put(0, size);
            put(4, code);
            put(8, kUntouched);
            put(12, kUntouched);
        }
        void put(u32 at, u32 v) { std::memcpy(bytes.data() + at, &v, 4); }
        u32 get(u32 at) const {
            u32 v;
            std::memcpy(&v, bytes.data() + at, 4);
            return v;
        }
        void text(u32 at, const std::string& s) { std::memcpy(bytes.data() + at, s.c_str(), s.size() + 1); }
        std::string textAt(u32 at) const { return std::string(reinterpret_cast<const char*>(bytes.data() + at)); }
        u32 result() const { return get(8); }
    };
    static u32 run(Block* b) { return call(b->get(4), addr(b->bytes.data())); }

    u32 dword(const char* path, const char* key) {
        u32 v = 0xDEAD;
        regReadDword(path, key, &v);
        return v;
    }

    u8* area() { return static_cast<u8*>(regGetValueData("/EVENTS", "_events_memory_area")); }
    EventOsEntry* eventEntry(u32 k, u32 i) {
        return reinterpret_cast<EventOsEntry*>(area() + kEvents * sizeof(EventRecord) +
                                               (k * kOses + i) * sizeof(EventOsEntry));
    }

    u32 openEvent(const std::string& name, u32 mode, u32* id) {
        Block b(SVC_REQ_EVENT_OPEN, 280);
        b.text(16, name);
        b.put(272, mode);
        run(&b);
        *id = b.get(276);
        return b.result();
    }

    // An event at record k with the given opens of the own OS (entry 0)
    // and of OS 2 (entry 1); the user count is their sum.
    void placeEvent(u32 k, const char* name, u32 own, u32 other) {
        std::memcpy(area() + k * sizeof(EventRecord), name, std::strlen(name) + 1);
        reinterpret_cast<EventRecord*>(area() + k * sizeof(EventRecord))->userCount = own + other;
        eventEntry(k, 0)->openCount = own;
        eventEntry(k, 1)->openCount = other;
    }
    u32 lockWord() { return *static_cast<u32*>(regGetValueData("/EVENTS", "_lock")); }

    struct Ipi {
        u32 apic;
        u32 vector;
        bool operator==(const Ipi& o) const { return apic == o.apic && vector == o.vector; }
    };
    static std::vector<Ipi> sent;
    static void sink(uint32_t apic, uint32_t vector) { sent.push_back({apic, vector}); }

    std::vector<u8> copy_;
};
std::vector<CtrlModLibTest::Ipi> CtrlModLibTest::sent;

TEST_F(CtrlModLibTest, InitialisationCommandsAnswerTheirState) {
    u32 identity[6] = {};
    EXPECT_EQ(call(CTRLMOD_CMD_IDENTIFY, addr(identity)), 0u);
    const u32 expected[6] = {CTRLMOD_IDENTITY, CTRLMOD_BUILD, 0, kOwnCpu, addr(copy_.data()), kCopySize};
    for (u32 i = 0; i < 6; ++i) EXPECT_EQ(identity[i], expected[i]) << i;
    EXPECT_EQ(call(CTRLMOD_CMD_BUILD), 26202u);
    EXPECT_EQ(call(CTRLMOD_CMD_IDENTIFY, 0), CTRLMOD_REFUSED);
}

// Outside the accepted groups, and the accepted codes the module leaves to
// the hypervisor: -1, and the block keeps what the guest wrote.
TEST_F(CtrlModLibTest, RefusedCommandsLeaveTheBlockUntouched) {
    const u32 refused[] = {0x0A000000u | SVC_REQ_VERSION,
                           1900,
                           0x00FFFFFFu,
                           SVC_REQ_SYSTEM_ACTION,
                           SVC_REQ_ALL_HALTED,
                           SVC_REQ_TRACE_PARTITION,
                           SVC_REQ_HIGHEST_OS,
                           SVC_REQ_OS_SHUTDOWN,
                           SVC_REQ_OS_HALT,
                           SVC_REQ_OS_BOOT,
                           SVC_REQ_OS_RESET,
                           SVC_REQ_WATCHDOG_OF,
                           SVC_REQ_SET_WATCHDOG,
                           SVC_REQ_TIME_MASTER,
                           SVC_REQ_TIME_WRITE,
                           1500};
    for (u32 code : refused) {
        Block b(code, 1812);
        EXPECT_EQ(call(code, addr(b.bytes.data())), CTRLMOD_REFUSED) << code;
        EXPECT_EQ(b.result(), kUntouched) << code;
    }
    Block v(SVC_REQ_VERSION, 40);
    v.put(16, 24);
    EXPECT_EQ(call(SVC_REQ_VERSION, 0), CTRLMOD_REFUSED);
    ctrlmod_forget();
    EXPECT_EQ(run(&v), CTRLMOD_REFUSED);  // no registry copy attached
    EXPECT_EQ(v.result(), kUntouched);
}

TEST_F(CtrlModLibTest, WrongSizeAnswersPerCode) {
    struct Case {
        u32 code;
        u32 size;
        u32 result;
    };
    const Case cases[] = {
        {SVC_REQ_VERSION, 36, 1},          {SVC_REQ_BOOTED, 24, 1},          {SVC_REQ_OWN_ID, 16, 1},
        {SVC_REQ_OS_NAME, 280, 1},         {SVC_REQ_OS_STATUS, 272, 1},      {SVC_REQ_SET_BOOTLINE, 1811, 1},
        {SVC_REQ_GET_BOOTLINE, 426, 1},    {SVC_REQ_PARTITION_COUNT, 20, 0}, {SVC_REQ_PARTITION_INFO, 280, 0},
        {SVC_REQ_PARTITION_LOCK, 16, 1},   {SVC_REQ_EVENT_OPEN, 276, 7},     {SVC_REQ_EVENT_SIGNAL, 20, 1},
        {SVC_REQ_PARTITION_UNLOCK, 24, 1}, {SVC_REQ_OWN_STATE, 16, 1},       {SVC_REQ_EVENT_READ, 20, 1},
        {SVC_REQ_EVENT_CLOSE, 24, 1},
    };
    for (const Case& c : cases) {
        Block b(c.code, c.size);
        b.put(16, 1);
        EXPECT_EQ(run(&b), c.result) << c.code;
        EXPECT_EQ(b.result(), c.result) << c.code;
        EXPECT_EQ(b.get(12), 0u) << c.code;
    }
    EXPECT_EQ(dword("/_CORE/03", "_OS_status"), 2u);  // the wrong-size reports changed nothing
}

TEST_F(CtrlModLibTest, QueriesReadTheCopyInPlace) {
    Block version(SVC_REQ_VERSION, 40);
    version.put(16, 24);
    EXPECT_EQ(run(&version), 0u);
    const u32 fields[] = {5, 3, 1, 26202, 1};
    for (u32 i = 0; i < 5; ++i) EXPECT_EQ(version.get(20 + 4 * i), fields[i]) << i;
    Block badVersion(SVC_REQ_VERSION, 40);
    badVersion.put(16, 20);
    EXPECT_EQ(run(&badVersion), 1u);
    EXPECT_EQ(badVersion.get(20), 0u);

    Block id(SVC_REQ_OWN_ID, 20);
    EXPECT_EQ(run(&id), 0u);
    EXPECT_EQ(id.get(16), 1u);

    struct Name {
        u32 os;
        u32 result;
        const char* name;
    };
    for (const Name& n : {Name{1, 0, "RTOS A"}, Name{2, 0, "VM B"}, Name{7, 1, ""}, Name{100, 1, ""}}) {
        Block b(SVC_REQ_OS_NAME, 276);
        b.put(16, n.os);
        EXPECT_EQ(run(&b), n.result) << n.os;
        EXPECT_EQ(b.textAt(20), n.name) << n.os;
    }

    struct Status {
        const char* target;
        u32 result;
        u32 status;
    };
    // Another OS's status is the hypervisor's to answer.
    for (const Status& s :
         {Status{"", 0, 2}, Status{"RTOS A", 0, 2}, Status{"VM B", 1, 0}, Status{"nobody", 1, 0}, Status{"VM", 1, 0}}) {
        Block b(SVC_REQ_OS_STATUS, 276);
        b.put(272, 0x55);
        b.text(16, s.target);
        EXPECT_EQ(run(&b), s.result) << s.target;
        EXPECT_EQ(b.get(272), s.status) << s.target;
    }
}

// The boot report writes the own keys; the hypervisor's registry reads the
// new status from the same copy.
TEST_F(CtrlModLibTest, BootReportWritesTheOwnStatus) {
    Block wrongValue(SVC_REQ_BOOTED, 20);
    wrongValue.put(16, 2);
    EXPECT_EQ(run(&wrongValue), 1u);
    EXPECT_EQ(dword("/_CORE/03", "_OS_status"), 2u);

    Block booted(SVC_REQ_BOOTED, 20);
    booted.put(16, 1);
    EXPECT_EQ(run(&booted), 0u);
    EXPECT_EQ(dword("/_CORE/03", "_OS_status"), 1u);
    EXPECT_EQ(dword("/_CORE/03", "_OS_cmd"), 0u);
    EXPECT_EQ(dword("/_CORE/05", "_OS_status"), 1u);
    EXPECT_EQ(run(&booted), 1u);  // no longer booting
}

TEST_F(CtrlModLibTest, BootlineRoundTripInPlace) {
    Block set(SVC_REQ_SET_BOOTLINE, 276 + SVC_BOOTLINE_ROOM);
    set.text(276, "quiet=1 x2");
    EXPECT_EQ(run(&set), 0u);
    const char* value = static_cast<const char*>(regGetValueData("/OS/1/RUNTIME/0", "bootline"));
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(regGetValueSize("/OS/1/RUNTIME/0", "bootline"), kBootlineSize);  // rewritten in place
    EXPECT_EQ(std::string(value, 10), "quiet=1 x2");
    for (u32 i = 10; i + 1 < kBootlineSize; ++i) ASSERT_EQ(value[i], ' ') << i;
    EXPECT_EQ(value[kBootlineSize - 1], 0);

    Block get(SVC_REQ_GET_BOOTLINE, 276 + SVC_BOOTLINE_ROOM);
    EXPECT_EQ(run(&get), 0u);
    EXPECT_EQ(get.textAt(276), "quiet=1 x2");
    Block other(SVC_REQ_GET_BOOTLINE, 276 + SVC_BOOTLINE_ROOM);
    other.text(16, "VM B");
    EXPECT_EQ(run(&other), 0u);
    EXPECT_EQ(other.textAt(276), "vm");

    // The short block cuts the text at its room; the cut's last character
    // becomes a blank.
    Block cut(SVC_REQ_SET_BOOTLINE, 276 + SVC_BOOTLINE_ROOM_SHORT);
    const std::string longText(170, 'k');
    std::memcpy(cut.bytes.data() + 276, longText.data(), SVC_BOOTLINE_ROOM_SHORT);
    EXPECT_EQ(run(&cut), 0u);
    EXPECT_EQ(run(&get), 0u);
    EXPECT_EQ(get.textAt(276), std::string(SVC_BOOTLINE_ROOM_SHORT - 1, 'k'));
}

TEST_F(CtrlModLibTest, BootlineRefusals) {
    struct Case {
        const char* target;
        u32 runtime;
        u32 length;
        u32 result;
    };
    const Case cases[] = {
        {"", 0, 400, 3},     // longer than the stored value
        {"VM B", 0, 1, 60},  // another OS's bootline is the hypervisor's to change
        {"nobody", 0, 1, 1},
        {"", 5, 1, 2},  // no such runtime
    };
    const std::string before(static_cast<const char*>(regGetValueData("/OS/1/RUNTIME/0", "bootline")));
    for (const Case& c : cases) {
        Block b(SVC_REQ_SET_BOOTLINE, 276 + SVC_BOOTLINE_ROOM);
        b.text(16, c.target);
        b.put(272, c.runtime);
        b.text(276, std::string(c.length, 'z'));
        EXPECT_EQ(run(&b), c.result) << c.target << c.runtime;
    }
    EXPECT_EQ(std::string(static_cast<const char*>(regGetValueData("/OS/1/RUNTIME/0", "bootline"))), before);
    EXPECT_EQ(std::string(static_cast<const char*>(regGetValueData("/OS/2/RUNTIME/0", "bootline"))), "vm");
}

// A stored bootline longer than the block's room is not cut into it.
TEST_F(CtrlModLibTest, BootlineLongerThanTheBufferAnswersTooLong) {
    regRelease();
    ctrlmod_forget();
    ASSERT_TRUE(regCreate());
    regWriteDword("/_CORE/03", "_OS_ID", 1);
    regWriteString("/OS/1", "name", "RTOS A", 7);
    const std::string line(SVC_BOOTLINE_ROOM + 10, 'b');
    regWriteString("/OS/1/RUNTIME/0", "bootline", line.c_str(), static_cast<u32>(line.size() + 1));
    std::vector<u8> copy(kCopySize, 0);
    ASSERT_TRUE(regCopyTo(copy.data(), kCopySize));
    ASSERT_EQ(call(CTRLMOD_CMD_ATTACH, kOwnCpu, addr(copy.data()), kCopySize), 0u);
    Block get(SVC_REQ_GET_BOOTLINE, 276 + SVC_BOOTLINE_ROOM);
    EXPECT_EQ(run(&get), 6u);
    EXPECT_EQ(get.get(276), 0u);
}

TEST_F(CtrlModLibTest, PartitionsThePermissionListsGive) {
    Block count(SVC_REQ_PARTITION_COUNT, 16);
    EXPECT_EQ(run(&count), 2u);

    Block info(SVC_REQ_PARTITION_INFO, 284);
    info.put(16, 0);
    EXPECT_EQ(run(&info), 0x4000000u);
    EXPECT_EQ(info.get(20), 0x10000u);
    EXPECT_EQ(info.get(24), 0u);
    EXPECT_EQ(info.textAt(28), "shared A");

    // Partition 1 is listed without access: nothing of it is answered.
    Block denied(SVC_REQ_PARTITION_INFO, 284);
    std::memset(denied.bytes.data() + 20, 0x77, 264);
    denied.put(16, 1);
    EXPECT_EQ(run(&denied), 0u);
    EXPECT_EQ(denied.get(20), 0u);
    EXPECT_EQ(denied.textAt(28), "");

    volatile u32* lock0 = static_cast<volatile u32*>(regGetValueData("/SHM/0", "_lock"));
    volatile u32* lock1 = static_cast<volatile u32*>(regGetValueData("/SHM/1", "_lock"));
    struct Step {
        u32 code;
        u32 index;
        u32 lockBefore;
        u32 result;
        u32 lockAfter;
    };
    const Step steps[] = {
        {SVC_REQ_PARTITION_LOCK, 0, kShmLockFree, 0, kOwnCpu},
        {SVC_REQ_PARTITION_LOCK, 0, kOwnCpu, 3, kOwnCpu},
        {SVC_REQ_PARTITION_LOCK, 0, kOtherCpu, 3, kOtherCpu},
        {SVC_REQ_PARTITION_LOCK, 1, kShmLockFree, 60, kShmLockFree},
        {SVC_REQ_PARTITION_LOCK, 2, kShmLockFree, 1, kShmLockFree},
        {SVC_REQ_PARTITION_UNLOCK, 0, kOwnCpu, 0, kShmLockFree},
        {SVC_REQ_PARTITION_UNLOCK, 0, kShmLockFree, 3, kShmLockFree},
        {SVC_REQ_PARTITION_UNLOCK, 0, kOtherCpu, 2, kOtherCpu},
        {SVC_REQ_PARTITION_UNLOCK, 1, kOwnCpu, 60, kOwnCpu},
        {SVC_REQ_PARTITION_UNLOCK, 2, kShmLockFree, 1, kShmLockFree},
    };
    for (const Step& s : steps) {
        *lock0 = s.index == 0 ? s.lockBefore : kShmLockFree;
        *lock1 = s.index != 0 ? s.lockBefore : kShmLockFree;
        Block b(s.code, 20);
        b.put(16, s.index);
        EXPECT_EQ(run(&b), s.result) << s.code << " " << s.index << " " << s.lockBefore;
        EXPECT_EQ(s.index == 0 ? *lock0 : *lock1, s.lockAfter) << s.code << " " << s.index;
        EXPECT_EQ(s.index == 0 ? *lock1 : *lock0, kShmLockFree) << s.code << " " << s.index;
    }
}

// The list's addresses are guest-writable and not followed: the partition's
// name and lock word are found under its /SHM/n. An entry without a place
// names no partition.
TEST_F(CtrlModLibTest, ListAddressesAreNotFollowed) {
    u32 outside[2] = {kShmLockFree, 0x6F6F6F6F};
    ShmListEntry* list = static_cast<ShmListEntry*>(regGetValueData("/_CORE/03", "_SHM_list"));
    list[0].nameAddress = addr(&outside[1]);
    list[0].lockAddress = addr(&outside[0]);
    Block lock(SVC_REQ_PARTITION_LOCK, 20);
    EXPECT_EQ(run(&lock), 0u);
    EXPECT_EQ(outside[0], kShmLockFree);
    EXPECT_EQ(*static_cast<u32*>(regGetValueData("/SHM/0", "_lock")), kOwnCpu);
    Block info(SVC_REQ_PARTITION_INFO, 284);
    EXPECT_EQ(run(&info), 0x4000000u);
    EXPECT_EQ(info.textAt(28), "shared A");

    list[0].base = 0;
    Block unplaced(SVC_REQ_PARTITION_INFO, 284);
    EXPECT_EQ(run(&unplaced), 0u);
    EXPECT_EQ(unplaced.textAt(28), "");
    EXPECT_EQ(run(&lock), 1u);
}

// The virtualized OS created "ping" through the hypervisor; the module
// opens it and its signal sets every OS's pending flag.
TEST_F(CtrlModLibTest, EventsOpenAndSignal) {
    std::memcpy(area(), "ping", 5);
    reinterpret_cast<EventRecord*>(area())->userCount = 1;
    eventEntry(0, 1)->openCount = 1;
    struct Open {
        const char* name;
        u32 mode;
        u32 result;
    };
    for (const Open& o : {Open{"pong", kEvtModeOpen, kEvtNoSuchEvent}, Open{"pin", kEvtModeOpen, kEvtNoSuchEvent},
                          Open{"", kEvtModeOpen, kEvtBadName}, Open{"ping", 5, kEvtBadMode}}) {
        u32 id = 99;
        EXPECT_EQ(openEvent(o.name, o.mode, &id), o.result) << o.name << " " << o.mode;
        EXPECT_EQ(id, 0u) << o.name;
    }
    u32 id = 0;
    EXPECT_EQ(openEvent("ping", kEvtModeOpen, &id), kEvtOpened);
    EXPECT_EQ(id, kEvents);
    EXPECT_EQ(openEvent("ping", kEvtModeCreate, &id), kEvtOpened);
    const EventRecord* record = reinterpret_cast<const EventRecord*>(area());
    EXPECT_EQ(record->userCount, 3u);
    EXPECT_EQ(eventEntry(0, 0)->openCount, 2u);
    EXPECT_EQ(*static_cast<u32*>(regGetValueData("/EVENTS", "_lock")), 0xFFFFFFFFu);  // released

    Block signal(SVC_REQ_EVENT_SIGNAL, 24);
    signal.put(16, id);
    signal.put(20, 1);
    EXPECT_EQ(run(&signal), 0u);
    EXPECT_EQ(eventEntry(0, 0)->pending, 1u);
    EXPECT_EQ(eventEntry(0, 1)->pending, 1u);
    for (u32 k = 1; k < kEvents; ++k) EXPECT_EQ(eventEntry(k, 1)->pending, 0u) << k;

    signal.put(20, 0);  // acknowledges the own flag only
    EXPECT_EQ(run(&signal), 0u);
    EXPECT_EQ(eventEntry(0, 0)->pending, 0u);
    EXPECT_EQ(eventEntry(0, 1)->pending, 1u);
    signal.put(20, 2);
    EXPECT_EQ(run(&signal), 2u);
}

// Only events the own OS holds open: one it never opened, an id outside the
// area and an area that is not ready answer "no such event".
TEST_F(CtrlModLibTest, EventsTheOsMayNotSignal) {
    std::memcpy(area() + sizeof(EventRecord), "theirs", 7);
    reinterpret_cast<EventRecord*>(area() + sizeof(EventRecord))->userCount = 1;
    eventEntry(1, 1)->openCount = 1;
    u32 ids[] = {kEvents + 1, kEvents - 1, 2 * kEvents, 0};
    for (u32 id : ids) {
        Block signal(SVC_REQ_EVENT_SIGNAL, 24);
        signal.put(16, id);
        signal.put(20, 1);
        EXPECT_EQ(run(&signal), 1u) << id;
    }
    for (u32 i = 0; i < kOses; ++i) EXPECT_EQ(eventEntry(1, i)->pending, 0u) << i;

    u32 id = 0;
    regWriteDword("/EVENTS", "_events_status", kEvtStatusSetUp);
    EXPECT_EQ(openEvent("theirs", kEvtModeOpen, &id), kEvtUnavailable);
    regWriteDword("/EVENTS", "_events_status", kEvtStatusReady);
    *static_cast<u32*>(regGetValueData("/EVENTS", "_lock")) = (10u << 16) | kOtherCpu;  // held elsewhere
    EXPECT_EQ(openEvent("theirs", kEvtModeOpen, &id), kEvtUnavailable);
    EXPECT_EQ(eventEntry(1, 0)->openCount, 0u);
}

// Another OS's status is answered when the own query list names its key;
// the key comes from the OS numbers' pairs in /SYSTEM `_IDs`.
TEST_F(CtrlModLibTest, OtherStatusThroughTheQueryList) {
    u8* query = static_cast<u8*>(regGetValueData("/_CORE/03", "_query_perm"));
    u8* ids = static_cast<u8*>(regGetValueData("/SYSTEM", "_IDs"));
    ASSERT_NE(query, nullptr);
    ASSERT_NE(ids, nullptr);
    struct Case {
        u8 queried;       // the list's second key
        u8 pairedNumber;  // the OS number paired with key 5
        u32 result;
        u32 status;
    };
    const Case cases[] = {
        {kOtherCpu, 2, 0, 1},
        {0xFF, 2, 1, 0},       // not in the query list
        {kOtherCpu, 9, 1, 0},  // the pairs give OS 2 no key
    };
    for (const Case& c : cases) {
        query[1] = c.queried;
        ids[2] = c.pairedNumber;
        Block b(SVC_REQ_OS_STATUS, 276);
        b.put(272, 0x55);
        b.text(16, "VM B");
        EXPECT_EQ(run(&b), c.result) << unsigned(c.queried) << " " << unsigned(c.pairedNumber);
        EXPECT_EQ(b.get(272), c.status) << unsigned(c.queried) << " " << unsigned(c.pairedNumber);
    }
}

TEST_F(CtrlModLibTest, PollCommandAnswersShutdownAndReboot) {
    const u32 answers[][2] = {{1, 1}, {4, 2}, {0, 0}, {2, 0}, {3, 0}, {5, 0}};
    for (const auto& a : answers) {
        regWriteDword("/_CORE/03", "_OS_cmd", a[0]);
        Block b(SVC_REQ_POLL_COMMAND, 16);
        EXPECT_EQ(run(&b), a[1]) << a[0];
        EXPECT_EQ(b.result(), a[1]) << a[0];
    }
}

TEST_F(CtrlModLibTest, OwnStateMovesTheOwnStatus) {
    struct Case {
        u32 statusBefore;
        u32 state;
        u32 result;
        u32 statusAfter;
        u32 commandAfter;
    };
    const Case cases[] = {
        {2, 1, 0, 1, 0},                   // booted: a pending boot command is dropped
        {1, 1, 1, 1, 3},                   // booted twice
        {1, 2, 0, 4, 3}, {2, 3, 0, 4, 3},  // shutting down
        {4, 2, 1, 4, 3}, {5, 3, 1, 5, 3}, {1, 0, 1, 1, 3}, {1, 4, 1, 1, 3},
    };
    for (const Case& c : cases) {
        regWriteDword("/_CORE/03", "_OS_status", c.statusBefore);
        regWriteDword("/_CORE/03", "_OS_cmd", 3);
        Block b(SVC_REQ_OWN_STATE, 20);
        b.put(16, c.state);
        EXPECT_EQ(run(&b), c.result) << c.statusBefore << " " << c.state;
        EXPECT_EQ(dword("/_CORE/03", "_OS_status"), c.statusAfter) << c.statusBefore << " " << c.state;
        EXPECT_EQ(dword("/_CORE/03", "_OS_cmd"), c.commandAfter) << c.statusBefore << " " << c.state;
    }
    EXPECT_EQ(dword("/_CORE/05", "_OS_status"), 1u);
}

TEST_F(CtrlModLibTest, WatchdogTickCountsTheOwnCounter) {
    Block tick(SVC_REQ_WATCHDOG_TICK, 16);
    EXPECT_EQ(run(&tick), 0u);
    u64 counter = 0;
    regReadQword("/_CORE/03", "_watchdog", &counter);
    EXPECT_EQ(counter, 0x100000000ull);
    EXPECT_EQ(run(&tick), 0u);
    regReadQword("/_CORE/03", "_watchdog", &counter);
    EXPECT_EQ(counter, 0x100000001ull);

    // The other OS has a status but no counter (3); a CPU without an
    // `_OS_status` answers 2.
    ASSERT_EQ(call(CTRLMOD_CMD_ATTACH, kOtherCpu, addr(copy_.data()), kCopySize), 0u);
    EXPECT_EQ(run(&tick), 3u);
    ASSERT_EQ(call(CTRLMOD_CMD_ATTACH, 7, addr(copy_.data()), kCopySize), 0u);
    EXPECT_EQ(run(&tick), 2u);
    regReadQword("/_CORE/03", "_watchdog", &counter);
    EXPECT_EQ(counter, 0x100000001ull);
}

// Create mode makes the event in the first free record; a record with a
// name but no users counts as free and is cleared.
TEST_F(CtrlModLibTest, EventsCreatedByTheModule) {
    std::memcpy(area(), "stale", 6);
    std::memcpy(area() + sizeof(EventRecord), "used", 5);
    reinterpret_cast<EventRecord*>(area() + sizeof(EventRecord))->userCount = 1;
    eventEntry(1, 1)->openCount = 1;
    u32 id = 99;
    EXPECT_EQ(openEvent("stale", kEvtModeOpen, &id), kEvtNoSuchEvent);
    EXPECT_EQ(area()[0], 0);
    EXPECT_EQ(openEvent("pong", kEvtModeCreate, &id), kEvtCreated);
    EXPECT_EQ(id, kEvents);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(area())), "pong");
    u32 again = 0;
    EXPECT_EQ(openEvent("pong", kEvtModeCreate, &again), kEvtOpened);
    EXPECT_EQ(again, id);
    EXPECT_EQ(openEvent("pong", kEvtModeOpen, &again), kEvtOpened);
    EXPECT_EQ(again, id);
    EXPECT_EQ(reinterpret_cast<const EventRecord*>(area())->userCount, 3u);
    EXPECT_EQ(eventEntry(0, 0)->openCount, 3u);
    EXPECT_EQ(eventEntry(0, 1)->openCount, 0u);
    EXPECT_EQ(*static_cast<u32*>(regGetValueData("/EVENTS", "_lock")), 0xFFFFFFFFu);

    EXPECT_EQ(openEvent("third", kEvtModeCreate, &id), kEvtCreated);
    EXPECT_EQ(id, kEvents + 2);
    EXPECT_EQ(openEvent("fourth", kEvtModeCreate, &id), kEvtCreated);
    EXPECT_EQ(id, kEvents + 3);
    EXPECT_EQ(openEvent("fifth", kEvtModeCreate, &id), kEvtUnavailable);  // every record in use
    EXPECT_EQ(id, 0u);
    // Held elsewhere: nothing is created.
    *static_cast<u32*>(regGetValueData("/EVENTS", "_lock")) = (10u << 16) | kOtherCpu;
    std::memset(area() + 3 * sizeof(EventRecord), 0, sizeof(EventRecord));
    EXPECT_EQ(openEvent("sixth", kEvtModeCreate, &id), kEvtUnavailable);
    EXPECT_EQ(area()[3 * sizeof(EventRecord)], 0);
}

// Read answers the own pending flag without clearing it; poll answers the
// open pending events in turn, and none of an event the OS has not opened.
TEST_F(CtrlModLibTest, EventsReadAndPoll) {
    const char* names[] = {"ping", "", "pong", "unseen"};
    for (u32 k = 0; k < kEvents; ++k) {
        std::memcpy(area() + k * sizeof(EventRecord), names[k], std::strlen(names[k]) + 1);
        if (names[k][0] == 0) continue;
        reinterpret_cast<EventRecord*>(area() + k * sizeof(EventRecord))->userCount = 1;
        eventEntry(k, 1)->openCount = 1;
    }
    u32 ping = 0, pong = 0;
    ASSERT_EQ(openEvent("ping", kEvtModeOpen, &ping), kEvtOpened);
    ASSERT_EQ(openEvent("pong", kEvtModeOpen, &pong), kEvtOpened);
    Block poll(SVC_REQ_EVENT_POLL, 16);
    EXPECT_EQ(run(&poll), 0u);
    eventEntry(3, 0)->pending = 1;  // not opened by the own OS
    EXPECT_EQ(run(&poll), 0u);
    for (u32 id : {ping, pong}) {
        Block signal(SVC_REQ_EVENT_SIGNAL, 24);
        signal.put(16, id);
        signal.put(20, 1);
        ASSERT_EQ(run(&signal), 0u);
    }
    const u32 order[] = {ping, pong, ping, pong};
    for (u32 i = 0; i < 4; ++i) EXPECT_EQ(run(&poll), order[i]) << i;

    struct Read {
        u32 id;
        u32 result;
        u32 pending;
    };
    for (const Read& r : {Read{ping, 0, 1}, Read{ping, 0, 1}, Read{kEvents + 3, 1, 0}, Read{kEvents + 1, 1, 0},
                          Read{2 * kEvents, 1, 0}}) {
        Block read(SVC_REQ_EVENT_READ, 24);
        read.put(20, 0x55);
        read.put(16, r.id);
        EXPECT_EQ(run(&read), r.result) << r.id;
        EXPECT_EQ(read.get(20), r.pending) << r.id;
    }
    Block ack(SVC_REQ_EVENT_SIGNAL, 24);
    ack.put(16, ping);
    ASSERT_EQ(run(&ack), 0u);
    Block read(SVC_REQ_EVENT_READ, 24);
    read.put(16, ping);
    EXPECT_EQ(run(&read), 0u);
    EXPECT_EQ(read.get(20), 0u);
    EXPECT_EQ(run(&poll), pong);
    EXPECT_EQ(run(&poll), pong);
}

// A close follows the dispatcher's rules on the own OS's opens, and the
// area lock is free again afterwards.
TEST_F(CtrlModLibTest, EventCloseResults) {
    const struct {
        const char* what;
        u32 own;
        u32 other;
        u32 users;  // as stored, when not the sum
        u32 result;
        u32 ownAfter;
        u32 usersAfter;
        bool deleted;
    } cases[] = {
        {"one of two own opens", 2, 0, 2, kEvtClosed, 1, 1, false},
        {"the own last, another OS still open", 1, 1, 2, kEvtClosed, 0, 1, false},
        {"the last user", 1, 0, 1, kEvtClosedDeleted, 0, 0, true},
        {"not opened by the own OS", 0, 1, 1, kEvtCloseNotFound, 0, 1, false},
        {"no users counted", 1, 0, 0, kEvtCloseNotFound, 1, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        placeEvent(0, "ping", c.own, c.other);
        reinterpret_cast<EventRecord*>(area())->userCount = c.users;
        eventEntry(0, 0)->pending = 1;
        eventEntry(0, 0)->inUse = 1;
        eventEntry(0, 1)->pending = 1;
        Block close(SVC_REQ_EVENT_CLOSE, 20);
        close.put(16, kEvents);
        EXPECT_EQ(run(&close), c.result);
        EXPECT_EQ(close.result(), c.result);
        EXPECT_EQ(eventEntry(0, 0)->openCount, c.ownAfter);
        EXPECT_EQ(reinterpret_cast<EventRecord*>(area())->userCount, c.usersAfter);
        EXPECT_EQ(area()[0] == 0, c.deleted);
        // The own flags go with the own last open; another OS's stay unless
        // the event is deleted.
        const bool ownGone = c.result != kEvtCloseNotFound && c.ownAfter == 0;
        EXPECT_EQ(eventEntry(0, 0)->pending, ownGone ? 0u : 1u);
        EXPECT_EQ(eventEntry(0, 0)->inUse, ownGone ? 0u : 1u);
        EXPECT_EQ(eventEntry(0, 1)->pending, c.deleted ? 0u : 1u);
        EXPECT_EQ(lockWord(), 0xFFFFFFFFu);
    }
    placeEvent(0, "ping", 1, 0);
    for (u32 id : {0u, kEvents - 1, kEvents + 1, 2 * kEvents}) {
        Block close(SVC_REQ_EVENT_CLOSE, 20);
        close.put(16, id);
        EXPECT_EQ(run(&close), kEvtCloseNotFound) << id;
    }
    EXPECT_EQ(eventEntry(0, 0)->openCount, 1u);
    // The area lock held elsewhere: nothing is closed.
    *static_cast<u32*>(regGetValueData("/EVENTS", "_lock")) = (10u << 16) | kOtherCpu;
    Block close(SVC_REQ_EVENT_CLOSE, 20);
    close.put(16, kEvents);
    EXPECT_EQ(run(&close), kEvtCloseRaced);
    EXPECT_EQ(eventEntry(0, 0)->openCount, 1u);
    EXPECT_EQ(reinterpret_cast<EventRecord*>(area())->userCount, 1u);
}

// A created and closed event frees its record for the next creation.
TEST_F(CtrlModLibTest, EventCreatedAndClosedFreesTheRecord) {
    u32 id = 0;
    ASSERT_EQ(openEvent("mine", kEvtModeCreate, &id), kEvtCreated);
    Block close(SVC_REQ_EVENT_CLOSE, 20);
    close.put(16, id);
    EXPECT_EQ(run(&close), kEvtClosedDeleted);
    EXPECT_EQ(openEvent("mine", kEvtModeOpen, &id), kEvtNoSuchEvent);
    EXPECT_EQ(openEvent("next", kEvtModeCreate, &id), kEvtCreated);
    EXPECT_EQ(id, kEvents);
}

// A signal rings the doorbell of a virtualized OS that holds the event open
// on a newly set flag, once, and never that of the own OS or of an OS
// without a published CPU.
TEST_F(CtrlModLibTest, SignalRingsTheDoorbellOfVirtualizedReceivers) {
    ctrlmod_set_ipi_sink(sink);
    const struct {
        const char* what;
        u32 otherOpens;
        u32 vector;  // as published
        u8 otherCpu;
        std::vector<Ipi> expected;
    } cases[] = {
        {"open receiver", 1, kEvtServiceVector, kOtherCpu, {{kOtherCpu, kEvtServiceVector}}},
        {"receiver has not opened it", 0, kEvtServiceVector, kOtherCpu, {}},
        {"no CPU published", 1, kEvtServiceVector, kEvtDoorbellNone, {}},
        {"vector below 32", 1, 16, kOtherCpu, {}},
        {"vector above 255", 1, 0x150, kOtherCpu, {}},
    };
    u8* cpus = static_cast<u8*>(regGetValueData("/EVENTS", "_doorbell_cpus"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        placeEvent(0, "ping", 1, c.otherOpens);
        for (u32 i = 0; i < kOses; ++i) eventEntry(0, i)->pending = eventEntry(0, i)->notified = 0;
        *static_cast<u32*>(regGetValueData("/EVENTS", "_doorbell_vector")) = c.vector;
        cpus[0] = kOwnCpu;  // the own entry is never rung
        cpus[1] = c.otherCpu;
        sent.clear();
        Block signal(SVC_REQ_EVENT_SIGNAL, 24);
        signal.put(16, kEvents);
        signal.put(20, 1);
        ASSERT_EQ(run(&signal), 0u);
        EXPECT_EQ(sent, c.expected);
        EXPECT_EQ(eventEntry(0, 1)->pending, 1u);
    }
    // Still pending and notified: no second doorbell; a newly set flag
    // rings again.
    placeEvent(0, "ping", 1, 1);
    for (u32 i = 0; i < kOses; ++i) eventEntry(0, i)->pending = eventEntry(0, i)->notified = 0;
    *static_cast<u32*>(regGetValueData("/EVENTS", "_doorbell_vector")) = kEvtServiceVector;
    cpus[1] = kOtherCpu;
    Block signal(SVC_REQ_EVENT_SIGNAL, 24);
    signal.put(16, kEvents);
    signal.put(20, 1);
    sent.clear();
    ASSERT_EQ(run(&signal), 0u);
    ASSERT_EQ(run(&signal), 0u);
    EXPECT_EQ(sent, (std::vector<Ipi>{{kOtherCpu, kEvtServiceVector}}));
    eventEntry(0, 1)->pending = 0;  // the receiver acknowledged
    ASSERT_EQ(run(&signal), 0u);
    EXPECT_EQ(sent, (std::vector<Ipi>{{kOtherCpu, kEvtServiceVector}, {kOtherCpu, kEvtServiceVector}}));
}

// ---- requests the hypervisor carries out, through the mailbox ----------------

// The module's mailbox as the hypervisor sees it.
struct Mailbox {
    volatile u32 state;
    volatile u32 sequence;
    u32 reserved[2];
    u8 block[CTRLMOD_MBOX_BLOCK];
};
static_assert(sizeof(Mailbox) == CTRLMOD_MBOX_SIZE, "the mailbox layout");

// A fake hypervisor behind the doorbell: what it finds when it rings, and
// what it then does with the mailbox.
class CtrlModMailboxTest : public CtrlModLibTest {
protected:
    enum class Reply { kAnswer, kNothing, kTakeOnly, kTakeThenAnswerLater };
    void SetUp() override {
        CtrlModLibTest::SetUp();
        reply = Reply::kAnswer;
        posted.clear();
        rings = 0;
        ctrlmod_set_ipi_sink(ring);
    }
    void TearDown() override {
        if (later.joinable()) later.join();
        CtrlModLibTest::TearDown();
    }
    static Mailbox* box() { return static_cast<Mailbox*>(ctrlmod_mailbox()); }
    static void answer(u32 result) {
        std::memcpy(box()->block + 8, &result, 4);
        __sync_synchronize();
        box()->state = CTRLMOD_MBOX_ANSWERED;
    }
    static void ring(uint32_t apic, uint32_t vector) {
        sent.push_back({apic, vector});
        ++rings;
        postedState = box()->state;
        posted.assign(box()->block, box()->block + CTRLMOD_MBOX_BLOCK);
        switch (reply) {
        case Reply::kAnswer:
            box()->state = CTRLMOD_MBOX_TAKEN;
            answer(kAnswered);
            break;
        case Reply::kNothing: break;
        case Reply::kTakeOnly: box()->state = CTRLMOD_MBOX_TAKEN; break;
        case Reply::kTakeThenAnswerLater:
            box()->state = CTRLMOD_MBOX_TAKEN;
            later = std::thread([] {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                answer(kAnswered);
            });
            break;
        }
    }
    static constexpr u32 kAnswered = 60;
    static Reply reply;
    static std::vector<u8> posted;
    static u32 postedState;
    static u32 rings;
    static std::thread later;
};
CtrlModMailboxTest::Reply CtrlModMailboxTest::reply;
std::vector<u8> CtrlModMailboxTest::posted;
u32 CtrlModMailboxTest::postedState;
u32 CtrlModMailboxTest::rings;
std::thread CtrlModMailboxTest::later;

// Each code is posted as the caller wrote it, the doorbell rung at the CPU
// that takes it, and the hypervisor's result handed back; the mailbox is
// free again for the next request.
TEST_F(CtrlModMailboxTest, PostedRequestGetsTheHypervisorsAnswer) {
    const struct {
        u32 code;
        u32 size;
    } cases[] = {{SVC_REQ_OS_SHUTDOWN, 272},
                 {SVC_REQ_OS_HALT, 272},
                 {SVC_REQ_OS_BOOT, 276},
                 {SVC_REQ_OS_REBOOT, 276},
                 {SVC_REQ_OS_RESET, 276}};
    u32 sequence = box()->sequence;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        sent.clear();
        Block b(c.code, c.size);
        b.text(16, "VM B");
        if (c.size == 276) b.put(272, 1);
        EXPECT_EQ(run(&b), kAnswered);
        EXPECT_EQ(b.result(), kAnswered);
        EXPECT_EQ(sent, (std::vector<Ipi>{{kOtherCpu, kEvtServiceVector}}));
        EXPECT_EQ(postedState, static_cast<u32>(CTRLMOD_MBOX_POSTED));
        ASSERT_EQ(posted.size(), static_cast<size_t>(CTRLMOD_MBOX_BLOCK));
        EXPECT_EQ(std::memcmp(posted.data(), b.bytes.data(), 8), 0);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(posted.data() + 16)), "VM B");
        if (c.size == 276) EXPECT_EQ(posted[272], 1u);
        EXPECT_EQ(box()->state, static_cast<u32>(CTRLMOD_MBOX_FREE));
        EXPECT_EQ(box()->sequence, ++sequence);
    }
}

// Without a CPU that takes the doorbell, with a block of another size than
// the code's or with the mailbox in use, nothing is posted: -1, the block
// untouched and no doorbell.
TEST_F(CtrlModMailboxTest, UnpostableRequestsAnswerRefused) {
    u8* cpus = static_cast<u8*>(regGetValueData("/EVENTS", "_doorbell_cpus"));
    const struct {
        const char* what;
        u32 size;
        u8 cpu;
        u32 state;
    } cases[] = {
        {"no doorbell CPU", 272, kEvtDoorbellNone, CTRLMOD_MBOX_FREE},
        {"wrong size", 276, kOtherCpu, CTRLMOD_MBOX_FREE},
        {"mailbox posted by another CPU", 272, kOtherCpu, CTRLMOD_MBOX_POSTED},
        {"mailbox taken", 272, kOtherCpu, CTRLMOD_MBOX_TAKEN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        cpus[1] = c.cpu;
        box()->state = c.state;
        sent.clear();
        Block b(SVC_REQ_OS_HALT, c.size);
        EXPECT_EQ(run(&b), CTRLMOD_REFUSED);
        EXPECT_EQ(b.result(), kUntouched);
        EXPECT_TRUE(sent.empty());
        EXPECT_EQ(box()->state, c.state);
    }
}

// A request the hypervisor has not taken in time is withdrawn, so it can
// never run later; one it has taken is waited for and its answer given.
TEST_F(CtrlModMailboxTest, TimeoutWithdrawsAnUntakenRequestOnly) {
    ctrlmod_set_mailbox_spins(1000);
    reply = Reply::kNothing;
    Block b(SVC_REQ_OS_HALT, 272);
    EXPECT_EQ(run(&b), CTRLMOD_REFUSED);
    EXPECT_EQ(b.result(), kUntouched);
    EXPECT_EQ(box()->state, static_cast<u32>(CTRLMOD_MBOX_FREE));

    // Taken and never answered: -1 after the second wait, still taken.
    reply = Reply::kTakeOnly;
    Block taken(SVC_REQ_OS_HALT, 272);
    EXPECT_EQ(run(&taken), CTRLMOD_REFUSED);
    EXPECT_EQ(box()->state, static_cast<u32>(CTRLMOD_MBOX_TAKEN));
    // An answer that comes after the caller gave up is left in the
    // mailbox; the next request reuses it.
    answer(kAnswered);
    reply = Reply::kAnswer;
    Block next(SVC_REQ_OS_HALT, 272);
    EXPECT_EQ(run(&next), kAnswered);

    ctrlmod_set_mailbox_spins(0);
    reply = Reply::kTakeThenAnswerLater;
    Block waited(SVC_REQ_OS_HALT, 272);
    EXPECT_EQ(run(&waited), kAnswered);
    EXPECT_EQ(waited.result(), kAnswered);
    EXPECT_EQ(box()->state, static_cast<u32>(CTRLMOD_MBOX_FREE));
}

// The system actions go the same way with their 16-byte head only; another
// size is not posted. The action may take the machine down before it is
// answered: the caller still gets -1 back from its bounded wait.
TEST_F(CtrlModMailboxTest, SystemActionsArePostedAsTheirHead) {
    const struct {
        const char* what;
        u32 code;
        u32 size;
        Reply reply;
        u32 result;
        u32 rings;
    } cases[] = {
        {"302 answered", SVC_REQ_SYSTEM_ACTION, 16, Reply::kAnswer, kAnswered, 1},
        {"303 answered", SVC_REQ_ALL_HALTED, 16, Reply::kAnswer, kAnswered, 1},
        {"302 of 20 bytes", SVC_REQ_SYSTEM_ACTION, 20, Reply::kAnswer, CTRLMOD_REFUSED, 0},
        {"303 of 272 bytes", SVC_REQ_ALL_HALTED, 272, Reply::kAnswer, CTRLMOD_REFUSED, 0},
        {"302 taken, never answered", SVC_REQ_SYSTEM_ACTION, 16, Reply::kTakeOnly, CTRLMOD_REFUSED, 1},
    };
    ctrlmod_set_mailbox_spins(1000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        box()->state = CTRLMOD_MBOX_FREE;
        reply = c.reply;
        rings = 0;
        sent.clear();
        posted.assign(CTRLMOD_MBOX_BLOCK, 0xEE);
        Block b(c.code, c.size);
        EXPECT_EQ(run(&b), c.result);
        EXPECT_EQ(rings, c.rings);
        if (c.rings == 0) {
            EXPECT_EQ(b.result(), kUntouched);
            EXPECT_EQ(box()->state, static_cast<u32>(CTRLMOD_MBOX_FREE));
            continue;
        }
        EXPECT_EQ(sent, (std::vector<Ipi>{{kOtherCpu, kEvtServiceVector}}));
        EXPECT_EQ(postedState, static_cast<u32>(CTRLMOD_MBOX_POSTED));
        EXPECT_EQ(std::memcmp(posted.data(), b.bytes.data(), 8), 0);
        EXPECT_EQ(b.result(), c.reply == Reply::kAnswer ? kAnswered : kUntouched);
    }
}

}  // namespace
