// Guest control modules: the embedded builds, their checked copies, the
// guest copy and the initialisation calls of its entry.
#include "os/ctrlmod.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kernel/digest.h"
#include "kernel/error.h"
#include "memory/memmap.h"
#include "tests/sim/sim_machine.h"
#include "tests/unit/memory/mem_fixture.h"

namespace {

// Takes the control module through its three stages: loading and verifying the two images, placing
// a guest copy in free RAM, and calling the entry of a placed copy. The stages depend on each
// other in that order. The fixture routes entry calls to a fake function that logs them in a
// global list, so the tests see the commands without running module code. Images can be replaced
// before a load to try damaged, old or wrong-width builds.
constexpr u64 kGuestBase = 0x2000000;
constexpr u8 kBootCpu = 3;

std::vector<u8> embedded(bool is64) {
    const u8* image = nullptr;
    u32 size = 0;
    // EXPECT is used because ASSERT cannot return from a function that yields a value.
    EXPECT_EQ(is64 ? ctrlModGet64(&image, &size) : ctrlModGet32(&image, &size), 0u);
    return std::vector<u8>(image, image + size);
}

CtrlModHeader headerOf(const std::vector<u8>& image) {
    CtrlModHeader h;
    // Copied out, since the bytes of a vector need not be aligned for the header type. The image
    // must hold at least a whole header.
    std::memcpy(&h, image.data(), sizeof(h));
    return h;
}

// A changed header field with the digest made to fit again.
std::vector<u8> withBuild(std::vector<u8> image, u32 build) {
    std::memcpy(image.data() + offsetof(CtrlModHeader, build), &build, 4);
    // Hashed after the build is changed. The digest goes to the start of the image, outside the
    // range it covers, so storing it does not alter its own input.
    sha256(image.data() + kCtrlModDigestedFrom, image.size() - kCtrlModDigestedFrom, image.data());
    return image;
}

struct Call {
    u32 entry;
    bool is64;
    u32 command, a1, a2, a3;
};
// Global because the entry hook is a plain function pointer and cannot carry test state; SetUp
// clears it.
std::vector<Call> calls;
u32 answerBuild = kCtrlModOwnBuild;
u32 fakeEntry(u32 entry, bool is64, u32 command, u32 a1, u32 a2, u32 a3) {
    calls.push_back({entry, is64, command, a1, a2, a3});
    // Command 1 is the one that asks for the build; 0 means success for the others.
    return command == 1 ? answerBuild : 0;
}

class CtrlModTest : public ::testing::Test {
protected:
    std::vector<u8> image32, image64;
    void SetUp() override {
        sim().reset();
        memReset();
        // Free RAM from 16 MB to 64 MB.
        memSetMap(
            makeList({{0, 0x1000000, kMemTypeFirmware}, {0x4000000, kMemTailSize - 0x4000000, kMemTypeUnlisted}}));
        ctrlModReset();
        // Read after the reset, so that these are the embedded builds and not images an earlier
        // test had set.
        image32 = embedded(false);
        image64 = embedded(true);
        calls.clear();
        answerBuild = kCtrlModOwnBuild;
        ctrlModSetEntryCall(fakeEntry);
    }
    void TearDown() override {
        ctrlModReset();
        memReset();
    }
    void useImages(const std::vector<u8>& i32, const std::vector<u8>& i64) {
        ctrlModSetImages(i32.data(), static_cast<u32>(i32.size()), i64.data(), static_cast<u32>(i64.size()));
    }
};

TEST_F(CtrlModTest, BuildProducesBothImagesWithValidHeadersAndDigests) {
    for (bool is64 : {false, true}) {
        const std::vector<u8>& image = is64 ? image64 : image32;
        const CtrlModHeader h = headerOf(image);
        EXPECT_EQ(h.magic1, kCtrlModMagic1);
        EXPECT_EQ(h.magic2, kCtrlModMagic2);
        EXPECT_EQ(h.build, kCtrlModOwnBuild);
        EXPECT_EQ(h.is64, is64 ? 1u : 0u);
        EXPECT_EQ(h.entryOffset, kCtrlModGuestCodeOffset);
        u8 digest[kSha256DigestSize];
        sha256(image.data() + kCtrlModDigestedFrom, image.size() - kCtrlModDigestedFrom, digest);
        EXPECT_EQ(std::memcmp(digest, h.digest, sizeof(digest)), 0);
        // The guest copy fits the 64 KB that some loaders leave for it.
        EXPECT_GT(image.size(), kCtrlModMissingSize);
        EXPECT_LT(ctrlModGuestSizeOf(static_cast<u32>(image.size())), 0x10000u);
    }
}

// The size drops 208 bytes and rounds up to whole pages: 4304 - 208 = 4096 stays one page, 4305 -
// 208 = 4097 needs two. An image shorter than 4096 bytes gives 0.
TEST_F(CtrlModTest, GuestSizeAtTheEdges) {
    EXPECT_EQ(ctrlModGuestSizeOf(4095), 0u);
    EXPECT_EQ(ctrlModGuestSizeOf(4096), 4096u);
    EXPECT_EQ(ctrlModGuestSizeOf(4096 + 208), 4096u);
    EXPECT_EQ(ctrlModGuestSizeOf(4096 + 209), 8192u);
    EXPECT_EQ(ctrlModGuestSize32(), 0u);  // no copy yet
}

TEST_F(CtrlModTest, LoadCopiesOnceAndAChangedByteFailsWithError80) {
    ASSERT_EQ(ctrlModLoad(0), 0u);
    const CtrlModState first = ctrlModGetState();
    EXPECT_NE(first.base32, 0u);
    EXPECT_NE(first.base64, 0u);
    EXPECT_EQ(first.size32, image32.size());
    // A second load succeeds but keeps the first copy, as the unchanged base shows.
    ASSERT_EQ(ctrlModLoad(0), 0u);
    EXPECT_EQ(ctrlModGetState().base32, first.base32);

    ctrlModReset();
    ctrlModSetEntryCall(fakeEntry);
    std::vector<u8> damaged = image32;
    // One flipped bit in the code leaves the header valid but no longer fits the digest, so the
    // load itself has to fail.
    damaged[kCtrlModCodeOffset + 3] ^= 0x01;
    useImages(damaged, image64);
    EXPECT_EQ(ctrlModLoad(0), kErrCtrlMod);
    EXPECT_EQ(ctrlModGuestSize32(), 0u);
    std::vector<u8> tiny(4095, 0);
    ctrlModReset();
    useImages(tiny, image64);
    EXPECT_EQ(ctrlModGet32(nullptr, nullptr), kErrCtrlMod);
}

TEST_F(CtrlModTest, PlacementBuildsTheGuestCopy) {
    ASSERT_EQ(ctrlModLoad(0), 0u);
    for (bool is64 : {false, true}) {
        // The two copies lie 1 MB apart so that both can stay placed; each is smaller than 64 KB.
        const u64 start = kGuestBase + (is64 ? 0x100000 : 0);
        u32 size = 0;
        u64 host = 0;
        ASSERT_EQ(ctrlModLoadForOs(start, kBootCpu, &size, is64, false, 1, &host), 0u) << is64;
        const std::vector<u8>& image = is64 ? image64 : image32;
        EXPECT_EQ(host, start);
        EXPECT_EQ(size, ctrlModGuestSizeOf(static_cast<u32>(image.size())));
        EXPECT_EQ(hwPhysRead8(host), kCtrlModJump);
        // The jump's displacement counts from the end of the 5-byte instruction, so the code
        // offset minus 5 lands exactly on the guest code.
        EXPECT_EQ(hwPhysRead32(host + 1), kCtrlModGuestCodeOffset - 5);
        EXPECT_EQ(hwPhysRead32(host + 8), is64 ? 1u : 0u);
        std::vector<u8> code(image.size() - kCtrlModCodeOffset);
        // The code sits at a different offset in the guest copy than in the image, but its bytes
        // have to be the same.
        hwPhysRead(host + kCtrlModGuestCodeOffset, code.data(), static_cast<u32>(code.size()));
        EXPECT_EQ(std::memcmp(code.data(), image.data() + kCtrlModCodeOffset, code.size()), 0);
        const MemRange* node = nodeAt(start);
        ASSERT_NE(node, nullptr);
        // The memory type carries the owner: the first OS type plus the boot CPU, here 3.
        EXPECT_EQ(node->type, kMemTypeOsUseFirst + kBootCpu);
    }
    // The range is taken now: a second placement there is refused.
    EXPECT_EQ(ctrlModLoadForOs(kGuestBase, kBootCpu, nullptr, false, false, 1, nullptr), kErrCtrlMod);
}

TEST_F(CtrlModTest, PlacementChecksBuildAndWidth) {
    struct Case {
        u32 build;
        bool askFor64;
        bool ok;
    } cases[] = {{15836, false, false}, {15837, false, true}, {kCtrlModOwnBuild, true, false}};
    for (const Case& c : cases) {
        // Gives each case a fresh memory map; a copy placed by the case before would otherwise
        // occupy kGuestBase.
        SetUp();
        // The 64-bit slot holds a 32-bit build in the last case.
        const std::vector<u8> built = withBuild(image32, c.build);
        const std::vector<u8> other = c.askFor64 ? image32 : image64;
        useImages(built, other);
        // Loading accepts all three cases because their digests fit. Build and width are judged at
        // placement, where 15836 is refused and 15837 accepted.
        ASSERT_EQ(ctrlModLoad(0), 0u);
        EXPECT_EQ(ctrlModLoadForOs(kGuestBase, kBootCpu, nullptr, c.askFor64, false, 1, nullptr) == 0, c.ok) << c.build;
    }
}

TEST_F(CtrlModTest, EntryGetsTheThreeCommandsAndTheBuildIsChecked) {
    ASSERT_EQ(ctrlModLoad(0), 0u);
    u64 host = 0;
    ASSERT_EQ(ctrlModLoadForOs(kGuestBase, kBootCpu, nullptr, false, false, 1, &host), 0u);
    ASSERT_EQ(ctrlModCallEntry(host, kBootCpu), 0u);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].command, 900u);
    EXPECT_EQ(calls[0].a1, kBootCpu);
    EXPECT_EQ(calls[1].command, 0u);
    EXPECT_NE(calls[1].a1, 0u);
    EXPECT_EQ(calls[2].command, 1u);
    EXPECT_FALSE(calls[0].is64);

    calls.clear();
    answerBuild = 15836;
    // The build is known only from the answer to the last command, so all three calls are made
    // before the refusal.
    EXPECT_EQ(ctrlModCallEntry(host, kBootCpu), kErrCtrlMod);
    EXPECT_EQ(calls.size(), 3u);
}

TEST_F(CtrlModTest, ChangedGuestCopyIsNeverCalled) {
    ASSERT_EQ(ctrlModLoad(0), 0u);
    u64 host = 0;
    ASSERT_EQ(ctrlModLoadForOs(kGuestBase, kBootCpu, nullptr, false, false, 1, &host), 0u);
    // A guest (or its DMA) changes the code, or the jump's target.
    for (u64 offset : {u64{kCtrlModGuestCodeOffset + 2}, u64{1}}) {
        // Offset 1 is the low byte of the jump's displacement. The byte is put back after each
        // round, so each change is tested alone and the last call finds an intact copy.
        const u8 saved = hwPhysRead8(host + offset);
        hwPhysWrite8(host + offset, static_cast<u8>(saved ^ 0x40));
        calls.clear();
        EXPECT_EQ(ctrlModCallEntry(host, kBootCpu), kErrCtrlMod) << offset;
        // The check comes before the first command, so a changed copy sees no call at all.
        EXPECT_TRUE(calls.empty());
        hwPhysWrite8(host + offset, saved);
    }
    EXPECT_EQ(ctrlModCallEntry(host, kBootCpu), 0u);
}

// DMA into the guest copy between its check and the calls changes nothing
// that runs; the guest then gets the module as the calls left it.
u64 dmaTarget;
std::vector<u8> seenCode;
u32 runningEntry(u32 entry, bool is64, u32 command, u32 a1, u32 a2, u32 a3) {
    if (command == 900) {
        // Command 900 comes first, so this change falls after the check of the guest copy and
        // before the remaining commands.
        hwPhysWrite8(dmaTarget + kCtrlModGuestCodeOffset + 2, 0xCC);
        hwPhysWrite32(entry + 0xFFC, 0x600DF00D);  // the module keeps its state
    }
    // Read after the simulated DMA write: if entry were the guest copy, the very first sample
    // would already be 0xCC.
    seenCode.push_back(hwPhysRead8(entry + kCtrlModGuestCodeOffset + 2));
    return fakeEntry(entry, is64, command, a1, a2, a3);
}

TEST_F(CtrlModTest, CommandsRunFromTheHypervisorsCopy) {
    ASSERT_EQ(ctrlModLoad(0), 0u);
    u64 host = 0;
    ASSERT_EQ(ctrlModLoadForOs(kGuestBase, kBootCpu, nullptr, false, false, 1, &host), 0u);
    const u8 original = image32[kCtrlModCodeOffset + 2];
    dmaTarget = host;
    seenCode.clear();
    ctrlModSetEntryCall(runningEntry);
    ASSERT_EQ(ctrlModCallEntry(host, kBootCpu), 0u);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_NE(calls[0].entry, static_cast<u32>(host));
    EXPECT_EQ(seenCode, std::vector<u8>(3, original));
    // The guest copy is written back after the calls, which replaces the 0xCC and brings along the
    // state word stored at 0xFFC.
    EXPECT_EQ(hwPhysRead8(host + kCtrlModGuestCodeOffset + 2), original);
    EXPECT_EQ(hwPhysRead32(host + 0xFFC), 0x600DF00Du);
    EXPECT_EQ(hwPhysRead8(host), kCtrlModJump);
}

}  // namespace
