// The kernel's service tables: the modules that reach others through a
// table of routines get the kernel's own entries here, once, at the start.
#pragma once

void sysInstallServices();
