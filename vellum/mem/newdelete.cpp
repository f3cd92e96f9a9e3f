/*
 * newdelete.cpp -- the program's global operator new and delete, through
 * the memory manager.
 *
 * New allocates under the tag of this routine; delete frees with the tag
 * "delete" and line -1, as the language run-time gives it no place of its
 * own.  The manager never returns NULL (it ends the process when memory
 * cannot be had), so these never throw.  Linked into the program only, as
 * the object library vellum_newdelete.
 */
#include <new>

#include "vellum/mem/mem.h"

#define NEW_TAG "operator new"
#define DELETE_TAG "delete"

/* A size the manager cannot serve stays one that it refuses (it ends the
 * process with "not enough memory") rather than being cut to 32 bits. */
static DWORD RequestSize(size_t size) {
    return size > 0x7FFFFFFFu ? 0xFFFFFFFFu : (DWORD)size;
}

void *operator new(size_t size) {
    return VMemAlloc(RequestSize(size), NEW_TAG, -1, 0);
}

void *operator new[](size_t size) {
    return VMemAlloc(RequestSize(size), NEW_TAG, -1, 0);
}

void *operator new(size_t size, const std::nothrow_t &) noexcept {
    return VMemAlloc(RequestSize(size), NEW_TAG, -1, 0);
}

void *operator new[](size_t size, const std::nothrow_t &) noexcept {
    return VMemAlloc(RequestSize(size), NEW_TAG, -1, 0);
}

void operator delete(void *ptr) noexcept {
    if (ptr != NULL)
        VMemFree(ptr, DELETE_TAG, -1, 0);
}

void operator delete[](void *ptr) noexcept {
    if (ptr != NULL)
        VMemFree(ptr, DELETE_TAG, -1, 0);
}

void operator delete(void *ptr, size_t) noexcept {
    if (ptr != NULL)
        VMemFree(ptr, DELETE_TAG, -1, 0);
}

void operator delete[](void *ptr, size_t) noexcept {
    if (ptr != NULL)
        VMemFree(ptr, DELETE_TAG, -1, 0);
}
