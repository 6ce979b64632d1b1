// The kernel's small C library: memory and string functions, formatted
// printing, number parsing and the allocation entry points. In the kernel
// these are our own implementations (kernel/klib/*.cpp, kernel/heap.cpp); host
// builds take the system's C library for the standard names and test our
// engines under their own names (klibVsnprintf, klibStrtoull).
#pragma once

#include <stdarg.h>

#include "kernel/types.h"

#if defined(QV_HOSTED)
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#else
extern "C" {
void* memcpy(void* dst, const void* src, size_t n);
void* memmove(void* dst, const void* src, size_t n);
void* memset(void* dst, int c, size_t n);
int memcmp(const void* a, const void* b, size_t n);
size_t strlen(const char* s);
size_t strnlen(const char* s, size_t max);
int strcmp(const char* a, const char* b);
int strncmp(const char* a, const char* b, size_t n);
int strcasecmp(const char* a, const char* b);
int strncasecmp(const char* a, const char* b, size_t n);
char* strcpy(char* dst, const char* src);
char* strncpy(char* dst, const char* src, size_t n);
char* strcat(char* dst, const char* src);
char* strchr(const char* s, int c);
char* strrchr(const char* s, int c);
char* strstr(const char* haystack, const char* needle);
int vsnprintf(char* buf, size_t size, const char* fmt, va_list ap);
int snprintf(char* buf, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int sprintf(char* buf, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
unsigned long strtoul(const char* s, char** end, int base);
long strtol(const char* s, char** end, int base);
unsigned long long strtoull(const char* s, char** end, int base);
int toupper(int c);
int tolower(int c);
int isdigit(int c);
int isxdigit(int c);
int isspace(int c);
int isprint(int c);
int isalpha(int c);
int isalnum(int c);
void* malloc(size_t size);
void* calloc(size_t count, size_t size);
void* realloc(void* pointer, size_t size);
void free(void* pointer);
}
#endif

// Our printf engine: %d %i %u %x %X %o %c %s %p %%, flags '-' '0' '+' ' ' '#',
// width and precision (also '*'), length modifiers hh h l ll z. Returns the
// length the full output would have; the buffer always ends in a zero when
// size > 0. An unknown conversion ends the output (returns -1).
int klibVsnprintf(char* buf, size_t size, const char* fmt, va_list ap);
int klibSnprintf(char* buf, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// Standard conversion: optional blanks and sign, base 0 (prefix decides),
// 8, 10 or 16, stops at the first character that does not fit; saturates at
// the maximum on overflow.
unsigned long long klibStrtoull(const char* s, char** end, int base);
