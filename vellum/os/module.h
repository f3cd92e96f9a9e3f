/*
 * module.h -- the running program's module: its handle, its file name and
 * the resources it carries.
 *
 * On POSIX the resources that windres compiles into the Windows program are
 * embedded by a generated source file (cmake/gen_resources.py) and found
 * here by the same (type, name) pairs.
 */
#ifndef VELLUM_OS_MODULE_H
#define VELLUM_OS_MODULE_H

#include "vellum/os/types.h"

/* The handle of the program's own executable (GetModuleHandleA (NULL)). */
HMODULE VOsGetModuleHandle(void);

/* GetModuleFileNameA: the full path of `module` (NULL: the program).
 * Returns the number of characters written; a path that does not fit is
 * cut to size - 1 characters and `size` is returned with error 122. */
DWORD VOsGetModuleFileName(HMODULE module, char *buffer, DWORD size);

/*
 * The bytes of resource (type, name) of `module` in its first language.
 * `type` and `name` are either MAKEINTRESOURCEA numbers or strings
 * (compared without regard to case; "#123" stands for the number 123).
 * Returns NULL with 1812/1813/1814 as the last error when there is none.
 */
const void *VOsFindResource(HMODULE module, const char *type, const char *name,
                            DWORD *size);

/* LoadStringA: string resource `id` into the buffer; 0 when there is none. */
int VOsLoadString(HMODULE module, UINT id, char *buffer, int size);

#endif /* VELLUM_OS_MODULE_H */
