/*
 * mapping.cpp (posix) -- files mapped read-only with mmap.
 *
 * A mapping handle holds its own duplicate of the file's descriptor and the
 * file's size when it was made, as a Windows section does.  munmap needs a
 * view's length, so the live views are kept in a list under a lock.
 */
#include "vellum/os/mapping.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vellum/os/error.h"
#include "vellum/os/fault.h"
#include "vellum/os/posix/internal.h"

// Turns a file handle into a mapping object and that object into read-only, shared views of the
// file. Creation checks the request against the file's size and duplicates the descriptor, so the
// mapping outlives the caller's file handle; a view is then checked against the size stored at
// that time. Every view gets a record in s_views, guarded by s_viewLock, because unmapping
// receives just an address and must recover the length. Views hold no link to their mapping, and
// mmap keeps its own reference to the file, so closing the mapping first leaves them usable.
typedef struct OSMAPPING {
    VOSHANDLE base;
    int fd;
    unsigned long long size; /* the mapped size: the file's, or the maximum given */
} OSMAPPING;

typedef struct OSVIEW {
    struct OSVIEW *next;
    void *address;
    size_t length;
} OSVIEW;

static pthread_mutex_t s_viewLock = PTHREAD_MUTEX_INITIALIZER;
static OSVIEW *s_views;

static BOOL CloseMapping(VOSHANDLE *handle)
{
    OSMAPPING *mapping = (OSMAPPING *)handle;
    close(mapping->fd);
    mapping->base.magic = 0;
    free(mapping);
    return TRUE;
}

HANDLE VOsCreateFileMapping(HANDLE file, DWORD protection, DWORD maximumHigh,
                            DWORD maximumLow, const char *name)
{
    int fd = VOsPosixFileDescriptor(file);
    if (fd < 0)
        return NULL;
    VOS_FAULT_POINT(VOS_FAULT_MAPPING, NULL);
    /* Read-only sections without a name are all the library makes. */
    if ((protection & 0xFFu) != PAGE_READONLY || name) {
        VOsSetLastError(ERROR_INVALID_PARAMETER);
        return NULL;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        VOsPosixFail(NULL);
        return NULL;
    }
    // High 1 and low 0x10 join to 0x100000010. Zero stands for the whole file, which leaves
    // nothing to map when the file is empty.
    unsigned long long maximum = ((unsigned long long)maximumHigh << 32) | maximumLow;
    if (maximum == 0 && st.st_size == 0) {
        VOsSetLastError(ERROR_FILE_INVALID);
        return NULL;
    }
    if (maximum > (unsigned long long)st.st_size) {
        /* A read-only section cannot grow its file. */
        VOsSetLastError(ERROR_ACCESS_DENIED);
        return NULL;
    }
    OSMAPPING *mapping = (OSMAPPING *)calloc(1, sizeof *mapping);
    if (!mapping) {
        VOsSetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return NULL;
    }
    mapping->fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (mapping->fd < 0) {
        // Must come before free, which may change errno.
        VOsPosixFail(NULL);
        free(mapping);
        return NULL;
    }
    mapping->base.magic = VOS_HANDLE_MAGIC;
    mapping->base.kind = VOS_HANDLE_MAPPING;
    mapping->base.close = CloseMapping;
    mapping->size = maximum ? maximum : (unsigned long long)st.st_size;
    return (HANDLE)mapping;
}

void *VOsMapViewOfFile(HANDLE handle, DWORD access, DWORD offsetHigh, DWORD offsetLow,
                       size_t bytes)
{
    OSMAPPING *mapping = (OSMAPPING *)VOsPosixHandle(handle, VOS_HANDLE_MAPPING);
    if (!mapping)
        return NULL;
    VOS_FAULT_POINT(VOS_FAULT_MAPPING, NULL);
    unsigned long long offset = ((unsigned long long)offsetHigh << 32) | offsetLow;
    // The order matters: offset > size is ruled out before size - offset is computed, so the
    // subtraction cannot wrap, and offset + bytes, which could overflow, is never formed. With
    // size 10000 and 4096-byte pages, offset 8192 leaves 1808 bytes, so asking for 1809 fails.
    if (access != FILE_MAP_READ || offset % (unsigned long long)sysconf(_SC_PAGESIZE) != 0
        || offset > mapping->size || (bytes == 0 && offset == mapping->size)
        || bytes > mapping->size - offset) {
        VOsSetLastError(access != FILE_MAP_READ ? ERROR_ACCESS_DENIED : ERROR_INVALID_PARAMETER);
        return NULL;
    }
    size_t length = bytes ? bytes : (size_t)(mapping->size - offset);
    // Allocated before mmap, so that running out of memory here leaves no mapping to undo.
    OSVIEW *view = (OSVIEW *)calloc(1, sizeof *view);
    if (!view) {
        VOsSetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return NULL;
    }
    void *address = mmap(NULL, length, PROT_READ, MAP_SHARED, mapping->fd, (off_t)offset);
    if (address == MAP_FAILED) {
        VOsSetLastError(errno == ENOMEM ? ERROR_NOT_ENOUGH_MEMORY
                                        : VOsPosixErrorFromErrno(errno, NULL));
        free(view);
        return NULL;
    }
    view->address = address;
    view->length = length;
    pthread_mutex_lock(&s_viewLock);
    view->next = s_views;
    s_views = view;
    pthread_mutex_unlock(&s_viewLock);
    return address;
}

BOOL VOsUnmapViewOfFile(const void *address)
{
    OSVIEW *found = NULL;
    pthread_mutex_lock(&s_viewLock);
    // link points at the pointer leading to the current record, so the head and later records are
    // removed by the same assignment. An address inside a view, rather than its start, does not
    // match.
    for (OSVIEW **link = &s_views; *link; link = &(*link)->next) {
        if ((*link)->address == address) {
            found = *link;
            *link = found->next;
            break;
        }
    }
    pthread_mutex_unlock(&s_viewLock);
    if (!found) {
        VOsSetLastError(ERROR_INVALID_ADDRESS);
        return FALSE;
    }
    // Follows the unlinking on purpose: once the range is unmapped, another thread's mmap may
    // receive the same address, and an old record still listed could be taken for the new view.
    munmap(found->address, found->length);
    free(found);
    return TRUE;
}
