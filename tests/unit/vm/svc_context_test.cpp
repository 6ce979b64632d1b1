// The service context of a VM on the smallest machine of the partition
// tests (two OSes, OS 2 virtualized on APIC id 0x21): the time-
// synchronisation values it finds, the partition entries it completes in
// the registry copy, the events area it attaches to, and the port handlers
// it takes with it.
#include "vm/svc_context.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/cpu.h"
#include "os/os_mode.h"
#include "resources/io_ranges.h"
#include "services/events.h"
#include "tests/unit/services/shm_fixture.h"
#include "vm/vm_os.h"

namespace {

// Installed by SetUp through cpuSetApicIdReader, so code that asks which CPU it runs on gets OS
// 2's key whatever the host is.
u32 readCallingCpu() { return kKeyOs2; }

// Host memory standing behind the registry's shared copy. Pointers from regGetValueData lead into
// it once the registry has moved, so a resize or reassignment after that would leave them
// dangling.
std::vector<u8> gCopy;

class SvcContextTest : public ShmTestBase {
protected:
    void SetUp() override {
        ShmTestBase::SetUp();
        evtReset();
        cpuSetApicIdReader(readCallingCpu);
        vm.os = osFindById(2);
        ASSERT_NE(vm.os, nullptr);
    }
    void TearDown() override {
        // A test may have pointed this at a record on its own stack, which is gone by now, so it
        // is cleared before the base fixture takes the rest down.
        vm.os->modeRecord = nullptr;
        cpuSetApicIdReader(nullptr);
        evtReset();
        ShmTestBase::TearDown();
    }

    // Start-up up to the operating systems: partitions 0, 1 (without its
    // lock word) and 3, the registry moved into its shared copy.
    void startWithPartitions() {
        // Number 2 is left out on purpose: list index and partition number then differ (index 2
        // holds partition 3), which shows up code that mixes the two.
        putString("/SHM/0", "name", "data");
        putQword("/SHM/0", "size", 0x1000);
        putString("/SHM/1", "name", "nolock");
        putQword("/SHM/1", "size", 0x2000);
        putString("/SHM/3", "name", "third");
        putQword("/SHM/3", "size", 0x1000);
        // The requested address is ignored and a zeroed host buffer of the requested size is
        // handed back. addressOf and textAt later measure offsets from its start.
        shmSetCopyWindow([](u64, u32 size) -> void* {
            gCopy.assign(size, 0);
            return gCopy.data();
        });
        ASSERT_EQ(shmInit(), 0u) << serialText();
        // shmInit has given the partition a lock word by now, or this delete would fail. It has to
        // go before the registry moves into the copy, so that the copy never holds one for
        // partition 1.
        ASSERT_TRUE(regDeleteKey("/SHM/1", "_lock"));
        ASSERT_EQ(shmLoadFiles(), 0u);
        ASSERT_EQ(shmInitRegistry(), 0u) << serialText();
        ASSERT_EQ(shmPlacePartitions(), 0u) << serialText();
        ASSERT_TRUE(regIsFixed());
    }
    // The registry-copy address of a value, as a guest sees it.
    static u32 addressOf(const char* path, const char* key) {
        // Host pointer to guest address: a value 0x40 bytes into gCopy is at the copy base plus
        // 0x40. This holds only after startWithPartitions, when values live in gCopy.
        const u8* data = static_cast<const u8*>(regGetValueData(path, key));
        return shmGetRegistryCopyBase() + static_cast<u32>(data - gCopy.data());
    }
    // The reverse of addressOf. It reads up to the first zero byte, so the address must be that of
    // a terminated string inside the copy.
    static std::string textAt(u32 address) {
        return std::string(reinterpret_cast<const char*>(gCopy.data() + (address - shmGetRegistryCopyBase())));
    }

    VmOs vm;
};

TEST_F(SvcContextTest, PartitionEntriesGetTheAddressesOfNameAndLockInTheCopy) {
    startWithPartitions();
    SvcContext context;
    svcContextInit(&context, &vm, kKeyOs2);

    EXPECT_EQ(context.owner, &vm);
    EXPECT_EQ(context.callerKey, kKeyOs2);
    ASSERT_EQ(context.partitionCount, 3u);
    // The context points at the list in the registry itself, so the entries are completed in
    // place. The key's last part is the APIC id in hex.
    ASSERT_EQ(context.partitions, regGetValueData("/_CORE/21", "_SHM_list"));
    const struct {
        u32 n;
        const char* name;
        bool hasLock;
    } cases[] = {{0, "data", true}, {1, "nolock", false}, {3, "third", true}};
    for (u32 i = 0; i < 3; ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        const ShmListEntry& e = context.partitions[i];
        const std::string path = shmPathOf(c.n);
        EXPECT_EQ(e.nameAddress, addressOf(path.c_str(), "name"));
        EXPECT_EQ(textAt(e.nameAddress), c.name);
        if (c.hasLock) {
            EXPECT_EQ(e.lockAddress, addressOf(path.c_str(), "_lock"));
            u32 word = 0;
            std::memcpy(&word, gCopy.data() + (e.lockAddress - shmGetRegistryCopyBase()), 4);
            EXPECT_EQ(word, kShmLockFree);
        } else {
            EXPECT_EQ(e.lockAddress, 0u);  // lock and unlock of it answer 1
        }
        // What the partition set-up wrote stays.
        EXPECT_EQ(e.number, c.n);
        EXPECT_EQ(e.base, qwordAt(path, "base"));
        // Without this, a base missing on both sides would compare equal as 0 and pass.
        EXPECT_NE(e.base, 0u);
    }
    // The other OS's list is its own context's business.
    std::vector<u8> other = binaryAt("/_CORE/20", "_SHM_list");
    // Only OS 2's context was initialised, so the name address in the list of APIC id 0x20 is
    // still zero.
    ShmListEntry first{};
    std::memcpy(&first, other.data(), sizeof first);
    EXPECT_EQ(first.nameAddress, 0u);
}

// Two ways to have no list: no partitions were set up, or they exist but the caller key belongs to
// no CPU. The row without partitions must run first, because the set-up of the second stays in the
// registry.
TEST_F(SvcContextTest, WithoutAPartitionListThereAreNoEntries) {
    const struct {
        bool partitions;
        u8 key;
    } cases[] = {{false, kKeyOs2}, {true, kSvcCallerNone}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        if (c.partitions) startWithPartitions();
        SvcContext context;
        // A nonzero start value proves that the initialisation itself writes the 0.
        context.partitionCount = 99;
        svcContextInit(&context, &vm, c.key);
        EXPECT_EQ(context.callerKey, c.key);
        EXPECT_EQ(context.partitionCount, 0u);  // 1200 answers 0, every index is out of range
        EXPECT_EQ(context.partitions, nullptr);
    }
}

TEST_F(SvcContextTest, TimeDescriptorNeedsItsLockWord) {
    const struct {
        bool lock, desc;
        u32 descSize;
        bool found;
    } cases[] = {
        {false, false, 0, false},  // no [/TIME_SYNC]: 1700-1706 answer 1
        {true, false, 0, false},  {false, true, 196, false},
        {true, true, 196, true},  {true, true, 100, false},  // too short to be the descriptor
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.lock << c.desc << c.descSize);
        // The registry outlives each row, so a lock or descriptor left by the row before would
        // otherwise decide this one.
        regDeletePath("/TIME_SYNC");
        if (c.lock) putDword("/TIME_SYNC", "_lock", kShmLockFree);
        if (c.desc) {
            std::vector<u8> desc(c.descSize, 0);
            ASSERT_NE(regWriteBinary("/TIME_SYNC", "_sync_desc", desc.data(), c.descSize), -1);
        }
        SvcContext context;
        svcContextInit(&context, &vm, kKeyOs2);
        EXPECT_EQ(context.timeSync != nullptr, c.found);
        if (c.found) EXPECT_EQ(context.timeSync, regGetValueData("/TIME_SYNC", "_sync_desc"));
        // The lock pointer is set whenever the lock word exists, even if the descriptor is absent
        // or too short: rows two and five expect a lock but no timeSync.
        EXPECT_EQ(context.timeSyncLock,
                  c.lock ? static_cast<volatile u32*>(regGetValueData("/TIME_SYNC", "_lock")) : nullptr);
        EXPECT_EQ(context.watchdog, nullptr);
        EXPECT_EQ(context.lastSequence, 0u);
    }
}

TEST_F(SvcContextTest, AttachesToTheEventsWithTheServiceVectorOnTheCallingCpu) {
    const struct {
        u8 guestKind;
        u32 status, vector;
        u8 cpu;
    } cases[] = {
        {0, kEvtStatusReady, kEvtServiceVector, kKeyOs2},
        // Real configuration ports, no service-call function: not attached.
        {kGuestKindHelperMachine, kEvtStatusSetUp, 0, 0},
    };
    OsModeRecord mode{};
    vm.os->modeRecord = &mode;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.guestKind);
        // The events area is built anew for each row; otherwise the vector and CPU written in the
        // first would still be there when the second expects zeros.
        evtReset();
        ASSERT_EQ(evtInit(2), 0u);
        // Has to be set before svcContextInit, since the guest kind is what makes the two rows
        // differ in whether the context attaches.
        mode.guestKind = c.guestKind;
        SvcContext context;
        svcContextInit(&context, &vm, kKeyOs2);
        EXPECT_EQ(dwordAt("/EVENTS", "_events_status"), c.status);
        const u32 max = dwordAt("/EVENTS", "max_number_of_events");
        const u8* area = static_cast<const u8*>(regGetValueData("/EVENTS", "_events_memory_area"));
        for (u32 k = 0; k < max; ++k) {
            // Records lie back to back, and each finds its per-OS table by an offset counted from
            // the record's own start, not from the start of the area.
            const auto* record = reinterpret_cast<const EventRecord*>(area + k * sizeof(EventRecord));
            // OS 2 is the second configured OS: the second entry of each table.
            const auto* entries = reinterpret_cast<const EventOsEntry*>(reinterpret_cast<const u8*>(record) +
                                                                        record->tableOffset);
            EXPECT_EQ(entries[1].vector, c.vector) << k;
            EXPECT_EQ(entries[1].apicId, c.cpu) << k;
            // Attaching OS 2 must leave the first OS's entry alone in every record.
            EXPECT_EQ(entries[0].vector, 0u) << k;
        }
    }
}

TEST_F(SvcContextTest, DestroyingItRemovesOnlyItsOwnPortHandlers) {
    struct Device {
        void onPort(IoAccess*) {}
    } device;
    ioRangeReset();
    VmBus bus;
    vioBusInitFor(&bus.io, &vm, kKeyOs2, false, nullptr);
    // The context is created from the VM and a key alone, so the bus has to hang off the VM for
    // its handlers to be found.
    vm.bus = &bus;
    SvcContext* context = svcContextCreate(&vm, kKeyOs2);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->owner, &vm);
    IoTrapDesc own{};
    own.first = 0x6000;
    own.last = 0x603F;
    own.handler = portHandlerBind(&device, &Device::onPort);
    // The owner is what ties a handler to the context. Both descriptors share device and method
    // and differ only in ports and owner, so removal by handler would take the second one too.
    own.owner = context;
    IoTrapDesc other = own;
    other.first = 0x6040;
    other.last = 0x6043;
    other.owner = &device;
    ASSERT_TRUE(vioAddHandler(&bus.io, &own));
    ASSERT_TRUE(vioAddHandler(&bus.io, &other));
    delete context;
    // The result counts the ports still taken in an inclusive range: 0 means the context's 64
    // ports are free again, and 4 means that 0x6040 to 0x6043 all kept their handler.
    EXPECT_EQ(vioAddrRangeFree(&bus.io, 0x6000, 0x603F), 0u);
    EXPECT_EQ(vioAddrRangeFree(&bus.io, 0x6040, 0x6043), 4u);
    // The bus is local to this test while the VM belongs to the fixture and is used in TearDown,
    // so the pointer must not outlive the bus.
    vm.bus = nullptr;
}

}  // namespace
