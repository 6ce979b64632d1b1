// The virtual network function (device 0x564F): one port of the virtual
// network for a virtualized guest's driver. The whole interface lies in
// configuration dwords 0x40-0x90: the guest names a transmit and a receive
// area in its RAM, sends, receives, sets its MAC and picks the CPU that is
// notified. A frame for the port arrives as an IPI on vector 54, which
// raises the function's INTx.
#pragma once

#include "kernel/types.h"
#include "memory/guest_memory.h"
#include "vpci/vpci_emu_function.h"

constexpr u16 kVnetPciDevice = 0x564F;
constexpr u8 kVnetPciVector = 54;
constexpr u32 kVnetTxAreaSize = 1544;  // u32 length, then the frame
constexpr u32 kVnetRxAreaSize = 1540;  // u32 status, u16 length, then the frame
constexpr u32 kVnetRxFrameAt = 8;
constexpr u32 kVnetTxFrameAt = 4;
constexpr u32 kVnetTxLimit = 1536;
constexpr u16 kVnetNoPort = 0xFFFF;
constexpr u32 kErrVnetPci = 22;
constexpr s32 kVnetTxNoArea = -6;
constexpr s32 kVnetTxTooLong = -7;

// Configuration dwords of the interface.
constexpr u16 kVnetRegVersion = 0x40;
constexpr u16 kVnetRegReset = 0x44;
constexpr u16 kVnetRegTransmit = 0x48;
constexpr u16 kVnetRegStatus = 0x4C;
constexpr u16 kVnetRegRxBase = 0x50;
constexpr u16 kVnetRegReceive = 0x54;
constexpr u16 kVnetRegMacLow = 0x58;
constexpr u16 kVnetRegMacHigh = 0x5C;
constexpr u16 kVnetRegControl = 0x60;
constexpr u16 kVnetRegSlot1 = 0x64;
constexpr u16 kVnetRegSlot2 = 0x68;
constexpr u16 kVnetRegMask = 0x6C;
constexpr u16 kVnetRegTxArea = 0x70;
constexpr u16 kVnetRegRxArea = 0x78;
constexpr u16 kVnetRegLookup = 0x80;
constexpr u16 kVnetRegPortRxBase = 0x84;
constexpr u16 kVnetRegRingSize = 0x88;
constexpr u16 kVnetRegVersion2 = 0x8C;
constexpr u16 kVnetRegNotify = 0x90;

// What the VM knows of its OS.
struct VnetPciFacts {
    u8 osNumber = 0;
    u8 bootApic = 0;
    u8 cpus[256];  // the OS's CPUs' local APIC ids, 0xFF past the count
    u32 cpuCount = 0;
    GuestMemory memory{};  // the OS's RAM: the only place areas may lie
};

class VnetPciFunction : public VpciEmuFunction {
public:
    // Opens a port for the last CPU of the OS; without an area or a port
    // error 22 stops the OS and the function keeps no interface registers.
    VnetPciFunction(VpciOwner* vmOwner, u8 pin, u8 legacy, u8 input, const VnetPciFacts& facts);
    ~VnetPciFunction() override;
    bool interruptPending() override;

    u32 regRead(u16 dword, u16 offset, u32 size);
    void regWrite(u16 dword, u16 offset, u32 size, u32 value);
    // Vector 54 on the notified CPU.
    void onNotify();

    VnetPciFacts os;
    u64 txArea = 0;
    u64 rxArea = 0;
    u8 mac[8] = {};
    u16 port = kVnetNoPort;
    u32 notifyIndex = 0;
    u32 txResult = 0;
    u32 lookup = 0xFFFFFFFFu;
    u32 portIndex = 0;
    u32 mask = 1;
    u8 handlerAdded = 0;

private:
    void fail();
    void reset();
    void transmit();
    void receive();
    u64 setArea(u32 address, u32 size);
    u32 rxStatus();
};

// The VM's start: the port's notification vector. 0, or error 22 with the
// OS stopped.
u32 vnetPciFunctionStart(VnetPciFunction* fn);
