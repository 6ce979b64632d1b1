/*
 * Sets up machine-check reporting in two stages and logs errors when the exception arrives.
 * mcaInit decides once, from the configuration and the processor, and registers the handler; its
 * result is the shared enabled flag. mcaInitCpu must come afterwards on each CPU, since it does
 * nothing until that flag is set. On an exception, mcaHandler has the banks of its own CPU dumped
 * and then stops that CPU.
 */
#include "cpu/mce.h"

#include "config/registry.h"
#include "cpu/cpu_ident.h"
#include "kernel/cpu.h"
#include "kernel/hw.h"
#include "kernel/log.h"
#include "kernel/stop.h"

namespace {

u8 enabled;

// Bank 4's status register, for example, is 0x400 + 4 * 4 + 1 = 0x411.
u32 bankMsr(u32 bank, u32 which) { return kMsrMc0Ctl + kMcBankStride * bank + which; }

// The preset 0 makes a read that delivers nothing look like no banks, no valid error or no control
// register.
u64 readMsr(u32 msr) {
    u64 value = 0;
    hwRdmsrSafe(msr, &value);
    return value;
}

// A reported count of 40 is cut to 32, which keeps the last access at 0x400 + 4 * 31 + 3 = 0x47F.
u32 bankCount(u64 cap) {
    u32 n = static_cast<u32>(cap & kMcgCapBankCountMask);
    return n < kMcaBankLimit ? n : kMcaBankLimit;
}

}  // namespace

void mcaInit() {
    u32 configured = 0;
    regReadDword("/SYSTEM", "machine_check_architecture", &configured);
    if (configured == 0) return;
    if (cpuGetVendor() != kCpuVendorAmd) {
        logPrintNoScreen("MCA is not supported for this platform\n");
        return;
    }
    if (!cpuHasMce() || !cpuHasMca()) return;
    // The chains are shared by all CPUs: one record for any CPU covers them.
    // Without the handler the banks stay unarmed: a machine check would have
    // no one to report it.
    intHandlerRecord record = {mcaHandler, 0, 0, kIntFilterAny, kIntFilterAny, nullptr};
    if (intAddHandler(kIntVectorMachineCheck, &record) != 0) return;
    enabled = 1;
    logPrintNoScreen("MCA enabled\n");
}

bool mcaIsEnabled() { return enabled != 0; }

void mcaInitCpu() {
    if (enabled == 0) return;
    u64 cap = readMsr(kMsrMcgCap);
    if ((cap & kMcgCapCtlPresent) != 0) hwWrmsrSafe(kMsrMcgCtl, ~0ull);
    bool amdBank4 = cpuGetVendor() == kCpuVendorAmd && cpuGetFamily() > kMcaAmdBank4FamilyAbove;
    for (u32 i = 0; i < bankCount(cap); ++i) {
        hwWrmsrSafe(bankMsr(i, 0), amdBank4 && i == kMcaAmdBank4 ? kMcaAmdBank4Ctl : ~0ull);
        // Old status is cleared before machine checks are switched on below, so a later dump does
        // not report leftovers as new errors.
        hwWrmsrSafe(bankMsr(i, kMcBankStatus), 0);
    }
    cpuSetMceEnable(true);
}

u32 mcaDumpBanks() {
    // Outside a machine check in progress the banks are left untouched.
    if ((readMsr(kMsrMcgStatus) & kMcgStatusInProgress) == 0) return 0;
    u64 cap = readMsr(kMsrMcgCap);
    bool ctlPresent = (cap & kMcgCapCtlPresent) != 0;
    u64 savedCtl = 0;
    if (ctlPresent) {
        // The global control is saved and set to 0 while the banks are read, then restored at the
        // end.
        savedCtl = readMsr(kMsrMcgCtl);
        hwWrmsrSafe(kMsrMcgCtl, 0);
    }
    u32 logged = 0;
    for (u32 i = 0; i < bankCount(cap); ++i) {
        u64 status = readMsr(bankMsr(i, kMcBankStatus));
        if ((status & kMcStatusValid) == 0) continue;
        bool hasAddr = (status & kMcStatusAddrValid) != 0;
        bool hasMisc = (status & kMcStatusMiscValid) != 0;
        u64 addr = hasAddr ? readMsr(bankMsr(i, kMcBankAddr)) : 0;
        u64 misc = hasMisc ? readMsr(bankMsr(i, kMcBankMisc)) : 0;
        u64 tsc = hwRdtsc();
        u32 apicId = cpuGetApicId();
        // Clears the bank only after status, address and misc have been copied; the log lines
        // below use the copies.
        hwWrmsrSafe(bankMsr(i, kMcBankStatus), 0);
        logPrint(3, "Machine Check Error Bank %u\n", i);
        logPrint(3, "  Status 0x%016llX\n", static_cast<unsigned long long>(status));
        logPrint(3, "  APIC ID %u\n", apicId);
        logPrint(3, "  TSC 0x%016llX\n", static_cast<unsigned long long>(tsc));
        logPrint(3, "  Error Code 0x%04X\n", static_cast<u32>(status & kMcStatusErrorCodeMask));
        if (hasAddr) logPrint(3, "  Address 0x%016llX\n", static_cast<unsigned long long>(addr));
        if (hasMisc) logPrint(3, "  Misc 0x%016llX\n", static_cast<unsigned long long>(misc));
        ++logged;
    }
    if (ctlPresent) {
        hwWrmsrSafe(kMsrMcgStatus, 0);
        hwWrmsrSafe(kMsrMcgCtl, savedCtl);
    }
    return logged;
}

HandlerResult mcaHandler(InterruptFrame*, u32) {
    mcaDumpBanks();
    // Does not return, hence no HandlerResult.
    sysStopCpu();
}

void mcaReset() { enabled = 0; }
