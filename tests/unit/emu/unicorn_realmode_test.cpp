// The 16-bit opcode map against a second implementation of the processor:
// random real-mode states (registers, flags, an 8 KB data window) run one
// instruction in the emulator and in a unicorn CPU in 16-bit mode, with
// register and memory ModR/M forms, plain and behind the operand- and
// address-size prefixes; registers, IP, the defined flags and the data
// window must agree.
//
// Masked flags as in the native oracle (the architecture leaves them
// undefined): logic AF; shifts AF, OF unless the count is 1, CF when the
// count reaches the width; rotates OF unless the count is 1; MUL/IMUL SF,
// ZF, AF, PF; DIV/IDIV all six.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <cstring>
#include <random>
#include <vector>

#include "emu/emu_decode.h"
#include "emu/emu_engine.h"
#include "emu/emu_insn.h"
#include "tests/unit/emu/emu_fixture.h"

namespace {

constexpr u64 kCodeLinear = 0x7000;  // CS 0, IP 0x7000
constexpr u64 kWindow = 0x10000;     // DS = ES = SS = 0x1000
constexpr u32 kWindowBytes = 0x2000;

struct Template {
    const char* name;
    std::vector<u8> opcode;
    bool modrm;
    u32 regField;  // 8: random
    u32 imm;       // immediate bytes
    u32 width;
    u32 undefined;
    enum Kind { kPlain, kShift, kRotate, kDivide } kind;
};

std::vector<Template> templates() {
    std::vector<Template> t;
    for (u8 k = 0; k < 8; ++k) {
        const u32 und = (k == 1 || k == 4 || k == 6) ? kFlagAf : 0;
        const u8 b = static_cast<u8>(8 * k);
        t.push_back({"alu rm8", {b}, true, 8, 0, 1, und, Template::kPlain});
        t.push_back({"alu rm16", {static_cast<u8>(b + 1)}, true, 8, 0, 2, und, Template::kPlain});
        t.push_back({"alu r16 rm", {static_cast<u8>(b + 3)}, true, 8, 0, 2, und, Template::kPlain});
        t.push_back({"alu rm32", {0x66, static_cast<u8>(b + 1)}, true, 8, 0, 4, und, Template::kPlain});
        t.push_back({"alu ax imm", {static_cast<u8>(b + 5)}, false, 8, 2, 2, und, Template::kPlain});
        t.push_back({"grp1 83", {0x83}, true, k, 1, 2, und, Template::kPlain});
        t.push_back({"grp1 80", {0x80}, true, k, 1, 1, und, Template::kPlain});
    }
    for (u8 k = 0; k < 8; ++k) {
        if (k == 6) continue;
        const Template::Kind kind = k < 4 ? Template::kRotate : Template::kShift;
        t.push_back({"shift cl", {0xD3}, true, k, 0, 2, 0, kind});
        // Unicorn's translator aborts on byte rotates by an immediate.
        if (k >= 2) t.push_back({"shift imm8", {0xC0}, true, k, 1, 1, 0, kind});
        t.push_back({"shift 1", {0xD1}, true, k, 0, 2, 0, kind});
    }
    t.push_back({"inc rm", {0xFF}, true, 0, 0, 2, 0, Template::kPlain});
    t.push_back({"dec rm8", {0xFE}, true, 1, 0, 1, 0, Template::kPlain});
    t.push_back({"neg", {0xF7}, true, 3, 0, 2, 0, Template::kPlain});
    t.push_back({"not", {0xF6}, true, 2, 0, 1, 0, Template::kPlain});
    t.push_back({"mul", {0xF7}, true, 4, 0, 2, kFlagSf | kFlagZf | kFlagAf | kFlagPf, Template::kPlain});
    t.push_back({"imul", {0xF6}, true, 5, 0, 1, kFlagSf | kFlagZf | kFlagAf | kFlagPf, Template::kPlain});
    t.push_back({"div", {0xF7}, true, 6, 0, 2, kFlagsArith, Template::kDivide});
    t.push_back({"idiv8", {0xF6}, true, 7, 0, 1, kFlagsArith, Template::kDivide});
    t.push_back({"test", {0x85}, true, 8, 0, 2, kFlagAf, Template::kPlain});
    t.push_back({"mov rm r", {0x89}, true, 8, 0, 2, 0, Template::kPlain});
    t.push_back({"mov r rm8", {0x8A}, true, 8, 0, 1, 0, Template::kPlain});
    t.push_back({"mov rm imm", {0xC7}, true, 0, 2, 2, 0, Template::kPlain});
    t.push_back({"lea", {0x8D}, true, 8, 0, 2, 0, Template::kPlain});
    t.push_back({"xchg", {0x87}, true, 8, 0, 2, 0, Template::kPlain});
    t.push_back({"movzx", {0x0F, 0xB6}, true, 8, 0, 1, 0, Template::kPlain});
    t.push_back({"movsx32", {0x66, 0x0F, 0xBF}, true, 8, 0, 2, 0, Template::kPlain});
    t.push_back({"xadd rm16", {0x0F, 0xC1}, true, 8, 0, 2, 0, Template::kPlain});
    t.push_back({"xadd rm8", {0x0F, 0xC0}, true, 8, 0, 1, 0, Template::kPlain});
    t.push_back({"imul r rm imm8", {0x6B}, true, 8, 1, 2, kFlagSf | kFlagZf | kFlagAf | kFlagPf, Template::kPlain});
    t.push_back({"push rm", {0xFF}, true, 6, 0, 2, 0, Template::kPlain});
    t.push_back({"pop rm", {0x8F}, true, 0, 0, 2, 0, Template::kPlain});
    t.push_back({"push bx", {0x53}, false, 8, 0, 2, 0, Template::kPlain});
    t.push_back({"pop si", {0x5E}, false, 8, 0, 2, 0, Template::kPlain});
    t.push_back({"pusha", {0x60}, false, 8, 0, 2, 0, Template::kPlain});
    t.push_back({"popa", {0x61}, false, 8, 0, 2, 0, Template::kPlain});
    t.push_back({"pushf", {0x9C}, false, 8, 0, 2, 0, Template::kPlain});
    t.push_back({"movsw", {0xA5}, false, 8, 0, 2, 0, Template::kPlain});
    t.push_back({"cmpsb", {0xA6}, false, 8, 0, 1, 0, Template::kPlain});
    t.push_back({"stosw", {0xAB}, false, 8, 0, 2, 0, Template::kPlain});
    t.push_back({"lodsb", {0xAC}, false, 8, 0, 1, 0, Template::kPlain});
    t.push_back({"scasw", {0xAF}, false, 8, 0, 2, 0, Template::kPlain});
    t.push_back({"xlat", {0xD7}, false, 8, 0, 1, 0, Template::kPlain});
    t.push_back({"cbw", {0x98}, false, 8, 0, 2, 0, Template::kPlain});
    t.push_back({"cwd", {0x99}, false, 8, 0, 2, 0, Template::kPlain});
    t.push_back({"daa", {0x27}, false, 8, 0, 1, kFlagOf, Template::kPlain});
    t.push_back({"das", {0x2F}, false, 8, 0, 1, kFlagOf, Template::kPlain});
    t.push_back({"bt rm", {0x0F, 0xA3}, true, 8, 0, 2, kFlagOf | kFlagSf | kFlagAf | kFlagPf, Template::kPlain});
    t.push_back({"bts imm", {0x0F, 0xBA}, true, 5, 1, 2, kFlagOf | kFlagSf | kFlagAf | kFlagPf, Template::kPlain});
    for (u8 cc = 0; cc < 16; ++cc) {
        t.push_back({"jcc", {static_cast<u8>(0x70 + cc)}, false, 8, 1, 1, 0, Template::kPlain});
        t.push_back({"setcc", {0x0F, static_cast<u8>(0x90 + cc)}, true, 0, 0, 1, 0, Template::kPlain});
    }
    return t;
}

const int kUcRegs[8] = {UC_X86_REG_EAX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_EBX,
                        UC_X86_REG_ESP, UC_X86_REG_EBP, UC_X86_REG_ESI, UC_X86_REG_EDI};

struct Sizes;

class UnicornRealModeTest : public EmuGuestTest {
protected:
    void compareTemplates(const Sizes& sizes, u32 seed, u32 rounds, u32* compared);
    void SetUp() override {
        EmuGuestTest::SetUp();
        emuSetExecHooks(emuInstructionHooks());
    }
    // A fresh engine now and then: its translation buffer fills up with the
    // code of every case.
    void openUnicorn() {
        if (uc != nullptr) uc_close(uc);
        uc = nullptr;
        ASSERT_EQ(uc_open(UC_ARCH_X86, UC_MODE_16, &uc), UC_ERR_OK);
        ASSERT_EQ(uc_mem_map(uc, 0, 0x20000, UC_PROT_ALL), UC_ERR_OK);
    }
    void TearDown() override {
        if (uc != nullptr) uc_close(uc);
        EmuGuestTest::TearDown();
    }
    static void seg(EmuSegCache* s, u16 selector) {
        s->selector = s->visibleSelector = selector;
        s->base = static_cast<u64>(selector) * 16;
        s->limit = s->effLimit = 0xFFFF;
        s->defaultBig = 0;
    }
    uc_engine* uc = nullptr;
};

// The sizes a template runs at: the operand-size prefix toggled (0x66
// put in front, or taken away where the template has it) and 32-bit
// addressing behind 0x67, with ModR/M and SIB forms of that size.
struct Sizes {
    const char* name;
    bool toggle66;
    bool addr32;
};

void UnicornRealModeTest::compareTemplates(const Sizes& sizes, u32 seed, u32 rounds, u32* compared) {
    std::mt19937 rng(seed);
    std::vector<u8> window(kWindowBytes);
    std::vector<u8> emuWindow(kWindowBytes);
    std::vector<u8> ucWindow(kWindowBytes);
    for (const Template& t : templates()) {
        openUnicorn();
        // The template at the variant's operand size.
        std::vector<u8> opcode = t.opcode;
        u32 width = t.width;
        u32 immBytes = t.imm;
        if (sizes.toggle66) {
            if (opcode[0] == 0x66) {
                opcode.erase(opcode.begin());
            } else {
                opcode.insert(opcode.begin(), 0x66);
            }
            if (width == 2) {
                width = 4;
                if (immBytes == 2) immBytes = 4;
            } else if (width == 4) {
                width = 2;
            }
        }
        if (sizes.addr32) opcode.insert(opcode.begin(), 0x67);
        const u8 op = t.opcode[0];
        for (u32 round = 0; round < rounds; ++round) {
            std::vector<u8> insn = opcode;
            u32 count = 1;
            if (t.modrm) {
                const u32 mod = rng() % 4;
                const u32 reg = t.regField != 8 ? t.regField : rng() % 8;
                u32 rm = rng() % 8;
                // LEA and the pops need a memory operand; keep SP out of
                // register forms that would move the stack elsewhere.
                const bool memOnly = op == 0x8D;
                const u32 m = memOnly && mod == 3 ? 2 : mod;
                if (m == 3 && t.width != 1 && rm == 4) rm = 3;
                u32 r = reg;
                if (t.width != 1 && r == 4 && t.regField == 8) r = 2;
                insn.push_back(static_cast<u8>(m << 6 | r << 3 | rm));
                if (!sizes.addr32) {
                    if (m == 0 && rm == 6) {
                        const u32 d = rng() & 0x0FFF;
                        insn.push_back(static_cast<u8>(d));
                        insn.push_back(static_cast<u8>(d >> 8));
                    } else if (m == 1) {
                        insn.push_back(static_cast<u8>(rng() & 0x7F));
                    } else if (m == 2) {
                        const u32 d = rng() & 0x03FF;
                        insn.push_back(static_cast<u8>(d));
                        insn.push_back(static_cast<u8>(d >> 8));
                    }
                } else if (m != 3) {
                    bool disp32 = m == 2 || (m == 0 && rm == 5);
                    if (rm == 4) {
                        const u8 sib = static_cast<u8>(rng());
                        insn.push_back(sib);
                        if (m == 0 && (sib & 7u) == 5) disp32 = true;
                    }
                    if (m == 1) insn.push_back(static_cast<u8>(rng() & 0x7F));
                    if (disp32) {
                        const u32 d = rng() & (m == 0 ? 0x0FFF : 0xFF);
                        for (u32 i = 0; i < 4; ++i) insn.push_back(static_cast<u8>(d >> (8 * i)));
                    }
                }
            }
            for (u32 i = 0; i < immBytes; ++i) insn.push_back(static_cast<u8>(rng()));
            if (op == 0xC0 && immBytes == 1) count = insn.back();

            u32 regs[8];
            for (u32& v : regs) v = static_cast<u32>(rng());
            if (sizes.addr32) {
                // Every register may be a base or an index: all small.
                for (u32& v : regs) v &= 0xFF;
            } else {
                // Address registers stay inside the data window.
                regs[kGuestRbx] = (regs[kGuestRbx] & 0xFFFF0000u) | (regs[kGuestRbx] & 0x03FF);
                regs[kGuestRsi] = (regs[kGuestRsi] & 0xFFFF0000u) | (regs[kGuestRsi] & 0x03FF);
                regs[kGuestRdi] = (regs[kGuestRdi] & 0xFFFF0000u) | (regs[kGuestRdi] & 0x03FF);
                regs[kGuestRbp] = (regs[kGuestRbp] & 0xFFFF0000u) | (regs[kGuestRbp] & 0x03FF);
            }
            regs[kGuestRsp] = 0x1000 + ((rng() & (sizes.addr32 ? 0x1FF : 0x3FF)) & ~1u);
            if (op == 0xD3) count = regs[kGuestRcx] & 0xFF;
            const u32 flags = 2 | (static_cast<u32>(rng()) & (kFlagsArith | kFlagDf));
            for (u8& b : window) b = static_cast<u8>(rng());

            // The emulator.
            emuCpuReset(&cpu);
            seg(&cpu.cs, 0);
            seg(&cpu.ds, 0x1000);
            seg(&cpu.es, 0x1000);
            seg(&cpu.ss, 0x1000);
            cpu.rip() = kCodeLinear;
            for (u32 n = 0; n < 8; ++n) cpu.gpr(n) = regs[n];
            cpu.eflags = flags;
            sim().writeBytes(kCodeLinear, insn.data(), insn.size());
            sim().writeBytes(kWindow, window.data(), kWindowBytes);
            stops = 0;
            EmuEngine engine(&cpu);
            execEngineRun(&engine, 1);
            if (t.kind == Template::kDivide && cpu.insnFaulted != 0) continue;
            ASSERT_EQ(stops, 0u) << t.name << " " << sizes.name;

            // Unicorn.
            uc_mem_write(uc, kCodeLinear, insn.data(), insn.size());
            // Unicorn keeps translated code: drop it for the new bytes.
            uc_ctl_remove_cache(uc, kCodeLinear, kCodeLinear + 16);
            uc_mem_write(uc, kWindow, window.data(), kWindowBytes);
            for (u32 n = 0; n < 8; ++n) uc_reg_write(uc, kUcRegs[n], &regs[n]);
            u32 uflags = flags;
            uc_reg_write(uc, UC_X86_REG_EFLAGS, &uflags);
            const u16 cs = 0, ds = 0x1000;
            uc_reg_write(uc, UC_X86_REG_CS, &cs);
            uc_reg_write(uc, UC_X86_REG_DS, &ds);
            uc_reg_write(uc, UC_X86_REG_ES, &ds);
            uc_reg_write(uc, UC_X86_REG_SS, &ds);
            // Unicorn takes the start as IP; CS is 0 on both sides.
            ASSERT_EQ(uc_emu_start(uc, kCodeLinear, 0xFFFFF, 0, 1), UC_ERR_OK) << t.name << " " << sizes.name;

            u32 mask = kFlagsArith & ~t.undefined;
            const u32 masked = count & 31u;
            const u32 bits = 8 * width;
            if (t.kind == Template::kShift) {
                mask &= ~kFlagAf;
                if (masked != 1) mask &= ~kFlagOf;
                if (masked >= bits) mask &= ~kFlagCf;
            }
            if (t.kind == Template::kRotate && masked != 1) mask &= ~kFlagOf;

            const std::string what = std::string(t.name) + " " + sizes.name + " " + ::testing::PrintToString(insn);
            for (u32 n = 0; n < 8; ++n) {
                u32 v = 0;
                uc_reg_read(uc, kUcRegs[n], &v);
                ASSERT_EQ(static_cast<u32>(cpu.gpr(n)), v) << what << " register " << n << " was " << regs[n];
            }
            u32 ucIp = 0;
            uc_reg_read(uc, UC_X86_REG_IP, &ucIp);
            ASSERT_EQ(static_cast<u32>(cpu.rip()) & 0xFFFF, ucIp & 0xFFFF) << what;
            uc_reg_read(uc, UC_X86_REG_EFLAGS, &uflags);
            ASSERT_EQ(cpu.eflags & mask, uflags & mask) << what << " flags in " << flags;
            sim().readBytes(kWindow, emuWindow.data(), kWindowBytes);
            uc_mem_read(uc, kWindow, ucWindow.data(), kWindowBytes);
            ASSERT_EQ(memcmp(emuWindow.data(), ucWindow.data(), kWindowBytes), 0) << what;
            ++*compared;
        }
    }
}

TEST_F(UnicornRealModeTest, SixteenBitFormsAgree) {
    u32 compared = 0;
    compareTemplates(Sizes{"16-bit", false, false}, 0x1616, 100, &compared);
    EXPECT_GT(compared, 10000u);
}

// The same templates behind 0x66, 0x67 and both: the 32-bit operand forms
// with 16-bit addresses, the 16-bit forms with 32-bit addresses and SIB
// bytes, and 32 bits of both, each against the second implementation.
TEST_F(UnicornRealModeTest, SizePrefixedFormsAgree) {
    const Sizes variants[] = {
        {"behind 0x66", true, false},
        {"behind 0x67", false, true},
        {"behind 0x66 0x67", true, true},
    };
    for (const Sizes& v : variants) {
        u32 compared = 0;
        compareTemplates(v, 0x6667, 40, &compared);
        EXPECT_GT(compared, 3000u) << v.name;
    }
}

}  // namespace
