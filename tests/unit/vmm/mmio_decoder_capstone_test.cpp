// The trapped-access decoder's lengths for its MMX and XMM moves against
// libcapstone's (i386 capstone from Debian): every ModR/M, SIB and
// displacement form of each move and prefix, in 16- and 32-bit code. The
// length is how far the decoder moved RIP.
#include <capstone/capstone.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "emu/guest_regs.h"
#include "tests/sim/sim_machine.h"
#include "vmm/mmio_decoder.h"

namespace {

constexpr u64 kRip = 0x1000;
constexpr u64 kTrapped = 0xFED00010ull;

// Registers all zero, every access succeeds.
class ZeroCpu : public GuestCpu {
public:
    // Padded instruction bytes that every fetch returns whole, whatever rip holds.
    u8 code[kGuestCpuFetchBytes] = {};
    bool code32 = true;
    u64 rip = kRip;

    bool fetchInstruction(u8 (&bytes)[kGuestCpuFetchBytes]) override {
        memcpy(bytes, code, sizeof code);
        return true;
    }
    bool isLongMode() override { return false; }
    void getCodeSize(u8* csL, u8* csD) override {
        *csL = 0;
        *csD = code32 ? 1 : 0;
    }
    // Follows code32, so the 16-bit cases run as real mode and the 32-bit ones as protected mode.
    bool isProtectedMode() override { return code32; }
    u32 getFlags() override { return 0x2; }
    void setFlags(u32) override {}
    // Only RIP reads back non-zero, so base and index registers add nothing to an operand's
    // address.
    u64 getReg(u32 r) override { return r == kGuestRip ? rip : 0; }
    u64 readReg(u32 r, u32) override { return getReg(r); }
    void addToReg(u32, u64) override {}
    void subFromReg(u32, u64) override {}
    void writeReg(u32, u64, u32, bool) override {}
    // The sole place rip changes. The test reads the decoded length back as rip - kRip, which
    // holds because each case builds a new ZeroCpu starting at kRip.
    void skipInstruction(u32 length) override { rip += length; }
    bool readVirt64(u64, u64* v) override {
        *v = 0;
        return true;
    }
    bool writeVirt(u64, u64, u32) override { return true; }
    u64 linearFromReg(u32, u32, u32) override { return 0; }
    u64 translate(u64 a) override { return a; }
    bool readGuest(u64, u64, u32 size, void* buffer) override {
        memset(buffer, 0, size);
        return true;
    }
    bool writeGuest(u64, u64, u32, const void*) override { return true; }
};

struct AnyDevice : MmioRangeAccess {
    bool rangeAccess(bool isRead, u64, u32 size, void* buffer) override {
        if (isRead) memset(buffer, 0x5A, size);
        return true;
    }
};

TEST(MmioDecoderCapstone, VectorMoveLengthsAgreeForEveryOperandForm) {
    csh cs16 = 0, cs32 = 0;
    ASSERT_EQ(cs_open(CS_ARCH_X86, CS_MODE_16, &cs16), CS_ERR_OK);
    ASSERT_EQ(cs_open(CS_ARCH_X86, CS_MODE_32, &cs32), CS_ERR_OK);
    struct Form {
        u8 prefix;  // 0: none
        u8 opcode;
    };
    // All are 0F-map opcodes. The prefix selects the variant: 0F 6F is an MMX load, F3 0F 6F an
    // XMM one.
    const Form forms[] = {{0, 0x10}, {0, 0x11}, {0x66, 0x10}, {0x66, 0x11},
                          {0, 0x6F}, {0, 0x7F}, {0xF3, 0x6F}, {0xF3, 0x7F}};
    u32 compared = 0;
    for (const bool code32 : {false, true}) {
        for (const Form& f : forms) {
            // Stops before 0xC0 because mod 3 names a register operand, which makes no memory
            // access to trap.
            for (u32 modrm = 0; modrm < 0xC0; ++modrm) {
                // Each SIB base and scale once, with index 1.
                for (u32 sib = 0x08; sib < 0x100; sib += 0x40) {
                    // The base matters to the length: with mod 0, base 5 means a disp32 and no
                    // base register. ModR/M 04 with SIB 0D therefore takes four more bytes than
                    // with SIB 09.
                    for (u32 base = 0; base < 8; ++base) {
                        std::vector<u8> bytes;
                        if (f.prefix != 0) bytes.push_back(f.prefix);
                        // The SIB byte is emitted for every form. Where the ModR/M calls for none,
                        // it is just a displacement byte or trailing filler.
                        bytes.insert(bytes.end(),
                                     {0x0F, f.opcode, static_cast<u8>(modrm), static_cast<u8>((sib & 0xF8) | base)});
                        // The 0x11 filler supplies any displacement and pads to the full fetch
                        // size that the memcpy below reads.
                        bytes.resize(kGuestCpuFetchBytes, 0x11);
                        ZeroCpu cpu;
                        cpu.code32 = code32;
                        memcpy(cpu.code, bytes.data(), kGuestCpuFetchBytes);
                        AnyDevice dev;
                        MmioDecoder decoder(&cpu, &dev, true);
                        // 0F 11 and 0F 7F store to memory, while 0F 10 and 0F 6F load from it.
                        const bool write = f.opcode == 0x11 || f.opcode == 0x7F;
                        ASSERT_TRUE(vmMonDecodeAndEmulate(&decoder, !write, write, kTrapped))
                            << "status " << decoder.status() << " modrm " << modrm;
                        cs_insn* insn = nullptr;
                        const size_t n = cs_disasm(code32 ? cs32 : cs16, bytes.data(), bytes.size(), kRip, 1, &insn);
                        ASSERT_EQ(n, 1u) << "modrm " << modrm;
                        // For example, 66 0F 10 44 09 11 in 32-bit code has a SIB byte and a
                        // disp8, so both sides should give 6 and rip ends at 0x1006.
                        EXPECT_EQ(cpu.rip - kRip, insn->size)
                            << (code32 ? "32" : "16") << "-bit " << insn->mnemonic << " " << insn->op_str;
                        cs_free(insn, n);
                        ++compared;
                        // Only rm 4 in 32-bit code has a SIB byte.
                        if (!code32 || (modrm & 7u) != 4) break;
                    }
                    // Leaves the scale loop as well, so a form without a SIB byte is compared
                    // once, not 32 times.
                    if (!code32 || (modrm & 7u) != 4) break;
                }
            }
        }
    }
    // One case per ModR/M, form and code size would give exactly 3072, so exceeding it shows that
    // the SIB loops ran too.
    EXPECT_GT(compared, 2u * 8 * 0xC0);
    cs_close(&cs16);
    cs_close(&cs32);
}

}  // namespace
