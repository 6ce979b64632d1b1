// The base of the guest's interrupt controllers (the 8259 pair and each I/O
// APIC): the inputs they cover, the acknowledge cycle, and the subscribers
// of their output, called with (delivery mode, vector) on the CPU that
// subscribed them.
#pragma once

#include "kernel/kit/delegate.h"
#include "kernel/types.h"

class VdevMachine;

class VirqOutputList : public DelegateListOf<u32, u32> {
public:
    // Whether the calling CPU is inside a walk of this list (a nested fire
    // would wait on the lock it holds).
    bool walkedByCaller() const { return walkedBy(currentCpu()); }
};

constexpr u32 kVirqDeliveryFixed = 0;
constexpr u32 kVirqDeliveryLowest = 1;
constexpr u32 kVirqDeliverySmi = 2;
constexpr u32 kVirqDeliveryNmi = 4;
constexpr u32 kVirqDeliveryInit = 5;
constexpr u32 kVirqDeliveryStartup = 6;
constexpr u32 kVirqDeliveryExtInt = 7;

class VirqController {
public:
    virtual ~VirqController() = default;
    // A vector, 0 when there is nothing to deliver.
    virtual u8 acknowledge() = 0;
    virtual u32 firstInput() const = 0;
    virtual u32 lastInput() const = 0;

    VirqOutputList output;
    VdevMachine* machine = nullptr;
};
