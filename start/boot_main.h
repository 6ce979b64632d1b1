// Where the Multiboot entry continues once it has recorded the loader's
// registers: the start-up sequence in the hypervisor image, a test driver in
// kernel test images.
#pragma once

[[noreturn]] void bootContinue();
