/*
 * The ACPI kit's environment for the hypervisor: a 32-bit, single-threaded
 * host with no C library of its own in the kernel (the klib functions stand
 * behind the standard names) and the system's C library in host tests.
 * Included by the kit's platform selection in place of a host OS's header.
 */
#ifndef QV_ACPICA_ENV_H
#define QV_ACPICA_ENV_H

#define ACPI_MACHINE_WIDTH 32
#define COMPILER_DEPENDENT_INT64 long long
#define COMPILER_DEPENDENT_UINT64 unsigned long long
/* 64-bit division and shifts come from the compiler (libgcc). */
#define ACPI_USE_NATIVE_DIVIDE
#define ACPI_USE_NATIVE_MATH64

#define ACPI_USE_SYSTEM_CLIBRARY
#define ACPI_USE_DO_WHILE_0
/* The kit's own object caches over acpi_os_allocate. */
#define ACPI_USE_LOCAL_CACHE
/* Kit messages go to acpi_os_printf, which drops them: leave them out. */
#define ACPI_NO_ERROR_MESSAGES
#define ACPI_PCI_CONFIGURED
#define ACPI_IGNORE_PACKAGE_RESOLUTION_ERRORS

/* One CPU calls the kit at a time; locks are dummies. */
#define acpi_cpu_flags unsigned long
#define acpi_spinlock void*
#define acpi_raw_spinlock void*
#define acpi_uintptr_t unsigned long
#define ACPI_TO_INTEGER(p) ((acpi_uintptr_t)(p))
#define ACPI_OFFSET(d, f) __builtin_offsetof(d, f)
#define ACPI_FLUSH_CPU_CACHE()
/* The kit's prototypes carry an address-space annotation of its host. */
#define __iomem

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#define ACPI_USE_SYSTEM_INTTYPES
typedef uint8_t u8;
typedef int8_t s8;
typedef uint16_t u16;
typedef int16_t s16;
typedef uint32_t u32;
typedef int32_t s32;
typedef uint64_t u64;
typedef int64_t s64;

#if defined(QV_HOSTED)
#define ACPI_USE_STANDARD_HEADERS
#else
/* The kernel's C library (kernel/klib): the names the kit calls. */
#ifdef __cplusplus
extern "C" {
#endif
void* memcpy(void* dst, const void* src, size_t n);
void* memmove(void* dst, const void* src, size_t n);
void* memset(void* dst, int c, size_t n);
int memcmp(const void* a, const void* b, size_t n);
size_t strlen(const char* s);
int strcmp(const char* a, const char* b);
int strncmp(const char* a, const char* b, size_t n);
char* strcpy(char* dst, const char* src);
char* strncpy(char* dst, const char* src, size_t n);
char* strcat(char* dst, const char* src);
char* strchr(const char* s, int c);
char* strstr(const char* haystack, const char* needle);
unsigned long strtoul(const char* s, char** end, int base);
int vsnprintf(char* buf, size_t size, const char* fmt, va_list ap);
int snprintf(char* buf, size_t size, const char* fmt, ...);
int toupper(int c);
int tolower(int c);
int isdigit(int c);
int isxdigit(int c);
int isspace(int c);
int isprint(int c);
int isalpha(int c);
#ifdef __cplusplus
}
#endif
#endif

#endif /* QV_ACPICA_ENV_H */
