/*
 * str.h -- the library's bounded string and memory helpers.
 *
 * Every size argument is the size of the destination in bytes, its NUL
 * included; nothing is ever written beyond it, and every result is
 * terminated.  A missing argument sets the last error to 87 and writes
 * nothing; no other case touches the last error.  The helpers keep no
 * state and may run on any thread.
 */
#ifndef VELLUM_STR_STR_H
#define VELLUM_STR_STR_H

#include <stdarg.h>

#include "vellum/os/types.h"

/* VStrAppend with this size appends without a bound. */
#define VSTR_UNBOUNDED 0x7FFFFFFF

/* VStrHash flag: take the bytes as they are (no case or slash folding). */
#define VSTR_HASH_EXACT 0x01

/*
 * Copies src into dest: at most size - 1 characters and the NUL.  Returns
 * the length of dest afterwards.  A size of 0 or less writes nothing and
 * returns 0; dest or src NULL: 87, 0.
 */
int VStrCopy(char *dest, const char *src, int size);

/*
 * Appends src to the string in dest, dest first cut to size - 1 characters
 * when it is longer, and the whole bounded by size as VStrCopy is
 * (VSTR_UNBOUNDED: no bound, and no cut).  Returns the length of dest
 * afterwards.  A size of 0 or less writes nothing and returns 0; dest or
 * src NULL: 87, 0.
 */
int VStrAppend(char *dest, const char *src, int size);

/* The number of characters before the NUL; NULL: 87, 0. */
int VStrLen(const char *s);

/* The first (VStrChr) or last (VStrChrR) c in s, a pointer into s, or NULL
 * when there is none; the NUL is never found, so c 0 gives NULL.  NULL s:
 * 87, NULL. */
char *VStrChr(const char *s, char c);
char *VStrChrR(const char *s, char c);

/*
 * Compares at most maxLen characters by their unsigned values, the letters
 * A to Z taken as a to z, up to the first difference or the end of either
 * string: negative, 0 or positive as a sorts
 * before, with or after b; a maxLen of 0 or less gives 0.  a or b NULL: 87,
 * and 0 when both are NULL, else negative when a is the NULL one and
 * positive when b is.
 */
int VStrCmpI(const char *a, const char *b, int maxLen);

/*
 * Formats with the C run-time's printf rules into dest, bounded by size
 * and always terminated.  Returns the characters written: size - 1 when
 * the text was cut, 0 with an empty dest when the format fails.  A size of
 * 0 or less writes nothing and returns 0; dest or format NULL: 87, 0.
 */
int VStrPrintf(char *dest, int size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
int VStrPrintfV(char *dest, int size, const char *format, va_list args);

/*
 * Takes the next token off *cursor into dest (at most size - 1 characters
 * kept, the rest of a longer token consumed and dropped) and moves *cursor
 * to the first character not consumed: behind the separator or closing
 * quote that ended the token, or onto a quote that opens the next one.
 * Leading separators are skipped.  A double quote in
 * `separators` turns quote handling on: a quoted token keeps its
 * separators and loses its quotes, and *quoted (when given) says whether a
 * double quote was met.  An empty dest means nothing but separators was
 * left.  cursor, *cursor or separators NULL, or dest NULL with a size
 * other than 0: 87, nothing changed.
 */
void VStrTokenize(const char **cursor, char *dest, int size,
                  const char *separators, BOOL *quoted);

/* 32-bit hash of s, never 0, started from `seed` (0: the default start);
 * letters and slashes are folded unless flags hold VSTR_HASH_EXACT.  NULL:
 * 87, 0. */
DWORD VStrHash(const char *s, BYTE flags, DWORD seed);

/* Copy (the ranges may overlap), fill and zero `count` bytes; no checks,
 * and a count of 0 touches nothing. */
void VMemCopy(void *dest, const void *src, DWORD count);
void VMemFill(void *dest, DWORD count, BYTE value);
void VMemZero(void *dest, DWORD count);

/* The module handle of the program's own executable. */
HMODULE VGetInstance(void);

#endif /* VELLUM_STR_STR_H */
