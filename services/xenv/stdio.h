/* What TinyXML needs of stdio: formatted printing into memory, a sscanf
   that reads integers, and a file layer that never opens a file (documents
   are printed into memory only). */
#ifndef QV_XENV_STDIO_H
#define QV_XENV_STDIO_H

#include <stdarg.h>
#include <stddef.h>

#define EOF (-1)
#define SEEK_SET 0
#define SEEK_CUR 1
#define SEEK_END 2

#ifdef __cplusplus
extern "C" {
#endif
typedef struct QvXenvFile FILE;
/* Printing to the console is not there either. */
#define stdout ((FILE*)0)
int snprintf(char* buf, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int sprintf(char* buf, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int sscanf(const char* text, const char* fmt, ...);
FILE* fopen(const char* name, const char* mode);
int fclose(FILE* file);
int ferror(FILE* file);
int fprintf(FILE* file, const char* fmt, ...);
int fputc(int c, FILE* file);
int fputs(const char* s, FILE* file);
size_t fread(void* buffer, size_t size, size_t count, FILE* file);
size_t fwrite(const void* buffer, size_t size, size_t count, FILE* file);
int fseek(FILE* file, long offset, int whence);
long ftell(FILE* file);
#ifdef __cplusplus
}
#endif

#endif
