/* The kit selects its host header by the compiler's target OS; the
 * hypervisor's build puts this file first on the include path so that the
 * selection lands on our environment. */
#include "../../acqv.h"
