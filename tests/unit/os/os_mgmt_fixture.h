// Test support for the OS set-up, load and mode modules: OS records built by
// the CPU assignment from a configuration written into the registry, runtimes
// with in-memory images owned by the test, and processors of either vendor.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "config/bootinfo.h"
#include "config/registry.h"
#include "cpu/cpu_ident.h"
#include "kernel/msr.h"
#include "memory/memmap.h"
#include "os/boot_image.h"
#include "os/os_list.h"
#include "os/os_load.h"
#include "os/os_mode.h"
#include "os/os_records.h"
#include "os/os_setup.h"
#include "resources/numa.h"
#include "tests/unit/kernel/log_capture.h"
#include "tests/unit/memory/mem_fixture.h"

namespace osmgmt {

// APIC ids differ from the table positions, so that a mix-up shows.
inline u8 apicOf(u32 position) { return static_cast<u8>(0x10 + position - 1); }

// Packs four characters into a register value in memory order, as CPUID returns its vendor text.
// At least four bytes must be readable at text.
inline u32 cpuidText(const char* text) {
    u32 w = 0;
    std::memcpy(&w, text, 4);
    return w;
}

// One OS section to be written by assign(). cpus holds positions counted from 1, not APIC ids.
struct OsSpec {
    u32 n;
    bool virtualized;
    std::vector<u8> cpus;                             // CPU list; empty: one CPU chosen by the assignment
    std::vector<std::pair<const char*, u32>> dwords;  // further keys of /OS/n
    u64 memorySize;                                   // 0: no key
};

// What the processor offers.
struct CpuSpec {
    u32 vendor;  // kCpuVendor*
    bool vmx;    // VMX or SVM
    bool slat;   // EPT or NPT
    bool unrestricted;
    u32 signature;  // CPUID 1 EAX
};

// The base family in bits 8 to 11 is 0xF here, so the extended family in bits 20 to 27 is added:
// 0xF + 8 = 0x17, and 0xF + 0xA = 0x19 on the next line. The Intel value has base family 6, which
// stands alone.
inline constexpr u32 kSigFamily17 = 0x00800F12;  // family 0x17, model 1
inline constexpr u32 kSigFamily19 = 0x00A00F12;  // family 0x19
inline constexpr u32 kSigIntel6 = 0x000906EA;

// Programs the simulated CPUID leaves and MSRs, then has cpuDetect read them, so that call must
// come last. It can be called again to replace the processor that SetUp installed.
inline void detectCpu(const CpuSpec& c) {
    // Indexed by c.vendor, so the order must match the values of the kCpuVendor constants.
    static const char* const kVendors[] = {"QvrOtherCpu!", "GenuineIntel", "AuthenticAMD", "CentaurHauls"};
    const char* v = kVendors[c.vendor];
    constexpr u32 kExt = kCpuExtendedBase;
    const bool intelLike = c.vendor == kCpuVendorIntel || c.vendor == kCpuVendorCentaur;
    // CPUID leaf 0 spreads the vendor text over EBX, EDX and ECX in that order, hence offset 8
    // before offset 4 here.
    sim().setCpuid(0, 0, CpuidRegs{0x17, cpuidText(v), cpuidText(v + 8), cpuidText(v + 4)});
    sim().setCpuid(1, 0,
                   CpuidRegs{c.signature, 0, intelLike && c.vmx ? kCpuid1EcxVmx : 0, kCpuid1EdxTsc | kCpuid1EdxPae});
    sim().setCpuid(kExt, 0, CpuidRegs{kExt + 0xA, 0, 0, 0});
    sim().setCpuid(kExt + 1, 0, CpuidRegs{0, 0, !intelLike && c.vmx ? kCpuidExt1EcxSvm : 0, kCpuidExt1EdxLongMode});
    sim().setCpuid(kExt + 0xA, 0, CpuidRegs{0, 0, 0, c.slat ? kCpuidExtAEdxNestedPaging : 0});
    // The fixture's clean-up leaves the simulated MSRs alone, so those of an earlier processor
    // have to go, or an AMD one would still show Intel's VMX controls.
    sim().removeMsr(kMsrVmxProcbasedCtls);
    sim().removeMsr(kMsrVmxProcbasedCtls2);
    sim().removeMsr(kMsrVmxEptVpidCap);
    if (intelLike && c.vmx) {
        sim().setMsr(kMsrVmxProcbasedCtls, kVmxProcbasedSecondaryControls);
        // Without EPT only this control bit is missing; the capability MSR below is filled in
        // either way. unrestricted has an effect only on processors with VMX.
        sim().setMsr(kMsrVmxProcbasedCtls2,
                     (c.slat ? kVmxProcbased2Ept : 0) | (c.unrestricted ? kVmxProcbased2UnrestrictedGuest : 0));
        sim().setMsr(kMsrVmxEptVpidCap, kVmxEptWalk4 | kVmxEptUncached | kVmxEptWriteBack);
    }
    ASSERT_EQ(cpuDetect(), 0u);
}

inline std::string osPath(u32 n) { return "/OS/" + std::to_string(n); }

inline std::string corePath(u8 apic) {
    char path[16];
    std::snprintf(path, sizeof(path), "/_CORE/%02X", apic);
    return path;
}

// A failed assertion leaves only this helper, not the calling test.
inline void putDword(const std::string& path, const char* key, u32 value) {
    ASSERT_NE(regWriteDword(path.c_str(), key, value), -1);
}

// value starts out as missing, so that default comes back unless the read overwrites it. A key
// that really holds 0xDEADBEEF would look absent.
inline u32 dwordAt(const std::string& path, const char* key, u32 missing = 0xDEADBEEF) {
    u32 value = missing;
    regReadDword(path.c_str(), key, &value);
    return value;
}

class OsMgmtTest : public ::testing::Test {
protected:
    // Starts from a clean state, creates the registry and installs an Intel processor with every
    // feature as the default. errReset comes last so that no error from the set-up reaches the
    // test.
    void SetUp() override {
        clean();
        resetKernelLog("serial=0x3F8", kLogSinkSerial);
        bootInfoRecord(0, 0);
        ASSERT_TRUE(regCreate());
        detectCpu(CpuSpec{kCpuVendorIntel, true, true, true, kSigIntel6});
        errReset();
    }
    void TearDown() override { clean(); }

    // Detaches the runtimes from their records before the deques are emptied and osResetRecords
    // runs; otherwise the records would still point at memory that the test owns and has released.
    void clean() {
        // The runtimes belong to the test, not to the records.
        for (OsRecord* os = osGetList(); os != nullptr; os = os->next) os->bootFiles = nullptr;
        runtimes_.clear();
        images_.clear();
        bytes_.clear();
        osSetupReset();
        osModeReset();
        osLoadReset();
        osResetVnetSlots();
        osResetRecords();
        memReset();
        memSetOsDirectory(nullptr);
        memSetNumaHooks(nullptr);
        numaReset();
        regRelease();
    }

    // Both calls are virtual, so a derived fixture's own SetUp runs as well. Pointers to records
    // and runtimes from before are invalid afterwards.
    void restart() {
        TearDown();
        SetUp();
    }

    // The OS records of specs on a machine of cpus CPUs.
    void assign(const std::vector<OsSpec>& specs, u32 cpus = 4) {
        std::vector<u8> ids;
        for (u32 p = 1; p <= cpus; ++p) ids.push_back(apicOf(p));
        // The CPU table has to exist before osAssignCpus distributes its entries. Position p gets
        // id apicOf(p).
        ASSERT_EQ(partitionBuildCpuTable(ids.data(), cpus, false), 0u);
        for (const OsSpec& s : specs) {
            std::string path = osPath(s.n);
            std::string name = "os" + std::to_string(s.n);
            // The stored size includes the terminating zero, hence size() + 1.
            ASSERT_NE(regWriteString(path.c_str(), "name", name.c_str(), static_cast<u32>(name.size() + 1)), -1);
            if (s.virtualized) putDword(path, "virtualized", 1);
            if (!s.cpus.empty()) {
                ASSERT_NE(regWriteBinary(path.c_str(), "CPU", s.cpus.data(), static_cast<u32>(s.cpus.size())), -1);
            }
            for (const auto& k : s.dwords) putDword(path, k.first, k.second);
            if (s.memorySize != 0) ASSERT_NE(regWriteQword(path.c_str(), "memory_size", s.memorySize), -1);
        }
        ASSERT_EQ(osAssignCpus(), 0u) << serialText();
        // Drops errors and serial output of the assignment, so a test sees only what its own calls
        // produce.
        errReset();
        sim().clearPortLog();
    }

    // Appends a runtime whose images hold the given bytes (each already in
    // memory) to OS n.
    RuntimeNode* addRuntime(u32 n, const std::vector<std::string>& images) {
        OsRecord* os = osFindById(n);
        EXPECT_NE(os, nullptr);
        // EXPECT_NE does not leave the function, so an unknown OS needs this return.
        if (os == nullptr) return nullptr;
        runtimes_.emplace_back();
        RuntimeNode* r = &runtimes_.back();
        *r = RuntimeNode{};
        // tail points at the link to fill, which handles an empty list like any other. The number
        // is the count of runtimes already there, so the first gets 0.
        RuntimeNode** tail = &os->bootFiles;
        u32 number = 0;
        while (*tail != nullptr) {
            tail = &(*tail)->next;
            ++number;
        }
        r->number = number;
        BootImage** imageTail = &r->images;
        for (const std::string& content : images) {
            bytes_.emplace_back(content.begin(), content.end());
            images_.emplace_back();
            BootImage* image = &images_.back();
            *image = BootImage{};
            image->imageAddress = bytes_.back().data();
            image->imageSize = static_cast<u32>(content.size());
            *imageTail = image;
            imageTail = &image->next;
        }
        *tail = r;
        return r;
    }

    // Deques, because appending to one leaves the addresses of its elements unchanged. The
    // records, nodes and images hold pointers into these three, which a growing vector would
    // invalidate.
    std::deque<RuntimeNode> runtimes_;
    std::deque<BootImage> images_;
    std::deque<std::vector<u8>> bytes_;
};

}  // namespace osmgmt
