// What the layers below the OS records read from an OS's own [/OS/n] section
// of the registry.
#pragma once

#include "kernel/types.h"

// The registry path of section n ("/OS/99" and its zero fit).
constexpr u32 kOsPathSize = 8;

// Whether OS n exists and its /OS/n holds the DWORD `virtual_COM-to-log_port`
// with this port base.
bool osVirtualComToLogPort(u16 portBase, u32 osNumber);
