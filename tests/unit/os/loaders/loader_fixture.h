// Loader tests on a processor without hardware virtualization: every OS runs
// natively, START's jump into the guest is recorded instead of taken, and the
// control module answers as the hypervisor's own build.
#pragma once

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "memory/guest_memory.h"
#include "memory/mem_reserve.h"
#include "os/ctrlmod.h"
#include "os/load_common.h"
#include "os/loaders/vxworks.h"
#include "os/os_memory.h"
#include "os/os_start.h"
#include "tests/unit/os/os_mgmt_fixture.h"

namespace osmgmt {

// The OS's guest page 0 is a page of its own share, not the host's page 0.
inline bool ownsGuestPageZero(const OsRecord* os) {
    GuestMemory view;
    osGuestMemory(os, &view);
    u64 host = 0, run = 0;
    return gmTranslate(&view, 0, &host, &run) && run >= 0x1000 && host != 0 && ldrOwnedByOs(os, host, 0x1000);
}

class NativeLoaderTest : public OsMgmtTest {
protected:
    inline static u32 enteredCount = 0;
    inline static GuestEntryFrame entered{};
    static void enterNative(const GuestEntryFrame* frame) {
        ++enteredCount;
        entered = *frame;
    }
    static u32 fakeModule(u32, bool, u32 command, u32, u32, u32) { return command == 1 ? kCtrlModOwnBuild : 0; }

    // RAM up to ramTop (the unlisted tail above it), the hypervisor's 16 MB
    // at hypervisorBase.
    void setUpLoader(u64 hypervisorBase, u64 ramTop) {
        OsMgmtTest::SetUp();
        detectCpu(CpuSpec{kCpuVendorIntel, false, false, false, kSigIntel6});
        enteredCount = 0;
        entered = {};
        // The start module keeps the pointer: the table lives as long as the test.
        startServices_ = OsStartHooks{};
        startServices_.enterNative = enterNative;
        osSetStartHooks(&startServices_);
        ctrlModReset();
        ctrlModSetEntryCall(fakeModule);
        memSetMap(makeList({{0x9F000, 0x61000, kMemTypeFirmware},
                            {hypervisorBase, 0x1000000, kMemTypeHypervisor},
                            {ramTop, kMemTailSize - ramTop, kMemTypeUnlisted}}));
    }
    void tearDownLoader() {
        osStartReset();
        ctrlModReset();
        osCommonReset();
        OsMgmtTest::TearDown();
    }

    // OS 1 on CPUs 1..cpus, booting first, with one runtime of these images.
    RuntimeNode* configureOs(u32 cpus, u64 memorySize, const std::vector<std::string>& images,
                             std::vector<std::pair<const char*, u32>> keys = {}) {
        std::vector<u8> list;
        for (u32 p = 1; p <= cpus; ++p) list.push_back(static_cast<u8>(p));
        keys.push_back({"boot_priority", 1});
        assign({{1, false, list, keys, memorySize}}, cpus);
        // The local APIC page, as its set-up marks it.
        EXPECT_EQ(memSetRangeOwner(0xFEE00000, 0x1000, kMemTypeHypervisor, kMemAccessForNoOs), 0u);
        return addRuntime(1, images);
    }
    // Points the runtime's boot line at a copy the test keeps.
    void setBootline(RuntimeNode* r, std::string line, u32 size) {
        bootlines_.emplace_back(std::move(line));
        r->bootline = &bootlines_.back()[0];
        r->bootlineSize = size;
    }
    u32 coreKey(const OsRecord* os, const char* key) { return dwordAt(corePath(os->bootCpu), key); }

    OsStartHooks startServices_{};
    std::deque<std::string> bootlines_;
};

}  // namespace osmgmt
