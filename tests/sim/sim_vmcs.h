// The host form of the VMX instruction layer: a VMCS held in a map, whose
// entries record what the monitor writes and return what a test sets as the
// CPU's exit state. vmxSelectVmcsAccess hands out one of these.
#pragma once

#include <functional>
#include <map>

#include "vmm/vmx_access.h"

class SimVmcs final : public VmcsAccess {
public:
    std::map<u32, u64> fields;
    u32 launches = 0;
    u32 resumes = 0;
    u32 inveptCount = 0;
    bool on = false;
    // What each entry answers: 0 (an exit) unless a test says otherwise.
    u32 entryResult = 0;
    // Called at every entry, as the guest would start running.
    std::function<void()> onEntry;

    u64 get(u32 field) const {
        auto it = fields.find(field);
        return it != fields.end() ? it->second : 0;
    }
    bool vmxOn(u32, u32) override { return on = true; }
    void vmxOff() override { on = false; }
    u64 read(u32 field) override { return get(field); }
    u64 read64(u32 field) override { return get(field); }
    void write(u32 field, u32 low, u32 high) override { fields[field] = (static_cast<u64>(high) << 32) | low; }
    void write64(u32 field, u32 low, u32 high) override { write(field, low, high); }
    bool clear(u32, u32) override { return true; }
    u32 launch(GuestRegs*) override {
        ++launches;
        if (onEntry) onEntry();
        return entryResult;
    }
    u32 resume(GuestRegs*) override {
        ++resumes;
        if (onEntry) onEntry();
        return entryResult;
    }
    bool load(u32, u32) override { return true; }
    bool store() override { return true; }
    bool invept(u32, u32, u32) override {
        ++inveptCount;
        return true;
    }
    bool invvpid(u32, u16, u32, u32) override { return true; }
};
