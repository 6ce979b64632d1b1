// Runs on the CPU of the OS life cycle that reloads the OS; the devices it
// touches belong to that OS, which is not running.
#include "resources/dev_reset.h"

#include "config/registry.h"
#include "kernel/delay.h"
#include "kernel/error.h"
#include "kernel/hw.h"
#include "kernel/klib/klib.h"
#include "kernel/partition.h"
#include "kernel/stop.h"
#include "kernel/units.h"
#include "resources/dev_init.h"
#include "resources/pci_config.h"
#include "resources/pci_devices.h"
#include "resources/pci_msi.h"
#include "resources/pci_scan.h"

namespace {

// Brings the PCI functions of one OS back into a usable state before that OS is loaded again.
// devResetOsDevices runs four walks over the device table in a fixed order: wake functions out of
// D3, clear their power-management event bits, read the register back, then reset and restore. The
// first three are tied together by pmWakeMark in the device record, which the first sets and the
// third clears. The waking and resetting walks pass over functions of other owners. devSetupOsAhci
// is a separate walk that hands storage controllers to a storage hook.
constexpr u32 kLocMsixRestore = 0x0422A001;
constexpr u32 kLocMsiBaseIndex = 0x0422A002;

// Order and repetition matter: 0xC974, for example, is written 1 and then 0, twice over, so
// entries must not be sorted or merged. The array size is fixed by kDevAmdResetWrites; with fewer
// entries the rest would be zero-filled and written as 0 to offset 0.
constexpr DevRegisterWrite kAmdDisplayReset[kDevAmdResetWrites] = {
    {0x0000, 0x6998},  {0x0004, 0x4000200}, {0x0000, 0x7598},     {0x0004, 0x4000200},  {0xC214, 0x0},
    {0x0250, 0x121},   {0x0250, 0x141},     {0x0200, 0x3F2E8},    {0x0240, 0x0},        {0x0200, 0x3F2E8},
    {0x0240, 0x0},     {0x0204, 0x0},       {0x0250, 0x156},      {0x0250, 0x61},       {0x0E60, 0x0},
    {0x0E44, 0x4},     {0xC20C, 0x1},       {0xC974, 0x1},        {0xC974, 0x0},        {0xC93C, 0x0},
    {0xC954, 0x0},     {0x0E44, 0x0},       {0x0E44, 0x104},      {0xC20C, 0x1},        {0xC974, 0x1},
    {0xC974, 0x0},     {0x0E44, 0x0},       {0x0E60, 0x100040},   {0x0E60, 0x0},        {0xC420, 0xFFFFFFFF},
    {0xC1E4, 0x20200}, {0xC300, 0x0},       {0xC474, 0xFFFFFFFF}, {0xC478, 0xFFFFFFFF}, {0xC47C, 0x8000FF},
    {0xC300, 0x1},     {0x3E00, 0x1011C},   {0x3E18, 0x1080010},  {0x3E08, 0x0},        {0x3E0C, 0x0},
    {0xC214, 0x0},     {0xC218, 0x0},       {0xC21C, 0x0},        {0xC220, 0x0},        {0xC224, 0x0},
    {0xC228, 0x0},     {0xC22C, 0x0},       {0xC230, 0x0},        {0x0EA0, 0x0},        {0xC300, 0x0},
    {0xC1A8, 0x0},     {0x3E00, 0x1011C},   {0x3E18, 0x1080010},  {0x3E08, 0x0},        {0x3E0C, 0x0},
};

// The window must reach the highest register the sequence writes.
constexpr u32 kAmdResetSpan = 0xC978;

// osKey must point to a u8. A function the hypervisor drives itself never counts as the OS's, even
// when the owner byte matches.
bool ownedBy(const PciDevice* r, const void* osKey) {
    return r->owner == *static_cast<const u8*>(osKey) && (r->flags & kPciFlagHypervisorDriven) == 0;
}

bool isClass(const PciDevice* r, u8 base, u8 sub, u8 interface) {
    return r->baseClass() == base && r->subClass() == sub && r->progIf() == interface;
}

// The PM control/status register of a device with a PM capability, 0 without.
u16 pmRegister(const PciDevice* r) {
    const PciCapSlot& cap = r->caps[kPciCapPowerManagement];
    return cap.present != 0 ? static_cast<u16>(cap.offset + kDevPmControlStatus) : 0;
}

// Either of the two mode bits is enough, so 0x40 and 0x80 both match. The mode is read from the
// device, not from the record, and the checks before it keep that read to Intel RAID functions.
bool isIntelRaidInAhciMode(const PciDevice* r) {
    return r->vendorId() == kDevVendorIntel && r->baseClass() == kDevClassStorage &&
           r->subClass() == kDevSubclassRaid &&
           (pciCfgRead8(r->bus, r->device, r->function, kDevIntelRaidMode) & kDevIntelRaidAhciBits) != 0;
}

bool isAhci(const PciDevice* r) { return isClass(r, kDevClassStorage, kDevSubclassSata, kDevInterfaceAhci); }

// Only adds command bits and skips the write when all of them are on already. With command 0x0002
// and bits 0x0005 the low half becomes 0x0007.
void setCommandBits(const PciDevice* r, u32 bits) {
    const u32 command = pciCfgRead32(r->bus, r->device, r->function, kPciCfgCommandStatus);
    if ((command & bits) != bits) pciCfgWrite32(r->bus, r->device, r->function, kPciCfgCommandStatus, command | bits);
}

void resetAmdDisplay(const PciDevice* r) {
    u64 bar = 0, size = 0;
    pciGetBarAddress(r, 5, &bar);
    pciGetBarSize(r, 5, &size);
    // The last register written is at 0xC974 and four bytes wide, hence the minimum size of
    // 0xC978. A size of 4 GiB or more would be cut off by the 32-bit casts below. A BAR left at 0
    // fails here too, and the reset is silently skipped.
    if (bar < kDevAmdBar5Lowest || size < kAmdResetSpan || size >= k4GiB) return;
    const u32 window = devMapRegisters(bar, static_cast<u32>(size));
    if (window == 0) return;
    // 55 writes with 10 microseconds after each take at least 550 microseconds per display device.
    for (const DevRegisterWrite& w : kAmdDisplayReset) {
        hwPhysWrite32(window + w.offset, w.value);
        delayUs(kDevAmdResetSpacingUs);
    }
    devUnmapRegisters(window, static_cast<u32>(size));
}

void stopEhci(const PciDevice* r) {
    u64 base = 0, size = 0;
    pciGetBarAddress(r, 0, &base);
    pciGetBarSize(r, 0, &size);
    const u32 window = base != 0 && size != 0 && size < k4GiB ? devMapRegisters(base, static_cast<u32>(size)) : 0;
    // Unlike the display reset, a controller that cannot be mapped is not skipped. The lines below
    // use the window unchecked, so they depend on this stop not returning.
    if (window == 0) sysStopCpu();
    if (devHaveService(devUsbHooks().ehciHalt != nullptr, "EHCI halt")) devUsbHooks().ehciHalt(window, true);
    devUnmapRegisters(window, static_cast<u32>(size));
}

// At most one branch runs per function. A completed function-level reset replaces only the AMD
// display sequence; the USB and storage branches run after it as well. The BARs and command bits
// must be restored before this call, because the branches reach the device through them.
void resetByClass(PciDevice* r, bool flrDone) {
    const bool display = r->baseClass() == kDevClassDisplay &&
                         (r->subClass() == kDevSubclassVga || r->subClass() == kDevSubclassOtherDisplay);
    if (display && r->vendorId() == kDevVendorAmdGraphics && r->caps[kPciCapExpress].present != 0 && !flrDone) {
        resetAmdDisplay(r);
    } else if (isClass(r, kDevClassSerialBus, kDevSubclassUsb, kDevInterfaceUhci)) {
        // The stop routine works through I/O ports, so I/O decoding has to be on before it is
        // called.
        setCommandBits(r, kPciCommandIo | kPciCommandBusMaster);
        pciCfgWrite32(r->bus, r->device, r->function, kDevUhciLegacy, kDevUhciLegacyOff);
        const u32 bar = r->barValue[kDevUhciIoBar];
        // Bit 0 marks an I/O BAR and the mask strips the flag bits: 0xE0A1 gives port 0xE0A0. A
        // memory BAR or a port of 0 means there is nothing to stop.
        if ((bar & kPciBarIo) != 0 && (bar & kDevUhciIoMask) != 0 &&
            devHaveService(devUsbHooks().uhciStop != nullptr, "UHCI stop"))
            devUsbHooks().uhciStop(static_cast<u16>(bar & kDevUhciIoMask));
    } else if (isClass(r, kDevClassSerialBus, kDevSubclassUsb, kDevInterfaceEhci)) {
        setCommandBits(r, kPciCommandIo | kPciCommandMemory | kPciCommandBusMaster);
        stopEhci(r);
    } else if (isAhci(r)) {
        if (devHaveService(devStorageHooks().ahciHbaResetDup != nullptr, "AHCI host reset"))
            devStorageHooks().ahciHbaResetDup(r);
    } else if (isIntelRaidInAhciMode(r)) {
        if (devHaveService(devStorageHooks().ahciHbaReset != nullptr, "AHCI host reset"))
            devStorageHooks().ahciHbaReset(r);
    }
}

}  // namespace

const DevRegisterWrite* devAmdDisplayResetSequence() { return kAmdDisplayReset; }

// Returns true on every path, since the result only tells the walk to go on. Bridges and functions
// with p2pBridge set are left in the power state they are in.
bool devWakeFromD3(PciDevice* record, void* osKey) {
    const u16 pm = pmRegister(record);
    if (!ownedBy(record, osKey) || pm == 0 || record->headerType() == kPciHeaderBridge || record->p2pBridge != 0)
        return true;
    // The capability's first dword comes from the saved configuration space, with the version in
    // bits 16 to 18: 0x00030001 gives 3.
    const u32 version = (record->cfg32(record->caps[kPciCapPowerManagement].offset) >> kDevPmVersionShift) &
                        kDevPmVersionMask;
    if (version < 1 || version > 3) return true;
    const u16 control = pciCfgRead16(record->bus, record->device, record->function, pm);
    if ((control & kDevPmStateMask) != kDevPmStateD3Hot) return true;
    // Clearing bits 0 and 1 asks for D0 and keeps the other bits as read: 0x0103 becomes 0x0100.
    // The function may need time to get there, which devResetOsDevices allows for after the walk.
    pciCfgWrite16(record->bus, record->device, record->function, pm, static_cast<u16>(control & ~kDevPmStateMask));
    record->pmWakeMark = 1;
    return true;
}

// Whatever the owner: a mark left by an earlier reload is finished here.
bool devClearPme(PciDevice* record, void*) {
    const u16 pm = pmRegister(record);
    if (record->pmWakeMark == 0 || pm == 0) return true;
    const u16 control = pciCfgRead16(record->bus, record->device, record->function, pm);
    // Written only once the function reports D0. The status bit is cleared by writing 1, so 0x0100
    // is written back as 0x8000. The mark stays set for the read-back walk.
    if ((control & kDevPmStateMask) == 0)
        pciCfgWrite16(record->bus, record->device, record->function, pm,
                      static_cast<u16>((control & ~kDevPmEnable) | kDevPmStatus));
    return true;
}

bool devPmReadBack(PciDevice* record, void*) {
    if (record->pmWakeMark == 0) return true;
    const u16 pm = pmRegister(record);
    if (pm != 0) pciCfgRead16(record->bus, record->device, record->function, pm);
    // The value read above is dropped. Clearing the mark ends the wake sequence, so the next
    // reload starts without it, even for a function that never reached D0.
    record->pmWakeMark = 0;
    return true;
}

// The function-level reset comes first because it wipes configuration registers; everything after
// it puts them back from the device record. The class-specific reset comes last, when the device
// can be reached again.
bool devResetForOs(PciDevice* record, void* osKey) {
    if (!ownedBy(record, osKey)) return true;
    const u8 key = *static_cast<const u8*>(osKey);
    const u8 b = record->bus, d = record->device, f = record->function;

    bool flrDone = false;
    if (devHaveService(devBaseHooks().pciFunctionLevelReset != nullptr, "Function-level reset"))
        flrDone = devBaseHooks().pciFunctionLevelReset(record);
    if (flrDone && record->baseClass() == kDevClassStorage && record->subClass() == kDevSubclassIde) {
        pciCfgWrite8(b, d, f, kDevIdeDecodePrimary, kDevIdeDecodeEnable);
        pciCfgWrite8(b, d, f, kDevIdeDecodeSecondary, kDevIdeDecodeEnable);
    }
    if (record->msiVector != 0 && partitionIsVirtualized(key)) msiConfigure(record, record->msiVector);
    if (record->headerType() == 0) {
        // BARs go back before the command register, so that after a function-level reset the
        // device does not start decoding at addresses it has lost.
        for (u32 n = 0; n < kPciBarCount; ++n)
            if ((record->barValue[n] & ~0xFu) != 0)
                pciCfgWrite32(b, d, f, static_cast<u16>(kPciCfgBar0 + 4 * n), record->barValue[n]);
        const u16 current = pciCfgRead16(b, d, f, kPciCfgCommandStatus);
        const u16 saved = record->cfg16(kPciCfgCommandStatus);
        // Only the I/O, memory and bus-master bits come from the saved copy. With current 0x0400
        // and saved 0x0507 the result is 0x0407.
        pciCfgWrite16(b, d, f, kPciCfgCommandStatus,
                      static_cast<u16>((current & ~kDevCommandRestoreMask) | (saved & kDevCommandRestoreMask)));
    }
    // Here a return of 0 means failure, the reverse of most u32 results in these tables. The OS is
    // not loaded with broken interrupts: the error is recorded and the CPU stops.
    if (record->caps[kPciCapMsix].present != 0 && devBaseHooks().msixConfigure != nullptr &&
        devBaseHooks().msixConfigure(record) == 0) {
        errSet(kErrInterruptConfig, kLocMsixRestore, flrDone ? 1 : 0, record->key(), record->cfg32(0));
        sysStopCpu();
    }
    pciCfgWrite8(b, d, f, kPciCfgInterruptLine, record->programmedLine);
    resetByClass(record, flrDone);
    return true;
}

bool devResetStorageForOs(PciDevice* record, void* osKey) {
    if (!ownedBy(record, osKey) || !(isAhci(record) || isIntelRaidInAhciMode(record))) return true;
    if (devHaveService(devStorageHooks().ahciIchSetup != nullptr, "AHCI controller record"))
        devStorageHooks().ahciIchSetup(record);
    return true;
}

u32 devResetOsDevices(u8 osKey) {
    if (devBaseHooks().hpetReleaseIrq != nullptr) devBaseHooks().hpetReleaseIrq(osKey);
    pciRestoreIdeDmaBits();
    pciForEachDevice(devWakeFromD3, &osKey);
    // One wait serves all functions woken by the walk above, instead of 10 ms for each. The next
    // walk relies on it when it checks for D0.
    delayUs(kDevPmWakeWaitUs);
    pciForEachDevice(devClearPme, &osKey);
    pciForEachDevice(devPmReadBack, &osKey);
    pciForEachDevice(devResetForOs, &osKey);

    char path[16];
    snprintf(path, sizeof(path), "/_CORE/%02X", osKey);
    // The value is only rewritten where it exists already; its absence is a normal, successful
    // end.
    if (!regExists(path, "_MSI_base_index")) return 0;
    if (regWriteDword(path, "_MSI_base_index", kDevMsiBaseIndex) == -1) {
        const u32 code = errGetLast();
        // If the registry recorded no error of its own, one is set here so that the failure is not
        // returned as 0.
        return code != 0 ? code : errSet(kErrRegistryWrite, kLocMsiBaseIndex, osKey);
    }
    return 0;
}

u32 devSetupOsAhci(u8 osKey) {
    pciForEachDevice(devResetStorageForOs, &osKey);
    return 0;
}
