/*
 * registry.cpp (posix) -- the registry calls over one text file per hive.
 *
 * HKEY_CURRENT_USER is HKEY_CURRENT_USER.reg and HKEY_LOCAL_MACHINE is
 * HKEY_LOCAL_MACHINE.reg in the registry directory (VELLUM_REGISTRY_DIR,
 * else $XDG_CONFIG_HOME/vellum/registry, else ~/.config/vellum/registry).
 * A missing or empty file is an empty hive; the directory is made on the
 * first change.
 *
 * Nothing is cached: every call reads the file whole under a shared flock,
 * and every change takes the exclusive lock, reads the file again, applies
 * the change and replaces the file (a temporary file in the same directory,
 * fsync, rename over the old name, fsync of the directory), so writers in
 * several processes or threads never lose each other's values and a reader
 * never sees half a file.  Because the rename makes a new file, a caller
 * that got its lock on a file that has since been replaced lets go and
 * starts again on the new one.  A file that cannot be parsed is never
 * written: every call on its hive gives ERROR_BADDB.
 *
 * An opened key is a record holding its hive, its path and the rights it
 * was opened with; it stays valid when the key goes away, and calls on it
 * then give ERROR_KEY_DELETED, as on Windows.
 */
#include "vellum/os/registry.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "vellum/os/fault.h"
#include "vellum/os/posix/internal.h"
#include "vellum/os/posix/registry_store.h"

/* ---- handles ------------------------------------------------------------- */

enum { HIVE_USER, HIVE_MACHINE };

static const char *const kHiveNames[] = {"HKEY_CURRENT_USER",
                                         "HKEY_LOCAL_MACHINE"};

#define REGKEY_MAGIC 0x4B676552u /* "RegK" */

struct REGKEYREC {
    DWORD magic;
    DWORD hive;
    DWORD rights; /* KEY_QUERY_VALUE and friends the key was opened with */
    char *path;   /* below the hive's root; "" for the root */
};

/* Generic and maximal access asked for at open time, as specific rights. */
static DWORD RightsOf(DWORD access)
{
    DWORD rights = access & 0x3F;
    if (access & (0x10000000u /* GENERIC_ALL */ | 0x02000000u /* MAXIMUM_ALLOWED */))
        rights |= 0x3F;
    if (access & GENERIC_READ)
        rights |= KEY_READ & 0x3F;
    if (access & GENERIC_WRITE)
        rights |= KEY_WRITE & 0x3F;
    return rights;
}

/* The hive, path and rights of a root constant or an opened key. */
static LONG ResolveKey(HKEY key, DWORD *hive, const char **path, DWORD *rights)
{
    if (key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE) {
        *hive = key == HKEY_CURRENT_USER ? HIVE_USER : HIVE_MACHINE;
        *path = "";
        *rights = 0x3F;
        return ERROR_SUCCESS;
    }
    /* The other predefined keys (0x80000000 and up) have no hive here. */
    if (!key || ((ULONG_PTR)key >= 0x80000000u && (ULONG_PTR)key < 0x80000100u))
        return ERROR_INVALID_HANDLE;
    const REGKEYREC *rec = (const REGKEYREC *)key;
    if (rec->magic != REGKEY_MAGIC)
        return ERROR_INVALID_HANDLE;
    *hive = rec->hive;
    *path = rec->path;
    *rights = rec->rights;
    return ERROR_SUCCESS;
}

/*
 * Joins a key's path and a subkey path into a new string (malloc).  As on
 * Windows, a subkey path starting with a backslash is refused, and runs of
 * backslashes inside or at the end count as one or none.  Names holding CR
 * or LF are refused: the file form has no way to write them in a key line.
 */
static LONG JoinPath(const char *base, const char *sub, char **joined)
{
    if (!sub)
        sub = "";
    if (sub[0] == '\\')
        return ERROR_BAD_PATHNAME;
    size_t baseLength = strlen(base), subLength = strlen(sub);
    char *path = (char *)malloc(baseLength + subLength + 2);
    if (!path)
        return ERROR_NOT_ENOUGH_MEMORY;
    memcpy(path, base, baseLength);
    size_t n = baseLength;
    for (const char *p = sub; *p; p++) {
        if (*p == '\r' || *p == '\n') {
            free(path);
            return ERROR_INVALID_PARAMETER;
        }
        if (*p == '\\')
            continue;
        if (n && (p == sub || p[-1] == '\\'))
            path[n++] = '\\'; /* one separator before each name */
        path[n++] = *p;
    }
    path[n] = 0;
    *joined = path;
    return ERROR_SUCCESS;
}

static LONG NewKeyRecord(DWORD hive, char *path, DWORD access, HKEY *key)
{
    REGKEYREC *rec = (REGKEYREC *)malloc(sizeof *rec);
    if (!rec) {
        free(path);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    rec->magic = REGKEY_MAGIC;
    rec->hive = hive;
    rec->rights = RightsOf(access);
    rec->path = path;
    *key = (HKEY)rec;
    return ERROR_SUCCESS;
}

/* ---- files --------------------------------------------------------------- */

/* The Win32 code a Windows program would see for a failed file call. */
static LONG ErrorFromErrno(int error)
{
    return (LONG)VOsPosixErrorFromErrno(error, NULL);
}

/* Paths of the registry directory and of one hive's file. */
struct REGPATHS {
    char *dir;
    char *file;
};

static char *Concat(const char *a, const char *b, const char *c)
{
    size_t na = strlen(a), nb = strlen(b), nc = strlen(c);
    char *s = (char *)malloc(na + nb + nc + 1);
    if (s) {
        memcpy(s, a, na);
        memcpy(s + na, b, nb);
        memcpy(s + na + nb, c, nc + 1);
    }
    return s;
}

static void FreePaths(REGPATHS *paths)
{
    free(paths->dir);
    free(paths->file);
}

static LONG GetPaths(DWORD hive, REGPATHS *paths)
{
    paths->dir = paths->file = NULL;
    const char *dir = getenv("VELLUM_REGISTRY_DIR");
    if (dir && *dir) {
        paths->dir = Concat(dir, "", "");
    } else {
        const char *config = getenv("XDG_CONFIG_HOME");
        if (config && *config) {
            paths->dir = Concat(config, "/vellum/registry", "");
        } else {
            const char *home = getenv("HOME");
            if (!home || !*home) {
                const struct passwd *pw = getpwuid(getuid());
                home = pw ? pw->pw_dir : NULL;
            }
            if (!home)
                return ERROR_PATH_NOT_FOUND;
            paths->dir = Concat(home, "/.config/vellum/registry", "");
        }
    }
    if (paths->dir)
        paths->file = Concat(paths->dir, "/", kHiveNames[hive]);
    char *withExtension = paths->file ? Concat(paths->file, ".reg", "") : NULL;
    free(paths->file);
    paths->file = withExtension;
    if (!paths->file) {
        FreePaths(paths);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    return ERROR_SUCCESS;
}

/* Makes the directory and its missing parents. */
static LONG MakeDirectories(const char *dir)
{
    char *path = Concat(dir, "", "");
    if (!path)
        return ERROR_NOT_ENOUGH_MEMORY;
    LONG rc = ERROR_SUCCESS;
    for (char *p = path + 1;; p++) {
        if (*p != '/' && *p != 0)
            continue;
        char saved = *p;
        *p = 0;
        if ((VOS_FAULT_SYSCALL(VOS_FAULT_FILE_CREATE) || mkdir(path, 0700) != 0) && errno != EEXIST) {
            rc = ErrorFromErrno(errno);
            break;
        }
        *p = saved;
        if (!saved)
            break;
    }
    free(path);
    return rc;
}

static int LockFile(int fd, int operation)
{
    int r;
    do
        r = flock(fd, operation);
    while (r != 0 && errno == EINTR);
    return r;
}

/* Whether the name still leads to the open file: a writer may have
 * replaced it while this caller waited for the lock. */
static BOOL StillCurrent(int fd, const char *file)
{
    struct stat opened, named;
    if (fstat(fd, &opened) != 0 || stat(file, &named) != 0)
        return FALSE;
    return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

/* Reads the whole open file into a malloc'd buffer. */
static LONG ReadWhole(int fd, BYTE **data, size_t *size)
{
    size_t capacity = 4096, length = 0;
    BYTE *buffer = (BYTE *)malloc(capacity);
    if (!buffer)
        return ERROR_NOT_ENOUGH_MEMORY;
    for (;;) {
        if (length == capacity) {
            BYTE *bigger = (BYTE *)realloc(buffer, capacity * 2);
            if (!bigger) {
                free(buffer);
                return ERROR_NOT_ENOUGH_MEMORY;
            }
            buffer = bigger;
            capacity *= 2;
        }
        ssize_t n = VOS_FAULT_SYSCALL(VOS_FAULT_FILE_READ) ? -1 : pread(fd, buffer + length, capacity - length, (off_t)length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int error = errno;
            free(buffer);
            return ErrorFromErrno(error);
        }
        if (n == 0)
            break;
        length += (size_t)n;
    }
    *data = buffer;
    *size = length;
    return ERROR_SUCCESS;
}

static LONG ReadStore(int fd, DWORD hive, REGSTORE *store, size_t *fileSize)
{
    BYTE *text = NULL;
    size_t size = 0;
    LONG rc = ReadWhole(fd, &text, &size);
    if (rc != ERROR_SUCCESS)
        return rc;
    if (fileSize)
        *fileSize = size;
    rc = RegStoreParse(text, size, kHiveNames[hive], store);
    free(text);
    return rc;
}

/* Reads a hive under the shared lock. */
static LONG LoadHive(DWORD hive, REGSTORE *store)
{
    REGPATHS paths;
    LONG rc = GetPaths(hive, &paths);
    if (rc != ERROR_SUCCESS)
        return rc;
    for (;;) {
        int fd = VOS_FAULT_SYSCALL(VOS_FAULT_FILE_OPEN) ? -1 : open(paths.file, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            rc = errno == ENOENT || errno == ENOTDIR ? ERROR_SUCCESS
                                                     : ErrorFromErrno(errno);
            break;
        }
        if (LockFile(fd, LOCK_SH) != 0) {
            rc = ErrorFromErrno(errno);
            close(fd);
            break;
        }
        if (!StillCurrent(fd, paths.file)) {
            close(fd);
            continue;
        }
        rc = ReadStore(fd, hive, store, NULL);
        close(fd);
        break;
    }
    FreePaths(&paths);
    return rc;
}

static LONG WriteAll(int fd, const BYTE *data, size_t size)
{
    while (size) {
        ssize_t n = VOS_FAULT_SYSCALL(VOS_FAULT_FILE_WRITE) ? -1 : write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return ErrorFromErrno(errno);
        data += n;
        size -= (size_t)n;
    }
    return ERROR_SUCCESS;
}

/* Writes the store as the hive's new file: a temporary file beside it,
 * flushed, renamed over it, and the directory flushed.  `lockedFd` is the
 * old file, whose permission bits the new one keeps. */
static LONG ReplaceFile(const REGPATHS *paths, int lockedFd, DWORD hive,
                        const REGSTORE *store)
{
    BYTE *text;
    size_t size;
    LONG rc = RegStoreFormat(store, kHiveNames[hive], &text, &size);
    if (rc != ERROR_SUCCESS)
        return rc;
    char *temp = Concat(paths->file, ".XXXXXX", "");
    if (!temp) {
        free(text);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    int fd = VOS_FAULT_SYSCALL(VOS_FAULT_FILE_CREATE) ? -1 : mkostemp(temp, O_CLOEXEC);
    if (fd < 0) {
        rc = ErrorFromErrno(errno);
    } else {
        struct stat old;
        rc = WriteAll(fd, text, size);
        if (rc == ERROR_SUCCESS && fstat(lockedFd, &old) == 0 &&
            fchmod(fd, old.st_mode & 07777) != 0)
            rc = ErrorFromErrno(errno);
        if (rc == ERROR_SUCCESS && (VOS_FAULT_SYSCALL(VOS_FAULT_FILE_WRITE) || fsync(fd) != 0))
            rc = ErrorFromErrno(errno);
        if ((close(fd) != 0 || VOS_FAULT_SYSCALL(VOS_FAULT_FILE_CLOSE)) && rc == ERROR_SUCCESS)
            rc = ErrorFromErrno(errno);
        if (rc == ERROR_SUCCESS &&
            (VOS_FAULT_SYSCALL(VOS_FAULT_FILE_RENAME) || rename(temp, paths->file) != 0))
            rc = ErrorFromErrno(errno);
        if (rc != ERROR_SUCCESS) {
            unlink(temp);
        } else {
            int dirFd = open(paths->dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (dirFd >= 0) {
                fsync(dirFd);
                close(dirFd);
            }
        }
    }
    free(temp);
    free(text);
    return rc;
}

/* Whether a directory entry is one of the temporary files ReplaceFile
 * makes for this hive: the hive file's name, a dot and six characters of
 * the kind mkostemp fills in. */
static BOOL IsTemporaryName(const char *entry, const char *hiveName)
{
    size_t n = strlen(hiveName);
    if (strncmp(entry, hiveName, n) != 0 || entry[n] != '.' || strlen(entry + n + 1) != 6)
        return FALSE;
    for (const char *p = entry + n + 1; *p; p++)
        if (!((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9')))
            return FALSE;
    return TRUE;
}

/*
 * Removes the temporary files a writer of this hive left when it ended in
 * the middle of a save.  Called with the exclusive lock of the current hive
 * file held: every writer makes and renames (or removes) its temporary
 * file while it holds that lock, so none of them is being written now.
 * Only regular files of this hive's own pattern, owned by this user and
 * last changed before the lock was taken, are removed.
 */
static void RemoveStaleTemporaries(const REGPATHS *paths, const struct timespec *locked)
{
    DIR *dir = opendir(paths->dir);
    if (!dir)
        return;
    const char *hiveName = strrchr(paths->file, '/');
    hiveName = hiveName ? hiveName + 1 : paths->file;
    int dirFd = dirfd(dir);
    for (struct dirent *entry; (entry = readdir(dir)) != NULL;) {
        if (!IsTemporaryName(entry->d_name, hiveName))
            continue;
        struct stat st;
        if (fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != geteuid())
            continue;
        if (st.st_mtim.tv_sec > locked->tv_sec ||
            (st.st_mtim.tv_sec == locked->tv_sec && st.st_mtim.tv_nsec >= locked->tv_nsec))
            continue;
        unlinkat(dirFd, entry->d_name, 0);
    }
    closedir(dir);
}

/* A change to a hive: applies itself to the store and says whether the
 * store now differs from the file. */
typedef LONG (*REGCHANGEFN)(REGSTORE *store, void *context, BOOL *changed);

/* Reads the hive under the exclusive lock, applies the change and writes
 * the file when the change made a difference. */
static LONG UpdateHive(DWORD hive, REGCHANGEFN change, void *context)
{
    REGPATHS paths;
    LONG rc = GetPaths(hive, &paths);
    if (rc != ERROR_SUCCESS)
        return rc;
    for (;;) {
        int fd = VOS_FAULT_SYSCALL(VOS_FAULT_FILE_OPEN) ? -1 : open(paths.file, O_RDWR | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            rc = MakeDirectories(paths.dir);
            if (rc != ERROR_SUCCESS)
                break;
            /* An empty file is an empty hive; it gives the writers of a
             * new hive something to lock. */
            fd = VOS_FAULT_SYSCALL(VOS_FAULT_FILE_CREATE)
                     ? -1 : open(paths.file, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd < 0 && errno == EEXIST)
                continue;
        }
        if (fd < 0) {
            rc = ErrorFromErrno(errno);
            break;
        }
        if (LockFile(fd, LOCK_EX) != 0) {
            rc = ErrorFromErrno(errno);
            close(fd);
            break;
        }
        if (!StillCurrent(fd, paths.file)) {
            close(fd);
            continue;
        }
        struct timespec locked;
        clock_gettime(CLOCK_REALTIME, &locked);
        REGSTORE store = {};
        size_t fileSize = (size_t)-1; /* unknown until read */
        BOOL changed = FALSE;
        rc = ReadStore(fd, hive, &store, &fileSize);
        if (rc == ERROR_SUCCESS)
            rc = change(&store, context, &changed);
        if (rc == ERROR_SUCCESS && changed) {
            RemoveStaleTemporaries(&paths, &locked);
            rc = ReplaceFile(&paths, fd, hive, &store);
        }
        else if (fileSize == 0)
            unlink(paths.file); /* leave no empty file behind */
        RegStoreFree(&store);
        close(fd);
        break;
    }
    FreePaths(&paths);
    return rc;
}

/* ---- changes ------------------------------------------------------------- */

struct REGCHANGE {
    const char *path;
    const char *name;
    DWORD type;
    const void *data;
    DWORD size;
    BOOL keepKey; /* a tree delete with no subkey path keeps the key */
};

static LONG ChangeCreateKey(REGSTORE *store, void *context, BOOL *changed)
{
    const REGCHANGE *c = (const REGCHANGE *)context;
    REGSTOREKEY *key;
    return RegStoreAddKey(store, c->path, &key, changed);
}

/* The key a change on an opened key works on; the root always exists. */
static LONG ExistingKey(REGSTORE *store, const char *path, REGSTOREKEY **key)
{
    *key = RegStoreFindKey(store, path);
    if (*key)
        return ERROR_SUCCESS;
    if (path[0])
        return ERROR_KEY_DELETED;
    BOOL created;
    return RegStoreAddKey(store, path, key, &created);
}

static LONG ChangeSetValue(REGSTORE *store, void *context, BOOL *changed)
{
    const REGCHANGE *c = (const REGCHANGE *)context;
    REGSTOREKEY *key;
    LONG rc = ExistingKey(store, c->path, &key);
    *changed = FALSE;
    if (rc != ERROR_SUCCESS)
        return rc;
    /* A value set to what it holds already leaves the file as it is: a
     * reader sees the same either way, and the rewrite (two flushes to the
     * disk) is the most of what a call costs. */
    const REGSTOREVALUE *old = RegStoreFindValue(key, c->name);
    if (old && old->type == c->type && old->size == c->size &&
        (c->size == 0 || memcmp(old->data, c->data, c->size) == 0))
        return ERROR_SUCCESS;
    rc = RegStoreSetValue(key, c->name, c->type, c->data, c->size);
    *changed = rc == ERROR_SUCCESS;
    return rc;
}

static LONG ChangeDeleteValue(REGSTORE *store, void *context, BOOL *changed)
{
    const REGCHANGE *c = (const REGCHANGE *)context;
    REGSTOREKEY *key;
    LONG rc = ExistingKey(store, c->path, &key);
    if (rc != ERROR_SUCCESS)
        return rc;
    *changed = RegStoreDeleteValue(key, c->name);
    return *changed ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

static LONG ChangeDeleteTree(REGSTORE *store, void *context, BOOL *changed)
{
    const REGCHANGE *c = (const REGCHANGE *)context;
    if (c->path[0] && !RegStoreFindKey(store, c->path))
        return c->keepKey ? ERROR_KEY_DELETED : ERROR_FILE_NOT_FOUND;
    *changed = RegStoreDeleteTree(store, c->path, c->keepKey);
    return ERROR_SUCCESS;
}

/* ---- the calls ----------------------------------------------------------- */

/* The hive and the whole path (malloc) of `path` below `root`. */
static LONG ResolvePath(HKEY root, const char *path, DWORD *hive, char **full)
{
    DWORD rights;
    const char *base;
    LONG rc = ResolveKey(root, hive, &base, &rights);
    return rc == ERROR_SUCCESS ? JoinPath(base, path, full) : rc;
}

/* Whether the key exists, read under the shared lock; the root always
 * does. */
static LONG KeyExists(DWORD hive, const char *path, BOOL *exists)
{
    REGSTORE store = {};
    LONG rc = LoadHive(hive, &store);
    *exists = rc == ERROR_SUCCESS && (!path[0] || RegStoreFindKey(&store, path));
    RegStoreFree(&store);
    return rc;
}

LONG VOsRegOpenKey(HKEY root, const char *path, DWORD access, HKEY *key)
{
    if (!key)
        return ERROR_INVALID_PARAMETER;
    VOS_FAULT_POINT_CODE(VOS_FAULT_REG_OPEN);
    DWORD hive;
    char *full;
    LONG rc = ResolvePath(root, path, &hive, &full);
    if (rc != ERROR_SUCCESS)
        return rc;
    BOOL exists;
    rc = KeyExists(hive, full, &exists);
    if (rc == ERROR_SUCCESS && !exists)
        rc = ERROR_FILE_NOT_FOUND;
    if (rc != ERROR_SUCCESS) {
        free(full);
        return rc;
    }
    return NewKeyRecord(hive, full, access, key);
}

LONG VOsRegCreateKey(HKEY root, const char *path, DWORD access, HKEY *key)
{
    if (!key)
        return ERROR_INVALID_PARAMETER;
    VOS_FAULT_POINT_CODE(VOS_FAULT_REG_OPEN);
    DWORD hive;
    char *full;
    LONG rc = ResolvePath(root, path, &hive, &full);
    if (rc != ERROR_SUCCESS)
        return rc;
    /* A key that exists needs no exclusive lock, nor a writable file. */
    BOOL exists;
    rc = KeyExists(hive, full, &exists);
    if (rc == ERROR_SUCCESS && !exists) {
        REGCHANGE change = {};
        change.path = full;
        rc = UpdateHive(hive, ChangeCreateKey, &change);
    }
    if (rc != ERROR_SUCCESS) {
        free(full);
        return rc;
    }
    return NewKeyRecord(hive, full, access, key);
}

LONG VOsRegQueryValue(HKEY key, const char *name, DWORD *type, void *data,
                      DWORD *size)
{
    DWORD hive, rights;
    const char *path;
    LONG rc = ResolveKey(key, &hive, &path, &rights);
    if (rc != ERROR_SUCCESS)
        return rc;
    if (data && !size)
        return ERROR_INVALID_PARAMETER;
    if (!(rights & KEY_QUERY_VALUE))
        return ERROR_ACCESS_DENIED;
    VOS_FAULT_POINT_CODE(VOS_FAULT_REG_QUERY);
    REGSTORE store = {};
    rc = LoadHive(hive, &store);
    const REGSTOREKEY *found = rc == ERROR_SUCCESS ? RegStoreFindKey(&store, path) : NULL;
    const REGSTOREVALUE *value = found ? RegStoreFindValue(found, name ? name : "") : NULL;
    if (rc != ERROR_SUCCESS)
        ; /* the hive could not be read */
    else if (!found && path[0])
        rc = ERROR_KEY_DELETED;
    else if (!value)
        rc = ERROR_FILE_NOT_FOUND;
    else if (data && *size < value->size)
        rc = ERROR_MORE_DATA;
    if (rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA) {
        if (type)
            *type = value->type;
        if (rc == ERROR_SUCCESS && data && value->size)
            memcpy(data, value->data, value->size);
        if (size)
            *size = value->size;
    }
    RegStoreFree(&store);
    return rc;
}

LONG VOsRegSetValue(HKEY key, const char *name, DWORD type, const void *data,
                    DWORD size)
{
    DWORD hive, rights;
    const char *path;
    LONG rc = ResolveKey(key, &hive, &path, &rights);
    if (rc != ERROR_SUCCESS)
        return rc;
    if (!(rights & KEY_SET_VALUE))
        return ERROR_ACCESS_DENIED;
    if (!data && size)
        return ERROR_NOACCESS;
    VOS_FAULT_POINT_CODE(VOS_FAULT_REG_SET);
    /* A string that does not end in NUL is stored with one added, as the
     * Windows face does. */
    BYTE *terminated = NULL;
    if ((type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ) &&
        size && ((const BYTE *)data)[size - 1] != 0) {
        terminated = (BYTE *)malloc((size_t)size + 1);
        if (!terminated)
            return ERROR_NOT_ENOUGH_MEMORY;
        memcpy(terminated, data, size);
        terminated[size++] = 0;
        data = terminated;
    }
    REGCHANGE change = {path, name ? name : "", type, data, size, FALSE};
    rc = UpdateHive(hive, ChangeSetValue, &change);
    free(terminated);
    return rc;
}

LONG VOsRegDeleteValue(HKEY key, const char *name)
{
    DWORD hive, rights;
    const char *path;
    LONG rc = ResolveKey(key, &hive, &path, &rights);
    if (rc != ERROR_SUCCESS)
        return rc;
    if (!(rights & KEY_SET_VALUE))
        return ERROR_ACCESS_DENIED;
    VOS_FAULT_POINT_CODE(VOS_FAULT_REG_SET);
    REGCHANGE change = {};
    change.path = path;
    change.name = name ? name : "";
    return UpdateHive(hive, ChangeDeleteValue, &change);
}

LONG VOsRegDeleteTree(HKEY root, const char *path)
{
    DWORD hive;
    char *full;
    VOS_FAULT_POINT_CODE(VOS_FAULT_REG_SET);
    LONG rc = ResolvePath(root, path, &hive, &full);
    if (rc != ERROR_SUCCESS)
        return rc;
    REGCHANGE change = {};
    change.path = full;
    change.keepKey = !path || !*path;
    rc = UpdateHive(hive, ChangeDeleteTree, &change);
    free(full);
    return rc;
}

LONG VOsRegFlushKey(HKEY key)
{
    /* Every change is on disk when its call returns; what is left to
     * report is a hive that cannot be read. */
    DWORD hive, rights;
    const char *path;
    LONG rc = ResolveKey(key, &hive, &path, &rights);
    if (rc != ERROR_SUCCESS)
        return rc;
    REGSTORE store = {};
    rc = LoadHive(hive, &store);
    RegStoreFree(&store);
    return rc;
}

LONG VOsRegCloseKey(HKEY key)
{
    if (key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE)
        return ERROR_SUCCESS;
    DWORD hive, rights;
    const char *path;
    LONG rc = ResolveKey(key, &hive, &path, &rights);
    if (rc != ERROR_SUCCESS)
        return rc;
    REGKEYREC *rec = (REGKEYREC *)key;
    rec->magic = 0;
    free(rec->path);
    free(rec);
    return ERROR_SUCCESS;
}
