// The emulator's instruction lengths against libcapstone's (i386 capstone
// from Debian, installed by tools/setup.sh). Each byte sequence runs as one
// instruction in the emulator; its length is how far IP moved. Control
// transfers that leave the sequence (far, indirect, returns, interrupts)
// are not measured that way and are left out; relative branches carry a
// zero displacement so that taken and not taken both end after the
// instruction. Sequences the emulator refuses (an exception, an
// unsupported entry) are not compared either, but every opcode of the
// implemented map must be measured somewhere. The one difference allowed:
// capstone refuses LOCK on forms that cannot be locked, where the processor
// raises #UD and the emulator does not yet; there the length must be
// capstone's for the form without LOCK, plus the prefix.
#include <capstone/capstone.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <utility>
#include <set>
#include <string>
#include <vector>

#include "tests/unit/emu/emu_insn_fixture.h"

namespace {

// Opcodes whose IP after the instruction does not follow from its length.
bool leavesTheSequence(u8 op0, int op1, u8 modrm) {
    if (op1 < 0) {
        switch (op0) {
        case 0x9A:
        case 0xEA:
        case 0xC2:
        case 0xC3:
        case 0xCA:
        case 0xCB:
        case 0xCC:
        case 0xCD:
        case 0xCE:
        case 0xCF: return true;
        case 0xFF: {
            const u32 reg = (modrm >> 3) & 7u;
            return reg >= 2 && reg <= 5;
        }
        default: return false;
        }
    }
    return false;
}

// Relative branches: the bytes after the opcode are the displacement,
// which stays zero.
bool relativeBranch(u8 op0, int op1) {
    if (op1 >= 0) return op0 == 0x0F && op1 >= 0x80 && op1 <= 0x8F;
    return (op0 >= 0x70 && op0 <= 0x7F) || (op0 >= 0xE0 && op0 <= 0xE3) || op0 == 0xE8 || op0 == 0xE9 || op0 == 0xEB;
}

class CapstoneLengthTest : public EmuInsnTest {
protected:
    void SetUp() override {
        EmuInsnTest::SetUp();
        ASSERT_EQ(cs_open(CS_ARCH_X86, CS_MODE_16, &cs16), CS_ERR_OK);
        ASSERT_EQ(cs_open(CS_ARCH_X86, CS_MODE_32, &cs32), CS_ERR_OK);
        // Data everywhere the operands can reach: small non-zero words, so
        // that divisions and loads of most kinds go through.
        std::vector<u8> ones(0x40000, 0x01);
        sim().writeBytes(0, ones.data(), ones.size());
        flatGdt();
    }
    void TearDown() override {
        cs_close(&cs16);
        cs_close(&cs32);
        EmuInsnTest::TearDown();
    }
    void flatGdt() {
        put64(0x50000, 0);
        put64(0x50008, 0x00CF9A000000FFFFull);
        put64(0x50010, 0x00CF92000000FFFFull);
    }
    // One instruction from a fresh state; its length, 0 when not measured.
    u32 emulatorLength(bool big, const std::vector<u8>& bytes) {
        raised().clear();
        const u32 stopsBefore = stops;
        cpu.regs = GuestRegs{};
        for (u32 n = 0; n < 8; ++n) cpu.gpr(n) = 0x100;
        cpu.gpr(kGuestRdx) = 0;
        cpu.gpr(kGuestRsp) = 0x8000;
        cpu.eflags = 2;
        cpu.cr0 = 0x10;
        cpu.cr4 = 0;
        cpu.idtr = {0x3FF, 0};
        cpu.gdtr = {0x17, 0x50000};
        cpu.mode = kEmuModeReal;
        emuEventRingReset(&cpu.eventRing);
        cpu.intRead = cpu.intWrite = 0;
        realMode();
        if (big) {
            protectedMode();
            setSeg(&cpu.cs, 0x100000, 0x08, true);
            setSeg(&cpu.ds, 0, 0x10, true);
            setSeg(&cpu.ss, 0, 0x10, true);
            setSeg(&cpu.es, 0, 0x10, true);
        } else {
            setSeg(&cpu.cs, 0x100000 - 0x100, 0xFFF0, false);
            setSeg(&cpu.es, 0, 0, false);
            setSeg(&cpu.ds, 0, 0, false);
            setSeg(&cpu.ss, 0, 0, false);
        }
        setSeg(&cpu.fs, 0, 0, big);
        setSeg(&cpu.gs, 0, 0, big);
        cpu.rip() = big ? 0 : 0x100;
        const u32 start = static_cast<u32>(cpu.rip());
        const u16 csBefore = cpu.cs.visibleSelector;
        sim().writeBytes(0x100000, bytes.data(), bytes.size());
        run(1);
        const u32 moved = static_cast<u32>(cpu.rip()) - start;
        if (!raised().empty() || stops != stopsBefore || cpu.cs.visibleSelector != csBefore) return 0;
        if (moved == 0 || moved > 15) return 0;
        return moved;
    }
    u32 capstoneLength(bool big, const std::vector<u8>& bytes) {
        cs_insn* insn = nullptr;
        const size_t n = cs_disasm(big ? cs32 : cs16, bytes.data(), bytes.size(), 0x1000, 1, &insn);
        const u32 size = n == 1 ? insn[0].size : 0;
        if (n > 0) cs_free(insn, n);
        return size;
    }

    csh cs16 = 0;
    csh cs32 = 0;
};

// Prefixes, opcode, ModR/M and SIB where given, then zeros: zero
// displacements and immediates (relative branches land after themselves,
// shift counts and ENTER levels stay 0).
std::vector<u8> build(const std::vector<u8>& prefixes, const std::vector<u8>& opcode, int modrm, int sib) {
    std::vector<u8> b = prefixes;
    b.insert(b.end(), opcode.begin(), opcode.end());
    if (modrm >= 0) b.push_back(static_cast<u8>(modrm));
    if (sib >= 0) b.push_back(static_cast<u8>(sib));
    while (b.size() < 16) b.push_back(0x00);
    return b;
}

std::string hex(const std::vector<u8>& b, size_t n) {
    std::string s;
    char t[4];
    for (size_t i = 0; i < n && i < b.size(); ++i) {
        std::snprintf(t, sizeof t, "%02X ", b[i]);
        s += t;
    }
    return s;
}

// Bytes after the prefixes and opcode that the sweep tries: every ModR/M
// byte (a few with prefixes that do not change the addressing), and for a
// SIB form eight SIB bytes: every scale, no index, ESP and EBP bases.
std::vector<std::pair<int, int>> tails(bool branch, bool fullSweep) {
    if (branch) return {{-1, -1}};
    const int sibs[] = {0x00, 0x24, 0x25, 0x44, 0x65, 0x8D, 0xC8, 0xE5};
    const int fewModrm[] = {0x05, 0x06, 0x45, 0x80, 0xC0};
    std::vector<std::pair<int, int>> out;
    for (int modrm = 0; modrm < 256; ++modrm) {
        const bool sibForm = (modrm & 7) == 4 && modrm < 0xC0;
        bool wanted = fullSweep || sibForm;
        for (int m : fewModrm) wanted = wanted || m == modrm;
        if (!wanted) continue;
        if (!sibForm) {
            out.push_back({modrm, -1});
            continue;
        }
        for (int sib : sibs) out.push_back({modrm, sib});
    }
    return out;
}

TEST_F(CapstoneLengthTest, EveryMeasuredFormHasCapstonesLength) {
    const std::vector<std::vector<u8>> prefixSets = {{}, {0x67}, {0x66}, {0x66, 0x67}, {0x2E}, {0xF3}, {0xF0}};
    std::set<u32> measured;  // opcode (0F map at 0x100 +) with a measurement
    struct Failure {
        u32 count = 0;
        std::string example;
    };
    std::map<std::string, Failure> failures;
    u32 compared = 0;
    u32 lockRefused = 0;
    u32 hintsUndecoded = 0;
    for (int big = 0; big < 2; ++big) {
        for (const auto& prefixes : prefixSets) {
            const bool fullSweep = prefixes.empty() || prefixes == std::vector<u8>{0x67};
            for (u32 code = 0; code < 0x200; ++code) {
                const u8 op = static_cast<u8>(code & 0xFF);
                const bool map0F = code >= 0x100;
                if (!map0F && (emuIsLegacyPrefix(op) || op == 0x0F)) continue;
                const u8 op0 = map0F ? 0x0F : op;
                const int op1 = map0F ? op : -1;
                std::vector<u8> opcode;
                if (map0F) opcode.push_back(0x0F);
                opcode.push_back(op);
                for (const auto& [modrm, sib] : tails(relativeBranch(op0, op1), fullSweep)) {
                    if (leavesTheSequence(op0, op1, static_cast<u8>(modrm & 0xFF))) continue;
                    const std::vector<u8> bytes = build(prefixes, opcode, modrm, sib);
                    const u32 ours = emulatorLength(big != 0, bytes);
                    if (ours == 0) continue;
                    measured.insert(code);
                    ++compared;
                    const u32 theirs = capstoneLength(big != 0, bytes);
                    if (ours == theirs) continue;
                    // Capstone refuses LOCK on a form that cannot be locked (the
                    // processor's #UD there is not raised by the emulator yet): the
                    // length is the unlocked form's and the prefix.
                    if (theirs == 0 && prefixes == std::vector<u8>{0xF0}) {
                        const std::vector<u8> unlocked(bytes.begin() + 1, bytes.end());
                        const u32 plain = capstoneLength(big != 0, unlocked);
                        if (plain != 0 && ours == plain + 1) {
                            ++lockRefused;
                            continue;
                        }
                    }
                    // This capstone decodes none of the hint NOPs (0F 0D, 0F 18-1F),
                    // which the processor runs as NOPs with a ModR/M operand.
                    if (theirs == 0 && map0F && (op == 0x0D || (op >= 0x18 && op <= 0x1F))) {
                        ++hintsUndecoded;
                        continue;
                    }
                    // One report per mode, prefixes and opcode, with its first sequence.
                    const std::string key = std::string(big ? "32-bit " : "16-bit ") +
                                            hex(bytes, prefixes.size() + opcode.size());
                    Failure& entry = failures[key];
                    if (entry.count++ == 0)
                        entry.example = hex(bytes, 12) + ": ours " + std::to_string(ours) + ", capstone " +
                                        std::to_string(theirs);
                }
            }
        }
    }
    for (const auto& [key, f] : failures) ADD_FAILURE() << key << "(" << f.count << " forms) e.g. " << f.example;
    RecordProperty("compared", static_cast<int>(compared));
    RecordProperty("lockRefusedByCapstone", static_cast<int>(lockRefused));
    RecordProperty("hintNopsUndecodedByCapstone", static_cast<int>(hintsUndecoded));
    EXPECT_GT(compared, 100000u);
    // The implemented one-byte and 0F entries each measured at least once.
    const u32 implementedOneByte[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x0C, 0x10, 0x15,
                                      0x18, 0x1D, 0x20, 0x25, 0x27, 0x28, 0x2D, 0x2F, 0x30, 0x35, 0x38, 0x3D,
                                      0x3F, 0x40, 0x4F, 0x50, 0x5F, 0x60, 0x61, 0x62, 0x68, 0x69, 0x6A, 0x6B,
                                      0x6C, 0x6F, 0x70, 0x7F, 0x80, 0x81, 0x83, 0x84, 0x87, 0x88, 0x8B, 0x8C,
                                      0x8D, 0x8E, 0x8F, 0x90, 0x97, 0x98, 0x99, 0x9C, 0x9D, 0x9E, 0x9F, 0xA0,
                                      0xA3, 0xA4, 0xA7, 0xA8, 0xA9, 0xAA, 0xAF, 0xB0, 0xBF, 0xC0, 0xC1, 0xC6,
                                      0xC7, 0xC8, 0xC9, 0xD0, 0xD3, 0xD5, 0xD7, 0xE0, 0xE3, 0xE4, 0xE7, 0xE8,
                                      0xE9, 0xEB, 0xEC, 0xEF, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xFD, 0xFE, 0xFF};
    for (u32 op : implementedOneByte) EXPECT_TRUE(measured.count(op) != 0) << "opcode " << std::hex << op;
    const u32 implemented0F[] = {0x02, 0x03, 0x20, 0x22, 0x40, 0x4F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xA1,
                                 0xA2, 0xA3, 0xA4, 0xA5, 0xAB, 0xAC, 0xAD, 0xAF, 0xB0, 0xB1, 0xB6, 0xB7,
                                 0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF, 0xC0, 0xC1, 0xC7, 0xC8, 0xCF};
    for (u32 op : implemented0F) EXPECT_TRUE(measured.count(0x100 + op) != 0) << "opcode 0F " << std::hex << op;
}

}  // namespace
