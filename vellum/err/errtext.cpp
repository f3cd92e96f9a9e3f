/*
 * errtext.cpp -- the last-error convention, the error lock and the text of
 * an error code from the message sources.
 */
#include "vellum/err/err.h"

#include "vellum/os/error.h"
#include "vellum/os/heap.h"
#include "vellum/os/module.h"
#include "vellum/os/sync.h"

/* One message source: which module's message table serves a facility. */
typedef struct MSGSOURCE {
    WORD facility;
    HMODULE module;
    struct MSGSOURCE *next;
} MSGSOURCE;

static MSGSOURCE *g_sources;
static BOOL g_sourcesInitialized;

/*
 * The error lock is created by its first user: the counter starts at -1,
 * and the user whose increment brings it to 0 initialises the lock; every
 * other user undoes its increment and waits until the lock is ready.
 */
static volatile LONG g_lockCounter = -1;
static volatile LONG g_lockReady;
static VOSLOCK g_errorLock;

void VErrSetLastError(DWORD code)
{
    VOsSetLastError(code);
}

DWORD VErrGetLastError(void)
{
    return VOsGetLastError();
}

void VErrEnterErrorLock(void)
{
    if (VOsAtomicIncrement(&g_lockCounter) == 0) {
        VOsLockInit(&g_errorLock);
        VOsAtomicExchange(&g_lockReady, 1);
    } else {
        VOsAtomicDecrement(&g_lockCounter);
        while (VOsAtomicCompareExchange(&g_lockReady, 1, 1) != 1)
            VOsSleep(0);
    }
    VOsLockEnter(&g_errorLock);
}

void VErrLeaveErrorLock(void)
{
    VOsLockLeave(&g_errorLock);
}

void VErrDeleteErrorLock(void)
{
    if (VOsAtomicCompareExchange(&g_lockReady, 0, 1) == 1) {
        VOsLockDelete(&g_errorLock);
        VOsAtomicExchange(&g_lockCounter, -1);
    }
}

static void AppendSource(WORD facility, HMODULE module)
{
    MSGSOURCE *source = (MSGSOURCE *)VOsHeapAlloc(sizeof(MSGSOURCE));
    if (!source)
        return;                 /* its codes fall back to the system table */
    source->facility = facility;
    source->module = module;
    MSGSOURCE **tail = &g_sources;
    while (*tail)
        tail = &(*tail)->next;
    *tail = source;
}

void VErrFreeMessageSources(void)
{
    g_sourcesInitialized = FALSE;
    MSGSOURCE *source = g_sources;
    g_sources = NULL;
    while (source) {
        MSGSOURCE *next = source->next;
        VOsHeapFree(source);
        source = next;
    }
}

BOOL VErrGetErrorText(DWORD code, char *buffer, DWORD bufferSize)
{
    if (!buffer || !bufferSize) {
        VErrSetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }

    VErrEnterErrorLock();
    if (!g_sourcesInitialized) {
        g_sourcesInitialized = TRUE;
        HMODULE self = VOsGetModuleHandle();
        AppendSource(VERR_FACILITY_VELLUM, self);
        AppendSource(VERR_FACILITY_DIRECTDRAW, self);
        AppendSource(VERR_FACILITY_DIRECTSOUND, self);
    }
    HMODULE module = NULL;
    BOOL found = FALSE;
    for (MSGSOURCE *source = g_sources; source; source = source->next) {
        if (source->facility == VERR_FACILITY(code)) {
            module = source->module;
            found = TRUE;
            break;
        }
    }
    VErrLeaveErrorLock();

    buffer[0] = '\0';
    DWORD flags = found ? FORMAT_MESSAGE_FROM_HMODULE : FORMAT_MESSAGE_FROM_SYSTEM;
    DWORD length = VOsFormatMessage(flags, module, code,
                                    MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                                    buffer, bufferSize);
    return length != 0;
}
