// Whether a PC BIOS may be used: the loader's kind and the /SYSTEM PC_BIOS
// key decide it once, before the memory map is built; everything that would
// call into the BIOS asks here first.
#pragma once

void biosInitPresence();
bool biosIsPresent();
// Host tests set the presence directly.
void biosSetPresent(bool present);
