// The guest's CPUID: the AMD model fed with the leaves of an EPYC (family
// 0x17 model 1, as the EPYC processor model of the test platform defines
// them), every mask checked bit by bit against an all-ones host, the Intel
// model on synthetic Intel and Centaur records, the fixed identity, the
// out-of-range leaves of both vendors and the CR4 check.
#include "vdev/vcpuid.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/sim/sim_machine.h"

namespace {

// {EBX, EDX, ECX, EAX}
void setLeaf(VcpuidHost* host, u32 leaf, u32 eax, u32 ebx, u32 ecx, u32 edx) {
    // CpuLeaf keeps EBX, EDX, ECX before EAX, the order in which leaf 0 spells the vendor's name,
    // while the parameters follow the EAX to EDX order in which CPUID tables are written. Swapping
    // two of them here would scramble the leaves of both host builders without a compile error.
    CpuLeaf value = {ebx, edx, ecx, eax};
    if (leaf >= kVcpuidExtBase) {
        // Extended leaves are stored by their distance from the base, so 0x8000001E lands in
        // ext[0x1E]. There is no range check, so a leaf passed here has to fit the recorded
        // arrays.
        host->ext[leaf - kVcpuidExtBase] = value;
    } else {
        host->basic[leaf] = value;
    }
}

VcpuidHost epycHost() {
    // Value-initialised, so a leaf that is not set below reads as zero. The tests rely on this,
    // for instance for 0x8000001D, where a nonzero answer cannot have come from the record.
    VcpuidHost h{};
    h.vendor = kCpuVendorAmd;
    h.family = 0x17;
    h.model = 1;
    h.stepping = 2;
    h.longMode = true;
    h.xd = true;
    setLeaf(&h, 0, 0xD, 0x68747541, 0x444D4163, 0x69746E65);  // AuthenticAMD
    // EAX 0x00800F12 agrees with the fields above: base family 0xF plus extended family 8 is 0x17,
    // then model 1 and stepping 2.
    setLeaf(&h, 1, 0x00800F12, 0x00010800, 0x76D8320B, 0x178BFBFF);
    setLeaf(&h, 5, 0x40, 0x40, 3, 0x11);
    setLeaf(&h, 6, 0x4, 0, 0x1, 0);
    setLeaf(&h, 7, 0, 0x209C01A9, 0, 0);
    setLeaf(&h, 0xD, 0x7, 0x340, 0x340, 0);
    setLeaf(&h, 0x80000000, 0x8000001E, 0x68747541, 0x444D4163, 0x69746E65);
    setLeaf(&h, 0x80000001, 0x00800F12, 0x40000000, 0x004003F5, 0x2FD3FBFF);
    setLeaf(&h, 0x80000002, 0x20444D41, 0x43595045, 0x6F725020, 0x73736563);  // "AMD EPYC Processor"
    setLeaf(&h, 0x80000003, 0x726F, 0, 0, 0);
    setLeaf(&h, 0x80000005, 0xFF40FF40, 0xFF40FF40, 0x20080140, 0x40040140);
    setLeaf(&h, 0x80000006, 0, 0x42004200, 0x02008140, 0x0040A140);
    setLeaf(&h, 0x80000007, 0, 0, 0, 0x6799);
    setLeaf(&h, 0x80000008, 0x00003030, 0x00001007, 0x0000703F, 0);
    setLeaf(&h, 0x8000000A, 1, 0x8000, 0, 0x0001BCFF);
    setLeaf(&h, 0x8000001E, 0, 0x00000100, 0x00000300, 0);
    return h;
}

// Every recorded bit set: what the model shows is then exactly its masks.
VcpuidHost allOnesHost(u32 vendor, u32 maxBasic, u32 maxExt) {
    VcpuidHost h{};
    // The fill has to come first, because the vendor, the signature fields and the two maximum
    // leaves are written over it afterwards.
    memset(h.basic, 0xFF, sizeof h.basic);
    memset(h.ext, 0xFF, sizeof h.ext);
    h.vendor = vendor;
    // The Intel model builds its signature from these three fields, not from the all-ones leaf 1,
    // so they need real values. The AMD model's signature shows the masked leaf itself.
    h.family = 6;
    h.model = 0x9E;
    h.stepping = 0xA;
    h.longMode = true;
    h.xd = true;
    // Left at all ones, the two maximum leaves would claim an endless range, and the limits the
    // models put on them could not be tested against a chosen host.
    h.basic[0].eax = maxBasic;
    h.ext[0].eax = maxExt;
    return h;
}

// The state of the asking CPU that an answer can depend on. The defaults are the case without
// extras: APIC ID 5 with the APIC enabled, CR4.OSXSAVE clear and protected mode, so neither
// OSXSAVE nor SYSCALL is shown.
struct Guest {
    VcpuidApicState apic{0x05, true};
    u32 cr4 = 0;
    u32 mode = kEmuModeProtected;
};

// Asks the model directly, without an emulated CPU. The guest state is handed over on each call,
// so a test can change it between two questions without building the model again.
VcpuidRegs ask(const VcpuidModel& model, u32 leaf, u32 subleaf = 0, const Guest& guest = Guest{}) {
    VcpuidRegs r{};
    model.answer(leaf, subleaf, guest.apic, guest.cr4, guest.mode, &r);
    return r;
}

// The registers stand in EAX, EBX, ECX, EDX order, unlike CpuLeaf, so a row reads like a line of a
// CPUID table.
struct Expect {
    u32 leaf;
    u32 eax, ebx, ecx, edx;
};

void expectTable(const VcpuidModel& model, const Expect* rows, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        // Rows are asked with subleaf 0 and the default Guest, so a row that depends on the guest
        // has to expect APIC ID 5. Leaves that need another subleaf or guest are checked outside
        // the tables.
        const VcpuidRegs r = ask(model, rows[i].leaf);
        // The four comparisons below do not name the leaf; the trace adds it to each failure, and
        // the loop carries on with the next row.
        SCOPED_TRACE(testing::Message() << "leaf 0x" << std::hex << rows[i].leaf);
        EXPECT_EQ(r.eax, rows[i].eax);
        EXPECT_EQ(r.ebx, rows[i].ebx);
        EXPECT_EQ(r.ecx, rows[i].ecx);
        EXPECT_EQ(r.edx, rows[i].edx);
    }
}

class VcpuidTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Drops the CPUID answers that an earlier test gave the simulator. Without this, a leaf
        // that is read from the processor could pass or fail depending on the order of the tests.
        sim().reset();
        vcpuidSetHooks(nullptr);
    }
};

// ---- AMD ---------------------------------------------------------------------------------

TEST_F(VcpuidTest, AmdModelOnEpycShowsTheFilteredLeaves) {
    VcpuidAmd model;
    // The expected rows are the recorded leaves after masking, with the guest's own values put in.
    // Leaf 1 EBX 0x00010800 becomes 0x05010800 because its top byte is the APIC ID, and 0x80000007
    // EDX 0x6799 becomes 0x500 because bits 8 and 10 pass.
    vcpuidAmdInit(&model, epycHost(), VcpuidSettings{});
    // Guest: APIC id 5, APIC enabled, CR4.OSXSAVE clear, not in 64-bit mode.
    const Expect rows[] = {
        {0, 0xD, 0x68747541, 0x444D4163, 0x69746E65},
        {1, 0x00000F12, 0x05010800, 0x36D8320B, 0x1789FBFF},  // extended family, RDRAND, PSE-36 hidden
        {2, 0, 0, 0, 0},
        {5, 0x40, 0x40, 3, 0},
        {6, 0, 0, 1, 0},
        {7, 0, 0x21, 0, 0},  // FSGSBASE and AVX2 only
        {0xC, 0, 0, 0, 0},
        {0x80000000, 0x8000001E, 0x68747541, 0x444D4163, 0x69746E65},
        // SVM, CR8 legacy and OSVW hidden; SYSCALL only in 64-bit mode.
        {0x80000001, 0x00000F12, 0, 0x004001E1, 0x2FD1F3FF},
        {0x80000002, 0x20444D41, 0x20363878, 0x00555043, 0},  // "AMD x86 CPU"
        {0x80000003, 0, 0, 0, 0},
        {0x80000005, 0xFF40FF40, 0xFF40FF40, 0x20080140, 0x40040140},
        {0x80000007, 0, 0, 0, 0x500},
        {0x80000008, 0x3030, 0x1001, 0x703F, 0},
        {0x8000000A, 0, 0, 0, 0},          // no nested SVM
        {0x8000001E, 5, 0x100, 0x300, 0},  // the guest's APIC ID as the extended one
        {0x8000001F, 0, 0, 0, 0},
    };
    expectTable(model, rows, sizeof rows / sizeof rows[0]);
    // The signature is the EAX shown in leaf 1, after the mask, not the host's 0x00800F12.
    EXPECT_EQ(model.signature(), 0x00000F12u);
    EXPECT_TRUE(model.reportsXd());
    // The AMD model refuses even the value 0 in both checks, where the Intel model accepts it.
    // CreatePicksTheVendorsModel uses this difference to tell the two apart.
    EXPECT_FALSE(model.cr4Allowed(0));
    EXPECT_FALSE(model.cr0Allowed(0));
}

TEST_F(VcpuidTest, AmdMasksPassExactlyTheirBits) {
    VcpuidAmd model;
    // Both maximums lie above what the model shows, so the 0xD and 0x8000001E expected below are
    // the model's own limits and not copies of the host's.
    vcpuidAmdInit(&model, allOnesHost(kCpuVendorAmd, 0x20, 0x80000020), VcpuidSettings{});
    Guest guest;
    // An APIC ID with high bits set and a disabled APIC, for leaves 1 and 0x80000001 asked one by
    // one below. The table still runs with the default guest, hence the 5 in leaf 0x8000001E.
    guest.apic = {0xA7, false};
    const Expect rows[] = {
        {0, 0xD, ~0u, ~0u, ~0u},
        {5, 0xFFFF, 0xFFFF, 3, 0},
        {6, 0, 0, 1, 0},
        {7, 0, 0x21, 0, 0},
        {0x80000000, 0x8000001E, ~0u, ~0u, ~0u},
        {0x80000007, 0, 0, 0, 0x500},
        {0x80000008, 0x00FFFFFF, 0x05001001, 0x0003F0FF, 0},
        {0x80000009, 0, 0, 0, 0},
        {0x80000019, 0, 0, 0, 0},
        {0x8000001A, ~0u, ~0u, ~0u, ~0u},
        {0x8000001C, ~0u, ~0u, ~0u, ~0u},
        {0x8000001E, 5, 0xFFFF, 0x7FF, 0},
    };
    expectTable(model, rows, sizeof rows / sizeof rows[0]);

    const VcpuidRegs l1 = ask(model, 1, 0, guest);
    // The mask drops bits 20-23, which is why the EPYC signature 0x00800F12 shows as 0x00000F12 in
    // the test above.
    EXPECT_EQ(l1.eax, 0x0F0F0FFFu);
    // The top byte is the guest's APIC ID, the two middle bytes come from the host and the low
    // byte is cleared.
    EXPECT_EQ(l1.ebx, 0xA7FFFF00u);
    EXPECT_EQ(l1.ecx, 0x36D8320Bu);  // OSXSAVE follows CR4 (clear)
    EXPECT_EQ(l1.edx, 0x1789F9FFu);  // TSC, MSR, PAE forced; APIC disabled by the guest
    const VcpuidRegs e1 = ask(model, 0x80000001, 0, guest);
    EXPECT_EQ(e1.eax, 0x0F0F0FFFu);
    EXPECT_EQ(e1.ebx, 0u);
    // The same mask explains the EPYC row: 0x004003F5 & 0x0061ADE3 is 0x004001E1.
    EXPECT_EQ(e1.ecx, 0x0061ADE3u);
    // Bits 0-17 of the shown leaf 1 but 9 and 11, then 20 and 22-27 and
    // 29-31: 18, 19, 21 and 28 stay clear, as do 10 and 17 hidden in leaf 1.
    EXPECT_EQ(e1.edx, 0xEFD1F1FFu);
    // The brand of the host is not shown without real_CPU_name.
    EXPECT_EQ(ask(model, 0x80000004).eax, 0u);
}

TEST_F(VcpuidTest, AmdExecutionBitsFollowTheGuest) {
    VcpuidAmd model;
    vcpuidAmdInit(&model, epycHost(), VcpuidSettings{});
    Guest guest;
    guest.cr4 = kCr4Osxsave;
    // Together with CR4.OSXSAVE this turns on the two bits that the default guest never sees.
    guest.mode = kEmuModeLongSvm;
    EXPECT_NE(ask(model, 1, 0, guest).ecx & kVcpuid1EcxOsxsave, 0u);
    const VcpuidRegs e1 = ask(model, 0x80000001, 0, guest);
    EXPECT_NE(e1.edx & kVcpuidExt1EdxSyscall, 0u);
    EXPECT_NE(e1.edx & kVcpuidExt1EdxApic, 0u);
    // The same model is asked again with just the APIC switched off. The bit has to go from both
    // leaves at once, since extended leaf 1 repeats it, and it has to go without another init.
    guest.apic.enabled = false;
    EXPECT_EQ(ask(model, 0x80000001, 0, guest).edx & kVcpuidExt1EdxApic, 0u);
    EXPECT_EQ(ask(model, 1, 0, guest).edx & kVcpuid1EdxApic, 0u);
}

TEST_F(VcpuidTest, AmdOutOfRangeLeavesReadZeroAndSubleavesRunOnTheHost) {
    VcpuidAmd model;
    vcpuidAmdInit(&model, epycHost(), VcpuidSettings{});
    // 0xE and 0x8000001F are the first leaves past the two shown maximums, the tightest test of
    // each limit. The other two lie far outside both ranges.
    for (u32 leaf : {0xEu, 0x40000000u, 0x8000001Fu, 0xC0000000u}) {
        const VcpuidRegs r = ask(model, leaf);
        // The OR of the four registers is zero only if each of them is.
        EXPECT_EQ(r.eax | r.ebx | r.ecx | r.edx, 0u) << std::hex << leaf;
    }
    // Leaf 0xD's size in EBX is the processor's at the time (it follows the
    // XCR0 loaded then), not the one recorded at start-up (0x340).
    sim().setCpuid(0xD, 0, {0xE7, 0x240, 0x340, 0x12});
    // The record has one entry per leaf and so cannot hold subleaves. They are answered by the
    // processor at the time of the question, which here is the simulator.
    sim().setCpuid(0xD, 1, {0xF, 0x340, 0, 0});
    sim().setCpuid(0xD, 2, {0x100, 0x240, 0, 0});
    sim().setCpuid(0x8000001D, 3, {0x163, 0x3C0003F, 0x3FFF, 1});
    const VcpuidRegs d1 = ask(model, 0xD, 1);
    // Of the host's 0xF just bit 0 (XSAVEOPT) passes, and the size in EBX is cleared.
    EXPECT_EQ(d1.eax, 1u);
    EXPECT_EQ(d1.ebx, 0u);
    EXPECT_EQ(ask(model, 0xD, 2).ebx, 0x240u);
    const VcpuidRegs d0 = ask(model, 0xD, 0);
    // 0xE7 is cut to 7, the x87, SSE and AVX states. The other components stay hidden although the
    // host has them.
    EXPECT_EQ(d0.eax, 7u);
    EXPECT_EQ(d0.ebx, 0x240u);
    EXPECT_EQ(d0.ecx, 0x340u);
    EXPECT_EQ(d0.edx, 0u);
    // The record has nothing for leaf 0x8000001D, so this value can only be the simulator's
    // subleaf 3.
    EXPECT_EQ(ask(model, 0x8000001D, 3).ecx, 0x3FFFu);
}

TEST_F(VcpuidTest, AmdRealNameAndPassThrough) {
    VcpuidSettings settings{};
    // Lets the brand leaves of the host through. Without it EBX of 0x80000002 would be 0x20363878,
    // a part of the model's own brand text.
    settings.realCpuName = true;
    VcpuidAmd named;
    vcpuidAmdInit(&named, epycHost(), settings);
    EXPECT_EQ(ask(named, 0x80000002).ebx, 0x43595045u);
    EXPECT_EQ(ask(named, 0x80000003).eax, 0x726Fu);

    settings.passThrough = true;
    VcpuidAmd through;
    vcpuidAmdInit(&through, epycHost(), settings);
    sim().setCpuid(0x8000000A, 0, {1, 0x8000, 0, 0x1BCFF});
    // The filtered model answers zero for this leaf to hide nested SVM. With passThrough the
    // host's EDX arrives unmasked.
    EXPECT_EQ(ask(through, 0x8000000A).edx, 0x1BCFFu);
}

// ---- Intel and Centaur ---------------------------------------------------------------------

TEST_F(VcpuidTest, IntelMasksPassExactlyTheirBits) {
    VcpuidIntel model;
    // The vendor registers of this host are all ones, yet the table expects GenuineIntel, so the
    // name is the model's own text. A maximum of 0x16 is the highest the model shows, which brings
    // leaves 0x15 and 0x16 into range.
    vcpuidIntelInit(&model, allOnesHost(kCpuVendorIntel, 0x16, 0x80000008), VcpuidSettings{});
    const Expect rows[] = {
        {0, 0x16, 0x756E6547, 0x6C65746E, 0x49656E69},
        {2, ~0u, ~0u, ~0u, ~0u},
        {3, 0, 0, 0, 0},
        {5, 0, 0, 0, 0},
        {6, 0x45, 0, 0, 0},
        {7, 0, 0x0F3B, 0, 0x9C000000},  // INVPCID with PCID shown
        {0xA, 0, 0, 0, 0},
        {0xC, 0, 0, 0, 0},
        {0x14, 0, 0, 0, 0},
        {0x15, ~0u, ~0u, ~0u, 0},
        {0x16, 0xFFFF, 0, 0, 0},
        {0x80000000, 0x80000008, 0, 0, 0},
        {0x80000002, 0x65746E49, 0x3878206C, 0x50432036, 0x55},  // "Intel x86 CPU"
        {0x80000003, 0, 0, 0, 0},
        {0x80000005, 0, 0, 0, 0},
        {0x80000006, 0, 0, 0xFFFF0FFF, 0},
        {0x80000007, 0, 0, 0, 0x100},
        {0x80000008, 0xFFFF, 0, 0, 0},
    };
    expectTable(model, rows, sizeof rows / sizeof rows[0]);

    Guest guest;
    // Set just for leaf 1 and its extended twin, so that the OSXSAVE bit can be seen on top of the
    // mask. The table above ran with CR4 at 0.
    guest.cr4 = kCr4Osxsave;
    const VcpuidRegs l1 = ask(model, 1, 0, guest);
    // The model number is split: the low half 0xE goes to bits 4-7 and the high half 9 to bits
    // 16-19, around family 6 in bits 8-11.
    EXPECT_EQ(l1.eax, 0x000906EAu);  // family 6, model 0x9E, stepping 0xA
    EXPECT_EQ(l1.ebx, 0x05FFFF00u);
    EXPECT_EQ(l1.ecx, 0x76DA3203u | kVcpuid1EcxOsxsave);  // no VMX without nested_VT
    // 0x230 is TSC, MSR and APIC (bits 4, 5 and 9), which are not part of the mask 0x3789F9CF.
    EXPECT_EQ(l1.edx, 0x3789F9CFu | 0x230u);              // no PSE-36 without nested_VT
    const VcpuidRegs e1 = ask(model, 0x80000001, 0, guest);
    EXPECT_EQ(e1.ecx, 0x21u);
    // NX, 1 GB pages and RDTSCP. SYSCALL is missing too, since the guest is in protected mode.
    EXPECT_EQ(e1.edx, (1u << 20) | (1u << 26) | (1u << 27));  // no long mode without use_PAE and virtual_MMU

    // Leaves with subleaves need their answers set in the simulator, because the recorded host has
    // no place for them.
    sim().setCpuid(4, 2, {~0u, ~0u, ~0u, ~0u});
    sim().setCpuid(0xB, 1, {~0u, ~0u, ~0u, ~0u});
    sim().setCpuid(0xD, 0, {~0u, 0x340, 0x440, 0});
    sim().setCpuid(0xD, 1, {~0u, 0, 0, 0});
    const VcpuidRegs l4 = ask(model, 4, 2);
    // Bits 10-13, reserved in this leaf, are cleared; the rest of EAX passes.
    EXPECT_EQ(l4.eax, 0xFFFFC3FFu);
    EXPECT_EQ(l4.ebx, ~0u);
    EXPECT_EQ(l4.edx, 7u);
    Guest second;
    // Differs from both the default 5 and the host's all ones, so the EDX checked below can come
    // from nowhere but this guest.
    second.apic.apicId = 3;
    const VcpuidRegs lb = ask(model, 0xB, 1, second);
    EXPECT_EQ(lb.eax, 0x1Fu);
    EXPECT_EQ(lb.ebx, 0xFFFFu);
    EXPECT_EQ(lb.ecx, 0xFFFFu);
    EXPECT_EQ(lb.edx, 3u);  // the virtual CPU's own x2APIC ID, not the host's
    // Five state components may show here, against three in the AMD model, and four bits of
    // subleaf 1 against one.
    EXPECT_EQ(ask(model, 0xD, 0).eax, 0x1Fu);
    EXPECT_EQ(ask(model, 0xD, 0).ecx, 0x440u);
    EXPECT_EQ(ask(model, 0xD, 1).eax, 0xFu);
}

TEST_F(VcpuidTest, IntelSettingsAddTheirBits) {
    VcpuidSettings settings{};
    // nestedVt brings back VMX and PSE-36. usePae and virtualMmu together bring long mode.
    // IntelMasksPassExactlyTheirBits checks that the same bits are absent without the settings.
    settings.nestedVt = true;
    settings.usePae = true;
    settings.virtualMmu = true;
    VcpuidIntel model;
    vcpuidIntelInit(&model, allOnesHost(kCpuVendorIntel, 0xD, 0x80000008), settings);
    EXPECT_NE(ask(model, 1).ecx & kCpuid1EcxVmx, 0u);
    EXPECT_NE(ask(model, 1).edx & kVcpuid1EdxPse36, 0u);
    EXPECT_NE(ask(model, 0x80000001).edx & kCpuidExt1EdxLongMode, 0u);
    Guest longMode;
    longMode.mode = kEmuModeLongSvm;
    EXPECT_NE(ask(model, 0x80000001, 0, longMode).edx & kVcpuidExt1EdxSyscall, 0u);
}

TEST_F(VcpuidTest, IntelAvxNeedsXsaveAndOsxsaveFollowsIt) {
    VcpuidHost host = allOnesHost(kCpuVendorIntel, 0xD, 0x80000008);
    // XSAVE goes while the host's AVX bit stays set. AVX state cannot be saved without XSAVE, so
    // the model has to withdraw AVX by itself.
    host.basic[1].ecx &= ~kVcpuid1EcxXsave;
    VcpuidIntel model;
    vcpuidIntelInit(&model, host, VcpuidSettings{});
    Guest guest;
    guest.cr4 = kCr4Osxsave;
    const u32 ecx = ask(model, 1, 0, guest).ecx;
    EXPECT_EQ(ecx & kVcpuid1EcxAvx, 0u);
    // CR4.OSXSAVE is set in this guest, and still the bit stays clear because XSAVE is not shown.
    EXPECT_EQ(ecx & kVcpuid1EcxOsxsave, 0u);
}

TEST_F(VcpuidTest, IntelMaximumBasicLeafAndOutOfRangeLeaves) {
    struct Case {
        u32 hostMax;
        u32 shown;
    };
    // Leaf 0x14 is not offered, so a host that ends there falls back to 0xD. 0x20 is capped at
    // 0x16, and 0xB and 0x15 are shown as they are.
    for (const Case c : {Case{0x14, 0xD}, Case{0x20, 0x16}, Case{0xB, 0xB}, Case{0x15, 0x15}}) {
        VcpuidIntel model;
        vcpuidIntelInit(&model, allOnesHost(kCpuVendorIntel, c.hostMax, 0x80000008), VcpuidSettings{});
        EXPECT_EQ(ask(model, 0).eax, c.shown) << std::hex << c.hostMax;
    }
    VcpuidHost host = allOnesHost(kCpuVendorIntel, 0x20, 0x80000008);
    VcpuidIntel model;
    vcpuidIntelInit(&model, host, VcpuidSettings{});
    // Above the maximum: the data of leaf 0x16.
    for (u32 leaf : {0x17u, 0x40000000u, 0x80000009u, 0xFFFFFFFFu}) {
        const VcpuidRegs r = ask(model, leaf);
        // An Intel processor answers a leaf out of range with the data of its highest basic leaf,
        // here 0x16 with its 16-bit EAX. The AMD model answers zero instead.
        EXPECT_EQ(r.eax, 0xFFFFu) << std::hex << leaf;
        EXPECT_EQ(r.ebx | r.ecx | r.edx, 0u) << std::hex << leaf;
    }
    // A host without leaf 0x80000008 shows only the brand leaves.
    VcpuidIntel old;
    vcpuidIntelInit(&old, allOnesHost(kCpuVendorIntel, 0xD, 0x80000004), VcpuidSettings{});
    EXPECT_EQ(ask(old, 0x80000000).eax, 0x80000004u);
    // 0x80000008 is now above the shown extended maximum, so it takes the same path as any leaf
    // out of range and ends at the highest basic leaf, 0xD.
    EXPECT_EQ(ask(old, 0x80000008).eax, ask(old, 0xD).eax);
}

TEST_F(VcpuidTest, CentaurGuestSeesGenuineIntelAndTheViaBrand) {
    VcpuidHost host = allOnesHost(kCpuVendorCentaur, 0xA, 0x80000004);
    host.family = 6;
    host.model = 0xF;
    host.stepping = 0xE;
    // Puts the real vendor text and a maximum of 0xA over the all-ones leaf 0. The guest must
    // still read GenuineIntel.
    setLeaf(&host, 0, 0xA, 0x746E6543, 0x736C7561, 0x48727561);  // CentaurHauls
    // Goes through the factory, so the choice of the model for this vendor is tested as well. The
    // caller owns the result and deletes it.
    VcpuidModel* model = vcpuidCreate(host, VcpuidSettings{});
    ASSERT_NE(model, nullptr);
    const Expect rows[] = {
        {0, 0xA, 0x756E6547, 0x6C65746E, 0x49656E69},
        {0x80000002, 0x20414956, 0x20363878, 0x00555043, 0},  // "VIA x86 CPU"
        {0x80000004, 0, 0, 0, 0},
    };
    expectTable(*model, rows, sizeof rows / sizeof rows[0]);
    // Family 6, model 0xF and stepping 0xE. The model fits in four bits, so the extended model
    // field stays 0.
    EXPECT_EQ(model->signature(), 0x000006FEu);
    delete model;
}

TEST_F(VcpuidTest, IntelOtherFamilyShowsTheGenericModel) {
    VcpuidHost host = allOnesHost(kCpuVendorIntel, 0xD, 0x80000008);
    host.family = 0xF;
    VcpuidIntel model;
    vcpuidIntelInit(&model, host, VcpuidSettings{});
    // Any family but 6 would not fit the Intel model; for 0xF the guest sees family 6, model 0xE,
    // stepping 0, and nothing of the host's 0x9E and 0xA.
    EXPECT_EQ(ask(model, 1).eax, 0x000006E0u);
}

TEST_F(VcpuidTest, FixedIdentityLimitsTheProcessor) {
    VcpuidSettings settings{};
    settings.fixedIdentity = true;
    // Set on purpose next to fixedIdentity: the brand leaves below must show the fixed text all
    // the same, so the fixed identity wins.
    settings.realCpuName = true;
    VcpuidIntel model;
    vcpuidIntelInit(&model, allOnesHost(kCpuVendorIntel, 0x20, 0x80000008), settings);
    EXPECT_EQ(ask(model, 0).eax, 0xBu);
    const VcpuidRegs l1 = ask(model, 1);
    EXPECT_EQ(l1.eax, 0x000206F0u);
    // APIC ID 5, a count of 64 logical processors and a CLFLUSH line of 8 quadwords, in place of
    // the host's bytes.
    EXPECT_EQ(l1.ebx, 0x05400800u);
    // The expected value is the normal mask of the Intel model ANDed with the limit of the fixed
    // identity, so this setting can take features away but not add any.
    EXPECT_EQ(l1.ecx, 0x76DA3203u & 0x02BEE3FFu);
    EXPECT_EQ(l1.edx, (0x3789F9CFu | 0x230u) & 0xBFEBFBFFu);
    const VcpuidRegs l7 = ask(model, 7);
    // Leaf 7 lies below the shown maximum 0xB, so these zeros are the leaf's own answer and not
    // that of a leaf out of range.
    EXPECT_EQ(l7.ebx | l7.edx, 0u);
    const Expect brand[] = {
        {0x80000002, 0x20202020, 0x49202020, 0x6C65746E, 0x20295228},
        {0x80000003, 0x6E6F6558, 0x20295228, 0x20555043, 0x202D3745},
        {0x80000004, 0x30353834, 0x20402020, 0x30302E32, 0x007A4847},
    };
    expectTable(model, brand, 3);
}

TEST_F(VcpuidTest, Cr4CheckFollowsTheShownFeatures) {
    VcpuidHost host = allOnesHost(kCpuVendorIntel, 0xD, 0x80000008);
    VcpuidIntel full;
    vcpuidIntelInit(&full, host, VcpuidSettings{});
    // With all features shown no CR4 bit is refused, which gives the cases below their starting
    // point.
    EXPECT_TRUE(full.cr4Allowed(0xFFFFFFFFu));
    EXPECT_TRUE(full.cr0Allowed(0xFFFFFFFFu));
    // A feature bit of leaf 1 EDX and the CR4 bit that depends on it. They sit at different
    // positions, for example PAE at 6 in CPUID and at 5 in CR4.
    struct Case {
        u32 edxBit;
        u32 cr4Bit;
    };
    for (const Case c : {Case{1u << 1, 1u << 0}, Case{1u << 3, 1u << 4}, Case{1u << 6, 1u << 5}, Case{1u << 7, 1u << 6},
                         Case{1u << 13, 1u << 7}}) {
        // A fresh copy per case, so one feature is missing at a time.
        VcpuidHost without = host;
        without.basic[1].edx &= ~c.edxBit;
        VcpuidIntel model;
        vcpuidIntelInit(&model, without, VcpuidSettings{});
        EXPECT_FALSE(model.cr4Allowed(c.cr4Bit)) << std::hex << c.cr4Bit;
        // The other 31 bits together must still be accepted; this shows that the refusal comes
        // from the one missing feature.
        EXPECT_TRUE(model.cr4Allowed(0xFFFFFFFFu & ~c.cr4Bit)) << std::hex << c.cr4Bit;
    }
    // PAE hidden also hides NX.
    VcpuidHost noPae = host;
    noPae.basic[1].edx &= ~kCpuid1EdxPae;
    VcpuidIntel model;
    vcpuidIntelInit(&model, noPae, VcpuidSettings{});
    // host.xd is still true here. The no-execute bit exists just in the 64-bit page table entries
    // of PAE and long mode, so without PAE it cannot be offered.
    EXPECT_FALSE(model.reportsXd());
}

TEST_F(VcpuidTest, IntelPassThroughAdjustsOnlyExtendedLeafOne) {
    VcpuidSettings settings{};
    settings.passThrough = true;
    VcpuidHost host = allOnesHost(kCpuVendorIntel, 0xD, 0x80000008);
    // Bits 11 (SYSCALL), 20 (NX), 26, 27 and 29 (long mode). The checks below watch the first two
    // come and go while the others stay.
    sim().setCpuid(0x80000001, 0, {0, 0, 0x121, 0x2C100800});
    sim().setCpuid(1, 0, {0x906EA, 0x12345678, 0xFFFFFFFF, 0xFFFFFFFF});
    VcpuidIntel noPae;
    vcpuidIntelInit(&noPae, host, settings);
    // The record is all ones, so this value was read from the processor, and the guest's APIC ID
    // is not put into the top byte.
    EXPECT_EQ(ask(noPae, 1).ebx, 0x12345678u);
    // Without usePae both NX and SYSCALL are taken out, 0x2C100800 becoming 0x2C000000. With it NX
    // returns at once, but SYSCALL waits for long mode.
    EXPECT_EQ(ask(noPae, 0x80000001).edx, 0x2C000000u);
    settings.usePae = true;
    VcpuidIntel pae;
    vcpuidIntelInit(&pae, host, settings);
    Guest longMode;
    longMode.mode = kEmuModeLongSvm;
    EXPECT_EQ(ask(pae, 0x80000001).edx, 0x2C100000u);
    EXPECT_EQ(ask(pae, 0x80000001, 0, longMode).edx, 0x2C100800u);
}

// SYSCALL in extended leaf 1 follows the CPU's mode for every model: set in
// IA-32e mode, whether VT-x (mode 3) or AMD-V (mode 4) runs it, clear in
// every other mode.
TEST_F(VcpuidTest, SyscallIsShownExactlyInIa32eMode) {
    VcpuidSettings pae{};
    pae.usePae = true;
    pae.virtualMmu = true;
    VcpuidSettings passThrough = pae;
    passThrough.passThrough = true;
    // Read by the pass-through model alone; the other two work from their recorded hosts.
    sim().setCpuid(0x80000001, 0, {0, 0, 0x121, 0x2C100800});
    VcpuidIntel intel, intelPass;
    vcpuidIntelInit(&intel, allOnesHost(kCpuVendorIntel, 0xD, 0x80000008), pae);
    vcpuidIntelInit(&intelPass, allOnesHost(kCpuVendorIntel, 0xD, 0x80000008), passThrough);
    VcpuidAmd amd;
    vcpuidAmdInit(&amd, epycHost(), VcpuidSettings{});
    // Pointers to the common base, so one loop runs the three models through the same question.
    const struct {
        const char* name;
        const VcpuidModel* model;
    } models[] = {{"intel", &intel}, {"intel pass-through", &intelPass}, {"amd", &amd}};
    const struct {
        u32 mode;
        bool shown;
    } modes[] = {{kEmuModeReal, false},   {kEmuModeProtected, false}, {kEmuModePaged, false},
                 {kEmuModeLongVmx, true}, {kEmuModeLongSvm, true},    {kEmuModeUnrestricted, false}};
    for (const auto& m : models) {
        for (const auto& c : modes) {
            Guest guest;
            guest.mode = c.mode;
            const u32 edx = ask(*m.model, 0x80000001, 0, guest).edx;
            EXPECT_EQ((edx & kVcpuidExt1EdxSyscall) != 0, c.shown) << m.name << " mode " << c.mode;
            // The long mode bit stays in every mode. SYSCALL alone follows the mode, so a guest
            // can find long mode before it enters it.
            EXPECT_NE(edx & kCpuidExt1EdxLongMode, 0u) << m.name << " mode " << c.mode;
        }
    }
}

TEST_F(VcpuidTest, ExecuteReadsAndWritesTheEmulatedRegisters) {
    VcpuidAmd model;
    vcpuidAmdInit(&model, epycHost(), VcpuidSettings{});
    VcpuidHooks hooks{};
    // A hook without captures, as it is called through a plain function pointer. Its ID 0x21 and
    // disabled APIC show up in EBX and EDX below.
    hooks.guestApic = [](EmuCpu*, VcpuidApicState* out) { *out = {0x21, false}; };
    vcpuidSetHooks(&hooks);
    EmuCpu cpu;
    // The leaf is the low half of RAX, and the ones above it have to be ignored. The ones in RCX
    // would be a subleaf, which leaf 1 does not use.
    cpu.gpr(kGuestRax) = 0xFFFFFFFF00000001ull;
    cpu.gpr(kGuestRbx) = ~0ull;
    cpu.gpr(kGuestRcx) = ~0ull;
    cpu.gpr(kGuestRdx) = ~0ull;
    model.execute(&cpu);
    EXPECT_EQ(cpu.gpr(kGuestRax), 0x00000F12ull);
    // All four registers come back with their upper halves zero, as CPUID leaves them in 64-bit
    // mode, although they were full of ones before.
    EXPECT_EQ(cpu.gpr(kGuestRbx), 0x21010800ull);
    EXPECT_EQ(cpu.gpr(kGuestRcx), 0x36D8320Bull);
    EXPECT_EQ(cpu.gpr(kGuestRdx), 0x1789F9FFull);
    vcpuidSetHooks(nullptr);
}

TEST_F(VcpuidTest, CreatePicksTheVendorsModel) {
    VcpuidModel* amd = vcpuidCreate(epycHost(), VcpuidSettings{});
    ASSERT_NE(amd, nullptr);
    // A CR0 check that refuses 0 is the mark of the AMD model, and one that accepts it that of the
    // Intel model. It tells them apart without a cast.
    EXPECT_FALSE(amd->cr0Allowed(0));  // the AMD model
    delete amd;
    VcpuidModel* intel = vcpuidCreate(allOnesHost(kCpuVendorIntel, 0xD, 0x80000008), VcpuidSettings{});
    ASSERT_NE(intel, nullptr);
    EXPECT_TRUE(intel->cr0Allowed(0));
    delete intel;
    // An unknown vendor gives null and not some default model, so a caller has to check the
    // result.
    EXPECT_EQ(vcpuidCreate(allOnesHost(kCpuVendorOther, 0xD, 0x80000008), VcpuidSettings{}), nullptr);
}

}  // namespace
