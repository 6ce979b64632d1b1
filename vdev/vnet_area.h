// The virtual network: an Ethernet switch inside one shared area. Every OS
// may open a port with a MAC address and a receive ring; a frame sent to a
// port's MAC, to a multicast or to the broadcast address is copied into the
// receive rings of the matching ports, whose owners get an IPI.
//
// Guests see and may write the whole area. The hypervisor therefore keeps
// the geometry (ports, ring size, slot size), each port's owner, its
// notification vector and target CPU in private state taken when the area
// was built or the port opened, computes every slot offset from that state,
// clamps every length read back to the slot and bounds every wait on a
// guest-writable word.
#pragma once

#include <stddef.h>

#include "kernel/shared_area.h"
#include "kernel/types.h"

constexpr u32 kVnetSignatureRoom = 80;
constexpr const char* kVnetSignature = "Velmarisundokraft GmbH";
constexpr u32 kVnetSignatureLength = 22;

constexpr u32 kVnetDefaultPackage = 1536;
constexpr u32 kVnetDefaultRing = 256;
constexpr u32 kVnetDefaultOui = 0xAAAAAA;
constexpr u32 kVnetMaxPorts = 128;

constexpr u16 kVnetStateOpen = 128;  // + the owner's local APIC id
constexpr u16 kVnetStateBlocked = 255;
constexpr u8 kVnetFilterUnicast = 1u << 0;
constexpr u8 kVnetFilterMulticast = 1u << 1;
constexpr u16 kVnetNotifyEnabled = 1u << 0;
constexpr u16 kVnetNotifyPending = 1u << 1;
constexpr u8 kVnetSlotFull = 1u << 1;
constexpr u32 kVnetSenderFree = 0xFFFFFFFFu;
constexpr u32 kVnetSenderBudget = 10000;
constexpr u32 kVnetBlockPolls = 10000;
constexpr u32 kVnetRingLockTries = 10000000;
// Notification vectors: the guest range below the last vector.
constexpr u8 kVnetVectorLow = kSaVectorLow;
constexpr u8 kVnetVectorHigh = 254;
constexpr u32 kErrVnetSize = 28;

struct __attribute__((packed)) VnetHeader {
    char signature[kVnetSignatureRoom];
    u16 portCount;
    u16 ringSize;
    u16 maxPackage;
    u8 baseMac[6];
    u32 macTable;
    u32 zero96;
    u16 openCount;
    u8 reserved102[6];
    u32 portRecords;
    u32 zero112;
    u32 blockFlag;
    u32 blockGiveUps;
};
static_assert(sizeof(VnetHeader) == 124, "the area header is 124 bytes");
static_assert(offsetof(VnetHeader, portCount) == 80 && offsetof(VnetHeader, baseMac) == 86 &&
                  offsetof(VnetHeader, macTable) == 92 && offsetof(VnetHeader, openCount) == 100 &&
                  offsetof(VnetHeader, portRecords) == 108 && offsetof(VnetHeader, blockFlag) == 116 &&
                  offsetof(VnetHeader, blockGiveUps) == 120,
              "area header offsets");

struct __attribute__((packed)) VnetPortRecord {
    u16 state;
    u8 reserved2[6];
    u64 parameter;
    u8 filter;
    u32 slotOffset;
    u32 zero21;
    u32 lengthOffset;
    u32 zero29;
    u32 readIndex;
    u32 writeIndex;
    u32 filled;
    u32 flagsOffset;
    u32 zero49;
    u32 receiverIdle;
    u32 senderLock;
    u32 senderTakeovers;
    u8 vector;
    u16 notify;
    u32 writeLock;
    u32 writeTimeouts;
    u32 readLock;
    u32 readTimeouts;
};
static_assert(sizeof(VnetPortRecord) == 84, "a port record is 84 bytes");
static_assert(offsetof(VnetPortRecord, filter) == 16 && offsetof(VnetPortRecord, slotOffset) == 17 &&
                  offsetof(VnetPortRecord, lengthOffset) == 25 && offsetof(VnetPortRecord, readIndex) == 33 &&
                  offsetof(VnetPortRecord, writeIndex) == 37 && offsetof(VnetPortRecord, filled) == 41 &&
                  offsetof(VnetPortRecord, flagsOffset) == 45 && offsetof(VnetPortRecord, receiverIdle) == 53 &&
                  offsetof(VnetPortRecord, senderLock) == 57 && offsetof(VnetPortRecord, senderTakeovers) == 61 &&
                  offsetof(VnetPortRecord, vector) == 65 && offsetof(VnetPortRecord, notify) == 66 &&
                  offsetof(VnetPortRecord, writeLock) == 68 && offsetof(VnetPortRecord, writeTimeouts) == 72 &&
                  offsetof(VnetPortRecord, readLock) == 76 && offsetof(VnetPortRecord, readTimeouts) == 80,
              "port record offsets");

// /VNET as read at start-up.
struct VnetConfig {
    u32 maxPackage = kVnetDefaultPackage;  // P
    u32 ringSize = kVnetDefaultRing;       // R
    u32 macOui = kVnetDefaultOui;
    u32 macNumber = 0;
    u32 macAuto = 0;  // MAC_number_auto when present
    u8 macAutoPresent = 0;
    u32 portCount = 0;  // n: the configured OSes
};

// What the area needs of the machine.
struct VnetEnv {
    u32 (*sendIpi)(u32 apicId, u8 vector);
    // MAC-auto entry k: false when there is none.
    bool (*macAuto)(u32* oui, u32* number, u32 k);
};

// 124 + 90n + nPR + 3nR bytes, rounded up to 4096; error 28 for an empty or
// overflowing area.
u32 vnetAreaSizeFor(const VnetConfig& config, u32* size);
// /VNET and the number of configured OSes, then the size above.
void vnetReadConfig(VnetConfig* config);
u32 vnetAreaSize(u32* size);

// Writes the header and every port record into area and takes the private
// geometry; 0 or error 28 (also for an area smaller than the layout).
u32 vnetInit(const SharedArea& area, const VnetConfig& config, const VnetEnv& env);
// Forgets the area (host tests, and a failed initialisation).
void vnetReset();
bool vnetAttached();

// Port operations; results as the guests' drivers know them.
// ownerApic is the CPU notifications go to, cpus (a 256-bit set of local
// APIC ids) the owner OS's CPUs that later targets must lie in.
s32 vnetOpenPort(u32 ownerApic, u8 osNumber, const u8 cpus[32]);
s32 vnetClosePort(u32 port);
void vnetClosePortsOfOs(u32 ownerApic);
s32 vnetResetPortRing(u32 port);
s32 vnetSetPortMac(u32 port, const u8 mac[6]);
// 1 when not open or the CPU is not one of the owner's.
s32 vnetSetPortState(u32 port, u32 apicId);
s32 vnetSetPortVector(u32 port, u32 vector);
u8 vnetGetPortVector(u32 port);
s32 vnetEnablePortIrq(u32 port);
void vnetDisablePortIrq(u32 port);
s32 vnetAckPort(u32 port);
bool vnetIsPortPending(u32 port);
bool vnetIsPortIrqDisabled(u32 port);
u8 vnetGetPortFilter(u32 port);
void vnetSetPortFilter(u32 port, u8 filter);
// False when the port is not open.
bool vnetGetPortMac(u32 port, u8 mac[6]);
s32 vnetGetPortRxCount(u32 port);
// The offset of the port's first receive slot, 0 for no port.
u32 vnetGetPortRxBase(u32 port);
s32 vnetFindPortByMac(const u8 mac[6]);
u32 vnetGetOpenCount();
u32 vnetGetPortCount();
u32 vnetGetRxRingSize();
u32 vnetGetMaxPackageSize();

// Sends length bytes of frame from source: 0/1 unicast delivered/not, 2/3
// broadcast, 4/5 multicast, -1 a receiver's ring was full, -2/-4 a wait gave
// up. A frame longer than a slot is dropped (-1).
s32 vnetTransmit(u32 source, const u8* frame, u32 length);
// The port's next frame into buffer (room bytes), its length in *length
// (cut to room): 0, -1 nothing, -2/-4 a wait gave up.
s32 vnetReceive(u32 port, u8* buffer, u32 room, u16* length);

// Blocking the whole area for a reconfiguration: 0, -1 the block flag did
// not clear, -2 a receiver stayed busy.
s32 vnetLockAll();
void vnetUnlockAll();
