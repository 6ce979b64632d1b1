// The virtual-8086 monitor against the simulated machine: the enter routine
// plays the guest by raising its faults through the real handler chain. The
// decoding of the port forms, trapped port accesses served through the bus,
// INT n reflected through the guest's vector table, the stretch ending on
// everything else, the TSS bitmap refreshed by the bus's generation, the
// first megabyte mapped from the VM's memory and the task register restored.
#include "vm/v86_monitor.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "kernel/cpu.h"
#include "kernel/error.h"
#include "resources/io_ranges.h"
#include "tests/sim/sim_machine.h"
#include "vm/vm_host_space.h"
#include "vmm/vm_io_bus.h"

namespace {

constexpr u8 kOsKey = 2;
// A non-zero base keeps guest and host addresses apart: guest 0x7000 lies at host 0x407000, so a
// test notices when an address is used without translation. The base also starts just past the 4
// MB that the first-megabyte test maps one to one.
constexpr u64 kVmHostBase = 0x400000;  // guest-physical 0 of the VM
constexpr u16 kPassedPort = 0x3F8;     // the OS's own serial port
constexpr u16 kTrappedPort = 0x510;
// The three segments start 64 KB apart, at linear 0x10000, 0x20000 and 0x30000, so their full
// reaches do not overlap and all stay below the VGA window at 0xA0000.
constexpr u16 kCodeSegment = 0x1000;
constexpr u16 kStackSegment = 0x2000;
constexpr u16 kDataSegment = 0x3000;
constexpr u32 kIf = 1u << 9;
constexpr u32 kTf = 1u << 8;
constexpr u32 kDf = 1u << 10;
constexpr u32 kOf = 1u << 11;
constexpr u32 kIopl3 = 3u << 12;

// Stands for a device behind the bus. It answers a read with the full 32-bit readValue whatever
// the access size, so cutting the value down to AL or AX is left to the code under test.
struct Device {
    std::vector<IoAccess> seen;
    u32 readValue = 0;
    void onPort(IoAccess* access) {
        // The copy is taken before a read value is stored, so a logged value means something for
        // writes only; the tests compare it just for those.
        seen.push_back(*access);
        if (access->isRead != 0) access->value = readValue;
    }
};

// A global, because the enter routine is a plain function that cannot capture the test's state.
// Scripts capture locals of a test body by reference, so SetUp and TearDown both empty it, or a
// later run would call a script whose locals are gone.
std::function<void(InterruptFrame*)> guestScript;
void playGuest(InterruptFrame* frame) {
    if (guestScript) guestScript(frame);
}

u8 slot() { return static_cast<u8>(cpuGetApicId()); }

// The processor's part of a fault: the frame of virtual-8086 code, then the
// handler chain as the entry routine walks it.
HandlerResult raise(InterruptFrame* f, u32 vector) {
    f->vector = vector;
    f->apicId = slot();
    // Cleared before the dispatch so that stretchEnded() tells about this fault alone and not
    // about one raised earlier on the same CPU.
    intSwitchPending[slot()] = 0;
    return intDispatchChain(static_cast<u8>(vector), slot(), f);
}
bool stretchEnded() { return intSwitchPending[slot()] != 0; }

class V86MonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim().reset();
        errReset();
        intResetState();
        ioRangeReset();
        ASSERT_EQ(ioRangeAdd(kPassedPort, 8, kOsKey), 0u);
        // The bus gets a pointer to this storage and writes its trap bits there, also when a
        // handler is added later, so the vector must not be resized while the bus is in use.
        bitmap.assign(kVioBitmapBytes, 0);
        vioBusInitFor(&bus, nullptr, kOsKey, false, bitmap.data());
        IoTrapDesc desc{};
        desc.first = kTrappedPort;
        // The last port is inclusive: 0x510 to 0x513. A four-byte access at 0x510 therefore falls
        // wholly inside the trapped range.
        desc.last = kTrappedPort + 3;
        desc.handler = portHandlerBind(&device, &Device::onPort);
        // The owner is the handle for removal: vioRemoveHandlers takes the same pointer.
        desc.owner = &device;
        ASSERT_TRUE(vioAddHandler(&bus, &desc));

        // The VM owns guest 0-0x9FFFF and 0xC0000-0x10FFFF; the VGA window
        // between is not its memory.
        low = MemRange{nullptr, nullptr, nullptr, kVmHostBase, 0xA0000, kOsKey, 0};
        // 0xC0000 plus 0x50000 ends at 0x110000, which covers the highest address real-mode code
        // can form, FFFF:FFFF = 0x10FFEF. Host addresses keep the guest's offsets, so the hole
        // from 0xA0000 to 0xBFFFF exists in both.
        high = MemRange{nullptr, nullptr, nullptr, kVmHostBase + 0xC0000, 0x50000, kOsKey, 0xC0000};
        low.next = &high;
        high.prev = &low;
        gmInit(&memory, &low);
        ASSERT_EQ(gmAddOwnerType(&memory, kOsKey), 0u);

        emuCpuSetup(&cpu, &memory);
        setSegment(&cpu.cs, kCodeSegment);
        setSegment(&cpu.ss, kStackSegment);
        setSegment(&cpu.ds, kDataSegment);
        setSegment(&cpu.es, kDataSegment);
        setSegment(&cpu.fs, 0);
        setSegment(&cpu.gs, 0);
        // Execution begins at 1000:0100, linear 0x10100, with the stack top at 2000:0800, linear
        // 0x20800. The tests place their code bytes at that linear address.
        cpu.rip() = 0x100;
        cpu.gpr(kGuestRsp) = 0x800;
        // Bit 1 of EFLAGS always reads as one on the processor, hence the 2 in the flag values
        // here.
        cpu.eflags = 2 | kIf;

        // A copy of the template, so that the monitor's change of the TSS descriptor stays in this
        // fixture.
        record = *cpuGetTemplateRecord();
        record.lock = kLockFree;
        // The base 0x123000 is a recognisable value for the CPU's own TSS; the task-register test
        // looks for it again after the monitor is destroyed.
        record.gdt[kSelTss >> 3] = gdtDescriptor(0x123000, kTssLimit, kDescTssAvail, 0);
        args.cpu = &cpu;
        args.bus = &bus;
        args.record = &record;
        args.enter = playGuest;
        guestScript = nullptr;
    }
    void TearDown() override {
        guestScript = nullptr;
        emuCpuDestroy(&cpu);
        intResetState();
        ioRangeReset();
        sim().reset();
    }

    // Fills the cache as a real-mode load would: selector 0x1000 gives base 0x10000 and a 64 KB
    // limit. The monitor enters the guest only with such values, so a test that wants a refusal
    // changes one of them afterwards.
    static void setSegment(EmuSegCache* c, u16 selector) {
        c->selector = c->visibleSelector = selector;
        c->base = static_cast<u64>(selector) << 4;
        c->limit = c->effLimit = 0xFFFF;
        c->loaded = 1;
    }
    // Guest-physical bytes, written where the VM's memory holds them.
    static void guestWrite(u32 guest, const std::vector<u8>& bytes) {
        // One addition serves both memory ranges because each keeps its guest offset. It checks no
        // bounds: an address in the VGA window would be written to host memory that the VM does
        // not own.
        sim().writeBytes(kVmHostBase + guest, bytes.data(), bytes.size());
    }
    static u16 guestWord(u32 guest) {
        u16 w = 0;
        sim().readBytes(kVmHostBase + guest, &w, 2);
        return w;
    }
    // A frame as the processor leaves it for the guest at CS:IP.
    static InterruptFrame guestFrame(u32 ip) {
        InterruptFrame f{};
        // During a stretch the guest's registers live in this frame and not in the EmuCpu, so
        // tests that raise a fault set and check them here. Registers not named are zero, and IF
        // is clear unless a test adds it.
        f.eip = ip;
        f.cs = kCodeSegment;
        f.ss = kStackSegment;
        f.esp = 0x800;
        f.v86Ds = f.v86Es = kDataSegment;
        f.eflags = kEflagsVm | 2;
        return f;
    }
    // Marks the CPU as interrupted inside a guest context. The monitor takes a fault only with
    // this set and the VM flag in the frame, so tests switch it on around a raise and off again
    // before they leave the guest.
    static void inGuest(bool on) { intContextSaved[slot()] = on ? 1 : 0; }

    std::vector<u8> bitmap;
    VmIoBus bus;
    Device device;
    MemRange low{}, high{};
    GuestMemory memory{};
    EmuCpu cpu;
    cpuStartRecord record{};
    // Tests change these fields before they construct a monitor. Each monitor is a local of its
    // test body, so it has been destroyed before TearDown takes apart the CPU and the interrupt
    // state it uses.
    V86MonitorArgs args;
};

TEST(V86DecodeTest, PortFormsDecodeToPortSizeDirectionAndLength) {
    struct Case {
        const char* name;
        std::vector<u8> bytes;
        // In order: port, operand size, read, string, repeat, 32-bit addressing, segment, length.
        // For 67 66 F3 6D that is port 0x510, size 4, read, string, repeated, 32-bit addressing,
        // DS, and length 4, which is three prefixes and the opcode.
        V86PortInsn want;
    };
    // The upper half is filled to show that only DX names the port: 0xABCD0510 must decode to
    // 0x0510.
    const u32 edx = 0xABCD0510;
    // DS is the expected segment wherever no override is given, even for forms that touch no
    // memory.
    const u8 ds = static_cast<u8>(kEmuRegDs);
    const Case cases[] = {
        {"IN AL, imm8", {0xE4, 0x61}, {0x61, 1, 1, 0, 0, 0, ds, 2}},
        {"IN AX, imm8", {0xE5, 0x40}, {0x40, 2, 1, 0, 0, 0, ds, 2}},
        {"IN EAX, imm8", {0x66, 0xE5, 0x40}, {0x40, 4, 1, 0, 0, 0, ds, 3}},
        {"OUT imm8, AL", {0xE6, 0x80}, {0x80, 1, 0, 0, 0, 0, ds, 2}},
        {"OUT imm8, AX", {0xE7, 0x80}, {0x80, 2, 0, 0, 0, 0, ds, 2}},
        {"IN AL, DX", {0xEC}, {0x0510, 1, 1, 0, 0, 0, ds, 1}},
        {"IN EAX, DX", {0x66, 0xED}, {0x0510, 4, 1, 0, 0, 0, ds, 2}},
        {"OUT DX, AL", {0xEE}, {0x0510, 1, 0, 0, 0, 0, ds, 1}},
        {"OUT DX, AX", {0xEF}, {0x0510, 2, 0, 0, 0, 0, ds, 1}},
        {"INSB", {0x6C}, {0x0510, 1, 1, 1, 0, 0, ds, 1}},
        {"REP INSW", {0xF3, 0x6D}, {0x0510, 2, 1, 1, 1, 0, ds, 2}},
        {"REP INSD a32", {0x67, 0x66, 0xF3, 0x6D}, {0x0510, 4, 1, 1, 1, 1, ds, 4}},
        {"ES: OUTSB", {0x26, 0x6E}, {0x0510, 1, 0, 1, 0, 0, static_cast<u8>(kEmuRegEs), 2}},
        {"REPNE FS: OUTSW", {0xF2, 0x64, 0x6F}, {0x0510, 2, 0, 1, 1, 0, static_cast<u8>(kEmuRegFs), 3}},
        {"REP on IN AL, DX means nothing", {0xF3, 0xEC}, {0x0510, 1, 1, 0, 0, 0, ds, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        V86PortInsn got{};
        ASSERT_TRUE(v86DecodePortInsn(c.bytes.data(), static_cast<u32>(c.bytes.size()), edx, &got));
        EXPECT_EQ(got.port, c.want.port);
        EXPECT_EQ(got.size, c.want.size);
        EXPECT_EQ(got.isRead, c.want.isRead);
        EXPECT_EQ(got.isString, c.want.isString);
        EXPECT_EQ(got.rep, c.want.rep);
        EXPECT_EQ(got.addr32, c.want.addr32);
        EXPECT_EQ(got.segment, c.want.segment);
        EXPECT_EQ(got.length, c.want.length);
    }
}

TEST(V86DecodeTest, OtherInstructionsAndOverlongPrefixChainsAreNoPortForms) {
    // An x86 instruction may have at most 15 bytes. Fourteen prefixes and the one-byte EC make
    // exactly 15 and decode; with E4 and its port byte the total is 16, which must be refused, as
    // must 15 prefixes that leave no room for an opcode.
    const std::vector<u8> fifteenPrefixes(15, 0x66);
    std::vector<u8> fourteenThenIn(14, 0x3E);
    fourteenThenIn.push_back(0xEC);
    std::vector<u8> fourteenThenInImm(14, 0x3E);
    fourteenThenInImm.push_back(0xE4);
    fourteenThenInImm.push_back(0x61);
    struct Case {
        const char* name;
        std::vector<u8> bytes;
        bool port;
    };
    const Case cases[] = {
        {"INT 10h", {0xCD, 0x10}, false},
        {"CLI", {0xFA}, false},
        {"HLT behind a prefix", {0x66, 0xF4}, false},
        {"IN AL, imm8 without its byte", {0xE4}, false},
        {"nothing fetched", {}, false},
        {"15 prefixes", fifteenPrefixes, false},
        {"14 prefixes and IN AL, DX", fourteenThenIn, true},
        {"14 prefixes and IN AL, imm8: 16 bytes", fourteenThenInImm, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        V86PortInsn got{};
        EXPECT_EQ(v86DecodePortInsn(c.bytes.data(), static_cast<u32>(c.bytes.size()), 0, &got), c.port);
    }
}

TEST_F(V86MonitorTest, TrappedPortInstructionsAreServedByTheBusWithoutEndingTheStretch) {
    struct Case {
        const char* name;
        std::vector<u8> code;
        u32 eax;
        u32 wantEax;
        u16 port;
        u16 size;
        u8 isRead;
        u32 wantWritten;
    };
    const Case cases[] = {
        {"IN AL, DX", {0xEC}, 0x11223344, 0x112233A5, kTrappedPort, 1, 1, 0},
        {"IN AX, DX", {0xED}, 0x11223344, 0x1122B2A5, kTrappedPort, 2, 1, 0},
        {"IN EAX, DX", {0x66, 0xED}, 0x11223344, 0xD4C3B2A5, kTrappedPort, 4, 1, 0},
        {"IN AL, imm8 (0x80 is not the VM's)", {0xE4, 0x80}, 0x1234, 0x12FF, 0x80, 1, 1, 0},
        {"OUT DX, AL", {0xEE}, 0x11223344, 0x11223344, kTrappedPort, 1, 0, 0x44},
        {"OUT DX, EAX", {0x66, 0xEF}, 0x11223344, 0x11223344, kTrappedPort, 4, 0, 0x11223344},
        {"CS: OUT DX, AX", {0x2E, 0xEF}, 0x11223344, 0x11223344, kTrappedPort, 2, 0, 0x3344},
    };
    // Four different bytes show how much of EAX is replaced. With EAX 0x11223344, IN AL gives
    // 0x112233A5, IN AX gives 0x1122B2A5 and IN EAX gives 0xD4C3B2A5; the bytes outside the
    // operand must survive.
    device.readValue = 0xD4C3B2A5;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        device.seen.clear();
        guestWrite(kCodeSegment * 16 + 0x100, c.code);
        // A new monitor for each case starts the counters at zero, so the checks below can ask for
        // exact counts.
        V86Monitor monitor(args);
        ASSERT_EQ(monitor.status(), 0u);
        InterruptFrame f = guestFrame(0x100);
        f.eax = c.eax;
        f.edx = 0xFFFF0000u | kTrappedPort;
        inGuest(true);
        EXPECT_EQ(raise(&f, 13), kHandlerHandled);
        inGuest(false);
        EXPECT_FALSE(stretchEnded());
        EXPECT_EQ(f.eax, c.wantEax);
        // IP moves past the whole instruction, prefixes included: 66 ED ends at 0x102.
        EXPECT_EQ(f.eip, 0x100 + c.code.size());
        EXPECT_EQ(monitor.portFaults, 1u);
        EXPECT_EQ(monitor.exits, 0u);
        if (c.port == kTrappedPort) {
            ASSERT_EQ(device.seen.size(), 1u);
            EXPECT_EQ(device.seen[0].port, c.port);
            EXPECT_EQ(device.seen[0].size, c.size);
            EXPECT_EQ(device.seen[0].isRead, c.isRead);
            if (c.isRead == 0) EXPECT_EQ(device.seen[0].value, c.wantWritten);
        } else {
            // Port 0x80 has no handler on this bus. The access still counts as a served port fault
            // and reads all ones, turning EAX 0x1234 into 0x12FF, while the device hears nothing.
            EXPECT_TRUE(device.seen.empty());
        }
    }
}

TEST_F(V86MonitorTest, StringPortInstructionsMoveThroughTheVmsMemory) {
    V86Monitor monitor(args);
    // REP INSW: three words into ES:DI, forwards.
    guestWrite(kCodeSegment * 16 + 0x100, {0xF3, 0x6D});
    device.readValue = 0xBEEF;
    InterruptFrame f = guestFrame(0x100);
    f.edx = kTrappedPort;
    // With 16-bit addressing the count is CX alone, here 3. The upper half 0xAAAA must come
    // through unchanged, so ECX ends as 0xAAAA0000.
    f.ecx = 0xAAAA0003;
    f.edi = 0x20;
    inGuest(true);
    EXPECT_EQ(raise(&f, 13), kHandlerHandled);
    EXPECT_FALSE(stretchEnded());
    EXPECT_EQ(device.seen.size(), 3u);
    // The words land at linear 0x30020, 0x30022 and 0x30024, and DI ends one element further, at
    // 0x26.
    for (u32 i = 0; i < 3; ++i) EXPECT_EQ(guestWord(kDataSegment * 16 + 0x20 + 2 * i), 0xBEEF);
    EXPECT_EQ(f.ecx, 0xAAAA0000u);
    EXPECT_EQ(f.edi, 0x26u);
    EXPECT_EQ(f.eip, 0x102u);

    // ES: OUTSB backwards (DF set): the bytes leave in descending order.
    device.seen.clear();
    guestWrite(kCodeSegment * 16 + 0x200, {0xF3, 0x26, 0x6E});
    guestWrite(kDataSegment * 16 + 0x40, {0x01, 0x02, 0x03});
    f = guestFrame(0x200);
    f.v86Ds = 0;  // the override, not DS, names the source
    f.edx = kTrappedPort;
    f.ecx = 3;
    // SI starts on the last of the three bytes. With DF set it steps 0x42, 0x41, 0x40, sending 3,
    // 2, 1, and ends at 0x3F, one below the first byte.
    f.esi = 0x42;
    f.eflags |= kDf;
    EXPECT_EQ(raise(&f, 13), kHandlerHandled);
    ASSERT_EQ(device.seen.size(), 3u);
    EXPECT_EQ(device.seen[0].value, 0x03u);
    EXPECT_EQ(device.seen[2].value, 0x01u);
    EXPECT_EQ(f.esi, 0x3Fu);
    EXPECT_EQ(f.eip, 0x203u);

    // INSB into the VGA window, which is not the VM's: the port is not read,
    // the stretch ends with IP on the instruction.
    device.seen.clear();
    guestWrite(kCodeSegment * 16 + 0x300, {0x6C});
    f = guestFrame(0x300);
    f.edx = kTrappedPort;
    // A000:0010 is linear 0xA0010, in the hole between the two memory ranges. The destination has
    // to be checked before the port is read, since a device read cannot be taken back when the
    // instruction is carried out again later.
    f.v86Es = 0xA000;
    f.edi = 0x10;
    EXPECT_EQ(raise(&f, 13), kHandlerHandled);
    inGuest(false);
    EXPECT_TRUE(stretchEnded());
    EXPECT_TRUE(device.seen.empty());
    EXPECT_EQ(f.eip, 0x300u);
    EXPECT_EQ(f.edi, 0x10u);
    // The two string instructions served earlier on this monitor added nothing here: only the
    // refused one is an exit.
    EXPECT_EQ(monitor.exits, 1u);
}

TEST_F(V86MonitorTest, IntNIsReflectedThroughTheGuestsVectorTable) {
    struct Case {
        const char* name;
        std::vector<u8> code;
        u32 vector;
        u32 extraFlags;
        bool pushes;
        u32 wantIp;
    };
    const Case cases[] = {
        {"INT 40h", {0xCD, 0x40}, 0x40, 0, true, 0x102},
        {"INT3", {0xCC}, 3, 0, true, 0x101},
        {"INTO with OF", {0xCE}, 4, kOf, true, 0x101},
        {"INTO without OF", {0xCE}, 4, 0, false, 0x101},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A vector entry is the offset word followed by the segment word, both little-endian, so
        // these bytes name 1234:5678. Vector 0x40 has its entry at guest address 0x100.
        guestWrite(c.vector * 4, {0x78, 0x56, 0x34, 0x12});
        guestWrite(kCodeSegment * 16 + 0x100, c.code);
        // Only the flags are set anew for each case. CS:IP may still be 1234:5678 from the case
        // before, which does no harm because the script replaces the whole frame.
        cpu.eflags = 2 | kIf | kIopl3;
        V86Monitor monitor(args);
        // The stretch begins: the monitor takes the guest's IF and IOPL.
        guestScript = [&](InterruptFrame* f) {
            *f = guestFrame(0x100);
            // TF and CF stand for flags the guest had at the fault. Delivery must save TF in the
            // pushed image yet clear it in the live flags, as the processor does for an interrupt
            // in real mode.
            f->eflags |= c.extraFlags | kTf | 1u;  // the processor's TF, CF
            inGuest(true);
            EXPECT_EQ(raise(f, 13), kHandlerHandled);
            inGuest(false);
            EXPECT_FALSE(stretchEnded());
            if (c.pushes) {
                EXPECT_EQ(f->cs, 0x1234u);
                EXPECT_EQ(f->eip, 0x5678u);
                // Three words are pushed below 0x800: FLAGS at 0x7FE, CS at 0x7FC and IP at 0x7FA.
                // The saved IP is that of the next instruction, 0x102 for the two-byte INT 40h.
                EXPECT_EQ(f->esp, 0x7FAu);
                EXPECT_EQ(f->eflags & kTf, 0u);
                const u32 stack = kStackSegment * 16;
                EXPECT_EQ(guestWord(stack + 0x7FA), c.wantIp);
                EXPECT_EQ(guestWord(stack + 0x7FC), kCodeSegment);
                // The image holds the guest's virtual IF and IOPL, not the host's.
                EXPECT_EQ(guestWord(stack + 0x7FE), (2u | 1u | kTf | c.extraFlags | kIf | kIopl3) & 0xFFFFu);
            } else {
                EXPECT_EQ(f->eip, c.wantIp);
                EXPECT_EQ(f->esp, 0x800u);
            }
        };
        monitor.run(0);
        EXPECT_EQ(monitor.reflectedInts, c.pushes ? 1u : 0u);
        EXPECT_EQ(monitor.exits, 0u);
        // Delivery cleared the guest's IF; its IOPL stays.
        EXPECT_EQ(cpu.eflags & kIf, c.pushes ? 0u : kIf);
        EXPECT_EQ(cpu.eflags & kIopl3, kIopl3);
        EXPECT_EQ(cpu.cs.selector, c.pushes ? 0x1234u : kCodeSegment);
        // The cached base has to follow the new selector, 0x1234 giving 0x12340, or the emulator
        // would go on fetching from the old segment.
        EXPECT_EQ(cpu.cs.base, c.pushes ? 0x12340u : kCodeSegment * 16u);
        // The cases share one EmuCpu, so events queued by this run are dropped before the next
        // one.
        emuEventRingReset(&cpu.eventRing);
    }
}

TEST_F(V86MonitorTest, IntNEndsTheStretchWhenTheEmulatorHooksItOrTheStackWouldWrap) {
    guestWrite(0x10 * 4, {0x00, 0x00, 0x00, 0xF0});
    guestWrite(kCodeSegment * 16 + 0x100, {0xCD, 0x10});
    struct Case {
        const char* name;
        bool hooked;
        u32 sp;
    };
    // Delivery needs six bytes of stack. From SP 1 or SP 5 the pushes would pass offset 0 and
    // continue at the top of the segment, so the monitor leaves the instruction to the emulator.
    const Case cases[] = {{"software interrupts hooked", true, 0x800}, {"SP 1", false, 1}, {"SP 5", false, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.hooked) {
            ASSERT_TRUE(cpu.swIntHandlers.add([](EmuCpu*, void*, void*) -> u8 { return kEmuHandled; }, nullptr));
        }
        V86Monitor monitor(args);
        InterruptFrame f = guestFrame(0x100);
        f.esp = c.sp;
        inGuest(true);
        EXPECT_EQ(raise(&f, 13), kHandlerHandled);
        inGuest(false);
        EXPECT_TRUE(stretchEnded());
        // CS, IP and SP must all be as before the fault: the emulator carries out the INT from its
        // beginning, and a half-made delivery would push twice.
        EXPECT_EQ(f.eip, 0x100u);
        EXPECT_EQ(f.cs, kCodeSegment);
        EXPECT_EQ(f.esp, c.sp);
        EXPECT_EQ(monitor.reflectedInts, 0u);
        // The hook sits in the shared EmuCpu. Left in place it would end the SP cases too, and
        // they would no longer test the stack limit.
        cpu.swIntHandlers.clear();
    }
}

TEST_F(V86MonitorTest, PrivilegedInstructionsAndGuestExceptionsEndTheStretch) {
    struct Case {
        const char* name;
        std::vector<u8> code;
        u32 vector;
    };
    const Case cases[] = {
        {"CLI", {0xFA}, 13},
        {"STI", {0xFB}, 13},
        {"PUSHF", {0x9C}, 13},
        {"POPF", {0x9D}, 13},
        {"IRET", {0xCF}, 13},
        {"HLT", {0xF4}, 13},
        {"UD2", {0x0F, 0x0B}, 6},
        {"DIV by zero", {0xF6, 0xF1}, 0},
        {"FPU under TS", {0xD9, 0xE8}, 7},
        {"page not the VM's", {0x8A, 0x07}, 14},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        guestWrite(kCodeSegment * 16 + 0x100, c.code);
        V86Monitor monitor(args);
        InterruptFrame f = guestFrame(0x100);
        // Kept to prove that the monitor moves neither IP nor SP when it gives up, so that the
        // instruction can be run again elsewhere.
        const InterruptFrame before = f;
        inGuest(true);
        EXPECT_EQ(raise(&f, c.vector), kHandlerHandled);
        inGuest(false);
        EXPECT_TRUE(stretchEnded());
        EXPECT_EQ(f.eip, before.eip);
        EXPECT_EQ(f.esp, before.esp);
        EXPECT_EQ(monitor.exits, 1u);
        EXPECT_EQ(monitor.portFaults, 0u);
    }
}

TEST_F(V86MonitorTest, FaultsOfTheHypervisorItselfAreLeftToItsHandlers) {
    V86Monitor monitor(args);
    // A protected-mode frame, and a virtual-8086 frame outside a saved context.
    InterruptFrame hyper = guestFrame(0x100);
    // Without the VM flag this is protected-mode code, although the context is marked as saved.
    // The second frame is the reverse, with the flag but no saved context; either lack alone must
    // make the monitor decline.
    hyper.eflags = 2;
    inGuest(true);
    // The routine receives its monitor as a 32-bit number, so the cast keeps the whole address
    // only if the object lies below 4 GB.
    EXPECT_EQ(v86MonitorFault(&hyper, static_cast<u32>(reinterpret_cast<uintptr_t>(&monitor))), kHandlerNotHandled);
    inGuest(false);
    InterruptFrame stray = guestFrame(0x100);
    stray.vector = 13;
    EXPECT_EQ(v86MonitorFault(&stray, static_cast<u32>(reinterpret_cast<uintptr_t>(&monitor))), kHandlerNotHandled);
    EXPECT_EQ(v86MonitorPageFault(&monitor, &stray), 0u);
    EXPECT_EQ(v86MonitorPageFault(&monitor, nullptr), 0u);
    EXPECT_EQ(monitor.exits, 0u);
}

struct PartnerLog {
    u32 switches = 0;
    u32 excursions = 0;
    EmuCpu* cpu = nullptr;
};

TEST_F(V86MonitorTest, ExternalInterruptsEndTheStretchAndTheHelperMachineServesThemInItsPartner) {
    {
        V86Monitor monitor(args);
        InterruptFrame f = guestFrame(0x100);
        f.vector = kIntLapicTimerVector;
        inGuest(true);
        // The stretch ends, yet the answer is not handled, so the chain goes on to the interrupt's
        // own handler.
        EXPECT_EQ(v86MonitorFault(&f, static_cast<u32>(reinterpret_cast<uintptr_t>(&monitor))), kHandlerNotHandled);
        inGuest(false);
        EXPECT_TRUE(stretchEnded());
    }
    PartnerLog log;
    // The log is the context pointer handed back to both callbacks, which lets lambdas without
    // captures count their calls. The first reports success by returning true.
    const V86PartnerOps ops = {
        &log,
        [](void* context) {
            ++static_cast<PartnerLog*>(context)->switches;
            return true;
        },
        [](void* context, EmuCpu* cpu) {
            ++static_cast<PartnerLog*>(context)->excursions;
            static_cast<PartnerLog*>(context)->cpu = cpu;
        },
    };
    args.helperMachine = true;
    args.partner = &ops;
    V86Monitor monitor(args);
    InterruptFrame f = guestFrame(0x100);
    f.vector = kIntIoApicFirst;
    const u32 self = static_cast<u32>(reinterpret_cast<uintptr_t>(&monitor));
    inGuest(true);
    // The helper machine takes two calls for one interrupt. The first makes one switch and asks to
    // be called again; the second makes the excursion and the other switch, then lets the
    // interrupt pass on.
    EXPECT_EQ(v86MonitorFault(&f, self), kHandlerCallAgain);
    EXPECT_EQ(log.switches, 1u);
    EXPECT_EQ(log.excursions, 0u);
    EXPECT_EQ(v86MonitorFault(&f, self), kHandlerNotHandled);
    inGuest(false);
    EXPECT_EQ(log.switches, 2u);
    EXPECT_EQ(log.excursions, 1u);
    EXPECT_EQ(log.cpu, &cpu);
    // The interrupt also leaves an event in the guest CPU's ring, which tells its run loop to
    // leave.
    EXPECT_EQ(emuDequeueEvent(&cpu.eventRing), kEmuEvLeave);
}

TEST_F(V86MonitorTest, TheTssBitmapFollowsTheBusGenerationBeforeEveryStretch) {
    V86Monitor monitor(args);
    Tss* tss = monitor.tss();
    ASSERT_NE(tss, nullptr);
    // The bitmap follows directly behind the TSS proper. The processor may read two bytes for one
    // port check, so a byte of ones has to stand after the last bitmap byte.
    EXPECT_EQ(tss->ioMapBase, kTssSize);
    EXPECT_EQ(tss->ioBitmapEnd, 0xFF);
    EXPECT_EQ(std::memcmp(tss->ioBitmap, bitmap.data(), kVioBitmapBytes), 0);
    EXPECT_FALSE(vioHardwareTrapped(&bus, kPassedPort));
    // A clear bit lets the guest reach the port directly and a set bit makes the access fault.
    // Port 0x3F8 is bit 0 of byte 0x7F, and port 0x510 is bit 0 of byte 0xA2.
    EXPECT_EQ(tss->ioBitmap[kPassedPort / 8] & (1u << (kPassedPort % 8)), 0u);
    EXPECT_NE(tss->ioBitmap[kTrappedPort / 8] & (1u << (kTrappedPort % 8)), 0u);
    // False means the TSS already holds the bus's current generation and nothing was copied.
    EXPECT_FALSE(monitor.refreshIoBitmap());

    // A device takes the passed-through port. The monitor listens to nothing:
    // only the generation brings the change into the TSS, as it does for a
    // change made on another CPU.
    Device other;
    IoTrapDesc desc{};
    desc.first = desc.last = kPassedPort;
    desc.handler = portHandlerBind(&other, &Device::onPort);
    desc.owner = &other;
    ASSERT_TRUE(vioAddHandler(&bus, &desc));
    // The bus has changed but the TSS copy is still the old one: adding a handler does not reach
    // into the monitor.
    EXPECT_EQ(tss->ioBitmap[kPassedPort / 8] & (1u << (kPassedPort % 8)), 0u);
    bool trappedAtEntry = false;
    guestScript = [&](InterruptFrame*) {
        // Sampled inside the enter routine, because a refresh made only after the guest had run
        // would come too late.
        trappedAtEntry = (tss->ioBitmap[kPassedPort / 8] & (1u << (kPassedPort % 8))) != 0;
    };
    monitor.run(0);
    EXPECT_TRUE(trappedAtEntry);
    EXPECT_EQ(std::memcmp(tss->ioBitmap, bitmap.data(), kVioBitmapBytes), 0);
    EXPECT_FALSE(monitor.refreshIoBitmap());

    ASSERT_TRUE(vioRemoveHandlers(&bus, &other));
    EXPECT_TRUE(monitor.refreshIoBitmap());
    EXPECT_EQ(tss->ioBitmap[kPassedPort / 8] & (1u << (kPassedPort % 8)), 0u);
}

TEST_F(V86MonitorTest, TheStretchRunsTheGuestsRegistersWithTheHostsIfAndIoplZero) {
    cpu.gpr(kGuestRax) = 0x1111;
    cpu.gpr(kGuestRbx) = 0x2222;
    cpu.gpr(kGuestRdi) = 0x7777;
    cpu.eflags = 2 | kIopl3;  // the guest's IF is clear
    // The two IF values are opposite so that a mix-up shows: the frame must be entered with the
    // host's IF set while the guest's own stays clear.
    sim().flags = 2 | kIf;    // the host's is set
    InterruptFrame entered{};
    guestScript = [&](InterruptFrame* f) {
        entered = *f;
        f->eax = 0xAAAA;
        f->v86Ds = 0x4000;
        f->eip = 0x180;
        f->esp = 0x7F0;
        f->eflags = kEflagsVm | 2 | kIf | 1u | (1u << 3) | (1u << 16);  // CF, a reserved bit, RF
    };
    V86Monitor monitor(args);
    EXPECT_EQ(monitor.run(0), kEmuEvCsLoaded);
    EXPECT_EQ(entered.eax, 0x1111u);
    EXPECT_EQ(entered.ebx, 0x2222u);
    EXPECT_EQ(entered.edi, 0x7777u);
    EXPECT_EQ(entered.eip, 0x100u);
    EXPECT_EQ(entered.cs, kCodeSegment);
    EXPECT_EQ(entered.ss, kStackSegment);
    EXPECT_EQ(entered.v86Ds, kDataSegment);
    // The frame has two sets of data segments: v86Ds is the guest's, and ds is the hypervisor's
    // flat selector.
    EXPECT_EQ(entered.ds, kSelData);
    // IOPL must be 0 in the frame although the guest believes it has 3; otherwise CLI, STI, PUSHF,
    // POPF, IRET and INT n would run without faulting to the monitor.
    EXPECT_EQ(entered.eflags & (kEflagsVm | kIf | kIopl3), kEflagsVm | kIf);
    EXPECT_EQ(cpu.gpr(kGuestRax), 0xAAAAu);
    EXPECT_EQ(cpu.rip(), 0x180u);
    EXPECT_EQ(cpu.gpr(kGuestRsp), 0x7F0u);
    EXPECT_EQ(cpu.ds.selector, 0x4000u);
    EXPECT_EQ(cpu.ds.base, 0x40000u);
    // The guest's IF and IOPL stay its own; VM, RF and the reserved bit go.
    EXPECT_EQ(cpu.eflags, 2u | 1u | kIopl3);
    EXPECT_EQ(monitor.stretches, 1u);
    EXPECT_EQ(sim().cr[0] & (1u << 3), 0u);  // TS back as it was
}

// The runner runs with the host's interrupts off; its stretches still take
// them, so that a guest loop with interrupts off ends at the next one.
TEST_F(V86MonitorTest, AStretchThatTakesInterruptsRunsWithIfWhateverTheHostsIf) {
    for (const bool take : {false, true}) {
        SCOPED_TRACE(take);
        sim().flags = 2;  // the host's IF is clear
        args.takeInterrupts = take;
        InterruptFrame entered{};
        guestScript = [&](InterruptFrame* f) { entered = *f; };
        V86Monitor monitor(args);
        monitor.run(0);
        // The guest's own IF is set in both rounds, so the difference in the frame comes from
        // takeInterrupts alone.
        EXPECT_EQ(entered.eflags & kIf, take ? kIf : 0u);
        EXPECT_EQ(sim().flags & kIf, 0u) << "the host's own IF stays as it was";
        EXPECT_EQ(cpu.eflags & kIf, kIf) << "the guest's IF stays its own";
    }
}

TEST_F(V86MonitorTest, StateThatIsNotPlainRealModeIsLeftToTheEmulator) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
        u32 want;
    };
    // Virtual-8086 mode derives each base as selector times 16 and fixes the limit at 64 KB, so a
    // state with another base or limit cannot be carried into it. Every entry spoils one thing in
    // a state that is otherwise accepted.
    const Case cases[] = {
        {"single-stepping", [&] { cpu.eflags |= kTf; }, 0},
        {"big real mode limit", [&] { cpu.ds.effLimit = 0xFFFFFFFF; }, 0},
        {"CS base of the reset vector", [&] { cpu.cs.base = 0xFFFF0000; }, 0},
        {"IP past 64 KB", [&] { cpu.rip() = 0x10000; }, 0},
        {"protection on", [&] { cpu.cr0 |= 1; }, kEmuEvModeCheck},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes what the previous case spoiled, so that each refusal has a single cause.
        cpu.eflags = 2 | kIf;
        cpu.cr0 = 0;
        cpu.rip() = 0x100;
        setSegment(&cpu.cs, kCodeSegment);
        setSegment(&cpu.ds, kDataSegment);
        emuEventRingReset(&cpu.eventRing);
        c.prepare();
        bool entered = false;
        guestScript = [&](InterruptFrame*) { entered = true; };
        V86Monitor monitor(args);
        EXPECT_EQ(monitor.run(0), c.want);
        EXPECT_FALSE(entered);
        EXPECT_EQ(monitor.stretches, 0u);
    }
}

TEST_F(V86MonitorTest, TheFirstMegabyteComesFromTheVmsMemory) {
    constexpr u32 kPoolPages = 64;
    void* block = std::aligned_alloc(0x1000, kPoolPages * 0x1000);
    PagePool pool;
    ASSERT_EQ(pagePoolInit(&pool, block, kPoolPages * 0x1000), kPoolPages);
    // The host space maps the low 4 MB one to one, as working memory would.
    const VmHostRange ranges[] = {{0, 0x400000, kVmHostMemory}};
    const VmHostLayout layout = {ranges, 1, 0, 0};
    VmHostSpace space;
    ASSERT_EQ(vmHostSpaceInit(&space, &pool, false, &layout), 0u);
    // Returns the raw page-table entry for a linear address, read as 8 or 4 bytes by the width the
    // walk reports. A failed walk gives 0, which has the present bit clear and so counts as not
    // mapped.
    auto entryOf = [&](u64 linear) -> u64 {
        GmmuPoolTables tables;
        EmuAccess a{};
        a.linear = linear;
        a.length = 1;
        if (gmmuWalk(&space.walker, &tables, &a, false) != kGmmuOk) return 0;
        u64 e = 0;
        tables.read(a.mappingEntry, &e, a.mappingWide != 0 ? 8 : 4);
        return e;
    };
    // Shows the starting point: before a monitor exists, 0x7000 maps to itself and not to the VM's
    // memory at 0x407000.
    ASSERT_EQ(entryOf(0x7000) & ~0xFFFull, 0x7000u);
    args.hostSpace = &space;
    {
        V86Monitor monitor(args);
        struct Case {
            u32 linear;
            u64 frame;  // 0: not mapped
        };
        const Case cases[] = {
            {0x0, kVmHostBase}, {0x7000, kVmHostBase + 0x7000},   {0x9F000, kVmHostBase + 0x9F000},  {0xA0000, 0},
            {0xBF000, 0},       {0xC0000, kVmHostBase + 0xC0000}, {0x10F000, kVmHostBase + 0x10F000}};
        for (const Case& c : cases) {
            SCOPED_TRACE(c.linear);
            const u64 e = entryOf(c.linear);
            if (c.frame == 0) {
                EXPECT_EQ(e & kPtePresent, 0u);
            } else {
                EXPECT_EQ(e & ~0xFFFull, c.frame);
                EXPECT_NE(e & kPteUser, 0u);  // virtual-8086 code runs at CPL 3
            }
        }
        // Above the reach of real-mode addresses the host space is untouched.
        EXPECT_EQ(entryOf(0x110000) & ~0xFFFull, 0x110000u);
    }
    // Destroying the monitor removes its mappings and does not bring the one-to-one ones back, so
    // the first megabyte is unmapped afterwards.
    EXPECT_EQ(entryOf(0x7000) & kPtePresent, 0u);
    // The space took its tables from the pool and the pool lives in the block, so they are
    // released in that order, after the monitor's scope has ended.
    vmHostSpaceDestroy(&space);
    pagePoolDestroy(&pool);
    std::free(block);
}

TEST_F(V86MonitorTest, TheTaskRegisterNamesTheMonitorTssAndItsOwnAgainAfterDestruction) {
    const u64 own = record.gdt[kSelTss >> 3];
    u32 routinesOn13 = 0;
    {
        V86Monitor monitor(args);
        const u64 d = record.gdt[kSelTss >> 3];
        EXPECT_EQ(d, gdtDescriptor(static_cast<u32>(reinterpret_cast<uintptr_t>(monitor.tss())), kTssLimit,
                                   kDescTssAvail, 0));
        EXPECT_EQ(sim().taskRegister, kSelTss);
        EXPECT_EQ(intResumeRecord[slot()], monitor.tss());
        routinesOn13 = intChainLength(13);
        // The monitor's routine stands at the head of the chain, so it sees a guest's fault before
        // the other handlers do.
        EXPECT_EQ(intGetChain(13)->routine, v86MonitorFault);
    }
    EXPECT_EQ(record.gdt[kSelTss >> 3], own);
    // The mask keeps the present bit and the type: 0x89 is present and available, while a loaded
    // TSS would be busy, 0x8B. Loading the task register from a busy descriptor faults, so the old
    // one has to be available again.
    EXPECT_EQ((record.gdt[kSelTss >> 3] >> 40) & 0x8F, 0x89u);  // available 32-bit TSS again
    EXPECT_EQ(intResumeRecord[slot()], reinterpret_cast<Tss*>(0x123000));
    EXPECT_EQ(intChainLength(13), routinesOn13 - 1);
}

TEST_F(V86MonitorTest, AMonitorWithoutItsPartsRefusesToRun) {
    args.bus = nullptr;
    V86Monitor monitor(args);
    // A constructor that lacks a part reports through status(), leaves no TSS, and makes run()
    // refuse. Callers should check status() before they rely on the monitor.
    EXPECT_EQ(monitor.status(), kErrV86Setup);
    EXPECT_EQ(monitor.tss(), nullptr);
    EXPECT_EQ(monitor.run(0), kEngineCannotRun);
}

}  // namespace
