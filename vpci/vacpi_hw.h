// The fixed-hardware blocks a built guest FADT names, for the handlers that
// trap them (vdev/vacpi_fixed.h): the VM installs those right after the
// build, on the same CPU.
#pragma once

#include "vdev/vacpi_fixed.h"
#include "vpci/vacpi_builder.h"

void vacpiFixedPortsOf(const VacpiBuilder* builder, VacpiFixedPorts* ports);
