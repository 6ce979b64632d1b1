// The loaders of every guest type this build carries, registered with the
// image probes before the OS set-up offers them the runtimes.
#pragma once

// False when a loader could not take its probe slot.
bool osRegisterLoaders();
