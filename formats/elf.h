// ELF executables as guest images: the type test, symbol lookup by name, the
// memory extent of an ELF32 image and the copy of its sections. The image is
// outside input: every header, table and string is checked against the
// image's size before it is read.
#pragma once

#include "formats/boot_image.h"
#include "kernel/types.h"
#include "memory/guest_memory.h"

constexpr u32 kElfMagic = 0x464C457Fu;  // 0x7F 'E' 'L' 'F' read as one u32
constexpr u16 kElfTypeExec = 2;         // ET_EXEC
constexpr u16 kElfMachine386 = 3;       // EM_386
constexpr u16 kElfMachineX86_64 = 62;   // EM_X86_64

// EI_CLASS, the byte after the magic (ident[0] of the headers below).
constexpr u32 kElfIdentClass = 0;
constexpr u8 kElfClass32 = 1;  // ELFCLASS32
constexpr u8 kElfClass64 = 2;  // ELFCLASS64

constexpr u32 kElfSectionSymtab = 2;       // SHT_SYMTAB
constexpr u32 kElfSectionStrtab = 3;       // SHT_STRTAB
constexpr u32 kElfSectionNobits = 8;       // SHT_NOBITS
constexpr u32 kElfSectionAlloc = 1u << 1;  // SHF_ALLOC

constexpr u32 kElfSymbolNameMax = 256;  // names are compared over this many characters

// An image without an allocatable section, or whose headers do not fit it.
constexpr u32 kErrElfImage = 25;

struct __attribute__((packed)) Elf32Header {
    u32 magic;
    u8 ident[12];
    u16 type;
    u16 machine;
    u32 version;
    u32 entry;
    u32 phoff;
    u32 shoff;
    u32 flags;
    u16 ehsize;
    u16 phentsize;
    u16 phnum;
    u16 shentsize;
    u16 shnum;
    u16 shstrndx;
};
static_assert(sizeof(Elf32Header) == 52, "ELF32 file header");
static_assert(offsetof(Elf32Header, type) == 16 && offsetof(Elf32Header, machine) == 18 &&
                  offsetof(Elf32Header, shoff) == 32 && offsetof(Elf32Header, shentsize) == 46 &&
                  offsetof(Elf32Header, shnum) == 48 && offsetof(Elf32Header, shstrndx) == 50,
              "ELF32 header field offsets");

struct __attribute__((packed)) Elf64Header {
    u32 magic;
    u8 ident[12];
    u16 type;
    u16 machine;
    u32 version;
    u64 entry;
    u64 phoff;
    u64 shoff;
    u32 flags;
    u16 ehsize;
    u16 phentsize;
    u16 phnum;
    u16 shentsize;
    u16 shnum;
    u16 shstrndx;
};
static_assert(sizeof(Elf64Header) == 64, "ELF64 file header");
static_assert(offsetof(Elf64Header, shoff) == 40 && offsetof(Elf64Header, shentsize) == 58 &&
                  offsetof(Elf64Header, shnum) == 60 && offsetof(Elf64Header, shstrndx) == 62,
              "ELF64 header field offsets");

struct __attribute__((packed)) Elf32SectionHeader {
    u32 name;
    u32 type;
    u32 flags;
    u32 addr;
    u32 offset;
    u32 size;
    u32 link;
    u32 info;
    u32 addralign;
    u32 entsize;
};
static_assert(sizeof(Elf32SectionHeader) == 40 && offsetof(Elf32SectionHeader, addr) == 12 &&
                  offsetof(Elf32SectionHeader, offset) == 16 && offsetof(Elf32SectionHeader, size) == 20,
              "ELF32 section header");

struct __attribute__((packed)) Elf64SectionHeader {
    u32 name;
    u32 type;
    u64 flags;
    u64 addr;
    u64 offset;
    u64 size;
    u32 link;
    u32 info;
    u64 addralign;
    u64 entsize;
};
static_assert(sizeof(Elf64SectionHeader) == 64 && offsetof(Elf64SectionHeader, flags) == 8 &&
                  offsetof(Elf64SectionHeader, offset) == 24 && offsetof(Elf64SectionHeader, size) == 32,
              "ELF64 section header");

struct __attribute__((packed)) Elf32Symbol {
    u32 name;
    u32 value;
    u32 size;
    u8 info;
    u8 other;
    u16 shndx;
};
static_assert(sizeof(Elf32Symbol) == 16 && offsetof(Elf32Symbol, value) == 4, "ELF32 symbol");

struct __attribute__((packed)) Elf64Symbol {
    u32 name;
    u8 info;
    u8 other;
    u16 shndx;
    u64 value;
    u64 size;
};
static_assert(sizeof(Elf64Symbol) == 24 && offsetof(Elf64Symbol, value) == 8, "ELF64 symbol");

// The magic matches, e_type is ET_EXEC and e_machine EM_386 (EM_X86_64).
bool elfIsExec32(const u8* image, u32 size);
bool elfIsExec64(const u8* image, u32 size);

// The value of the first symbol of the first symbol table whose name, in the
// first string table that is not the section-name table, equals name over
// at most 256 characters. The value is stored when value is not null.
bool elfFindSymbol(const u8* image, u32 size, const char* name, u32* value);
bool elfFindSymbol64(const u8* image, u32 size, const char* name, u64* value);

// The lookups and the load helpers below read only images whose class byte
// matches their width (ELFCLASS32 for the 32-bit ones); the type tests above
// look at the machine alone.

// ELF32: [*low, *end) covers every allocatable section with an address and a
// size, rounded out to 4 KB. Error 25 when none qualifies or the headers do
// not fit the image.
u32 elfLoadExtent(const BootImage* image, u32* low, u32* end);
// ELF32: copies (or zero-fills) those sections to their address + offset,
// each inside the caller's reserved range [reservedBase, reservedEnd); error
// 25 from the extent or for a section whose bytes leave the image, error 2
// when the destination overlaps the image or leaves the reservation.
u32 elfLoadSections(const BootImage* image, u32 offset, u64 reservedBase, u64 reservedEnd);
// The same sections at their own addresses in one OS's guest memory, inside
// the guest range the caller reserved: 0, the extent's error, error 2 for a
// section outside the reservation, or the refusal of the guest-memory layer.
u32 elfLoadSectionsToGuest(const BootImage* image, const GuestMemory* gm, u64 reservedBase, u64 reservedEnd);
// The same at address + offset (taken modulo 2^32; the moved extent must not
// wrap), for images linked at virtual addresses the guest sees elsewhere.
u32 elfLoadSectionsToGuestAt(const BootImage* image, const GuestMemory* gm, u32 offset, u64 reservedBase,
                             u64 reservedEnd);
