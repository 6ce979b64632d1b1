/* Number parsing for TinyXML; the hypervisor has no floating point, so the
   double forms read as 0 (the description uses integer attributes only). */
#ifndef QV_XENV_STDLIB_H
#define QV_XENV_STDLIB_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif
long strtol(const char* s, char** end, int base);
int atoi(const char* s);
double atof(const char* s);
double strtod(const char* s, char** end);
void* malloc(size_t size);
void free(void* pointer);
#ifdef __cplusplus
}
#endif

#endif
