/*
 * Emulates a PCI function whose port BAR exposes a small register file, through which a guest
 * learns of events and sends requests. Port accesses arrive at onBarAccess and go on to readFile
 * or writeFile; events arrive on an interrupt vector at onEvent. Both sides meet in the status and
 * mask words, which interruptPending compares before most signals are raised. Trapping of the
 * ports goes through setRegistered, whether the command register, a BAR move, vpciSvcAssignBar or
 * the destructor asks for it.
 */
#include "vpci/vpci_svc_function.h"

#include "cpu/interrupts.h"
#include "kernel/cpu.h"
#include "kernel/error.h"
#include "kernel/klib/klib.h"
#include "kernel/stop.h"
#include "resources/pci_config.h"

namespace {

constexpr u32 kLocNoPorts = 0x06101001;
constexpr u32 kCodeWatchdogTick = 1415;
constexpr u32 kCodeEventPoll = 1806;
constexpr u32 kCodeEventSignal = 1802;
constexpr u32 kHeadSize = 16;
constexpr u32 kEventBlockSize = 24;
constexpr u32 kCommandIoEnable = 1u << 0;

VpciSvcFunction* asSvc(VpciFunction* fn) { return static_cast<VpciSvcFunction*>(fn); }

HandlerResult eventRoutine(InterruptFrame*, u32 argument) {
    reinterpret_cast<VpciSvcFunction*>(static_cast<uintptr_t>(argument))->onEvent();
    // Other routines of the chain still run.
    return kHandlerNotHandled;
}

// Adding and removing the handler both build their record here, so intRemoveHandler is given the
// same contents as intAddHandler was.
intHandlerRecord eventRecord(VpciSvcFunction* fn) {
    intHandlerRecord record{};
    record.routine = eventRoutine;
    // The object's address travels as 32 bits and eventRoutine turns it back into a pointer, so
    // the object has to lie below 4 GB.
    record.argument = static_cast<u32>(reinterpret_cast<uintptr_t>(fn));
    record.position = -1;
    record.osFilter = fn->ownerOs;
    record.cpuFilter = fn->ownerBootApic;
    return record;
}

void put32(u8* block, u32 offset, u32 value) { memcpy(block + offset, &value, sizeof value); }

}  // namespace

void PciSvcCommandRegister::write32(VpciFunction* fn, u16, u32 v) {
    // Only a flip of bit 0 touches the trap: going from 0 to 3 registers the ports, going on from
    // 3 to 7 leaves them alone.
    const bool changed = ((value ^ v) & kCommandIoEnable) != 0;
    value = v;
    if (changed) asSvc(fn)->setRegistered((v & kCommandIoEnable) != 0);
}

void PciSvcBarRegister::write32(VpciFunction* fn, u16 offset, u32 v) {
    const u16 before = value;
    PciEmuIoBarRegister::write32(fn, offset, v);
    VpciSvcFunction* svc = asSvc(fn);
    if (value == before || svc->registered == 0) return;
    // The old trap has to go first: removal is by owner, so doing it second would take the new
    // trap away too.
    svc->setRegistered(false);
    svc->setRegistered(true);
}

VpciSvcFunction::VpciSvcFunction(VpciOwner* vmOwner, u8 pin, u8 legacy, u8 ioapic, const VpciSvcCalls& calls,
                                 u8 osNumber, u8 bootApic)
    : VpciEmuFunction(vmOwner, kVpciSvcDevice, kVpciSvcClass, kVpciSvcSubClass, kVpciSvcRevision, pin, legacy, ioapic),
      svc(calls),
      ownerOs(osNumber),
      ownerBootApic(bootApic) {
    setSlot(kPciCfgCommandStatus, new PciSvcCommandRegister(0));
    setSlot(kPciCfgBar0, new PciSvcBarRegister(0));
    const intHandlerRecord record = eventRecord(this);
    if (intAddHandler(kVpciSvcEventVector, &record) == 0) eventHandlerAdded = 1;
    else if (owner != nullptr && owner->stop != nullptr) owner->stop(owner->stopContext, false);
}

VpciSvcFunction::~VpciSvcFunction() {
    if (eventHandlerAdded != 0) {
        const intHandlerRecord record = eventRecord(this);
        intRemoveHandler(kVpciSvcEventVector, &record);
    }
    if (registered != 0) setRegistered(false);
}

u16 VpciSvcFunction::barBase() const {
    // The cast relies on this slot holding a PciSvcBarRegister, which is what the constructor and
    // vpciSvcAssignBar put there.
    return static_cast<u16>(static_cast<const PciSvcBarRegister*>(regs[kPciCfgBar0 / 4])->value & 0xFFFCu);
}

u32 VpciSvcFunction::fileWord(u32 offset) const {
    u32 v = 0;
    memcpy(&v, file + offset, sizeof v);
    return v;
}

void VpciSvcFunction::setWord(u32 offset, u32 value) { memcpy(file + offset, &value, sizeof value); }

bool VpciSvcFunction::setRegistered(bool on) {
    if (owner == nullptr || owner->io == nullptr) return false;
    if (!on) {
        vioRemoveHandlers(owner->io, this);
        registered = 0;
        return true;
    }
    IoTrapDesc desc{};
    desc.first = barBase();
    desc.last = static_cast<u16>(desc.first + kVpciSvcBarPorts - 1);
    desc.handler = portHandlerBind(this, &VpciSvcFunction::onBarAccess);
    // The trap names the CPU that runs this call, so it matters where setRegistered(true) is
    // called.
    desc.cpu = static_cast<u8>(cpuGetApicId());
    desc.owner = this;
    registered = vioAddHandler(owner->io, &desc) ? 1 : 0;
    return registered != 0;
}

// The block holds the size at 0, the code at 4 and the id at 16. A poll declares only 16 bytes,
// which leaves the id out. With no execute routine the result is 0, which callers take as no
// event.
u64 VpciSvcFunction::call(u32 code, u32 size, u32 id) {
    if (svc.execute == nullptr) return 0;
    u8 block[kEventBlockSize] = {};
    put32(block, 0, size);
    put32(block, 4, code);
    put32(block, 16, id);
    return svc.execute(svc.context, block, size);
}

void VpciSvcFunction::signal() { raise(cpuGetApicId()); }

bool VpciSvcFunction::interruptPending() {
    if (registered == 0) return false;
    // A status that is already set needs no poll. Otherwise a pending event is latched into it but
    // not acknowledged, so the guest can still fetch its id from kSvcRegEvent.
    if (fileWord(kSvcRegStatus) == 0 && call(kCodeEventPoll, kHeadSize) != 0) setWord(kSvcRegStatus, kSvcStatusEvent);
    return (fileWord(kSvcRegStatus) & fileWord(kSvcRegMask)) != 0;
}

void VpciSvcFunction::onEvent() {
    if (svc.doorbell != nullptr) svc.doorbell(svc.context);
    // The vector carries nothing and any privileged OS can send it: the
    // status is set only for an event the OS has pending in the events
    // module's own records.
    if (call(kCodeEventPoll, kHeadSize) == 0) return;
    setWord(kSvcRegStatus, fileWord(kSvcRegStatus) | kSvcStatusEvent);
    // The status is set by now, so this makes no second poll; the registered flag and the mask
    // decide.
    if (interruptPending()) signal();
}

u32 VpciSvcFunction::readFile(u32 offset, u32 size) {
    // Only a full dword read fetches an event; narrower reads return the stored bytes.
    if (size == 4 && offset == kSvcRegEvent) {
        const u64 id = call(kCodeEventPoll, kHeadSize);
        // The id handed out is acknowledged: its pending flag is cleared.
        if (id != 0) call(kCodeEventSignal, kEventBlockSize, static_cast<u32>(id));
        return static_cast<u32>(id);
    }
    u32 v = 0;
    // Relies on onBarAccess having checked that offset and size stay within the BAR.
    memcpy(&v, file + offset, size);
    return v;
}

void VpciSvcFunction::writeFile(u32 offset, u32 value) {
    switch (offset) {
    case kSvcRegControl:
        if ((value & kSvcControlRaise) != 0) {
            // Raised at once, whatever the mask says.
            setWord(kSvcRegStatus, kSvcStatusEvent);
            signal();
        }
        if ((value & kSvcControlWatchdog) != 0) call(kCodeWatchdogTick, kHeadSize);
        // The two action bits work once and are not kept, so they read back as zero.
        setWord(kSvcRegControl, value & ~(kSvcControlRaise | kSvcControlWatchdog));
        return;
    case kSvcRegStatus:
        // Ones clear: status 3 written with 1 leaves 2. If nothing is left, interruptPending polls
        // again, so a further waiting event sets the status and raises the line anew.
        setWord(kSvcRegStatus, fileWord(kSvcRegStatus) & ~value);
        if (interruptPending()) signal();
        return;
    case kSvcRegMask:
        setWord(kSvcRegMask, value);
        // An event latched while masked is signalled as soon as the mask lets it through.
        if (interruptPending()) signal();
        return;
    case kSvcRegRequest:
        setWord(kSvcRegRequest, value);
        // While kSvcRegHold is nonzero the request is stored but not dispatched.
        if (fileWord(kSvcRegHold) == 0 && svc.dispatch != nullptr) svc.dispatch(svc.context, value);
        return;
    default: setWord(offset, value); return;
    }
}

void VpciSvcFunction::onBarAccess(IoAccess* access) {
    const u32 offset = access->port - barBase();
    // The lower bound is needed because a port below the base makes offset wrap. Counting the last
    // byte turns away an access that starts inside and runs over the end.
    const bool inside = access->port >= barBase() && offset + access->size - 1 < kVpciSvcBarPorts;
    if (registered == 0 || !inside || (access->size != 1 && access->size != 2 && access->size != 4)) {
        if (access->isRead != 0) access->value = 0xFFFFFFFFu;
        return;
    }
    if (access->isRead != 0) {
        access->value = readFile(offset, access->size);
        return;
    }
    // Writes must be aligned dwords, so writeFile can replace whole words; reads may be narrower.
    if (access->size != 4 || (offset & 3) != 0) return;
    writeFile(offset, access->value);
}

u32 vpciSvcAssignBar(VpciSvcFunction* fn, s32 base) {
    if (base <= 0 || base > 0xFFFF) {
        errSet(kErrVpciSvcNoPorts, kLocNoPorts);
        sysStopCpu();
    }
    fn->setSlot(kPciCfgBar0, new PciSvcBarRegister(static_cast<u16>(base)));
    if (fn->allocFailed != 0 || !fn->setRegistered(true)) {
        fn->setRegistered(false);
        return 1;
    }
    // The register is replaced, not written: the ports are trapped already, and write32 would see
    // bit 0 change and register them a second time.
    fn->setSlot(kPciCfgCommandStatus, new PciSvcCommandRegister(kCommandIoEnable));
    return 0;
}
