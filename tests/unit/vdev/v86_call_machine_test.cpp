// A guest's INT 13h forwarded through its virtual BIOS to the BIOS-call
// machine on the same core: the machine's emulated CPU runs a real-BIOS
// disk handler in its own low memory onto the return trap, and the result
// reaches the guest's registers and buffer through the guest's memory view,
// which lies elsewhere in the simulated machine.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "emu/emu_engine.h"
#include "emu/emu_insn.h"
#include "tests/unit/emu/emu_fixture.h"
#include "vdev/v86_ports.h"
#include "vdev/vbios.h"

namespace {

constexpr u32 kStackBase = 0x86000;
constexpr u32 kBounce = 0x88000;
constexpr u32 kBounceSize = 8192;
constexpr u64 kGuestHost = 0x400000;  // the guest's megabyte in the simulated machine
constexpr u64 kGuestSize = 0x100000;
constexpr u64 kRequest = 0x7000;

// The real BIOS's INT 13h at 1000:0000. AH=08h: 16 heads, 63 sectors, one
// drive. AH=02h: AL sectors of the byte CL at ES:BX. AH=42h: the packet's
// count of sectors of its LBA's low byte at its buffer. Else AH=01h, CF.
const u8 kFakeInt13[] = {
    0x80, 0xfc, 0x08, 0x74, 0x10, 0x80, 0xfc, 0x02, 0x74, 0x17, 0x80, 0xfc, 0x42, 0x74, 0x2f, 0xb4, 0x01, 0xf9, 0xca,
    0x02, 0x00, 0xb9, 0x3f, 0x00, 0xba, 0x01, 0x0f, 0x30, 0xe4, 0xf8, 0xca, 0x02, 0x00, 0x50, 0x51, 0x57, 0x0f, 0xb6,
    0xc0, 0xc1, 0xe0, 0x09, 0x89, 0xc7, 0x87, 0xcf, 0x89, 0xf8, 0x89, 0xdf, 0xfc, 0xf3, 0xaa, 0x5f, 0x59, 0x58, 0x30,
    0xe4, 0xf8, 0xca, 0x02, 0x00, 0x50, 0x51, 0x57, 0x06, 0x8b, 0x4c, 0x02, 0xc1, 0xe1, 0x09, 0xc4, 0x7c, 0x04, 0x8a,
    0x44, 0x08, 0xfc, 0xf3, 0xaa, 0x07, 0x5f, 0x59, 0x58, 0x30, 0xe4, 0xf8, 0xca, 0x02, 0x00,
};

// The guest: its drive 0x80 is BIOS disk 0, whose sectors 63-1062 are its
// partition.
class DiskGuest : public VbiosHost {
public:
    explicit DiskGuest(const GuestMemory* gm) : gm(gm) {}
    const GuestMemory* memory() override { return gm; }
    u32 ranges(const VbiosRange** list) override {
        *list = nullptr;
        return 0;
    }
    bool biosPresent() override { return true; }
    void bootSelection(VbiosBootSelection* out) override {
        out->drive = 0;
        out->partition = 0;
    }
    bool diskGeometry(u8, u32* heads, u32* sectors) override {
        *heads = 16;
        *sectors = 63;
        return true;
    }
    bool diskSectorsAllowed(u8 drive, u64 lba, u32 count) override {
        return drive == 0 && lba >= 63 && lba + count <= 63 + 1000;
    }
    void stopOs() override { ++stops; }
    const GuestMemory* gm;
    u32 stops = 0;
};

// The machine's ports hand the finished call back to the guest's BIOS.
class MachinePorts : public V86PortsHost {
public:
    bool callerPortAccess(IoAccess*) override { return false; }
    void realPortAccess(IoAccess*) override {}
    bool biosPresent() override { return true; }
    void resumeCaller(const VbiosMessage* reply) override {
        ++replies;
        if (bios != nullptr) bios->callDone(reply);
    }
    Vbios* bios = nullptr;
    u32 replies = 0;
};

class MachineCore : public V86MachineCore {
public:
    bool machinePresent() override { return present; }
    bool runMachine() override {
        ++runs;
        return true;
    }
    bool present = true;
    u32 runs = 0;
};

class V86CallMachineTest : public EmuGuestTest {
protected:
    void SetUp() override {
        EmuGuestTest::SetUp();
        emuSetExecHooks(emuInstructionHooks());
        emuCpuReset(&cpu);
        for (EmuSegCache* s : {&cpu.cs, &cpu.ds, &cpu.es, &cpu.ss, &cpu.fs, &cpu.gs}) {
            s->selector = s->visibleSelector = 0;
            s->base = 0;
            s->limit = s->effLimit = 0xFFFF;
        }
        cpu.eflags = 2;
        sim().writeBytes(0x10000, kFakeInt13, sizeof kFakeInt13);
        put32(0x13 * 4, 0x10000000);
        gmInit(&guestGm, nullptr);
        ASSERT_EQ(gmAddWindow(&guestGm, 0, kGuestHost, kGuestSize), 0u);
    }
    bool runToTrap(V86Ports* ports, u32 budget = 100000) {
        EmuEngine engine(&cpu);
        for (u32 i = 0; i < budget; ++i) {
            if (ports->completeOnTrap()) return true;
            execEngineRun(&engine, 1);
        }
        return false;
    }
    static void guestPut(u64 a, const void* p, u32 n) { sim().writeBytes(kGuestHost + a, p, n); }
    static void guestGet(u64 a, void* p, u32 n) { sim().readBytes(kGuestHost + a, p, n); }
    static u32 port(Vbios* vb, bool read, u32 value) {
        IoAccess a{kVbiosPort, value, 4, static_cast<u8>(read ? 1 : 0), nullptr, nullptr};
        vb->portAccess(&a);
        return a.value;
    }
    GuestMemory guestGm{};
};

struct DiskCall {
    const char* what;
    u32 eax, ecx, edx;
    u16 es, bx;
    u16 count;  // AH=42h: the packet at 0000:0600
    u64 lba;
    u16 bufSeg, bufOff;
    bool forwarded;
    u8 status;   // AH after the call
    u32 fillAt;  // guest linear of the data; 0 none
    u32 fillBytes;
    u8 fill;
};

TEST_F(V86CallMachineTest, ForwardedDiskCallsRunInTheMachineAndLandInTheGuest) {
    const DiskCall cases[] = {
        {"parameters of the guest's drive", 0x0800, 0, 0x0080, 0x1111, 0x2222, 0, 0, 0, 0, true, 0, 0, 0, 0},
        {"parameters of another drive", 0x0800, 0, 0x0081, 0, 0, 0, 0, 0, 0, true, 0, 0, 0, 0},
        {"read 2 sectors at C0 H1 S1", 0x0202, 0x0001, 0x0180, 0x2000, 0x0100, 0, 0, 0, 0, true, 0, 0x20100, 1024, 1},
        {"read 16 sectors: the whole bounce buffer", 0x0210, 0x0005, 0x0180, 0x2000, 0, 0, 0, 0, 0, true, 0, 0x20000,
         8192, 5},
        {"extended read of 3 at LBA 100", 0x4200, 0, 0x0080, 0, 0, 3, 100, 0x3000, 0x0010, true, 0, 0x30010, 1536, 100},
        {"read 17 sectors", 0x0211, 0x0001, 0x0180, 0x2000, 0, 0, 0, 0, 0, false, 1, 0, 0, 0},
        {"buffer ending above 0x86000", 0x0201, 0x0001, 0x0180, 0x85E0, 0x0001, 0, 0, 0, 0, false, 4, 0, 0, 0},
        {"read of another drive", 0x0201, 0x0001, 0x0181, 0x2000, 0, 0, 0, 0, 0, false, 0xAA, 0, 0, 0},
    };
    for (const DiskCall& c : cases) {
        SCOPED_TRACE(c.what);
        // The guest's megabyte is clean; the machine's copy of the same
        // addresses carries a pattern the guest must never see.
        std::vector<u8> zero(kGuestSize, 0);
        sim().writeBytes(kGuestHost, zero.data(), static_cast<u32>(zero.size()));
        std::vector<u8> machineJunk(0x20000, 0xEE);
        sim().writeBytes(0x20000, machineJunk.data(), static_cast<u32>(machineJunk.size()));

        DiskGuest guest(&guestGm);
        MachinePorts portsHost;
        MachineCore core;
        V86Ports ports(&portsHost, nullptr, kStackBase);
        ports.start(&cpu);
        V86CallMachine machine(&ports, &core, &gm, kBounce, kBounceSize);
        Vbios vb(&guest, nullptr, nullptr, nullptr, &machine);
        portsHost.bios = &vb;
        VbiosInfo info{};
        info.freeBase = 0x86040;
        info.freeSize = 0x1000;
        vb.fillInfo(&info);  // the boot drive: BIOS disk 0

        VbiosRegFrame f{};
        f.vector = 0x13;
        f.eax = c.eax;
        f.ecx = c.ecx;
        f.edx = c.edx;
        f.es = c.es;
        f.ebx = c.bx;
        f.ds = 0;
        f.esi = 0x600;
        if (c.count != 0) {
            u8 p[16] = {16, 0};
            std::memcpy(p + 2, &c.count, 2);
            std::memcpy(p + 4, &c.bufOff, 2);
            std::memcpy(p + 6, &c.bufSeg, 2);
            std::memcpy(p + 8, &c.lba, 8);
            guestPut(0x600, p, 16);
        }
        guestPut(kVbiosFrameLinear, &f, sizeof f);
        VbiosRequest r{kVbiosKey32, kVbiosFnInterrupt, kVbiosTag32, 0, 0, 0, 0};
        guestPut(kRequest, &r, sizeof r);
        port(&vb, false, static_cast<u32>(kRequest));
        EXPECT_EQ(core.runs, c.forwarded ? 1u : 0u);
        if (c.forwarded) {
            ASSERT_TRUE(runToTrap(&ports));
            EXPECT_EQ(portsHost.replies, 1u);
        }
        EXPECT_EQ(port(&vb, true, 0), 0u);  // the call is complete
        EXPECT_EQ(guest.stops, 0u);

        guestGet(kRequest, &r, sizeof r);
        EXPECT_EQ(r.result, 1u);
        VbiosRegFrame out{};
        guestGet(kVbiosFrameLinear, &out, sizeof out);
        EXPECT_EQ((out.eax >> 8) & 0xFF, c.status);
        EXPECT_EQ(out.flags & kVbiosCf, c.status != 0 ? kVbiosCf : 0);
        if ((c.eax >> 8) == 0x08 && c.forwarded) {
            EXPECT_EQ(out.ecx & 0xFFFF, 0x003Fu);
            EXPECT_EQ(out.edx & 0xFFFF, 0x0F01u);
        }
        if (c.fillBytes != 0) {
            std::vector<u8> got(c.fillBytes + 1);
            guestGet(c.fillAt, got.data(), static_cast<u32>(got.size()));
            EXPECT_EQ(std::vector<u8>(got.begin(), got.end() - 1), std::vector<u8>(c.fillBytes, c.fill));
            EXPECT_EQ(got.back(), 0u);  // nothing past the request
            if ((c.eax >> 8) == 0x02) EXPECT_EQ(out.eax & 0xFF, c.fillBytes / 512);
        }
        if (c.count != 0) {
            u8 p[16] = {};
            guestGet(0x600, p, 16);
            u16 seg = 0, off = 0;
            std::memcpy(&off, p + 4, 2);
            std::memcpy(&seg, p + 6, 2);
            EXPECT_EQ(seg, c.bufSeg);  // the guest's own buffer, not the bounce buffer
            EXPECT_EQ(off, c.bufOff);
        }
        // The machine's own memory at the guest's buffer addresses kept its pattern.
        u8 probe = 0;
        sim().readBytes(0x20100, &probe, 1);
        EXPECT_EQ(probe, 0xEEu);
    }
}

// The core gives up on a firmware handler that never comes back: the call
// ends failed for the guest, answered as without a machine, and the guest's
// OS is not stopped.
TEST_F(V86CallMachineTest, AbandonedCallFailsForTheGuestWhichRunsOn) {
    const u8 hang[] = {0xEB, 0xFE};  // jmp $
    sim().writeBytes(0x10400, hang, sizeof hang);
    const struct {
        const char* what;
        u16 vector;
        u32 eax, ecx, edx;
        u32 outEax;  // all of EAX after the call
        u32 outEcx;
    } cases[] = {
        {"disk read", 0x13, 0x0201, 0x0001, 0x0180, 0xAA01, 0x0001},
        {"key read", 0x16, 0x1000, 0x1234, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        put32(c.vector * 4u, 0x10000400);
        DiskGuest guest(&guestGm);
        MachinePorts portsHost;
        MachineCore core;
        V86Ports ports(&portsHost, nullptr, kStackBase);
        ports.start(&cpu);
        V86CallMachine machine(&ports, &core, &gm, kBounce, kBounceSize);
        Vbios vb(&guest, nullptr, nullptr, nullptr, &machine);
        portsHost.bios = &vb;
        VbiosInfo info{};
        info.freeBase = 0x86040;
        info.freeSize = 0x1000;
        vb.fillInfo(&info);

        VbiosRegFrame f{};
        f.vector = c.vector;
        f.eax = c.eax;
        f.ecx = c.ecx;
        f.edx = c.edx;
        f.es = 0x2000;
        guestPut(kVbiosFrameLinear, &f, sizeof f);
        VbiosRequest r{kVbiosKey32, kVbiosFnInterrupt, kVbiosTag32, 0, 0, 0, 0};
        guestPut(kRequest, &r, sizeof r);
        port(&vb, false, static_cast<u32>(kRequest));
        ASSERT_EQ(core.runs, 1u);
        EXPECT_FALSE(runToTrap(&ports, 1000));
        VbiosMessage* m = ports.abandon();
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->kind, kVbiosMsgFailed);
        EXPECT_EQ(ports.levelCount(), 0u);
        portsHost.resumeCaller(m);
        EXPECT_EQ(port(&vb, true, 0), 0u);  // the call is complete
        EXPECT_EQ(guest.stops, 0u);
        guestGet(kRequest, &r, sizeof r);
        EXPECT_EQ(r.result, 1u);
        VbiosRegFrame out{};
        guestGet(kVbiosFrameLinear, &out, sizeof out);
        EXPECT_EQ(out.eax, c.outEax);
        EXPECT_EQ(out.ecx, c.outEcx);
        EXPECT_EQ(out.flags & kVbiosCf, kVbiosCf);
    }
}

TEST_F(V86CallMachineTest, BounceAccessStaysInsideTheBuffer) {
    MachinePorts portsHost;
    MachineCore core;
    V86Ports ports(&portsHost, nullptr, kStackBase);
    V86CallMachine machine(&ports, &core, &gm, kBounce, kBounceSize);
    u8 byte = 0x5A;
    const struct {
        u32 offset;
        u32 size;
        bool ok;
    } cases[] = {{0, 1, true},
                 {kBounceSize - 1, 1, true},
                 {kBounceSize, 1, false},
                 {1, kBounceSize, false},
                 {0xFFFFFFFF, 2, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        std::vector<u8> buffer(c.size, 0x5A);
        EXPECT_EQ(machine.bounceWrite(c.offset, buffer.data(), c.size) == 0, c.ok);
        EXPECT_EQ(machine.bounceRead(c.offset, buffer.data(), c.size) == 0, c.ok);
    }
    EXPECT_EQ(machine.bounceWrite(kBounceSize - 1, &byte, 1), 0u);
    EXPECT_EQ(get32(kBounce + kBounceSize - 4) >> 24, 0x5Au);
    // Without the machine's context on the core nothing is forwarded.
    core.present = false;
    VbiosMessage m{};
    EXPECT_FALSE(machine.present());
    EXPECT_FALSE(machine.resume(&m));
    EXPECT_EQ(core.runs, 0u);
}

}  // namespace
