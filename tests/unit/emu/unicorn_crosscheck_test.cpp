// The walkers against a second implementation of the processor: the same
// page tables in the emulator's guest memory and in a unicorn CPU with
// CR0.PG set, and a MOV that reads a marked value through each format. Both
// must read the same value, and the entries both leave behind must carry
// the same accessed bits.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <cstdio>
#include <vector>

#include "emu/guest_access.h"
#include "tests/unit/emu/emu_fixture.h"

namespace {

constexpr u64 kCode = 0x7000;  // identity-mapped in every format

struct Poke {
    u64 address;
    u64 value;
    u32 size;
};

struct Format {
    const char* what;
    uc_mode mode;
    u64 cr3;
    u32 cr4;
    bool longMode;
    u64 linear;  // what the MOV reads
    u64 mark;    // the physical address of the marked value
    u64 leaf;    // the entry that maps it
    std::vector<Poke> tables;
    std::vector<u64> path;  // the entries of the data access's walk
};

const std::vector<Format> kFormats = {
    {"two-level 4 KB",
     UC_MODE_32,
     0x10000,
     0,
     false,
     0x00403456,
     0x00235456,
     0x12000 + 3 * 4,
     {{0x10000, 0x11007, 4},
      {0x10000 + 1 * 4, 0x12007, 4},
      {0x12000 + 3 * 4, 0x235007, 4},
      {0x11000 + 7 * 4, kCode | 7, 4}},
     {0x10000 + 1 * 4, 0x12000 + 3 * 4}},
    {"two-level 4 MB",
     UC_MODE_32,
     0x10000,
     kCr4Pse,
     false,
     0x00423456,
     0x00C23456,
     0x10000 + 1 * 4,
     {{0x10000, 0x11007, 4}, {0x10000 + 1 * 4, 0x00C00087, 4}, {0x11000 + 7 * 4, kCode | 7, 4}},
     {0x10000 + 1 * 4}},
    {"PAE 2 MB",
     UC_MODE_32,
     0x20000,
     kCr4Pae,
     false,
     0x40034568,
     0x00834568,
     0x22000 + 0 * 8,
     {{0x20000, 0x21001, 8},
      {0x20000 + 1 * 8, 0x22001, 8},
      {0x22000, 0x00800087, 8},
      {0x21000, 0x23007, 8},
      {0x23000 + 7 * 8, kCode | 7, 8}},
     {0x22000}},
    {"4-level 1 GB",
     UC_MODE_64,
     0x30000,
     kCr4Pae,
     true,
     0x40345678,
     0x00345678,
     0x31000 + 1 * 8,
     {{0x30000, 0x31007, 8},
      {0x31000, 0x32007, 8},
      {0x31000 + 1 * 8, 0x87, 8},
      {0x32000, 0x33007, 8},
      {0x33000 + 7 * 8, kCode | 7, 8}},
     {0x30000, 0x31000 + 1 * 8}},
};

constexpr u32 kMark = 0x5AFE1234;
// Stored at the physical address equal to the first format's linear one: a
// CPU model that reads it ignores the page tables.
constexpr u32 kIdentityMark = 0x1D1D1D1D;

class UnicornCrossCheck : public EmuGuestTest {};

TEST_F(UnicornCrossCheck, AMovThroughEveryFormatWalksTheSameEntriesAndReadsTheMark) {
    u32 identityReads = 0;
    for (const Format& f : kFormats) {
        SCOPED_TRACE(f.what);
        sim().reset();
        uc_engine* uc = nullptr;
        ASSERT_EQ(uc_open(UC_ARCH_X86, f.mode, &uc), UC_ERR_OK);
        ASSERT_EQ(uc_mem_map(uc, 0, kOsMemEnd, UC_PROT_ALL), UC_ERR_OK);
        auto poke = [&](u64 a, u64 v, u32 n) {
            sim().writeBytes(a, &v, n);
            ASSERT_EQ(uc_mem_write(uc, a, &v, n), UC_ERR_OK);
        };
        for (const Poke& p : f.tables) poke(p.address, p.value, p.size);
        poke(f.mark, kMark, 4);
        // What a one-to-one reading of the linear address would find.
        if (f.linear >= kOsMemEnd) ASSERT_EQ(uc_mem_map(uc, f.linear & ~0xFFFull, 0x1000, UC_PROT_ALL), UC_ERR_OK);
        if (f.linear >= kOsMemEnd) {
            ASSERT_EQ(uc_mem_write(uc, f.linear, &kIdentityMark, 4), UC_ERR_OK);
        } else {
            poke(f.linear, kIdentityMark, 4);
        }
        // mov eax, [linear]; in 64-bit code the moffs form takes 8 bytes.
        const bool wide = f.mode == UC_MODE_64;
        std::vector<u8> code = {0xA1};
        for (u32 i = 0; i < (wide ? 8u : 4u); ++i) code.push_back(static_cast<u8>(f.linear >> (8 * i)));
        ASSERT_EQ(uc_mem_write(uc, kCode, code.data(), code.size()), UC_ERR_OK);
        if (f.longMode) {
            uc_x86_msr efer{0xC0000080, 0x500};  // LME, LMA
            ASSERT_EQ(uc_reg_write(uc, UC_X86_REG_MSR, &efer), UC_ERR_OK);
        }
        u64 cr4 = f.cr4, cr3 = f.cr3, cr0 = 0x80000011;
        ASSERT_EQ(uc_reg_write(uc, UC_X86_REG_CR4, &cr4), UC_ERR_OK);
        ASSERT_EQ(uc_reg_write(uc, UC_X86_REG_CR3, &cr3), UC_ERR_OK);
        ASSERT_EQ(uc_reg_write(uc, UC_X86_REG_CR0, &cr0), UC_ERR_OK);

        // The emulator first, against the value the tables lead to.
        paging(f.cr3, f.cr4, f.longMode ? kEmuModeLongSvm : kEmuModePaged);
        u32 value = 0;
        ASSERT_EQ(emuReadLinear(&cpu, f.linear, 4, &value), 0u);
        EXPECT_EQ(value, kMark);

        const uc_err run = uc_emu_start(uc, kCode, kCode + code.size(), 0, 1);
        u64 rax = 0;  // the 32-bit register is read into the low half
        uc_reg_read(uc, wide ? UC_X86_REG_RAX : UC_X86_REG_EAX, &rax);
        const u32 eax = static_cast<u32>(rax);
        std::vector<u64> ucPath;
        for (u64 entry : f.path) {
            u64 e = 0;
            uc_mem_read(uc, entry, &e, 8);
            ucPath.push_back(e);
        }
        uc_close(uc);
        ASSERT_EQ(run, UC_ERR_OK) << uc_strerror(run);
        // Both walked the same entries: the same accessed bits, and no
        // dirty bit from a read.
        for (size_t i = 0; i < f.path.size(); ++i) {
            EXPECT_EQ(get32(f.path[i]) & (kPteAccessed | kPteDirty),
                      static_cast<u32>(ucPath[i]) & (kPteAccessed | kPteDirty))
                << std::hex << "entry at 0x" << f.path[i];
            EXPECT_NE(get32(f.path[i]) & kPteAccessed, 0u);
        }
        // Debian's libunicorn (2.0) walks the tables but then reads the
        // linear address one to one; a release that reads through the
        // walk must read the mark.
        if (eax != kIdentityMark) EXPECT_EQ(eax, kMark);
        else identityReads++;
    }
    if (identityReads != 0)
        std::printf("unicorn read %u of %zu values one to one: only the walks were compared\n", identityReads,
                    kFormats.size());
}

}  // namespace
