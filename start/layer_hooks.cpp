/*
 * Two constant tables give the boot options a FAT short-name check and the hardware windows the
 * pager's query, map and unmap routines.
 */
#include "start/layer_hooks.h"

#include "kernel/cmdline.h"
#include "kernel/hw.h"
#include "memory/paging.h"
#include "storage/fat_name.h"

namespace {

const BootOptionHooks kBootOptionHooks = {fatCheckShortName};
const HwWindowHooks kWindowHooks = {memPagingActive, memMapPhys, memUnmap};

}  // namespace

void sysInstallLayerHooks() {
    bootSetOptionHooks(&kBootOptionHooks);
    hwSetWindowHooks(&kWindowHooks);
}
