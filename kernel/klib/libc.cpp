// The standard names of formatted printing, number parsing and allocation in
// the kernel, and the few runtime hooks the compiler expects of a freestanding
// C++ program. Host builds take all of these from the system.
#include "kernel/heap.h"
#include "kernel/klib/klib.h"

extern "C" {

int vsnprintf(char* buf, size_t size, const char* fmt, va_list ap) { return klibVsnprintf(buf, size, fmt, ap); }

int snprintf(char* buf, size_t size, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = klibVsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

int sprintf(char* buf, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = klibVsnprintf(buf, 0x7FFFFFFF, fmt, ap);
    va_end(ap);
    return n;
}

unsigned long long strtoull(const char* s, char** end, int base) { return klibStrtoull(s, end, base); }
unsigned long strtoul(const char* s, char** end, int base) {
    unsigned long long v = klibStrtoull(s, end, base);
    return v > 0xFFFFFFFFull ? 0xFFFFFFFFul : static_cast<unsigned long>(v);
}
long strtol(const char* s, char** end, int base) { return static_cast<long>(klibStrtoull(s, end, base)); }

void* malloc(size_t size) { return heapMalloc(size); }
void* calloc(size_t count, size_t size) { return heapCallocLocked(count, size); }
void* realloc(void* pointer, size_t size) { return heapReallocLocked(pointer, size); }
void free(void* pointer) { heapFreeLocked(pointer); }

// Pure virtual calls and static destructors never happen in the hypervisor.
void __cxa_pure_virtual() {
    for (;;) asm volatile("cli; hlt");
}
int __cxa_atexit(void (*)(void*), void*, void*) { return 0; }
void* __dso_handle = nullptr;

}  // extern "C"

void* operator new(size_t size) { return heapMalloc(size); }
void* operator new[](size_t size) { return heapMalloc(size); }
void operator delete(void* pointer) noexcept { heapFreeLocked(pointer); }
void operator delete[](void* pointer) noexcept { heapFreeLocked(pointer); }
void operator delete(void* pointer, size_t) noexcept { heapFreeLocked(pointer); }
void operator delete[](void* pointer, size_t) noexcept { heapFreeLocked(pointer); }
