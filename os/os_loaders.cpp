// Registration of the guest-type loaders.
#include "os/os_loaders.h"

#include "os/loaders/bios_boot.h"
#include "os/loaders/efi.h"
#include "os/loaders/linux.h"
#include "os/loaders/multiboot.h"
#include "os/loaders/os9.h"
#include "os/loaders/qnx.h"
#include "os/loaders/rtos32.h"
#include "os/loaders/tkernel.h"
#include "os/loaders/vxworks.h"
#include "os/loaders/vxworks_mb.h"
#include "os/loaders/wince.h"

bool osRegisterLoaders() {
    bool ok = true;
    ok = ldrBiosBootRegister() && ok;
    ok = ldrLinuxRegister() && ok;
    ok = ldrMultibootRegister() && ok;
    ok = ldrVxWorksRegister() && ok;
    ok = ldrVxWorksMbRegister() && ok;
    ok = ldrQnxRegister() && ok;
    ok = ldrRtos32Register() && ok;
    ok = ldrOs9Register() && ok;
    ok = ldrTKernelRegister() && ok;
    ok = ldrWinCeRegister() && ok;
    ok = ldrEfiRegister() && ok;
    return ok;
}
