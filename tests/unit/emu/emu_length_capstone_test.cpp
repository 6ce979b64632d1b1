// The lengths of emuInstructionLength against libcapstone's (i386 capstone
// from Debian) in 16-, 32- and 64-bit code: every one- and two-byte opcode
// with each prefix and every ModR/M byte with a SIB byte that reaches both
// displacement forms. Where capstone decodes an instruction the routine must
// size it alike, unless the routine refuses it as a VEX, EVEX or XOP form or
// an opcode that exists to raise #UD.
#include <capstone/capstone.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "emu/emu_length.h"

namespace {

// Opcode bytes (after the prefixes) the routine refuses on purpose.
bool refusedOnPurpose(const std::vector<u8>& insn, u32 at, u32 codeBytes) {
    const u8 op = insn[at];
    const u8 next = insn[at + 1];
    if (op == 0x0F) return next == 0x0B || next == 0xB9 || next == 0xFF;  // UD2, UD1, UD0
    if (op == 0xC4 || op == 0xC5 || op == 0x62) return codeBytes == 8 || (next >> 6) == 3;
    if (op == 0x8F) return (next & 0x38) != 0;
    return false;
}

// A near CALL, JMP or RET with an operand-size prefix in 64-bit code: one
// vendor's processors take a 16-bit operand, the other's ignore the prefix.
// 0F 78 after 66 or F2: one vendor's EXTRQ and INSERTQ, the other's VMREAD.
bool vendorsDiffer(const std::vector<u8>& insn, u32 at, u32 codeBytes) {
    bool has66 = false;
    bool hasF2 = false;
    for (u32 i = 0; i < at; ++i) {
        has66 = has66 || insn[i] == 0x66;
        hasF2 = hasF2 || insn[i] == 0xF2;
    }
    const u8 op = insn[at];
    if (op == 0x0F) return insn[at + 1] == 0x78 && (has66 || hasF2);
    return codeBytes == 8 && has66 && (op == 0xE8 || op == 0xE9 || op == 0xC2);
}

TEST(EmuInstructionLengthCapstone, AgreesOnTheOpcodeMapsInEveryCodeSize) {
    const struct {
        u32 codeBytes;
        cs_mode mode;
    } modes[] = {{2, CS_MODE_16}, {4, CS_MODE_32}, {8, CS_MODE_64}};
    const std::vector<std::vector<u8>> prefixSets = {{},     {0x66}, {0x67},       {0xF2},      {0xF3},
                                                     {0x64}, {0x48}, {0x66, 0x48}, {0x66, 0x67}};
    u32 compared = 0;
    std::string mismatches;
    for (const auto& m : modes) {
        csh handle = 0;
        ASSERT_EQ(cs_open(CS_ARCH_X86, m.mode, &handle), CS_ERR_OK);
        for (const auto& prefixes : prefixSets) {
            if (m.codeBytes != 8 && prefixes.size() != 0 && prefixes.back() == 0x48) continue;  // DEC EAX there
            for (u32 twoByte = 0; twoByte < 2; ++twoByte) {
                for (u32 op = 0; op < 256; ++op) {
                    // Prefixes come from the sets above only.
                    if (twoByte == 0 &&
                        (emuIsLegacyPrefix(static_cast<u8>(op)) || (m.codeBytes == 8 && (op & 0xF0) == 0x40)))
                        continue;
                    // The first mismatch of an opcode is enough to show it.
                    bool opcodeDiffers = false;
                    for (u32 modRm = 0; modRm < 256 && !opcodeDiffers; ++modRm) {
                        // SIB 0x25 (no base: disp32) and 0x00 (base EAX).
                        for (u8 sib : {0x00, 0x25}) {
                            std::vector<u8> insn = prefixes;
                            if (twoByte != 0) insn.push_back(0x0F);
                            const u32 at = static_cast<u32>(prefixes.size());
                            insn.push_back(static_cast<u8>(op));
                            insn.push_back(static_cast<u8>(modRm));
                            insn.push_back(sib);
                            insn.resize(24, 0x01);
                            cs_insn* decoded = nullptr;
                            const size_t n = cs_disasm(handle, insn.data(), insn.size(), 0x1000, 1, &decoded);
                            const u32 theirs = n == 1 ? decoded->size : 0;
                            if (n != 0) cs_free(decoded, n);
                            const u32 ours = emuInstructionLength(insn.data(), 15, m.codeBytes);
                            if (theirs == 0 || theirs > 15) continue;
                            if (ours == 0 && refusedOnPurpose(insn, at, m.codeBytes)) continue;
                            if (vendorsDiffer(insn, at, m.codeBytes)) continue;
                            ++compared;
                            if (ours != theirs) {
                                opcodeDiffers = true;
                                char line[160];
                                std::string hex;
                                for (u32 i = 0; i < theirs + 2 && i < insn.size(); ++i) {
                                    snprintf(line, sizeof line, "%02X ", insn[i]);
                                    hex += line;
                                }
                                snprintf(line, sizeof line, "code %u: %s ours %u capstone %u\n", m.codeBytes * 8,
                                         hex.c_str(), ours, theirs);
                                mismatches += line;
                                break;
                            }
                            // One SIB matters only where the ModR/M takes one.
                            if ((modRm & 7u) != 4 || (modRm >> 6) == 3) break;
                        }
                    }
                }
            }
        }
        cs_close(&handle);
    }
    EXPECT_GT(compared, 100000u);
    EXPECT_EQ(mismatches, "");
}

}  // namespace
