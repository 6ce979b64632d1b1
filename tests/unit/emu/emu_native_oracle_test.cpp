// The host CPU as the oracle of the 32-bit opcode map: every register-form
// instruction below runs natively in this (-m32, ring 3) test process on
// random registers and flags, and in the emulator on the same state; the
// general registers (ESP aside) and the defined flags must agree.
//
// Masked flags, where the architecture leaves them undefined:
//   AND/OR/XOR/TEST: AF.  Shifts: AF; OF unless the count is 1; CF when the
//   count reaches the operand width.  Rotates: OF unless the count is 1.
//   MUL/IMUL: SF, ZF, AF, PF.  DIV/IDIV: all six.  SHLD/SHRD: AF; OF
//   unless the count is 1.  BT*: OF, SF, AF, PF.  BSF/BSR: all but ZF.
//   DAA/DAS: OF.  AAA/AAS: OF, SF, ZF, PF.  AAD/AAM: OF, AF, CF.
//   Not run, their results being undefined: BSWAP with a 16-bit operand
//   and 16-bit double shifts.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <random>
#include <vector>

#include "tests/unit/emu/emu_insn_fixture.h"

namespace {

struct State {
    u32 r[8];  // EAX..EDI; r[4] (ESP) is neither loaded nor compared
    u32 eflags;
};
static_assert(sizeof(State) == 36, "the stub addresses the state by these offsets");

// A stub in an executable page: loads the state, runs the instruction,
// stores the state. Its own cells hold the saved ESP and the state pointer.
class NativeRunner {
public:
    NativeRunner() {
        page_ = static_cast<u8*>(
            mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    }
    ~NativeRunner() {
        if (page_ != MAP_FAILED) munmap(page_, 4096);
    }
    bool ok() const { return page_ != MAP_FAILED; }

    void run(const std::vector<u8>& insn, State* s) {
        std::vector<u8> c;
        const u32 espCell = addr(kEspCell);
        const u32 stateCell = addr(kStateCell);
        auto emit = [&](std::initializer_list<u8> b) { c.insert(c.end(), b); };
        auto emit32 = [&](u32 v) {
            for (u32 i = 0; i < 4; ++i) c.push_back(static_cast<u8>(v >> (8 * i)));
        };
        emit({0x60, 0x9C, 0x89, 0x25});  // pushad; pushfd; mov [espCell], esp
        emit32(espCell);
        emit({0xA1});  // mov eax, [stateCell]
        emit32(stateCell);
        emit({0xFF, 0x70, 0x20, 0x9D});  // push dword [eax+32]; popfd
        emit({0x8B, 0x48, 0x04, 0x8B, 0x50, 0x08, 0x8B, 0x58, 0x0C, 0x8B,
              0x68, 0x14, 0x8B, 0x70, 0x18, 0x8B, 0x78, 0x1C, 0x8B, 0x00});
        c.insert(c.end(), insn.begin(), insn.end());
        emit({0x9C, 0x50, 0xA1});  // pushfd; push eax; mov eax, [stateCell]
        emit32(stateCell);
        emit({0x8F, 0x00, 0x89, 0x48, 0x04, 0x89, 0x50, 0x08, 0x89, 0x58, 0x0C, 0x89,
              0x68, 0x14, 0x89, 0x70, 0x18, 0x89, 0x78, 0x1C, 0x8F, 0x40, 0x20});
        emit({0x8B, 0x25});  // mov esp, [espCell]
        emit32(espCell);
        emit({0x9D, 0x61, 0xC3});  // popfd; popad; ret
        memcpy(page_, c.data(), c.size());
        State* p = s;
        memcpy(page_ + kStateCell, &p, sizeof p);
        reinterpret_cast<void (*)()>(page_)();
    }

private:
    static constexpr u32 kEspCell = 0xF00;
    static constexpr u32 kStateCell = 0xF04;
    u32 addr(u32 off) const { return static_cast<u32>(reinterpret_cast<uintptr_t>(page_)) + off; }
    u8* page_;
};

struct Form {
    const char* name;
    std::vector<u8> prefix;  // bytes before the ModR/M or register field
    enum Kind { kModrm, kModrmImm8, kModrmImm16, kModrmImm32, kRegInOpcode, kImm8, kImm16, kImm32, kNone } kind;
    u32 width;      // operand width in bytes (8-bit forms may name AH..BH)
    u32 undefined;  // flags always masked
    u32 regField;   // fixed reg field, or 8 for a random register
    enum Special { kPlain, kShift, kRotate, kDivide, kDoubleShift } special;
};

constexpr u32 kArith = kFlagsArith;
constexpr u32 kNoAf = kFlagAf;
constexpr u32 kMulUndef = kFlagSf | kFlagZf | kFlagAf | kFlagPf;

std::vector<Form> forms() {
    std::vector<Form> f;
    const char* alu[8] = {"add", "or", "adc", "sbb", "and", "sub", "xor", "cmp"};
    for (u8 k = 0; k < 8; ++k) {
        const u32 und = (k == 1 || k == 4 || k == 6) ? kNoAf : 0;
        const u8 base = static_cast<u8>(8 * k);
        f.push_back({alu[k], {base}, Form::kModrm, 1, und, 8, Form::kPlain});
        f.push_back({alu[k], {static_cast<u8>(base + 1)}, Form::kModrm, 4, und, 8, Form::kPlain});
        f.push_back({alu[k], {0x66, static_cast<u8>(base + 1)}, Form::kModrm, 2, und, 8, Form::kPlain});
        f.push_back({alu[k], {static_cast<u8>(base + 2)}, Form::kModrm, 1, und, 8, Form::kPlain});
        f.push_back({alu[k], {static_cast<u8>(base + 3)}, Form::kModrm, 4, und, 8, Form::kPlain});
        f.push_back({alu[k], {static_cast<u8>(base + 4)}, Form::kImm8, 1, und, 8, Form::kPlain});
        f.push_back({alu[k], {static_cast<u8>(base + 5)}, Form::kImm32, 4, und, 8, Form::kPlain});
        f.push_back({alu[k], {0x66, static_cast<u8>(base + 5)}, Form::kImm16, 2, und, 8, Form::kPlain});
        f.push_back({alu[k], {0x80}, Form::kModrmImm8, 1, und, k, Form::kPlain});
        f.push_back({alu[k], {0x81}, Form::kModrmImm32, 4, und, k, Form::kPlain});
        f.push_back({alu[k], {0x66, 0x81}, Form::kModrmImm16, 2, und, k, Form::kPlain});
        f.push_back({alu[k], {0x83}, Form::kModrmImm8, 4, und, k, Form::kPlain});
        f.push_back({alu[k], {0x66, 0x83}, Form::kModrmImm8, 2, und, k, Form::kPlain});
    }
    f.push_back({"inc", {0x40}, Form::kRegInOpcode, 4, 0, 8, Form::kPlain});
    f.push_back({"dec", {0x48}, Form::kRegInOpcode, 4, 0, 8, Form::kPlain});
    f.push_back({"inc16", {0x66, 0x40}, Form::kRegInOpcode, 2, 0, 8, Form::kPlain});
    f.push_back({"dec16", {0x66, 0x48}, Form::kRegInOpcode, 2, 0, 8, Form::kPlain});
    f.push_back({"inc8", {0xFE}, Form::kModrm, 1, 0, 0, Form::kPlain});
    f.push_back({"dec8", {0xFE}, Form::kModrm, 1, 0, 1, Form::kPlain});
    f.push_back({"inc rm", {0xFF}, Form::kModrm, 4, 0, 0, Form::kPlain});
    f.push_back({"dec rm16", {0x66, 0xFF}, Form::kModrm, 2, 0, 1, Form::kPlain});
    f.push_back({"test", {0x85}, Form::kModrm, 4, kNoAf, 8, Form::kPlain});
    f.push_back({"test8", {0x84}, Form::kModrm, 1, kNoAf, 8, Form::kPlain});
    f.push_back({"test eax", {0xA9}, Form::kImm32, 4, kNoAf, 8, Form::kPlain});
    f.push_back({"test imm", {0xF7}, Form::kModrmImm32, 4, kNoAf, 0, Form::kPlain});
    f.push_back({"test imm8", {0xF6}, Form::kModrmImm8, 1, kNoAf, 0, Form::kPlain});
    f.push_back({"not", {0xF7}, Form::kModrm, 4, 0, 2, Form::kPlain});
    f.push_back({"neg", {0xF7}, Form::kModrm, 4, 0, 3, Form::kPlain});
    f.push_back({"neg8", {0xF6}, Form::kModrm, 1, 0, 3, Form::kPlain});
    f.push_back({"neg16", {0x66, 0xF7}, Form::kModrm, 2, 0, 3, Form::kPlain});
    f.push_back({"mul", {0xF7}, Form::kModrm, 4, kMulUndef, 4, Form::kPlain});
    f.push_back({"mul8", {0xF6}, Form::kModrm, 1, kMulUndef, 4, Form::kPlain});
    f.push_back({"mul16", {0x66, 0xF7}, Form::kModrm, 2, kMulUndef, 4, Form::kPlain});
    f.push_back({"imul1", {0xF7}, Form::kModrm, 4, kMulUndef, 5, Form::kPlain});
    f.push_back({"imul1 8", {0xF6}, Form::kModrm, 1, kMulUndef, 5, Form::kPlain});
    f.push_back({"imul1 16", {0x66, 0xF7}, Form::kModrm, 2, kMulUndef, 5, Form::kPlain});
    f.push_back({"div", {0xF7}, Form::kModrm, 4, kArith, 6, Form::kDivide});
    f.push_back({"div8", {0xF6}, Form::kModrm, 1, kArith, 6, Form::kDivide});
    f.push_back({"div16", {0x66, 0xF7}, Form::kModrm, 2, kArith, 6, Form::kDivide});
    f.push_back({"idiv", {0xF7}, Form::kModrm, 4, kArith, 7, Form::kDivide});
    f.push_back({"idiv8", {0xF6}, Form::kModrm, 1, kArith, 7, Form::kDivide});
    f.push_back({"idiv16", {0x66, 0xF7}, Form::kModrm, 2, kArith, 7, Form::kDivide});
    f.push_back({"imul2", {0x0F, 0xAF}, Form::kModrm, 4, kMulUndef, 8, Form::kPlain});
    f.push_back({"imul2 16", {0x66, 0x0F, 0xAF}, Form::kModrm, 2, kMulUndef, 8, Form::kPlain});
    f.push_back({"imul3", {0x69}, Form::kModrmImm32, 4, kMulUndef, 8, Form::kPlain});
    f.push_back({"imul3 imm8", {0x6B}, Form::kModrmImm8, 4, kMulUndef, 8, Form::kPlain});
    const char* sh[8] = {"rol", "ror", "rcl", "rcr", "shl", "shr", "sal", "sar"};
    for (u8 k = 0; k < 8; ++k) {
        const Form::Special sp = k < 4 ? Form::kRotate : Form::kShift;
        f.push_back({sh[k], {0xD3}, Form::kModrm, 4, 0, k, sp});
        f.push_back({sh[k], {0x66, 0xD3}, Form::kModrm, 2, 0, k, sp});
        f.push_back({sh[k], {0xD2}, Form::kModrm, 1, 0, k, sp});
        f.push_back({sh[k], {0xD1}, Form::kModrm, 4, 0, k, sp});
        f.push_back({sh[k], {0xD0}, Form::kModrm, 1, 0, k, sp});
        f.push_back({sh[k], {0xC1}, Form::kModrmImm8, 4, 0, k, sp});
        f.push_back({sh[k], {0x66, 0xC1}, Form::kModrmImm8, 2, 0, k, sp});
    }
    // Moves and conversions on registers.
    f.push_back({"mov", {0x89}, Form::kModrm, 4, 0, 8, Form::kPlain});
    f.push_back({"mov8", {0x8A}, Form::kModrm, 1, 0, 8, Form::kPlain});
    f.push_back({"xchg", {0x87}, Form::kModrm, 4, 0, 8, Form::kPlain});
    f.push_back({"xchg8", {0x86}, Form::kModrm, 1, 0, 8, Form::kPlain});
    f.push_back({"xchg eax", {0x90}, Form::kRegInOpcode, 4, 0, 8, Form::kPlain});
    f.push_back({"movzx8", {0x0F, 0xB6}, Form::kModrm, 1, 0, 8, Form::kPlain});
    f.push_back({"movsx8", {0x0F, 0xBE}, Form::kModrm, 1, 0, 8, Form::kPlain});
    f.push_back({"movzx16", {0x0F, 0xB7}, Form::kModrm, 2, 0, 8, Form::kPlain});
    f.push_back({"movsx16", {0x66, 0x0F, 0xBF}, Form::kModrm, 2, 0, 8, Form::kPlain});
    f.push_back({"bswap", {0x0F, 0xC8}, Form::kRegInOpcode, 4, 0, 8, Form::kPlain});
    f.push_back({"cwde", {0x98}, Form::kNone, 4, 0, 8, Form::kPlain});
    f.push_back({"cbw", {0x66, 0x98}, Form::kNone, 2, 0, 8, Form::kPlain});
    f.push_back({"cdq", {0x99}, Form::kNone, 4, 0, 8, Form::kPlain});
    f.push_back({"cwd", {0x66, 0x99}, Form::kNone, 2, 0, 8, Form::kPlain});
    f.push_back({"lahf", {0x9F}, Form::kNone, 4, 0, 8, Form::kPlain});
    f.push_back({"sahf", {0x9E}, Form::kNone, 4, 0, 8, Form::kPlain});
    f.push_back({"cmc", {0xF5}, Form::kNone, 4, 0, 8, Form::kPlain});
    f.push_back({"clc", {0xF8}, Form::kNone, 4, 0, 8, Form::kPlain});
    f.push_back({"stc", {0xF9}, Form::kNone, 4, 0, 8, Form::kPlain});
    // Double shifts at 32 bits (a 16-bit count above 16 leaves the result
    // undefined), bit tests, scans, CMPXCHG and the decimal adjusts.
    const u32 kBitUndef = kFlagOf | kFlagSf | kFlagAf | kFlagPf;
    f.push_back({"shld cl", {0x0F, 0xA5}, Form::kModrm, 4, kFlagAf, 8, Form::kDoubleShift});
    f.push_back({"shld imm", {0x0F, 0xA4}, Form::kModrmImm8, 4, kFlagAf, 8, Form::kDoubleShift});
    f.push_back({"shrd cl", {0x0F, 0xAD}, Form::kModrm, 4, kFlagAf, 8, Form::kDoubleShift});
    f.push_back({"shrd imm", {0x0F, 0xAC}, Form::kModrmImm8, 4, kFlagAf, 8, Form::kDoubleShift});
    for (u8 op : {0xA3, 0xAB, 0xB3, 0xBB}) {
        f.push_back({"bt reg", {0x0F, op}, Form::kModrm, 4, kBitUndef, 8, Form::kPlain});
        f.push_back({"bt reg16", {0x66, 0x0F, op}, Form::kModrm, 2, kBitUndef, 8, Form::kPlain});
    }
    for (u8 sub = 4; sub < 8; ++sub)
        f.push_back({"bt imm", {0x0F, 0xBA}, Form::kModrmImm8, 4, kBitUndef, sub, Form::kPlain});
    const u32 kScanUndef = kFlagCf | kFlagOf | kFlagSf | kFlagAf | kFlagPf;
    f.push_back({"bsf", {0x0F, 0xBC}, Form::kModrm, 4, kScanUndef, 8, Form::kPlain});
    f.push_back({"bsr", {0x0F, 0xBD}, Form::kModrm, 4, kScanUndef, 8, Form::kPlain});
    f.push_back({"bsr16", {0x66, 0x0F, 0xBD}, Form::kModrm, 2, kScanUndef, 8, Form::kPlain});
    f.push_back({"cmpxchg", {0x0F, 0xB1}, Form::kModrm, 4, 0, 8, Form::kPlain});
    f.push_back({"cmpxchg8", {0x0F, 0xB0}, Form::kModrm, 1, 0, 8, Form::kPlain});
    f.push_back({"xadd", {0x0F, 0xC1}, Form::kModrm, 4, 0, 8, Form::kPlain});
    f.push_back({"xadd16", {0x66, 0x0F, 0xC1}, Form::kModrm, 2, 0, 8, Form::kPlain});
    f.push_back({"xadd8", {0x0F, 0xC0}, Form::kModrm, 1, 0, 8, Form::kPlain});
    f.push_back({"daa", {0x27}, Form::kNone, 1, kFlagOf, 8, Form::kPlain});
    f.push_back({"das", {0x2F}, Form::kNone, 1, kFlagOf, 8, Form::kPlain});
    f.push_back({"aas", {0x3F}, Form::kNone, 1, kFlagOf | kFlagSf | kFlagZf | kFlagPf, 8, Form::kPlain});
    f.push_back({"aad", {0xD5}, Form::kImm8, 1, kFlagOf | kFlagAf | kFlagCf, 8, Form::kPlain});
    f.push_back({"aaa", {0x37}, Form::kNone, 1, kFlagOf | kFlagSf | kFlagZf | kFlagPf, 8, Form::kPlain});
    f.push_back({"aam", {0xD4}, Form::kImm8, 1, kFlagOf | kFlagAf | kFlagCf, 8, Form::kDivide});
    f.push_back({"salc", {0xD6}, Form::kNone, 1, 0, 8, Form::kPlain});
    for (u8 cc = 0; cc < 16; ++cc) {
        f.push_back({"cmovcc", {0x0F, static_cast<u8>(0x40 + cc)}, Form::kModrm, 4, 0, 8, Form::kPlain});
        f.push_back({"setcc", {0x0F, static_cast<u8>(0x90 + cc)}, Form::kModrm, 1, 0, 0, Form::kPlain});
    }
    return f;
}

const u32 kEdges[] = {0,      1,       2,          0x7F,       0x80,       0xFF,       0x100, 0x7FFF, 0x8000,
                      0xFFFF, 0x10000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFFE, 0x0F,  0x10};

struct Variant;

class NativeOracleTest : public EmuInsnTest {
protected:
    void compareForms(const Variant& variant, u32 rounds, u32* compared);
    std::mt19937 rng{0x51ADu};
    u32 value() {
        const u32 pick = rng() % 4;
        if (pick == 0) return kEdges[rng() % (sizeof kEdges / sizeof kEdges[0])];
        if (pick == 1) return rng() & 0xFF;
        return static_cast<u32>(rng());
    }
    // Any register but ESP for the widths that would name it.
    u32 regNumber(u32 width) {
        for (;;) {
            const u32 n = rng() % 8;
            if (width == 1 || n != kGuestRsp) return n;
        }
    }
};

// How the emulator sees a form: the host always runs the form as listed,
// in 32-bit code; the emulator may run it in 16-bit code with the
// operand-size prefix toggled (0x66 taken away or put in front), with a
// repeated 0x66, or behind an address-size prefix, none of which may change
// what a register form does.
struct Variant {
    const char* name;
    bool code16;
    bool toggle66;
    bool double66;
    bool prefix67;
};

constexpr Variant kAsListed = {"32-bit code", false, false, false, false};

std::vector<u8> emulated(const Variant& v, const std::vector<u8>& insn) {
    std::vector<u8> out = insn;
    const bool has66 = !out.empty() && out[0] == 0x66;
    if (v.toggle66) {
        if (has66) {
            out.erase(out.begin());
        } else {
            out.insert(out.begin(), 0x66);
        }
    }
    if (v.double66 && !out.empty() && out[0] == 0x66) out.insert(out.begin(), 0x66);
    if (v.prefix67) out.insert(out.begin(), 0x67);
    return out;
}

void NativeOracleTest::compareForms(const Variant& variant, u32 rounds, u32* compared) {
    NativeRunner native;
    ASSERT_TRUE(native.ok());
    protectedMode();
    for (const Form& form : forms()) {
        for (u32 round = 0; round < rounds; ++round) {
            std::vector<u8> insn = form.prefix;
            u32 count = 0;
            const bool cl = insn.back() == 0xD3 || insn.back() == 0xD2 ||
                            (form.special == Form::kDoubleShift && (insn.back() == 0xA5 || insn.back() == 0xAD));
            const bool one = insn.back() == 0xD1 || insn.back() == 0xD0;
            if (form.kind == Form::kRegInOpcode) insn.back() = static_cast<u8>(insn.back() + regNumber(4));
            if (form.kind <= Form::kModrmImm32) {
                // MOVZX and MOVSX from a byte write a 32-bit register.
                const bool wideReg = insn.size() >= 2 && insn[insn.size() - 2] == 0x0F &&
                                     (insn.back() == 0xB6 || insn.back() == 0xBE);
                const u32 reg = form.regField != 8 ? form.regField : regNumber(wideReg ? 4 : form.width);
                const u32 rm = regNumber(form.width);
                insn.push_back(static_cast<u8>(0xC0 | reg << 3 | rm));
            }
            const u32 imm = value();
            if (form.kind == Form::kModrmImm8 || form.kind == Form::kImm8) {
                insn.push_back(static_cast<u8>(imm));
                count = imm & 0xFF;
            }
            if (form.kind == Form::kModrmImm16 || form.kind == Form::kImm16)
                for (u32 i = 0; i < 2; ++i) insn.push_back(static_cast<u8>(imm >> (8 * i)));
            if (form.kind == Form::kModrmImm32 || form.kind == Form::kImm32)
                for (u32 i = 0; i < 4; ++i) insn.push_back(static_cast<u8>(imm >> (8 * i)));

            State in{};
            for (u32& r : in.r) r = value();
            in.r[kGuestRsp] = 0;
            in.eflags = 2 | (static_cast<u32>(rng()) & kFlagsArith);
            if (cl) count = in.r[kGuestRcx] & 0xFF;
            if (one) count = 1;

            // The emulator first: a divide it refuses is not run natively.
            realMode();
            protectedMode();
            if (variant.code16) cpu.cs.defaultBig = 0;
            raised().clear();
            for (u32 n = 0; n < 8; ++n) cpu.gpr(n) = n == kGuestRsp ? 0x1000 : in.r[n];
            cpu.eflags = in.eflags;
            const std::vector<u8> bytes = emulated(variant, insn);
            exec(bytes);
            if (form.special == Form::kDivide && !raised().empty()) {
                EXPECT_EQ(raised()[0].vector, kVectorDe);
                EXPECT_EQ(ip(), 0u);
                continue;
            }
            ASSERT_TRUE(raised().empty()) << form.name << " " << variant.name;
            ASSERT_EQ(ip(), bytes.size()) << form.name << " " << variant.name;

            State out = in;
            native.run(insn, &out);

            u32 mask = kFlagsArith & ~form.undefined;
            const u32 bits = 8 * form.width;
            const u32 masked = count & 31u;
            if (form.special == Form::kShift) {
                mask &= ~kFlagAf;
                if (masked != 1) mask &= ~kFlagOf;
                if (masked >= bits) mask &= ~kFlagCf;
            }
            if ((form.special == Form::kRotate || form.special == Form::kDoubleShift) && masked != 1) mask &= ~kFlagOf;

            for (u32 n = 0; n < 8; ++n) {
                if (n == kGuestRsp) continue;
                ASSERT_EQ(reg(n), out.r[n]) << form.name << " " << variant.name << " register " << n << " insn "
                                            << ::testing::PrintToString(bytes) << " in flags " << in.eflags;
            }
            ASSERT_EQ(cpu.eflags & mask, out.eflags & mask)
                << form.name << " " << variant.name << " insn " << ::testing::PrintToString(bytes) << " in flags "
                << in.eflags << " regs " << ::testing::PrintToString(std::vector<u32>(in.r, in.r + 8));
            ++*compared;
        }
    }
}

TEST_F(NativeOracleTest, RegisterFormsAgreeWithTheHostCpu) {
    u32 compared = 0;
    compareForms(kAsListed, 2000, &compared);
    EXPECT_GT(compared, 100000u);
}

// The same forms through the size prefixes: in 16-bit code a form runs
// with its operand-size prefix toggled, so that the 16-bit code's 0x66
// forms (32-bit operands) and its plain forms (16-bit operands) are each
// held against the host's; 0x67 in front of a register form and a repeated
// 0x66 change nothing. The masks are those listed at the top.
TEST_F(NativeOracleTest, SizePrefixedRegisterFormsAgreeWithTheHostCpu) {
    const Variant variants[] = {
        {"32-bit code behind 0x67", false, false, false, true},
        {"32-bit code with 0x66 repeated", false, false, true, false},
        {"16-bit code, 0x66 toggled", true, true, false, false},
        {"16-bit code, 0x66 toggled, behind 0x67", true, true, false, true},
        {"16-bit code, 0x66 toggled and repeated", true, true, true, false},
    };
    for (const Variant& v : variants) {
        u32 compared = 0;
        compareForms(v, 400, &compared);
        EXPECT_GT(compared, 20000u) << v.name;
    }
}

}  // namespace
