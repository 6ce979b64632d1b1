// Registration of the guest-type loaders.
#include "os/os_loaders.h"

#include "os/ldr_multiboot.h"

bool osRegisterLoaders() {
    bool ok = true;
    ok = ldrMultibootRegister() && ok;
    return ok;
}
