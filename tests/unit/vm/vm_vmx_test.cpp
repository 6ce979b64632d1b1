// The Intel virtual CPU: its controls from fake capability values, its MSR
// bitmap, the cache-control throttle against a fake PMU, and its exit
// dispatch on a simulated VMCS as the processor leaves it after an exit
// (the exit table, the RDMSR and WRMSR model, event injection, writes to
// pages the OS does not own).
#include "vm/vm_vmx.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "config/registry.h"
#include "kernel/error.h"
#include "kernel/hw.h"
#include "kernel/kit/page_pool.h"
#include "cpu/cpu_ident.h"
#include "cpu/descriptors.h"
#include "kernel/msr.h"
#include "memory/paging.h"
#include "memory/guest_memory.h"
#include "os/os_mode.h"
#include "os/os_records.h"
#include "resources/io_ranges.h"
#include "tests/sim/sim_machine.h"
#include "tests/sim/sim_vmcs.h"
#include "tests/unit/kit/kit_cpu.h"
#include "tests/unit/vmm/task_switch_gdt.h"
#include "services/page_pool.h"
#include "vdev/vlapic.h"
#include "vm/vm_components.h"
#include "vm/vm_os.h"
#include "vm/vm_vbios_host.h"
#include "vmm/slat.h"
#include "vmm/vm_bus.h"

namespace {

// Guest addresses used with the fixture lie in one 64 KB window: guest 0x100000 to 0x10FFFF is
// backed by host 0x300000 to 0x30FFFF. A guest address g is therefore found in simulated memory at
// kHostBase + (g - kGuestBase), so kCode, guest 0x101000, is host 0x301000. Moving a constant
// moves both sides of that sum.
constexpr u8 kCpu = 2;
constexpr u64 kGuestBase = 0x100000;
constexpr u64 kHostBase = 0x300000;
constexpr u32 kGuestSize = 0x10000;
constexpr u64 kCode = kGuestBase + 0x1000;
// VMX interruption information: bit 31 marks the field valid, bit 11 says an error code goes with
// it, bits 10:8 hold the type (3 is a hardware exception) and the low byte is the vector.
// 0x80000B0D is thus vector 13 with an error code, and 0x80000306 below is vector 6 without one.
constexpr u64 kEventGp = 0x80000B0D;
constexpr u64 kEventUd = 0x80000306;

// Builds a control capability word in the layout of the VMX capability MSRs: the low half holds
// the bits that must be 1, the high half those that may be 1. A required bit is also made an
// allowed one, so the two halves cannot contradict each other. caps(0x16, 0x7F) gives
// 0x0000007F00000016.
constexpr u64 caps(u32 mustBe1, u32 mayBe1) { return (static_cast<u64>(mayBe1 | mustBe1) << 32) | mustBe1; }

// A processor on which the controls under test can be turned on. Tests derive a poorer one from
// it: clearing a bit in a word's high half takes the control away, and setting it in the low half
// forces the control on.
VmxCapabilities fullCapabilities() {
    VmxCapabilities c{};
    c.basic = kVmxBasicTrueControls | 0x12;
    c.pin = caps(0x16, 0x7F);
    // Bits 15 and 16 of the required half are the CR3-load and CR3-store exits, so with this word
    // CR3 accesses exit whatever the options say. A test that wants to see who asks for them has
    // to use 0x04006172 instead.
    c.proc = caps(0x0401E172, 0xFFFFFFFF);
    c.proc2 = caps(0, 0x001010FF);
    c.exit = caps(0x00036DFB, 0x003FFFFF);
    c.entry = caps(0x000011FB, 0x0000FFFF);
    // PE, NE and PG must be 1 in VMX operation, and VMXE in CR4 two lines down. Unrestricted guest
    // lifts the demand for PE and PG, which is why the expected guest CR0 differs between
    // VmVmxTest and VmVmxRestrictedTest.
    c.cr0Fixed0 = 0x80000021;
    c.cr0Fixed1 = 0xFFFFFFFF;
    c.cr4Fixed0 = 0x2000;
    c.cr4Fixed1 = 0x003727FF;
    return c;
}

// ---- controls -------------------------------------------------------------------------------

TEST(VmVmxControls, EveryWordKeepsItsRequiredBitsAndGainsWhatTheGuestNeeds) {
    VmVmxControlOptions options{};
    options.useVpid = 1;
    options.unrestricted = 1;
    options.osNumber = 3;
    options.cpu = 2;
    VmVmxControls out{};
    ASSERT_EQ(vmVmxComputeControls(fullCapabilities(), options, &out), 0u);
    // Each expected word is the required half of the capability plus the controls wanted, compared
    // as a whole, so a control that creeps in fails here as much as one that is lost.
    EXPECT_EQ(out.pin, 0x16u | kVmxPinExternalInterrupt | kVmxPinNmiExiting | kVmxPinVirtualNmis);
    EXPECT_EQ(out.proc, 0x0401E172u | kVmxProcSecondary | kVmxProcTscOffsetting | kVmxProcMsrBitmaps |
                            kVmxProcIoBitmaps | kVmxProcCr8Load | kVmxProcCr8Store);
    EXPECT_EQ(out.proc2, kVmxProc2Ept | kVmxProc2UnrestrictedGuest | kVmxProc2Rdtscp | kVmxProc2Invpcid |
                             kVmxProc2Xsaves | kVmxProc2Wbinvd | kVmxProc2Vpid);
    // The VPID of CPU 2 of OS 3.
    EXPECT_EQ(out.vpid, 0x303u);
    EXPECT_EQ(out.entry, 0x11FBu | kVmxEntryLoadPat | kVmxEntryLoadDebug | kVmxEntryLoadEfer);
    EXPECT_EQ(out.exit,
              0x36DFBu | kVmxExitSavePat | kVmxExitLoadPat | kVmxExitSaveDebug | kVmxExitSaveEfer | kVmxExitLoadEfer);
    // Without acknowledge-on-exit the interrupt that caused an exit stays pending in the host's
    // interrupt controller, and the host takes it through its own IDT once it enables interrupts.
    EXPECT_EQ(out.exit & kVmxExitAckInterrupt, 0u);
    // Only vector 1, #DB, exits by default. The single-step tests further down depend on it, since
    // the #DB after the stepped instruction is what ends the step.
    EXPECT_EQ(out.exceptionBitmap, 1u << 1);
}

TEST(VmVmxControls, TheOsModeAndTheHostDecideTheOptionalExits) {
    // A case changes the capabilities or the options through setUp, then looks at one bit of one
    // result word. The word is chosen by a pointer to member, so a single loop can check pin,
    // processor, exit and exception-bitmap controls alike.
    struct Case {
        const char* name;
        void (*setUp)(VmxCapabilities*, VmVmxControlOptions*);
        u32 VmVmxControls::*word;
        u32 bit;
        bool set;
    };
    // Three ways to steer a control appear here: an option asks for it, a bit set in the low half
    // forces it although nobody asked, and a bit cleared in the high half makes it unavailable.
    // Virtual NMIs go when NMI exiting goes, because VMX refuses an entry with virtual NMIs but no
    // NMI exiting.
    const Case cases[] = {
        {"HLT exits when asked", [](VmxCapabilities*, VmVmxControlOptions* o) { o->haltExiting = 1; },
         &VmVmxControls::proc, kVmxProcHlt, true},
        {"HLT does not exit unasked", [](VmxCapabilities*, VmVmxControlOptions*) {}, &VmVmxControls::proc, kVmxProcHlt,
         false},
        {"HLT exits where the CPU forces it", [](VmxCapabilities* c, VmVmxControlOptions*) { c->proc |= kVmxProcHlt; },
         &VmVmxControls::proc, kVmxProcHlt, true},
        {"MWAIT exits when asked", [](VmxCapabilities*, VmVmxControlOptions* o) { o->mwaitExiting = 1; },
         &VmVmxControls::proc, kVmxProcMwait, true},
        {"WBINVD runs natively when allowed", [](VmxCapabilities*, VmVmxControlOptions* o) { o->wbinvdAllowed = 1; },
         &VmVmxControls::proc2, kVmxProc2Wbinvd, false},
        {"no VPID when the system turns it off", [](VmxCapabilities*, VmVmxControlOptions* o) { o->useVpid = 0; },
         &VmVmxControls::proc2, kVmxProc2Vpid, false},
        {"the helper machine's #UD exits", [](VmxCapabilities*, VmVmxControlOptions* o) { o->helperMachine = 1; },
         &VmVmxControls::exceptionBitmap, 1u << 6, true},
        {"a long-mode host returns to 64-bit code",
         [](VmxCapabilities*, VmVmxControlOptions* o) { o->hostLongMode = 1; }, &VmVmxControls::exit, kVmxExitHostLong,
         true},
        {"every port exits without I/O bitmaps",
         [](VmxCapabilities* c, VmVmxControlOptions*) { c->proc &= ~(static_cast<u64>(kVmxProcIoBitmaps) << 32); },
         &VmVmxControls::proc, kVmxProcUnconditionalIo, true},
        {"no NMI exiting, no virtual NMIs",
         [](VmxCapabilities* c, VmVmxControlOptions*) { c->pin &= ~(static_cast<u64>(kVmxPinNmiExiting) << 32); },
         &VmVmxControls::pin, kVmxPinVirtualNmis, false},
    };
    // Every case starts again from the full capabilities with VPID use on, so the order of the
    // table does not matter and the VPID case has something to turn off.
    for (const Case& k : cases) {
        VmxCapabilities c = fullCapabilities();
        VmVmxControlOptions options{};
        options.useVpid = 1;
        k.setUp(&c, &options);
        VmVmxControls out{};
        ASSERT_EQ(vmVmxComputeControls(c, options, &out), 0u) << k.name;
        EXPECT_EQ((out.*k.word & k.bit) != 0, k.set) << k.name;
    }
    // With all options zero the VPID field is 0 as well, the value the processor keeps for the
    // host and for guests without VPID.
    VmxCapabilities c = fullCapabilities();
    VmVmxControlOptions off{};
    VmVmxControls out{};
    ASSERT_EQ(vmVmxComputeControls(c, off, &out), 0u);
    EXPECT_EQ(out.vpid, 0u);
}

// Error 134 is the answer whenever a control the guest cannot do without is missing from the
// allowed half. Nothing falls back to a weaker setting, except for unrestricted guest, which is
// needed only when the options ask for it.
TEST(VmVmxControls, AProcessorWithoutPatSwitchingEptOrTheUnrestrictedGuestItsOsRunsWithGivesError134) {
    struct Case {
        const char* name;
        u64 VmxCapabilities::*word;
        u32 bit;
    };
    const Case cases[] = {
        {"no PAT load at entry", &VmxCapabilities::entry, kVmxEntryLoadPat},
        {"no PAT save at exit", &VmxCapabilities::exit, kVmxExitSavePat},
        {"no PAT load at exit", &VmxCapabilities::exit, kVmxExitLoadPat},
        {"no secondary controls", &VmxCapabilities::proc, kVmxProcSecondary},
        {"no EPT", &VmxCapabilities::proc2, kVmxProc2Ept},
        {"no unrestricted guest", &VmxCapabilities::proc2, kVmxProc2UnrestrictedGuest},
    };
    // The option has to be on for the last case to fail; with it off, a processor without
    // unrestricted guest is accepted, as a later test shows. The other five cases do not depend on
    // it.
    VmVmxControlOptions unrestricted{};
    unrestricted.unrestricted = 1;
    for (const Case& k : cases) {
        VmxCapabilities c = fullCapabilities();
        // None of these bits is in the required half of its word, so clearing the allowed bit
        // leaves a consistent capability, one that simply lacks the control.
        c.*k.word &= ~(static_cast<u64>(k.bit) << 32);
        VmVmxControls out{};
        EXPECT_EQ(vmVmxComputeControls(c, unrestricted, &out), 134u) << k.name;
    }
    VmxCapabilities c = fullCapabilities();
    // Losing the I/O bitmaps alone is survivable, since unconditional I/O exiting takes their
    // place. Only with both gone would port accesses run without an exit, and that combination is
    // refused.
    c.proc &= ~(static_cast<u64>(kVmxProcIoBitmaps | kVmxProcUnconditionalIo) << 32);
    VmVmxControls out{};
    EXPECT_EQ(vmVmxComputeControls(c, VmVmxControlOptions{}, &out), 134u) << "ports would reach the hardware";
}

TEST(VmVmxControls, TheTrueControlsLetTheGuestRunWithoutCr3Exits) {
    // The plain MSR forces CR3-load and -store exiting; the TRUE one does not.
    constexpr u32 kCr3Exits = kVmxProcCr3Load | kVmxProcCr3Store;
    // The simulated machine is one object shared by all tests, so its MSRs are cleared before this
    // test programs them and again at its end.
    sim().reset();
    sim().setMsr(kMsrVmxPinbasedCtls, caps(0x16, 0x7F));
    sim().setMsr(kMsrVmxTruePinbasedCtls, caps(0x16, 0x7F));
    sim().setMsr(kMsrVmxProcbasedCtls, caps(0x0401E172, 0xFFFFFFFF));
    sim().setMsr(kMsrVmxTrueProcbasedCtls, caps(0x04006172, 0xFFFFFFFF));
    sim().setMsr(kMsrVmxProcbasedCtls2, caps(0, 0x001010FF));
    sim().setMsr(kMsrVmxExitCtls, caps(0x00036DFF, 0x003FFFFF));
    sim().setMsr(kMsrVmxTrueExitCtls, caps(0x00036DFB, 0x003FFFFF));
    // The plain and the TRUE word differ in bit 2 alone, load debug controls: 0x11FF forces it and
    // 0x11FB leaves it free. The exit words 0x36DFF and 0x36DFB differ in the same way for saving
    // them.
    sim().setMsr(kMsrVmxEntryCtls, caps(0x000011FF, 0x0000FFFF));
    sim().setMsr(kMsrVmxTrueEntryCtls, caps(0x000011FB, 0x0000FFFF));
    for (const bool trueControls : {false, true}) {
        // Only the basic MSR changes between the two passes. Its TRUE-controls bit decides which
        // set of MSRs vmxReadCapabilities takes, so a pass that read the wrong set would show up
        // in the CR3 bits.
        sim().setMsr(kMsrVmxBasic, (trueControls ? kVmxBasicTrueControls : 0) | 0x12);
        VmxCapabilities c{};
        vmxReadCapabilities(&c);
        VmVmxControls out{};
        VmVmxControlOptions options{};
        options.unrestricted = 1;
        ASSERT_EQ(vmVmxComputeControls(c, options, &out), 0u);
        // 0x0401E172 has bits 15 and 16 set and 0x04006172 has not, so with the plain MSRs both
        // CR3 exits appear and with the TRUE ones neither does.
        EXPECT_EQ(out.proc & kCr3Exits, trueControls ? 0u : kCr3Exits);
        // The debug controls the plain MSRs force stay.
        EXPECT_EQ(out.entry & kVmxEntryLoadDebug, kVmxEntryLoadDebug);
    }
    sim().reset();
}

TEST(VmVmxControls, AnOsWithoutUnrestrictedGuestRunsOnAProcessorWithoutItWithItsCr3AccessesExiting) {
    // Lynnfield's kind: VT-x with EPT, no unrestricted guest, TRUE controls
    // that would let CR3 accesses run.
    VmxCapabilities c = fullCapabilities();
    // This word does not force the CR3 exits, so when they turn up below they were asked for by
    // the computation. A guest without unrestricted guest needs them because its CR3 is not the
    // one the processor walks while its paging is off.
    c.proc = caps(0x04006172, 0xFFFFFFFF);
    c.proc2 &= ~(static_cast<u64>(kVmxProc2UnrestrictedGuest) << 32);
    VmVmxControls out{};
    ASSERT_EQ(vmVmxComputeControls(c, VmVmxControlOptions{}, &out), 0u);
    EXPECT_EQ(out.proc2 & kVmxProc2UnrestrictedGuest, 0u);
    EXPECT_EQ(out.proc2 & kVmxProc2Ept, u64{kVmxProc2Ept});
    EXPECT_EQ(out.proc & (kVmxProcCr3Load | kVmxProcCr3Store), u64{kVmxProcCr3Load | kVmxProcCr3Store});
    // Where the processor offers it, an OS without it still does not get it.
    ASSERT_EQ(vmVmxComputeControls(fullCapabilities(), VmVmxControlOptions{}, &out), 0u);
    EXPECT_EQ(out.proc2 & kVmxProc2UnrestrictedGuest, 0u);
}

TEST(VmVmxControls, TheTprShadowComesOnlyWithApicAccessVirtualizationAndTakesTheCr8ExitsAway) {
    constexpr u32 kCr8Exits = kVmxProcCr8Load | kVmxProcCr8Store;
    struct Case {
        const char* name;
        u8 virtualApic, tprShadow;
        // What the processor lacks is cleared from the allowed halves, while forcedProc is set in
        // the required half. The same case can therefore ask for a feature and deny it.
        u32 lackingProc, lackingProc2, forcedProc;
        bool apicAccess, shadow;
        u32 cr8Exits;
    };
    // The TPR shadow is granted only if it was asked for, the processor has it and APIC-access
    // virtualization is on as well. With the shadow, CR8 accesses go to the virtual-APIC page and
    // need no exit; without it both CR8 exits must stay, or the guest would reach the host's own
    // TPR.
    const Case cases[] = {
        {"both", 1, 1, 0, 0, 0, true, true, 0},
        {"APIC access alone", 1, 0, 0, 0, 0, true, false, kCr8Exits},
        {"a TPR shadow never alone", 0, 1, 0, 0, 0, false, false, kCr8Exits},
        {"no APIC-access virtualization on the CPU", 1, 1, 0, kVmxProc2VirtualizeApic, 0, false, false, kCr8Exits},
        {"no TPR shadow on the CPU", 1, 1, kVmxProcTprShadow, 0, 0, true, false, kCr8Exits},
        {"a CR8-load exit the CPU forces stays", 1, 1, 0, 0, kVmxProcCr8Load, true, true, kVmxProcCr8Load},
    };
    for (const Case& k : cases) {
        VmxCapabilities c = fullCapabilities();
        c.proc &= ~(static_cast<u64>(k.lackingProc) << 32);
        c.proc |= k.forcedProc;
        c.proc2 &= ~(static_cast<u64>(k.lackingProc2) << 32);
        VmVmxControlOptions options{};
        options.virtualApic = k.virtualApic;
        options.tprShadow = k.tprShadow;
        VmVmxControls out{};
        ASSERT_EQ(vmVmxComputeControls(c, options, &out), 0u) << k.name;
        EXPECT_EQ((out.proc2 & kVmxProc2VirtualizeApic) != 0, k.apicAccess) << k.name;
        EXPECT_EQ((out.proc & kVmxProcTprShadow) != 0, k.shadow) << k.name;
        EXPECT_EQ(out.proc & kCr8Exits, k.cr8Exits) << k.name;
    }
}

// ---- MSR bitmap -----------------------------------------------------------------------------

TEST(VmVmxMsrBitmap, OnlyThePerThreadMsrsPassAndPatFollowsWriteCombining) {
    // A clear bit lets the access through, so the buffer starts out letting everything through and
    // vmVmxBuildMsrBitmap has to set a bit for each access that must exit.
    std::vector<u8> bitmap(kVmxMsrBitmapSize, 0);
    vmVmxBuildMsrBitmap(bitmap.data(), false);
    struct Case {
        u32 msr;
        bool write;
        bool exits;
    };
    // Reads and writes have separate bits, hence the pairs: 0x17 may be read but not written,
    // 0x10B written but not read. 0x40000000 lies outside the two ranges the bitmap covers, from 0
    // and from 0xC0000000 with 0x2000 MSRs each, and the processor exits on such an MSR regardless
    // of the bitmap.
    const Case cases[] = {
        {0x17, false, false},      {0x17, true, true},         {0x10B, true, false},      {0x10B, false, true},
        {0xE7, true, false},       {0x1A2, false, false},      {0x277, false, false},     {0x277, true, false},
        {0xC0000082, true, false}, {0xC0000103, false, false}, {0xC0000080, false, true}, {0xC0000080, true, true},
        {0xC0000100, false, true}, {0x174, false, true},       {0x1B, true, true},        {0x8B, true, true},
        {0x1A1, false, true},      {0x480, false, true},       {0x40000000, false, true},
    };
    for (const Case& k : cases)
        EXPECT_EQ(vmVmxMsrExits(bitmap.data(), k.msr, k.write), k.exits) << std::hex << k.msr << " " << k.write;
    // Building again over the same buffer with the flag set takes PAT away in both directions, so
    // the build must also set bits that an earlier build left clear.
    vmVmxBuildMsrBitmap(bitmap.data(), true);
    EXPECT_TRUE(vmVmxMsrExits(bitmap.data(), 0x277, false));
    EXPECT_TRUE(vmVmxMsrExits(bitmap.data(), 0x277, true));
}

// ---- cache control --------------------------------------------------------------------------

struct FakePmu {
    // Accepted MSR writes in the order they came. The tests compare the whole list, because the
    // order of stopping, loading and starting the counter matters as much as the values.
    std::vector<std::pair<u32, u64>> writes;
    std::vector<bool> lint;
    // A write to this MSR reports failure and is not recorded, as if it had faulted. With 0
    // nothing in these tests is refused, since none of them writes MSR 0.
    u32 refused = 0;
    static bool write(void* c, u32 msr, u64 value) {
        FakePmu* p = static_cast<FakePmu*>(c);
        if (msr == p->refused) return false;
        p->writes.push_back({msr, value});
        return true;
    }
    static void unmask(void* c, bool on) { static_cast<FakePmu*>(c)->lint.push_back(on); }
    // The returned operations carry a pointer to this object, so the FakePmu must outlive each use
    // of them.
    VmVmxPmu ops() { return VmVmxPmu{this, write, unmask}; }
};

// The first steps each lower the threshold by 4194304 events: 16777215 is 0x1000000 - 1, 12582911
// is 0xC00000 - 1 and 8388607 is 0x800000 - 1. A high throttle such as 48 must end at 0 and not
// wrap round below it.
TEST(VmVmxCacheControl, DefaultThresholdsFollowTheThrottle) {
    const std::pair<u32, u64> cases[] = {{1, 16777215}, {2, 12582911}, {3, 8388607}, {48, 0}};
    for (const auto& k : cases) EXPECT_EQ(vmVmxCacheThreshold(k.first), k.second) << k.first;
}

TEST(VmVmxCacheControl, InitProgramsTheEventAndArmReloadsTheCounterBeforeEachEntry) {
    FakePmu pmu;
    VmVmxCacheControl control{};
    vmVmxCacheControlInit(&control, pmu.ops(), 2, 0x2E, 0x41, vmVmxCacheThreshold(2), 10);
    ASSERT_EQ(control.enabled, 1);
    // The counter is loaded so that it overflows after the wanted number of events. 0xFFFFFFFF -
    // 12582911 is 0xFF400000, and 0xC00000 further events, one more than the threshold, carry it
    // past 32 bits and raise the interrupt.
    EXPECT_EQ(control.preload, 0xFFFFFFFFull - 12582911);
    EXPECT_EQ(control.delayUs, 10u);
    // Init stops all counters through 0x38F before it touches the event select, and leaves them
    // stopped. In 0x53412E the low byte is the event 0x2E and the next one the mask 0x41; the byte
    // above holds the enable, interrupt and privilege-level flags.
    const std::vector<std::pair<u32, u64>> init = {{0x38F, 0}, {0x186, 0x53412Eull}};
    EXPECT_EQ(pmu.writes, init);
    pmu.writes.clear();
    vmVmxCacheControlArm(control, pmu.ops());
    // The order of an arm is stop, reload, start: a counter still running during the reload could
    // overflow between the writes. The interrupt entry is unmasked once, by the arm and not by the
    // init, as the single element in lint shows.
    const std::vector<std::pair<u32, u64>> arm = {{0x38F, 0}, {0xC1, 0xFFFFFFFFull - 12582911}, {0x38F, 1}};
    EXPECT_EQ(pmu.writes, arm);
    EXPECT_EQ(pmu.lint, std::vector<bool>{true});
}

// With a throttle of 0 not even the stopping write happens. When the event select fails, the
// control stays disabled and a later arm turns into a no-op, so a machine without the counter is
// not made to fault at each entry.
TEST(VmVmxCacheControl, NoThrottleOrNoCounterLeavesItOff) {
    FakePmu pmu;
    VmVmxCacheControl control{};
    vmVmxCacheControlInit(&control, pmu.ops(), 0, 0x2E, 0x41, 100, 10);
    EXPECT_EQ(control.enabled, 0);
    EXPECT_TRUE(pmu.writes.empty());
    pmu.refused = 0x186;  // no PMU: the event select faults
    vmVmxCacheControlInit(&control, pmu.ops(), 5, 0x2E, 0x41, 100, 10);
    EXPECT_EQ(control.enabled, 0);
    // The failed init may already have written 0x38F, so the list is emptied first; what the next
    // check sees can then only come from the arm.
    pmu.writes.clear();
    vmVmxCacheControlArm(control, pmu.ops());
    EXPECT_TRUE(pmu.writes.empty());
}

// ---- the exit dispatch ------------------------------------------------------------------------

void cpuidModel(void*, EmuCpu* cpu) {
    cpu->gpr(kGuestRax) = 0x11;
    cpu->gpr(kGuestRbx) = 0x22;
    cpu->gpr(kGuestRcx) = 0x33;
    cpu->gpr(kGuestRdx) = 0x44;
}

// An interrupt source holding at most one vector, where 0 means none is pending. Taking the vector
// clears it, so a second accept returns 0 and is not counted; accepted tells a test whether an
// interrupt was really consumed or only looked at.
struct Source {
    u8 vector = 0;
    u32 accepted = 0;
    static bool pending(void* c, bool* ext, u8* highest) {
        Source* s = static_cast<Source*>(c);
        *ext = false;
        *highest = s->vector;
        return s->vector != 0;
    }
    static u8 accept(void* c) {
        Source* s = static_cast<Source*>(c);
        const u8 v = s->vector;
        s->vector = 0;
        if (v != 0) ++s->accepted;
        return v;
    }
    static bool nmi(void*) { return false; }
};

// One OS with one virtual CPU on host CPU 2, whose VMCS is an ordinary object. A test plays the
// processor: it fills the exit fields through exit(), calls handleExit() and then reads what the
// handler left in the VMCS, the CPU state and simulated memory.
class VmVmxTest : public ::testing::Test {
protected:
    // Order matters: the registry, the port ranges and the hooks exist before the VM, the bus
    // before the CPU state, and the vCPU comes last because it takes pointers to all of them. A
    // test that calls TearDown and SetUp again gets new heap objects and a reset machine, but
    // members such as os, mode and vmcs are not constructed anew.
    void SetUp() override {
        sim().reset();
        errReset();
        regRelease();
        ASSERT_TRUE(regCreate());
        ioRangeReset();
        kittest::currentApicId = kCpu;
        // Events go straight into the CPU's own event ring, where a test can dequeue them and see
        // what the exit handler asked for.
        hooks.queueEvent = [](EmuCpu* cpu, u32 event) { emuQueueEvent(cpu, event); };
        vmOsSetHooks(&hooks);

        os.osNumber = 1;
        os.bootCpu = kCpu;
        os.cpuCount = 1;
        os.modeRecord = &mode;
        // The OS runs as an unrestricted guest unless a test says otherwise.
        mode.hardwareVirt = kHardwareVirtUnrestrictedGuest;
        vm = new VmOs;
        vm->os = &os;
        vm->views = new VmOsView[1];
        vm->viewCount = 1;
        vm->views[0].hostCpu = kCpu;
        vm->views[0].vm = vm;
        ASSERT_EQ(pagePoolInitOwned(&pool, 16 * 0x1000), 0u);
        vm->bus = new VmBus;
        vmmioBusInit(&vm->bus->mmio, vm, &pool, nullptr, kCpu, false);
        vioBusInitFor(&vm->bus->io, vm, kCpu, false, ioBitmap.data());

        gmInit(&guestView, nullptr);
        // The only memory the guest owns. Guest-physical addresses outside these 64 KB, such as
        // 0x500000 or the word just below the base, serve as foreign pages in the tests.
        ASSERT_EQ(gmAddWindow(&guestView, kGuestBase, kHostBase, kGuestSize), 0u);
        state = new VmCpuState;
        state->vm = vm;
        vm->views[0].cpuState = state;
        emuCpuSetup(&state->emu, &guestView);
        state->emu.cpuid = cpuidModel;

        vmx = new VmVmx(vm, &vm->views[0], state, kCpu);
        // From here on the vCPU reads and writes the simulated VMCS and works from the fake
        // capabilities, so later changes to vmcs.fields are what it finds at the next exit.
        vmx->useVmcs(&vmcs, fullCapabilities());
        // Access rights in VMCS form: present 32-bit code with 4 KB granularity at DPL 0, and the
        // matching writable data segment for SS. The DPL of SS is the guest's privilege level, so
        // tests for user mode change SS.
        vmcs.fields[kVmcsGuestCsAccess] = 0xC09B;  // 32-bit code
        vmcs.fields[kVmcsGuestSsAccess] = 0xC093;
        vmcs.fields[kVmcsGuestCr0] = 0x31;  // protected mode, paging off
        vmcs.fields[kVmcsGuestRflags] = 2;
        vmcs.fields[kVmcsGuestRip] = kCode;
    }
    // Takes things down in the reverse order of their dependence. The vCPU goes first because it
    // refers to the VM and the state; the view's cpuState and the bus pointer are cleared so that
    // deleting the VM finds no dangling pointer; the pool goes after the bus that was initialised
    // on it.
    void TearDown() override {
        delete vmx;
        vm->views[0].cpuState = nullptr;
        delete state;
        delete vm->bus;
        vm->bus = nullptr;
        delete vm;
        pagePoolDestroy(&pool);
        vmOsSetHooks(nullptr);
        ioRangeReset();
        regRelease();
    }
    // Places instruction bytes at kCode and fills up to 16 with NOPs, enough for the longest x86
    // instruction of 15 bytes. A longer vector would be cut off at 16.
    void code(std::vector<u8> bytes) {
        bytes.resize(16, 0x90);
        sim().writeBytes(kHostBase + (kCode - kGuestBase), bytes.data(), bytes.size());
    }
    // Sets up the next exit. RIP goes back to kCode and the injection field to 0, so that both can
    // be judged per case; everything else, such as RFLAGS, the segments, the vectoring information
    // and the general registers, keeps what an earlier exit or test line left there.
    void exit(u32 reason, u32 length = 0, u64 qualification = 0) {
        vmcs.fields[kVmcsExitReason] = reason;
        vmcs.fields[kVmcsExitInstructionLength] = length;
        vmcs.fields[kVmcsExitQualification] = qualification;
        vmcs.fields[kVmcsGuestRip] = kCode;
        vmcs.fields[kVmcsEntryInterruption] = 0;
    }
    u64& reg(u32 n) { return state->emu.gpr(n); }
    // The event the next entry would deliver, or 0 if there is none. exit() clears it, so a
    // non-zero value comes from the handler that ran since.
    u64 injected() { return vmcs.get(kVmcsEntryInterruption); }
    u64 rip() { return vmcs.get(kVmcsGuestRip); }

    kittest::ThreadCpus cpus;
    std::vector<u8> ioBitmap = std::vector<u8>(0x3000, 0xFF);
    OsRecord os{};
    OsModeRecord mode{};
    PagePool pool;
    VmOsHooks hooks{};
    GuestMemory guestView{};
    VmOs* vm = nullptr;
    VmCpuState* state = nullptr;
    SimVmcs vmcs;
    VmVmx* vmx = nullptr;
};

TEST_F(VmVmxTest, EachExitReasonTakesItsActionAndMovesRipByTheExitsLength) {
    struct Case {
        const char* name;
        u32 reason;
        u32 length;
        bool handled;
        u64 ripAfter;
        u64 event;
    };
    // Three outcomes are told apart. An emulated instruction moves RIP by its length; a refused
    // one injects #UD with RIP still on it, as a fault requires; an exit that is not handled
    // returns false and changes neither. A CPUID exit of length 0 belongs to the last group, since
    // skipping by 0 would run it forever.
    const Case cases[] = {
        {"CPUID", kVmxExitCpuid, 2, true, kCode + 2, 0},
        {"INVD", kVmxExitInvd, 2, true, kCode + 2, 0},
        {"PAUSE", kVmxExitPause, 2, true, kCode + 2, 0},
        {"RDTSC", kVmxExitRdtsc, 2, true, kCode + 2, 0},
        {"WBINVD", kVmxExitWbinvd, 2, true, kCode + 2, 0},
        {"interrupt window", kVmxExitInterruptWindow, 0, true, kCode, 0},
        {"external interrupt", kVmxExitExternalInterrupt, 0, true, kCode, 0},
        {"VMCALL", kVmxExitVmcall, 3, true, kCode, kEventUd},
        {"VMXON", kVmxExitVmxon, 4, true, kCode, kEventUd},
        {"GETSEC", kVmxExitGetsec, 2, true, kCode, kEventUd},
        {"RDRAND", kVmxExitRdrand, 3, true, kCode, kEventUd},
        {"XRSTORS", kVmxExitXrstors, 4, true, kCode, kEventUd},
        {"invalid guest state", kVmxExitInvalidState, 0, false, kCode, 0},
        {"EPT misconfiguration", kVmxExitEptMisconfig, 0, false, kCode, 0},
        {"MOV DR", kVmxExitMovDr, 3, false, kCode, 0},
        {"RDPMC", kVmxExitRdpmc, 2, false, kCode, 0},
        {"a CPUID without a length", kVmxExitCpuid, 0, false, kCode, 0},
    };
    for (const Case& k : cases) {
        exit(k.reason, k.length);
        EXPECT_EQ(vmx->handleExit(), k.handled) << k.name;
        EXPECT_EQ(rip(), k.ripAfter) << k.name;
        EXPECT_EQ(injected(), k.event) << k.name;
        // Returning false does not by itself stop the OS; that decision is left to whoever called
        // handleExit.
        EXPECT_EQ(vm->stopping, 0) << k.name;
    }
    exit(kVmxExitCpuid, 2);
    ASSERT_TRUE(vmx->handleExit());
    EXPECT_EQ(reg(kGuestRbx), 0x22u);
    EXPECT_EQ(reg(kGuestRdx), 0x44u);
}

TEST_F(VmVmxTest, UndefinedOpcodeEndsTheHelpersRunOnlyOnItsReturnTrap) {
    // The helper machine's port forwarder, its trap page at the VM's code.
    VmComponents* parts = nullptr;
    vmCreateContainer(&parts, 0);
    vm->components = parts;
    VmV86PortsPart* forwarder = new VmV86PortsPart(vm, 0x86000);
    // The slot gives the exit handler its way to the forwarder; the test keeps the object and
    // deletes it itself.
    parts->slot[kVmcV86Ports] = forwarder;
    forwarder->ports.start(&state->emu);
    // 0F 0B is UD2, placed at linear 0x101000. With a CS base of 0x100000 and an IP of 0x1000 the
    // first case hits it exactly, while the second, with a base 0x10 higher, faults at 0x101010
    // and must not be taken for the trap.
    code({0x0F, 0x0B, 0xCC, 0xCC});
    const struct {
        const char* name;
        u8 guestKind;
        u64 csBase;  // linear of the UD2 = base + IP
        bool onTrap;
    } cases[] = {
        {"UD2 of the helper's trap", kGuestKindHelperMachine, kGuestBase, true},
        {"a #UD elsewhere is the firmware's", kGuestKindHelperMachine, kGuestBase + 0x10, false},
        {"any other guest's #UD is its own", 0, kGuestBase, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mode.guestKind = c.guestKind;
        while (!emuEventRingEmpty(&state->emu.eventRing)) emuDequeueEvent(&state->emu.eventRing);
        exit(kVmxExitExceptionNmi);
        vmcs.fields[kVmcsExitInterruption] = kEventUd;
        vmcs.fields[kVmcsGuestCsSelector] = c.csBase >> 4;
        // The segment fields follow one another in the order ES, CS, SS and so on, one stride
        // apart, so one stride past the ES base is the base of CS.
        vmcs.fields[kVmcsGuestEsBase + kVmcsSegmentStride] = c.csBase;  // CS
        vmcs.fields[kVmcsGuestCsAccess] = 0x9B;
        vmcs.fields[kVmcsGuestRip] = kCode & 0xFFFF;
        ASSERT_TRUE(vmx->handleExit());
        // On the trap the #UD is swallowed and a single kEmuEvBiosLeave is queued instead; in the
        // other two cases the guest gets its #UD and no such event appears. RIP stays on the
        // instruction either way.
        EXPECT_EQ(injected(), c.onTrap ? 0u : kEventUd);
        std::vector<u32> queued;
        while (!emuEventRingEmpty(&state->emu.eventRing)) queued.push_back(emuDequeueEvent(&state->emu.eventRing));
        EXPECT_EQ(std::count(queued.begin(), queued.end(), kEmuEvBiosLeave), c.onTrap ? 1 : 0);
        EXPECT_EQ(rip(), kCode & 0xFFFF);
    }
    mode.guestKind = 0;
    delete forwarder;
    // The VM must not point at the container any more when TearDown deletes it, since the test
    // deletes the container itself.
    vm->components = nullptr;
    delete parts;
}

// SetUp leaves RFLAGS at 2, so IF is clear at the HLT and no maskable interrupt could wake the
// guest again. Such a halt ends the OS just as a triple fault does.
TEST_F(VmVmxTest, ATripleFaultOrAHaltWithInterruptsOffStopsTheOs) {
    for (const u32 reason : {kVmxExitTripleFault, kVmxExitHlt}) {
        vm->stopping = 0;
        exit(reason, 1);
        ASSERT_TRUE(vmx->handleExit());
        EXPECT_EQ(vm->stopping, 1) << reason;
    }
}

TEST_F(VmVmxTest, AnInterruptIsInjectedWhenTheGuestCanTakeItElseTheWindowIsAskedFor) {
    Source source;
    const VmSvmIrqSource ops{&source, Source::pending, Source::accept, Source::nmi, nullptr};
    vmx->setIrqSource(&ops);
    // Starts from a known control word, so that the interrupt-window bit is the only thing that
    // can change in the checks below.
    vmcs.fields[kVmcsProcControls] = kVmxProcSecondary;
    source.vector = 0x30;
    vmcs.fields[kVmcsGuestRflags] = 2;  // IF clear
    // The guest cannot take an interrupt with IF clear, so the poll leaves the vector in the
    // source and only asks for an exit once the window opens. Accepting it here would lose it, as
    // nothing is injected.
    vmx->pollInterrupts();
    EXPECT_EQ(injected(), 0u);
    EXPECT_EQ(source.accepted, 0u);
    EXPECT_EQ(vmcs.get(kVmcsProcControls), kVmxProcSecondary | kVmxProcInterruptWindow);
    exit(kVmxExitInterruptWindow);
    ASSERT_TRUE(vmx->handleExit());
    // The window request is withdrawn at the exit it caused. Left on, it would cause the same exit
    // again straight after the next entry.
    EXPECT_EQ(vmcs.get(kVmcsProcControls), kVmxProcSecondary);

    // IF alone is not enough: bit 0 of the interruptibility state, the one-instruction shadow
    // after STI, still holds the interrupt back.
    vmcs.fields[kVmcsGuestRflags] = 0x202;
    vmcs.fields[kVmcsGuestInterruptibility] = 1;  // STI blocking
    vmx->pollInterrupts();
    EXPECT_EQ(injected(), 0u);
    vmcs.fields[kVmcsGuestInterruptibility] = 0;
    vmcs.fields[kVmcsGuestActivity] = 1;  // halted
    vmx->pollInterrupts();
    EXPECT_EQ(injected(), 0x80000030u);
    // A halted guest has to be made active along with the injection, so that it goes on running
    // after the handler. 0x80000030 above is a valid event of type 0, an external interrupt, with
    // vector 0x30.
    EXPECT_EQ(vmcs.get(kVmcsGuestActivity), 0u);
    EXPECT_EQ(source.accepted, 1u);
    EXPECT_EQ(vmx->counters().injected, 1u);
}

// An exit in the middle of event delivery leaves the event in the IDT-vectoring fields, and the
// processor does not repeat it by itself. The handler has to copy it into the entry fields, error
// code included, even for an exit it does not handle; that is why the result of handleExit is
// ignored here.
TEST_F(VmVmxTest, AnEventTheExitCutShortIsDeliveredAgain) {
    exit(kVmxExitEptMisconfig);
    vmcs.fields[0x4408] = 0x80000B0E;  // #PF with an error code, cut short
    vmcs.fields[0x440A] = 6;
    vmx->handleExit();
    EXPECT_EQ(injected(), 0x80000B0Eu);
    EXPECT_EQ(vmcs.get(kVmcsEntryErrorCode), 6u);
}

// A task switch of a paging-off guest: the GDT of the monitors' tests
// (flat code 0x08, data 0x10, the outgoing task's busy TSS at 0x20, the
// incoming task's idle one at 0x28) in the OS's memory.
class VmVmxTaskSwitchTest : public VmVmxTest {
protected:
    // GDT, both TSSs, stack and entry point lie inside the guest window, so put() and dword() can
    // reach them. The two TSSs are 0x100 apart and 0x68 bytes long, so a save into one cannot
    // spill into the other.
    static constexpr u64 kGdt = kGuestBase + 0x8000;
    static constexpr u32 kOldTss = static_cast<u32>(kGuestBase) + 0x9000;
    static constexpr u32 kNewTss = static_cast<u32>(kGuestBase) + 0x9100;
    static constexpr u32 kStack = static_cast<u32>(kGuestBase) + 0x6000;  // the incoming task's ESP
    static constexpr u32 kEntry = static_cast<u32>(kGuestBase) + 0x2000;  // ... and EIP
    void SetUp() override {
        VmVmxTest::SetUp();
        // Entry i has the selector 8 * i: the old TSS is entry 4, selector 0x20, and the new one
        // entry 5, selector 0x28. In the access byte 0x8B is a busy 32-bit TSS and 0x89 an
        // available one; 0x67 is the smallest limit that holds a 32-bit TSS.
        const u64 gdt[kTaskGdtEntries] = {0, descriptor(0, 0xFFFFF, 0x9B, 0xC),  descriptor(0, 0xFFFFF, 0x93, 0xC),
                                          0, descriptor(kOldTss, 0x67, 0x8B, 0), descriptor(kNewTss, 0x67, 0x89, 0)};
        put(kGdt, gdt, sizeof(gdt));
        u32 incoming[26] = {};
        const u32 words[] = {0x5000, kEntry, 0x202, 0x11, 0x22, 0x33, 0x44, kStack, 0x66,
                             0x77,   0x88,   0x10,  0x08, 0x10, 0x10, 0,    0x10,   0};  // CR3 .. GS, LDT
        // Dword 7 is byte offset 28, where CR3 stands in a 32-bit TSS. The words then follow in
        // TSS order: EIP, EFLAGS, EAX, ECX, EDX, EBX, ESP, EBP, ESI, EDI and the selectors. FS is
        // 0 on purpose, to check how a null selector is loaded.
        memcpy(&incoming[7], words, sizeof(words));
        put(kNewTss, incoming, sizeof(incoming));
        // A marker in the slot just below the incoming stack pointer. If it survives the switch no
        // error code was pushed; if it is overwritten, its new value is the error code.
        put(kStack - 4, &kTaskNoErrorCode, 4);
        vmcs.fields[kVmcsGuestGdtrBase] = kGdt;
        vmcs.fields[kVmcsGuestGdtrLimit] = kTaskGdtLimit;
        vmcs.fields[kVmcsGuestTrSelector] = 0x20;
        vmcs.fields[kVmcsGuestTrBase] = kOldTss;
        vmcs.fields[kVmcsGuestTrLimit] = 0x67;
        vmcs.fields[kVmcsGuestTrAccess] = 0x8B;
        vmcs.fields[kVmcsGuestCsSelector] = 0x08;
        vmcs.fields[kVmcsGuestSsSelector] = 0x10;
        // CR3, ESP, EFLAGS and EAX of the outgoing task get values that differ from those of the
        // incoming one, so the checks can tell a saved register from a loaded one.
        vmcs.fields[kVmcsGuestCr3] = 0x7000;
        vmcs.fields[kVmcsGuestRsp] = 0x9000;
        vmcs.fields[kVmcsGuestRflags] = 0x46;
        reg(kGuestRax) = 0xA1;
    }
    static void put(u64 guest, const void* bytes, u32 size) {
        sim().writeBytes(kHostBase + (guest - kGuestBase), bytes, size);
    }
    static u32 dword(u64 guest) {
        u32 value = 0;
        sim().readBytes(kHostBase + (guest - kGuestBase), &value, 4);
        return value;
    }
    // Byte 5 of a descriptor is its access byte. The read takes four bytes from there, and the
    // cast keeps the first.
    static u8 accessOf(u16 selector) { return static_cast<u8>(dword(kGdt + selector + 5)); }
    // The qualification of a task switch holds the new TSS selector, here 0x28, in its low 16 bits
    // and the source of the switch at the top. The vectoring fields are written for every switch,
    // because exit() does not clear what an earlier case left in them.
    void switchExit(u32 source, u32 length, u64 vectoring, u64 vectoringError) {
        exit(kVmxExitTaskSwitch, length, 0x28 | (static_cast<u64>(source) << kVmxTaskQualSourceShift));
        vmcs.fields[kVmcsIdtVectoring] = vectoring;
        vmcs.fields[kVmcsIdtVectoringError] = vectoringError;
    }
};

TEST_F(VmVmxTaskSwitchTest, EverySourceSavesTheOutgoingTaskLinksTheIncomingOneAndEntersIt) {
    // A CALL and an event through a task gate nest the incoming task (NT,
    // its back-link, both busy); a JMP leaves the outgoing task idle, an
    // IRET returns to a busy task. The outgoing task resumes past a CALL,
    // JMP, IRET or INT n, where an interrupt or a fault hit; an error code
    // goes on the incoming task's stack, and the gate's event is spent.
    const struct {
        const char* what;
        u32 source;  // the exit qualification's
        u32 length;
        u64 vectoring, vectoringError;
        u8 newAccess;  // the incoming TSS's descriptor before the switch
        u32 flags, esp, savedEip;
        u16 link;
        u8 oldAccess;  // the outgoing TSS's descriptor after it
    } cases[] = {
        {"far CALL", kVmxTaskSourceCall, 7, 0, 0, 0x89, 0x4202, kStack, static_cast<u32>(kCode) + 7, 0x20, 0x8B},
        {"far JMP", kVmxTaskSourceJump, 7, 0, 0, 0x89, 0x202, kStack, static_cast<u32>(kCode) + 7, 0, 0x89},
        {"IRET", kVmxTaskSourceIret, 1, 0, 0, 0x8B, 0x202, kStack, static_cast<u32>(kCode) + 1, 0, 0x89},
        {"#GP through a task gate", kVmxTaskSourceGate, 0, 0x80000B0D, 0x18, 0x89, 0x4202, kStack - 4,
         static_cast<u32>(kCode), 0x20, 0x8B},
        {"#DE through a task gate", kVmxTaskSourceGate, 0, 0x80000300, 0, 0x89, 0x4202, kStack, static_cast<u32>(kCode),
         0x20, 0x8B},
        {"INT 0x30 through a task gate", kVmxTaskSourceGate, 2, 0x80000430, 0, 0x89, 0x4202, kStack,
         static_cast<u32>(kCode) + 2, 0x20, 0x8B},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A switch rewrites the GDT and both TSSs, so each case builds the whole machine again;
        // without this the second CALL would find its target already busy.
        TearDown();
        SetUp();
        // Only the access byte of descriptor 0x28 is replaced. IRET needs it busy, because it
        // returns to a task that was suspended; the other sources need it available.
        put(kGdt + 0x28 + 5, &c.newAccess, 1);
        switchExit(c.source, c.length, c.vectoring, c.vectoringError);
        ASSERT_TRUE(vmx->handleExit());
        EXPECT_EQ(injected(), 0u);
        EXPECT_EQ(vm->stopping, 0);
        // The incoming task in the VMCS.
        EXPECT_EQ(rip(), kEntry);
        EXPECT_EQ(vmcs.get(kVmcsGuestCr3), 0x5000u);
        EXPECT_EQ(vmcs.get(kVmcsGuestRflags), c.flags);
        EXPECT_EQ(vmcs.get(kVmcsGuestRsp), c.esp);
        EXPECT_EQ(reg(kGuestRax), 0x11u);
        EXPECT_EQ(reg(kGuestRdi), 0x88u);
        EXPECT_NE(vmcs.get(kVmcsCr0Shadow) & kCr0Ts, 0u);
        // A task switch sets CR0.TS. It has to be set in the shadow, which the guest reads, and in
        // the real CR0 too, so that the next FPU instruction raises the guest's #NM.
        EXPECT_NE(vmcs.get(kVmcsGuestCr0) & kCr0Ts, 0u);
        EXPECT_EQ(vmcs.get(kVmcsGuestTrSelector), 0x28u);
        EXPECT_EQ(vmcs.get(kVmcsGuestTrBase), kNewTss);
        EXPECT_EQ(vmcs.get(kVmcsGuestTrAccess) & 0xFF, 0x8Bu);
        EXPECT_EQ(vmcs.get(kVmcsGuestCsSelector), 0x08u);
        EXPECT_EQ(vmcs.get(kVmcsGuestCsAccess) & 0xF0FF, 0xC09Bu);
        EXPECT_EQ(vmcs.get(kVmcsGuestEsAccess + kVmcsSegmentStride * kGuestSegFs), 0x10000u);  // null: unusable
        // Only the #GP case carries an error code, 0x18, and its ESP is four lower to make room
        // for it. For #DE and the other cases the marker from SetUp must still be there.
        EXPECT_EQ(dword(kStack - 4), c.vectoringError != 0 ? c.vectoringError : kTaskNoErrorCode);
        // The outgoing task in its TSS; the back-link and both busy bits.
        EXPECT_EQ(dword(kOldTss + 28), 0x7000u);
        EXPECT_EQ(dword(kOldTss + 32), c.savedEip);
        EXPECT_EQ(dword(kOldTss + 36), 0x46u);
        EXPECT_EQ(dword(kOldTss + 40), 0xA1u);
        EXPECT_EQ(dword(kOldTss + 56), 0x9000u);         // ESP
        EXPECT_EQ(dword(kOldTss + 76) & 0xFFFF, 0x08u);  // CS
        // The back-link holds the old selector 0x20 only where the switch nests, which also sets
        // NT: 0x4202 is 0x202 with bit 14. After a JMP or IRET the link stays 0 and the outgoing
        // descriptor goes from busy 0x8B to available 0x89.
        EXPECT_EQ(dword(kNewTss) & 0xFFFF, c.link);
        EXPECT_EQ(accessOf(0x20), c.oldAccess);
        EXPECT_EQ(accessOf(0x28), 0x8Bu);
    }
}

TEST_F(VmVmxTaskSwitchTest, ARefusedSwitchWritesNothingAndIsTheGuestsTs) {
    // An incoming TSS outside the OS's memory, 16-bit, too short or busy for
    // a CALL; an outgoing one too short to save a 32-bit task in: the guest
    // takes #TS with the selector at the CALL, or in place of a gate's #GP.
    const struct {
        const char* what;
        u64 descriptor;
        u32 trLimit;
    } cases[] = {
        {"outside the OS's memory", descriptor(static_cast<u32>(kGuestBase + kGuestSize), 0x67, 0x89, 0), 0x67},
        {"16-bit", descriptor(kNewTss, 0x67, 0x81, 0), 0x67},
        {"too short", descriptor(kNewTss, 0x2B, 0x89, 0), 0x67},
        {"busy", descriptor(kNewTss, 0x67, 0x8B, 0), 0x67},
        {"the outgoing TSS too short", descriptor(kNewTss, 0x67, 0x89, 0), 0x2B},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        put(kGdt + 0x28, &c.descriptor, 8);
        vmcs.fields[kVmcsGuestTrLimit] = c.trLimit;
        std::vector<u8> before(kGuestSize), after(kGuestSize);
        // The snapshot covers the whole guest window and is taken after the case's descriptor is
        // in place, so any byte changed by the refused switch shows. All checks have to come
        // before the first write: a half-saved task could not be taken back.
        sim().readBytes(kHostBase, before.data(), kGuestSize);
        // The gate pass runs on the same machine as the CALL pass. That works only because the
        // first refusal changed nothing, and so it tests that once more.
        for (const bool gate : {false, true}) {
            if (gate) switchExit(kVmxTaskSourceGate, 0, 0x80000B0D, 0x18);
            else switchExit(kVmxTaskSourceCall, 7, 0, 0);
            EXPECT_TRUE(vmx->handleExit());
            sim().readBytes(kHostBase, after.data(), kGuestSize);
            EXPECT_TRUE(before == after);
            EXPECT_EQ(rip(), kCode);
            EXPECT_EQ(vmcs.get(kVmcsGuestTrSelector), 0x20u);
            // Vector 10, #TS, with an error code naming the incoming selector 0x28. In the gate
            // pass it replaces the #GP that was being delivered, which must not be injected as
            // well.
            EXPECT_EQ(injected(), 0x80000B0Au);
            EXPECT_EQ(vmcs.get(kVmcsEntryErrorCode), 0x28u);
            EXPECT_EQ(vm->stopping, 0);
        }
    }
}

TEST_F(VmVmxTest, RdmsrAnswersFromTheModelTheVmcsAndTheHost) {
    sim().setMsr(0x1A0, 0x850088);  // MISC_ENABLE with fast strings off
    sim().setMsr(0xCE, 0x1800);
    sim().setMsr(0x1A1, 0x640000);
    sim().setMsr(0x8B, 0x2800000000ull);
    // Writes to this MSR have no effect here, so the value set above is still there for the read
    // even if answering the guest involves writing the register first.
    sim().dropMsrWrites(0x8B);
    vmcs.fields[kVmcsGuestSysenterCs] = 0x08;
    vmcs.fields[kVmcsGuestEsBase + kVmcsSegmentStride * kGuestSegFs] = 0x12345000;
    vmcs.fields[kVmcsGuestPat] = 0x0007040600070406ull;
    struct Case {
        u32 msr;
        u64 value;
    };
    // Sources differ by row: some values come from the vCPU's own model, such as the MTRRs, some
    // from guest fields of the VMCS, some from the host. For 0xCE the host's ratio byte 0x18 in
    // bits 15:8 is repeated in bits 47:40 and 55:48. An MSR nobody knows, 0x12345, reads as 0 and
    // does not fault.
    const Case cases[] = {
        {0xFE, 0x508},
        {0x3A, 1},
        {0x480, 0},
        {0x48D, 0},
        {0x1A0, 0},
        {0xCE, 0x0018180000001800ull},
        {0x1A1, 0x640000},
        {0x8B, 0x2800000000ull},
        {0xC1, 0},
        {0x179, 0},
        {0x200, 6},
        {0x203, 0x0000FFFFFFFFF800ull},
        {0x204, 0xFEC00005},
        {0x207, 0},
        {0x250, 0x0606060606060606ull},
        {0x259, 0},
        {0x26B, 0},
        {0x26C, 0x0606060606060606ull},
        {0x2FF, 0xC00},
        {0x277, 0x0007040600070406ull},
        {0x174, 0x08},
        {0xC0000100, 0x12345000},
        {0xC0000080, 0},
        {0x12345, 0},
    };
    for (const Case& k : cases) {
        exit(kVmxExitRdmsr, 2);
        reg(kGuestRcx) = k.msr;
        // Both registers start with their upper halves filled, since RDMSR in 64-bit mode clears
        // bits 63:32 of RAX and RDX. The comparison below covers all 64 bits and so catches an
        // upper half left standing.
        reg(kGuestRax) = 0xAAAAAAAAAAAAAAAAull;
        reg(kGuestRdx) = 0xBBBBBBBBBBBBBBBBull;
        ASSERT_TRUE(vmx->handleExit()) << std::hex << k.msr;
        EXPECT_EQ(reg(kGuestRax), k.value & 0xFFFFFFFFull) << std::hex << k.msr;
        EXPECT_EQ(reg(kGuestRdx), k.value >> 32) << std::hex << k.msr;
        EXPECT_EQ(rip(), kCode + 2) << std::hex << k.msr;
        EXPECT_EQ(injected(), 0u) << std::hex << k.msr;
    }
    // Of the host's MISC_ENABLE only bit 0 reaches the guest: 0x850088 was read as 0 above, and
    // 0x850089 reads as 1.
    sim().setMsr(0x1A0, 0x850089);
    exit(kVmxExitRdmsr, 2);
    reg(kGuestRcx) = 0x1A0;
    ASSERT_TRUE(vmx->handleExit());
    EXPECT_EQ(reg(kGuestRax), 1u);
}

// The host's RDMSR itself faults here. The fault is caught and handed to the guest as #GP with RIP
// unmoved, instead of taking down the host.
TEST_F(VmVmxTest, RdmsrOfAHostMsrTheProcessorLacksIsTheGuestsGp) {
    sim().removeMsr(0x1A1);
    exit(kVmxExitRdmsr, 2);
    reg(kGuestRcx) = 0x1A1;
    ASSERT_TRUE(vmx->handleExit());
    EXPECT_EQ(injected(), kEventGp);
    EXPECT_EQ(rip(), kCode);
}

TEST_F(VmVmxTest, WrmsrAppliesRedirectsOrIgnoresAndRefusesWhatTheGuestMayNotWrite) {
    sim().setMsr(0x8B, 0x2800000000ull);
    sim().setMsr(0x1A1, 0);
    sim().setMsr(0xE7, 0x99);
    struct Case {
        const char* name;
        u32 msr;
        u64 value;
        bool refused;
    };
    // The LME write is refused in this fixture, where setUpVmcs has not run; after setUpVmcs the
    // same write is accepted, as the restricted and long-mode tests show. In the refused PAT value
    // the lowest byte is 2, a reserved memory type.
    const Case cases[] = {
        {"microcode update trigger", 0x8B, 0x1234000000000000ull, false},
        {"temperature target", 0x1A1, 0x650000, false},
        {"MPERF", 0xE7, 0x55, false},
        {"SYSENTER CS", 0x174, 0x10, false},
        {"FS base", 0xC0000100, 0x7000, false},
        {"PAT", 0x277, 0x0007010600070106ull, false},
        {"PAT with a reserved type", 0x277, 0x0007040600070402ull, true},
        {"fixed MTRR", 0x268, 0x0505050505050505ull, false},
        {"MTRR default type", 0x2FF, 0x1234000000000806ull, false},
        {"EFER reserved bit", 0xC0000080, 1ull << 12, true},
        {"EFER LME without EFER switching", 0xC0000080, 1ull << 8, true},
        {"APIC base above 4 GB", 0x1B, 0x100FEE00000ull, true},
        {"an MSR the model does not know", 0x12345, 5, false},
    };
    for (const Case& k : cases) {
        exit(kVmxExitWrmsr, 2);
        reg(kGuestRcx) = k.msr;
        reg(kGuestRax) = k.value & 0xFFFFFFFFull;
        // WRMSR takes its value from EDX:EAX, so the 64-bit value is split here the way a guest
        // would load it.
        reg(kGuestRdx) = k.value >> 32;
        ASSERT_TRUE(vmx->handleExit()) << k.name;
        EXPECT_EQ(injected(), k.refused ? kEventGp : 0u) << k.name;
        EXPECT_EQ(rip(), k.refused ? kCode : kCode + 2) << k.name;
    }
    // Only 0 reaches the update trigger.
    EXPECT_EQ(sim().msr(0x8B), 0u);
    EXPECT_EQ(sim().msr(0x1A1), 0x650000u);
    // The guest wrote 0x55 and the host held 0x99, yet the register is 0 afterwards: a guest's
    // write to MPERF resets the counter and its value is not passed on.
    EXPECT_EQ(sim().msr(0xE7), 0u);
    EXPECT_EQ(vmcs.get(kVmcsGuestSysenterCs), 0x10u);
    EXPECT_EQ(vmcs.get(kVmcsGuestEsBase + kVmcsSegmentStride * kGuestSegFs), 0x7000u);
    // The FS base lives in two places, the VMCS and the CPU state used by the emulator. A write
    // has to reach both, or an emulated access through FS would use the old base.
    EXPECT_EQ(state->emu.fs.base, 0x7000u);
    EXPECT_EQ(vmcs.get(kVmcsGuestPat), 0x0007010600070106ull);
    u64 value = 0;
    ASSERT_TRUE(vmx->readMsr(0x268, &value));
    EXPECT_EQ(value, 0x0505050505050505ull);
    ASSERT_TRUE(vmx->readMsr(0x2FF, &value));
    // The upper bits of the written 0x1234000000000806 are dropped and only 0x806 is kept. The
    // refused EFER writes left no trace either, as the next line shows.
    EXPECT_EQ(value, 0x806u);
    EXPECT_EQ(vmx->guestEfer(), 0u);
}

TEST_F(VmVmxTest, AWriteOfATemperatureTargetTheProcessorRefusesIsTheGuestsGp) {
    sim().setMsr(0x1A1, 0);
    sim().refuseMsrWrite(0x1A1);
    exit(kVmxExitWrmsr, 2);
    reg(kGuestRcx) = 0x1A1;
    reg(kGuestRax) = 1;
    ASSERT_TRUE(vmx->handleExit());
    EXPECT_EQ(injected(), kEventGp);
}

TEST_F(VmVmxTest, PortExitsGoThroughTheBusAndForeignPortsReadAllOnes) {
    // In the I/O qualification bits 2:0 hold the size less one, bit 3 is set for IN and the port
    // stands from bit 16. Size 0 is one byte, so only AL becomes 0xFF and the upper 24 bits of EAX
    // keep 0x123456.
    exit(kVmxExitIo, 1, (0x3F8ull << 16) | (1u << 3));  // in al, dx
    reg(kGuestRax) = 0x12345678;
    ASSERT_TRUE(vmx->handleExit());
    EXPECT_EQ(reg(kGuestRax), 0x123456FFu);
    EXPECT_EQ(rip(), kCode + 1);
    EXPECT_EQ(vmx->counters().ioExits, 1u);
}

TEST_F(VmVmxTest, EveryExitIsCountedUnderItsNeutralReason) {
    for (u32 i = 0; i < 2; ++i) {
        exit(kVmxExitIo, 1, (0x3F8ull << kVmxIoQualPortShift) | kVmxIoQualIn);
        ASSERT_TRUE(vmx->handleExit());
    }
    exit(kVmxExitCpuid, 2);
    ASSERT_TRUE(vmx->handleExit());
    exit(kVmxExitRdmsr, 2);
    reg(kGuestRcx) = 0x10;
    ASSERT_TRUE(vmx->handleExit());
    // A VMCALL has no counter of its own and lands under Other, although it was handled by
    // injecting #UD. Hlt must stay at 0, since no such exit took place.
    exit(kVmxExitVmcall, 3);
    ASSERT_TRUE(vmx->handleExit());
    const VmExitCounts& counts = vmx->exitCounts();
    EXPECT_EQ(counts.count[static_cast<u32>(VmExitReason::Io)], 2u);
    EXPECT_EQ(counts.count[static_cast<u32>(VmExitReason::Cpuid)], 1u);
    EXPECT_EQ(counts.count[static_cast<u32>(VmExitReason::Msr)], 1u);
    EXPECT_EQ(counts.count[static_cast<u32>(VmExitReason::Other)], 1u);
    EXPECT_EQ(counts.count[static_cast<u32>(VmExitReason::Hlt)], 0u);
}

TEST_F(VmVmxTest, AWriteToAPageTheOsDoesNotOwnIsDroppedAndSkippedByItsDecodedLength) {
    code({0xC7, 0x07, 0xEF, 0xBE, 0xAD, 0xDE});  // mov dword [edi], 0xDEADBEEF
    const u64 foreign = 0x500000;
    sim().writeBytes(foreign, "\x11\x22\x33\x44", 4);
    reg(kGuestRdi) = foreign;
    // The exit brings no instruction length, so the handler must fetch and decode the bytes at
    // kCode: opcode, ModRM and a 4-byte immediate make 6. Paging is off, so EDI is the physical
    // address as well.
    exit(kVmxExitEptViolation, 0, 0x2);  // write
    vmcs.fields[kVmcsGuestPhysical] = foreign;
    ASSERT_TRUE(vmx->handleExit());
    EXPECT_EQ(rip(), kCode + 6);
    EXPECT_EQ(vmx->counters().refusedPages, 1u);
    u8 after[4];
    sim().readBytes(foreign, after, 4);
    // Simulated memory at the same address must keep its bytes. Had the write been mapped straight
    // through or emulated against host memory, 0xDEADBEEF would be there now.
    EXPECT_EQ(memcmp(after, "\x11\x22\x33\x44", 4), 0);
    EXPECT_EQ(vm->stopping, 0);
}

TEST_F(VmVmxTest, ARefusedRepStringWriteDropsOnlyItsElementInThePageAndGoesOn) {
    code({0xF3, 0xAB});                  // rep stosd
    // The first of three elements goes to 0xFFFFC, which the OS does not own, and the next to
    // 0x100000, which it does. Dropping one element means ECX from 3 to 2 and EDI up by 4, with
    // RIP left on the instruction so that the processor does the rest itself.
    const u64 foreign = kGuestBase - 4;  // the last word below the OS's memory
    reg(kGuestRcx) = 3;
    reg(kGuestRdi) = foreign;
    exit(kVmxExitEptViolation, 0, 0x2);  // write
    vmcs.fields[kVmcsGuestPhysical] = foreign;
    ASSERT_TRUE(vmx->handleExit());
    EXPECT_EQ(rip(), kCode);  // the next element is the OS's first word
    EXPECT_EQ(reg(kGuestRcx), 2u);
    EXPECT_EQ(reg(kGuestRdi), kGuestBase);
    EXPECT_EQ(vm->stopping, 0);
}

// A foreign page can stand in for data but not for code: there is no instruction to decode or
// skip. The exit is given back as not handled and does not count as a refused page.
TEST_F(VmVmxTest, AnInstructionFetchFromAPageTheOsDoesNotOwnIsNotHandled) {
    exit(kVmxExitEptViolation, 0, 0x4);  // fetch
    vmcs.fields[kVmcsGuestPhysical] = 0x500000;
    EXPECT_FALSE(vmx->handleExit());
    EXPECT_EQ(vmx->counters().refusedPages, 0u);
}

TEST_F(VmVmxTest, RefusedReadsAllOverTheAddressSpaceHoldABoundedPartOfThePool) {
    struct Pages {
        alignas(4096) u8 vmxon[4096], region[4096], bitmap[4096];
        alignas(4096) u8 tables[64 * 4096];
    };
    static Pages pages;
    memset(&pages, 0, sizeof(pages));
    // Page-table pools are addressed by 32-bit physical addresses, so the static buffers must lie
    // below 4 GB and be mapped at their own address.
    const u32 tablePool = static_cast<u32>(reinterpret_cast<uintptr_t>(pages.tables));
    ASSERT_TRUE(pagePoolInitBlock(tablePool, sizeof(pages.tables)));
    // The pool's header is reached as the kernel reaches it: by physical address.
    const auto freePages = [&] { return hwPhysRead32(tablePool + offsetof(MemPagePoolHeader, free)); };
    VmVmx guest(vm, &vm->views[0], state, kCpu);
    guest.useVmcs(&vmcs, fullCapabilities());
    // The pages and the table pool have to be attached before setUpVmcs, which takes the EPT root
    // from that pool; the count of free pages is read only afterwards.
    guest.attach(pages.vmxon, pages.region, pages.bitmap, tablePool, sizeof(pages.tables));
    state->emu.cr0 = 0x11;
    ASSERT_TRUE(guest.setUpVmcs());
    const u32 before = freePages();  // the root is taken
    const u64 zero = memVirtToPhys(vm->bus->mmio.zeroPage);
    constexpr u32 kRegions = 200;
    // A new 512 GB and a new gigabyte each time: three table pages a read.
    auto address = [](u32 i) { return 0x200000000ull + i * (0x8000000000ull + 0x40000000ull) + 0x40; };
    for (u32 i = 0; i < kRegions; ++i) {
        exit(kVmxExitEptViolation, 0, 0x1);  // read
        vmcs.fields[kVmcsGuestPhysical] = address(i);
        ASSERT_TRUE(guest.handleExit()) << i;
        EXPECT_EQ(eptTranslate(guest.eptPointer(), address(i), kCpu), zero + 0x40) << i;
        // The pool has 64 pages, while 200 reads at three tables each would need 600. The test can
        // pass only if the tables of old refusals are given back; at most kSlatRefusalSlots
        // translations, with three pages each, stay in use.
        ASSERT_LE(before - freePages(), kSlatRefusalSlots * 3) << i;
    }
    EXPECT_EQ(guest.counters().refusedPages, kRegions);
    // The first address has lost its translation to make room and would simply fault again,
    // whereas the latest still shows the zero page.
    EXPECT_EQ(eptTranslate(guest.eptPointer(), address(0), kCpu), kSlatNoTranslation);
    EXPECT_EQ(eptTranslate(guest.eptPointer(), address(kRegions - 1), kCpu), zero + 0x40);
    EXPECT_EQ(vm->stopping, 0);
}

TEST_F(VmVmxTest, XsetbvTakesOnlyTheX87OnlyValueAtCplZero) {
    struct Case {
        u32 ecx;
        u64 value;
        u32 ssAccess;
        bool accepted;
    };
    // Accepted is XCR0 = 1 in register 0 from ring 0. The others fail on the value, on ECX and on
    // privilege: 0xC0F3 is an SS with DPL 3, so the guest runs at CPL 3.
    const Case cases[] = {{0, 1, 0xC093, true}, {0, 3, 0xC093, false}, {1, 1, 0xC093, false}, {0, 1, 0xC0F3, false}};
    for (const Case& k : cases) {
        exit(kVmxExitXsetbv, 3);
        vmcs.fields[kVmcsGuestSsAccess] = k.ssAccess;
        reg(kGuestRcx) = k.ecx;
        reg(kGuestRax) = k.value;
        reg(kGuestRdx) = 0;
        ASSERT_TRUE(vmx->handleExit());
        EXPECT_EQ(injected(), k.accepted ? 0u : kEventGp) << k.value << " " << k.ecx;
        EXPECT_EQ(rip(), k.accepted ? kCode + 3 : kCode);
    }
}

// A model that offers x87, SSE, AVX and MPX in leaf 0xD, on a host with
// x87, SSE, AVX and AVX-512 but no MPX.
void xsaveModel(void*, EmuCpu* cpu) {
    // Leaf and subleaf have to be read before the first assignment, because the answer overwrites
    // the same RAX and RCX that hold the question.
    const bool leafD = cpu->gpr(kGuestRax) == 0xD && cpu->gpr(kGuestRcx) == 0;
    cpu->gpr(kGuestRax) = leafD ? 0x1F : 0;
    cpu->gpr(kGuestRbx) = leafD ? 0x3C0 : 0;
    cpu->gpr(kGuestRcx) = 0;
    cpu->gpr(kGuestRdx) = 0;
}
// Makes the simulated processor a GenuineIntel with leaves up to 0xD and XSAVE in leaf 1 (ECX bit
// 26). leafDEax is the set of XCR0 bits the host allows, for instance 0x7 for x87, SSE and AVX.
void hostWithXsave(u32 leafDEax) {
    sim().setCpuid(0, 0, {0xD, 0x756E6547, 0x6C65746E, 0x49656E69});
    sim().setCpuid(1, 0, {0x306C3, 0, 1u << 26, 0});  // XSAVE
    sim().setCpuid(0xD, 0, {leafDEax, 0x240, 0x340, 0});
}

TEST_F(VmVmxTest, XsetbvTakesWhatTheModelAndTheHostBothOfferAndKeepsItForTheGuest) {
    hostWithXsave(0xE7);
    state->emu.cpuid = xsaveModel;
    struct Case {
        const char* name;
        u64 value;
        bool accepted;
    };
    // The model offers 0x1F and the host 0xE7, so only bits within 0x07 can pass. Within those,
    // x87 must be set and AVX needs SSE: 0x5 is fully offered and still refused.
    const Case cases[] = {
        {"x87", 0x1, true},
        {"x87 and SSE", 0x3, true},
        {"x87, SSE and AVX", 0x7, true},
        {"AVX without SSE", 0x5, false},
        {"no x87", 0x0, false},
        {"SSE without x87", 0x2, false},
        {"MPX: the model offers it, the host lacks it", 0x1F, false},
        {"AVX-512: the host has it, the model lacks it", 0xE7, false},
        {"a bit in the high half", 0x100000007ull, false},
    };
    for (const Case& k : cases) {
        state->emu.xcr0 = 1;
        exit(kVmxExitXsetbv, 3);
        reg(kGuestRcx) = 0;
        reg(kGuestRax) = k.value & 0xFFFFFFFFu;
        reg(kGuestRdx) = k.value >> 32;
        // The model answers through the guest's registers and would leave 0x3C0 in RBX. The value
        // 0x55 shows whether the handler saved the registers around its question.
        reg(kGuestRbx) = 0x55;
        ASSERT_TRUE(vmx->handleExit()) << k.name;
        EXPECT_EQ(injected(), k.accepted ? 0u : kEventGp) << k.name;
        EXPECT_EQ(rip(), k.accepted ? kCode + 3 : kCode) << k.name;
        EXPECT_EQ(state->emu.xcr0, k.accepted ? k.value : 1u) << k.name;
        // Asking the model leaves the guest's registers as they were.
        EXPECT_EQ(reg(kGuestRax), k.value & 0xFFFFFFFFu) << k.name;
        EXPECT_EQ(reg(kGuestRbx), 0x55u) << k.name;
    }
    // The processor itself never took a guest value.
    EXPECT_EQ(sim().xsetbvCount, 0u);
}

TEST(VmGuestXcr0, PairedStateComponentsGoTogether) {
    struct Case {
        u64 value;
        bool valid;
    };
    // All bits are offered, so only the pairing rules decide. 0x19 has both MPX bits and 0x09 one
    // of them; AVX-512 needs its three bits together with AVX and SSE, which is why 0xE7 passes
    // while 0x67, 0xA7, 0xE3 and 0xE5, each short of one bit, do not.
    const Case cases[] = {
        {0x01, true},  {0x03, true}, {0x07, true},  {0x05, false}, {0x19, true},  {0x09, false},
        {0x11, false}, {0xE7, true}, {0x67, false}, {0xA7, false}, {0xE3, false}, {0xE5, false},
    };
    for (const Case& k : cases) EXPECT_EQ(vmGuestXcr0Valid(k.value, ~0ull), k.valid) << std::hex << k.value;
}

TEST_F(VmVmxTest, TheGuestsXcr0IsLoadedOnlyWhileItRunsWithHostInterruptsHeld) {
    alignas(4096) static u8 vmxon[4096], region[4096], bitmap[4096], tables[8 * 4096];
    const u32 pool = static_cast<u32>(reinterpret_cast<uintptr_t>(tables));
    struct Case {
        const char* name;
        bool hostXsave;
        u64 guest;
        u64 atEntry;
        u32 xsetbvs;
    };
    const Case cases[] = {
        {"a guest with AVX", true, 0x7, 0x7, 2},
        {"a guest with the host's value", true, 0x1, 0x1, 0},
        {"a host without XSAVE", false, 0x1, 0x1, 0},
    };
    for (const Case& k : cases) {
        sim().reset();
        if (k.hostXsave) hostWithXsave(0x7);
        sim().cr[4] = 0x20;  // PAE, OSXSAVE clear
        vm->stopping = 0;
        ASSERT_TRUE(pagePoolInitBlock(pool, sizeof(tables)));
        VmVmx guest(vm, &vm->views[0], state, kCpu);
        guest.useVmcs(&vmcs, fullCapabilities());
        guest.attach(vmxon, region, bitmap, pool, sizeof(tables));
        state->emu.cr0 = 0x11;
        state->emu.eflags = 2;  // a halt with IF clear ends the run
        state->emu.xcr0 = k.guest;
        u64 xcr0AtEntry = 0;
        u32 flagsAtEntry = 0;
        // Called in place of the guest at each entry. It notes what the processor would have seen,
        // then leaves a HLT exit behind; because IF is clear, that halt stops the OS and makes
        // run() return after one entry.
        vmcs.onEntry = [&] {
            xcr0AtEntry = sim().xcr0;
            flagsAtEntry = sim().flags;
            vmcs.fields[kVmcsExitReason] = kVmxExitHlt;
            vmcs.fields[kVmcsExitInstructionLength] = 1;
        };
        sim().flags = 0x202;
        guest.run(0);
        // The hook refers to locals of this loop pass, so it must be gone before they are.
        vmcs.onEntry = nullptr;
        EXPECT_EQ(vmcs.launches, 1u) << k.name;
        vmcs.launches = 0;
        EXPECT_EQ(xcr0AtEntry, k.atEntry) << k.name;
        EXPECT_EQ(flagsAtEntry & 0x200, 0u) << k.name << ": a host interrupt could see the guest's XCR0";
        // XSETBV works again after the exit: the host's CR4 in the VMCS has OSXSAVE.
        EXPECT_EQ((vmcs.get(kVmcsHostCr4) & kSimCr4Osxsave) != 0, k.hostXsave) << k.name;
        // Two writes, one in and one back, when the guest's value differs from the host's 1, and
        // none when they are equal. A host without XSAVE must see none, since XSETBV would fault
        // there.
        EXPECT_EQ(sim().xsetbvCount, k.xsetbvs) << k.name;
        // XSETBV needs CR4.OSXSAVE, which this host starts without. It has to be switched on
        // before the first write, and the host's old CR4 comes back only after the last one.
        EXPECT_EQ(sim().xcrWithoutOsxsave, 0u) << k.name;
        // The host has its own XCR0 and CR4 back.
        EXPECT_EQ(sim().xcr0, 1u) << k.name;
        EXPECT_EQ(sim().cr[4], 0x20u) << k.name;
        EXPECT_EQ(state->emu.xcr0, k.guest) << k.name;
    }
}

TEST_F(VmVmxTest, AnXcr0TheProcessorRefusesDespiteItsCpuidIsTheGuestsGpNotAFaultAtTheNextEntry) {
    alignas(4096) static u8 vmxon[4096], region[4096], bitmap[4096], tables[8 * 4096];
    const u32 pool = static_cast<u32>(reinterpret_cast<uintptr_t>(tables));
    struct Case {
        const char* name;
        u64 refused;  // what the processor refuses of the value CPUID offers
        u64 xcr0;
        u64 event;
    };
    const Case cases[] = {
        {"the processor takes AVX", 0, 0x7, 0},
        {"the processor refuses AVX", 0x4, 0x1, kEventGp},
    };
    for (const Case& k : cases) {
        sim().reset();
        hostWithXsave(0x7);
        // CPUID promises AVX but the simulated XSETBV refuses bit 2. The handler can learn this
        // only by trying the value on the processor while it still has the guest's instruction to
        // blame.
        sim().xcr0Refused = k.refused;
        sim().cr[4] = 0x20;
        vm->stopping = 0;
        ASSERT_TRUE(pagePoolInitBlock(pool, sizeof(tables)));
        VmVmx guest(vm, &vm->views[0], state, kCpu);
        guest.useVmcs(&vmcs, fullCapabilities());
        guest.attach(vmxon, region, bitmap, pool, sizeof(tables));
        state->emu.cpuid = xsaveModel;
        state->emu.cr0 = 0x11;
        state->emu.eflags = 2;  // the halt after the XSETBV ends the run
        state->emu.xcr0 = 1;
        reg(kGuestRax) = 0x7;
        reg(kGuestRcx) = 0;
        reg(kGuestRdx) = 0;
        u32 entries = 0;
        // The start values are ones no passing case expects, so a run that never reached its
        // second entry fails the checks below.
        u64 eventAtHalt = ~0ull, xcr0AtHalt = 0;
        // The first entry ends in an XSETBV exit with the value 7 put in the registers before the
        // run. The second shows the outcome, either an event ready for delivery or the new XCR0 in
        // force, and ends the run with a HLT.
        vmcs.onEntry = [&] {
            if (++entries == 1) {
                vmcs.fields[kVmcsExitReason] = kVmxExitXsetbv;
                vmcs.fields[kVmcsExitInstructionLength] = 3;
                return;
            }
            eventAtHalt = vmcs.get(kVmcsEntryInterruption);
            xcr0AtHalt = sim().xcr0;
            vmcs.fields[kVmcsExitReason] = kVmxExitHlt;
            vmcs.fields[kVmcsExitInstructionLength] = 1;
        };
        sim().flags = 0x202;
        guest.run(0);
        vmcs.onEntry = nullptr;
        vmcs.launches = 0;
        EXPECT_EQ(entries, 2u) << k.name;
        EXPECT_EQ(state->emu.xcr0, k.xcr0) << k.name;
        EXPECT_EQ(eventAtHalt, k.event) << k.name;
        EXPECT_EQ(xcr0AtHalt, k.xcr0) << k.name;
        // The host has its own value back either way.
        EXPECT_EQ(sim().xcr0, 1u) << k.name;
    }
}

TEST_F(VmVmxTest, ControlRegisterWritesKeepTheForcedBitsAndLoadThePaePdptesFromTheOsMemory) {
    state->emu.cr0 = 0x11;
    state->emu.cr4 = 0x20;  // PAE
    state->emu.cr3 = kGuestBase + 0x2000;
    ASSERT_TRUE(vmx->loadGuestState());
    // NE is forced and PG watched; the guest reads back its own CR0.
    EXPECT_EQ(vmcs.get(kVmcsCr0Mask), 0x80000020u);
    EXPECT_EQ(vmcs.get(kVmcsGuestCr0), 0x31u);
    EXPECT_EQ(vmcs.get(kVmcsCr0Shadow), 0x11u);
    // VMXE (0x2000) has to be set in the real CR4 and is kept from the guest, whose shadow still
    // says 0x20.
    EXPECT_EQ(vmcs.get(kVmcsGuestCr4), 0x2020u);
    EXPECT_EQ(vmcs.get(kVmcsCr4Shadow), 0x20u);
    // Four PDPTEs at guest 0x102000, where CR3 points. With PAE paging under EPT the processor
    // takes them from the VMCS, so turning paging on has to copy them there. Their fields are 64
    // bits wide and two encodings apart.
    const u64 entries[4] = {0x11001, 0x12001, 0x13001, 0x14001};
    sim().writeBytes(kHostBase + 0x2000, entries, sizeof(entries));

    exit(kVmxExitCrAccess, 3, 0);  // mov cr0, eax
    reg(kGuestRax) = 0x80000011;
    ASSERT_TRUE(vmx->handleExit());
    EXPECT_EQ(injected(), 0u);
    EXPECT_EQ(rip(), kCode + 3);
    EXPECT_EQ(vmcs.get(kVmcsGuestCr0), 0x80000031u);
    EXPECT_EQ(vmcs.get(kVmcsCr0Shadow), 0x80000011u);
    EXPECT_EQ(state->emu.cr0, 0x80000011u);
    EXPECT_EQ(state->emu.mode, static_cast<u32>(kEmuModePaged));
    for (u32 i = 0; i < 4; ++i) EXPECT_EQ(vmcs.get(kVmcsGuestPdpte0 + 2 * i), entries[i]) << i;
    EXPECT_EQ(vmcs.get(kVmcsEntryControls) & kVmxEntryGuestLong, 0u);

    // Page tables outside the OS's memory are the guest's #GP.
    vmcs.fields[kVmcsGuestCr3] = 0x500000;
    exit(kVmxExitCrAccess, 3, 0);
    reg(kGuestRax) = 0x80000011;
    ASSERT_TRUE(vmx->handleExit());
    EXPECT_EQ(injected(), kEventGp);
    EXPECT_EQ(rip(), kCode);

    // PG without PE and VMXE are refused too.
    struct Case {
        u64 qualification;
        u64 value;
    };
    // Qualification 0 is a MOV to CR0 and 4 a MOV to CR4, both from EAX. 0x2020 asks for VMXE,
    // which the vCPU sets for itself but does not let the guest set.
    const Case refused[] = {{0, 0x80000010}, {4, 0x2020}};
    for (const Case& k : refused) {
        exit(kVmxExitCrAccess, 3, k.qualification);
        reg(kGuestRax) = k.value;
        ASSERT_TRUE(vmx->handleExit());
        EXPECT_EQ(injected(), kEventGp) << std::hex << k.value;
    }
    EXPECT_EQ(vm->stopping, 0);
}

TEST_F(VmVmxTest, AGuestEnteringIa32eModeOnAHostOutsideLongModeStopsItsVmWithError134) {
    // A firmware guest that starts paged: LME is set from the start.
    mode.guestKind = kGuestKindEfiGuest;
    state->emu.cr0 = 0x80000011;
    state->emu.cr4 = 0x20;
    VmVmx efi(vm, &vm->views[0], state, kCpu);
    efi.useVmcs(&vmcs, fullCapabilities());
    // The refusal comes at loading, before any entry: a host outside long mode cannot run an
    // IA-32e guest, so the entry control must stay clear and the OS is stopped with the error on
    // record.
    EXPECT_FALSE(efi.loadGuestState());
    EXPECT_EQ(vm->stopping, 1);
    EXPECT_NE(errInHistory(134), 0u);
    EXPECT_EQ(vmcs.get(kVmcsEntryControls) & kVmxEntryGuestLong, 0u);
}

// ---- without unrestricted guest ------------------------------------------------------------

// An OS without unrestricted guest (mode byte 204 bit 5 clear) on a
// processor that forces PE and PG: the vCPU owns those bits and runs a
// guest with paging off on the OS's identity directory.
class VmVmxRestrictedTest : public VmVmxTest {
protected:
    // The vCPU made by the base class saw the unrestricted mode byte, so it is replaced by one
    // built after the mode changed. The base TearDown then deletes the new one.
    void SetUp() override {
        VmVmxTest::SetUp();
        delete vmx;
        memset(&pages, 0, sizeof(pages));
        mode.hardwareVirt = 0;
        mode.lowPageE1000 = pages.directory;
        vmx = new VmVmx(vm, &vm->views[0], state, kCpu);
        vmx->useVmcs(&vmcs, fullCapabilities());
    }
    u64 directory() const { return static_cast<u64>(reinterpret_cast<uintptr_t>(pages.directory)); }
    // A MOV to or from a control register through EAX, three bytes long.
    void movCr(u32 qualification, u64 eax) {
        // For accesses that must succeed. A test of a refused access has to build its exit itself,
        // since an injected event fails here.
        exit(kVmxExitCrAccess, 3, qualification);
        reg(kGuestRax) = eax;
        ASSERT_TRUE(vmx->handleExit()) << std::hex << qualification << " " << eax;
        ASSERT_EQ(injected(), 0u) << std::hex << qualification << " " << eax;
    }

    struct Pages {
        alignas(4096) u8 vmxon[4096], region[4096], bitmap[4096], directory[4096];
        alignas(4096) u8 tables[8 * 4096];
    };
    static Pages pages;
};
VmVmxRestrictedTest::Pages VmVmxRestrictedTest::pages;

// Exit qualifications of control-register accesses: bits 3:0 name the register, bits 5:4 the
// direction (0 to it, 1 from it) and bits 11:8 the general register, 0 for RAX. 0x13 is therefore
// a MOV from CR3 to EAX.
constexpr u32 kMovToCr0 = 0x0, kMovToCr3 = 0x3, kMovToCr4 = 0x4, kMovFromCr3 = 0x13;

TEST_F(VmVmxRestrictedTest, TheMasksOwnPePgCdNwPseAndPaeAndTheGuestWithPagingOffRunsOnTheIdentityDirectory) {
    const u32 tablePool = static_cast<u32>(reinterpret_cast<uintptr_t>(pages.tables));
    ASSERT_TRUE(pagePoolInitBlock(tablePool, sizeof(pages.tables)));
    vmx->attach(pages.vmxon, pages.region, pages.bitmap, tablePool, sizeof(pages.tables));
    state->emu.cr0 = 0x11;  // protected mode, paging off
    state->emu.cr4 = 0x200;
    state->emu.cr3 = 0x123000;
    ASSERT_TRUE(vmx->setUpVmcs());
    EXPECT_FALSE(vmx->unrestricted());
    EXPECT_EQ(vmcs.get(kVmcsProcControls2) & kVmxProc2UnrestrictedGuest, 0u);
    EXPECT_EQ(vmcs.get(kVmcsProcControls) & (kVmxProcCr3Load | kVmxProcCr3Store),
              u64{kVmxProcCr3Load | kVmxProcCr3Store});
    // The forced bits, PG, CD, NW and PE are the vCPU's; the guest reads its own.
    EXPECT_EQ(vmcs.get(kVmcsCr0Mask), 0xE0000021u);
    EXPECT_EQ(vmcs.get(kVmcsGuestCr0), 0x80000031u);
    EXPECT_EQ(vmcs.get(kVmcsCr0Shadow), 0x11u);
    EXPECT_EQ(vmcs.get(kVmcsCr4Mask) & 0x2030, 0x2030u);
    // The guest's 0x200 plus VMXE 0x2000 and PSE 0x10. PSE lets a 32-bit page directory map 4 MB
    // pages, and the guest does not see it in its shadow.
    EXPECT_EQ(vmcs.get(kVmcsGuestCr4), 0x2210u);  // VMXE and PSE added
    EXPECT_EQ(vmcs.get(kVmcsCr4Shadow), 0x200u);
    // The processor walks the identity directory, which the EPT shows at
    // its own address; the guest's CR3 stays in the CPU state.
    EXPECT_EQ(vmcs.get(kVmcsGuestCr3), directory());
    EXPECT_EQ(eptTranslate(vmx->eptPointer(), directory(), kCpu), directory());
    EXPECT_TRUE(vmx->isProtectedMode());
    // Storing has to undo the disguise: the CPU state must come back with the guest's own CR0, CR4
    // and CR3, not with the forced bits or the address of the identity directory.
    vmx->storeGuestState(0);
    EXPECT_EQ(state->emu.cr0, 0x11u);
    EXPECT_EQ(state->emu.cr4, 0x200u);
    EXPECT_EQ(state->emu.cr3, 0x123000u);
    EXPECT_EQ(state->emu.mode, static_cast<u32>(kEmuModeProtected));

    // LME written with paging off stays out of the processor's EFER.
    exit(kVmxExitWrmsr, 2);
    reg(kGuestRcx) = kMsrEfer;
    reg(kGuestRax) = kEferLme;
    reg(kGuestRdx) = 0;
    ASSERT_TRUE(vmx->handleExit());
    EXPECT_EQ(injected(), 0u);
    EXPECT_EQ(vmx->guestEfer() & kEferLme, kEferLme);
    EXPECT_EQ(vmcs.get(kVmcsGuestEfer) & kEferLme, 0u);
}

TEST_F(VmVmxRestrictedTest, AnOsWithoutItsIdentityDirectoryIsNotEntered) {
    const u32 tablePool = static_cast<u32>(reinterpret_cast<uintptr_t>(pages.tables));
    ASSERT_TRUE(pagePoolInitBlock(tablePool, sizeof(pages.tables)));
    // With paging off the guest has no tables of its own and the processor cannot run without any.
    // A missing directory must therefore fail the setup with error 134 before the first entry.
    mode.lowPageE1000 = nullptr;
    VmVmx guest(vm, &vm->views[0], state, kCpu);
    guest.useVmcs(&vmcs, fullCapabilities());
    guest.attach(pages.vmxon, pages.region, pages.bitmap, tablePool, sizeof(pages.tables));
    state->emu.cr0 = 0x11;
    EXPECT_FALSE(guest.setUpVmcs());
    EXPECT_NE(errInHistory(134), 0u);
}

TEST_F(VmVmxRestrictedTest, PagingOnAndOffSwitchesBetweenTheGuestsTablesAndTheIdentityDirectory) {
    state->emu.cr0 = 0x11;
    state->emu.cr4 = 0;
    state->emu.cr3 = 0x5000;
    ASSERT_TRUE(vmx->loadGuestState());
    EXPECT_EQ(vmcs.get(kVmcsGuestCr3), directory());

    // With paging off CR3 is the CPU state's alone.
    movCr(kMovToCr3, kGuestBase + 0x2000);
    EXPECT_EQ(rip(), kCode + 3);
    EXPECT_EQ(vmcs.get(kVmcsGuestCr3), directory());
    EXPECT_EQ(state->emu.cr3, kGuestBase + 0x2000);
    movCr(kMovFromCr3, 0);
    EXPECT_EQ(reg(kGuestRax), kGuestBase + 0x2000);

    // Paging on: the guest's tables and CR4; off again: the directory.
    movCr(kMovToCr0, 0x80000011);
    EXPECT_EQ(vmcs.get(kVmcsGuestCr3), kGuestBase + 0x2000);
    EXPECT_EQ(vmcs.get(kVmcsGuestCr4), 0x2000u);
    EXPECT_EQ(vmcs.get(kVmcsCr0Shadow), 0x80000011u);
    EXPECT_EQ(state->emu.mode, static_cast<u32>(kEmuModePaged));
    // OSFXSR changes without an exit; the next CR3 load keeps it.
    vmcs.fields[kVmcsGuestCr4] |= 0x200;
    movCr(kMovToCr3, kGuestBase + 0x3000);
    EXPECT_EQ(vmcs.get(kVmcsGuestCr3), kGuestBase + 0x3000);
    EXPECT_EQ(vmcs.get(kVmcsGuestCr4), 0x2200u);
    vmcs.fields[kVmcsGuestCr4] &= ~0x200ull;
    movCr(kMovToCr0, 0x11);
    EXPECT_EQ(vmcs.get(kVmcsGuestCr3), directory());
    EXPECT_EQ(vmcs.get(kVmcsGuestCr4), 0x2010u);
    EXPECT_EQ(vmcs.get(kVmcsGuestCr0), 0x80000031u);
    EXPECT_EQ(state->emu.mode, static_cast<u32>(kEmuModeProtected));
    EXPECT_EQ(state->emu.cr3, kGuestBase + 0x3000);

    // PAE written with paging off waits in the shadow; paging on takes it
    // with the four PDPTEs from the OS's memory.
    movCr(kMovToCr4, 0x20);
    EXPECT_EQ(vmcs.get(kVmcsCr4Shadow), 0x20u);
    EXPECT_EQ(vmcs.get(kVmcsGuestCr4), 0x2010u);
    const u64 entries[4] = {0x11001, 0x12001, 0x13001, 0x14001};
    sim().writeBytes(kHostBase + 0x3000, entries, sizeof(entries));
    movCr(kMovToCr0, 0x80000011);
    EXPECT_EQ(vmcs.get(kVmcsGuestCr4), 0x2020u);
    for (u32 i = 0; i < 4; ++i) EXPECT_EQ(vmcs.get(kVmcsGuestPdpte0 + 2 * i), entries[i]) << i;
    movCr(kMovToCr0, 0x11);

    // Clearing PE leaves the run for the runner's real mode; the processor
    // keeps PE.
    emuEventRingReset(&state->emu.eventRing);
    movCr(kMovToCr0, 0x10);
    EXPECT_EQ(vmcs.get(kVmcsCr0Shadow), 0x10u);
    EXPECT_EQ(vmcs.get(kVmcsGuestCr0) & 1, 1u);
    EXPECT_EQ(state->emu.cr0, 0x10u);
    EXPECT_EQ(state->emu.mode, static_cast<u32>(kEmuModeReal));
    EXPECT_FALSE(vmx->isProtectedMode());
    ASSERT_FALSE(emuEventRingEmpty(&state->emu.eventRing));
    EXPECT_EQ(emuDequeueEvent(&state->emu.eventRing), static_cast<u32>(kEmuEvModeCheck));
    // Real mode is not entered in the hardware.
    EXPECT_EQ(vmx->run(0), static_cast<u32>(kEmuEvModeCheck));
    EXPECT_EQ(vm->stopping, 0);
}

TEST_F(VmVmxRestrictedTest, SegmentsWhoseSelectorsTheEntryWouldRefuseGoInUnusable) {
    // The first five fields set the scene and the last three give the expected VMCS values.
    // 0x10000 is the unusable bit, with which the entry skips most checks on a segment.
    struct Case {
        const char* name;
        bool unrestricted;
        u16 ds, ss;
        u32 ssRights;  // of the CPU state's SS cache (0: never loaded)
        u32 dsAccess, ssAccess;
        u16 ssSelector;
    };
    // CS is 0x10, RPL 0. Without unrestricted guest the entry wants SS to have the RPL of CS and a
    // data segment's DPL not below its RPL: DS 0x1B has RPL 3 over DPL 0, SS 0x2B has RPL 3. Both
    // go in unusable, and the SS selector becomes 0x28 because its RPL is checked even then.
    const Case cases[] = {
        {"DPL below RPL and an SS of another RPL", false, 0x1B, 0x2B, 0xC093, 0x10000, 0x10000, 0x28},
        {"selectors that match their descriptors", false, 0x18, 0x28, 0xC093, 0xC093, 0xC093, 0x28},
        {"an unusable SS of another RPL", false, 0x18, 0x2B, 0, 0xC093, 0x10000, 0x28},
        {"with unrestricted guest the entry takes them", true, 0x1B, 0x2B, 0xC093, 0xC093, 0xC093, 0x2B},
    };
    for (const Case& k : cases) {
        // The mode byte is read through the VM by the vCPU built next, so it has to be set first.
        mode.hardwareVirt = k.unrestricted ? kHardwareVirtUnrestrictedGuest : 0;
        VmVmx guest(vm, &vm->views[0], state, kCpu);
        guest.useVmcs(&vmcs, fullCapabilities());
        EmuCpu* c = &state->emu;
        c->cr0 = 0x11;
        c->cs.selector = 0x10;
        c->cs.accessRights = 0xC09B;
        c->cs.effLimit = 0xFFFFFFFF;
        for (EmuSegCache* seg : {&c->ds, &c->ss}) {
            seg->accessRights = 0xC093;  // DPL 0
            seg->effLimit = 0xFFFFFFFF;
        }
        c->ds.selector = k.ds;
        c->ss.selector = k.ss;
        c->ss.accessRights = static_cast<u16>(k.ssRights);
        ASSERT_TRUE(guest.loadGuestState()) << k.name;
        EXPECT_EQ(vmcs.get(kVmcsGuestEsAccess + kVmcsSegmentStride * kGuestSegDs), k.dsAccess) << k.name;
        EXPECT_EQ(vmcs.get(kVmcsGuestSsAccess), k.ssAccess) << k.name;
        EXPECT_EQ(vmcs.get(kVmcsGuestSsSelector), k.ssSelector) << k.name;
        EXPECT_EQ(vmcs.get(kVmcsGuestCsAccess), 0xC09Bu) << k.name;
    }
}

// The host switch of a kernel test's kind: long mode by the simulated EFER.
struct FakeHostSwitch {
    // When false the switch reports failure without touching EFER, as on a host that cannot leave
    // 32-bit mode.
    bool works = true;
    u32 toLongCalls = 0;
    u32 backSaved = 0;
    u32 backCalls = 0;
    bool vmxOnAtSwitch = true;
    SimVmcs* vmcs = nullptr;
    // Notes whether VMX was on at the moment of the call. Changing to long mode means turning
    // paging off for a moment, and VMX operation does not allow that, so the caller must have left
    // VMX before.
    static bool toLong(void* c, u32* saved) {
        FakeHostSwitch* f = static_cast<FakeHostSwitch*>(c);
        ++f->toLongCalls;
        f->vmxOnAtSwitch = f->vmcs->on;
        if (!f->works) return false;
        sim().efer |= kEferLme | kEferLma;
        *saved = 3;  // the space was PAE
        return true;
    }
    // Gets back the value toLong handed out. The test compares it with 3 to see that the vCPU kept
    // it from the switch to its teardown.
    static void back(void* c, u32 saved) {
        FakeHostSwitch* f = static_cast<FakeHostSwitch*>(c);
        ++f->backCalls;
        f->backSaved = saved;
        sim().efer &= ~(kEferLme | kEferLma);
    }
    VmVmxHostSwitch ops() { return VmVmxHostSwitch{this, toLong, back}; }
};

TEST_F(VmVmxTest, PagingWithLmeMovesA32BitHostToLongModeAndRelaunchesTheGuestInIa32eMode) {
    // An Intel processor with long mode, the host still in 32-bit mode.
    sim().setCpuid(0, 0, {1, 0x756E6547, 0x6C65746E, 0x49656E69});
    sim().setCpuid(0x80000000, 0, {0x80000001, 0, 0, 0});
    sim().setCpuid(0x80000001, 0, {0, 0, 0, 1u << 29});
    // cpuDetect keeps what it read from the simulated CPUID for the code that asks later. The test
    // therefore runs it again after the final reset, so that later tests do not find a long-mode
    // processor.
    ASSERT_EQ(cpuDetect(), 0u);
    alignas(4096) static u8 vmxon[4096], region[4096], bitmap[4096], tables[8 * 4096];
    const u32 pool = static_cast<u32>(reinterpret_cast<uintptr_t>(tables));
    struct Case {
        const char* name;
        u8 guestKind;
        bool switchWorks;
        bool long64;
    };
    const Case cases[] = {
        {"the OS may use long mode", kGuestKindLongAllowed, true, true},
        {"the host cannot reach long mode", kGuestKindLongAllowed, false, false},
        {"the OS may not use long mode", 0, true, false},
    };
    for (const Case& k : cases) {
        sim().efer = 0;
        errReset();
        vm->stopping = 0;
        mode.guestKind = k.guestKind;
        ASSERT_TRUE(pagePoolInitBlock(pool, sizeof(tables)));
        FakeHostSwitch fake;
        fake.works = k.switchWorks;
        fake.vmcs = &vmcs;
        const VmVmxHostSwitch ops = fake.ops();
        {
            VmVmx guest(vm, &vm->views[0], state, kCpu);
            guest.useVmcs(&vmcs, fullCapabilities());
            guest.attach(vmxon, region, bitmap, pool, sizeof(tables));
            guest.setHostSwitch(&ops);
            // Marks VMX as already on, so that the switch has something to turn off and the check
            // on vmxOnAtSwitch means something.
            vmcs.on = true;
            state->emu.cr0 = 0x11;
            state->emu.cr4 = 0x20;  // PAE
            state->emu.cr3 = kGuestBase + 0x2000;
            ASSERT_TRUE(guest.setUpVmcs()) << k.name;
            ASSERT_EQ(vmcs.get(kVmcsExitControls) & kVmxExitHostLong, 0u) << k.name;
            // The guest goes the architectural way: PAE first, then LME, then PG. Only the last
            // step activates long mode, so until then the host may remain in 32-bit mode.
            ASSERT_TRUE(guest.writeMsr(0xC0000080, kEferLme)) << k.name;

            exit(kVmxExitCrAccess, 3, 0);  // mov cr0, eax
            reg(kGuestRax) = 0x80000011;
            ASSERT_TRUE(guest.handleExit()) << k.name;
            // An OS without the long-mode flag is refused before the host is touched. One with the
            // flag causes exactly one attempt, even when that attempt fails.
            EXPECT_EQ(fake.toLongCalls, k.guestKind != 0 ? 1u : 0u) << k.name;
            if (k.guestKind != 0) EXPECT_FALSE(fake.vmxOnAtSwitch) << k.name << ": VMX was still on";
            // VMX is on again whatever happened, with the VMCS current.
            EXPECT_TRUE(vmcs.on) << k.name;
            // Only a successful switch counts. Both failures end alike: the OS stopped with error
            // 134, VMX on again and the entry control for IA-32e mode still clear.
            EXPECT_EQ(guest.hostSwitchedToLong(), k.long64) << k.name;
            EXPECT_EQ(vm->stopping, k.long64 ? 0 : 1) << k.name;
            EXPECT_EQ(errInHistory(134) != 0, !k.long64) << k.name;
            if (k.long64) {
                // A 64-bit host with the guest in IA-32e mode past its MOV.
                EXPECT_EQ(vmcs.get(kVmcsExitControls) & kVmxExitHostLong, u64{kVmxExitHostLong});
                EXPECT_EQ(vmcs.get(kVmcsEntryControls) & kVmxEntryGuestLong, u64{kVmxEntryGuestLong});
                EXPECT_EQ(vmcs.get(kVmcsHostCsSelector), kSelCode64);
                // LMA is set by the processor when paging goes on with LME, so the vCPU has to add
                // it to the guest's EFER itself. Type 0xB in TR, checked below, is the busy 64-bit
                // TSS that an IA-32e entry demands.
                EXPECT_EQ(vmcs.get(kVmcsGuestEfer), kEferLme | kEferLma);
                EXPECT_EQ(vmcs.get(kVmcsCr0Shadow), 0x80000011u);
                EXPECT_EQ(vmcs.get(kVmcsGuestTrAccess) & 0xF, 0xBu);
                for (u32 i = 0; i < 4; ++i) EXPECT_EQ(vmcs.get(kVmcsGuestPdpte0 + 2 * i), 0u) << i;
                EXPECT_EQ(state->emu.mode, static_cast<u32>(kEmuModeLongVmx));
                EXPECT_EQ(rip(), kCode + 3);
                EXPECT_EQ(injected(), 0u);
            } else {
                EXPECT_EQ(vmcs.get(kVmcsEntryControls) & kVmxEntryGuestLong, 0u) << k.name;
            }
        }
        // The teardown takes the host back to the space it had.
        EXPECT_EQ(fake.backCalls, k.long64 ? 1u : 0u) << k.name;
        if (k.long64) EXPECT_EQ(fake.backSaved, 3u);
        EXPECT_EQ(sim().efer & kEferLma, 0u) << k.name;
    }
    sim().reset();
    cpuDetect();
}

// A vCPU with the virtual local APIC, APIC-access virtualization and the
// TPR shadow, set up on the simulated VMCS.
struct ApicPages {
    // Each area is page-aligned because the VMCS and the page tables hold physical addresses of
    // whole 4 KB pages.
    alignas(4096) u8 vmxon[4096], region[4096], bitmap[4096], apicAccess[4096], virtualApic[4096];
    alignas(4096) u8 lapicPage[4096];
    alignas(4096) u8 tables[8 * 4096];
};

TEST_F(VmVmxTest, TheTprShadowHoldsTheGuestsTprAndExitsWhenItFallsBelowAWaitingInterrupt) {
    static ApicPages pages;
    memset(&pages, 0, sizeof(pages));
    const u32 tablePool = static_cast<u32>(reinterpret_cast<uintptr_t>(pages.tables));
    ASSERT_TRUE(pagePoolInitBlock(tablePool, sizeof(pages.tables)));
    Vlapic lapic;
    lapic.hostCpu = kCpu;
    lapic.page = pages.lapicPage;
    lapic.apicBase = 0xFEE00000u | kVlapicBaseEnable;
    // APIC virtualization and the TPR shadow are separate bits of the mode byte. They are set
    // before the vCPU is built, and the APIC pages and the virtual APIC are handed over before
    // setUpVmcs puts their addresses in the VMCS.
    mode.hardwareVirt = kHardwareVirtUnrestrictedGuest | kHardwareVirtVirtualApic | kHardwareVirtTprShadow;
    {
        VmVmx guest(vm, &vm->views[0], state, kCpu);
        guest.useVmcs(&vmcs, fullCapabilities());
        guest.attach(pages.vmxon, pages.region, pages.bitmap, tablePool, sizeof(pages.tables));
        guest.attachApicPages(pages.apicAccess, pages.virtualApic);
        guest.useVlapic(&lapic);
        state->emu.cr0 = 0x11;
        ASSERT_TRUE(guest.setUpVmcs());
        EXPECT_EQ(vmcs.get(kVmcsProcControls2) & kVmxProc2VirtualizeApic, u64{kVmxProc2VirtualizeApic});
        // With the shadow on, both CR8 exits must be gone; the comparison covers all three bits at
        // once.
        EXPECT_EQ(vmcs.get(kVmcsProcControls) & (kVmxProcTprShadow | kVmxProcCr8Load | kVmxProcCr8Store),
                  u64{kVmxProcTprShadow});
        const u64 accessPage = memVirtToPhys(pages.apicAccess);
        EXPECT_EQ(vmcs.get(kVmcsApicAccessAddress), accessPage);
        EXPECT_EQ(vmcs.get(kVmcsVirtualApicAddress), memVirtToPhys(pages.virtualApic));
        // The guest's APIC page is backed by the APIC-access page.
        EXPECT_EQ(eptTranslate(guest.eptPointer(), 0xFEE00000u, kCpu), accessPage);

        // The guest raised its TPR to 0x50 without an exit; the next exit takes it.
        pages.virtualApic[kVmVmxVirtualTpr] = 0x50;
        exit(kVmxExitPause, 2);
        ASSERT_TRUE(guest.handleExit());
        EXPECT_EQ(lapic.tpr, 0x50u);
        // An interrupt of class 4 waits behind it: no injection, a threshold of 4.
        vlapicSetIrr(&lapic, 0x41, kCpu);
        exit(kVmxExitPause, 2);
        vmcs.fields[kVmcsGuestRflags] = 0x202;
        guest.pollInterrupts();
        EXPECT_EQ(injected(), 0u);
        EXPECT_EQ(vmcs.get(kVmcsTprThreshold), 4u);
        EXPECT_EQ(pages.virtualApic[kVmVmxVirtualTpr], 0x50u);

        // The guest lowers its TPR to 0x30: the processor exits after the write.
        pages.virtualApic[kVmVmxVirtualTpr] = 0x30;
        exit(kVmxExitTprBelowThreshold);
        ASSERT_TRUE(guest.handleExit());
        EXPECT_EQ(rip(), kCode) << "the exit is trap-like: nothing to skip";
        EXPECT_EQ(lapic.tpr, 0x30u);
        guest.pollInterrupts();
        EXPECT_EQ(injected(), 0x80000041u);
        // Nothing is waiting any more, and a threshold of 0 keeps further TPR changes from
        // exiting.
        EXPECT_EQ(vmcs.get(kVmcsTprThreshold), 0u);
    }
    mode.hardwareVirt = kHardwareVirtUnrestrictedGuest;
}

TEST_F(VmVmxTest, AnApicAccessExitStepsTheInstructionOnTheScratchPageAndTheWriteReachesTheVirtualApic) {
    static ApicPages pages;
    memset(&pages, 0, sizeof(pages));
    const u32 tablePool = static_cast<u32>(reinterpret_cast<uintptr_t>(pages.tables));
    ASSERT_TRUE(pagePoolInitBlock(tablePool, sizeof(pages.tables)));
    Vlapic lapic;
    lapic.hostCpu = kCpu;
    lapic.page = pages.lapicPage;
    lapic.apicBase = 0xFEE00000u | kVlapicBaseEnable;
    // Gives the CPU state its scratch pages, on one of which the stepped instruction will work;
    // the region set next is the APIC's base address.
    vmmioCpuInit(state, vm, &vm->bus->mmio, &pool);
    vmmioSetRegion(state, 0xFEE00000u);
    mode.hardwareVirt = kHardwareVirtUnrestrictedGuest | kHardwareVirtVirtualApic;
    {
        VmVmx guest(vm, &vm->views[0], state, kCpu);
        guest.useVmcs(&vmcs, fullCapabilities());
        guest.attach(pages.vmxon, pages.region, pages.bitmap, tablePool, sizeof(pages.tables));
        guest.attachApicPages(pages.apicAccess, pages.virtualApic);
        guest.useVlapic(&lapic);
        state->emu.cr0 = 0x11;
        ASSERT_TRUE(guest.setUpVmcs());
        // Without the TPR shadow CR8 still exits.
        EXPECT_EQ(vmcs.get(kVmcsProcControls) & kVmxProcTprShadow, 0u);
        EXPECT_NE(vmcs.get(kVmcsProcControls) & kVmxProcCr8Load, 0u);
        const u64 accessPage = memVirtToPhys(pages.apicAccess);
        const u64 scratch = memVirtToPhys(state->scratch1);

        // mov dword [0xFEE00080], 0x20: a linear write at offset 0x80.
        code({0xC7, 0x05, 0x80, 0x00, 0xE0, 0xFE, 0x20, 0x00, 0x00, 0x00});
        // In this qualification bits 11:0 are the offset in the APIC page, 0x80 for the TPR, and
        // bits 15:12 the kind of access, where 1 is a linear write.
        exit(kVmxExitApicAccess, 10, 0x1080);
        vmcs.fields[kVmcsGuestRflags] = 0x202;
        ASSERT_TRUE(guest.handleExit());
        EXPECT_EQ(rip(), kCode) << "the instruction runs again, single-stepped";
        // APIC-access virtualization must be off during the step, or the same instruction would
        // exit again. The page shows the scratch page for that time, so the write lands in memory
        // the vCPU can read afterwards.
        EXPECT_EQ(vmcs.get(kVmcsProcControls2) & kVmxProc2VirtualizeApic, 0u);
        EXPECT_EQ(eptTranslate(guest.eptPointer(), 0xFEE00080u, kCpu), scratch + 0x80);
        // TF brings the #DB right after one instruction, and IF is cleared so that no interrupt
        // handler runs while the APIC page is replaced.
        EXPECT_EQ(vmcs.get(kVmcsGuestRflags) & 0x300, 0x100u) << "TF set, IF clear";

        // The instruction wrote the scratch page; its #DB ends the step.
        const u32 value = 0x20;
        // The simulation runs no guest code, so the test writes what the instruction would have
        // written.
        memcpy(state->scratch1 + 0x80, &value, 4);
        exit(kVmxExitExceptionNmi);
        vmcs.fields[kVmcsGuestRip] = kCode + 10;
        vmcs.fields[kVmcsExitInterruption] = 0x80000301;
        ASSERT_TRUE(guest.handleExit());
        EXPECT_EQ(injected(), 0u);
        EXPECT_EQ(lapic.tpr, 0x20u);
        // Everything changed for the step is undone at the #DB: virtualization, the page's
        // translation and the guest's flags. The #DB itself belongs to the step and does not reach
        // the guest.
        EXPECT_EQ(vmcs.get(kVmcsProcControls2) & kVmxProc2VirtualizeApic, u64{kVmxProc2VirtualizeApic});
        EXPECT_EQ(eptTranslate(guest.eptPointer(), 0xFEE00000u, kCpu), accessPage);
        EXPECT_EQ(vmcs.get(kVmcsGuestRflags) & 0x300, 0x200u) << "the guest's own TF and IF back";

        // A fetch from the APIC page is no register access.
        exit(kVmxExitApicAccess, 0, 0x2000);
        EXPECT_FALSE(guest.handleExit());
    }
    mode.hardwareVirt = kHardwareVirtUnrestrictedGuest;
}

// A device that answers every read with the same value and keeps a log of accesses. At most 4
// bytes are copied, since both sides work on a u32.
struct LowDevice : VmmioDevice {
    std::vector<std::pair<bool, u32>> seen;  // write, value
    bool read(u32, u32, u32 size, void* value) override {
        const u32 v = 0x11223344;
        memcpy(value, &v, size < 4 ? size : 4);
        seen.push_back({false, v});
        return true;
    }
    bool write(u32, u32, u32 size, void* value) override {
        u32 v = 0;
        memcpy(&v, value, size < 4 ? size : 4);
        seen.push_back({true, v});
        return true;
    }
};

TEST_F(VmVmxTest, ADeviceAccessTheDecoderCannotFinishIsSteppedAndItsTablesGoBackAfterTheStep) {
    // Without the decoder's operations the instruction runs once on the
    // scratch page; when its #DB ends the step, the page's translation and
    // the tables only it needed are gone, so stepping through device pages
    // all over the space holds nothing of the pool.
    struct Pages {
        alignas(4096) u8 vmxon[4096], region[4096], bitmap[4096];
        alignas(4096) u8 tables[16 * 4096];
    };
    static Pages pages;
    memset(&pages, 0, sizeof(pages));
    const u32 tablePool = static_cast<u32>(reinterpret_cast<uintptr_t>(pages.tables));
    ASSERT_TRUE(pagePoolInitBlock(tablePool, sizeof(pages.tables)));
    constexpr u64 kDevice = 0xE0000000;  // a BAR below 4 GB, in a 2 MB block of its own
    vmmioCpuInit(state, vm, &vm->bus->mmio, &pool);
    LowDevice device;
    vmmioDeviceInit(&device, &vm->bus->mmio);
    ASSERT_TRUE(vmmioAddRegion(&device, kDevice, kDevice + 0xFFF));
    ASSERT_TRUE(vmmioSetMapped(&device, true));
    {
        VmVmx guest(vm, &vm->views[0], state, kCpu);
        guest.useVmcs(&vmcs, fullCapabilities());
        guest.attach(pages.vmxon, pages.region, pages.bitmap, tablePool, sizeof(pages.tables));
        state->emu.cr0 = 0x11;
        ASSERT_TRUE(guest.setUpVmcs());
        const u64 scratch = memVirtToPhys(vmmioScratchAddr(state, 0));
        const auto freePages = [&] { return hwPhysRead32(tablePool + offsetof(MemPagePoolHeader, free)); };
        for (const bool write : {false, true}) {
            device.seen.clear();
            code({static_cast<u8>(write ? 0x89 : 0x8B), 0x07});  // mov [edi], eax / mov eax, [edi]
            // Taken before each step, so that the same number afterwards proves every table page
            // went back, for the read and for the write alike.
            const u32 freeBefore = freePages();
            exit(kVmxExitEptViolation, 0, write ? 0x2 : 0x1);
            vmcs.fields[kVmcsGuestPhysical] = kDevice + 0x24;
            vmcs.fields[kVmcsGuestRflags] = 0x202;
            ASSERT_TRUE(guest.handleExit()) << write;
            EXPECT_EQ(rip(), kCode) << write;
            EXPECT_EQ(vmcs.get(kVmcsGuestRflags) & 0x300, 0x100u) << write;  // TF set, IF clear
            EXPECT_EQ(eptTranslate(guest.eptPointer(), kDevice + 0x24, kCpu), scratch + 0x24) << write;
            // The device lies in a 2 MB block nothing else uses, so mapping the scratch page there
            // has to take at least one table from the pool.
            EXPECT_LT(freePages(), freeBefore) << write;  // the step's page needed tables of its own
            u32 onScratch = 0;
            // The scratch page was filled from the device before the step, for a write too. A load
            // then finds its data there, and the bytes next to a store hold the device's values.
            memcpy(&onScratch, vmmioScratchPage(state) + 0x24, 4);
            EXPECT_EQ(onScratch, 0x11223344u) << write;
            if (write) {
                const u32 stored = 0x5566AABB;
                memcpy(vmmioScratchPage(state) + 0x24, &stored, 4);  // what the stepped instruction wrote
            }

            exit(kVmxExitExceptionNmi);
            vmcs.fields[kVmcsGuestRip] = kCode + 2;
            vmcs.fields[kVmcsExitInterruption] = 0x80000301;  // #DB
            ASSERT_TRUE(guest.handleExit()) << write;
            EXPECT_EQ(injected(), 0u) << write;
            EXPECT_EQ(vmcs.get(kVmcsGuestRflags) & 0x300, 0x200u) << write;  // TF and IF as before
            EXPECT_EQ(eptTranslate(guest.eptPointer(), kDevice + 0x24, kCpu), kSlatNoTranslation) << write;
            EXPECT_EQ(freePages(), freeBefore) << write;
            // A load costs one device access, the fill before the step. A store has the same fill
            // and then, once the #DB has ended the step, the write of what the instruction left on
            // the scratch page.
            ASSERT_EQ(device.seen.size(), write ? 2u : 1u) << write;
            EXPECT_FALSE(device.seen[0].first) << write;
            if (write) {
                EXPECT_TRUE(device.seen[1].first);
                EXPECT_EQ(device.seen[1].second, 0x5566AABBu);
            }
        }
        EXPECT_EQ(vm->stopping, 0);
    }
    // The region is unmapped while the device, a local object, still exists; the bus outlives it
    // until TearDown.
    vmmioSetMapped(&device, false);
}

TEST_F(VmVmxTest, MovToAndFromCr8ReachTheVirtualLocalApicsTprWithoutTheShadow) {
    static ApicPages pages;
    Vlapic lapic;
    lapic.hostCpu = kCpu;
    lapic.page = pages.lapicPage;
    vmx->useVlapic(&lapic);
    vmcs.fields[kVmcsGuestCsAccess] = 0xA09B;  // 64-bit code
    exit(kVmxExitCrAccess, 4, 8);              // mov cr8, rax
    reg(kGuestRax) = 0x9;
    // CR8 holds only the priority class, which is the upper half of the TPR: 9 in RAX becomes
    // 0x90, and the read below shifts it back to 9.
    ASSERT_TRUE(vmx->handleExit());
    EXPECT_EQ(injected(), 0u);
    EXPECT_EQ(lapic.tpr, 0x90u);
    // Bit 4 makes it a MOV from the register and 3 in bits 11:8 names RBX, so the handler must not
    // assume RAX.
    exit(kVmxExitCrAccess, 4, 8 | (1u << 4) | (3u << 8));  // mov rbx, cr8
    ASSERT_TRUE(vmx->handleExit());
    EXPECT_EQ(reg(kGuestRbx), 0x9u);
    exit(kVmxExitCrAccess, 4, 8);  // a reserved bit
    // CR8 has four usable bits. 0x10 is the first value beyond them and must give #GP with the TPR
    // left at 0x90.
    reg(kGuestRax) = 0x10;
    ASSERT_TRUE(vmx->handleExit());
    EXPECT_EQ(injected(), kEventGp);
    EXPECT_EQ(lapic.tpr, 0x90u);
    // The local APIC object ends with this test body, but the vCPU lives until TearDown and must
    // not keep the pointer.
    vmx->useVlapic(nullptr);
}

TEST_F(VmVmxTest, TheOsThrottleProgramsTheCounterFromTheSystemKeysAndEachEntryReloadsIt) {
    // A value that neither stopping (0) nor starting (1) the counter would write, so finding 7
    // later shows that the register was not touched at all.
    sim().setMsr(0x38F, 7);
    sim().setMsr(0x186, 0);
    sim().setMsr(0xC1, 0);
    mode.memoryThrottle = 2;
    // Without the event keys nothing is counted.
    vmx->setUpCacheControl();
    EXPECT_EQ(sim().msr(0x186), 0u);
    EXPECT_EQ(sim().msr(0x38F), 7u);
    EXPECT_EQ(vmx->cacheDelay(), 0u);

    regWriteDword("/SYSTEM", "cache_control_PMC_event", 0x2E);
    regWriteDword("/SYSTEM", "cache_control_PMC_mask", 0x41);
    regWriteDword("/SYSTEM", "cache_control_delay", 25);
    // Setup programs the event and leaves the counter stopped. Only armCacheControl loads and
    // starts it, with the same preload as in the test of the fake PMU for throttle 2.
    vmx->setUpCacheControl();
    EXPECT_EQ(sim().msr(0x186), 0x53412Eu);
    EXPECT_EQ(sim().msr(0x38F), 0u);
    EXPECT_EQ(vmx->cacheDelay(), 25u);
    vmx->armCacheControl();
    EXPECT_EQ(sim().msr(0xC1), 0xFFFFFFFFull - 12582911);
    EXPECT_EQ(sim().msr(0x38F), 1u);
}

TEST(VmVmxCacheControl, AnIntelFamily6PmuWithTheLlcMissEventCountsItWithoutKeys) {
    const CpuidRegs intel{0xD, 0x756E6547, 0x6C65746E, 0x49656E69};
    const CpuidRegs amd{0xD, 0x68747541, 0x444D4163, 0x69746E65};
    const CpuidRegs haswell{0x306C3, 0, 0, 0};
    const CpuidRegs family15{0xF43, 0, 0, 0};
    struct Case {
        const char* name;
        CpuidRegs leaf0, leaf1, leafA;
        bool known;
    };
    // EAX of leaf 0xA, 0x07300403, says version 3, four counters of 48 bits and, in the top byte,
    // seven event bits in EBX. The last-level-cache miss event is bit 4 there, and a set bit means
    // it is missing. With a length of 4 only bits 0 to 3 are described, so the event cannot be
    // relied on.
    const Case cases[] = {
        {"Haswell, version 3, seven events", intel, haswell, {0x07300403, 0, 0, 0}, true},
        {"the event marked unavailable", intel, haswell, {0x07300403, 1u << 4, 0, 0}, false},
        {"too few events to name it", intel, haswell, {0x04300403, 0, 0, 0}, false},
        {"no PMU", intel, haswell, {0, 0, 0, 0}, false},
        {"not family 6", intel, family15, {0x07300403, 0, 0, 0}, false},
        {"no leaf 0xA", {0x9, intel.ebx, intel.ecx, intel.edx}, haswell, {0x07300403, 0, 0, 0}, false},
        {"not Intel", amd, haswell, {0x07300403, 0, 0, 0}, false},
    };
    for (const Case& k : cases) {
        u32 event = 0, mask = 0;
        EXPECT_EQ(vmVmxCachePmcEvent(k.leaf0, k.leaf1, k.leafA, &event, &mask), k.known) << k.name;
        if (k.known) {
            EXPECT_EQ(event, 0x2Eu) << k.name;
            EXPECT_EQ(mask, 0x41u) << k.name;
        }
    }
}

TEST_F(VmVmxTest, TheThrottleOfAModelWithItsOwnEventNeedsNoEventKeys) {
    sim().setCpuid(0, 0, {0xD, 0x756E6547, 0x6C65746E, 0x49656E69});
    sim().setCpuid(1, 0, {0x306C3, 0, 0, 0});
    sim().setCpuid(0xA, 0, {0x07300403, 0, 0, 0});
    sim().setMsr(0x38F, 7);
    sim().setMsr(0x186, 0);
    sim().setMsr(0xC1, 0);
    mode.memoryThrottle = 2;
    vmx->setUpCacheControl();
    // The same select value as the registry keys gave above, this time from CPUID alone. The delay
    // key is absent too, and the delay falls back to 10.
    EXPECT_EQ(sim().msr(0x186), 0x53412Eu);
    EXPECT_EQ(vmx->cacheDelay(), 10u);
}

}  // namespace
