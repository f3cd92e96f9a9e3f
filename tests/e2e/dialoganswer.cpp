/*
 * dialoganswer.cpp -- starts a pre-patch under Wine and answers its error
 * details dialog the way a user would, so that a failing run can be driven
 * to its end by the end-to-end test.  It prints what the dialog showed: the
 * caption, each control (id, class, shown or hidden, text) as it opened,
 * then, after Show Details, the log in the box; closes it with Enter in the
 * log box; and prints the program's exit code.
 *
 * Usage: dialoganswer TIMEOUT-MS PROGRAM.exe
 * The program runs in the current directory with this environment.
 * Output lines are "key: value"; texts have \ CR LF written as \\ \r \n.
 *
 * Exit code: 0 the dialog came and was answered and the program ended;
 * 1 the program ended without showing it; 2 neither happened within the
 * timeout (the program is then ended); 3 the program could not be started.
 */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "tests/gui/dialogprobe.h"

static const char kCaption[] = "Korvane PrePatch v2.23";

static void PrintText(const char *key, const std::string &text)
{
    std::string out;
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    printf("%s: %s\n", key, out.c_str());
}

static BOOL CALLBACK PrintControl(HWND control, LPARAM)
{
    char className[64], text[1024];
    GetClassNameA(control, className, sizeof className);
    GetWindowTextA(control, text, sizeof text);
    char key[128];
    snprintf(key, sizeof key, "control %d %s %s", GetDlgCtrlID(control), className,
             IsWindowVisible(control) ? "shown" : "hidden");
    PrintText(key, text);
    return TRUE;
}

/* A window of the process other than the dialog (a message box of the
 * library, say) is named when the dialog never comes. */
static BOOL CALLBACK PrintOtherWindow(HWND window, LPARAM param)
{
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner == (DWORD)param && IsWindowVisible(window)) {
        char className[64], caption[256];
        GetClassNameA(window, className, sizeof className);
        GetWindowTextA(window, caption, sizeof caption);
        printf("other window: %s '%s'\n", className, caption);
    }
    return TRUE;
}

static void EndProcess(PROCESS_INFORMATION &process, DWORD ms)
{
    DWORD code = 0;
    if (WaitForSingleObject(process.hProcess, ms) == WAIT_OBJECT_0) {
        GetExitCodeProcess(process.hProcess, &code);
        printf("exit: %lu\n", code);
    } else {
        printf("exit: still running, ended\n");
        TerminateProcess(process.hProcess, 9);
        WaitForSingleObject(process.hProcess, 5000);
    }
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        printf("usage: dialoganswer TIMEOUT-MS PROGRAM.exe\n");
        return 3;
    }
    setvbuf(stdout, NULL, _IONBF, 0); /* all of it seen, even if this driver is killed */
    DWORD timeout = strtoul(argv[1], NULL, 10);
    const char *program = argv[2];
    PROCESS_INFORMATION process;
    if (!StartProgram(program, &process)) {
        printf("cannot start %s: error %lu\n", program, GetLastError());
        return 3;
    }

    HWND dialog = NULL;
    bool ended = false;
    WaitFor([&] {
        dialog = FindShownDialog(kCaption, process.dwProcessId);
        ended = WaitForSingleObject(process.hProcess, 0) == WAIT_OBJECT_0;
        return dialog != NULL || ended;
    }, timeout);
    if (dialog == NULL) {
        printf("dialog: none\n");
        if (!ended)
            EnumWindows(PrintOtherWindow, (LPARAM)process.dwProcessId);
        EndProcess(process, 0);
        return ended ? 1 : 2;
    }

    printf("dialog: shown\n");
    Sleep(50); /* past the first paint */
    char caption[256];
    GetWindowTextA(dialog, caption, sizeof caption);
    PrintText("caption", caption);
    EnumChildWindows(dialog, PrintControl, 0);

    HWND show = GetDlgItem(dialog, 1002), edit = GetDlgItem(dialog, 1001);
    if (show != NULL)
        SendMessageA(show, BM_CLICK, 0, 0);
    HWND hide = GetDlgItem(dialog, 1003);
    printf("details: %s\n", hide != NULL && IsWindowVisible(hide) ? "shown" : "not shown");
    printf("focus: %d\n", GetDlgCtrlID(Focus(dialog)));
    PrintText("log box", edit != NULL ? EditText(edit) : std::string());

    /* Enter in the log box: the box does not take it, OK is the default
     * button, so the dialog ends. */
    PostKey(Focus(dialog), VK_RETURN, 0x1C);
    bool closed = WaitFor([&] { return !IsWindow(dialog); }, 20000);
    printf("closed: %s\n", closed ? "yes" : "no");
    EndProcess(process, closed ? 30000 : 0);
    return closed ? 0 : 2;
}
