// The part of start-up an IOMMU kernel test needs, as start-up runs it: the
// ACPI start inside "Init interrupts" detects the unit, the PCI scan gives
// every function its record, and the front end sets up and enables the
// vendor's driver.
#pragma once

#include "cpu/interrupts.h"
#include "cpu/irq_owners.h"
#include "resources/iommu.h"
#include "resources/pci_scan.h"
#include "start/wiring.h"
#include "tests/ktest/ktest.h"

inline void ktestIommuSetUp() {
    ktestStart();
    startRunUpTo("Init interrupts");
    ktestCheck(iommuIsDetected(), "no IOMMU table found at the ACPI start");
    ktestStep(irqCreateOwnerTable(), "irqCreateOwnerTable");
    startInstallHooks();
    ktestStep(pciScanAndAssign(), "pciScanAndAssign");

    ktestStep(iommuInit(), "iommuInit");
    ktestCheck(iommuIsEnabled(), "the IOMMU stayed off");
    ktestStep(iommuApplyQuirks(), "iommuApplyQuirks");
    ktestStep(iommuEnable(), "iommuEnable");
    logPrint(kKtestLogLevel, "KTEST %u device records\n", iommuRecordCount());
}
