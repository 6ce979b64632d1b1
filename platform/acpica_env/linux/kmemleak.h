/* One file of the kit tells its host's leak checker about a cached object;
 * the hypervisor has no such checker. */
#define kmemleak_not_leak(object) ((void)(object))
