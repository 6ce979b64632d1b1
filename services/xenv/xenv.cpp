// The C library names TinyXML uses that the kernel's klib does not have.
// Kernel only: host builds take the system's C library.
#include "kernel/klib/klib.h"

struct QvXenvFile;

extern "C" {

int atoi(const char* s) { return static_cast<int>(strtol(s, nullptr, 10)); }

// No floating point in the hypervisor: the double forms read 0.
double atof(const char*) { return 0; }
double strtod(const char* s, char** end) {
    if (end != nullptr) *end = const_cast<char*>(s);
    return 0;
}

// Integer conversions only (%d, %u, %x); anything else ends the scan.
int sscanf(const char* text, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int matched = 0;
    const char* p = text;
    for (const char* f = fmt; *f != 0; ++f) {
        if (*f != '%') {
            if (isspace(static_cast<unsigned char>(*f))) {
                while (isspace(static_cast<unsigned char>(*p))) ++p;
            } else if (*p++ != *f) {
                break;
            }
            continue;
        }
        ++f;
        const int base = *f == 'x' ? 16 : 10;
        if (*f != 'd' && *f != 'u' && *f != 'x') break;
        char* end = nullptr;
        const long value = strtol(p, &end, base);
        if (end == p) break;
        p = end;
        *va_arg(ap, int*) = static_cast<int>(value);
        ++matched;
    }
    va_end(ap);
    return matched;
}

// No files: documents are printed into memory.
QvXenvFile* fopen(const char*, const char*) { return nullptr; }
int fclose(QvXenvFile*) { return -1; }
int ferror(QvXenvFile*) { return 1; }
int fprintf(QvXenvFile*, const char*, ...) { return -1; }
int fputc(int, QvXenvFile*) { return -1; }
int fputs(const char*, QvXenvFile*) { return -1; }
size_t fread(void*, size_t, size_t, QvXenvFile*) { return 0; }
size_t fwrite(const void*, size_t, size_t, QvXenvFile*) { return 0; }
int fseek(QvXenvFile*, long, int) { return -1; }
long ftell(QvXenvFile*) { return -1; }

}  // extern "C"
