/* The kit's second host header (inline OS services): the hypervisor has none. */
