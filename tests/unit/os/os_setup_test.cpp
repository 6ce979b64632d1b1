// The OS set-up: probe order, the claim, the per-OS state keys and the kept
// images, with stand-in probes that accept a runtime when its first image
// names their slot.
#include "os/os_setup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/unit/os/os_mgmt_fixture.h"

namespace {

using namespace osmgmt;

// One entry per call in the form slot/OS/runtime: "1/0/1" is slot 1 asked about runtime 1 of OS 0.
std::vector<std::string> probeCalls;

// Slot s accepts a runtime whose first image contains the letter 'a' + s.
template <u32 Slot>
bool letterProbe(OsRecord* os, RuntimeNode* runtime);

// The guest types of the slots, as their loaders would register them.
const OsLoaderType kTypes[kOsProbeSlotCount] = {
    {kOsTypeBiosBoot, 3, letterProbe<0>, nullptr, nullptr},
    {kOsTypeLinux, 3, letterProbe<1>, nullptr, nullptr},
    {kOsTypeVxWorks, 0, letterProbe<2>, nullptr, nullptr},
    {kOsTypeVxWorksMultiboot, 0, letterProbe<3>, nullptr, nullptr},
    {kOsTypeQnx, 0, letterProbe<4>, nullptr, nullptr},
    {kOsTypeLinuxMultiboot, 1, letterProbe<5>, nullptr, nullptr},
    {kOsTypeRtos32, 0, letterProbe<6>, nullptr, nullptr},
    {kOsTypeWinCe, 0, letterProbe<7>, nullptr, nullptr},
    {kOsTypeOs9, 2, letterProbe<8>, nullptr, nullptr},
    {kOsTypeTKernel, 0, letterProbe<9>, nullptr, nullptr},
    {kOsTypeEfi, 3, letterProbe<10>, nullptr, nullptr},
};

// Defined after kTypes because each needs the other: the table takes the addresses of the probes,
// and the body passes its own table entry to ldrAccept.
template <u32 Slot>
bool letterProbe(OsRecord* os, RuntimeNode* runtime) {
    // Noted before the decision, so that refusing probes show up in the order as well.
    probeCalls.push_back(std::to_string(Slot) + "/" + std::to_string(os->osNumber) + "/" +
                         std::to_string(runtime->number));
    const BootImage* image = runtime->images;
    // The length is given explicitly, since an image is a block of bytes and need not end in zero.
    std::string text(reinterpret_cast<const char*>(image->imageAddress), image->imageSize);
    if (text.find(static_cast<char>('a' + Slot)) == std::string::npos) return false;
    return ldrAccept(os, &kTypes[Slot]) == 0;
}

// The decrement sits in the condition, so the unsigned counter runs from 10 down to 0 without
// wrapping inside the body.
void registerAll() {
    // Registration order does not matter: the slots do.
    for (u32 s = kOsProbeSlotCount; s-- > 0;) ASSERT_TRUE(osRegisterLoader(s, &kTypes[s]));
}

class OsSetupTest : public OsMgmtTest {
protected:
    void SetUp() override {
        OsMgmtTest::SetUp();
        probeCalls.clear();
    }
};

TEST_F(OsSetupTest, ProbesRunInTheirFixedOrderAndTheFirstThatAcceptsEveryRuntimeWins) {
    // "gd" suits slots 6 and 3; slot 3 comes first and ends the search. With "bc" and "c", slot 1
    // takes runtime 0 but refuses runtime 1, so the search moves on to slot 2, which takes both.
    const struct {
        const char* what;
        std::vector<std::string> runtimes;  // first image of each runtime
        u32 winner;
        std::vector<std::string> calls;
    } cases[] = {
        {"the earlier of two accepting probes", {"gd"}, 3, {"0/0/0", "1/0/0", "2/0/0", "3/0/0"}},
        {"the first slot", {"a"}, 0, {"0/0/0"}},
        {"the last slot",
         {"k"},
         10,
         {"0/0/0", "1/0/0", "2/0/0", "3/0/0", "4/0/0", "5/0/0", "6/0/0", "7/0/0", "8/0/0", "9/0/0", "10/0/0"}},
        {"every runtime is offered", {"bc", "c"}, 2, {"0/0/0", "1/0/0", "1/0/1", "2/0/0", "2/0/1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row needs empty slots, as registerAll fails on a slot that is already taken.
        restart();
        probeCalls.clear();
        registerAll();
        assign({{0, false, {1}, {{"boot_priority", 1}}, 0}});
        for (const std::string& r : c.runtimes) addRuntime(0, {r});
        ASSERT_EQ(osSetupAll(), 0u) << serialText();
        EXPECT_EQ(probeCalls, c.calls);
        OsRecord* os = osFindById(0);
        // The winner's type data must have reached the record, not just its probe.
        EXPECT_EQ(os->typeCode, kTypes[c.winner].typeCode);
        EXPECT_EQ(os->placementClass, kTypes[c.winner].placementClass);
        EXPECT_EQ(os->probe, kTypes[c.winner].probe);
        EXPECT_NE(os->modeRecord, nullptr);
        EXPECT_NE(serialText().find("Found OS \"os0\"\n"), std::string::npos);
    }
}

TEST_F(OsSetupTest, AnImageNoProbeClaimsStopsTheSetUpWithError72) {
    // "abcdefghijk" would suit each of the 11 slots, so the first row fails purely because no
    // loader is registered. "xyz" holds none of their letters. In the last row slot 2 takes just
    // the first runtime, and slot 4 refuses that one.
    const struct {
        const char* what;
        bool loaders;
        std::vector<std::string> runtimes;
    } cases[] = {
        {"no loader registered", false, {"abcdefghijk"}},
        {"no probe accepts", true, {"xyz"}},
        {"two runtimes of different types", true, {"c", "e"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        if (c.loaders) registerAll();
        assign({{0, false, {1}, {{"boot_priority", 1}}, 0}, {1, false, {2}, {{"boot_priority", 1}}, 0}});
        for (const std::string& r : c.runtimes) addRuntime(0, {r});
        // OS 1 has an image slot 2 would accept, so the absence of calls for it shows that the
        // set-up stopped. The search for "/1/" does not hit runtime 1 of OS 0, whose entries end
        // in "/1" without a second slash.
        addRuntime(1, {"c"});
        EXPECT_EQ(osSetupAll(), kErrOsNotRecognized);
        EXPECT_EQ(errGetLast(), kErrOsNotRecognized);
        EXPECT_NE(serialText().find("OS name \"os0\"\n"), std::string::npos) << serialText();
        // In the row with two runtimes, slot 2 accepted the first one before refusing the second.
        // The mode record from that acceptance stays with the OS although the set-up failed.
        EXPECT_EQ(osFindById(0)->modeRecord == nullptr, c.runtimes.size() == 1);
        // The set-up stopped at OS 0.
        for (const std::string& call : probeCalls) EXPECT_EQ(call.find("/1/"), std::string::npos) << call;
    }
}

// A refused registration must leave the slot as it was: the first type stays in the taken slot,
// and the slot offered a type without a probe stays empty. kOsProbeSlotCount itself is one past
// the last valid slot.
TEST_F(OsSetupTest, RegistrationRefusesTakenSlotsAndSlotsOutOfRange) {
    EXPECT_TRUE(osRegisterLoader(kOsProbeQnx, &kTypes[4]));
    EXPECT_FALSE(osRegisterLoader(kOsProbeQnx, &kTypes[5]));
    EXPECT_FALSE(osRegisterLoader(kOsProbeSlotCount, &kTypes[5]));
    const OsLoaderType noProbe = {kOsTypeQnx, 0, nullptr, nullptr, nullptr};
    EXPECT_FALSE(osRegisterLoader(kOsProbeOs9, &noProbe));
    EXPECT_EQ(osGetLoader(kOsProbeQnx), &kTypes[4]);
    EXPECT_EQ(osGetLoader(kOsProbeOs9), nullptr);
}

TEST_F(OsSetupTest, StateKeysUnderTheBootCpuOfEachOs) {
    registerAll();
    // The OS numbers 3 and 9 differ from their CPU numbers 2 and 4, so keys filed under the OS
    // number instead of the boot CPU would be noticed. OS 9 has no debug key and must get 0.
    assign(
        {{3, false, {2}, {{"boot_priority", 2}, {"debug", 7}}, 0}, {9, true, {4}, {{"boot_priority", 1}}, 0x4000000}});
    addRuntime(3, {"c"});
    addRuntime(9, {"b"});
    ASSERT_EQ(osSetupAll(), 0u) << serialText();
    const struct {
        u32 n;
        u32 debug;
    } oses[] = {{3, 7}, {9, 0}};
    for (const auto& o : oses) {
        SCOPED_TRACE(o.n);
        const std::string path = corePath(osFindById(o.n)->bootCpu);
        EXPECT_EQ(path, corePath(o.n == 3 ? apicOf(2) : apicOf(4)));
        for (const char* key : {"_OS_status", "_OS_cmd", "_OS_obs", "_OS_runtime"})
            EXPECT_EQ(dwordAt(path, key), 0u) << key;
        EXPECT_EQ(dwordAt(path, "_OS_ID"), o.n);
        EXPECT_EQ(dwordAt(path, "_OS_debug"), o.debug);
    }
    EXPECT_EQ(osFindById(3)->bootPriority, 2u);
    EXPECT_EQ(osFindById(9)->memorySize, 0x4000000u);
}

TEST_F(OsSetupTest, WithoutAnyBootPriorityEveryOsIsProbedThenTheSetUpFails) {
    registerAll();
    // A priority of 0 counts the same as no key: neither OS would start by itself.
    assign({{0, false, {1}, {}, 0}, {1, false, {2}, {{"boot_priority", 0}}, 0}});
    addRuntime(0, {"c"});
    addRuntime(1, {"e"});
    EXPECT_EQ(osSetupAll(), kErrOsSetupConfig);
    EXPECT_NE(serialText().find("No OS is configured to start. Please check \"boot_priority\" Keys.\n"),
              std::string::npos);
    // OS 1 has received its type, so the complaint about the priorities comes after the probing of
    // both OSes.
    EXPECT_EQ(osFindById(1)->typeCode, kOsTypeQnx);
}

// Image operations that count what they did.
std::vector<const BootImage*> released;
u32 loadShortBy;
// It touches neither memory nor the address and just reports a byte count. With loadShortBy at 1,
// a 3-byte image reports 2, which the set-up takes as a failed load.
u32 loadCounting(BootImage* image, u8) { return image->imageSize - loadShortBy; }
// Keeps the order too, so that a double or misplaced release shows up in the comparison.
u32 releaseCounting(BootImage* image) {
    released.push_back(image);
    return 0;
}
const OsImageOps kCountingOps = [] {
    OsImageOps s{};
    s.loadUnpacked = loadCounting;
    s.release = releaseCounting;
    return s;
}();

TEST_F(OsSetupTest, KeptImagesAreReleasedAfterProbingAndAShortPreloadFails) {
    registerAll();
    osSetImageOps(&kCountingOps);
    released.clear();
    loadShortBy = 0;
    assign({{0, false, {1}, {{"boot_priority", 1}}, 0}});
    RuntimeNode* first = addRuntime(0, {"c", "second image"});
    RuntimeNode* second = addRuntime(0, {"c"});
    ASSERT_EQ(osSetupAll(), 0u) << serialText();
    // Only the first image of each runtime is preloaded, and each is released.
    EXPECT_EQ(released, (std::vector<const BootImage*>{first->images, second->images}));
    // After the release no image may still be marked as kept.
    for (const BootImage& image : images_) EXPECT_EQ(image.kept, 0);

    restart();
    registerAll();
    osSetImageOps(&kCountingOps);
    released.clear();
    // The preload comes before the probes, so one byte short ends the set-up without a single
    // probe call.
    loadShortBy = 1;
    assign({{0, false, {1}, {{"boot_priority", 1}}, 0}});
    addRuntime(0, {"cc"});
    EXPECT_EQ(osSetupAll(), kErrOsSetupConfig);
    EXPECT_TRUE(probeCalls.empty());
}

// With the unpacking layer's hand-over, the set-up's copy of a packed image
// outlives the set-up: the load takes it over and releases it, a copy no load
// took goes after the OS's load, and a plain image is given back as before.
TEST_F(OsSetupTest, PackedCopiesOfTheSetUpGoToTheLoadAndAreReleasedOnce) {
    const OsImageOps handOver = [] {
        OsImageOps s{};
        s.loadUnpacked = loadCounting;
        s.release = releaseCounting;
        // This is the switch for the hand-over. It affects packed images; the plain one is still
        // released by the set-up.
        s.keepForLoad = true;
        return s;
    }();
    registerAll();
    osSetImageOps(&handOver);
    released.clear();
    loadShortBy = 0;
    assign({{0, false, {1}, {{"boot_priority", 1}}, 0}});
    BootImage* booted = addRuntime(0, {"c"})->images;
    BootImage* other = addRuntime(0, {"c"})->images;
    BootImage* plain = addRuntime(0, {"c"})->images;
    // Two of the three images become packed: one will be taken by a load, the other by none.
    booted->packType = kImageGzip;
    other->packType = kImageZip;
    ASSERT_EQ(osSetupAll(), 0u) << serialText();
    EXPECT_EQ(released, (std::vector<const BootImage*>{plain}));
    EXPECT_EQ(booted->preloaded, 1);
    EXPECT_EQ(other->preloaded, 1);
    EXPECT_EQ(plain->preloaded, 0);

    OsRecord* os = osFindById(0);
    bool loadedHere = false;
    // The image is already in memory, yet loadedHere comes back true: the load takes over the
    // set-up's copy and with it the duty to release it. Clearing `preloaded` marks that the copy
    // has changed hands.
    ASSERT_TRUE(ldrProbeBringIn(os, booted, &loadedHere));
    EXPECT_TRUE(loadedHere);
    EXPECT_EQ(booted->preloaded, 0);
    ldrProbeRelease(booted, loadedHere);
    EXPECT_EQ(released, (std::vector<const BootImage*>{plain, booted}));
    // The first call releases the copy no load took and leaves out the one already given back. The
    // second finds nothing to do, so repeating the call does no harm.
    osReleasePreloadedImages(os);
    osReleasePreloadedImages(os);
    EXPECT_EQ(released, (std::vector<const BootImage*>{plain, booted, other}));
}

// A preload that cannot bring the image in names it.
TEST_F(OsSetupTest, AFailedPreloadNamesTheImage) {
    registerAll();
    osSetImageOps(&kCountingOps);
    loadShortBy = 1;
    assign({{0, false, {1}, {{"boot_priority", 1}}, 0}});
    // Three characters, hence the 0x3 bytes in the expected message.
    BootImage* image = addRuntime(0, {"ccc"})->images;
    image->name = "kernel.gz";
    EXPECT_EQ(osSetupAll(), kErrOsSetupConfig);
    EXPECT_NE(serialText().find("Cannot unpack image 'kernel.gz' (0x3 bytes) into memory.\n"), std::string::npos)
        << serialText();
}

TEST_F(OsSetupTest, AProbeReleasesOnlyTheImagesItBroughtIn) {
    osSetImageOps(&kCountingOps);
    released.clear();
    loadShortBy = 0;
    assign({{0, false, {1}, {}, 0}});
    BootImage* image = addRuntime(0, {"abc"})->images;
    const OsRecord* os = osFindById(0);

    // Starts as true, so the false checked below must have been written by the call.
    bool loadedHere = true;
    EXPECT_TRUE(ldrProbeBringIn(os, image, &loadedHere));  // already in memory
    EXPECT_FALSE(loadedHere);
    ldrProbeRelease(image, loadedHere);
    EXPECT_TRUE(released.empty());

    // Not in memory: the stand-in leaves the address null, so the probe
    // rejects and gives back what it asked for.
    image->imageAddress = nullptr;
    EXPECT_FALSE(ldrProbeBringIn(os, image, &loadedHere));
    EXPECT_EQ(released.size(), 1u);

    // An empty image is refused without being loaded, so there is nothing to give back and the
    // count stays at 1.
    image->imageSize = 0;
    EXPECT_FALSE(ldrProbeBringIn(os, image, &loadedHere));
    EXPECT_EQ(released.size(), 1u);
}

}  // namespace
