// The Multiboot entry's way into the hypervisor, shared by the hypervisor
// image and the kernel test images.
#include "start/boot_main.h"

#include "config/bootinfo.h"
#include "cpu/pic.h"

void bootMain(u32 magic, u32 information) {
    bootInfoRecord(magic, information);
    picMaskAll();
    bootContinue();
}
