// Host stand-ins for the assembly symbols that the descriptor-table code
// refers to: stub blocks of the real size (only their addresses matter) and
// the GDT load, which the simulated machine records.
#include "cpu/descriptors.h"

extern "C" {
alignas(16) const u8 intStubs32[stubOffset(kIdtVectors)] = {};
alignas(16) const u8 intStubs64[stubOffset(kIdtVectors)] = {};

void cpuLoadGdtAndSegments(const DescriptorPointer* gdt, u16) { hwLgdt(gdt); }
}

// The 16-bit start code: a marked block of the real code's size, so that a
// copy of it can be recognised.
asm(".pushsection .rodata\n.globl apTrampoline\n.globl apTrampolineEnd\napTrampoline:\n"
    ".fill 49, 1, 0xA5\napTrampolineEnd:\n.popsection");
