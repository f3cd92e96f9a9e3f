/*
 * str.h -- the library's bounded string and memory helpers.
 *
 * Every size argument is the size of the destination in bytes, its NUL
 * included; nothing is ever written beyond it, and every result is
 * terminated.  A missing argument sets the last error to 87 and writes
 * nothing.
 */
#ifndef VELLUM_STR_STR_H
#define VELLUM_STR_STR_H

#include <stdarg.h>

#include "vellum/os/types.h"

/* VStrAppend with this size appends without a bound. */
#define VSTR_UNBOUNDED 0x7FFFFFFF

/* VStrHash flag: take the bytes as they are (no case or slash folding). */
#define VSTR_HASH_EXACT 0x01

int VStrCopy(char *dest, const char *src, int size);
int VStrAppend(char *dest, const char *src, int size);
int VStrLen(const char *s);
char *VStrChr(const char *s, char c);
char *VStrChrR(const char *s, char c);
int VStrCmpI(const char *a, const char *b, int maxLen);
int VStrPrintf(char *dest, int size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
int VStrPrintfV(char *dest, int size, const char *format, va_list args);

/*
 * Takes the next token off *cursor into dest and moves *cursor behind it.
 * A double quote in `separators` turns quote handling on; *quoted (when
 * given) says whether a double quote was met.  An empty dest means nothing
 * but separators was left.
 */
void VStrTokenize(const char **cursor, char *dest, int size,
                  const char *separators, BOOL *quoted);

/* 32-bit hash of s, never 0; 0 with error 87 for NULL. */
DWORD VStrHash(const char *s, BYTE flags, DWORD seed);

void VMemCopy(void *dest, const void *src, DWORD count);
void VMemFill(void *dest, DWORD count, BYTE value);
void VMemZero(void *dest, DWORD count);

/* The module handle of the program's own executable. */
HMODULE VGetInstance(void);

#endif /* VELLUM_STR_STR_H */
