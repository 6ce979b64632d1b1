// Guest type 9: the signature probe, the module and image in one block,
// the parameter block, the limits of image and memory size, and START's
// entry at image start + 32.
#include "os/loaders/os9.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel/error.h"
#include "memory/mem_reserve.h"
#include "os/ctrlmod.h"
#include "os/os_setup.h"
#include "os/loaders/vxworks.h"
#include "tests/sim/sim_machine.h"
#include "tests/unit/os/loaders/loader_fixture.h"

namespace {

using namespace osmgmt;

constexpr u64 kRamTop = 0x40000000;
constexpr u64 kMb = 0x100000;

// Builds a signature followed by 0xF4 fill, the x86 HLT opcode, so the entry at offset 32 falls in
// halt instructions and not in zeros. The copy does no size check: size must be at least
// kOs9SignatureLength. Tests that need a shorter image cut the finished string with substr.
std::string os9Image(u32 size = 0x2000) {
    std::string s(size, '\xF4');
    std::memcpy(&s[0], kOs9Signature, kOs9SignatureLength);
    return s;
}

class LdrOs9Test : public NativeLoaderTest {
protected:
    void SetUp() override { setUpLoader(kRamTop - 0x1000000, kRamTop); }
    // The loader context of every record still in the OS list is released first, because the walk
    // needs that list. Records that never got a context are harmless, since free accepts null, and
    // clearing the pointer keeps a freed address from staying in the record.
    void TearDown() override {
        for (OsRecord* o = osGetList(); o != nullptr; o = o->next) {
            free(o->loaderContext);
            o->loaderContext = nullptr;
        }
        tearDownLoader();
    }
    // Sets up OS 1 with one image, ready for the probe; the name is set because the size error
    // quotes it. A null ip leaves the key out of the registry altogether, which LOAD treats
    // differently from a key whose text is no address.
    OsRecord* configure(u64 memorySize, const std::string& image, const char* ip) {
        RuntimeNode* r = configureOs(1, memorySize, {image});
        r->images->name = "os9.img";
        if (ip != nullptr)
            EXPECT_NE(regWriteString("/OS/1", "vnet_IP_address_0", ip, static_cast<u32>(std::strlen(ip) + 1)), -1);
        return osFindById(1);
    }
    // Reads simulated memory at a host address. After a relocated load the caller must first
    // translate the guest address through the range that backs it.
    static Os9ParamBlock blockAt(u64 address) {
        Os9ParamBlock b{};
        sim().readBytes(address, &b, sizeof(b));
        return b;
    }
};

TEST_F(LdrOs9Test, ProbeWantsTheEightSignatureBytes) {
    ASSERT_TRUE(ldrOs9Register());
    EXPECT_FALSE(ldrOs9Register());
    std::string last = os9Image();
    // Index 7 is the final '1' of "OS-9   1", so this image differs from a good one in the last
    // compared byte alone.
    last[7] = '2';
    const struct {
        const char* what;
        std::vector<std::string> images;
        bool accepted;
    } cases[] = {
        {"good", {os9Image()}, true},
        {"last character differs", {last}, false},
        {"seven bytes", {os9Image().substr(0, 7)}, false},
        {"two images", {os9Image(), os9Image()}, false},
    };
    for (const auto& c : cases) {
        restart();
        OsRecord* os = configure(16 * kMb, c.images[0], "10.0.0.5");
        // The images under test reach the probe through the node r built below, which carries the
        // whole list of the case, while configure was given only the first one.
        os->bootFiles = nullptr;
        RuntimeNode* r = addRuntime(1, c.images);
        EXPECT_EQ(ldrOs9Probe(os, r), c.accepted) << c.what;
        if (!c.accepted) {
            EXPECT_EQ(coreKey(os, "_reboot"), 0xDEADBEEFu) << c.what;
            continue;
        }
        EXPECT_EQ(os->typeCode, kOsTypeOs9);
        EXPECT_EQ(os->placementClass, kOsPlacementAfterShm);
        // The probe publishes the location as 0; LOAD later replaces it with the real image start.
        EXPECT_EQ(coreKey(os, "_OS_location"), 0u);
        EXPECT_EQ(coreKey(os, "_reboot"), 1u);
    }
}

TEST_F(LdrOs9Test, ParseIpAddresses) {
    const struct {
        const char* text;
        u32 value;
    } cases[] = {
        {"10.0.0.5", 0x0500000A},
        {"192.168.1.254", 0xFE01A8C0},
        {"10 0 0 5", 0x0500000A},
        {" 1.2.3.4 ", 0x04030201},
        {"10.0.0", 0},
        {"10.0.0.256", 0},
        {"10..0.0.5", 0},
        {"10.0.0.5.6", 0},
        {"a.b.c.d", 0},
        {"", 0},
        {"0010.0.0.5", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(ldrOs9ParseIp(c.text), c.value) << c.text;
}

TEST_F(LdrOs9Test, LoadPutsTheImageBehindTheModuleAndFillsTheParameterBlock) {
    OsRecord* os = configure(16 * kMb, os9Image(), "10.0.0.5");
    ASSERT_TRUE(ldrOs9Probe(os, os->bootFiles));
    ASSERT_EQ(os->load(os, os->bootFiles, 0), 0u) << serialText();
    const u32 start = coreKey(os, "_OS_location");
    // The module sits directly in front of the image, so its base is found by subtracting its size
    // from the published start.
    const u32 g = start - ctrlModGuestSize32();
    EXPECT_GE(g, 0x1000000u);
    EXPECT_EQ(g % 0x1000, 0u);
    const MemRange* module = nodeAt(g);
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(module->type, kMemTypeOsUseFirst + os->bootCpu);
    // The full 16 MB are counted from the image start; the module's memory comes on top of
    // memory_size.
    EXPECT_TRUE(ldrOwnedByOs(os, start, 16 * kMb));
    // Nine zeroed bytes for eight read: the last one stays 0 and terminates the string.
    char head[9] = {};
    sim().readBytes(start, head, 8);
    EXPECT_STREQ(head, "OS-9   1");

    // The parameter block begins 0x100 bytes below the 8 MB mark, measured from the image start.
    const Os9ParamBlock b = blockAt(start + 0x7FFF00);
    EXPECT_EQ(b.imageStart, start);
    EXPECT_EQ(b.memorySize, 16 * kMb);
    const u8* ip = reinterpret_cast<const u8*>(&b.ipAddress);
    EXPECT_EQ(std::vector<u8>(ip, ip + 4), (std::vector<u8>{10, 0, 0, 5}));
    EXPECT_EQ(b.ctrlModBase, g);
    EXPECT_EQ(b.ctrlModSize, ctrlModGuestSize32());
    EXPECT_EQ(std::vector<u8>(b.reserved2, b.reserved2 + sizeof(b.reserved2)), std::vector<u8>(sizeof(b.reserved2)));

    // START does not return to its caller; the simulated machine ends it by throwing, after the
    // entry registers have been recorded.
    EXPECT_THROW(os->start(os), SimHalted);
    ASSERT_EQ(enteredCount, 1u) << serialText();
    EXPECT_EQ(entered.eip, start + 32);
    EXPECT_EQ(entered.cs, 0x08);
    EXPECT_EQ(entered.ss, 0x10);
}

// Memory relocation: the module at guest 0x6000000, the image and the
// OS's memory right behind it, all backed by host memory elsewhere (its
// part between 2 MB boundaries on 2 MB-aligned host memory, for large
// second-level pages); the parameter block names the guest addresses.
TEST_F(LdrOs9Test, RelocatedLoadPutsModuleAndImageAtFixedGuestAddresses) {
    OsRecord* os = configure(16 * kMb, os9Image(), "10.0.0.5");
    ASSERT_TRUE(ldrOs9Probe(os, os->bootFiles));
    // Relocation is switched on between probe and LOAD, since LOAD is the step that has to act on
    // it.
    os->memoryRelocation = 1;
    ASSERT_EQ(os->load(os, os->bootFiles, 0), 0u) << serialText();
    EXPECT_EQ(os->memoryRanges, nullptr);
    const u32 s = ctrlModGuestSize32();
    const u32 start = 0x6000000 + s;
    EXPECT_EQ(coreKey(os, "_OS_location"), start);
    const MemRange* module = nodeSeenAt(0x6000000);
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(module->type, kMemTypeOsUseFirst + os->bootCpu);
    EXPECT_EQ(nodeAt(0x6000000), nullptr);  // no host range at the guest address
    const MemRange* image = nodeSeenAt(start);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->type, os->bootCpu);
    EXPECT_EQ(image->guestAddress, start);
    // The OS's memory may be split into several host ranges, so their sizes are summed. The module
    // is left out, as its type differs and it lies below start.
    u64 seen = 0;
    for (const MemRange* r = memGetMap(); r != nullptr; r = r->next)
        if (r->type == os->bootCpu && r->guestAddress >= start && r->guestAddress < start + 16 * kMb) seen += r->size;
    EXPECT_EQ(seen, 16 * kMb);
    const MemRange* middle = nodeSeenAt(0x6200000);
    ASSERT_NE(middle, nullptr);
    EXPECT_EQ(middle->guestAddress, 0x6200000u);
    // One range must cover the 14 MB from 0x6200000 to 0x7000000. The rest of the 16 MB lies
    // before and after it, because the module shifts the start by s.
    EXPECT_EQ(middle->size, 0x7000000u - 0x6200000u);
    EXPECT_EQ(middle->base % 0x200000, 0u);
    char head[9] = {};
    sim().readBytes(image->base, head, 8);
    EXPECT_STREQ(head, "OS-9   1");
    const MemRange* behindBlock = nodeSeenAt(start + 0x7FFF00);
    ASSERT_NE(behindBlock, nullptr);
    // Guest to host translation: the offset within the range is added to the range's host base.
    const Os9ParamBlock b = blockAt(behindBlock->base + (start + 0x7FFF00 - behindBlock->guestAddress));
    EXPECT_EQ(b.imageStart, start);
    EXPECT_EQ(b.ctrlModBase, 0x6000000u);
    EXPECT_EQ(b.ctrlModSize, s);

    EXPECT_THROW(os->start(os), SimHalted);
    ASSERT_EQ(enteredCount, 1u) << serialText();
    EXPECT_EQ(entered.eip, start + 32);
}

// Every relocating LOAD through the shared frame leaves the reset vector as
// the restart entry; a failed one leaves the probe's entry.
TEST_F(LdrOs9Test, RelocatedLoadPublishesTheResetVectorAsRestartEntry) {
    const struct {
        u8 relocation;
        u64 memorySize;
        u32 reboot;
    } cases[] = {{0, 16 * kMb, 1u}, {1, 16 * kMb, kLdrRelocatedReboot}, {1, 0x8FFFFF, 1u}};
    for (const auto& c : cases) {
        restart();
        OsRecord* os = configure(c.memorySize, os9Image(), "10.0.0.5");
        ASSERT_TRUE(ldrOs9Probe(os, os->bootFiles));
        os->memoryRelocation = c.relocation;
        // Success is expected exactly for the 16 MB cases; 0x8FFFFF is one byte below the minimum
        // of 0x900000, so that LOAD fails and the probe's value 1 must survive.
        EXPECT_EQ(os->load(os, os->bootFiles, 0) == 0, c.memorySize == 16 * kMb) << serialText();
        EXPECT_EQ(coreKey(os, "_reboot"), c.reboot) << unsigned(c.relocation) << " " << c.memorySize;
    }
}

// A relocated OS whose guest range is already taken in its space (a shared
// range at 0x6000000 + 4 MB) is refused with the amounts.
TEST_F(LdrOs9Test, RelocatedLoadWithoutRoomInTheGuestSpaceIsRefused) {
    OsRecord* os = configure(16 * kMb, os9Image(), "10.0.0.5");
    u64 shared = 0;
    // One page is taken at 0x6400000, inside the guest range the OS needs, and it must be reserved
    // before LOAD runs.
    ASSERT_EQ(memReserveRange(0x6400000, 0x6401000, 0x1000, kMemPageOrder, kMemTypeSharedAll, kMemBottomUp, &shared),
              0u);
    ASSERT_TRUE(ldrOs9Probe(os, os->bootFiles));
    os->memoryRelocation = 1;
    EXPECT_EQ(os->load(os, os->bootFiles, 0), kErrOs9Reserve);
    // The text is matched only up to "0x", leaving the available amount open.
    EXPECT_NE(serialText().find("Failed to load OS-9 because not enough free memory is available.\nCurrently "
                                "assigned: 0x1000000\nAvailable: 0x"),
              std::string::npos)
        << serialText();
    EXPECT_EQ(os->memoryRanges, nullptr);
}

// Both limits are inclusive: an image of 0x800000 bytes and a memory size of 0x900000 load, while
// one byte more or less respectively is refused. A missing address key is an error, but unparsable
// text loads with address 0.
TEST_F(LdrOs9Test, LimitsAndMissingAddress) {
    const struct {
        const char* what;
        u32 imageSize;
        u64 memorySize;
        const char* ip;
        u32 error;
        const char* message;
    } cases[] = {
        {"image of 0x800000 bytes", 0x800000, 0x900000, "10.0.0.5", 0, ""},
        {"image of 0x800001 bytes", 0x800001, 0x900000, "10.0.0.5", kErrOs9,
         "Failed to load OS-9 because size of image 'os9.img' (0x800001 bytes)\nexceeds maximum of 0x800000 bytes.\n"},
        {"memory_size 0x8FFFFF", 0x2000, 0x8FFFFF, "10.0.0.5", kErrOs9,
         "Failed to load OS-9 because not enough memory has been assigned.\nCurrently assigned: 0x8FFFFF\n"
         "Minimum required:   0x900000\nPlease check \"memory_size\" Key(s) in Configuration File.\n"},
        {"no vnet_IP_address_0", 0x2000, 16 * kMb, nullptr, kErrOs9,
         "Failed to load OS-9 because key \"vnet_IP_address_0\" is missing in section\n[/OS/1] of Configuration "
         "File.\n"},
        {"an address that is no address", 0x2000, 16 * kMb, "host.example", 0, ""},
    };
    for (const auto& c : cases) {
        restart();
        OsRecord* os = configure(c.memorySize, os9Image(c.imageSize), c.ip);
        ASSERT_TRUE(ldrOs9Probe(os, os->bootFiles)) << c.what;
        EXPECT_EQ(os->load(os, os->bootFiles, 0), c.error) << c.what << serialText();
        // Cases that load have an empty message, which find locates at position 0, so this check
        // demands nothing of them.
        EXPECT_NE(serialText().find(c.message), std::string::npos) << c.what << "\n" << serialText();
        if (c.error != 0) {
            EXPECT_EQ(coreKey(os, "_OS_location"), 0u) << c.what;
            continue;
        }
        const u32 start = coreKey(os, "_OS_location");
        // Without relocation the published start can be used directly as the host address.
        const Os9ParamBlock b = blockAt(start + 0x7FFF00);
        EXPECT_EQ(b.imageStart, start) << c.what;
        if (c.imageSize == 0x800000) {
            // The block lies inside the largest image: the image's own bytes are overwritten there.
            EXPECT_EQ(b.memorySize, 0x900000u);
        } else {
            EXPECT_EQ(b.ipAddress, 0u) << c.what;
        }
    }
}

}  // namespace
