#include "vpci/vacpi_hw.h"

void vacpiFixedPortsOf(const VacpiBuilder* builder, VacpiFixedPorts* ports) {
    ports->acpiEnable = builder->acpiEnableValue;
    ports->acpiDisable = builder->acpiDisableValue;
    ports->smiCmd = builder->smiCmdPort;
    // The builder leaves an unusable event block at no port and length 0.
    ports->pm1Evt = builder->pm1EvtLength != 0 ? builder->pm1EvtPort : kVacpiNoPort;
    ports->pm1EvtLength = builder->pm1EvtLength;
    ports->pm1Cnt = builder->pm1CntPort;
    ports->pmTmr = builder->pmTmrPort;
    ports->pmTmrLength = builder->pmTmrLength;
    ports->gpe0 = builder->gpe0Port;
}
