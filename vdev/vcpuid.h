// The CPUID a virtualized OS sees: a processor of the host's vendor with the
// features the hypervisor cannot give a guest hidden, a few always reported,
// and the bits that follow the guest's own state (APIC enable, CR4.OSXSAVE,
// 64-bit mode) filled at each execution. AMD hosts get VcpuidAmd; Intel and
// Centaur hosts get VcpuidIntel.
//
// Every choice is made at construction from a copy of the host's leaves and
// the OS's settings; execute only reads the model, so any CPU of the VM may
// run it. The few leaves that depend on the guest's subleaf are executed on
// the host at the time of the guest's CPUID.
#pragma once

#include "cpu/cpu_ident.h"
#include "emu/emu_cpu.h"
#include "kernel/kit/kit_object.h"
#include "kernel/types.h"

struct OsModeRecord;

// ---- Leaves and bits -------------------------------------------------------------------

constexpr u32 kVcpuidExtBase = 0x80000000u;
constexpr u32 kVcpuidAmdMaxBasic = 0xD;
constexpr u32 kVcpuidAmdMaxExt = 0x8000001Eu;
constexpr u32 kVcpuidIntelMaxBasicOld = 0xD;   // hosts below leaf 0x15
constexpr u32 kVcpuidIntelMaxBasicNew = 0x16;  // hosts from leaf 0x15 on
constexpr u32 kVcpuidIntelTscLeaf = 0x15;
constexpr u32 kVcpuidFixedMaxBasic = 0xB;
constexpr u32 kVcpuidIntelMaxExt = 0x80000008u;
constexpr u32 kVcpuidIntelMaxExtBrand = 0x80000004u;

constexpr u32 kVcpuid1EbxApicIdShift = 24;
constexpr u32 kVcpuid1EdxApic = 1u << 9;
constexpr u32 kVcpuid1EcxOsxsave = 1u << 27;
constexpr u32 kVcpuid1EcxXsave = 1u << 26;
constexpr u32 kVcpuid1EcxAvx = 1u << 28;
constexpr u32 kVcpuid1EdxVme = 1u << 1;
constexpr u32 kVcpuid1EdxPge = 1u << 13;
constexpr u32 kVcpuid1EdxPse36 = 1u << 17;
constexpr u32 kVcpuid1EdxFxsr = 1u << 24;
constexpr u32 kVcpuid7EbxInvpcid = 1u << 10;
constexpr u32 kVcpuidExt1EdxSyscall = 1u << 11;
constexpr u32 kVcpuidExt1EdxApic = 1u << 9;
constexpr u32 kVcpuidExt1EdxFfxsr = 1u << 25;
constexpr u32 kCr4Osxsave = 1u << 18;

// The OS's CPUID_mask value that selects the fixed identity (Intel only).
constexpr u32 kVcpuidFixedIdentityMask = 0x62F;

// ---- Inputs -----------------------------------------------------------------------------

// The host's CPUID as CPU identification recorded it.
struct VcpuidHost {
    u32 vendor;  // kCpuVendor*
    u32 family;
    u32 model;  // with the extended model folded in
    u32 stepping;
    bool longMode;
    bool xd;
    CpuLeaf basic[kCpuStandardLeafCount];
    CpuLeaf ext[kCpuExtendedLeafCount];
};

// The OS's settings that steer the model.
struct VcpuidSettings {
    bool passThrough;    // CPUID_mode
    bool realCpuName;    // real_CPU_name
    bool fixedIdentity;  // CPUID_mask 0x62F (honoured on Intel only)
    bool nestedVt;       // nested_VT
    bool usePae;         // use_PAE
    bool virtualMmu;     // virtual_MMU
};

// The guest CPU's local APIC as CPUID reports it.
struct VcpuidApicState {
    u8 apicId;
    bool enabled;  // IA32_APIC_BASE enable bit
};

// What the model reads from modules built apart from it: the guest CPU's
// virtual local APIC. Filled in start/wiring.cpp; without an entry the guest
// shows APIC id 0 with the APIC enabled, its reset state.
struct VcpuidHooks {
    void (*guestApic)(EmuCpu* cpu, VcpuidApicState* out);
};
void vcpuidSetHooks(const VcpuidHooks* hooks);

// The calling CPU's recorded leaves and facts.
void vcpuidHostFromCpu(VcpuidHost* host);
// The settings from the OS's mode record.
void vcpuidSettingsFromMode(const OsModeRecord* mode, VcpuidSettings* settings);

// ---- The models ------------------------------------------------------------------------------

struct VcpuidRegs {
    u32 eax, ebx, ecx, edx;
};

class VcpuidModel : public KitObject {
public:
    ~VcpuidModel() override = default;
    // Answers the CPUID of EAX/ECX in the emulated CPU's registers.
    void execute(EmuCpu* cpu);
    // The answer for one leaf and subleaf, given the guest's state.
    virtual void answer(u32 leaf, u32 subleaf, const VcpuidApicState& apic, u32 cr4, u32 mode,
                        VcpuidRegs* out) const = 0;
    virtual u32 signature() const = 0;
    virtual u32 leaf1Edx() const = 0;
    virtual bool reportsXd() const = 0;
    virtual bool cr0Allowed(u32 value) const = 0;
    virtual bool cr4Allowed(u32 value) const = 0;

    u8 passThrough = 0;
};

class VcpuidAmd : public VcpuidModel {
public:
    void answer(u32 leaf, u32 subleaf, const VcpuidApicState& apic, u32 cr4, u32 mode, VcpuidRegs* out) const override;
    u32 signature() const override { return leaf1.eax; }
    u32 leaf1Edx() const override { return leaf1.edx; }
    bool reportsXd() const override { return (ext1.edx & kCpuidExt1EdxNoExecute) != 0; }
    bool cr0Allowed(u32) const override { return false; }
    bool cr4Allowed(u32) const override { return false; }

    VcpuidHost host{};
    u8 hostBrand = 0;
    u32 maxBasic = 0;
    u32 maxExt = 0;
    CpuLeaf leaf1{}, leaf7{}, ext1{}, ext8{};
};

class VcpuidIntel : public VcpuidModel {
public:
    void answer(u32 leaf, u32 subleaf, const VcpuidApicState& apic, u32 cr4, u32 mode, VcpuidRegs* out) const override;
    u32 signature() const override { return table[kLeaf1].eax; }
    u32 leaf1Edx() const override { return table[kLeaf1].edx; }
    bool reportsXd() const override { return (table[kExt1].edx & kCpuidExt1EdxNoExecute) != 0; }
    bool cr0Allowed(u32) const override { return true; }
    bool cr4Allowed(u32 value) const override { return (value & ~cr4Mask) == 0; }

    // The guest table: leaf 0, leaf 1, leaf 7, ext leaves 0-4.
    static constexpr u32 kLeaf0 = 0, kLeaf1 = 1, kLeaf7 = 2, kExt0 = 3, kExt1 = 4, kExt2 = 5;
    static constexpr u32 kTableSize = 8;
    CpuLeaf table[kTableSize] = {};
    VcpuidHost host{};
    VcpuidSettings settings{};
    u32 maxBasic = 0;
    u32 maxExt = 0;
    u32 leaf6Eax = 0;  // the DTS, ARAT and PTM bits
    u32 cr4Mask = 0;   // the CR4 bits a guest may set
    u8 fixedIdentity = 0;
};

// Constructors: every choice is made here. settings.fixedIdentity counts on
// Intel and Centaur hosts only.
void vcpuidAmdInit(VcpuidAmd* model, const VcpuidHost& host, const VcpuidSettings& settings);
void vcpuidIntelInit(VcpuidIntel* model, const VcpuidHost& host, const VcpuidSettings& settings);
// The model of the host's vendor (AMD, or Intel for Intel and Centaur);
// null for another vendor or when memory runs out.
VcpuidModel* vcpuidCreate(const VcpuidHost& host, const VcpuidSettings& settings);
