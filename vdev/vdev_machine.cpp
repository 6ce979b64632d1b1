/*
 * Finds and appends entries in the table of guest CPUs, with linear searches over its filled part,
 * and passes a stop request on to the machine's hook.
 */
#include "vdev/vdev_machine.h"

VdevCpu* vdevCpuOfHost(VdevMachine* machine, u8 hostCpu) {
    for (u32 i = 0; i < machine->cpuCount; ++i) {
        if (machine->cpus[i].hostCpu == hostCpu) return &machine->cpus[i];
    }
    return nullptr;
}

VdevCpu* vdevCpuOfApicId(VdevMachine* machine, u8 apicId) {
    for (u32 i = 0; i < machine->cpuCount; ++i) {
        if (machine->cpus[i].apicId == apicId) return &machine->cpus[i];
    }
    return nullptr;
}

// Duplicates are not checked: a lookup returns the entry that was added first.
VdevCpu* vdevAddCpu(VdevMachine* machine, u8 hostCpu, u8 apicId) {
    if (machine->cpuCount >= kVdevMaxCpus) return nullptr;
    VdevCpu* cpu = &machine->cpus[machine->cpuCount++];
    cpu->hostCpu = hostCpu;
    cpu->apicId = apicId;
    return cpu;
}

void vdevStopOs(VdevMachine* machine) {
    if (machine->hooks.stopOs != nullptr) machine->hooks.stopOs(machine);
}
