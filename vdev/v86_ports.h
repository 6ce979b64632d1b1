// The BIOS-call machine's side of a forwarded BIOS call: the firmware's
// accesses to interrupt-controller, timer, keyboard and CMOS ports go to the
// virtual devices of the guest it serves, a forwarded register frame is
// loaded into the machine's emulated CPU and its interrupt started so that
// it returns onto a trap (UD2, INT3, INT3) at the top of the machine's
// stack page, and the trap copies the result back and reports completion.
// When the firmware enables interrupts while the guest has one pending, the
// call is suspended and the guest gets control back.
#pragma once

#include "emu/emu_cpu.h"
#include "kernel/types.h"
#include "memory/guest_memory.h"
#include "vdev/vbios.h"
#include "vmm/vm_io_bus.h"

constexpr u8 kV86Trap[4] = {0x0F, 0x0B, 0xCC, 0xCC};
constexpr u32 kV86MaxLevels = 16;

enum V86LevelState : u8 { kV86Idle = 1, kV86CallRunning = 2, kV86VectorDelivered = 3 };

// The machine's registers saved around a nested call.
struct V86SavedRegs {
    u16 cs, ds, es, fs, gs, ss;
    u32 edi, esi, ebp, esp, ebx, edx, ecx, eax, eip, eflags;
};
static_assert(sizeof(V86SavedRegs) == 52, "saved-register block");

// What the machine reaches of the core and of the guest it serves.
class V86PortsHost {
public:
    virtual ~V86PortsHost() = default;
    // Runs the access on the calling guest's port bus; true when the
    // guest's local APIC now has a deliverable interrupt.
    virtual bool callerPortAccess(IoAccess* access) = 0;
    virtual void realPortAccess(IoAccess* access) = 0;
    virtual bool biosPresent() = 0;
    // Hands a reply to the caller's OS context on this core.
    virtual void resumeCaller(const VbiosMessage* reply) = 0;
    // The running call has had its time: the machine is to leave its
    // virtual CPU so that the core can fail the call.
    virtual bool callOverdue() { return false; }
};

class V86Ports {
public:
    // stackBase: the machine's 4 KB trap and stack page below 1 MB. bus may
    // be null (no port handlers).
    V86Ports(V86PortsHost* host, VmIoBus* bus, u32 stackBase);
    ~V86Ports();
    V86Ports(const V86Ports&) = delete;
    V86Ports& operator=(const V86Ports&) = delete;

    // Start delegate: the machine's emulated CPU, with the IF listener.
    void start(EmuCpu* cpu);
    void portAccess(IoAccess* access);
    // Event kind 1 (a message for the machine) or 3 (resume).
    void onMessage(u32 eventKind, VbiosMessage* message);
    // The #UD path of the machine: true when the CPU sits on the trap.
    bool checkReturnTrap();
    // The trap ends the call: true when the CPU sat on it, and the caller
    // has then been handed the message back.
    bool completeOnTrap();
    // The machine gave up on its call (it stopped, faulted or ran over its
    // time): every level is dropped and the current message, if any, is
    // marked failed and returned, not yet handed back.
    VbiosMessage* abandon();
    // The reply of the monitor's fault path and the interrupt window.
    VbiosMessage makeIfRequest() const;

    // The machine's emulated CPU is known (its start delegate ran).
    bool started() const { return cpu_ != nullptr; }
    u32 stackTop() const { return stackTop_; }
    u32 levelCount() const { return levelCount_; }
    V86LevelState levelState() const { return levels_[levelIndex()].state; }
    const VbiosMessage& lastReply() const { return reply_; }

private:
    // A level's registers and frame are those of the call it interrupted:
    // they come back when the nested call ends.
    struct Level {
        V86SavedRegs regs;
        VbiosRegFrame* frame;
        V86LevelState state;
    };
    static u8 ifChanged(EmuCpu* cpu, void* self, void* record);
    u32 levelIndex() const { return levelCount_ == 0 ? 0 : levelCount_ - 1; }
    void saveRegs(Level* level);
    void restoreRegs(const Level* level);
    void loadFrame(VbiosRegFrame* frame);
    void placeTrap();
    void deliverVector(u32 vector);
    void setIf(bool on);
    void closeLevel();

    V86PortsHost* host_;
    VmIoBus* bus_;
    EmuCpu* cpu_ = nullptr;
    u32 stackBase_;
    u32 stackTop_;
    VbiosRegFrame* callFrame_ = nullptr;
    VbiosMessage* message_ = nullptr;
    VbiosMessage reply_{};
    Level levels_[kV86MaxLevels] = {};
    u32 levelCount_ = 0;
    u8 callerIrqPending_ = 0;
    u8 stackReady_ = 0;
    u8 restorePending_ = 0;  // a nested call ended: the outer one's registers come back
};

// What the core does for the BIOS-call machine it carries.
class V86MachineCore {
public:
    virtual ~V86MachineCore() = default;
    // The machine's context exists on this core.
    virtual bool machinePresent() = 0;
    // The machine's context runs next on this core, the caller waiting;
    // false when the core refuses.
    virtual bool runMachine() = 0;
};

// The BIOS-call machine as the virtual BIOS of a guest on the same core
// sees it: a forwarded frame is loaded into the machine and its interrupt
// started, then the core switches to the machine, which runs the real
// firmware onto its return trap (completeOnTrap hands the result back).
// The bounce buffer lies in the machine's own low memory and is reached
// only through its memory view, inside the buffer's bounds.
class V86CallMachine : public VbiosCallMachine {
public:
    V86CallMachine(V86Ports* ports, V86MachineCore* core, const GuestMemory* memory, u32 bounceLinear, u32 bounceSize);
    bool present() override;
    bool resume(VbiosMessage* message) override;
    u32 bounceLinear() override { return bounceLinear_; }
    u32 bounceSize() override { return bounceSize_; }
    u32 bounceRead(u32 offset, void* buffer, u32 size) override;
    u32 bounceWrite(u32 offset, const void* buffer, u32 size) override;

private:
    bool inBounce(u32 offset, u32 size) const;

    V86Ports* ports_;
    V86MachineCore* core_;
    const GuestMemory* memory_;
    u32 bounceLinear_;
    u32 bounceSize_;
};
