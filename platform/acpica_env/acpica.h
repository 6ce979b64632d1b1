// The ACPI kit's public interface for our C++ code: its headers carry no
// linkage of their own.
#pragma once

extern "C" {
#include <acpi/acpi.h>
}
