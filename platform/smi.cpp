// SMI control. The registers are chipset-global and used without a lock:
// every caller runs on one CPU at a time (start-up, power-off, the dump
// before a fatal stop).
#include "platform/smi.h"

#include "cpu/cpu_ident.h"
#include "kernel/hw.h"
#include "kernel/log.h"
#include "kernel/stop.h"
#include "resources/io_ranges.h"
#include "resources/pci_config.h"
#include "resources/pci_devices.h"

namespace {

// The LPC bridges whose PM base is used: the listed ids and one full range.
constexpr u16 kLpcIds[] = {0x0F1C, 0x1C44, 0x1C46, 0x1C47, 0x1C49, 0x1C4A, 0x1C4B, 0x1C4C, 0x1C4D, 0x1C4E, 0x1C4F,
                           0x1C50, 0x1C51, 0x1C52, 0x1C54, 0x1C56, 0x1C5C, 0x1E47, 0x1E49, 0x1E55, 0x1E56, 0x1E57,
                           0x1E58, 0x1E59, 0x1E5D, 0x1E5E, 0x1E5F, 0x24D0, 0x24DC, 0x2640, 0x2641, 0x2642, 0x2670,
                           0x27B0, 0x27B8, 0x27B9, 0x27BD, 0x2810, 0x2811, 0x2812, 0x2814, 0x2815, 0x2912, 0x2914,
                           0x2916, 0x2917, 0x2918, 0x3A14, 0x3A16, 0x3A18, 0x3A1A, 0x3B02, 0x3B03, 0x3B06, 0x3B07,
                           0x3B08, 0x3B09, 0x3B0A, 0x3B0B, 0x3B0F, 0x3B12, 0x3B14, 0x3B16, 0x9CC3, 0x9CC5, 0x9CC6,
                           0x9CC7, 0x9CC9, 0x9CCB, 0x9D21, 0xA121};
// The bounds are inclusive: 0x8C40 to 0x8C5F is 32 ids, so the 103 in the assertion leaves 71 for
// the list above. Adding an id to the list means changing that number too.
constexpr u16 kLpcRangeFirst = 0x8C40;
constexpr u16 kLpcRangeLast = 0x8C5F;
static_assert(sizeof(kLpcIds) / sizeof(kLpcIds[0]) + (kLpcRangeLast - kLpcRangeFirst + 1) == 103, "103 LPC bridge ids");

// searched separates "not looked yet" from "looked and found none"; in both cases pmBase is 0. The
// SMBus fields are filled together by smbusCheck and stay 0 until an enabled controller with an
// owner is seen.
struct SmiState {
    bool searched = false;
    u16 pmBase = 0;
    u8 smbusPresent = 0;
    u8 smbusIndex = 0;
    u16 smbusRaw = 0;
};
SmiState state;

// Device ids are unique only within a vendor, so the vendor is tested first. The range test then
// spares its 32 ids a walk through the list.
bool isLpcBridge(u16 vendor, u16 device) {
    if (vendor != kSmiIntelVendor) return false;
    if (device >= kLpcRangeFirst && device <= kLpcRangeLast) return true;
    for (u16 id : kLpcIds)
        if (id == device) return true;
    return false;
}

// ---- SMBus ----

u8 fchPmRead(u8 index) {
    // The two ports are an index/data pair: the data port shows whichever register was selected
    // last, so nothing may touch the index port between these two accesses.
    hwOut8(kFchPmIndexPort, index);
    return hwIn8(kFchPmDataPort);
}

// Recognizes an AMD SMBus function, picks the register pair for its revision, decodes enable bit
// and base, then records the pair and gives the ports to the device's owner. Each early exit
// leaves the SMBus record as it was.
bool smbusCheck(PciDevice* r, void*) {
    if (r->vendorId() != kSmbusVendorAmd || r->baseClass() != kSmbusBaseClass || r->subClass() != kSmbusSubclass)
        return true;
    // In PCI configuration space the lowest byte of the class dword is the revision, not a part of
    // the class code.
    const u8 revision = r->cfg8(kPciCfgClass);
    u8 index = 0;
    if (r->deviceId() == kSmbusDevice780B) {
        // The last old revision still counts as old: a 780B at 0x40 uses index 0x2C and one at
        // 0x41 uses index 0x00. For the 790B below, the step lies between 0x48 and 0x49.
        index = revision <= kSmbus780BLastOldRevision ? kSmbusPmIndexOld : kSmbusPmIndexNew;
    } else if (r->deviceId() == kSmbusDevice790B) {
        index = revision <= kSmbus790BLastOldRevision ? kSmbusPmIndexOld : kSmbusPmIndexNew;
    } else {
        logPrintNoScreen("Unrecognized SMBus controller (0x%X:0x%X) at %d/%d/%d\n", r->vendorId(), r->deviceId(),
                         r->bus, r->device, r->function);
        return false;
    }
    // The port ranges are registered under the owner, so a device without one is left before any
    // FCH register is read.
    if (r->owner == kPciOwnerNone) return false;

    // The pair sits at consecutive indexes, low byte first: 0x2C and 0x2D in the old layout, 0x00
    // and 0x01 in the new one.
    const u8 low = fchPmRead(index);
    const u8 high = fchPmRead(static_cast<u8>(index + 1));
    bool enabled = false;
    u16 base = 0;
    if (index == kSmbusPmIndexOld) {
        enabled = (low & kSmbusOldEnable) != 0;
        // The low byte mixes base bits with the enable bit, hence the mask. With high 0x0B and low
        // 0x21 the controller is enabled and its base is 0x0B20.
        base = static_cast<u16>(high << 8 | (low & kSmbusOldBaseMask));
    } else {
        enabled = (low & kSmbusNewEnable) != 0;
        // Here the low byte gives no address bits: high 0x0B and low 0x10 mean enabled at base
        // 0x0B00.
        base = static_cast<u16>(high << 8);
    }
    if (!enabled) {
        logPrintNoScreen("SMBus controller 0x%X:0x%X at (bus/dev/func) %d/%d/%d does not seem to be enabled\n",
                         r->vendorId(), r->deviceId(), r->bus, r->device, r->function);
        return false;
    }
    state.smbusPresent = 1;
    state.smbusIndex = index;
    state.smbusRaw = static_cast<u16>(high << 8 | low);
    // Two separate ranges are claimed, base to base + 7 and the single port base + 0x10; the ports
    // between them are not. If the first claim fails, the second is not tried, and either failure
    // ends in sysStopCpu.
    if (ioRangeAdd(base, kSmbusPortLength, r->owner) != 0 ||
        ioRangeAdd(static_cast<u16>(base + kSmbusExtraPortOffset), kSmbusExtraPortLength, r->owner) != 0)
        sysStopCpu();
    return true;
}

// ---- FCH ----

u64 fchControl(u32 n) { return kFchSmiControlFirst + 4ull * n; }

// True as soon as one control register holds a bit that fchSmiDisable would clear. It serves both
// as the test before the write and as the check after it.
bool fchEnabled() {
    for (u32 n = 0; n < kFchSmiControlCount; ++n) {
        u32 value = hwPhysRead32(fchControl(n));
        // The USB register is the fifth, n = 4 (0xFED802A0 + 16). Its kept bit survives the
        // disable, so counting it here would report a successful disable as locked.
        if (fchControl(n) == kFchSmiControlUsb) value &= ~kFchSmiKeptBit;
        if (value != 0) return true;
    }
    return false;
}

// ---- Intel switches ----

struct SmiSwitch {
    u16 reg;
    u32 bit;
    bool offIsSet;  // the source is off while the bit is set
    u32 okLevel;    // "already" and "successfully"
    u32 failLevel;
    const char* alreadyOff;
    const char* doneOff;
    const char* alreadyOn;
    const char* doneOn;
    const char* failOff;
    const char* failOn;
};

constexpr SmiSwitch kGlobal = {kSmiEnable,
                               kSmiGlobalEnableBit,
                               false,
                               5,
                               3,
                               "SMI already disabled.\n",
                               "SMI successfully disabled.\n",
                               "SMI already enabled.\n",
                               "SMI successfully enabled.\n",
                               "SMI cannot be disabled because it is locked by BIOS.\n",
                               "SMI cannot be enabled because it is locked by BIOS.\n"};
// The polarity is reversed against the other two switches: setting the SCI enable bit sends
// power-management events to the SCI, which turns their SMI off.
constexpr SmiSwitch kPm1 = {kSmiPm1Control,
                            kSmiPm1SciEnable,
                            true,
                            3,
                            3,
                            "PM1 SMI already disabled.\n",
                            "PM1 SMI successfully disabled.\n",
                            "PM1 SMI already enabled.\n",
                            "PM1 SMI successfully enabled.\n",
                            "PM1 SMI cannot be disabled because it is locked by BIOS.\n",
                            "PM1 SMI cannot be enabled because it is locked by BIOS.\n"};
// The messages' spelling is what users and their tools match.
constexpr SmiSwitch kApmc = {kSmiEnable,
                             kSmiApmcEnableBit,
                             false,
                             5,
                             3,
                             "AMPC SMI already disabled.\n",
                             "AMPC SMI successfully disabled.\n",
                             "AMPC SMI already enabled.\n",
                             "AMPC SMI successfully enabled.\n",
                             "AMPC SMI cannot be disabled.\n",
                             "AMPC SMI cannot be enabled.\n"};

// Common path of the three Intel switches: read the register, return early if the bit is already
// right, otherwise write it and read it back. The messages and their levels come from the table
// entry and appear only when verbose.
u32 switchSource(const SmiSwitch& s, bool disable, bool verbose) {
    const u16 base = smiFindPmBase(verbose);
    if (base == 0) return 0;
    const u16 port = static_cast<u16>(base + s.reg);
    // The bit is set in the wanted state when "off" means set and we switch
    // off, or "off" means clear and we switch on.
    const bool wantSet = s.offIsSet == disable;
    auto inWantedState = [&](u32 value) { return ((value & s.bit) != 0) == wantSet; };
    const u32 value = hwIn32(port);
    if (inWantedState(value)) {
        if (verbose) logPrint(s.okLevel, "%s", disable ? s.alreadyOff : s.alreadyOn);
        return 1;
    }
    // Only this source's bit changes. The global and APMC bits share one register: switching the
    // global bit off in 0x21 writes 0x20 and leaves APMC on.
    hwOut32(port, wantSet ? value | s.bit : value & ~s.bit);
    // A register locked by firmware ignores the write without any error, so only a second read
    // shows whether the change took effect.
    if (inWantedState(hwIn32(port))) {
        if (verbose) logPrint(s.okLevel, "%s", disable ? s.doneOff : s.doneOn);
        return 1;
    }
    if (verbose) {
        logPrint(s.failLevel, "%s", disable ? s.failOff : s.failOn);
        logPauseIfShown(s.failLevel);
    }
    return 0;
}

void noPmBase(bool verbose, const char* message) {
    if (!verbose) return;
    logPrint(3, "%s", message);
    logPauseIfShown(3);
}

}  // namespace

// ---- SMBus ----

void smbusDetect() { pciForEachDevice(smbusCheck, nullptr); }
u8 smbusPresent() { return state.smbusPresent; }
// 0 is also the index of the new layout, so this value means something only when smbusPresent
// returns 1.
u8 smbusGetIoBase() { return state.smbusIndex; }
u16 smbusGetDevFn() { return state.smbusRaw; }

// ---- FCH ----

u32 fchSmiDisable() {
    if (!cpuIsAmdErratumModel()) {
        logPrint(3, "FCH SMI cannot be disabled. FCH not found or not supported.\n");
        return 0;
    }
    if (!fchEnabled()) {
        logPrint(5, "FCH SMI already disabled.\n");
        return 1;
    }
    for (u32 n = 0; n < kFchSmiControlCount; ++n) {
        const u64 at = fchControl(n);
        // All registers are cleared except for bit 2 of the USB one: a value of 0x07 there is
        // written back as 0x04.
        hwPhysWrite32(at, at == kFchSmiControlUsb ? hwPhysRead32(at) & kFchSmiKeptBit : 0);
    }
    if (fchEnabled()) {
        logPrint(3, "FCH SMI cannot be disabled (locked by BIOS).\n");
        logPauseIfShown(3);
    } else {
        logPrint(5, "FCH SMI successfully disabled.\n");
    }
    return 1;
}

u32 fchUsbSmiDisable() {
    if (!cpuIsAmdErratumModel()) {
        logPrint(3, "FCH USB SMI cannot be disabled.\n");
        return 0;
    }
    // Clears bits 24 and 25 and keeps the rest, so 0x03000004 becomes 0x00000004. The result is
    // not read back.
    hwPhysWrite32(kFchSmiControlUsb, hwPhysRead32(kFchSmiControlUsb) & ~kFchUsbSmiEnables);
    return 1;
}

u64 fchSmiStatusRead() {
    if (!cpuIsAmdErratumModel()) return 0;
    u32 last = 0;
    // Each control register is read, but only the value of the ninth, at 0xFED802C0, is kept.
    for (u32 n = 0; n < kFchSmiControlCount; ++n) last = hwPhysRead32(fchControl(n));
    // The cast comes before the shift because a 32-bit value cannot be shifted by 32. A last
    // register of 5 and a status of 0x80 give 0x0000000500000080.
    return static_cast<u64>(last) << 32 | hwPhysRead32(kFchSmiStatus);
}

// ---- Intel ----

u16 smiFindPmBase(bool verbose) {
    // Other vendors leave before the search, without a message even when verbose.
    if (cpuGetVendor() != kCpuVendorIntel) return 0;
    if (state.searched) {
        if (state.pmBase == 0 && verbose) logPrint(3, "No device found to enable/disable SMI.\n");
        return state.pmBase;
    }
    // Set before the outcome is known, so a failed search is remembered too and the bus is not
    // walked again until smiReset.
    state.searched = true;
    state.pmBase = 0;

    u8 bus = 0, device = 0, function = 0;
    u32 id = pciCfgRead32(0, 0, 0, kPciCfgVendorDevice);
    u16 vendor = static_cast<u16>(id), deviceId = static_cast<u16>(id >> 16);
    bool found = isLpcBridge(vendor, deviceId);
    // Function 0/0/0 was tested above, so the walk starts with the one after it. It ends at the
    // first match, at the end of the devices, or at the first function beyond bus 0.
    while (!found && pciProbeNextFunction(&bus, &device, &function, &vendor, &deviceId) && bus == 0)
        found = isLpcBridge(vendor, deviceId);
    if (!found) {
        noPmBase(verbose, "No device found to enable/disable SMI.\n");
        return 0;
    }
    const u32 value = pciCfgRead32(bus, device, function, kSmiLpcPmBaseRegister);
    if ((value & kSmiPmBaseIoSpace) == 0) {
        noPmBase(verbose, "Device has no I/O port to enable/disable SMI.\n");
        return 0;
    }
    // The two lowest bits are flags, not address: a register value of 0x1801 gives the base
    // 0x1800.
    state.pmBase = static_cast<u16>(value & kSmiPmBaseMask);
    return state.pmBase;
}

u32 smiReadPmControl(bool* globalSmiOff, bool* sciEnabled) {
    const u16 base = smiFindPmBase(false);
    if (base == 0) return 0;
    // The two outputs have opposite polarity: the global SMI is off when its bit is clear, while
    // SCI mode is on when its bit is set. A set SCI bit is therefore what smiGetState reports as
    // PM1 disabled.
    if (globalSmiOff != nullptr)
        *globalSmiOff = (hwIn32(static_cast<u16>(base + kSmiEnable)) & kSmiGlobalEnableBit) == 0;
    if (sciEnabled != nullptr) *sciEnabled = (hwIn32(static_cast<u16>(base + kSmiPm1Control)) & kSmiPm1SciEnable) != 0;
    return 1;
}

u32 smiReadPmControlAlias() {
    bool globalSmiOff = false, sciEnabled = false;
    return smiReadPmControl(&globalSmiOff, &sciEnabled);
}

u32 smiGlobalEnable(bool disable, bool verbose) { return switchSource(kGlobal, disable, verbose); }
u32 smiPm1Enable(bool disable, bool verbose) { return switchSource(kPm1, disable, verbose); }
u32 smiApmcEnable(bool disable, bool verbose) { return switchSource(kApmc, disable, verbose); }

void smiGetState(bool* globalDisabled, bool* pm1Disabled) {
    bool global = false, pm1 = false;
    smiReadPmControl(&global, &pm1);
    if (globalDisabled != nullptr) *globalDisabled = global;
    if (pm1Disabled != nullptr) *pm1Disabled = pm1;
}

// Takes the pair as smiGetState returned it. Each switch reads before it writes, so restoring an
// unchanged state writes nothing.
void smiSetState(bool globalDisabled, bool pm1Disabled) {
    smiGlobalEnable(globalDisabled, false);
    smiPm1Enable(pm1Disabled, false);
}

// ---- SMI count ----

void smiCountReport(u32 osNumber, u32 bootCount, u64* lastSmiCount) {
    const u32 msr = cpuGetModelQuirk();
    // With no counter register for this CPU model, or a failed read below, the remembered count
    // stays untouched for a later boot.
    if (lastSmiCount == nullptr || msr == 0) return;
    u64 count = 0;
    if (!cpuReadMsrSafe(msr, &count)) return;
    // The first boot has no earlier count to compare with, so it only stores the starting value.
    // If that is 10 and the next boot reads 12, the next report says 2 SMIs.
    if (bootCount == 1) {
        logPrintNoScreen("%s/%u SMI logging enabled\n", "/OS", osNumber);
    } else if (count == *lastSmiCount) {
        logPrintNoScreen("%s/%u No SMI occurred since last boot\n", "/OS", osNumber);
    } else {
        const u64 difference = count - *lastSmiCount;
        logPrintNoScreen("%s/%u %llu SMI%s occurred since last boot\n", "/OS", osNumber,
                         static_cast<unsigned long long>(difference), difference > 1 ? "s" : "");
    }
    *lastSmiCount = count;
}

void smiReset() { state = SmiState{}; }
