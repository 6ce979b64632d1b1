// The guest PCI function base: 64 configuration-register objects for the
// dwords 0x00-0xFC and one for every offset from 0x100; the base of the
// functions that stand for a real host device; and the pass-through
// function, through which the guest drives its own device while memory BARs
// stay at their host addresses, INTx stays off on an MSI device and hidden
// capabilities are cut out of the list the guest walks.
#pragma once

#include "cpu/interrupts.h"
#include "kernel/kit/kit_object.h"
#include "kernel/types.h"
#include "resources/pci_devices.h"
#include "vmm/vm_mmio_bus.h"
#include "vpci/pci_config_reg.h"
#include "vpci/vpci_owner.h"

struct VpciDeviceTable;

constexpr u32 kVpciRegisterSlots = 64;
constexpr u16 kVpciExtendedOffset = 0x100;
constexpr u32 kVpciCapWalkLimit = 48;
constexpr u32 kVpciMsiMinAddress = 0x100000;

// Address marks of getBarWindows; initialise with vpciWindowsInit.
struct VpciWindows {
    u32 low32;
    u32 high32;
    u64 low64;
    u64 high64;
};
void vpciWindowsInit(VpciWindows* windows);

class VpciFunction : public KitObject {
public:
    explicit VpciFunction(VpciOwner* vmOwner) : owner(vmOwner) {}
    // The extended object first, then slots 63 down to 0.
    ~VpciFunction() override;

    virtual bool isBridge() const { return false; }
    // devfn and bus of the host location; false for purely emulated functions.
    virtual bool getLocation(u8* devfn, u8* bus) const;
    virtual u8 legacyIrq() const { return 0; }
    virtual u8 ioapicInput() const { return 0; }
    virtual bool getBarWindows(VpciWindows*) { return false; }
    virtual void setSecondaryBusTable(VpciDeviceTable*) {}
    virtual VpciDeviceTable* secondaryBusTable() const { return nullptr; }
    virtual u8 secondaryBus() const { return 0; }
    virtual void setSubordinateBus(u8) {}
    virtual u8 subordinateBus() const { return 0; }
    // The real device's configuration space; a function without one reads
    // all ones and drops writes.
    virtual u32 physRead(u16 offset, u32 size);
    virtual void physWrite(u16 offset, u32 size, u32 value);
    // The guest changed its MSI enable bit or address (the old values given);
    // a function whose device sends MSI follows it on the host side.
    virtual void guestMsiChanged(bool, u32) {}
    // The start step, once the VM is built: the guest input of the line.
    virtual void start() {}

    // Puts reg into the slot of offset, deleting what was there; a failed
    // allocation (null) is remembered so that the creator can refuse the
    // function.
    void setSlot(u16 offset, PciConfigRegister* reg);
    void setExtended(PciConfigRegister* reg);
    // A slot of a capability's dwords: each dword is taken by the first
    // capability that names it, and nothing past 0xFC; a refused reg is
    // deleted. claimed holds one bit per slot. False when refused.
    bool setCapSlot(u16 offset, PciConfigRegister* reg, u64* claimed);
    PciConfigRegister* slotAt(u16 offset) const { return regs[(offset & 0xFFu) / 4]; }
    // Fills every empty slot with a new object of T.
    template <typename T>
    void fillEmpty() {
        for (u32 i = 0; i < kVpciRegisterSlots; ++i)
            if (regs[i] == nullptr) setSlot(static_cast<u16>(4 * i), new T);
    }

    VpciOwner* owner;
    u8 multiFunction = 0;
    u8 guestInput = 0;
    u8 allocFailed = 0;
    PciConfigRegister* regs[kVpciRegisterSlots] = {};
    PciConfigRegister* extended = nullptr;
};

// Configuration access by size 1, 2 or 4; other sizes read all ones and
// write nothing. The value is masked to the size.
u32 vpciConfigRead(VpciFunction* fn, u16 offset, u32 size);
void vpciConfigWrite(VpciFunction* fn, u16 offset, u32 size, u32 value);

// A function that stands for a host device: its record and location.
class VpciHwFunction : public VpciFunction {
public:
    // Without writesDevice nothing the function does reaches the device
    // (a device owned by another OS).
    VpciHwFunction(VpciOwner* vmOwner, const PciDevice* record, bool writesDevice = true);
    bool getLocation(u8* devfn, u8* bus) const override;
    u8 legacyIrq() const override { return device->cfg8(kPciCfgInterruptLine); }
    u8 ioapicInput() const override { return device->irq; }
    u32 physRead(u16 offset, u32 size) override;
    void physWrite(u16 offset, u32 size, u32 value) override;

    const PciDevice* device;
    u8 busNumber;
    u8 deviceNumber;
    u8 functionNumber;
    u8 deviceWritable;
};

// The host CPU that runs the guest CPU an MSI address names, as seen from
// cpu (the OS's boot CPU when the VM cannot tell).
u8 vpciResolveDest(VpciFunction* fn, u32 address, u32 cpu);

// Guest-programmed MSI of a function; delivered through the owner's
// interrupt operations.
struct VpciMsiMessage {
    u32 address;
    u32 data;
};
// Sends {address, data} from cpu; with checkMode only fixed or lowest
// priority with a vector, or NMI, are sent.
bool vpciDeliverMsi(VpciFunction* fn, u32 cpu, const VpciMsiMessage& message, bool checkMode);
void vpciRaiseInterrupt(VpciFunction* fn, u32 cpu, u8 hostVector, bool trackEoi);
// The data word of the guest's MSI message, whose capability starts at
// msiOffset and whose device keeps its data at +dataAt.
u32 vpciMsiData(VpciFunction* fn, u16 msiOffset, u8 dataAt);

// MSI capability header of pass-through and trapped functions: a single
// message with 32-bit addressing; only the enable bit is writable.
class PciMsiControlRegister : public PciConfigRegister {
public:
    PciMsiControlRegister(u8 following, u16 control) : next(following), messageControl(control) {}
    u32 read32(VpciFunction*, u16) override;
    void write32(VpciFunction* fn, u16 offset, u32 v) override;
    void write16(VpciFunction* fn, u16 offset, u32 v) override;
    void write8(VpciFunction* fn, u16 offset, u32 v) override;
    bool enabled() const { return (messageControl & 1u) != 0; }
    u8 next;
    u16 messageControl;
    u16 capOffset = 0;  // where the guest finds it: the address is at +4
};

// The guest's MSI address: every write, of any width, acts on the whole
// dword and tells the function.
class PciMsiAddressRegister : public PciConfigRegisterRW {
public:
    explicit PciMsiAddressRegister(const PciMsiControlRegister* owner) : PciConfigRegisterRW(0), control(owner) {}
    void write32(VpciFunction* fn, u16 offset, u32 v) override;
    void write16(VpciFunction* fn, u16 offset, u32 v) override {
        write32(fn, offset, pciMergeLane(value, offset, 2, v));
    }
    void write8(VpciFunction* fn, u16 offset, u32 v) override {
        write32(fn, offset, pciMergeLane(value, offset, 1, v));
    }
    const PciMsiControlRegister* control;
};

struct VpciMsixEntry {
    u32 addressLow;
    u32 addressHigh;
    u32 data;
    u32 vectorControl;  // bit 0: masked
};
static_assert(sizeof(VpciMsixEntry) == 16, "an MSI-X entry is 16 bytes");

class VpciPtFunction;

// One MSI-X entry of a pass-through function and the host vector behind it
// (0: none); the argument of the vector's handler.
struct VpciMsixSlot {
    VpciPtFunction* function;
    u32 entry;
    u8 vector;
};

// The function's ranges on the VM's MMIO bus.
class VpciPtMmio : public VmmioDevice {
public:
    bool read(u32 addressLow, u32 addressHigh, u32 size, void* value) override;
    bool write(u32 addressLow, u32 addressHigh, u32 size, void* value) override;
    VpciPtFunction* function = nullptr;
};

class VpciPtFunction : public VpciHwFunction {
public:
    // Builds the register map of a pass-through function.
    VpciPtFunction(VpciOwner* vmOwner, const PciDevice* record, bool hidePm, bool hideMsi, bool hideMsix,
                   bool writesDevice = true);
    // Takes the function's handlers off its host vectors, turns the
    // device's MSI and MSI-X off and frees the entries' vectors.
    ~VpciPtFunction() override;
    // The host vector's handler: INTx for an MSI device, and the guest's MSI.
    virtual void signalInterrupt(u32 cpu, bool trackEoi);
    // Whether the device's line still asserts (the end-of-interrupt query).
    virtual bool retriggerPending() { return false; }
    // The MSI-X shadow table; any other address of the regions reaches the
    // device directly. Every access counts as handled.
    virtual bool mmioRead(u64 address, u32 size, u64* value);
    virtual bool mmioWrite(u64 address, u32 size, u64 value);
    // The host vector of an MSI-X entry arrived on cpu.
    void msixEntryInterrupt(u32 entry, u32 cpu);
    bool getBarWindows(VpciWindows* windows) override;
    void guestMsiChanged(bool wasEnabled, u32 oldAddress) override;
    void start() override;

    // The guest's MSI registers (null when MSI is hidden or absent).
    PciMsiControlRegister* msiControl = nullptr;
    u16 msiOffset = 0;
    u8 msiDataAt = 0;               // offset of the data word from the capability
    u8 hostHooked = 0;              // the handler is on the device's host vector
    irqVectorRecord savedRecord{};  // the vector's controller before this one

    // MSI-X: the shadow table the guest programs and the host vector of
    // each entry; all zero while MSI-X is hidden.
    VpciPtMmio mmio;
    u64 msixTable = 0;
    u64 msixPba = 0;
    u32 msixCount = 0;
    VpciMsixEntry* shadow = nullptr;
    VpciMsixSlot* msixSlots = nullptr;

protected:
    // The start step's share of the port bus: the device's I/O BARs run on
    // the device instead of trapping.
    virtual void passIoBars();
    // An access of the guest that reaches the device's memory BARs (only
    // inside them, only below 4 GB).
    void hostAccess(u64 address, u32 size, u64* value, bool isWrite);

private:
    bool msixPossible() const;
    bool setUpMsix(u64 table, u32 entries);
    void releaseMsix();
    void hookHostVector();
    void addRegions();
};

// The guest CPU (its host CPU) an MSI-X entry's address designates, seen
// from cpu; -1 when none of the OS's CPUs would take it.
s32 vpciMsixTargetCpu(VpciFunction* fn, const VpciMsixEntry& entry, u32 cpu);

// Ports [first, first + count - 1] (cut at the last port) run on the
// hardware: a handler of exactly that range goes and the bus passes them
// through.
void vpciPassPorts(VmIoBus* io, u32 first, u32 count);

// The handlers of a pass-through function's host vectors.
HandlerResult vpciPtVectorRoutine(InterruptFrame* frame, u32 argument);
HandlerResult vpciPtMsixRoutine(InterruptFrame* frame, u32 argument);

// The generic pass-through function: CardBus CIS and subsystem ids read-only.
VpciPtFunction* vpciPassThroughCreate(VpciOwner* owner, const PciDevice* record, bool hidePm, bool hideMsi,
                                      bool hideMsix);
// A device of another OS seen by this one: no MSI, MSI-X or power
// management, no interrupt, and no configuration write reaches the device.
VpciPtFunction* vpciSharedViewCreate(VpciOwner* owner, const PciDevice* record);

// BAR reading through the function's own registers: address and size, and
// whether it is 64-bit. I/O BARs and BARs below 16 give 0 and 0.
bool vpciReadBar(VpciFunction* fn, u32 index, u64* address, u64* size);
// The expansion ROM register at offset: false when disabled or absent.
bool vpciProbeBar(VpciFunction* fn, u16 offset, u64* address, u64* size);
