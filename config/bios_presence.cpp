/*
 * Derives the default presence from the loader's kind, lets the PC_BIOS value replace it, and
 * takes the screen out of the log sinks when neither BIOS nor framebuffer console exists.
 */
#include "config/bios_presence.h"

#include "config/bootinfo.h"
#include "config/registry.h"
#include "kernel/log.h"
#include "kernel/screen.h"

namespace {

bool present = false;

}  // namespace

void biosInitPresence() {
    u32 value = bootInfoFromOwnEfiLoader() ? 0 : 1;
    regReadDword("/SYSTEM", "PC_BIOS", &value);
    present = value != 0;
    if (!present && !fbConsoleActive()) {
        u32 flags = 0;
        logGetFlags(&flags);
        u8 next = static_cast<u8>(flags & ~static_cast<u32>(kLogSinkScreen));
        logSetFlags(&next);
    }
}

bool biosIsPresent() { return present; }

void biosSetPresent(bool value) { present = value; }
