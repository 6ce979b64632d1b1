// XCR0 of a virtualized OS's CPU: the values its XSETBV may set and the
// processor's XCR0 switched around its runs.
#include "vm/vm_guest_xcr0.h"

#include "kernel/hw.h"
#include "vdev/vcpuid.h"

namespace {

u64 pairOf(u32 low, u32 high) { return (static_cast<u64>(high) << 32) | low; }

bool hostHasXsave() {
    CpuidRegs r{};
    hwCpuid(0, 0, &r);
    // Leaf 0 gives the highest basic leaf; a processor that ends before 0xD cannot list its state
    // components.
    if (r.eax < kCpuidXsaveLeaf) return false;
    hwCpuid(1, 0, &r);
    return (r.ecx & kVcpuid1EcxXsave) != 0;
}

}  // namespace

u64 vmGuestXcr0Offered(EmuCpu* cpu) {
    if (!hostHasXsave() || cpu->cpuid == nullptr) return kXcr0X87;
    CpuidRegs host{};
    hwCpuid(kCpuidXsaveLeaf, 0, &host);
    // The model answers in the CPU's registers: they are the guest's and
    // go back as they were.
    const u64 saved[4] = {cpu->gpr(kGuestRax), cpu->gpr(kGuestRbx), cpu->gpr(kGuestRcx), cpu->gpr(kGuestRdx)};
    cpu->gpr(kGuestRax) = kCpuidXsaveLeaf;
    cpu->gpr(kGuestRcx) = 0;
    cpu->cpuid(cpu->cpuidContext, cpu);
    // Leaf 0xD splits the component mask, with the low half in EAX and the high half in EDX.
    const u64 model = pairOf(static_cast<u32>(cpu->gpr(kGuestRax)), static_cast<u32>(cpu->gpr(kGuestRdx)));
    cpu->gpr(kGuestRax) = saved[0];
    cpu->gpr(kGuestRbx) = saved[1];
    cpu->gpr(kGuestRcx) = saved[2];
    cpu->gpr(kGuestRdx) = saved[3];
    // Only bits both sides have survive: a model answer of 0xE7 on a host with 0x07 gives 0x07.
    return (model & pairOf(host.eax, host.edx)) | kXcr0X87;
}

bool vmGuestXcr0Valid(u64 value, u64 offered) {
    if ((value & kXcr0X87) == 0 || (value & ~offered) != 0) return false;
    // For example, 0x5 fails here for AVX without SSE and 0x7 passes; 0x27 fails below with only
    // part of AVX-512, while 0xE7 has it whole.
    if ((value & kXcr0Avx) != 0 && (value & kXcr0Sse) == 0) return false;
    const u64 mpx = value & kXcr0Mpx;
    if (mpx != 0 && mpx != kXcr0Mpx) return false;
    const u64 avx512 = value & kXcr0Avx512;
    if (avx512 == 0) return true;
    return avx512 == kXcr0Avx512 && (value & (kXcr0Sse | kXcr0Avx)) == (kXcr0Sse | kXcr0Avx);
}

void vmXcr0Begin(VmXcr0Switch* xcr) {
    *xcr = VmXcr0Switch{};
    if (!hostHasXsave()) return;
    const u32 cr4 = hwReadCr4();
    // XGETBV and XSETBV raise #UD while CR4.OSXSAVE is clear, so it is turned on before the read
    // below.
    if ((cr4 & kCr4Osxsave) == 0) {
        hwWriteCr4(cr4 | kCr4Osxsave);
        xcr->setOsxsave = 1;
    }
    xcr->host = hwXgetbv(0);
    xcr->usable = 1;
}

void vmXcr0Enter(VmXcr0Switch* xcr, u64 guest) {
    // With equal values nothing is loaded and guestLoaded stays 0, so vmXcr0Leave has nothing to
    // undo.
    if (xcr->usable == 0 || guest == xcr->host) return;
    hwXsetbv(0, guest);
    xcr->guestLoaded = 1;
}

bool vmXcr0Takes(VmXcr0Switch* xcr, u64 value) {
    if (xcr->usable == 0 || value == xcr->host) return true;
    const u32 flags = hwGetFlags();
    hwCli();
    const bool taken = hwXsetbvSafe(0, value);
    if (taken) hwXsetbv(0, xcr->host);
    // Restores the caller's interrupt flag, so the probe also works with interrupts already held.
    hwSetFlags(flags);
    return taken;
}

void vmXcr0Leave(VmXcr0Switch* xcr) {
    if (xcr->guestLoaded == 0) return;
    hwXsetbv(0, xcr->host);
    xcr->guestLoaded = 0;
}

void vmXcr0End(VmXcr0Switch* xcr) {
    // Must come before OSXSAVE is cleared, since loading the host's value needs it.
    vmXcr0Leave(xcr);
    if (xcr->setOsxsave != 0) hwWriteCr4(hwReadCr4() & ~kCr4Osxsave);
    xcr->setOsxsave = 0;
    xcr->usable = 0;
}
