/* The character classes TinyXML's parser uses, from the kernel's klib. */
#ifndef QV_XENV_CTYPE_H
#define QV_XENV_CTYPE_H

#ifdef __cplusplus
extern "C" {
#endif
int isalpha(int c);
int isalnum(int c);
int isspace(int c);
int isdigit(int c);
int tolower(int c);
int toupper(int c);
#ifdef __cplusplus
}
#endif

#endif
