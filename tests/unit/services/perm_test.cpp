// API permissions: the published lists, the answers of every security level,
// and the partition access bits.
#include "services/perm.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/unit/os/os_mgmt_fixture.h"
#include "tests/unit/services/shm_fixture.h"

namespace {

// OS 1 and OS 2 virtualized, OS 3 privileged.
class PermTest : public osmgmt::OsMgmtTest {
protected:
    void TearDown() override {
        permReset();
        osmgmt::OsMgmtTest::TearDown();
    }

    // Level 0 is configured by leaving the key out, not by writing a zero. Only OS 1 gets
    // permission lists, so OS 2 stands for a guest with no permissions of its own. Tests call
    // permInit() afterwards, once the registry values and the OS assignment are both in place.
    void configure(u32 level, bool withKeys = true) {
        if (level != 0) osmgmt::putDword("/SYSTEM", "security_level", level);
        if (withKeys) {
            list(1, "OS_query_permission", {2, 3});
            list(1, "OS_shutdown_permission", {3});
            list(1, "OS_halt_permission", {2});
            list(1, "OS_boot_permission", {2, 3});
            list(1, "OS_load_permission", {3});
            osmgmt::putDword("/OS/1", "timesync_system_permission", 1);
        }
        // The flag after each number tells virtualized (true) from privileged (false), so OS 3 is
        // the one whose direct requests find no record.
        assign({{1, true, {}, {}, 0}, {2, true, {}, {}, 0}, {3, false, {}, {}, 0}});
    }

    // Each OS or partition number is stored as one byte, so the value's size is also the number of
    // entries. A failed ASSERT leaves only this helper; the calling test carries on.
    static void list(u32 n, const char* key, const std::vector<u8>& numbers) {
        ASSERT_NE(regWriteBinary(osmgmt::osPath(n).c_str(), key, numbers.data(), static_cast<u32>(numbers.size())), -1);
    }

    // The published lists and permCheck() work with this key, while the configuration lists hold
    // plain OS numbers. Mixing up the two would compare unrelated values.
    static u8 key(u32 n) { return partitionBootApicOfId(n); }

    // Returns the value at its full stored length, including filler entries, so tests can check
    // the padding too. A value of size zero gives an empty vector.
    static std::vector<u8> published(u32 n, const char* value) {
        std::string path = osmgmt::corePath(key(n));
        std::vector<u8> v(regGetValueSize(path.c_str(), value));
        if (!v.empty()) regReadBinary(path.c_str(), value, v.data(), static_cast<u32>(v.size()));
        return v;
    }
};

const char* const kLists[] = {"_query_perm", "_shutdown_perm", "_halt_perm", "_boot_perm", "_load_perm"};

TEST_F(PermTest, LevelZeroLetsEveryOsDoEverything) {
    configure(0, false);
    ASSERT_EQ(permInit(), 0u) << serialText();
    const std::vector<u8> all = {key(1), key(2), key(3)};
    for (u32 n : {1u, 2u, 3u}) {
        SCOPED_TRACE(n);
        // The loop covers OS 3 as well: a privileged OS gets published lists even though
        // permCheck() answers kPermNoRecord for it.
        for (const char* value : kLists) EXPECT_EQ(published(n, value), all) << value;
        EXPECT_EQ(osmgmt::dwordAt(osmgmt::corePath(key(n)), "_sec_lvl"), 0u);
        EXPECT_EQ(osmgmt::dwordAt(osmgmt::corePath(key(n)), "_timesync_system_perm"), 1u);
    }
    EXPECT_NE(serialText().find("Key \"security_level\" is set to zero.\nAll guest operating systems have "
                                "unrestricted API permissions.\n"),
              std::string::npos)
        << serialText();
    EXPECT_NE(serialText().find("WARNING: security_level 0"), std::string::npos);

    for (u32 code : {302u, 303u, 1400u, 1403u, 1404u, 1405u, 1406u, 1407u, 1408u, 1419u}) {
        // The integer division picks out 302 and 303, which address all OSes and so carry no
        // target. The 14xx codes are aimed at OS 3.
        EXPECT_EQ(permCheck(code, key(1), code / 100 == 3 ? kPermNoTarget : key(3)), kPermAllowed) << code;
    }
    EXPECT_EQ(permCheck(1703, key(2), key(2)), kPermAllowed);
    EXPECT_EQ(permCheck(1404, key(3), key(1)), kPermNoRecord);  // privileged OSes have no record
    // The result is an OS number, not a key.
    EXPECT_EQ(permHighestVisibleOs(key(1)), 3u);
}

TEST_F(PermTest, ListsComeFromTheConfigurationInListOrder) {
    configure(2);
    ASSERT_EQ(permInit(), 0u) << serialText();
    const u8 none = kPermNoOs;
    // The lists are padded to one slot per configured OS. OS 1's query list {2, 3} becomes two
    // keys and one kPermNoOs, and its halt list {2} one key and two fillers.
    EXPECT_EQ(published(1, "_query_perm"), (std::vector<u8>{key(2), key(3), none}));
    EXPECT_EQ(published(1, "_halt_perm"), (std::vector<u8>{key(2), none, none}));
    EXPECT_EQ(published(2, "_query_perm"), (std::vector<u8>{none, none, none}));
    EXPECT_EQ(osmgmt::dwordAt(osmgmt::corePath(key(1)), "_sec_lvl"), 2u);
    EXPECT_EQ(osmgmt::dwordAt(osmgmt::corePath(key(1)), "_timesync_system_perm"), 1u);
    EXPECT_EQ(osmgmt::dwordAt(osmgmt::corePath(key(2)), "_timesync_system_perm"), 0u);
    EXPECT_EQ(permHighestVisibleOs(key(1)), 3u);
    // Without a query list an OS still sees itself, hence 2. OS 3 has no record and gets 0.
    EXPECT_EQ(permHighestVisibleOs(key(2)), 2u);
    EXPECT_EQ(permHighestVisibleOs(key(3)), 0u);
}

TEST_F(PermTest, LevelOneOmitsTheTimeSyncPermission) {
    configure(1);
    ASSERT_EQ(permInit(), 0u);
    // Tests for absence, since a value published as 0 would mean that the permission is denied.
    EXPECT_FALSE(regExists(osmgmt::corePath(key(2)).c_str(), "_timesync_system_perm"));
}

TEST_F(PermTest, AnswersOfLevelsOneAndTwo) {
    struct Case {
        u32 level, code, caller, target;  // caller/target: OS numbers; target 0 = no target, 99 = unknown key
        u32 expected;
    };
    // The rows follow from OS 1's lists in configure(). For example, 1404 is allowed for OS 2 but
    // refused for OS 3, which fits the halt list {2}, while 1406 is the reverse and fits a list
    // holding only 3. OS 2 has no lists: OS 1 and OS 3 are not visible to it, yet 1404 on itself
    // is allowed.
    const Case cases[] = {
        // OS rule: visibility first, then the code's lists.
        {1, 1404, 1, 2, kPermAllowed},
        {1, 1404, 1, 3, kPermRefused},
        {1, 1403, 1, 3, kPermAllowed},
        {1, 1405, 1, 3, kPermAllowed},
        {1, 1406, 1, 3, kPermAllowed},
        {1, 1406, 1, 2, kPermRefused},
        {1, 1407, 1, 2, kPermAllowed},
        {1, 1419, 1, 3, kPermRefused},
        {1, 1408, 1, 3, kPermAllowed},
        {1, 1412, 1, 2, kPermRefused},
        {1, 1401, 1, 2, kPermAllowed},
        {1, 1410, 1, 3, kPermAllowed},
        {1, 1401, 2, 1, kPermNotVisible},
        {1, 1404, 2, 3, kPermNotVisible},
        {1, 1404, 2, 2, kPermAllowed},
        {1, 1401, 1, 99, kPermNotVisible},
        // Requests about all OSes.
        {1, 1400, 1, 1, kPermAllowed},
        {1, 1400, 2, 0, kPermRefusedAlways},
        {1, 302, 1, 0, kPermRefused},
        {1, 303, 1, 0, kPermRefused},
        {1, 301, 2, 0, kPermAllowed},
        // Time synchronisation: free at level 1, restricted at level 2.
        {1, 1701, 2, 1, kPermAllowed},
        {1, 1703, 2, 2, kPermAllowed},
        {2, 1703, 2, 2, kPermRefused},
        {2, 1703, 1, 1, kPermAllowed},
        {2, 1701, 2, 1, kPermNotVisible},
        {2, 1701, 1, 2, kPermAllowed},
        {2, 1700, 1, 3, kPermAllowed},
        {2, 1700, 2, 1, kPermNotVisible},
        {2, 1702, 2, 1, kPermAllowed},
        // Partitions: none placed yet.
        {1, 1205, 1, 0, kPermRefused},
        // Other subsystems' codes are not restricted; privileged callers
        // have no record.
        {1, 500, 2, 0, kPermAllowed},
        {1, 1404, 3, 1, kPermNoRecord},
    };
    // No row uses level 0, so the first one always triggers the setup. Neighbouring rows of the
    // same level share one start-up; with the order above that makes three, for levels 1, 2 and 1
    // again.
    u32 level = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "level " << c.level << " code " << c.code << " OS " << c.caller << " -> " << c.target);
        if (c.level != level) {
            restart();
            configure(c.level);
            ASSERT_EQ(permInit(), 0u) << serialText();
            level = c.level;
        }
        // 0x77 is a key that belongs to none of the three OSes. It must come out as not visible,
        // the same answer as for an OS that exists but is hidden from the caller.
        const u32 target = c.target == 0 ? kPermNoTarget : c.target == 99 ? 0x77 : key(c.target);
        EXPECT_EQ(permCheck(c.code, key(c.caller), target), c.expected);
    }
}

TEST_F(PermTest, RegistryListsWrittenByAGuestChangeNothing) {
    configure(1);
    ASSERT_EQ(permInit(), 0u);
    const std::vector<u8> all = {key(1), key(2), key(3)};
    const std::string path = osmgmt::corePath(key(2));
    // The writes themselves must succeed; otherwise the checks below would pass without anything
    // having been changed.
    for (const char* value : kLists) ASSERT_NE(regWriteBinary(path.c_str(), value, all.data(), 3), -1);
    // With the overwritten lists OS 2 would see OS 1 and could act on all OSes. Both refusals show
    // that the answers do not come from these registry values.
    EXPECT_EQ(permCheck(1404, key(2), key(1)), kPermNotVisible);
    EXPECT_EQ(permCheck(302, key(2), kPermNoTarget), kPermRefused);
}

TEST_F(PermTest, KeysNamingUnconfiguredIdsStopStartUp) {
    struct Case {
        const char* key;
        std::vector<u8> numbers;  // the first bad one is reported
        const char* message;
    };
    // In {3, 7, 8} the 3 is valid because OS 3 is configured, so the message names 7 and 8 goes
    // unmentioned. The second case uses 4 because this test configures no partitions.
    const Case cases[] = {
        {"OS_halt_permission",
         {3, 7, 8},
         "ID '7' in Key \"OS_halt_permission\" in section [/OS/2] is not valid\nbecause no [/OS/7] has been "
         "configured.\n"},
        {"SHM_write_permission",
         {4},
         "ID '4' in Key \"SHM_write_permission\" in section [/OS/2] is not valid\nbecause no [/SHM/4] has been "
         "configured.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        restart();
        list(2, c.key, c.numbers);
        // Leaving out OS 1's usual lists makes the key under test the only permission list in the
        // configuration.
        configure(1, false);
        EXPECT_EQ(permInit(), kErrPermConfig);
        EXPECT_EQ(errGetLast(), kErrPermConfig);
        EXPECT_NE(serialText().find(c.message), std::string::npos) << serialText();
        // OS 1 has no faulty key, yet it gets no list either: the error in OS 2's section stops
        // start-up before OS 1's query list is published.
        EXPECT_FALSE(regExists(osmgmt::corePath(key(1)).c_str(), "_query_perm"));
    }
    // At level 0 the keys are not looked at.
    restart();
    // The same key with an unconfigured ID stopped start-up at level 1.
    list(2, "OS_halt_permission", {7});
    configure(0, false);
    EXPECT_EQ(permInit(), 0u);
}

// A privileged OS's system actions come through its control module: its own
// lists decide, by the rule of a virtualized caller; its direct requests
// still find no record.
TEST_F(PermTest, SystemActionsFromAModuleUseThePrivilegedOsLists) {
    // These lists belong to the privileged OS 3. configure() adds OS 1's lists but leaves these
    // two keys alone.
    list(3, "OS_shutdown_permission", {1, 2});
    list(3, "OS_boot_permission", {1});
    configure(1);
    ASSERT_EQ(permInit(), 0u) << serialText();
    const struct {
        u32 code, caller;
        u32 expected;
    } cases[] = {
        {302, 3, kPermAllowed},  // the shutdown list covers OS 1 and OS 2
        {303, 3, kPermRefused},  // the boot list lacks OS 2
        {302, 1, kPermRefused},  // OS 1's shutdown list lacks OS 2
        {301, 3, kPermAllowed}, {1206, 3, kPermNoRecord},
    };
    // Code 1206 shows the limit of the module route: it gets kPermNoRecord for OS 3 even here,
    // while 301 is allowed.
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "code " << c.code << " OS " << c.caller);
        EXPECT_EQ(permCheckFromModule(c.code, key(c.caller), kPermNoTarget), c.expected);
    }
    // Same code and same OS as the first row, but asked directly: the shutdown list that allowed
    // it through the module is not consulted.
    EXPECT_EQ(permCheck(302, key(3), kPermNoTarget), kPermNoRecord);
}

// ---- Partition access bits ---------------------------------------------------

// OS 1 privileged (key 0x20), OS 2 virtualized (0x21).
class PermShmTest : public ShmTestBase {
protected:
    void TearDown() override {
        permReset();
        ShmTestBase::TearDown();
    }

    static void partition(u32 n, const char* name, u64 base, u64 size) {
        putString(shmPathOf(n), "name", name);
        putQword(shmPathOf(n), "base", base);
        putQword(shmPathOf(n), "size", size);
    }
    static void list(u32 n, const char* key, const std::vector<u8>& numbers) {
        ASSERT_NE(regWriteBinary(("/OS/" + std::to_string(n)).c_str(), key, numbers.data(),
                                 static_cast<u32>(numbers.size())),
                  -1);
    }
    // Returns one access value per entry of the OS's partition list, in list order. Read
    // permission counts 1 and write permission 2, so 3 means both. The bytes are picked out by
    // offset, which needs no aligned ShmListEntry, and an incomplete entry at the end would be
    // skipped.
    static std::vector<u8> accessOf(u8 key) {
        char path[16];
        snprintf(path, sizeof(path), "/_CORE/%02X", key);
        std::vector<u8> bytes = binaryAt(path, "_SHM_list");
        std::vector<u8> access;
        for (size_t i = 0; i + sizeof(ShmListEntry) <= bytes.size(); i += sizeof(ShmListEntry))
            access.push_back(bytes[i + offsetof(ShmListEntry, access)]);
        return access;
    }

    // Runs the start-up steps in order and returns the first error; later steps are then skipped.
    // The OS permissions are set up before the partitions are placed, and the access bits come
    // last, once placement is done.
    u32 start() {
        u32 error = shmInit();
        if (error == 0) error = permInit();
        if (error == 0) error = shmLoadFiles();
        if (error == 0) error = shmPlacePartitions();
        if (error == 0) error = shmPermInit();
        return error;
    }
};

TEST_F(PermShmTest, AccessBitsFollowTheReadAndWriteKeys) {
    putDword("/SYSTEM", "security_level", 1);
    partition(0, "data", 0x2000000, 0x1000);
    // 0xFFFFF000 + 0x1000 is exactly 0x100000000, one past the last 32-bit address.
    partition(1, "edge", 0xFFFFF000, 0x1000);  // ends at 4 GB: listed without a place
    partition(2, "log", 0x2100000, 0x1000);
    partition(3, "other", 0x2200000, 0x1000);
    list(2, "SHM_read_permission", {0, 1, 2});
    list(2, "SHM_write_permission", {2, 1});
    list(1, "SHM_read_permission", {3});
    ASSERT_EQ(start(), 0u) << serialText();

    // Partition 0 is only in the read list and gives 1; partition 2 is in both lists and gives 3.
    // Partition 1 is in both as well but has no place, so its bits stay 0. Partition 3 is in
    // neither.
    EXPECT_EQ(accessOf(kKeyOs2), (std::vector<u8>{1, 0, 3, 0}));
    EXPECT_EQ(accessOf(kKeyOs1), (std::vector<u8>{0, 0, 0, 1}));

    // For these codes the third argument of permCheck() is a partition index instead of an OS key.
    // Index 4 is the first one past the four partitions, and 0xFFFFFFFF checks the largest
    // possible value. Code 1205 is allowed for partition 3, where OS 2 has no access bits, so it
    // depends on the index being in range and not on the bits.
    const struct {
        u32 code, index, expected;
    } cases[] = {
        {1201, 0, kPermAllowed}, {1203, 2, kPermAllowed},          {1201, 1, kPermRefused},
        {1207, 3, kPermRefused}, {1202, 0, kPermRefusedAlways},    {1205, 3, kPermAllowed},
        {1205, 4, kPermRefused}, {1201, 0xFFFFFFFF, kPermRefused}, {1208, 1, kPermAllowed},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(permCheck(c.code, kKeyOs2, c.index), c.expected) << c.code << " index " << c.index;
    }
    // The guests' copy of the bits is not what the hypervisor answers from.
    const std::vector<u8> bytes = binaryAt("/_CORE/21", "_SHM_list");
    std::vector<u8> forged = bytes;
    // Grants OS 2 read and write on partition 3, which it may not access, by changing just the
    // access field of the fourth entry.
    forged[sizeof(ShmListEntry) * 3 + offsetof(ShmListEntry, access)] = 3;
    ASSERT_NE(regWriteBinary("/_CORE/21", "_SHM_list", forged.data(), static_cast<u32>(forged.size())), -1);
    EXPECT_EQ(permCheck(1201, kKeyOs2, 3), kPermRefused);
}

TEST_F(PermShmTest, WriteWithoutReadStopsStartUp) {
    putDword("/SYSTEM", "security_level", 2);
    partition(0, "data", 0x2000000, 0x1000);
    partition(1, "log", 0x2100000, 0x1000);
    list(2, "SHM_read_permission", {0});
    // Partition 1 is writable but missing from the read list {0}, the combination that must be
    // rejected.
    list(2, "SHM_write_permission", {1});
    EXPECT_EQ(start(), kErrPermConfig);
    EXPECT_NE(serialText().find("[/OS/2] has write-permission without read-permission configured for [/SHM/1].\n"
                                "Please check \"SHM_read_permission\" and \"SHM_write_permission\" Keys\nin "
                                "Configuration File.\n"),
              std::string::npos)
        << serialText();
}

TEST_F(PermShmTest, HiddenImagesGoToTheirOsAndToThoseThatMayLoadIt) {
    putDword("/SYSTEM", "security_level", 1);
    partition(0, "plain", 0x2000000, 0x1000);
    list(2, "OS_query_permission", {1});
    list(2, "OS_load_permission", {1});
    // The steps are called one by one instead of through start(), because the hidden partitions
    // have to be added between shmInit() and permInit().
    ASSERT_EQ(shmInit(), 0u) << serialText();
    ASSERT_EQ(shmAddHiddenPartition("Ohng2sho010000", 0x2100000, 0x1000), 0u);
    ASSERT_EQ(shmAddHiddenPartition("Ohng2sho010100", 0x2200000, 0x1000), 0u);
    ASSERT_EQ(shmAddHiddenPartition("Ohng2sho020000", 0x2300000, 0x1000), 0u);
    ASSERT_EQ(permInit(), 0u);
    ASSERT_EQ(shmPlacePartitions(), 0u) << serialText();
    ASSERT_EQ(shmPermInit(), 0u);
    // OS 2 may load OS 1: only the first image of OS 1 is opened to it.
    EXPECT_EQ(accessOf(kKeyOs2), (std::vector<u8>{0, 3, 0, 3}));
    // OS 1 gets full access to its own two images, entries 1 and 2, but not to OS 2's image in
    // entry 3. The plain partition stays closed to both OSes because no SHM permission key names
    // it.
    EXPECT_EQ(accessOf(kKeyOs1), (std::vector<u8>{0, 3, 3, 0}));
}

TEST_F(PermShmTest, LevelZeroOpensEveryPartition) {
    partition(0, "data", 0x2000000, 0x1000);
    // The gap in the numbering is deliberate in effect: the list has two entries, so partition 5
    // is found at index 1 in the checks below.
    partition(5, "log", 0x2100000, 0x1000);
    ASSERT_EQ(start(), 0u) << serialText();
    EXPECT_EQ(accessOf(kKeyOs1), (std::vector<u8>{3, 3}));
    EXPECT_EQ(accessOf(kKeyOs2), (std::vector<u8>{3, 3}));
    // Code 1202 is refused even though OS 2 holds both access bits here, so the refusal depends
    // neither on the level nor on the bits.
    EXPECT_EQ(permCheck(1202, kKeyOs2, 1), kPermRefusedAlways);
    EXPECT_EQ(permCheck(1207, kKeyOs2, 1), kPermAllowed);
}

}  // namespace
