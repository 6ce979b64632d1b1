// Registration of the guest-type loaders.
#include "os/os_loaders.h"

#include "os/ldr_multiboot.h"
#include "os/ldr_vxworks.h"
#include "os/ldr_vxworks_mb.h"

bool osRegisterLoaders() {
    bool ok = true;
    ok = ldrMultibootRegister() && ok;
    ok = ldrVxWorksRegister() && ok;
    ok = ldrVxWorksMbRegister() && ok;
    return ok;
}
