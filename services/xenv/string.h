/* The string functions TinyXML uses, from the kernel's klib. */
#ifndef QV_XENV_STRING_H
#define QV_XENV_STRING_H

#include <stddef.h>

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
/* The result drops the const of s, as C has it, so a caller holding constant text must not write
   through it; null means c was not found. */
char* strchr(const char* s, int c);
#ifdef __cplusplus
}
#endif

#endif
