// Segment behaviour against a second implementation of the processor:
// 16-bit code with 32-bit addresses beyond 64 KB in big real mode (unicorn
// checks no real-mode limit, which is what a cached 4 GB limit gives),
// POP SS between stacks of both sizes in protected mode through a GDT, and
// a far jump to the limit of its code segment and one past it. Registers,
// the stack pointer, the memory and the exceptions both leave must agree.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <cstring>
#include <vector>

#include "emu/emu_decode.h"
#include "emu/emu_engine.h"
#include "emu/emu_insn.h"
#include "tests/unit/emu/emu_fixture.h"

namespace {

constexpr u64 kCodeLinear = 0x7000;
constexpr u64 kWindow = 0x10000;  // DS = ES = SS = 0x1000 in real mode
constexpr u32 kWindowBytes = 0x40000;
constexpr u64 kGdt = 0x1000;

const int kUcRegs[8] = {UC_X86_REG_EAX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_EBX,
                        UC_X86_REG_ESP, UC_X86_REG_EBP, UC_X86_REG_ESI, UC_X86_REG_EDI};

class UnicornSegmentTest : public EmuGuestTest {
protected:
    void SetUp() override {
        EmuGuestTest::SetUp();
        emuSetExecHooks(emuInstructionHooks());
    }
    void TearDown() override {
        if (uc != nullptr) uc_close(uc);
        EmuGuestTest::TearDown();
    }
    void open(uc_mode mode) {
        if (uc != nullptr) uc_close(uc);
        uc = nullptr;
        ASSERT_EQ(uc_open(UC_ARCH_X86, mode, &uc), UC_ERR_OK);
        ASSERT_EQ(uc_mem_map(uc, 0, 0x100000, UC_PROT_ALL), UC_ERR_OK);
    }
    // Both sides hold the same bytes at linear.
    void both(u64 linear, const void* bytes, u32 count) {
        sim().writeBytes(linear, bytes, count);
        uc_mem_write(uc, linear, bytes, count);
    }
    void expectSameRegisters(const std::string& what) {
        for (u32 n = 0; n < 8; ++n) {
            u32 v = 0;
            uc_reg_read(uc, kUcRegs[n], &v);
            EXPECT_EQ(static_cast<u32>(cpu.gpr(n)), v) << what << " register " << n;
        }
    }
    // Both sides in 32-bit protected mode over the same GDT at kGdt.
    void protectedModeWithGdt(const u64* gdt, u32 bytes) {
        open(UC_MODE_32);
        emuCpuReset(&cpu);
        cpu.cr0 |= kEmuCr0Pe;
        cpu.mode = kEmuModeProtected;
        both(kGdt, gdt, bytes);
        cpu.gdtr = {static_cast<u16>(bytes - 1), kGdt};
        uc_x86_mmr table{0, kGdt, bytes - 1, 0};
        ASSERT_EQ(uc_reg_write(uc, UC_X86_REG_GDTR, &table), UC_ERR_OK);
    }
    uc_engine* uc = nullptr;
};

TEST_F(UnicornSegmentTest, SixteenBitCodeReachesThirtyTwoBitOffsetsInBigRealMode) {
    const std::vector<std::vector<u8>> forms = {
        {0xF3, 0x67, 0x88, 0x70, 0x05},           // REP MOV [EAX+5], DH
        {0x67, 0x8B, 0x04, 0x58},                 // MOV AX, [EAX+EBX*2]
        {0x67, 0x89, 0x94, 0x8E, 0x10, 0, 0, 0},  // MOV [ESI+ECX*4+0x10], DX
        {0x67, 0xA1, 0x00, 0x00, 0x02, 0x00},     // MOV AX, [0x20000]
        {0x67, 0xA5},                             // MOVSW with ESI and EDI
        {0x67, 0xD7},                             // XLAT with EBX
        {0x67, 0x00, 0x45, 0x04},                 // ADD [EBP+4], AL
        {0x67, 0x0F, 0xB6, 0x0C, 0x1F},           // MOVZX CX, byte [EDI+EBX]
        {0x67, 0xC4, 0x1E},                       // LES BX, [ESI]
    };
    std::vector<u8> window(kWindowBytes);
    for (u32 i = 0; i < kWindowBytes; ++i) window[i] = static_cast<u8>(i * 7 + (i >> 8));
    const u32 regs[8] = {0x00012345, 0x00001111, 0x0000BEEF, 0x00010202,
                         0x00000800, 0x00023456, 0x00014444, 0x00021000};
    for (const std::vector<u8>& insn : forms) {
        const std::string what = ::testing::PrintToString(insn);
        open(UC_MODE_16);
        emuCpuReset(&cpu);
        EmuSegCache* segs[] = {&cpu.ds, &cpu.es, &cpu.ss};
        for (EmuSegCache* s : segs) {
            s->selector = s->visibleSelector = 0x1000;
            s->base = kWindow;
            // The limit protected mode left in the cache.
            s->effLimit = 0xFFFFFFFF;
        }
        cpu.cs.selector = cpu.cs.visibleSelector = 0;
        cpu.cs.base = 0;
        cpu.rip() = kCodeLinear;
        for (u32 n = 0; n < 8; ++n) cpu.gpr(n) = regs[n];
        both(kCodeLinear, insn.data(), static_cast<u32>(insn.size()));
        both(kWindow, window.data(), kWindowBytes);
        EmuEngine engine(&cpu);
        execEngineRun(&engine, 1);
        ASSERT_EQ(stops, 0u) << what;
        ASSERT_EQ(cpu.insnFaulted, 0) << what;

        for (u32 n = 0; n < 8; ++n) uc_reg_write(uc, kUcRegs[n], &regs[n]);
        const u16 zero = 0, data = 0x1000;
        uc_reg_write(uc, UC_X86_REG_CS, &zero);
        uc_reg_write(uc, UC_X86_REG_DS, &data);
        uc_reg_write(uc, UC_X86_REG_ES, &data);
        uc_reg_write(uc, UC_X86_REG_SS, &data);
        ASSERT_EQ(uc_emu_start(uc, kCodeLinear, 0xFFFFF, 0, 1), UC_ERR_OK) << what;

        expectSameRegisters(what);
        u32 ucIp = 0;
        uc_reg_read(uc, UC_X86_REG_IP, &ucIp);
        EXPECT_EQ(static_cast<u32>(cpu.rip()) & 0xFFFF, ucIp & 0xFFFF) << what;
        std::vector<u8> mine(kWindowBytes), theirs(kWindowBytes);
        sim().readBytes(kWindow, mine.data(), kWindowBytes);
        uc_mem_read(uc, kWindow, theirs.data(), kWindowBytes);
        EXPECT_EQ(memcmp(mine.data(), theirs.data(), kWindowBytes), 0) << what;
    }
}

// POP SS takes its value from the old stack and moves the old stack's
// pointer: ESP whole from a 32-bit stack, SP alone from a 16-bit one.
TEST_F(UnicornSegmentTest, PopSsMovesTheOldStacksPointer) {
    // GDT: 1 code 32 flat, 2 data 32 flat, 3 data 16 at 0x40000.
    const u64 gdt[] = {0, 0x00CF9A000000FFFFull, 0x00CF92000000FFFFull, 0x000092040000FFFFull};
    struct Case {
        const char* name;
        u16 oldSs, newSs;
        u32 esp;
        u64 valueAt;  // linear address of the popped selector
    } cases[] = {
        {"32-bit stack to a 16-bit one", 0x10, 0x18, 0x0001FFFC, 0x1FFFC},
        {"16-bit stack to a 32-bit one", 0x18, 0x10, 0xABCDFFFC, 0x40000 + 0xFFFC},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        protectedModeWithGdt(gdt, sizeof gdt);
        cpu.cs.selector = 0x08;
        ASSERT_EQ(emuLoadSegmentDescriptor(&cpu, &cpu.cs), 0u);
        cpu.cs.visibleSelector = 0x08;
        cpu.ss.selector = c.oldSs;
        ASSERT_EQ(emuLoadSegmentDescriptor(&cpu, &cpu.ss), 0u);
        cpu.ss.visibleSelector = c.oldSs;
        const u16 cs = 0x08;
        ASSERT_EQ(uc_reg_write(uc, UC_X86_REG_SS, &c.oldSs), UC_ERR_OK);
        ASSERT_EQ(uc_reg_write(uc, UC_X86_REG_CS, &cs), UC_ERR_OK);
        const u32 value = c.newSs;
        both(c.valueAt, &value, 4);
        const u8 pop = 0x17;
        both(kCodeLinear, &pop, 1);
        cpu.rip() = kCodeLinear;
        cpu.gpr(kGuestRsp) = c.esp;
        uc_reg_write(uc, UC_X86_REG_ESP, &c.esp);
        EmuEngine engine(&cpu);
        execEngineRun(&engine, 1);
        ASSERT_EQ(cpu.insnFaulted, 0);
        ASSERT_EQ(uc_emu_start(uc, kCodeLinear, 0xFFFFFFFF, 0, 1), UC_ERR_OK);
        u32 ucEsp = 0;
        u16 ucSs = 0;
        uc_reg_read(uc, UC_X86_REG_ESP, &ucEsp);
        uc_reg_read(uc, UC_X86_REG_SS, &ucSs);
        EXPECT_EQ(cpu.ss.visibleSelector, ucSs);
        EXPECT_EQ(static_cast<u32>(cpu.gpr(kGuestRsp)), ucEsp);
    }
}

TEST_F(UnicornSegmentTest, FarJumpPastTheTargetsLimitFaults) {
    // GDT: 1 code 32 flat, 2 data 32 flat, 3 code 32 at 0 with a 4 KB limit.
    const u64 gdt[] = {0, 0x00CF9A000000FFFFull, 0x00CF92000000FFFFull, 0x00409A0000000FFFull};
    static std::vector<u32> ours;
    EmuExecHooks hooks = *emuInstructionHooks();
    hooks.raiseException = [](EmuCpu*, u32 vector, u32, bool) { ours.push_back(vector); };
    emuSetExecHooks(&hooks);
    struct Case {
        const char* name;
        u32 offset;
    } cases[] = {{"to the limit", 0xFFF}, {"past the limit", 0x1000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ours.clear();
        protectedModeWithGdt(gdt, sizeof gdt);
        for (EmuSegCache* seg : {&cpu.cs, &cpu.ss}) {
            seg->selector = seg == &cpu.cs ? 0x08 : 0x10;
            ASSERT_EQ(emuLoadSegmentDescriptor(&cpu, seg), 0u);
            seg->visibleSelector = seg->selector;
        }
        const u16 cs = 0x08, ss = 0x10;
        ASSERT_EQ(uc_reg_write(uc, UC_X86_REG_SS, &ss), UC_ERR_OK);
        ASSERT_EQ(uc_reg_write(uc, UC_X86_REG_CS, &cs), UC_ERR_OK);
        // JMP FAR 0x18:offset.
        const u8 jump[] = {0xEA,
                           static_cast<u8>(c.offset),
                           static_cast<u8>(c.offset >> 8),
                           static_cast<u8>(c.offset >> 16),
                           static_cast<u8>(c.offset >> 24),
                           0x18,
                           0};
        both(kCodeLinear, jump, sizeof jump);
        cpu.rip() = kCodeLinear;
        EmuEngine engine(&cpu);
        execEngineRun(&engine, 1);

        // Unicorn hands exceptions to the hook instead of the IDT.
        std::vector<u32> theirs;
        uc_hook intr{};
        auto onInterrupt = [](uc_engine* engine, u32 number, void* list) {
            static_cast<std::vector<u32>*>(list)->push_back(number);
            uc_emu_stop(engine);
        };
        ASSERT_EQ(uc_hook_add(uc, &intr, UC_HOOK_INTR, reinterpret_cast<void*>(+onInterrupt), &theirs, 1, 0),
                  UC_ERR_OK);
        uc_emu_start(uc, kCodeLinear, 0xFFFFFFFF, 0, 1);
        EXPECT_EQ(ours, theirs);
        u32 eip = 0;
        u16 ucCs = 0;
        uc_reg_read(uc, UC_X86_REG_EIP, &eip);
        uc_reg_read(uc, UC_X86_REG_CS, &ucCs);
        EXPECT_EQ(static_cast<u32>(cpu.rip()), eip);
        EXPECT_EQ(cpu.cs.visibleSelector, ucCs);
    }
}

}  // namespace
