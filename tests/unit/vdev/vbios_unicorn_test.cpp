// The boot of the BIOS images once more on unicorn's CPU, against the same
// service port and fake disk: it must end as the emulator's run does.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include "emu/emu_insn.h"
#include "tests/unit/vdev/vbios_boot_fixture.h"

using namespace vbios_boot;

namespace {

// The highest real-mode address, FFFF:FFFF, is 0xFFFF0 + 0xFFFF = 0x10FFEF; rounded up to a whole
// 4 KiB page, as uc_mem_map requires, that gives 0x110000.
constexpr u64 kLowEnd = 0x110000;  // the real-mode reach

// Handed to the hooks as their user pointer, so it must outlive uc_emu_start. The pointers are
// borrowed, and buffer must hold kLowEnd bytes because both sync functions copy that many
// unchecked.
struct UcRun {
    const GuestMemory* gm;
    uc_engine* uc;
    Vbios* vb;
    BootOutcome* out;
    std::vector<u8> buffer;
};

// The hypervisor sees guest memory through the simulated machine: bring
// it up to date around each service-port access.
void syncToSim(UcRun* run) {
    uc_mem_read(run->uc, 0, run->buffer.data(), kLowEnd);
    put(run->gm, 0, run->buffer.data(), static_cast<u32>(kLowEnd));
}
void syncFromSim(UcRun* run) {
    get(run->gm, 0, run->buffer.data(), static_cast<u32>(kLowEnd));
    uc_mem_write(run->uc, 0, run->buffer.data(), kLowEnd);
}

// The returned value is what the guest's IN receives. Ports outside the service range skip the
// costly memory copies.
u32 onIn(uc_engine*, u32 port, int size, void* user) {
    UcRun* run = static_cast<UcRun*>(user);
    if (port < kVbiosPort || port > kVbiosPortLast) return otherPortRead(static_cast<u16>(port));
    syncToSim(run);
    IoAccess a{port, 0, static_cast<u16>(size), 1, nullptr, nullptr};
    run->vb->portAccess(&a);
    // Serving the port may change guest memory, and unicorn runs on its own copy, so the result
    // has to be copied back before the guest goes on.
    syncFromSim(run);
    return a.value;
}

void onOut(uc_engine*, u32 port, int size, u32 value, void* user) {
    UcRun* run = static_cast<UcRun*>(user);
    if (port < kVbiosPort || port > kVbiosPortLast) return;
    syncToSim(run);
    IoAccess a{port, value, static_cast<u16>(size), 0, nullptr, nullptr};
    run->vb->portAccess(&a);
    syncFromSim(run);
}

// Unicorn hands software interrupts to the host: deliver them through the
// real-mode vector table as the processor does.
void onInterrupt(uc_engine* uc, u32 vector, void*) {
    // Zeroed because unicorn stores just two bytes for a 16-bit register, leaving the upper half
    // of each u32 as it was.
    u32 cs = 0, ip = 0, flags = 0, ss = 0, sp = 0;
    uc_reg_read(uc, UC_X86_REG_CS, &cs);
    uc_reg_read(uc, UC_X86_REG_IP, &ip);
    uc_reg_read(uc, UC_X86_REG_EFLAGS, &flags);
    uc_reg_read(uc, UC_X86_REG_SS, &ss);
    uc_reg_read(uc, UC_X86_REG_SP, &sp);
    // Lowest address first, in the order IRET pops them. The flags are saved before IF and TF are
    // cleared below, so IRET restores the interrupted state.
    const u16 frame[3] = {static_cast<u16>(ip), static_cast<u16>(cs), static_cast<u16>(flags)};
    // SP wraps within its segment: 0 becomes 0xFFFA.
    sp = (sp - 6) & 0xFFFF;
    uc_mem_write(uc, static_cast<u64>(ss) * 16 + sp, frame, sizeof frame);
    u16 target[2] = {0, 0};
    // Each vector is four bytes, offset then segment: for vector 0x13 the IP is at 0x4C and the CS
    // at 0x4E.
    uc_mem_read(uc, static_cast<u64>(vector & 0xFF) * 4, target, sizeof target);
    flags &= ~0x300u;  // IF and TF
    u32 newCs = target[1], newIp = target[0];
    uc_reg_write(uc, UC_X86_REG_SP, &sp);
    uc_reg_write(uc, UC_X86_REG_EFLAGS, &flags);
    uc_reg_write(uc, UC_X86_REG_CS, &newCs);
    uc_reg_write(uc, UC_X86_REG_IP, &newIp);
}

// Unicorn gives the hook the linear address of the instruction.
void onCode(uc_engine* uc, u64 at, u32, void* user) {
    UcRun* run = static_cast<UcRun*>(user);
    // Only the first arrival counts; passing this address again must not overwrite the recorded
    // registers.
    if (at == kEntry && !run->out->reachedEntry) {
        u32 dx = 0, ax = 0;
        uc_reg_read(uc, UC_X86_REG_DX, &dx);
        uc_reg_read(uc, UC_X86_REG_AX, &ax);
        run->out->reachedEntry = true;
        run->out->entryLinear = at;
        run->out->entryDl = dx & 0xFF;
        run->out->entryAx = ax & 0xFFFF;
    }
    // The hook runs before the instruction does, so the run ends here instead of using up the
    // instruction limit.
    if (at == kSpin) uc_emu_stop(uc);
}

class VbiosUnicornTest : public EmuGuestTest {
protected:
    void SetUp() override {
        EmuGuestTest::SetUp();
        emuSetExecHooks(emuInstructionHooks());
        guestView(&gm);
        // The guest lives above the base fixture's OS memory.
        sim().onPhysRead = nullptr;
        sim().onPhysWrite = nullptr;
    }
};

TEST_F(VbiosUnicornTest, BootEndsAsInTheEmulator) {
    // The emulator's run.
    loadImages(&gm);
    BootHost emuHost(&gm);
    Vbios emuVb(&emuHost, nullptr, nullptr, nullptr, nullptr);
    ASSERT_EQ(emuVb.start(), 0u);
    u32 steps = 0;
    const BootOutcome emu = runEmulator(&cpu, &emuVb, &emuHost, &steps);
    // A reference run that never finished would make the comparisons below meaningless.
    ASSERT_TRUE(emu.spun);

    // Unicorn's, from the same fresh memory.
    sim().reset();
    loadImages(&gm);
    // A separate host and Vbios keep the first run's recorded calls and device state out of this
    // one.
    BootHost ucHost(&gm);
    Vbios ucVb(&ucHost, nullptr, nullptr, nullptr, nullptr);
    ASSERT_EQ(ucVb.start(), 0u);
    uc_engine* uc = nullptr;
    ASSERT_EQ(uc_open(UC_ARCH_X86, UC_MODE_16, &uc), UC_ERR_OK);
    ASSERT_EQ(uc_mem_map(uc, 0, kLowEnd, UC_PROT_ALL), UC_ERR_OK);
    BootOutcome out;
    UcRun run{&gm, uc, &ucVb, &out, std::vector<u8>(kLowEnd)};
    // Must follow both the mapping and the image loading, since it fills unicorn's still empty
    // memory.
    syncFromSim(&run);
    uc_hook in, outHook, code;
    // A begin address above the end address (1, 0) makes unicorn apply the hook everywhere.
    ASSERT_EQ(uc_hook_add(uc, &in, UC_HOOK_INSN, reinterpret_cast<void*>(onIn), &run, 1, 0, UC_X86_INS_IN), UC_ERR_OK);
    ASSERT_EQ(uc_hook_add(uc, &outHook, UC_HOOK_INSN, reinterpret_cast<void*>(onOut), &run, 1, 0, UC_X86_INS_OUT),
              UC_ERR_OK);
    uc_hook intr;
    ASSERT_EQ(uc_hook_add(uc, &intr, UC_HOOK_INTR, reinterpret_cast<void*>(onInterrupt), &run, 1, 0), UC_ERR_OK);
    ASSERT_EQ(uc_hook_add(uc, &code, UC_HOOK_CODE, reinterpret_cast<void*>(onCode), &run, 1, 0), UC_ERR_OK);
    // With IP 0xFFF0 this is the reset vector: 0xF000 * 16 + 0xFFF0 = 0xFFFF0.
    u32 cs = 0xF000;
    uc_reg_write(uc, UC_X86_REG_CS, &cs);
    // The end address is out of reach, so the run stops at kSpin, on an error or after 5,000,000
    // instructions; the 0 means no time limit.
    const uc_err err = uc_emu_start(uc, 0xFFF0, 0xFFFFFFFF, 0, 5000000);
    u32 stopCs = 0, stopIp = 0;
    uc_reg_read(uc, UC_X86_REG_CS, &stopCs);
    uc_reg_read(uc, UC_X86_REG_IP, &stopIp);
    EXPECT_EQ(err, UC_ERR_OK) << uc_strerror(err) << " at " << std::hex << stopCs << ":" << stopIp;
    // Picks up what the guest wrote since its last service-port access; it needs the engine still
    // open.
    syncToSim(&run);
    uc_close(uc);
    collect(&out, ucHost);

    ASSERT_TRUE(out.reachedEntry) << "stopped at " << std::hex << stopCs << ":" << stopIp << std::dec << ", "
                                  << out.calls.size() << " disk calls, row 0 '" << out.rows[0] << "'";
    EXPECT_EQ(out.entryLinear, emu.entryLinear);
    EXPECT_EQ(out.entryDl, emu.entryDl);
    EXPECT_EQ(out.entryAx, emu.entryAx);
    EXPECT_TRUE(out.spun);
    EXPECT_EQ(out.rows, emu.rows);
    // Fatal on mismatch, because the loop indexes both lists by one length.
    ASSERT_EQ(out.calls.size(), emu.calls.size());
    for (size_t i = 0; i < out.calls.size(); ++i) EXPECT_TRUE(out.calls[i] == emu.calls[i]) << "call " << i;
    EXPECT_EQ(out.readAx, emu.readAx);
    // 0x8D5 keeps the arithmetic flags CF, PF, AF, ZF, SF and OF (1 + 4 + 0x10 + 0x40 + 0x80 +
    // 0x800); differences in other bits, such as IF, are ignored.
    EXPECT_EQ(out.readFlags & 0x8D5, emu.readFlags & 0x8D5);
    EXPECT_EQ(out.e820Entries, emu.e820Entries);
    EXPECT_EQ(out.e820Dump, emu.e820Dump);
    EXPECT_EQ(out.readData, emu.readData);
    EXPECT_EQ(out.videoAx, emu.videoAx);
    EXPECT_EQ(out.videoBx, emu.videoBx);
    EXPECT_EQ(out.videoFlags & 0x8D5, emu.videoFlags & 0x8D5);
}

}  // namespace
