/*
 * errdebug_driver.cpp -- a minimal debugger for the error display's tests
 * on the Windows face: runs a program under it, lets every exception go
 * on to the program's own handlers (as a debugger does that the user tells
 * to continue), counts the breakpoints the program raises in its own
 * image, writes that count to a file and ends with the program's exit
 * code.
 *
 * usage: errdebug_driver BREAKS_FILE PROGRAM [ARGUMENTS...]
 */
#include <windows.h>

#include <stdio.h>

#include <string>

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: errdebug_driver BREAKS_FILE PROGRAM [ARGUMENTS...]\n");
        return 2;
    }
    std::string command = std::string("\"") + argv[2] + "\"";
    for (int i = 3; i < argc; ++i)
        command += std::string(" ") + argv[i];
    STARTUPINFOA startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    if (!CreateProcessA(NULL, &command[0], NULL, NULL, TRUE, DEBUG_ONLY_THIS_PROCESS, NULL, NULL,
                        &startup, &process)) {
        fprintf(stderr, "errdebug_driver: cannot start %s (%lu)\n", argv[2], GetLastError());
        return 2;
    }
    ULONG_PTR imageBase = 0;
    /* The program's image: far smaller than this. */
    const ULONG_PTR imageSpan = 64u << 20;
    int breaks = 0;
    DWORD exitCode = 0;
    for (;;) {
        DEBUG_EVENT event;
        if (!WaitForDebugEvent(&event, 60000))
            break;
        DWORD status = DBG_CONTINUE;
        if (event.dwDebugEventCode == CREATE_PROCESS_DEBUG_EVENT) {
            imageBase = (ULONG_PTR)event.u.CreateProcessInfo.lpBaseOfImage;
            if (event.u.CreateProcessInfo.hFile)
                CloseHandle(event.u.CreateProcessInfo.hFile);
        } else if (event.dwDebugEventCode == LOAD_DLL_DEBUG_EVENT) {
            if (event.u.LoadDll.hFile)
                CloseHandle(event.u.LoadDll.hFile);
        } else if (event.dwDebugEventCode == EXCEPTION_DEBUG_EVENT) {
            const EXCEPTION_RECORD &record = event.u.Exception.ExceptionRecord;
            ULONG_PTR at = (ULONG_PTR)record.ExceptionAddress;
            if (record.ExceptionCode == EXCEPTION_BREAKPOINT && at >= imageBase &&
                at < imageBase + imageSpan) {
                ++breaks;
                status = DBG_EXCEPTION_NOT_HANDLED;
            } else if (record.ExceptionCode != EXCEPTION_BREAKPOINT) {
                status = DBG_EXCEPTION_NOT_HANDLED;
            }
        } else if (event.dwDebugEventCode == EXIT_PROCESS_DEBUG_EVENT) {
            exitCode = event.u.ExitProcess.dwExitCode;
            ContinueDebugEvent(event.dwProcessId, event.dwThreadId, DBG_CONTINUE);
            break;
        }
        ContinueDebugEvent(event.dwProcessId, event.dwThreadId, status);
    }
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    FILE *out = fopen(argv[1], "w");
    if (out) {
        fprintf(out, "%d\n", breaks);
        fclose(out);
    }
    return (int)exitCode;
}
