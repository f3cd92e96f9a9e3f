/*
 * entry.cpp -- the spine of the pre-patch: the program's body, the check
 * for another pre-patch or a running updater, the order of one run, the
 * program's own path, and the start and end of the run log.
 */
#include "Patcher/Prepatch/prepatch.h"

#include "vellum/report/display.h"
#include "vellum/err/err.h"
#include "vellum/file/file.h"
#include "vellum/mem/mem.h"
#include "vellum/os/errormode.h"
#include "vellum/os/event.h"
#include "vellum/os/file.h"
#include "vellum/os/module.h"
#include "vellum/os/sync.h"
#include "vellum/os/system.h"
#include "vellum/os/window.h"
#include "vellum/str/str.h"

/* The window search when the event existed: 8 tries 250 ms apart. */
#define INSTANCE_SEARCH_TRIES 8
#define INSTANCE_SEARCH_PAUSE_MS 250

HANDLE g_prepatchMarker;

int PrepatchMain(void)
{
    VOsSetErrorMode(SEM_FAILCRITICALERRORS);
    VFileSetReadErrorMode(VFILE_READ_ERROR_FAIL, NULL);

    int failed = 0;
    if (!OtherInstanceRunning()) {
        WriteLogHeader();
        failed = RunPrepatch() ? 0 : 1;
        FinishRun(failed);
    }

    VFileShutdown();
    VErrShutdown();
    VMemDestroy();
    return failed;
}

BOOL OtherInstanceRunning(void)
{
    /* The pre-patch's own event stays open for the life of the process:
     * it is what marks this process as the running instance. */
    if (CheckOtherInstance(PREPATCH_WINDOW_CLASS, PREPATCH_EVENT_NAME, &g_prepatchMarker))
        return TRUE;
    HANDLE updaterEvent = NULL;
    BOOL running = CheckOtherInstance(UpdaterWindowClass(), UpdaterEventName(), &updaterEvent);
    if (updaterEvent != NULL)
        VOsCloseHandle(updaterEvent);
    return running;
}

BOOL CheckOtherInstance(const char *windowClass, const char *eventName, HANDLE *eventOut)
{
    if (eventOut != NULL)
        *eventOut = NULL;
    if (windowClass == NULL || eventName == NULL) {
        VErrSetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    HANDLE event = VOsCreateEvent(FALSE, FALSE, eventName);
    if (eventOut != NULL)
        *eventOut = event;
    /* An event that exists but may not be opened (made by a program that
     * runs with other rights, an updater started as administrator for
     * one) fails with 5: it marks a running instance all the same. */
    DWORD error = VErrGetLastError();
    if (error != ERROR_ALREADY_EXISTS && !(event == NULL && error == ERROR_ACCESS_DENIED))
        return FALSE;

    HWND window = NULL;
    for (int attempt = 0; attempt < INSTANCE_SEARCH_TRIES && window == NULL; ++attempt) {
        VOsSleep(INSTANCE_SEARCH_PAUSE_MS);
        window = VOsFindWindow(windowClass, NULL);
    }
    if (window == NULL)
        return TRUE;

    HWND popup = VOsGetLastActivePopup(window);
    if (popup != NULL)
        window = popup;
    HWND child = VOsGetTopWindow(window);
    VOsSetForegroundWindow(window);
    VOsSetFocus(child != NULL ? child : window);
    VOsShowWindow(window, SW_SHOWNORMAL);
    return TRUE;
}

BOOL RunPrepatch(void)
{
    char installPath[PREPATCH_PATH_SIZE];
    if (!LoadInstallPath(installPath, PREPATCH_PATH_SIZE))
        return FALSE;
    char archiveList[PREPATCH_ARCHIVE_LIST_SIZE];
    VMemZero(archiveList, sizeof archiveList);
    if (!GetExeName(archiveList, PREPATCH_PATH_SIZE))
        return FALSE;
    if (!WriteHandoffValues(archiveList))
        return FALSE;
    return ProcessPatchArchives(archiveList, installPath);
}

BOOL GetExeName(char *buffer, DWORD size)
{
    if (VOsGetModuleFileName(NULL, buffer, size) == 0) {
        LogPrintf("ERROR: Unable to get executable name\n%s\n\n", LastErrorText());
        return FALSE;
    }
    return TRUE;
}

BOOL GetExeDirectory(char *buffer, DWORD size)
{
    if (!GetExeName(buffer, size))
        return FALSE;
    PathStripFileName(buffer);
    return TRUE;
}

void WriteLogHeader(void)
{
    SYSTEMTIME now;
    VOsGetLocalTime(&now);
    WriteLogHeaderAt(&now);
}

void WriteLogHeaderAt(const SYSTEMTIME *time)
{
    BOOL clean = LogIsClean();
    LogAppend("Korvane PrePatch v2.23 compiled on May 25 2001\n");
    LogPrintf("This program patches %s\n\n", PRODUCT_TITLE);
    int hour = time->wHour;
    int hour12 = (hour + 11) % 12 + 1;
    LogPrintf("Log created at %2d:%02d %s on %02d/%02d/%02d\n\n", hour12, (int)time->wMinute,
              hour < 12 ? "am" : "pm", (int)time->wMonth, (int)time->wDay, (int)time->wYear);
    if (clean)
        LogSetClean();
}

void FinishRun(int failed)
{
    LogAppend(RunResultLine(failed));

    char path[PREPATCH_PATH_SIZE];
    if (!GetExeDirectory(path, PREPATCH_PATH_SIZE))
        path[0] = '\0';
    PathAppend(path, "prepatch.log", PREPATCH_PATH_SIZE);
    LogWriteFile(path);
    if (failed)
        ShowErrorDialog(IDD_ERROR_DIALOG);
    LogFree();
}
