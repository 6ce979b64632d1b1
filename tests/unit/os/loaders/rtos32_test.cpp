// Guest type 11: the signature probe, the control module at
// `image_location`, the image 64 KB above it, the limits of memory_size and
// of the module, and START's flat entry.
#include "os/loaders/rtos32.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel/digest.h"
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
constexpr u32 kLocation = 0x8000000;

std::string rtosImage(u32 size = 0x3000) {
    std::string s(size, '\x90');
    std::memcpy(&s[0], kRtos32Signature, sizeof(kRtos32Signature));
    return s;
}

// The hypervisor's own 32-bit module padded to size bytes, its digest made
// to fit again.
std::vector<u8> ctrlModTestImage(u32 size) {
    const u8* image = nullptr;
    u32 stored = 0;
    EXPECT_EQ(ctrlModGet32(&image, &stored), 0u);
    std::vector<u8> v(image, image + stored);
    EXPECT_LE(stored, size);
    v.resize(size, 0);
    sha256(v.data() + kCtrlModDigestedFrom, v.size() - kCtrlModDigestedFrom, v.data());
    return v;
}

class LdrRtos32Test : public NativeLoaderTest {
protected:
    void SetUp() override { setUpLoader(kRamTop - 0x1000000, kRamTop); }
    void TearDown() override {
        for (OsRecord* o = osGetList(); o != nullptr; o = o->next) {
            free(o->loaderContext);
            o->loaderContext = nullptr;
        }
        tearDownLoader();
    }
    OsRecord* configure(u32 cpus, u64 memorySize, const std::string& image, bool location = true) {
        std::vector<std::pair<const char*, u32>> keys;
        if (location) keys.push_back({"image_location", kLocation});
        configureOs(cpus, memorySize, {image}, keys);
        return osFindById(1);
    }
    static u32 word(u64 address) {
        u32 v = 0;
        sim().readBytes(address, &v, 4);
        return v;
    }
};

TEST_F(LdrRtos32Test, ProbeWantsTheWholeSignature) {
    ASSERT_TRUE(ldrRtos32Register());
    EXPECT_FALSE(ldrRtos32Register());
    std::string lastByte = rtosImage();
    lastByte[15] = 'f';
    std::string jumpOnly(16, '\0');
    jumpOnly[0] = '\xE9';
    const struct {
        const char* what;
        std::vector<std::string> images;
        bool accepted;
    } cases[] = {
        {"good", {rtosImage()}, true},
        {"last signature byte differs", {lastByte}, false},
        {"E9 and nothing else", {jumpOnly}, false},
        {"shorter than the signature", {rtosImage().substr(0, 15)}, false},
        {"two images", {rtosImage(), rtosImage()}, false},
    };
    for (const auto& c : cases) {
        restart();
        OsRecord* os = configure(1, 16 * kMb, c.images[0]);
        os->bootFiles = nullptr;
        RuntimeNode* r = addRuntime(1, c.images);
        EXPECT_EQ(ldrRtos32Probe(os, r), c.accepted) << c.what;
        if (!c.accepted) {
            EXPECT_EQ(coreKey(os, "_reboot"), 0xDEADBEEFu) << c.what;
            continue;
        }
        EXPECT_EQ(os->typeCode, kOsTypeRtos32);
        EXPECT_EQ(os->placementClass, kOsPlacementFixed);
        EXPECT_EQ(coreKey(os, "_OS_location"), 0u);
        EXPECT_EQ(coreKey(os, "_reboot"), 1u);
    }
}

TEST_F(LdrRtos32Test, LoadPlacesModuleAndImageAndStartEntersTheImage) {
    OsRecord* os = configure(2, 16 * kMb, rtosImage());
    ASSERT_TRUE(ldrRtos32Probe(os, os->bootFiles));
    ASSERT_EQ(os->load(os, os->bootFiles, 0), 0u) << serialText();
    EXPECT_EQ(word(kLocation + 0x10000), 0x00000BE9u);  // the image's first bytes
    EXPECT_EQ(word(kLocation) & 0xFF, kCtrlModJump);    // the module's head
    const MemRange* module = nodeAt(kLocation);
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(module->type, kMemTypeOsUseFirst + os->bootCpu);
    // The OS's memory: exactly [image_location + 64 KB, image_location + memory_size).
    EXPECT_TRUE(ldrOwnedByOs(os, kLocation + 0x10000, 16 * kMb - 0x10000));
    EXPECT_FALSE(ldrOwnedByOs(os, kLocation + 0x10000, 16 * kMb - 0x10000 + 0x1000));
    EXPECT_EQ(coreKey(os, "_OS_location"), kLocation + 0x10000);
    EXPECT_LT(coreKey(os, "_IPI_page"), 0x100000u);

    EXPECT_THROW(os->start(os), SimHalted);
    ASSERT_EQ(enteredCount, 1u) << serialText();
    EXPECT_EQ(entered.eip, kLocation + 0x10000);
    EXPECT_EQ(entered.cs, 0x08);
    EXPECT_EQ(entered.ds, 0x10);
    EXPECT_EQ(entered.ss, 0x10);
}

// Memory relocation: the module and the image at their guest addresses
// (image_location and + 64 KB), backed by host memory elsewhere; the IPI
// page at guest 0x70000. START calls the module and enters the image at
// the guest addresses.
TEST_F(LdrRtos32Test, RelocatedLoadKeepsTheGuestAddressesWithHostMemoryElsewhere) {
    OsRecord* os = configure(2, 16 * kMb, rtosImage());
    ASSERT_TRUE(ldrRtos32Probe(os, os->bootFiles));
    os->memoryRelocation = 1;
    ASSERT_EQ(os->load(os, os->bootFiles, 0), 0u) << serialText();
    const MemRange* module = nodeSeenAt(kLocation);
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(module->type, kMemTypeOsUseFirst + os->bootCpu);
    EXPECT_EQ(word(module->base) & 0xFF, kCtrlModJump);
    const MemRange* image = nodeSeenAt(kLocation + 0x10000);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->type, os->bootCpu);
    EXPECT_EQ(image->guestAddress, kLocation + 0x10000);
    EXPECT_NE(image->base, static_cast<u64>(kLocation + 0x10000));
    // Up to the next 2 MB boundary in small pages, the rest on 2 MB-aligned
    // host memory for large second-level pages.
    EXPECT_EQ(image->size, 0x200000u - 0x10000u);
    const MemRange* rest = nodeSeenAt(kLocation + 0x200000);
    ASSERT_NE(rest, nullptr);
    EXPECT_EQ(rest->guestAddress, kLocation + 0x200000);
    EXPECT_EQ(rest->size, 16 * kMb - 0x200000);
    EXPECT_EQ(rest->base % 0x200000, 0u);
    EXPECT_EQ(word(image->base), 0x00000BE9u);
    EXPECT_EQ(nodeAt(kLocation + 0x10000), nullptr);
    EXPECT_EQ(coreKey(os, "_OS_location"), kLocation + 0x10000);
    EXPECT_EQ(coreKey(os, "_IPI_page"), 0x70000u);
    ASSERT_NE(nodeSeenAt(0x70000), nullptr);
    EXPECT_EQ(nodeSeenAt(0x70000)->type, os->bootCpu);

    EXPECT_THROW(os->start(os), SimHalted);
    ASSERT_EQ(enteredCount, 1u) << serialText();
    EXPECT_EQ(entered.eip, kLocation + 0x10000);
}

// A relocated OS's restart entry is the reset vector: the hypervisor's own
// entry may lie inside the OS's relocated ranges (its module here).
TEST_F(LdrRtos32Test, RelocatedLoadPublishesTheResetVectorAsRestartEntry) {
    const struct {
        u8 relocation;
        u32 reboot;
    } cases[] = {{0, 1u}, {1, kLdrRelocatedReboot}};
    for (const auto& c : cases) {
        restart();
        OsRecord* os = configure(1, 16 * kMb, rtosImage());
        ASSERT_TRUE(ldrRtos32Probe(os, os->bootFiles));
        const u32 probed = coreKey(os, "_reboot");
        os->memoryRelocation = c.relocation;
        ASSERT_EQ(os->load(os, os->bootFiles, 0), 0u) << serialText();
        EXPECT_EQ(probed, 1u);
        EXPECT_EQ(coreKey(os, "_reboot"), c.reboot) << unsigned(c.relocation);
    }
}

TEST_F(LdrRtos32Test, MemorySizeAndModuleLimits) {
    // memory_size equal to the image + 64 KB is enough; 4 KB less is not.
    const u32 image = 0x3000;
    const struct {
        u64 memorySize;
        u32 moduleImage;  // size of a replacement 32-bit module image; 0 keeps the own one
        bool location;
        u32 error;
        const char* message;
    } cases[] = {
        {image + 0x10000, 0, true, 0, ""},
        {image + 0x10000 - 0x1000, 0, true, kErrRtos32Config,
         "Error loading 'os1':\nNot enough memory assigned to [/OS/1]\n"
         "Please set the \"memory_size\" Key to at least 0x00013000\n"},
        {0x8000, 0, true, kErrRtos32Config, "Not enough memory assigned to [/OS/1]\n"},
        {16 * kMb, 0, false, kErrRtos32Config,
         "Required RTOS-32 key \"image_location\" is missing in section [/OS/1].\nPlease check Configuration File.\n"},
        // guest size (image - 208 in pages): 0x10000 is the most that fits.
        {16 * kMb, 0x10000 + 208, true, 0, ""},
        {16 * kMb, 0x10000 + 208 + 1, true, kErrRtos32Config, "This version of QVR is not compatible with RTOS-32.\n"},
        // image_location + memory_size past 4 GB.
        {0xF8000000ull + 0x10000, 0, true, kErrRtos32Config, "Please check \"image_location\" Key(s)"},
    };
    std::vector<u8> module;
    for (const auto& c : cases) {
        restart();
        if (c.moduleImage != 0) {
            module = ctrlModTestImage(c.moduleImage);
            const u8* wide = nullptr;
            u32 wideSize = 0;
            ASSERT_EQ(ctrlModGet64(&wide, &wideSize), 0u);
            ctrlModSetImages(module.data(), static_cast<u32>(module.size()), wide, wideSize);
        }
        OsRecord* os = configure(1, c.memorySize, rtosImage(image), c.location);
        ASSERT_TRUE(ldrRtos32Probe(os, os->bootFiles)) << std::hex << c.memorySize;
        EXPECT_EQ(os->load(os, os->bootFiles, 0), c.error) << std::hex << c.memorySize << serialText();
        EXPECT_NE(serialText().find(c.message), std::string::npos) << serialText();
        if (c.error != 0) EXPECT_NE(word(kLocation + 0x10000), 0x00000BE9u);  // nothing copied
    }
}

}  // namespace
