// The x87 control instructions, the environment and state images and
// FXSAVE/FXRSTOR on the held x87/SSE state.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "tests/unit/emu/emu_insn_fixture.h"

namespace {

TEST_F(EmuInsnTest, FninitThenTheStatusAndControlWords) {
    protectedMode();
    cpu.gpr(kGuestRax) = 0xAAAA5555;
    exec({0xDB, 0xE3});  // fninit
    exec({0xDF, 0xE0});  // fnstsw ax
    EXPECT_EQ(reg(kGuestRax), 0xAAAA0000u);
    exec({0xD9, 0x3D, 0x40, 0, 0, 0});  // fnstcw [0x40]
    EXPECT_EQ(get16(kData + 0x40), 0x037Fu);
    put16(kData + 0x50, 0xEEEE);
    exec({0xDD, 0x3D, 0x50, 0, 0, 0});  // fnstsw [0x50]
    EXPECT_EQ(get16(kData + 0x50), 0u);
    EXPECT_TRUE(raised().empty());
}

TEST_F(EmuInsnTest, X87UnderTsIsNmAndArithmeticStopsTheOs) {
    protectedMode();
    cpu.cr0 |= 8;
    exec({0xDB, 0xE3});
    ASSERT_EQ(raised().size(), 1u);
    EXPECT_EQ(raised()[0].vector, kVectorNm);
    cpu.cr0 &= ~8ull;
    for (const std::vector<u8>& c : {std::vector<u8>{0xD8, 0xC0}, std::vector<u8>{0xDD, 0xC0},
                                     std::vector<u8>{0xDB, 0x28}, std::vector<u8>{0x0F, 0xAE, 0x10}}) {
        SCOPED_TRACE(::testing::PrintToString(c));
        stops = 0;
        cpu.rip() = 0x100;
        exec(c);
        EXPECT_EQ(stops, 1u);
        EXPECT_EQ(ip(), 0x100u);
    }
}

TEST_F(EmuInsnTest, FxsaveCoversAPageBoundaryAndFxrstorChecksMxcsr) {
    protectedMode();
    // 512 bytes from 0x100 below a page end: both pages are written.
    const u32 at = 0x1000 - 0x100;
    exec({0x0F, 0xAE, 0x05, static_cast<u8>(at), static_cast<u8>(at >> 8), 0, 0});  // fxsave [at]
    EXPECT_TRUE(raised().empty());
    EXPECT_EQ(get16(kData + at), 0x40u);               // FCW at reset
    EXPECT_EQ(get32(kData + at + 24), 0x1F80u);        // MXCSR
    EXPECT_EQ(get32(kData + at + 28), kEmuMxcsrMask);  // MXCSR_MASK
    // An image with FCW 0x027F and MXCSR 0x1FC0 loads and saves back.
    put16(kData + at, 0x027F);
    put32(kData + at + 24, 0x1FC0);
    put32(kData + at + 0x1F0, 0xCAFEF00D);
    exec({0x0F, 0xAE, 0x0D, static_cast<u8>(at), static_cast<u8>(at >> 8), 0, 0});  // fxrstor [at]
    EXPECT_TRUE(raised().empty());
    put32(kData + 0x2000 + 0x1F0, 0);
    exec({0x0F, 0xAE, 0x05, 0x00, 0x20, 0, 0});
    EXPECT_EQ(get16(kData + 0x2000), 0x027Fu);
    EXPECT_EQ(get32(kData + 0x2000 + 24), 0x1FC0u);
    EXPECT_EQ(get32(kData + 0x2000 + 0x1F0), 0xCAFEF00Du);
    // A reserved MXCSR bit is #GP and loads nothing.
    put32(kData + 0x2000 + 24, 0x10000);
    put16(kData + 0x2000, 0x0123);
    exec({0x0F, 0xAE, 0x0D, 0x00, 0x20, 0, 0});
    ASSERT_EQ(raised().size(), 1u);
    EXPECT_EQ(raised()[0].vector, kVectorGp);
    exec({0xD9, 0x3D, 0x40, 0, 0, 0});
    EXPECT_EQ(get16(kData + 0x40), 0x027Fu);
    // A misaligned area is #GP.
    raised().clear();
    exec({0x0F, 0xAE, 0x05, 0x08, 0x20, 0, 0});
    ASSERT_EQ(raised().size(), 1u);
    EXPECT_EQ(raised()[0].vector, kVectorGp);
}

// ---- Environment and state images, against the host's FPU ---------------------------------

// A random x87 state as an FXSAVE image: every exception masked (so that
// nothing is pending on the host), random rounding and precision, flags,
// TOP, tags, pointers, and register values of every class.
void randomImage(std::mt19937& rng, u8* img) {
    memset(img, 0, 512);
    const u32 fcw = (rng() & 0x0F00u) | 0x7Fu;
    const u32 fsw = rng() & 0x7F3Fu;
    img[0] = static_cast<u8>(fcw);
    img[1] = static_cast<u8>(fcw >> 8);
    img[2] = static_cast<u8>(fsw);
    img[3] = static_cast<u8>(fsw >> 8);
    img[4] = static_cast<u8>(rng());
    for (u32 i = 6; i < 24; ++i) img[i] = static_cast<u8>(rng());
    const u32 mxcsr = 0x1F80;
    memcpy(img + 24, &mxcsr, 4);
    for (u32 r = 0; r < 8; ++r) {
        u8* v = img + 32 + 16 * r;
        u64 mantissa = (static_cast<u64>(rng()) << 32) | rng();
        u32 exponent = rng() & 0x7FFFu;
        switch (rng() % 6) {
        case 0:
            mantissa = 0;
            exponent = 0;
            break;  // zero
        case 1:
            exponent = 0;
            mantissa |= 1;
            break;                         // denormal
        case 2: exponent = 0x7FFF; break;  // infinity or NaN
        case 3:
            mantissa &= ~(1ull << 63);
            exponent |= 1;
            break;  // unnormal
        default:
            mantissa |= 1ull << 63;
            exponent |= 1;
            break;  // normal
        }
        if (exponent == 0x7FFF) mantissa |= 1ull << 63;
        memcpy(v, &mantissa, 8);
        const u32 top = exponent | (rng() & 0x8000u);
        v[8] = static_cast<u8>(top);
        v[9] = static_cast<u8>(top >> 8);
    }
}

enum class HostOp { kStenv32, kStenv16, kSave32, kSave16 };

// Loads the image into the host's FPU, runs the store and FXSAVEs the
// state it leaves.
void hostStore(HostOp op, const u8* img, u8* out, u8* after) {
    alignas(16) u8 in[512];
    alignas(16) u8 state[512];
    memcpy(in, img, 512);
    u8(&dst)[108] = *reinterpret_cast<u8(*)[108]>(out);
    switch (op) {
    case HostOp::kStenv32:
        asm volatile("fxrstor %1\n\tfnstenv %0\n\tfxsave %2" : "=m"(dst) : "m"(in), "m"(state) : "memory");
        break;
    case HostOp::kStenv16:
        asm volatile("fxrstor %1\n\tdata16 fnstenv %0\n\tfxsave %2" : "=m"(dst) : "m"(in), "m"(state) : "memory");
        break;
    case HostOp::kSave32:
        asm volatile("fxrstor %1\n\tfnsave %0\n\tfxsave %2" : "=m"(dst) : "m"(in), "m"(state) : "memory");
        break;
    case HostOp::kSave16:
        asm volatile("fxrstor %1\n\tdata16 fnsave %0\n\tfxsave %2" : "=m"(dst) : "m"(in), "m"(state) : "memory");
        break;
    }
    memcpy(after, state, 512);
    asm volatile("fninit");
}

// Loads the image, then the environment or state bytes, and FXSAVEs.
void hostLoad(bool restore, bool wide, const u8* img, const u8* bytes, u8* after) {
    alignas(16) u8 in[512];
    alignas(16) u8 state[512];
    u8 b[108];
    memcpy(in, img, 512);
    memcpy(b, bytes, 108);
    if (restore && wide)
        asm volatile("fxrstor %0\n\tfrstor %1\n\tfxsave %2" : : "m"(in), "m"(b), "m"(state) : "memory");
    if (restore && !wide)
        asm volatile("fxrstor %0\n\tdata16 frstor %1\n\tfxsave %2" : : "m"(in), "m"(b), "m"(state) : "memory");
    if (!restore && wide)
        asm volatile("fxrstor %0\n\tfldenv %1\n\tfxsave %2" : : "m"(in), "m"(b), "m"(state) : "memory");
    if (!restore && !wide)
        asm volatile("fxrstor %0\n\tdata16 fldenv %1\n\tfxsave %2" : : "m"(in), "m"(b), "m"(state) : "memory");
    memcpy(after, state, 512);
    asm volatile("fninit");
}

struct EnvForm {
    const char* name;
    HostOp op;
    bool wide;
    bool save;
    u32 bytes;
    // Offsets of the instruction- and data-pointer fields, which the host
    // keeps by its own rules: not compared.
    u32 pointersFrom, pointersTo;
};

const EnvForm kEnvForms[] = {
    {"fnstenv 32", HostOp::kStenv32, true, false, 28, 12, 28},
    {"fnstenv 16", HostOp::kStenv16, false, false, 14, 6, 14},
    {"fnsave 32", HostOp::kSave32, true, true, 108, 12, 28},
    {"fnsave 16", HostOp::kSave16, false, true, 94, 6, 14},
};

// The emulator's images in 32-bit protected mode, with and without 0x66,
// byte for byte against the host's, tags included; then the loads of
// those images on another random state.
TEST_F(EmuInsnTest, X87EnvironmentAndStateImagesAgreeWithTheHostFpu) {
    std::mt19937 rng(0x87);
    u32 compared = 0;
    for (const EnvForm& f : kEnvForms) {
        SCOPED_TRACE(f.name);
        for (u32 round = 0; round < 300; ++round) {
            u8 img[512];
            randomImage(rng, img);
            protectedMode();
            memcpy(cpu.fxState, img, 512);
            std::vector<u8> store;
            if (!f.wide) store.push_back(0x66);
            for (u8 b : {static_cast<u8>(f.save ? 0xDD : 0xD9), static_cast<u8>(0x35), static_cast<u8>(0x00),
                         static_cast<u8>(0x01), static_cast<u8>(0x00), static_cast<u8>(0x00)})
                store.push_back(b);
            exec(store);
            ASSERT_TRUE(raised().empty());
            u8 emu[108] = {};
            sim().readBytes(kData + 0x100, emu, f.bytes);
            u8 host[108] = {};
            u8 after[512];
            hostStore(f.op, img, host, after);
            for (u32 i = 0; i < f.bytes; ++i) {
                if (i >= f.pointersFrom && i < f.pointersTo) continue;
                ASSERT_EQ(emu[i], host[i]) << "byte " << i << " round " << round;
            }
            // The state each leaves: the control, status and tag words.
            for (u32 i = 0; i < 5; ++i) ASSERT_EQ(cpu.fxState[i], after[i]) << "state byte " << i;

            // Back: a second random state loads the host's image.
            u8 other[512];
            randomImage(rng, other);
            memcpy(cpu.fxState, other, 512);
            sim().writeBytes(kData + 0x200, host, f.bytes);
            std::vector<u8> load = store;
            load[load.size() - 5] = static_cast<u8>(load[load.size() - 5] & ~0x10u);  // /6 -> /4
            load[load.size() - 3] = 0x02;
            exec(load);
            ASSERT_TRUE(raised().empty());
            hostLoad(f.save, f.wide, other, host, after);
            for (u32 i = 0; i < 5; ++i) ASSERT_EQ(cpu.fxState[i], after[i]) << "loaded byte " << i;
            if (f.save)
                for (u32 r = 0; r < 8; ++r)
                    for (u32 b = 0; b < 10; ++b)
                        ASSERT_EQ(cpu.fxState[32 + 16 * r + b], after[32 + 16 * r + b]) << "register " << r;
            ++compared;
        }
    }
    EXPECT_EQ(compared, 1200u);
}

TEST_F(EmuInsnTest, RealModeEnvironmentKeepsLinearPointers) {
    // FCS 0x1234, FIP 0x0010: linear 0x12350; FDS 0x2000, FDP 0x5678:
    // linear 0x25678; FOP 0x1EE.
    auto put16Fx = [this](u32 at, u16 v) { memcpy(cpu.fxState + at, &v, 2); };
    put16Fx(12, 0x1234);
    put16Fx(8, 0x0010);
    put16Fx(20, 0x2000);
    put16Fx(16, 0x5678);
    put16Fx(6, 0x1EE);
    exec({0xD9, 0x36, 0x00, 0x01});  // fnstenv [0x100], 14 bytes
    EXPECT_EQ(get16(kData + 0x106), 0x2350u);
    EXPECT_EQ(get16(kData + 0x108), 0x1000u | 0x1EE);
    EXPECT_EQ(get16(kData + 0x10A), 0x5678u);
    EXPECT_EQ(get16(kData + 0x10C), 0x2000u);
    // 66: 28 bytes, the upper pointer bits at bit 12 of their doubleword.
    exec({0x66, 0xD9, 0x36, 0x40, 0x01});
    EXPECT_EQ(get32(kData + 0x14C), 0xFFFF2350u);
    EXPECT_EQ(get32(kData + 0x150), 0x00001000u | 0x1EE);
    EXPECT_EQ(get32(kData + 0x154), 0xFFFF5678u);
    EXPECT_EQ(get32(kData + 0x158), 0x00002000u);
    EXPECT_EQ(ip(), 9u);
    EXPECT_TRUE(raised().empty());
}

}  // namespace
