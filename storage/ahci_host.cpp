/*
 * Takes over AHCI SATA controllers for the hypervisor and, for controllers left to an OS, saves
 * what the firmware programmed and puts it back after a reset. One path works on a table of saved
 * register states: ahciIchSetup fills an entry while the firmware's values are still in the
 * hardware, and ahciHbaReset later wakes the controller, resets it and replays that entry port by
 * port. The other path claims the register window, then attaches: it builds a linked list of
 * controllers and ports, resets the HBA, gives each implemented port its own DMA block, starts it
 * and identifies the device. Both paths share the file-level state: the controller list, the
 * firmware table and a set of optional hooks that replace or extend the default behaviour.
 */
#include "storage/ahci_host.h"

#include "kernel/cpu.h"
#include "kernel/delay.h"
#include "kernel/error.h"
#include "kernel/heap.h"
#include "kernel/klib/klib.h"
#include "kernel/hw.h"
#include "kernel/log.h"
#include "kernel/partition.h"
#include "kernel/units.h"
#include "kernel/stop.h"
#include "memory/mem_reserve.h"
#include "memory/memmap.h"
#include "memory/paging.h"
#include "resources/iommu.h"
#include "resources/pci_config.h"
#include "resources/pci_devices.h"
#include "storage/ahci_cmd.h"
#include "storage/controller_windows.h"

namespace {

constexpr u32 kErrStorage = 145;
constexpr u32 kLocBadAbar = 0x0C16A001;
constexpr u32 kLocAbarOwner = 0x0C16A002;
constexpr u32 kLocAbarMove = 0x0C16A003;
constexpr u32 kLocLoadFailed = 0x0C16A004;
constexpr u32 kLocAttachMemory = 0x0C16A005;
constexpr u32 kLocVersion = 0x0C16A006;
constexpr u32 kLocNoMsi = 0x0C16A007;
constexpr u32 kLocHbaReset = 0x0C16A008;
constexpr u32 kLocPortRecord = 0x0C16A009;
constexpr u32 kLocPortMemory = 0x0C16A00A;
constexpr u32 kLocSectorSize = 0x0C16A00B;
constexpr u32 kLocDetachNone = 0x0C16A00C;
constexpr u32 kLocAttachNull = 0x0C16A00D;
constexpr u32 kLocIdentify = 0x0C16A00E;

constexpr u16 kVendorIntel = 0x8086;
constexpr u16 kIdpDevices[] = {0x2681, 0x2682, 0x2683};
constexpr u32 kIdpBar = 4;
// Bit 0 of an I/O BAR is the space flag, not address. A BAR value of 0x3061 gives base 0x3060, so
// the index port is 0x3070 and the data port 0x3074.
constexpr u16 kIdpIoMask = 0xFFFE;
constexpr u16 kIdpIndexOffset = 0x10;
constexpr u16 kIoDataOffset = 4;
constexpr u32 kAbarBar = 5;
// BARs are four bytes apart in configuration space, so BAR 5 sits 20 bytes after BAR 0.
constexpr u16 kPciCfgAbar = kPciCfgBar0 + 4 * kAbarBar;
constexpr u32 kAbarIoLimit = 0xFFFF;  // a smaller BAR 5 value is an I/O index port
constexpr u16 kAbarIoMask = 0xFFFC;
constexpr u32 kFwWindow = 0x1000;                           // the HBA registers and ports 0-15
constexpr u32 kFullWindow = ahciPortOffset(kAhciMaxPorts);  // all 32 ports
constexpr u64 kPageMask = 0xFFF;
// A BAR with one of these bits set starts in the middle of a 4 KB page, for example 0xF7D10800,
// and such a window cannot be claimed page by page. Bits 0-3 are BAR flags and are left out.
constexpr u32 kAbarUnaligned = 0xFF0;  // bits 4-11
// Compared with an inclusive end address, so at least 2 KB must remain from the ABAR to the end of
// the bridge window.
constexpr u64 kAbarWindowReach = 0x7FF;
constexpr u64 kAbarMoveHigh = 0xFEC00000;
constexpr u64 kAbarMoveLimit = 0xFFFFFFFF;  // the window stays below 4 GB
constexpr u32 kMaxRootWindows = 16;

constexpr u16 kPciCfgCommand = 0x04;
constexpr u16 kPciCommandEnables = 0x7;  // I/O, memory, bus master
constexpr u16 kPciCommandIntxOff = 1u << 10;
constexpr u16 kPmControl = 4;
constexpr u16 kPmStateMask = 0x3;
constexpr u16 kPmStateD3 = 0x3;
constexpr u16 kPmPmeEnable = 1u << 8;
constexpr u16 kPmPmeStatus = 1u << 15;

AhciController* gControllers = nullptr;
// Entries below gFwCount are complete. The entry at gFwCount may hold leftovers of a capture that
// stopped early, and the next capture clears it.
AhciFwState gFw[kAhciFwStates];
u32 gFwCount = 0;
AhciHostHooks gHooks{};

// ---- Register access -----------------------------------------------------------------

// The registers of a controller an OS owns, reached the way its BARs allow:
// the memory window, an I/O index/data pair, or BAR 5 as an I/O index port.
struct FwRegisters {
    // Nonzero selects memory access and takes precedence over the ports. Zero means every access
    // goes through index and data.
    u64 window = 0;  // mapped linear address
    u16 index = 0, data = 0;
    u32 size = 0;

    // Through the pair, an access takes two steps: the offset goes to the index port, then the
    // value moves through the data port. Another user of the same pair between the two steps would
    // redirect the access.
    u32 read(u32 offset) const {
        if (window != 0) return hwPhysRead32(window + offset);
        hwOut32(index, offset);
        return hwIn32(data);
    }
    void write(u32 offset, u32 value) const {
        if (window != 0) {
            hwPhysWrite32(window + offset, value);
            return;
        }
        hwOut32(index, offset);
        hwOut32(data, value);
    }
    // The ports whose registers lie inside the window (all behind a pair).
    u32 reachablePorts() const {
        if (window == 0) return kAhciMaxPorts;
        // Whole ports only: a window that ends halfway through a port's registers does not count
        // that port, and one that ends at or before the first port gives 0 instead of wrapping
        // below zero.
        return size <= kAhciPortBase ? 0 : (size - kAhciPortBase) / kAhciPortStride;
    }
    u32 port(u32 n, u32 offset) const { return read(ahciPortOffset(n) + offset); }
    void setPort(u32 n, u32 offset, u32 value) const { write(ahciPortOffset(n) + offset, value); }
};

// Opens the registers at BAR value `abar`, no further than the BAR's size
// reaches; false when nothing can be reached.
bool openFw(u32 abar, u32 barSize, FwRegisters* r, u32 window = kFwWindow) {
    // A BAR size of 0 means the size is not known, and the requested window is kept. With a size
    // of 0x800 and the default window, only 0x800 bytes are mapped.
    if (barSize != 0 && barSize < window) window = barSize;
    r->size = window;
    // BAR 5 holds either a memory address or a small I/O port number. A value of 0x3071 takes the
    // port path: index 0x3070, data 0x3074. When this function returns true the caller has to end
    // with closeFw, or the mapping leaks.
    if (abar >= kAbarIoLimit) {
        r->window = memMapPhys(abar & kPciBarAddressMask, window, cpuGetApicId());
        return r->window != 0;
    }
    r->index = static_cast<u16>(abar & kAbarIoMask);
    r->data = static_cast<u16>(r->index + kIoDataOffset);
    return r->index != 0;
}

// An index/data pair has nothing to release. Clearing the window makes a second close harmless,
// but the registers must not be used afterwards: with window 0, a read would go to the I/O ports.
void closeFw(FwRegisters* r) {
    if (r->window != 0) memUnmap(static_cast<u32>(r->window), r->size, cpuGetApicId());
    r->window = 0;
}

// Serves two purposes: attach refuses a controller whose version is not in the list, and
// ahciIchSetup uses it to find out whether an index/data pair really leads to AHCI registers.
bool knownVersion(u32 vs) {
    for (u32 v : kAhciVersions)
        if (v == vs) return true;
    return false;
}

bool isIdpDevice(const PciDevice* record) {
    if (record->vendorId() != kVendorIntel) return false;
    for (u16 id : kIdpDevices)
        if (record->deviceId() == id) return true;
    return false;
}

// done() is tried first and after each of at most `rounds` waits of waitMs.
template <typename Done>
bool pollMs(u32 rounds, u32 waitMs, Done done) {
    for (u32 i = 0;; ++i) {
        if (done()) return true;
        if (i == rounds) return false;
        delayMs(waitMs);
    }
}

// A port counts as present when its link shows a device, or when a signature is still latched
// although the link is down. An offline PHY with no signature is the empty case.
bool fwPortPresent(u32 ssts, u32 sig) {
    const u32 det = ahciDet(ssts);
    return (det != 0 && det != kAhciDetOffline) || sig != kAhciSigNone;
}

// Detection alone is not enough: the speed must be negotiated and the interface must be in the
// active power state, so a link in partial or slumber state is not up.
bool linkUp(u32 ssts) {
    return ahciDet(ssts) == kAhciDetPresent && ahciSpd(ssts) != 0 && ahciIpm(ssts) == kAhciIpmActive;
}

bool knownSignature(u32 sig) { return sig == kAhciSigAta || sig == kAhciSigAtapi; }

bool temporaryUse(const PciDevice* record) { return (record->flags & kPciFlagFileSearch) != 0; }

// The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined. Low
// 0x1000 and high 1 give 0x100001000.
u64 u64Of(u32 low, u32 high) { return static_cast<u64>(high) << 32 | low; }

// ---- Default hooks -------------------------------------------------------------------

bool defaultOsOwnsRange(u8 osApic, u64 base, u64 size) {
    // Refuses spans whose end would wrap: base 0xFFFFFFFFFFFFF000 with size 0x1000 would end at 0
    // and the lookup would get a nonsensical range.
    if (size == 0 || base > ~0ull - size) return false;
    const MemRange* n = memFindContaining(memGetMap(), base, base + size);
    // The map entry found for the span must carry this OS's own type, either the plain APIC id or
    // the id offset by kMemTypeOsUseFirst.
    return n != nullptr && (n->type == osApic || n->type == kMemTypeOsUseFirst + osApic);
}

bool defaultIommuConfines(const PciDevice* record) {
    // Owner values from kPciOwnerSplit upwards are not looked up as CPUs, so no single partition
    // can vouch for the device and the answer is false.
    if (record->owner >= kPciOwnerSplit) return false;
    const u32 os = partitionIdOfCpu(record->owner);
    return os != kOsNoId && iommuCheckOsIsolation(os);
}

bool osOwnsRange(u8 osApic, u64 base, u64 size) {
    return gHooks.osOwnsRange != nullptr ? gHooks.osOwnsRange(osApic, base, size)
                                         : defaultOsOwnsRange(osApic, base, size);
}

bool iommuConfines(const PciDevice* record) {
    return gHooks.iommuConfines != nullptr ? gHooks.iommuConfines(record) : defaultIommuConfines(record);
}

u32 lowestBridgeWindow() {
    return gHooks.lowestBridgeWindow != nullptr ? gHooks.lowestBridgeWindow() : pciGetLowestMmio();
}

// ---- Firmware restore ----------------------------------------------------------------

AhciFwState* findFw(const PciDevice* record) {
    for (u32 i = 0; i < gFwCount; ++i)
        if (gFw[i].bus == record->bus && gFw[i].device == record->device && gFw[i].function == record->function)
            return &gFw[i];
    return nullptr;
}

// Whether the firmware's command list and received-FIS area may be handed
// back to the controller: they must lie in the owner's own memory, unless
// the IOMMU keeps the controller's DMA inside that memory anyway.
bool fwAreasSafe(const PciDevice* record, const AhciFwState& s, const AhciFwPort& p) {
    // Each address is stored as two 32-bit register halves and must be joined before it is tested:
    // an area above 4 GB can have a low half of zero and still be valid.
    const u64 clb = u64Of(p.clb, p.clbu);
    const u64 fb = u64Of(p.fb, p.fbu);
    // Without AHCI mode in the saved state, or with either area unset, there is nothing to hand
    // back. This comes before the IOMMU answer, so confinement alone never makes a null area
    // acceptable.
    if ((s.flags & kAhciFwAeSet) == 0 || clb == 0 || fb == 0) return false;
    if (iommuConfines(record)) return true;
    if (record->owner >= kPciOwnerSplit) return false;
    // The list length follows the number of command slots the controller reported, so the
    // ownership test covers the whole list and not just its first header.
    const u32 ncs = (s.cap >> kAhciCapNcsShift) & kAhciCapNcsMask;
    return osOwnsRange(record->owner, clb, ahciCommandListBytes(ncs)) &&
           osOwnsRange(record->owner, fb, kAhciReceivedFisBytes);
}

// Clearing ST only asks for a stop. The HBA finishes its current work and then drops CR, and only
// then may the list address change. A timeout is not reported, and callers carry on.
void fwStopEngine(const FwRegisters& r, u32 n) {
    r.setPort(n, kAhciPxCmd, r.port(n, kAhciPxCmd) & ~kAhciCmdSt);
    pollMs(kAhciStopPollsMs, 1, [&] { return (r.port(n, kAhciPxCmd) & kAhciCmdCr) == 0; });
}

// Replays one saved port: quiesce, program the DMA addresses, bring the link up, wait for the
// device's signature, and turn interrupts on last. It runs after the HBA reset in
// ahciRestoreFwState, which supplies the open registers.
void fwRestorePort(const PciDevice* record, const AhciFwState& s, const FwRegisters& r, u32 n) {
    const AhciFwPort& p = s.ports[n];
    const bool aeSet = (s.flags & kAhciFwAeSet) != 0;
    const bool safe = fwAreasSafe(record, s, p);
    if (aeSet) {
        fwStopEngine(r, n);
        // FIS reception is switched off only after the command engine has stopped, because AHCI
        // does not allow FRE to be cleared while the command list is still running.
        r.setPort(n, kAhciPxCmd, r.port(n, kAhciPxCmd) & ~kAhciCmdFre);
        pollMs(kAhciStopPollsMs, 1, [&] { return (r.port(n, kAhciPxCmd) & kAhciCmdFr) == 0; });
        r.setPort(n, kAhciPxIe, 0);
        // SERR and IS are write-one-to-clear, so writing back the value just read clears the bits
        // that were set and leaves events that arrive in between.
        r.setPort(n, kAhciPxSerr, r.port(n, kAhciPxSerr));
        r.setPort(n, kAhciPxIs, r.port(n, kAhciPxIs));
        r.setPort(n, kAhciPxSctl, p.sctl);
    }
    // Areas the OS does not own are never handed back to the HBA: the
    // engine stays off on them.
    r.setPort(n, kAhciPxClb, safe ? p.clb : 0);
    r.setPort(n, kAhciPxClbu, safe ? p.clbu : 0);
    r.setPort(n, kAhciPxFb, safe ? p.fb : 0);
    r.setPort(n, kAhciPxFbu, safe ? p.fbu : 0);
    if (!aeSet) r.setPort(n, kAhciPxIe, 0);

    // FRE lets the HBA write received FISes to memory, so it is turned on only when the FIS area
    // programmed above is a real one.
    const u32 fre = safe ? kAhciCmdFre : 0;
    // With staggered spin-up the SUD bit controls the start of the device, so it is taken low and
    // high again to force a fresh link start. Without it, the link is reset through the DET field
    // instead.
    if ((s.cap & kAhciCapSss) != 0) {
        r.setPort(n, kAhciPxSctl, r.port(n, kAhciPxSctl) & ~kAhciDetMask);
        r.setPort(n, kAhciPxCmd, r.port(n, kAhciPxCmd) & ~kAhciCmdSud);
        delayMs(kAhciSpinUpWaitMs);
        r.setPort(n, kAhciPxCmd, r.port(n, kAhciPxCmd) | kAhciCmdSud);
        r.setPort(n, kAhciPxCmd, r.port(n, kAhciPxCmd) | kAhciCmdSud | fre);
    } else {
        // The reset request has to stay in DET for a while to be seen by the device. The link
        // starts negotiating only when the field is cleared again below.
        r.setPort(n, kAhciPxSctl, r.port(n, kAhciPxSctl) | kAhciSctlDetInit);
        r.setPort(n, kAhciPxCmd, r.port(n, kAhciPxCmd) | fre);
        delayMs(kAhciSpinUpWaitMs);
        r.setPort(n, kAhciPxSctl, r.port(n, kAhciPxSctl) & ~kAhciSctlDetInit);
        delayMs(kAhciSpinUpWaitMs);
    }
    bool up = false;
    pollMs(kAhciLinkPollsMs, 1, [&] {
        const u32 ssts = r.port(n, kAhciPxSsts);
        up = linkUp(ssts);
        // An offline PHY will not come up by waiting, so it ends the poll early. The variable up
        // tells that case and a timeout apart from success.
        return ahciDet(ssts) == kAhciDetOffline || up;
    });
    if (up && ((r.port(n, kAhciPxIs) & kAhciIsPcs) != 0 || (r.port(n, kAhciPxSerr) & kAhciSerrDiagX) != 0)) {
        // While DIAG.X is set, the device's first register FIS is held back from the task file, so
        // it is cleared before waiting for the signature.
        r.setPort(n, kAhciPxSerr, kAhciSerrDiagX);
        delayMs(kAhciDiagWaitMs);
        pollMs(kAhciSignaturePolls10Ms, 10, [&] {
            // Either the saved signature has returned, or the error byte reads 1, which is the ATA
            // code for a passed diagnostic after reset.
            return r.port(n, kAhciPxSig) == p.sig ||
                   ((r.port(n, kAhciPxTfd) >> kAhciTfdErrorShift) & kAhciTfdErrorMask) == 1;
        });
    }
    r.setPort(n, kAhciPxSerr, r.port(n, kAhciPxSerr));
    r.setPort(n, kAhciPxIs, r.port(n, kAhciPxIs));
    if (safe) {
        // A short run of the engine lets the device's first FIS arrive.
        bool start = true;
        // The engine must not start while the device shows busy. CLO asks the HBA to clear that
        // state, and if it does not finish in time the request is withdrawn and the start skipped.
        if ((r.port(n, kAhciPxTfd) & kAhciTfdBusy) != 0) {
            r.setPort(n, kAhciPxCmd, r.port(n, kAhciPxCmd) | kAhciCmdClo);
            if (!pollMs(kAhciClearClosPollsMs, 1, [&] { return (r.port(n, kAhciPxCmd) & kAhciCmdClo) == 0; })) {
                r.setPort(n, kAhciPxCmd, r.port(n, kAhciPxCmd) & ~kAhciCmdClo);
                start = false;
            }
        }
        if (start) r.setPort(n, kAhciPxCmd, r.port(n, kAhciPxCmd) | kAhciCmdSt);
        delayMs(1);
        // The port is left with the engine stopped and FIS reception still on, so the owning OS
        // finds its areas in place but no command processing running.
        fwStopEngine(r, n);
    }
    if (r.port(n, kAhciPxSig) != p.sig)
        pollMs(kAhciSignaturePollsMs, 1, [&] { return r.port(n, kAhciPxSig) == p.sig; });
    // Interrupts come back last, so the link events caused by this restore do not reach the OS
    // with the enable bits set.
    r.setPort(n, kAhciPxIe, aeSet ? p.ie : 0);
}

// ---- Driven controllers --------------------------------------------------------------

void unlink(AhciController* c) {
    // Walks the addresses of the links rather than the nodes, so removing the head works the same
    // way as removing a later entry. A controller that is not in the list leaves it unchanged.
    for (AhciController** at = &gControllers; *at != nullptr; at = &(*at)->next) {
        if (*at != c) continue;
        *at = c->next;
        return;
    }
}

u32 createPorts(AhciController* c) {
    // Pushing to the front leaves the list in descending order. With pi 0x5, ports 0 and 2 are
    // created, the list reads 2 then 0, portCount is 2 and highestPort is 2. After a failed
    // allocation the ports made so far stay linked, and ahciFreeController releases them.
    for (u32 n = 0; n < kAhciMaxPorts; ++n) {
        if ((c->pi & (1u << n)) == 0) continue;
        AhciPort* p = static_cast<AhciPort*>(calloc(1, sizeof(AhciPort)));
        if (p == nullptr) return errSet(kErrNotEnoughMemory, kLocPortRecord, sizeof(AhciPort));
        p->number = n;
        p->controller = c;
        p->registerOffset = ahciPortOffset(n);
        p->registers = c->registers + p->registerOffset;
        p->signature = ahciPortRead(p, kAhciPxSig);
        // Sampled before attach resets the HBA, so applySpeedLimit later works from the limit
        // found at takeover and not from a reset value.
        p->sctl = ahciPortRead(p, kAhciPxSctl);
        p->next = c->ports;
        c->ports = p;
        ++c->portCount;
        c->highestPort = n;
    }
    return 0;
}

// The speed limit the firmware set stays: a link that runs at another
// speed is taken down and comes up again under the limit at the port start.
void applySpeedLimit(AhciPort* p) {
    // A limit field of 2 with the link running at speed 3 takes the link down here. ahciPortStart
    // clears only the DET field, so the limit stays in the register while the link comes up again.
    const u32 limit = (p->sctl >> kAhciSpdShift) & kAhciSpdMask;
    if (ahciSpd(ahciPortRead(p, kAhciPxSsts)) == limit) return;
    ahciPortWrite(p, kAhciPxSctl,
                  (p->sctl & kAhciSctlKeepMask) | limit << kAhciSpdShift |
                      kAhciSctlIpmNoPartialSlumber << kAhciIpmShift | kAhciDetOffline);
    // Remembered so that the first successful start can log the new speed. A limit of 0 sets no
    // particular speed and is not announced.
    if (limit != 0) p->speedMessage = true;
}

s32 opPortNumber(AhciPort* port) { return port != nullptr ? static_cast<s32>(port->number) : -1; }
void opHook(AhciPort*) {}
void opSetCallback(AhciPort* port, AhciIrqCallback callback, void* argument) {
    port->callback = callback;
    port->callbackArgument = argument;
}

void fillOps(AhciPort* p) {
    p->ops = AhciPortOps{};
    p->ops.identify = ahciPortIdentify;
    p->ops.portNumber = opPortNumber;
    p->ops.hook = opHook;
    p->ops.setInterruptCallback = opSetCallback;
    p->ops.submit = ahciPortSubmit;
    p->ops.poll = ahciPortPoll;
    p->ops.resetStats = ahciResetPortStats;
}

// An ATA device is bound only when its sectors are 512 bytes: the partition
// checks, the views and the guests' controllers count in 512-byte sectors.
bool bindDevice(AhciController* c, AhciPort* p, bool atapi) {
    if (!atapi) {
        u8 identify[kAtaIdentifyBytes];
        // Needs the port's engine running and its signature set, because IDENTIFY is issued
        // through the port itself. ATAPI devices skip this check.
        if (ahciPortIdentify(p, identify) == 0) {
            errSet(kErrStorage, kLocIdentify, c->pci->key(), p->number);
            return false;
        }
        const u32 size = ahciIdentifySectorSize(identify);
        if (size != kAtaSectorBytes) {
            logPrint(0,
                     "AHCI controller (%u/%u/%u) Port %u: the disk has %u-byte sectors; only 512-byte sectors are "
                     "supported.\n",
                     c->pci->bus, c->pci->device, c->pci->function, p->number, size);
            errSet(kErrStorage, kLocSectorSize, c->pci->key(), p->number, size);
            return false;
        }
    }
    // Without a hook the device is accepted but p->device stays null. With one, a null result
    // means the device was refused, and ahciPortStart marks the port as not present.
    if (gHooks.bindDevice == nullptr) return true;
    p->device = gHooks.bindDevice(c->pci, p, atapi, p->sectorSize);
    return p->device != nullptr;
}

}  // namespace

// ---- Register access ------------------------------------------------------------------

u32 ahciPortRead(const AhciPort* port, u32 offset) { return hwPhysRead32(port->registers + offset); }
void ahciPortWrite(const AhciPort* port, u32 offset, u32 value) { hwPhysWrite32(port->registers + offset, value); }
u32 ahciHbaRead(const AhciController* controller, u32 offset) { return hwPhysRead32(controller->registers + offset); }
void ahciHbaWrite(const AhciController* controller, u32 offset, u32 value) {
    hwPhysWrite32(controller->registers + offset, value);
}

// The hooks are copied, so the caller's structure need not stay alive. Passing null returns every
// hook to its default.
void ahciSetHostHooks(const AhciHostHooks* hooks) { gHooks = hooks != nullptr ? *hooks : AhciHostHooks{}; }

// ---- The firmware-state table ---------------------------------------------------------

void ahciIchSetup(PciDevice* record) {
    // A full table drops the capture silently. A later restore then finds no entry for the
    // controller and leaves its registers alone.
    if (record == nullptr || gFwCount >= kAhciFwStates) return;
    AhciFwState& s = gFw[gFwCount];
    s = AhciFwState{};
    s.bus = record->bus;
    s.device = record->device;
    s.function = record->function;
    const u32 abar = record->barValue[kAbarBar];
    FwRegisters r;
    bool pair = false;
    if (isIdpDevice(record)) {
        r.index = static_cast<u16>((record->barValue[kIdpBar] & kIdpIoMask) + kIdpIndexOffset);
        r.data = static_cast<u16>(r.index + kIoDataOffset);
        // The pair is only trusted when a known version can be read through it. Otherwise the
        // flags stay unset and BAR 5 is tried instead.
        if (knownVersion(r.read(kAhciVs))) {
            pair = true;
            s.flags |= kAhciFwIndexData;
            s.indexPort = r.index;
            s.dataPort = r.data;
            s.abar = abar;
        }
    }
    if (!pair) {
        r = FwRegisters{};
        // Leaving here does not advance gFwCount, so the half-filled entry stays invisible and its
        // slot is used again.
        if (!openFw(abar, record->barSize[kAbarBar], &r)) return;
        s.abar = abar;
    }
    s.ghc = r.read(kAhciGhc);
    s.cap = r.read(kAhciCap);
    s.flags |= (s.ghc & kAhciGhcAe) != 0 ? kAhciFwAeSet : kAhciFwAeClear;
    const u32 pi = r.read(kAhciPi);
    // Bounded twice: by the ports an entry has room for and by those whose registers lie inside
    // the opened window.
    for (u32 n = 0; n < kAhciFwPorts && n < r.reachablePorts(); ++n) {
        if ((pi & (1u << n)) == 0) continue;
        AhciFwPort& p = s.ports[n];
        p.present = fwPortPresent(r.port(n, kAhciPxSsts), r.port(n, kAhciPxSig)) ? 1 : 0;
        if (p.present == 0) continue;
        p.clb = r.port(n, kAhciPxClb);
        p.clbu = r.port(n, kAhciPxClbu);
        p.fb = r.port(n, kAhciPxFb);
        p.fbu = r.port(n, kAhciPxFbu);
        p.sig = r.port(n, kAhciPxSig);
        p.ie = r.port(n, kAhciPxIe);
        p.sctl = r.port(n, kAhciPxSctl);
    }
    closeFw(&r);
    // Counted only after every port has been read, which is what makes the entry visible to findFw
    // and ahciFwStateAt.
    ++gFwCount;
}

const AhciFwState* ahciFwStateAt(u32 index) { return index < gFwCount ? &gFw[index] : nullptr; }

// Succeeds only for an entry captured through an index/data pair with all three values nonzero. On
// false the outputs are left untouched, and each output pointer may be null.
bool ahciGetIdpPorts(u32 index, u16* indexPort, u16* dataPort, u32* abar) {
    const AhciFwState* s = ahciFwStateAt(index);
    if (s == nullptr || (s->flags & kAhciFwIndexData) == 0 || s->indexPort == 0 || s->dataPort == 0 || s->abar == 0)
        return false;
    if (indexPort != nullptr) *indexPort = s->indexPort;
    if (dataPort != nullptr) *dataPort = s->dataPort;
    if (abar != nullptr) *abar = s->abar;
    return true;
}

void ahciPciEnable(PciDevice* record) {
    const u8 b = record->bus, d = record->device, f = record->function;
    const u16 command = pciCfgRead16(b, d, f, kPciCfgCommand);
    // Memory decoding has to be on before the registers are probed below. A command value of
    // 0x0400 becomes 0x0007: the three enables are set and the INTx disable bit is cleared.
    pciCfgWrite16(b, d, f, kPciCfgCommand, static_cast<u16>((command | kPciCommandEnables) & ~kPciCommandIntxOff));
    FwRegisters r;
    if (!openFw(record->barValue[kAbarBar], record->barSize[kAbarBar], &r)) return;
    // A function that does not answer on the bus reads as all ones, which is how a controller in
    // D3 appears here.
    const bool asleep = r.read(kAhciCap) == 0xFFFFFFFF;
    closeFw(&r);
    if (!asleep || record->caps[kPciCapPowerManagement].present == 0) return;
    const u16 pm = static_cast<u16>(record->caps[kPciCapPowerManagement].offset + kPmControl);
    const u16 control = pciCfgRead16(b, d, f, pm);
    // Only D3 is handled. A controller that reads as all ones in another power state is left as it
    // is.
    if ((control & kPmStateMask) != kPmStateD3) return;
    pciCfgWrite16(b, d, f, pm, static_cast<u16>(control & ~kPmStateMask));
    // The device needs time to settle after leaving D3 before it may be accessed again, even in
    // configuration space.
    delayMs(kAhciPowerUpWaitMs);
    const u16 now = pciCfgRead16(b, d, f, pm);
    // Once D0 is confirmed, wake events are disabled. PME status is write-one-to-clear, so setting
    // the bit in the written value drops a pending event.
    if ((now & kPmStateMask) == 0) pciCfgWrite16(b, d, f, pm, static_cast<u16>((now & ~kPmPmeEnable) | kPmPmeStatus));
}

// Does nothing for a controller that was never captured, not even the reset. Registers are reached
// the same way as during the capture, through the pair or through the saved ABAR.
void ahciRestoreFwState(PciDevice* record) {
    const AhciFwState* s = findFw(record);
    if (s == nullptr) return;
    FwRegisters r;
    if ((s->flags & kAhciFwIndexData) != 0) {
        r.index = s->indexPort;
        r.data = s->dataPort;
    } else if (!openFw(s->abar, record->barSize[kAbarBar], &r)) {
        return;
    }
    r.write(kAhciGhc, r.read(kAhciGhc) | kAhciGhcHr);
    pollMs(kAhciHbaResetPollsMs, 1, [&] { return (r.read(kAhciGhc) & kAhciGhcHr) == 0; });
    // The reset can leave AHCI mode off. It is switched on by itself first, and the second write
    // then brings back the remaining saved bits such as the interrupt enable.
    if ((s->flags & kAhciFwAeSet) != 0) r.write(kAhciGhc, kAhciGhcAe);
    r.write(kAhciGhc, s->ghc);
    const u32 pi = r.read(kAhciPi);
    for (u32 n = 0; n < kAhciFwPorts && n < r.reachablePorts(); ++n)
        if ((pi & (1u << n)) != 0 && s->ports[n].present != 0) fwRestorePort(record, *s, r, n);
    closeFw(&r);
}

void ahciHbaReset(PciDevice* record) {
    if (record == nullptr) return;
    // The enable step comes first because a sleeping or undecoded controller would ignore the
    // register writes of the restore.
    ahciPciEnable(record);
    ahciRestoreFwState(record);
}

void ahciHbaResetDup(PciDevice* record) { ahciHbaReset(record); }

// ---- The driven controllers -----------------------------------------------------------

AhciController* ahciFindController(const PciDevice* record) {
    for (AhciController* c = gControllers; c != nullptr; c = c->next)
        if (c->pci == record) return c;
    return nullptr;
}

// Claims the register window, attaches, and marks the record as hypervisor driven. A second call
// returns 0 at once because of that flag. Devices in temporary use skip the claim, the possible
// move and the MSI setting.
u32 ahciConfigureController(PciDevice* record) {
    if ((record->flags & kPciFlagHypervisorDriven) != 0) return 0;
    u64 abar = record->barValue[kAbarBar] & kPciBarAddressMask;
    const u64 size = memRoundUpPage(record->barSize[kAbarBar]);
    if (abar == 0 || size == 0)
        return errSet(kErrStorage, kLocBadAbar, record->key(), static_cast<u32>(abar), static_cast<u32>(size));
    const bool temporary = temporaryUse(record);
    if (!temporary && record->bus == 0) {
        // The window is given back first, so that a move may reuse its place.
        for (const MemRange* n = memGetMap(); n != nullptr; n = n->next)
            if (n->base == abar && n->type == kMemTypeDevice) {
                // The walk stops right after this call, since it changes the list being walked.
                memUnlistDeviceRange(abar);
                break;
            }
        const bool aligned = (abar & kAbarUnaligned) == 0;
        // An unaligned window is never claimed in place and goes straight to the move. An aligned
        // one moves only when its claim is refused.
        if (!aligned || memSetRangeOwner(abar, size, kMemTypePrivate, kMemAccessForNoOs) != 0) {
            u64 low = 0, high = 0;
            AhciMemWindow windows[kMaxRootWindows];
            const u32 count = gHooks.rootBusWindows != nullptr ? gHooks.rootBusWindows(windows, kMaxRootWindows) : 0;
            for (u32 i = 0; i < count && i < kMaxRootWindows; ++i) {
                // Picks the root window that already holds the ABAR, since addresses there are
                // known to be routed to bus 0. The end is inclusive.
                if (windows[i].base <= abar && windows[i].end >= abar && windows[i].end - abar >= kAbarWindowReach) {
                    low = windows[i].base;
                    high = windows[i].end;
                    break;
                }
            }
            if (high == 0) {
                // No window matched, so the search runs from the lowest bridge address up to
                // 0xFEC00000.
                low = lowestBridgeWindow();
                high = kAbarMoveHigh;
            }
            // BAR 5 is written below as a single 32-bit value, so an address above 4 GB would be
            // cut off.
            if (high > kAbarMoveLimit) high = kAbarMoveLimit;
            u64 moved = 0;
            if (low >= high || !memIntersectReserved(low, high, size, kMemPageOrder, &moved) ||
                memSetRangeOwner(moved, size, kMemTypePrivate, kMemAccessForNoOs) != 0)
                return errSet(kErrStorage, kLocAbarMove, record->key(), static_cast<u32>(abar), static_cast<u32>(size));
            // The low flag bits of the BAR are carried over and only the address part changes. The
            // hardware, barValue and the stored configuration copy must agree, because attach
            // reads the address back from barValue.
            const u32 value = static_cast<u32>(moved) | (record->barValue[kAbarBar] & ~kPciBarAddressMask);
            pciCfgWrite32(record->bus, record->device, record->function, kPciCfgAbar, value);
            record->barValue[kAbarBar] = value;
            record->setCfg32(kPciCfgAbar, value);
            abar = moved;
        }
    } else if (!temporary) {
        // A controller on another bus is not moved: it is claimed where it stands, and a refused
        // claim is an error.
        if (memSetRangeOwner(abar, size, kMemTypeFirmware, kMemAccessForNoOs) != 0)
            return errSet(kErrStorage, kLocAbarOwner, record->key(), static_cast<u32>(abar), static_cast<u32>(size));
    }
    if (ahciAttachControllerChecked(record) != 0) {
        logPrint(0, "Error: Failed to load driver for AHCI controller %3u/%02u/%u\n", record->bus, record->device,
                 record->function);
        errSet(kErrStorage, kLocLoadFailed, record->key());
        sysStopCpu();
    }
    record->flags |= kPciFlagHypervisorDriven;
    // Matches the MSI requirement that attach enforces for controllers that are not in temporary
    // use.
    if (!temporary) record->interruptMode = kAhciInterruptModeMsi;
    return 0;
}

u32 ahciAttachControllerChecked(PciDevice* record) {
    if (ahciAttachController(record) != nullptr) return 0;
    return errSet(kErrStorage, kLocAttachNull, record->key());
}

// Returns the existing controller when the record is already attached, so repeated calls are
// harmless. Otherwise each stage runs only while error is 0, and every failure ends in one cleanup
// through ahciFreeController.
AhciController* ahciAttachController(PciDevice* record) {
    if (record == nullptr) return nullptr;
    AhciController* c = ahciFindController(record);
    if (c != nullptr) return c;
    // The zeroed memory matters: ahciFreeController reads irqInstalled and the port list, and must
    // find them empty if an early stage fails.
    c = static_cast<AhciController*>(calloc(1, sizeof(AhciController)));
    if (c == nullptr) {
        errSet(kErrNotEnoughMemory, kLocAttachMemory, sizeof(AhciController));
        return nullptr;
    }
    c->pci = record;
    c->next = gControllers;
    gControllers = c;
    c->abar = record->barValue[kAbarBar] & kPciBarAddressMask;
    c->abarSize = record->barSize[kAbarBar];
    c->registers = c->abar;
    const bool temporary = temporaryUse(record);
    u32 error = 0;
    if (c->abar == 0 || c->abarSize == 0) {
        error = errSet(kErrStorage, kLocBadAbar, record->key());
    } else {
        c->vs = ahciHbaRead(c, kAhciVs);
        if (!knownVersion(c->vs)) {
            logPrint(0, "AHCI controller version not supported (0x%08X)\n", c->vs);
            error = errSet(kErrStorage, kLocVersion, record->key(), c->vs);
        }
    }
    if (error == 0) {
        c->ghc = ahciHbaRead(c, kAhciGhc);
        c->cap = ahciHbaRead(c, kAhciCap);
        c->cap2 = ahciHbaRead(c, kAhciCap2);
        c->pi = ahciHbaRead(c, kAhciPi);
        // A controller that implements no ports is still attached, with an empty port list.
        if (c->pi != 0) error = createPorts(c);
    }
    if (error == 0 && !temporary && record->caps[kPciCapMsi].present == 0) {
        logPrint(0, "Error: AHCI controller does not support MSI.\n");
        error = errSet(kErrStorage, kLocNoMsi, record->key());
    }
    // Reset only when the controller was already in AHCI mode. HR clears itself when the reset is
    // done, and a controller that never clears it is given up.
    if (error == 0 && (c->ghc & kAhciGhcAe) != 0) {
        ahciHbaWrite(c, kAhciGhc, kAhciGhcHr);
        if (!pollMs(kAhciHbaResetPollsMs, 1, [c] { return (ahciHbaRead(c, kAhciGhc) & kAhciGhcHr) == 0; }))
            error = errSet(kErrStorage, kLocHbaReset, record->key());
    }
    if (error == 0) {
        // Only AHCI mode is turned on. The global interrupt enable stays off at this point.
        c->ghc = kAhciGhcAe;
        ahciHbaWrite(c, kAhciGhc, c->ghc);
        for (AhciPort* p = c->ports; p != nullptr && error == 0; p = p->next) {
            applySpeedLimit(p);
            // The port is stopped before its command list and FIS addresses are replaced, since
            // the HBA may still be using the old ones.
            ahciPortStop(c, p);
            error = ahciSetupPortMemory(p);
        }
    }
    if (error != 0) {
        ahciFreeController(c);
        return nullptr;
    }
    // Started lowest port first, as the ports are numbered.
    for (u32 n = 0; n < kAhciMaxPorts; ++n) {
        // The list runs from the highest port down, so ports are looked up by number. The result
        // of the start is not an attach error: an empty port just stays not present.
        AhciPort* p = ahciFindPort(c, n);
        if (p != nullptr) ahciPortStart(c, p);
    }
    if (!temporary) storageAddAhciController(c->abar, c->abarSize);
    return c;
}

// One page-rounded, contiguous block serves the whole port: command list, received FISes, command
// table and data buffer, in that order. Requires the port to be stopped and the controller's cap
// to be read.
u32 ahciSetupPortMemory(AhciPort* port) {
    port->ncs = (port->controller->cap >> kAhciCapNcsShift) & kAhciCapNcsMask;
    // Cleared first so that a failed reservation leaves no stale address for ahciFreeController to
    // release.
    port->memoryBase = 0;
    port->commandList = 0;
    const u32 size = static_cast<u32>(memRoundUpPage(ahciPortBlockBytes(port->ncs)));
    u64 base = 0;
    if (memReserveRange(kAhciPortMemoryLow, kAhciPortMemoryHigh, size, kMemPageOrder, kMemTypePrivate, kMemBottomUp,
                        &base) != 0) {
        port->present = false;
        return errSet(kErrNotEnoughMemory, kLocPortMemory, kPageSize4K);
    }
    // The block is zeroed before the HBA learns its address, so it cannot pick up old contents as
    // command headers.
    hwPhysFill(base, 0, size);
    port->memoryBase = base;
    port->memorySize = size;
    port->commandList = base;
    // With a command list of 0x400 bytes and a FIS area of 0x100, the received FISes start at base
    // + 0x400 and the command table at base + 0x500. The page-aligned base provides the alignment
    // AHCI asks for.
    port->receivedFis = base + ahciCommandListBytes(port->ncs);
    port->commandTable = port->receivedFis + kAhciReceivedFisBytes;
    port->buffer = port->commandTable + kAhciCommandTableBytes;
    ahciPortWrite(port, kAhciPxClb, static_cast<u32>(port->commandList));
    // The upper address halves are written as zero, so kAhciPortMemoryHigh must keep the block
    // below 4 GB.
    ahciPortWrite(port, kAhciPxClbu, 0);
    ahciPortWrite(port, kAhciPxFb, static_cast<u32>(port->receivedFis));
    ahciPortWrite(port, kAhciPxFbu, 0);
    ahciPortWrite(port, kAhciPxSerr, 0xFFFFFFFF);
    ahciPortWrite(port, kAhciPxIs, 0xFFFFFFFF);
    // The controller-wide bit is cleared after the port's own status, because it would be raised
    // again while the port status is still pending.
    ahciHbaWrite(port->controller, kAhciIs, 1u << port->number);
    ahciPortWrite(port, kAhciPxIe, kAhciIeDefault);
    ahciPortWrite(port, kAhciPxSerr, 0xFFFFFFFF);
    return 0;
}

// Brings a port from stopped to running: link, signature, command engine, then identification of a
// new device. It returns true only with a usable device, or at once when the port already runs. It
// is also used to restart a port after an error.
bool ahciPortStart(AhciController* c, AhciPort* p) {
    u32 cmd = ahciPortRead(p, kAhciPxCmd);
    if ((cmd & kAhciCmdRunning) == kAhciCmdRunning) return true;
    ahciPortWrite(p, kAhciPxCmd, cmd | kAhciCmdSud);
    cmd = ahciPortRead(p, kAhciPxCmd);
    // An engine that reports running while its enable bit is clear has not finished an earlier
    // stop. A full stop is tried first, and a link reset follows only if that fails.
    const bool frStray = (cmd & kAhciCmdFr) != 0 && (cmd & kAhciCmdFre) == 0;
    const bool crStray = (cmd & kAhciCmdCr) != 0 && (cmd & kAhciCmdSt) == 0;
    if ((frStray || crStray) && !ahciPortStop(c, p)) ahciPortComReset(true, p);

    // Only DET is cleared, which releases the offline request of applySpeedLimit while keeping the
    // speed limit and power management bits.
    ahciPortWrite(p, kAhciPxSctl, ahciPortRead(p, kAhciPxSctl) & ~kAhciDetMask);
    ahciPortWrite(p, kAhciPxCmd, ahciPortRead(p, kAhciPxCmd) & ~kAhciCmdSud);
    delayMs(kAhciSpinUpWaitMs);
    // Stays false on every early return below, so a port that loses its device is not offered any
    // longer.
    p->present = false;
    ahciPortWrite(p, kAhciPxCmd, ahciPortRead(p, kAhciPxCmd) | kAhciCmdSud);
    // Reception is enabled before the link is up, because the device's first FIS carries the
    // signature and needs a place to land.
    ahciPortWrite(p, kAhciPxCmd, ahciPortRead(p, kAhciPxCmd) | kAhciCmdSud | kAhciCmdFre);

    bool offline = false;
    if (!pollMs(kAhciLinkPollsMs, 1,
                [&] {
                    const u32 ssts = ahciPortRead(p, kAhciPxSsts);
                    offline = ahciDet(ssts) == kAhciDetOffline;
                    // The poll ends early on an offline PHY as well as on success, so the offline
                    // flag is tested again after it.
                    return offline || linkUp(ssts);
                }) ||
        offline)
        return false;

    // Clears DIAG.X even if it was not set in the value read, along with the other error bits that
    // were, so the signature FIS can reach the task file.
    ahciPortWrite(p, kAhciPxSerr, ahciPortRead(p, kAhciPxSerr) | kAhciSerrDiagX);
    delayMs(kAhciDiagWaitMs);
    pollMs(kAhciSignaturePolls10Ms, 10, [p] {
        return knownSignature(ahciPortRead(p, kAhciPxSig)) ||
               ((ahciPortRead(p, kAhciPxTfd) >> kAhciTfdErrorShift) & kAhciTfdErrorMask) == 1;
    });
    ahciPortWrite(p, kAhciPxSerr, ahciPortRead(p, kAhciPxSerr));
    ahciPortWrite(p, kAhciPxIs, ahciPortRead(p, kAhciPxIs));
    ahciHbaWrite(c, kAhciIs, 1u << p->number);

    // CLO may be used only when the controller announces it in CAP. If the override does not
    // complete, ST is not set and the signature wait below decides the outcome.
    if ((ahciPortRead(p, kAhciPxTfd) & kAhciTfdBusy) != 0 && (c->cap & kAhciCapSclo) != 0) {
        ahciPortWrite(p, kAhciPxCmd, ahciPortRead(p, kAhciPxCmd) | kAhciCmdClo);
        if (pollMs(kAhciClearClosPollsMs, 1, [p] { return (ahciPortRead(p, kAhciPxCmd) & kAhciCmdClo) == 0; }))
            ahciPortWrite(p, kAhciPxCmd, ahciPortRead(p, kAhciPxCmd) | kAhciCmdSt);
        else ahciPortWrite(p, kAhciPxCmd, ahciPortRead(p, kAhciPxCmd) & ~kAhciCmdClo);
    } else {
        ahciPortWrite(p, kAhciPxCmd, ahciPortRead(p, kAhciPxCmd) | kAhciCmdSt);
    }

    if (!pollMs(kAhciSignaturePollsMs, 1, [p] { return knownSignature(ahciPortRead(p, kAhciPxSig)); })) return false;
    p->signature = ahciPortRead(p, kAhciPxSig);
    p->present = true;
    if (p->speedMessage && !temporaryUse(c->pci)) {
        // The version is printed from its bytes: 0x00010301 appears as V1.31. The flag is cleared
        // afterwards, so later restarts do not log again.
        logPrintNoScreen("AHCI V%u.%u%u controller (%d/%d/%d) Port %u: speed set to GEN%u\n", (c->vs >> 16) & 0xFF,
                         (c->vs >> 8) & 0xFF, c->vs & 0xFF, c->pci->bus, c->pci->device, c->pci->function, p->number,
                         ahciSpd(ahciPortRead(p, kAhciPxSsts)));
        p->speedMessage = false;
    }
    const bool atapi = p->signature == kAhciSigAtapi;
    // The operations and sector size are set before binding, so the bind hook receives a port that
    // is ready to be called.
    fillOps(p);
    p->sectorSize = atapi ? kAtapiSectorBytes : kAtaSectorBytes;
    // A start after an error keeps the device it had: identifying it again
    // from inside the recovery of a command would recurse.
    if (p->device != nullptr || p->recovering) return true;
    // A device that is refused is not offered to anybody.
    if (!bindDevice(c, p, atapi)) p->present = false;
    return p->present;
}

// Expects a full IDENTIFY block and reads its little-endian 16-bit words. Drives that do not
// report a valid long logical sector count as 512 bytes.
u32 ahciIdentifySectorSize(const u8* identify) {
    const auto word = [identify](u32 n) { return static_cast<u16>(identify[2 * n] | identify[2 * n + 1] << 8); };
    const u16 info = word(kAtaIdWordSectorSize);
    if ((info & kAtaSectorSizeValidMask) != kAtaSectorSizeValid || (info & kAtaLongLogicalSector) == 0)
        return kAtaSectorBytes;
    // The size is given in 16-bit words spread over two IDENTIFY words: 2048 words mean 4096
    // bytes. A result that does not fit 32 bits is capped to 0xFFFFFFFF rather than wrapped to a
    // plausible size.
    const u64 words = static_cast<u64>(word(kAtaIdWordLogicalSectorWords)) |
                      static_cast<u64>(word(kAtaIdWordLogicalSectorWords + 1)) << 16;
    return words * 2 > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(words * 2);
}

// Reads through the port's own buffer and copies to the destination, which must hold
// kAtaIdentifyBytes. Returns 1 on success and 0 on a missing argument, a port without memory or a
// failed command.
u32 ahciPortIdentify(AhciPort* port, u8* destination) {
    if (port == nullptr || destination == nullptr || port->buffer == 0) return 0;
    const bool atapi = port->signature == kAhciSigAtapi;
    u8 integrity = 0;
    for (u32 attempt = 0; attempt < kAhciIdentifyAttempts; ++attempt) {
        if (attempt != 0) delayMs(kAhciIdentifyRetryWaitMs);
        // Cleared on every attempt, so an integrity byte left from the previous one cannot pass
        // for a new answer.
        hwPhysFill(port->buffer, 0, kAtaIdentifyBytes);
        AhciCommand command{};
        command.fis.type = kFisTypeH2d;
        command.fis.flags = kFisH2dCommand;
        command.fis.command = atapi ? kAtaIdentifyPacketDevice : kAtaIdentifyDevice;
        command.data = port->buffer;
        command.byteCount = kAtaIdentifyBytes;
        command.osNumber = kDrvOsHypervisor;
        command.allowRetry = true;
        if (ahciIssuePolled(port, &command, kAhciIdentifyTimeoutMs) != kAhciIssueCompleted) {
            logPrint(0, "AHCI: IDENTIFY DEVICE command failed.\n");
            return 0;
        }
        integrity = hwPhysRead8(port->buffer + kAtaIdentifyIntegrityByte);
        // Only a missing integrity signature leads to another attempt; a failed command ends the
        // function at once. If the signature never appears, the data is still delivered with a
        // warning, since not every device fills in that field.
        if (integrity == kAtaIdentifyIntegritySignature) break;
    }
    if (integrity != kAtaIdentifyIntegritySignature) {
        logPrint(3, "AHCI Port %u: IDENTIFY_DEVICE signature error. 0x%02X\n", port->number, integrity);
        logPrint(3, "AHCI Port %u: Device may not work properly.\n", port->number);
    }
    hwPhysRead(port->buffer, destination, kAtaIdentifyBytes);
    return 1;
}

// Quiets the hardware before anything is freed: ports are stopped, pending status is cleared and
// port interrupts are masked, then the interrupt is released and the global enable turned off. The
// port memory can be returned only after that.
u32 ahciDetachController(PciDevice* record) {
    AhciController* c = ahciFindController(record);
    if (c == nullptr) return errSet(kErrStorage, kLocDetachNone, record->bus, record->device, record->function);
    for (AhciPort* p = c->ports; p != nullptr; p = p->next) {
        ahciPortStop(c, p);
        ahciPortWrite(p, kAhciPxSerr, 0xFFFFFFFF);
        ahciPortWrite(p, kAhciPxIs, 0xFFFFFFFF);
        ahciHbaWrite(c, kAhciIs, 1u << p->number);
        ahciPortWrite(p, kAhciPxIe, 0);
    }
    // Released for the CPU it was installed on: the chain entry is found
    // by that CPU, and a vector nobody directed has no controller to call.
    if (c->irqInstalled) ahciReleaseIrq(c, c->irqCpu);
    ahciHbaWrite(c, kAhciGhc, ahciHbaRead(c, kAhciGhc) & ~kAhciGhcIe);
    ahciFreeController(c);
    return errClear();
}

// Serves both detach and a failed attach, so every resource is tested before it is released.
// Detach has normally released the interrupt already.
void ahciFreeController(AhciController* controller) {
    if (controller == nullptr) return;
    if (controller->irqInstalled) ahciReleaseIrq(controller, controller->irqCpu);
    AhciPort* p = controller->ports;
    while (p != nullptr) {
        // Saved before the port is freed, because its next pointer is gone afterwards.
        AhciPort* next = p->next;
        if (p->device != nullptr && gHooks.freeDevice != nullptr) gHooks.freeDevice(p->device);
        if (p->memoryBase != 0) memReleaseRangeAt(p->memoryBase);
        free(p);
        p = next;
    }
    // The ABAR's range stays taken: released, it would count as free RAM.
    unlink(controller);
    free(controller);
}

// Maps each register window uncached at its own physical address. Port register addresses are
// derived from the controller's, so they are rebuilt together.
void ahciMapControllerBars() {
    for (AhciController* c = gControllers; c != nullptr; c = c->next) {
        memMapIdentityUncached(c->abar, c->abarSize);
        c->registers = c->abar;
        for (AhciPort* p = c->ports; p != nullptr; p = p->next) p->registers = c->registers + p->registerOffset;
    }
}

// Index 0 is the controller attached last, because attach inserts at the head. The numbering
// shifts whenever a controller is attached or freed.
PciDevice* ahciGetControllerByIndex(u32 index) {
    u32 i = 0;
    for (AhciController* c = gControllers; c != nullptr; c = c->next, ++i)
        if (i == index) return c->pci;
    return nullptr;
}

// On entry count holds the room in both arrays, on return the number of regions written. It is set
// to 0 before the other arguments are checked, so a failed call reports no regions.
void ahciGetHvDmaRegions(const PciDevice* record, u64* bases, u64* sizes, u32* count) {
    if (count == nullptr) return;
    const u32 room = *count;
    *count = 0;
    if (record == nullptr || bases == nullptr || sizes == nullptr) return;
    u32 n = 0;
    const auto add = [&](u64 base, u64 size) {
        // Unset areas are skipped, and regions beyond the available room are dropped without
        // notice. A result equal to the room may therefore be incomplete.
        if (base == 0 || n >= room) return;
        bases[n] = base;
        sizes[n] = size;
        ++n;
    };
    // A driven controller reads and writes the whole port block: the command
    // list, the received FISes, the command table and the internal buffer.
    if (const AhciController* c = ahciFindController(record)) {
        for (const AhciPort* p = c->ports; p != nullptr; p = p->next) add(p->memoryBase, p->memorySize);
        *count = n;
        return;
    }
    FwRegisters r;
    // For a controller an OS owns, the areas are read live from its registers. The wider window is
    // requested so that all 32 ports are covered where the BAR is large enough.
    if (!openFw(record->barValue[kAbarBar], record->barSize[kAbarBar], &r, kFullWindow)) return;
    const u32 pi = r.read(kAhciPi);
    const u32 ncs = (r.read(kAhciCap) >> kAhciCapNcsShift) & kAhciCapNcsMask;
    for (u32 port = 0; port < r.reachablePorts() && port < kAhciMaxPorts; ++port) {
        if ((pi & (1u << port)) == 0 || !fwPortPresent(r.port(port, kAhciPxSsts), r.port(port, kAhciPxSig))) continue;
        add(u64Of(r.port(port, kAhciPxClb), r.port(port, kAhciPxClbu)), ahciCommandListBytes(ncs));
        add(u64Of(r.port(port, kAhciPxFb), r.port(port, kAhciPxFbu)), kAhciReceivedFisBytes);
    }
    closeFw(&r);
    *count = n;
}

AhciPort* ahciFindPort(AhciController* controller, u32 port) {
    if (controller == nullptr) return nullptr;
    for (AhciPort* p = controller->ports; p != nullptr; p = p->next)
        if (p->number == port) return p;
    return nullptr;
}

// With a null controller the answer comes from the head of the list, or is 0 when nothing is
// attached.
u32 ahciGetPortsImplemented(const AhciController* controller) {
    if (controller != nullptr) return controller->pi;
    return gControllers != nullptr ? gControllers->pi : 0;
}

void ahciHostReset() {
    while (gControllers != nullptr) ahciFreeController(gControllers);
    gFwCount = 0;
    // Hooks are dropped last, because freeing the controllers above still calls freeDevice.
    gHooks = AhciHostHooks{};
}
