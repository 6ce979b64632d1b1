// Kernel test of real-mode BIOS calls under the emulator's PC BIOS: the PCI
// BIOS installation check (INT 1Ah, AX = B101h) runs in virtual-8086 mode
// through the monitor and answers with the "PCI " signature in EDX; the
// 32-bit PCI BIOS of the BIOS32 directory answers the same.
#include "config/registry.h"
#include "cpu/apic.h"
#include "cpu/cpu_ident.h"
#include "cpu/descriptors.h"
#include "cpu/interrupts.h"
#include "kernel/cpu.h"
#include "kernel/error.h"
#include "kernel/heap.h"
#include "kernel/klib/klib.h"
#include "memory/mem_init.h"
#include "platform/bios_call.h"
#include "platform/vesa.h"
#include "start/boot_main.h"
#include "tests/ktest/ktest.h"

namespace {

constexpr u32 kPciSignature = 0x20494350;  // "PCI "
constexpr u32 kPciBiosPresent = 0xB101;

void setUp() {
    startRunUpTo("Init memory", "Read configuration");
    // The vector table is saved where "Init interrupts" saves it, first.
    intSaveIvt();
    ktestCheck(apicDetect() == 0, "apicDetect failed");
    ktestCheck(apicInit() == 0, "apicInit failed");
}

void testPciBiosPresent() {
    biosInitPresence();
    ktestCheck(biosIsPresent(), "no PC BIOS after a Multiboot-1 start");
    InterruptFrame frame;
    memset(&frame, 0, sizeof(frame));
    frame.eax = kPciBiosPresent;
    frame.eflags = 2;
    const u32 rc = biosCallInterrupt(&frame, 0x1A, 0);
    logPrint(kKtestLogLevel, "KTEST PCI BIOS: rc %u EAX %08X EBX %08X ECX %08X EDX %08X flags %08X\n", rc, frame.eax,
             frame.ebx, frame.ecx, frame.edx, frame.eflags);
    ktestCheck(rc == 0, "biosCallInterrupt failed");
    ktestCheck((frame.eflags & kEflagsCarry) == 0, "carry set");
    ktestCheck(((frame.eax >> 8) & 0xFF) == 0, "AH not 0");
    ktestCheck(frame.edx == kPciSignature, "no \"PCI \" signature in EDX");
    logPrint(kKtestLogLevel, "KTEST PCI BIOS present ok\n");

    // A second call starts again with every port trapped and ends the same way.
    memset(&frame, 0, sizeof(frame));
    frame.eax = kPciBiosPresent;
    frame.eflags = 2;
    ktestCheck(biosCallInterrupt(&frame, 0x1A, 0) == 0 && frame.edx == kPciSignature, "second call failed");
    logPrint(kKtestLogLevel, "KTEST second call ok\n");
}

// The 32-bit PCI BIOS found through the BIOS32 directory gives the same answer.
void testBios32() {
    InterruptFrame frame;
    memset(&frame, 0, sizeof(frame));
    ktestCheck(biosFindPciBios(&frame), "no 32-bit PCI BIOS");
    logPrint(kKtestLogLevel, "KTEST 32-bit PCI BIOS at %08X, EDX %08X\n", frame.edi, frame.edx);
    ktestCheck(frame.edx == kPciSignature, "32-bit PCI BIOS without \"PCI \"");
    logPrint(kKtestLogLevel, "KTEST BIOS32 ok\n");
}

// The VESA BIOS of the standard VGA card lists its modes; 1024x768 at 32
// bits per pixel is among them, with a linear framebuffer.
void testVesa() {
    u8 info[kVbeControllerInfoSize];
    ktestCheck(vesaGetControllerInfo(info) == 0, "no VESA controller information");
    u16 version = 0;
    memcpy(&version, info + kVbeInfoVersion, 2);
    const u16* list = vesaGetModeList();
    u32 count = 0;
    while (list != nullptr && list[count] != kVbeListEnd) ++count;
    logPrint(kKtestLogLevel, "KTEST VESA version %04X, %u modes\n", version, count);
    ktestCheck(version >= kVbeMinVersion && count > 0 && count <= kVbeMaxModes, "no VESA mode list");
    VesaGraphicsRequest request;
    memset(&request, 0, sizeof(request));
    request.width = 1024;
    request.height = 768;
    request.bitsPerPixel = 32;
    ktestCheck(vesaFindMode(&request) == 0, "1024x768x32 not found");
    logPrint(kKtestLogLevel, "KTEST VESA mode %04X: %ux%u, pitch %u, framebuffer %08X\n", request.mode,
             request.xResolution, request.yResolution, request.bytesPerScanLine, request.framebuffer);
    ktestCheck(request.framebuffer != 0 && request.bytesPerScanLine >= 4096, "mode without linear framebuffer");
    ktestCheck(request.xResolution == 1024 && request.yResolution == 768, "chosen resolution not returned");
    logPrint(kKtestLogLevel, "KTEST VESA ok\n");
}

}  // namespace

void bootContinue() {
    ktestStart();
    setUp();
    testPciBiosPresent();
    testBios32();
    testVesa();
    ktestPass();
}
