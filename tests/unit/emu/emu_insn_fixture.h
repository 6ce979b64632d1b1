// Instruction tests: the instruction layer installed on the emulator guest,
// code placed at CS base, guest exceptions recorded instead of delivered.
#pragma once

#include <vector>

#include "emu/emu_decode.h"
#include "emu/emu_engine.h"
#include "emu/emu_insn.h"
#include "tests/unit/emu/emu_fixture.h"

struct RaisedException {
    u32 vector;
    u32 errorCode;
    bool hasErrorCode;
};

class EmuInsnTest : public EmuGuestTest {
protected:
    static constexpr u64 kCode = 0x10000;
    static constexpr u64 kData = 0x20000;
    static constexpr u64 kStack = 0x30000;

    void SetUp() override {
        EmuGuestTest::SetUp();
        raised().clear();
        EmuExecHooks hooks = *emuInstructionHooks();
        hooks.raiseException = [](EmuCpu*, u32 vector, u32 errorCode, bool has) {
            raised().push_back({vector, errorCode, has});
        };
        emuSetExecHooks(&hooks);
        realMode();
    }
    static std::vector<RaisedException>& raised() {
        static std::vector<RaisedException> list;
        return list;
    }
    // Exactly one exception was raised: vector with errorCode.
    static void expectRaised(u32 vector, u32 errorCode) {
        ASSERT_EQ(raised().size(), 1u);
        EXPECT_EQ(raised()[0].vector, vector);
        EXPECT_EQ(raised()[0].errorCode, errorCode);
    }
    // Real mode: CS = 0x1000, DS = 0x2000, SS = 0x3000, IP 0.
    void realMode() {
        setSeg(&cpu.cs, kCode, 0x1000, false);
        setSeg(&cpu.ds, kData, 0x2000, false);
        setSeg(&cpu.ss, kStack, 0x3000, false);
        cpu.rip() = 0;
    }
    // Flat-ish 32-bit protected mode with the same bases.
    void protectedMode() {
        cpu.cr0 |= 1;
        cpu.mode = kEmuModeProtected;
        setSeg(&cpu.cs, kCode, 0x08, true);
        setSeg(&cpu.ds, kData, 0x10, true);
        setSeg(&cpu.ss, kStack, 0x18, true);
        cpu.rip() = 0;
    }
    static void setSeg(EmuSegCache* s, u64 base, u16 selector, bool big) {
        s->base = base;
        s->selector = selector;
        s->visibleSelector = selector;
        s->defaultBig = big ? 1 : 0;
        s->limit = s->effLimit = big ? 0xFFFFFFFF : 0xFFFF;
    }
    void code(const std::vector<u8>& bytes) { sim().writeBytes(kCode + cpu.rip(), bytes.data(), bytes.size()); }
    u32 run(u64 budget = 1) {
        EmuEngine engine(&cpu);
        return execEngineRun(&engine, budget);
    }
    // Places the bytes at IP and runs one instruction.
    u32 exec(const std::vector<u8>& bytes) {
        code(bytes);
        return run(1);
    }
    u32& reg(u32 n) { return *reinterpret_cast<u32*>(&cpu.gpr(n)); }
    u32 ip() { return static_cast<u32>(cpu.rip()); }
    static void put8(u64 a, u8 v) { sim().writeBytes(a, &v, 1); }
    static void put16(u64 a, u16 v) { sim().writeBytes(a, &v, 2); }
    static u16 get16(u64 a) {
        u16 v = 0;
        sim().readBytes(a, &v, 2);
        return v;
    }
    static u8 get8(u64 a) {
        u8 v = 0;
        sim().readBytes(a, &v, 1);
        return v;
    }
};
