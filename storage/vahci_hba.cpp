// The virtual AHCI HBA: register model, slot scan, command decoding into
// ATA requests, FIS delivery and interrupt evaluation.
#include "storage/vahci_hba.h"

#include "kernel/cpu.h"
#include "kernel/delay.h"
#include "kernel/error.h"
#include "kernel/klib/klib.h"
#include "kernel/lock.h"
#include "storage/ata_device.h"
#include "storage/drive_config.h"

namespace {

// Emulates an AHCI controller for a guest and runs its commands on the physical devices bound to
// the ports. Register writes that issue commands or start a port lead to vahciProcessPort, which
// claims one slot, copies its header and table out of guest memory and submits an AtaRequest.
// Completion returns through vahciOnRequestStep or vahciOnRequestDone, which post a FIS to the
// guest, raise PxIS, free the slot and look for the next command. Slot ownership changes under the
// port lock, while CI, PxIS and IS are changed atomically. Requests point back into the HBA, so
// they must be released before it is freed.
constexpr u32 kLocCreate = 0x0C183101;
constexpr u32 kLocTable = 0x0C183102;

constexpr u32 kGlobalEnd = kAhciPortBase;
constexpr u32 kPortRegisterEnd = kVahciPxDevslp;
constexpr u32 kCmdCcsBits = kAhciCmdCcsMask << kAhciCmdCcsShift;
constexpr u32 kSctlDetMask = kAhciDetMask;
constexpr u32 kPacketCommand = 0xA0;
// A sector count of 0 in a transfer command means the largest transfer; fillRequest replaces it
// with this value or the 48-bit one.
constexpr u32 kLba28Sectors = 256;
constexpr u32 kLba48Sectors = 65536;
constexpr u32 kFisD2hAt = offsetof(AhciReceivedFis, d2hRegister);
constexpr u32 kFisPioAt = offsetof(AhciReceivedFis, pioSetup);
constexpr u8 kReqReported = 1u << 7;  // the front end's mark: its FIS went out
constexpr u8 kAtapiLba1 = 0x14;
constexpr u8 kAtapiLba2 = 0xEB;
constexpr u8 kResetStatusAta = 0x10;  // not 0x50: the device reports ready later
constexpr u8 kResetStatusAtapi = 0x50;
constexpr u8 kResetError = 1;

// The default binder. A port without an accessible drive, or whose drive has no ATA device, stays
// unbound: it keeps its registers but has no link and runs no command.
bool bindFromDrives(const PciDevice* controller, u32 os, u32 port, VahciBinding* out) {
    DriveRecord* drive = drvFindAccessibleDrive(controller, os, port);
    if (drive == nullptr || drive->ataDevice == nullptr) return false;
    out->device = drive->ataDevice;
    out->drive = drive;
    out->atapi = drive->ataDevice->atapi;
    return true;
}

// Read while an HBA is created, so a change affects only HBAs created afterwards.
VahciBindFn binder = bindFromDrives;

// The low 16 bits of the APIC id serve as the lock owner. unlockPort computes them anew, so a port
// must be unlocked on the CPU that locked it.
u32 self() { return cpuGetApicId() & 0xFFFFu; }
void lockPort(VahciPort* p) {
    lockAcquireTakeoverScaled(&p->lock, self(), kVahciLockBudget, kVahciLockWaits, delay10Ns);
}
void unlockPort(VahciPort* p) { lockReleaseOwner(&p->lock, self()); }

u32 load(const volatile u32* w) { return __atomic_load_n(w, __ATOMIC_ACQUIRE); }
void orBits(volatile u32* w, u32 bits) { __atomic_fetch_or(w, bits, __ATOMIC_ACQ_REL); }
void clearBits(volatile u32* w, u32 bits) { __atomic_fetch_and(w, ~bits, __ATOMIC_ACQ_REL); }

u32 bitOf(u32 n) { return 1u << n; }
u64 wide(u32 high, u32 low) { return static_cast<u64>(high) << 32 | low; }

// Null when the request has no owner or the owner's port is out of range. The owner is the record
// inside the port, set by fillRequest.
VahciPort* portOf(const AtaRequest* r) {
    const VahciRequestOwner* o = static_cast<const VahciRequestOwner*>(r->owner);
    return o != nullptr && o->hba != nullptr && o->port < kVahciPorts ? &o->hba->ports[o->port] : nullptr;
}

bool flagged(const AtaRequest* r) { return (__atomic_load_n(&r->flags, __ATOMIC_ACQUIRE) & kReqReported) != 0; }
void flag(AtaRequest* r) { __atomic_fetch_or(&r->flags, kReqReported, __ATOMIC_ACQ_REL); }

// A guest region was refused: HBFS, and the port runs nothing more until
// the guest stops and restarts it or resets it.
void refuse(VahciPort* p) {
    ++p->stats.refused;
    // pickSlot checks this apart from ST, so setting ST again is not enough: the guest must first
    // write PxCMD with ST clear, or reset the port.
    p->halted = 1;
    p->cmd &= ~(kAhciCmdSt | kAhciCmdCr);
    vahciRaisePortStatus(p, kAhciIsHbfs);
    vahciUpdateInterrupt(p->hba);
}

// Address 0 counts as not set and fails. Write access is checked only where the HBA itself will
// write, as for the FIS area; the command list needs to be readable only.
bool regionOk(const VahciHba* hba, u64 guest, u32 size, bool writable) {
    if (hba->memory == nullptr || guest == 0) return false;
    if (!gmContains(hba->memory, guest, size)) return false;
    return !writable || gmWritable(hba->memory, guest, size);
}

// A failed write halts the port through refuse, so a caller that gets false must not raise its own
// status bits as well.
bool writeGuest(VahciPort* p, u64 guest, const void* data, u32 size) {
    if (p->hba->memory != nullptr && gmWrite(p->hba->memory, guest, data, size) == 0) return true;
    refuse(p);
    return false;
}

// The header's PRD byte count, in the guest's command list.
void writePrdByteCount(VahciPort* p, u32 slot, u32 bytes) {
    if (p->commandList == 0 || slot >= kVahciSlots) return;
    // With the 32-byte headers of AHCI, slot 3 starts 96 bytes into the list and its byte count
    // lies at 100.
    writeGuest(p, p->commandList + slot * sizeof(AhciCommandHeader) + offsetof(AhciCommandHeader, prdByteCount), &bytes,
               sizeof bytes);
}

// Matches by pointer. kVahciNoSlot means that the request has already been withdrawn, which is how
// the completion paths avoid finishing a slot twice.
u32 findSlot(const VahciPort* p, const AtaRequest* r) {
    if (r == nullptr) return kVahciNoSlot;
    for (u32 s = 0; s < kVahciSlots; ++s)
        if (p->slotRequest[s] == r) return s;
    return kVahciNoSlot;
}

u32 transferred(const AtaRequest* r) {
    // A count reported by the device wins. Without one, a request that is done and carries data is
    // taken as complete at its full byteCount; anything else counts as 0.
    if (r->cmd.bytesTransferred != 0) return r->cmd.bytesTransferred;
    return r->state == kAtaStateDone && r->cmd.dataKind != kAtaDataNone ? r->cmd.byteCount : 0;
}

// Completes the slot towards the guest. Call it after the FIS is sent: sendD2h and sendPioSetup
// look up the slot by its request to store the byte count, and would no longer find it.
void releaseSlot(VahciPort* p, u32 slot) {
    if (slot >= kVahciSlots) return;
    lockPort(p);
    if ((load(&p->ci) & bitOf(slot)) != 0) {
        clearBits(&p->ci, bitOf(slot));
        // CCS moves to the finished slot, so the next scan starts there: after slot 5 it tries 5,
        // 6 and so on to 31, then 0 to 4.
        p->cmd = (p->cmd & ~kCmdCcsBits) | slot << kAhciCmdCcsShift;
    }
    if (p->slotInProgress == slot) {
        p->previousSlot = slot;
        p->slotInProgress = kVahciNoSlot;
    }
    p->slotBusy[slot] = 0;
    p->slotRequest[slot] = nullptr;
    unlockPort(p);
}

// With a request, its status, error and task file go into the FIS and into PxTFD. Without one, the
// FIS repeats the present PxTFD and takes LBA and count from the image, or from the last fetched
// command when there is no image. While FIS receive is off nothing happens, and the request is not
// marked as reported.
void sendD2h(VahciPort* p, AtaRequest* r, const AhciFisH2d* image) {
    if ((p->cmd & kAhciCmdFre) == 0 || p->fisArea == 0) return;
    VahciFisD2h f{};
    f.type = kVahciFisD2h;
    f.flags = kVahciFisInterrupt;
    if (r != nullptr) {
        const AtaTaskFile& t = r->taskFile;
        f.status = r->status;
        f.error = r->error;
        f.lba0 = t.lba0, f.lba1 = t.lba1, f.lba2 = t.lba2;
        f.lba3 = t.lba3, f.lba4 = t.lba4, f.lba5 = t.lba5;
        f.device = t.device;
        f.countLow = static_cast<u8>(t.count), f.countHigh = static_cast<u8>(t.count >> 8);
        p->tfdStatus = r->status;
        p->tfdError = r->error;
        const u32 slot = findSlot(p, r);
        // The byte count is written before the FIS and the status bit, so that a guest woken by
        // the interrupt finds it in place.
        if (slot != kVahciNoSlot) writePrdByteCount(p, slot, transferred(r));
    } else {
        f.status = p->tfdStatus;
        f.error = p->tfdError;
        const AhciFisH2d* from = image != nullptr ? image
                                                  : reinterpret_cast<const AhciFisH2d*>(
                                                        p->table != nullptr ? p->table->head.commandFis : nullptr);
        if (from != nullptr) {
            f.lba0 = from->lba0, f.lba1 = from->lba1, f.lba2 = from->lba2;
            f.countLow = from->countLow, f.countHigh = from->countHigh;
        }
    }
    if (!writeGuest(p, p->fisArea + kFisD2hAt, &f, sizeof f)) return;
    u32 bits = kAhciIsDhrs;
    if ((f.status & kAtaStatusErr) != 0) bits |= kAhciIsTfes;
    vahciRaisePortStatus(p, bits);
    // Marked only once the FIS is in guest memory; vahciOnRequestDone sends none for a marked
    // request.
    if (r != nullptr) flag(r);
    vahciUpdateInterrupt(p->hba);
}

void sendPioSetup(VahciPort* p, AtaRequest* r) {
    if ((p->cmd & kAhciCmdFre) == 0 || p->fisArea == 0) return;
    VahciFisPioSetup f{};
    f.type = kVahciFisPioSetup;
    f.flags = static_cast<u8>((load(&p->hba->is) != 0 ? kVahciFisInterrupt : 0) |
                              (ataIsWriteCommand(r->cmd.command) ? 0 : kVahciFisToHost));
    const AtaTaskFile& t = r->taskFile;
    f.status = r->status;
    f.error = r->error;
    f.lba0 = t.lba0, f.lba1 = t.lba1, f.lba2 = t.lba2;
    f.lba3 = t.lba3, f.lba4 = t.lba4, f.lba5 = t.lba5;
    f.device = t.device;
    f.countLow = static_cast<u8>(t.count), f.countHigh = static_cast<u8>(t.count >> 8);
    // The transfer is already over when this FIS is built, so the starting and the ending status
    // are the same.
    f.endStatus = r->status;
    const u32 bytes = transferred(r);
    // The field holds 16 bits; the full count goes into the command header through
    // writePrdByteCount.
    f.transferCount = static_cast<u16>(bytes);
    const u32 slot = findSlot(p, r);
    if (slot != kVahciNoSlot) writePrdByteCount(p, slot, bytes);
    p->tfdStatus = r->status;
    p->tfdError = r->error;
    if (!writeGuest(p, p->fisArea + kFisPioAt, &f, sizeof f)) return;
    u32 bits = kAhciIsPss;
    if ((f.status & kAtaStatusErr) != 0) bits |= kAhciIsTfes;
    vahciRaisePortStatus(p, bits);
    flag(r);
    __atomic_store_n(&r->state, kAtaStateDone, __ATOMIC_RELEASE);
    vahciUpdateInterrupt(p->hba);
}

// The slot to run: from CCS up, then from 0; claimed under the port lock.
// One command at a time per port: no NCQ is offered.
u32 pickSlot(VahciPort* p, u32 newBits) {
    lockPort(p);
    // The bits are recorded even when nothing can run now. A command issued to a stopped or
    // occupied port waits in CI until a later call with newBits 0 finds it.
    orBits(&p->ci, newBits);
    u32 picked = kVahciNoSlot;
    const u32 ci = load(&p->ci);
    bool outstanding = false;
    for (u32 s = 0; s < kVahciSlots; ++s)
        if (p->slotRequest[s] != nullptr || p->slotInProgress == s) outstanding = true;
    if ((p->cmd & kAhciCmdSt) != 0 && ci != 0 && p->halted == 0 && !outstanding) {
        const u32 ccs = (p->cmd >> kAhciCmdCcsShift) & kAhciCmdCcsMask;
        for (u32 i = 0; i < kVahciSlots && picked == kVahciNoSlot; ++i) {
            // The scan wraps: with CCS 30 and CI bits 1 and 31 set it tries 30, then picks 31;
            // slot 1 follows after that.
            const u32 s = (ccs + i) % kVahciSlots;
            if ((ci & bitOf(s)) != 0 && p->slotBusy[s] == 0) picked = s;
        }
        if (picked != kVahciNoSlot) {
            // Both marks are set before the lock is dropped, so that another CPU entering here
            // sees the port as occupied.
            p->slotBusy[picked] = 1;
            p->slotInProgress = picked;
        }
    }
    unlockPort(p);
    return picked;
}

// Gives a picked slot up without a request: busy again only when picked.
void dropClaim(VahciPort* p, u32 slot, bool keepBusy) {
    lockPort(p);
    if (p->slotInProgress == slot) p->slotInProgress = kVahciNoSlot;
    // With keepBusy the slot is parked: its CI bit stays set but pickSlot passes over it until the
    // guest stops the engine or resets the port. Without it the slot can be picked again.
    if (!keepBusy) p->slotBusy[slot] = 0;
    unlockPort(p);
}

// The header and the table of the slot, copied once; false when refused.
bool fetchCommand(VahciPort* p, u32 slot, u32* prdtl) {
    // Later decoding uses these copies, so a guest that changes its memory meanwhile cannot alter
    // a count that has been checked.
    const u64 headerAt = p->commandList + slot * sizeof(AhciCommandHeader);
    if (gmRead(p->hba->memory, headerAt, &p->header, sizeof p->header) != 0) return false;
    p->headerSlot = slot;
    const u64 table = wide(p->header.tableHigh, p->header.tableLow);
    *prdtl = p->header.flags >> kAhciHeaderPrdtlShift;
    // The limit must be checked before the read below, because the guest's PRD count sets how many
    // bytes are copied into p->table.
    if (table == 0 || *prdtl > kVahciMaxPrds) return false;
    // With the 128-byte head and 16-byte entries of AHCI, two PRDs make 160 bytes.
    const u32 bytes = sizeof(AhciCommandTableHead) + *prdtl * sizeof(AhciPrd);
    return gmRead(p->hba->memory, table, p->table, bytes) == 0;
}

// Decodes the fetched command: the task file keeps the raw register bytes, while the AtaCmd gets
// the assembled LBA, the sector count and the description of the data. It relies on fetchCommand
// having filled the port's header and table for this same slot.
void fillRequest(VahciPort* p, AtaRequest* r, const AhciFisH2d& f, u32 prdtl) {
    r->priority = kAtaPriorityVirtualAhci;
    r->state = kAtaStateNew;
    r->osNumber = p->hba->osNumber;
    r->cpu = static_cast<u16>(self());
    AtaCmd& c = r->cmd;
    c.osNumber = p->hba->osNumber;
    c.command = f.command;
    c.features = static_cast<u32>(f.featureLow) | static_cast<u32>(f.featureHigh) << 8;
    AtaTaskFile& t = r->taskFile;
    t.features = f.featureLow;
    t.featuresHigh = f.featureHigh;
    t.device = f.device;
    t.lba0 = f.lba0, t.lba1 = f.lba1, t.lba2 = f.lba2;
    t.lba3 = f.lba3, t.lba4 = f.lba4, t.lba5 = f.lba5;
    t.count = static_cast<u16>(f.countLow | f.countHigh << 8);
    if ((p->header.flags & kAhciHeaderAtapi) != 0) {
        c.atapi = 1;
        memcpy(c.atapiPacket, p->table->head.atapiCommand, kAtapiPacketBytes);
    }
    c.interruptCompletion = 1;
    c.retryAllowed = 1;
    const bool lba48 = ataIs48BitCommand(f.command);
    if (lba48) {
        c.lba48 = 1;
        c.lba = static_cast<u64>(f.lba0) | static_cast<u64>(f.lba1) << 8 | static_cast<u64>(f.lba2) << 16 |
                static_cast<u64>(f.lba3) << 24 | static_cast<u64>(f.lba4) << 32 | static_cast<u64>(f.lba5) << 40;
    } else {
        // A 28-bit LBA takes its top four bits from the device register: device 0xE1 with LBA
        // bytes 0x02, 0x03, 0x04 from high to low gives 0x1020304.
        c.lba = static_cast<u64>(f.lba0) | static_cast<u64>(f.lba1) << 8 | static_cast<u64>(f.lba2) << 16 |
                static_cast<u64>(f.device & 0x0F) << 24;
    }
    u32 count = lba48 ? t.count : f.countLow;
    const bool lbaTransfer = ataIsLbaTransferCommand(f.command);
    // Only LBA transfers read 0 as the maximum: a 28-bit read with count 0 moves 256 sectors, a
    // 48-bit one 65536. For other commands 0 stays 0.
    if (lbaTransfer && count == 0) count = lba48 ? kLba48Sectors : kLba28Sectors;
    c.sectorCount = count;
    c.byteCount = count * kAtaSectorBytes;
    // PACKET carries its byte count in the two middle LBA bytes: lba1 0x00 and lba2 0x08 give
    // 2048.
    if (f.command == kPacketCommand) c.byteCount = static_cast<u32>(f.lba1) | static_cast<u32>(f.lba2) << 8;
    // A single region of a command that is no LBA transfer is passed as a linear guest address.
    // The PRD holds its length less one, so 511 means 512 bytes; PACKET keeps the count taken from
    // its FIS.
    if (prdtl == 1 && !lbaTransfer) {
        c.dataKind = kAtaDataGuestLinear;
        c.linearAddress = wide(p->table->prd[0].baseHigh, p->table->prd[0].baseLow);
        if (f.command != kPacketCommand) c.byteCount = (p->table->prd[0].countAndFlags & kAhciPrdCountMask) + 1;
    } else if (prdtl != 0) {
        c.dataKind = kAtaDataAhciPrd;
        // The list stays in the port's table copy, which the next fetchCommand overwrites. Running
        // one command at a time keeps it valid for the life of the request.
        c.ahciPrd = p->table->prd;
        c.prdCount = prdtl;
    }
    r->started = vahciOnDataPhase;
    r->done = vahciOnRequestDone;
    r->owner = &p->owner;
    // Set before the submission: the port's command takes it when it is built.
    r->irqComplete = vahciOnRequestStep;
    r->irqArgument = p;
}

// Releases every slot's request (the active one finished first, its done
// function finding no slot) and clears the busy bytes.
void releaseAll(VahciPort* p) {
    AtaRequest* held[kVahciSlots];
    lockPort(p);
    for (u32 s = 0; s < kVahciSlots; ++s) {
        // The requests are taken out of the slots under the lock and finished after it is
        // released. With the slots already empty, vahciOnRequestDone returns early and does not
        // release a request a second time.
        held[s] = p->slotRequest[s];
        p->slotRequest[s] = nullptr;
        p->slotBusy[s] = 0;
    }
    p->slotInProgress = kVahciNoSlot;
    p->previousSlot = kVahciNoSlot;
    unlockPort(p);
    AtaDev* dev = p->device;
    for (u32 s = 0; s < kVahciSlots; ++s) {
        AtaRequest* r = held[s];
        if (r == nullptr) continue;
        if (dev->active == r) ataFinishActive(dev, false);
        ataUnlinkRequest(dev, r, 0);
        ataReleaseRequest(r, 0);
    }
}

}  // namespace

void vahciSetBinder(VahciBindFn bind) { binder = bind != nullptr ? bind : bindFromDrives; }

void vahciRaisePortStatus(VahciPort* port, u32 bits) { orBits(&port->is, bits); }

// Includes parked slots, which have no request but are still marked busy.
u32 vahciBusySlots(const VahciPort* port) {
    u32 mask = 0;
    for (u32 s = 0; s < kVahciSlots; ++s)
        if (port->slotBusy[s] != 0 || port->slotRequest[s] != nullptr) mask |= bitOf(s);
    return mask;
}

// Builds the HBA and binds the ports set in pi for which the binder finds a device. Returns null
// with the error set when memory runs out, after freeing what was built.
VahciHba* vahciCreate(const PciDevice* controller, u16 os, u32 pi, u32 controllerCap, const GuestMemory* memory) {
    VahciHba* hba = static_cast<VahciHba*>(calloc(1, sizeof(VahciHba)));
    if (hba == nullptr) {
        errSet(kErrNotEnoughMemory, kLocCreate, sizeof(VahciHba));
        return nullptr;
    }
    hba->controller = controller;
    hba->osNumber = os;
    hba->memory = memory;
    for (u32 n = 0; n < kVahciPorts; ++n) {
        VahciPort& p = hba->ports[n];
        p.number = n;
        p.hba = hba;
        p.owner = {hba, n};
        p.lock = kLockFree;
        p.slotInProgress = kVahciNoSlot;
        p.previousSlot = kVahciNoSlot;
        p.srstState = kVahciSrstIdle;
        VahciBinding b{};
        if ((pi & bitOf(n)) == 0 || !binder(controller, os, n, &b) || b.device == nullptr) continue;
        p.table = static_cast<VahciCommandTable*>(calloc(1, sizeof(VahciCommandTable)));
        if (p.table == nullptr) {
            errSet(kErrNotEnoughMemory, kLocTable, sizeof(VahciCommandTable));
            // Works on a half-built HBA: ports not reached yet are zero from calloc, and
            // vahciPortReset leaves a port without a device before it uses the port's hba pointer.
            vahciDestroy(hba);
            return nullptr;
        }
        // Set only after the table has been allocated, so a port with a device also has a table.
        p.device = b.device;
        p.drive = b.drive;
        p.atapi = b.atapi;
        ++hba->boundPorts;
        hba->highestBoundPort = n;
    }
    // Only the port-count bits come from the physical controller; the other capabilities are fixed
    // ones of the virtual HBA.
    hba->cap = (controllerCap & kVahciCapNpMask) | kVahciCapNcs32 | kVahciCapSam | kVahciCapIssGen1;
    hba->pi = pi;
    hba->vs = kVahciVersion;
    vahciHbaReset(hba);
    return hba;
}

void vahciDestroy(VahciHba* hba) {
    if (hba == nullptr) return;
    // Cleared first so that the reset cannot call out. The reset then releases the requests that
    // still point into the ports, which must happen before the memory is freed.
    hba->callback = nullptr;
    vahciHbaReset(hba);
    for (VahciPort& p : hba->ports) free(p.table);
    free(hba);
}

void vahciSetInterruptCallback(VahciHba* hba, VahciIrqCallback callback, void* user) {
    // Stored before the callback is published with release order; vahciUpdateInterrupt loads the
    // callback with acquire order and so sees the matching user pointer.
    hba->callbackUser = user;
    __atomic_store_n(&hba->callback, callback, __ATOMIC_RELEASE);
}

// Interrupt enable survives the reset, and so do the guest's PxCLB and PxFB values. The latched
// list and FIS addresses do not: the guest must write PxCMD again before commands run. As FIS
// receive is off by then, vahciPortReset posts no signature FIS from here.
void vahciHbaReset(VahciHba* hba) {
    hba->ghc = kAhciGhcAe | (hba->ghc & kAhciGhcIe);
    __atomic_store_n(&hba->is, 0u, __ATOMIC_RELEASE);
    for (VahciPort& p : hba->ports) {
        __atomic_store_n(&p.is, 0u, __ATOMIC_RELEASE);
        p.ie = 0;
        p.sctl = 0;
        p.cmd = kAhciCmdSud | kVahciPxCmdPod;
        p.commandList = 0;
        p.fisArea = 0;
        vahciPortReset(&p);
    }
}

void vahciPortReset(VahciPort* p) {
    p->stats = VahciPortStats{};
    __atomic_store_n(&p->is, 0u, __ATOMIC_RELEASE);
    p->ssts = 0;
    p->sctl = 0;
    __atomic_store_n(&p->serr, 0u, __ATOMIC_RELEASE);
    p->tfdStatus = 0x7F;
    p->tfdError = 0;
    p->sig = kAhciSigNone;
    p->halted = 0;
    // An unbound port stops here, with status 0x7F and no signature, which tells the guest that
    // nothing is attached.
    if (p->device == nullptr) return;
    releaseAll(p);
    __atomic_store_n(&p->ci, 0u, __ATOMIC_RELEASE);
    p->sact = 0;
    p->srstState = kVahciSrstIdle;
    clearBits(&p->hba->is, bitOf(p->number));
    p->sig = p->atapi != 0 ? kAhciSigAtapi : kAhciSigAta;
    p->tfdStatus = p->atapi != 0 ? kResetStatusAtapi : kResetStatusAta;
    p->tfdError = kResetError;
    // The signature as a FIS: count 1 and LBA low 1, with 0x14 and 0xEB above them for ATAPI,
    // which read together as 0xEB140101.
    AhciFisH2d image{};
    image.countLow = 1;
    image.lba0 = 1;
    if (p->atapi != 0) {
        image.lba1 = kAtapiLba1;
        image.lba2 = kAtapiLba2;
    }
    sendD2h(p, nullptr, &image);
}

// Misaligned, unknown and out-of-window offsets read as all ones.
u32 vahciReadRegister(VahciHba* hba, u32 offset) {
    if ((offset & 3) != 0) return kVahciAllOnes;
    if (offset < kGlobalEnd) {
        switch (offset) {
        case kAhciCap: return hba->cap;
        case kAhciGhc: return hba->ghc;
        case kAhciIs: return load(&hba->is);
        case kAhciPi: return hba->pi;
        case kAhciVs: return hba->vs;
        case kAhciCap2: return hba->cap2;
        default: return kVahciAllOnes;
        }
    }
    if (offset >= kVahciWindowBytes) return kVahciAllOnes;
    // Ports start at 0x100 and are 0x80 apart in AHCI: offset 0x210 is port 2, register 0x10, its
    // PxIS.
    VahciPort& p = hba->ports[(offset - kAhciPortBase) / kAhciPortStride];
    switch ((offset - kAhciPortBase) % kAhciPortStride) {
    case kAhciPxClb: return p.clb;
    case kAhciPxClbu: return p.clbu;
    case kAhciPxFb: return p.fb;
    case kAhciPxFbu: return p.fbu;
    case kAhciPxIs: return load(&p.is);
    case kAhciPxIe: return p.ie;
    case kAhciPxCmd: return p.cmd;
    case kAhciPxTfd: return static_cast<u32>(p.tfdStatus) | static_cast<u32>(p.tfdError) << kAhciTfdErrorShift;
    case kAhciPxSig: return p.sig;
    // Worked out on each read from the binding, so a bound port shows its link again straight
    // after a reset has stored 0.
    case kAhciPxSsts: p.ssts = p.device != nullptr ? kVahciSstsBound : 0; return p.ssts;
    case kAhciPxSctl: return p.sctl;
    case kAhciPxSerr: return load(&p.serr);
    case kAhciPxSact: return p.sact;
    case kAhciPxCi: return load(&p.ci);
    case kVahciPxSntf: return p.sntf;
    case kVahciPxFbs: return p.fbs;
    case kVahciPxDevslp: return p.devslp;
    default: return kVahciAllOnes;
    }
}

namespace {

// Applies a PxCMD write. The guest's list and FIS addresses are latched and checked here, so a new
// PxCLB or PxFB takes effect only with the next PxCMD write that has ST or FRE set.
void writeCmd(VahciPort* p, u32 value) {
    const u32 old = p->cmd;
    p->cmd = (value & kVahciPxCmdWritable) | (old & kVahciPxCmdKept);
    if ((value & kAhciCmdSt) != 0) {
        p->commandList = p->clb;
        // No list address is not treated as an error: the engine just does not report running, and
        // no HBFS is raised.
        if (p->commandList == 0) {
            p->cmd &= ~kAhciCmdCr;
        } else if (!regionOk(p->hba, p->commandList, kVahciCommandListBytes, false)) {
            p->commandList = 0;
            refuse(p);
            return;
        } else {
            p->cmd |= kAhciCmdCr;
        }
    } else {
        p->cmd &= ~kAhciCmdCr;
        p->halted = 0;
        // A stopped engine forgets the slots it holds no request for.
        lockPort(p);
        for (u32 s = 0; s < kVahciSlots; ++s) {
            // A slot whose command is still under way keeps its CI bit; its completion clears it.
            if (p->slotRequest[s] != nullptr || p->slotInProgress == s) continue;
            p->slotBusy[s] = 0;
            clearBits(&p->ci, bitOf(s));
        }
        unlockPort(p);
    }
    if ((value & kAhciCmdFre) != 0) {
        p->fisArea = p->fb;
        if (p->fisArea == 0) return;
        if (!regionOk(p->hba, p->fisArea, kVahciFisAreaBytes, true)) {
            p->fisArea = 0;
            p->cmd &= ~kAhciCmdFre;
            refuse(p);
            return;
        }
        p->cmd |= kAhciCmdFr;
    } else if ((p->cmd & kAhciCmdFr) != 0) {
        vahciProcessPort(p, 0);
        p->cmd &= ~kAhciCmdFr;
        p->fisArea = 0;
        return;
    }
    // Bits issued before the start are waiting in CI, so a port that has just become able to run
    // looks for work at once.
    vahciProcessPort(p, 0);
}

}  // namespace

void vahciWriteRegister(VahciHba* hba, u32 offset, u32 value) {
    if ((offset & 3) != 0 || offset >= kVahciWindowBytes) return;
    if (offset < kGlobalEnd) {
        if (offset == kAhciGhc) {
            if ((value & kAhciGhcHr) != 0) {
                // The reset is complete on return and rebuilds GHC without HR, so a guest polling
                // the bit finds it clear at once. The rest of the written value is ignored.
                vahciHbaReset(hba);
                return;
            }
            hba->ghc = (value & kVahciGhcWritable) | kAhciGhcAe;
            vahciUpdateInterrupt(hba);
        } else if (offset == kAhciIs) {
            clearBits(&hba->is, value);
            // The remembered IS follows the clear, so that the same bit rising again counts as a
            // change. If the port still has an enabled PxIS bit, the update below sets IS and
            // calls back again; a guest should therefore clear PxIS first.
            __atomic_store_n(&hba->lastIs, load(&hba->is), __ATOMIC_RELEASE);
            vahciUpdateInterrupt(hba);
        }
        return;
    }
    VahciPort* p = &hba->ports[(offset - kAhciPortBase) / kAhciPortStride];
    switch ((offset - kAhciPortBase) % kAhciPortStride) {
    case kAhciPxClb: p->clb = value; break;
    case kAhciPxClbu: p->clbu = value; break;
    case kAhciPxFb: p->fb = value; break;
    case kAhciPxFbu: p->fbu = value; break;
    case kAhciPxIs:
        clearBits(&p->is, value);
        vahciUpdateInterrupt(hba);
        break;
    case kAhciPxIe:
        p->ie = value & kVahciPxIeWritable;
        vahciUpdateInterrupt(hba);
        break;
    case kAhciPxCmd: writeCmd(p, value); break;
    case kAhciPxSctl: {
        // The reset happens when DET goes from 1 back to 0, not when 1 is written. The value is
        // stored afterwards because vahciPortReset zeroes PxSCTL.
        const bool comreset = (p->sctl & kSctlDetMask) == kAhciSctlDetInit && (value & kSctlDetMask) == 0;
        if (comreset) vahciPortReset(p);
        p->sctl = value;
        break;
    }
    case kAhciPxSerr: clearBits(&p->serr, value); break;
    case kAhciPxSact: p->sact |= value; break;
    case kAhciPxCi: vahciProcessPort(p, value); break;
    default: break;
    }
}

// Folds enabled port status into IS and calls back when IS has changed. It only sets bits; they
// are cleared by a guest write or a reset. Call it after any change to PxIS, PxIE or GHC.
void vahciUpdateInterrupt(VahciHba* hba) {
    const u32 last = hba->boundPorts != 0 ? hba->highestBoundPort : 0;
    for (u32 n = 0; n <= last; ++n) {
        const VahciPort& p = hba->ports[n];
        if ((load(&p.is) & p.ie) != 0) orBits(&hba->is, bitOf(n));
    }
    const u32 is = load(&hba->is);
    VahciIrqCallback callback = __atomic_load_n(&hba->callback, __ATOMIC_ACQUIRE);
    if (is == 0 || (hba->ghc & kAhciGhcIe) == 0 || callback == nullptr) return;
    u32 seen = load(&hba->lastIs);
    // One request per change of IS, whichever CPU sees it first.
    if (seen == is || !__atomic_compare_exchange_n(&hba->lastIs, &seen, is, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        return;
    callback(hba->callbackUser, kVahciReasonHba, 0, 0);
}

// Starts at most one command. newBits are slots just issued; 0 means look again, as after a
// completion.
void vahciProcessPort(VahciPort* p, u32 newBits) {
    const u32 slot = pickSlot(p, newBits);
    if (slot == kVahciNoSlot) return;
    // Without a list or a device the slot is parked rather than failed, so the guest sees its CI
    // bit stay set.
    if (p->commandList == 0 || p->device == nullptr || p->table == nullptr) {
        dropClaim(p, slot, true);
        return;
    }
    u32 prdtl = 0;
    if (!fetchCommand(p, slot, &prdtl)) {
        dropClaim(p, slot, true);
        refuse(p);
        return;
    }
    const AhciFisH2d& f = *reinterpret_cast<const AhciFisH2d*>(p->table->head.commandFis);
    p->stats.lastCommand = f.command;
    p->stats.lastFeature = f.featureLow;
    ++p->stats.commands;
    if (f.type != kFisTypeH2d || (f.flags & kVahciFisPmPortBits) != 0) {
        dropClaim(p, slot, true);
        return;
    }
    if ((f.flags & kFisH2dCommand) == 0) {
        // A device-control FIS: sent, so its slot completes.
        const bool srst = (f.control & kVahciControlSrst) != 0;
        // Software reset takes two commands: the first sets SRST and only completes its slot, the
        // second clears it and resets the port. No releaseSlot is needed here, since the reset
        // clears the slots and CI itself.
        if (p->srstState == kVahciSrstAsserted && !srst) {
            vahciPortReset(p);
            return;
        }
        if (p->srstState == kVahciSrstIdle && srst) p->srstState = kVahciSrstAsserted;
        releaseSlot(p, slot);
        // The second control FIS may already be issued in another slot, so the port is scanned
        // again straight away.
        vahciProcessPort(p, 0);
        return;
    }
    if (ataIsNcqCommand(f.command)) {
        // Not offered: the slot stays busy and issued.
        dropClaim(p, slot, true);
        return;
    }
    if (ataHasDataPhase(f.command)) ++p->stats.dataCommands;
    else ++p->stats.otherCommands;
    AtaRequest* r = ataAllocRequest(0, p->hba->osNumber);
    if (r == nullptr) {
        dropClaim(p, slot, false);  // picked again at the next completion
        return;
    }
    fillRequest(p, r, f, prdtl);
    // Handed back to vahciOnDataPhase as its slot argument.
    r->startedArgument = slot;
    writePrdByteCount(p, slot, 0);
    // The write of the byte count above may have been refused and halted the port; the request
    // must then not reach the device.
    if (p->halted != 0) {
        ataReleaseRequest(r, 0);
        dropClaim(p, slot, true);
        return;
    }
    lockPort(p);
    // Recorded before the submission, because the request may finish before ataSubmit returns and
    // its completion must find the slot.
    p->slotRequest[slot] = r;
    unlockPort(p);
    const u32 state = ataSubmit(p->device, r);
    // Only the returned state is used: by now the request may have completed and been released.
    if (state == kAtaStateInHardware || state == kAtaStateQueued) ++p->stats.submitted;
}

// Marks the slot as in progress once its request is queued or in hardware. The comparison guards
// against a reset that has withdrawn the request in the meantime.
void vahciOnDataPhase(AtaRequest* request, u32 slot, u32 event, AtaCmd*) {
    if (event != kAtaStateInHardware && event != kAtaStateQueued) return;
    VahciPort* p = portOf(request);
    if (p == nullptr || slot >= kVahciSlots) return;
    lockPort(p);
    if (p->slotRequest[slot] == request) p->slotInProgress = slot;
    unlockPort(p);
}

// Completion from the interrupt of the physical port. It takes the device's active request,
// reports it to the guest with the FIS types the hardware signalled, and releases it.
void vahciOnRequestStep(void* argument, u32 pxis, u32 pxserr, u32) {
    VahciPort* p = static_cast<VahciPort*>(argument);
    if (p == nullptr || p->device == nullptr) return;
    ++p->stats.completions;
    p->lastPxis = pxis;
    p->lastPxserr = pxserr;
    AtaDev* dev = p->device;
    AtaRequest* r = dev->active;
    const u32 slot = findSlot(p, r);
    if (slot == kVahciNoSlot) {
        // A command released by a reset: nothing of this guest's is active.
        vahciProcessPort(p, 0);
        return;
    }
    // The results are taken over only when the port's command belongs to this request.
    if (dev->portRequest == r) {
        r->status = dev->portCommand.status;
        r->error = dev->portCommand.error;
        r->cmd.bytesTransferred += dev->portCommand.transferred;
    }
    __atomic_store_n(&r->state, kAtaStateDone, __ATOMIC_RELEASE);
    const bool pio = (pxis & kAhciIsPss) != 0;
    if (pio) sendPioSetup(p, r);
    // A command that signalled both gets the PIO Setup FIS first, then the register FIS. One that
    // signalled neither still gets a register FIS, so that the guest learns of its end.
    if ((pxis & kAhciIsDhrs) != 0 || !pio) sendD2h(p, r, nullptr);
    // The slot is emptied before ataFinishActive, so a done callback made from there finds no slot
    // and leaves the release to this function.
    releaseSlot(p, slot);
    ataFinishActive(dev, false);
    ataUnlinkRequest(dev, r, 0);
    ataReleaseRequest(r, 0);
    if ((pxis & ~(kAhciIsDhrs | kAhciIsPss)) != 0) vahciUpdateInterrupt(p->hba);
    vahciProcessPort(p, 0);
}

// Completion for requests that end without the interrupt step, such as a failed one. It does
// nothing while the request is in hardware or when its slot has already been released.
void vahciOnRequestDone(AtaRequest* r) {
    VahciPort* p = portOf(r);
    if (p == nullptr) return;
    const u32 slot = findSlot(p, r);
    if (slot == kVahciNoSlot) return;
    const u32 state = __atomic_load_n(&r->state, __ATOMIC_ACQUIRE);
    if (state == kAtaStateInHardware) return;
    if (state == kAtaStateFailed) {
        // A failed request may carry no device status, so the guest is given an aborted command.
        r->status = kAtaStatusAborted;
        r->error = kAtaErrorAbort;
    }
    if (!flagged(r)) {
        const bool pioData = ataIsPioDataCommand(r->cmd.command) ||
                             (r->cmd.command == kAtaCmdSmart && smartIsDataIn(r->cmd.command, r->cmd.features & 0xFF));
        // Only a successful PIO command gets a PIO Setup FIS; a failed one is reported with a
        // register FIS.
        if (state == kAtaStateDone && pioData) sendPioSetup(p, r);
        else sendD2h(p, r, nullptr);
    }
    releaseSlot(p, slot);
    ataUnlinkRequest(p->device, r, 0);
    ataReleaseRequest(r, 0);
    // The port is free again, so a command that was waiting in CI is started from here.
    vahciProcessPort(p, 0);
}
