/*
 * debug.cpp (win32) -- debugger output, the debugger test and the guarded
 * breakpoint.
 */
#include "vellum/os/debug.h"

#include "vellum/os/backend/testhook.h"

void VOsOutputDebugString(const char *text)
{
    OutputDebugStringA(text);
    char path[MAX_PATH];
    if (!VOsTestDebugOutputFile(path, sizeof(path)))
        return;
    HANDLE file = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return;
    DWORD written;
    WriteFile(file, text, lstrlenA(text), &written, NULL);
    CloseHandle(file);
}

BOOL VOsIsDebuggerPresent(void)
{
    return IsDebuggerPresent();
}

/* The thread inside VOsDebugBreakGuarded, whose breakpoint the handler
 * swallows when no debugger took it. */
static volatile DWORD s_guardedThread;

static LONG CALLBACK SwallowBreakpoint(EXCEPTION_POINTERS *info)
{
    EXCEPTION_RECORD *record = info->ExceptionRecord;
    if (record->ExceptionCode != EXCEPTION_BREAKPOINT || s_guardedThread != GetCurrentThreadId())
        return EXCEPTION_CONTINUE_SEARCH;
    /* Go on behind the one-byte trap instruction. */
    const BYTE *at = (const BYTE *)record->ExceptionAddress;
    if (*at == 0xCC)
        info->ContextRecord->Eip = (DWORD)(ULONG_PTR)(at + 1);
    return EXCEPTION_CONTINUE_EXECUTION;
}

void VOsDebugBreakGuarded(void)
{
    /* An attached debugger sees the trap before any handler does. */
    void *handler = AddVectoredExceptionHandler(1, SwallowBreakpoint);
    if (!handler && !IsDebuggerPresent())
        return;
    s_guardedThread = GetCurrentThreadId();
    __asm__ volatile("int3");
    s_guardedThread = 0;
    if (handler)
        RemoveVectoredExceptionHandler(handler);
}
