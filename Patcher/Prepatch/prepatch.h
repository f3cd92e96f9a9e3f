/*
 * prepatch.h -- the pre-patch program: entry and run sequence, the patch
 * script interpreter, the hand-off to the updater, the start and end of the
 * run log, the error details dialog and the updater's fixed names.
 *
 * The program runs on one thread; all run state is process-wide.
 */
#ifndef PATCHER_PREPATCH_PREPATCH_H
#define PATCHER_PREPATCH_PREPATCH_H

#include "vellum/common/growablearray.h"
#include "vellum/os/types.h"

#include "Patcher/common/logfile.h"
#include "Patcher/Prepatch/resource.h"

/* Paths of the program: 259 characters and the NUL. */
#define PREPATCH_PATH_SIZE 260
/* The archive list: one path, its NUL and the list's final NUL. */
#define PREPATCH_ARCHIVE_LIST_SIZE 261

/* --- Entry and run sequence ---------------------------------------------- */

/* The program's body behind WinMain (and main on POSIX): returns the exit
 * code, 1 when the run failed. */
int PrepatchMain(void);

/* The pre-patch's own instance marker (NULL until the check made it).  The
 * program never closes it: it stays open until the process ends.  Known
 * by name so that a test running the program's body more than once in one
 * process can let it go between the runs. */
extern HANDLE g_prepatchMarker;

/* TRUE when another pre-patch or a running updater was found. */
BOOL OtherInstanceRunning(void);

/*
 * Creates the named event; when it existed already, looks for a top-level
 * window of the class for about 2 seconds and brings it forward.  TRUE when
 * the event existed, also when its creation was denied (5): an event that
 * the caller may not open exists.  eventOut (optional) receives the event
 * handle (NULL when denied), which the caller then owns.  A NULL name: 87,
 * FALSE.
 */
BOOL CheckOtherInstance(const char *windowClass, const char *eventName, HANDLE *eventOut);

/* Install path, archive list, hand-off values, patch archives. */
BOOL RunPrepatch(void);

/* The program's own full path; a failure is logged. */
BOOL GetExeName(char *buffer, DWORD size);
/* The directory of the program, without a trailing backslash. */
BOOL GetExeDirectory(char *buffer, DWORD size);

/* The three header lines of the log: banner, product, time stamp.  The
 * header does not count against a clean log. */
void WriteLogHeader(void);
/* The same with a given local time. */
void WriteLogHeaderAt(const struct _SYSTEMTIME *time);

/* The result line, prepatch.log beside the program, the error dialog when
 * the run failed, and the release of the log. */
void FinishRun(int failed);

/* --- Updater interface ----------------------------------------------------- */

const char *UpdaterWindowClass(void);  /* "FCUpdateWndClass" */
const char *UpdaterEventName(void);    /* "FCUpdate Check For Other Instances" */
#define UPDATER_PROGRAM "FCUPDATE.EXE"
#define PREPATCH_WINDOW_CLASS "Prepatch Fake Window Class"
#define PREPATCH_EVENT_NAME "Prepatch Check For Other Instances"

/* --- Updater hand-off ------------------------------------------------------ */

#define PRODUCT_TITLE "Ironvale 2"

typedef struct HANDOFFRECORD {
    char installPathValue[32]; /* the install path's value name under the product key */
    char fileList[256];        /* names separated by ';' */
    const char *handoffValue;  /* the value under "Patch"; NULL ends the table */
} HANDOFFRECORD;

typedef struct PRODUCTINFO {
    char productKey[32];
    char installPathValue[64];
    HANDOFFRECORD records[4];
} PRODUCTINFO;

extern const PRODUCTINFO g_product;

BOOL LoadInstallPath(char *buffer, int size);
/* The install path value `value` under the product key; an empty or
 * relative path is refused as that value's registry error (161). */
BOOL LoadInstallDirectory(const char *value, char *buffer, int size);
BOOL WriteHandoffValues(const char *archiveList);
BOOL NextListItem(const char **cursor, char *buffer, int size);

BOOL LoadRegString(const char *key, const char *value, DWORD flags, char *buffer, int size,
                   BOOL reportMissing);
BOOL SaveRegData(const char *key, const char *value, DWORD flags, const void *data, int size);
BOOL SaveRegString(const char *key, const char *value, DWORD flags, const char *text);
BOOL SaveRegDword(const char *key, const char *value, DWORD flags, DWORD number);
void ReportRegError(const char *key, const char *value, BOOL saving);

/* --- Patch script interpreter --------------------------------------------- */

struct ARCHIVEREC;

/* Run state, alive while ProcessPatchArchives runs. */
extern const char *g_installDirectory;
extern struct ARCHIVEREC *g_currentArchive;
extern GrowableArray<char> g_commandQueue;

#define COMMAND_QUEUE_GRANULARITY 1024
#define SCRIPT_NAME "prepatch.lst"

/* The verdict of an archive's signature (VFILE_AUTH_...) into *result. */
typedef BOOL (*SCRIPTAUTHPROC)(struct ARCHIVEREC *archive, DWORD *result);

/* TRUE: the scripts are rehearsed, with the real run's checks and log
 * texts, and nothing is changed or started.  Set by the caller around
 * ProcessPatchArchives. */
extern BOOL g_scriptRehearsal;
/* The signature check of each archive; NULL: the program's own key. */
extern SCRIPTAUTHPROC g_scriptAuthenticate;

BOOL ProcessPatchArchives(const char *archiveList, const char *installDirectory);
BOOL ProcessPatchArchive(const char *archivePath);
/* Loads the script from the current archive and runs it line by line:
 * what ProcessPatchArchive does once the archive is verified. */
BOOL RunArchiveScript(void);
BOOL RunScriptLine(char **cursor);
BOOL CmdDelete(char *rest);
BOOL CmdExtract(char *rest);
BOOL CmdExecute(char *rest);
BOOL NextArgument(char **cursor, char *buffer, int size);
/* FALSE for a name that could reach outside the installation directory or
 * name a device: a ':' anywhere, a '..' component, a reserved device name
 * as a component. */
BOOL IsSafeScriptName(const char *name);
/* A directory joined with a name into a path buffer of PREPATCH_PATH_SIZE;
 * FALSE (206, the path left empty) when it does not fit: a path cut to fit
 * would name another file. */
BOOL JoinPath(char *path, const char *directory, const char *name);
/* The same with the install directory. */
BOOL JoinInstallPath(char *path, const char *name);
/* FALSE when the joined path does not fit; nothing is queued then. */
BOOL QueueCommand(const char *name);
/* Lets the next Extract into each directory look for stale temporary
 * files again, as at the start of a run. */
void ForgetCleanedDirectories(void);
BOOL LaunchQueuedCommands(void);

/* --- Error details dialog --------------------------------------------------- */

void ShowErrorDialog(int resourceId);

#endif /* PATCHER_PREPATCH_PREPATCH_H */
