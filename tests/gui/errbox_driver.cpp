/*
 * errbox_driver.cpp -- drives the real critical-error box of errbox_app
 * under Wine and Xvfb: for each case it starts the program, finds the box,
 * reads its text and buttons, keeps a screenshot, answers the box and
 * checks that the program went on or ended as the answer says.
 *
 * usage: errbox_driver APP.exe SCREENSHOT_DIR
 * Ends with 0 when every check passed.  A Windows program of its own: its
 * whole job is another program's window.
 */
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

// Main runs the rows of kCases in order through RunCase, then CheckLog once over the log files
// those runs left beside the program. Every result goes through Check, which prints a line and
// raises one of these two counters, so one failed check does not hide the later ones; the counters
// also decide the exit code. RunCase finds the box by class and caption, not by process, so the
// cases run one at a time and each program is ended before the next starts.
static int g_passed, g_failed;

// Does not stop the run on failure: a caller whose next steps need the result must test it and
// return itself.
static void Check(bool ok, const char *what, const std::string &detail = "")
{
    if (ok)
        ++g_passed;
    else
        ++g_failed;
    printf("%s %s%s%s\n", ok ? "ok  " : "FAIL", what, detail.empty() ? "" : ": ", detail.c_str());
}

/* Waits up to `ms` for `done`, polling every 5 ms. */
template <typename Done> static bool WaitFor(Done done, DWORD ms)
{
    DWORD start = GetTickCount();
    while (!done()) {
        // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10
        // gives 32 ms. The condition is tested before the clock, so it runs at least once even
        // with ms 0.
        if (GetTickCount() - start > ms)
            return false;
        Sleep(5);
    }
    return true;
}

// A copy of what one child window showed while the box was open. The strings outlive the box, the
// window handle does not.
struct Control {
    HWND window;
    int id;
    std::string className;
    std::string text;
    LONG style;
};

static BOOL CALLBACK CollectChild(HWND child, LPARAM param)
{
    // EnumChildWindows returns only after the last callback, so param can point to a local vector
    // of the caller.
    std::vector<Control> *controls = (std::vector<Control> *)param;
    Control control;
    control.window = child;
    control.id = GetDlgCtrlID(child);
    // One buffer serves both calls, so the class name is copied out before the text overwrites it.
    // Text beyond 2047 characters is cut.
    char buffer[2048];
    GetClassNameA(child, buffer, sizeof(buffer));
    control.className = buffer;
    GetWindowTextA(child, buffer, sizeof(buffer));
    control.text = buffer;
    control.style = GetWindowLongA(child, GWL_STYLE);
    controls->push_back(control);
    return TRUE;
}

/* Saves the whole screen as a 24-bit BMP. */
static bool SaveScreenshot(const std::string &path)
{
    HDC screen = GetDC(NULL);
    int width = GetDeviceCaps(screen, HORZRES);
    int height = GetDeviceCaps(screen, VERTRES);
    HDC memory = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, width, height);
    HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, width, height, screen, 0, 0, SRCCOPY);
    // GetDIBits needs a bitmap that is not selected into a device context, so the old one goes
    // back first.
    SelectObject(memory, old);

    BITMAPINFOHEADER info = {};
    info.biSize = sizeof(info);
    info.biWidth = width;
    // A positive height means the rows are stored bottom up, as GetDIBits then delivers them.
    info.biHeight = height;
    info.biPlanes = 1;
    info.biBitCount = 24;
    info.biCompression = BI_RGB;
    // BMP rows are padded to a multiple of 4 bytes: a width of 1366 needs 4098 bytes and takes
    // 4100.
    int stride = (width * 3 + 3) & ~3;
    std::vector<BYTE> pixels((size_t)stride * height);
    GetDIBits(memory, bitmap, 0, height, pixels.data(), (BITMAPINFO *)&info, DIB_RGB_COLORS);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(NULL, screen);

    BITMAPFILEHEADER file = {};
    file.bfType = 0x4D42;
    // The pixels follow the two headers directly, at 14 + 40 = 54 bytes, since 24-bit images need
    // no colour table.
    file.bfOffBits = sizeof(file) + sizeof(info);
    file.bfSize = file.bfOffBits + (DWORD)pixels.size();
    FILE *out = fopen(path.c_str(), "wb");
    if (!out)
        return false;
    fwrite(&file, sizeof(file), 1, out);
    fwrite(&info, sizeof(info), 1, out);
    fwrite(pixels.data(), 1, pixels.size(), out);
    fclose(out);
    return true;
}

enum Press { PRESS_OK, PRESS_CANCEL, PRESS_ENTER };

// One run of the program: what to start, what the box must show, how to answer it and the exit
// code that must follow.
struct Case {
    const char *label;
    const char *argument;      /* "recoverable" or "fatal" */
    Press press;
    const char *buttons;       /* the buttons' texts, in order */
    int defaultId;             /* the button with the focus */
    const char *prompt;        /* the end of the box text */
    DWORD exitCode;            /* 100: VErrShowError returned TRUE */
};

// Compared byte for byte with the end of the box text, so tabs, line breaks and the missing final
// newline all count.
static const char kKeepRunning[] =
    "Do you wish to keep running anyway?\n\tOK:\tKeep running\n\tCancel:\tTerminate application";
static const char kFatalPrompt[] = "Press OK to end the error box test.";

// Cancel has the focus in a recoverable box, so Enter must end the program with 7 just as Cancel
// does. No row expects 101, the code for a FALSE return.
static const Case kCases[] = {
    {"recoverable_ok", "recoverable", PRESS_OK, "OK,Cancel", IDCANCEL, kKeepRunning, 100},
    {"recoverable_cancel", "recoverable", PRESS_CANCEL, "OK,Cancel", IDCANCEL, kKeepRunning, 7},
    {"recoverable_enter", "recoverable", PRESS_ENTER, "OK,Cancel", IDCANCEL, kKeepRunning, 7},
    {"fatal_ok", "fatal", PRESS_OK, "OK", IDOK, kFatalPrompt, 7},
};

static std::string CaseName(const Case &c, const char *what)
{
    return std::string(c.label) + ": " + what;
}

static void RunCase(const std::string &app, const std::string &shots, const Case &c)
{
    // The quotes keep a program path with spaces together as one argument.
    std::string command = "\"" + app + "\" " + c.argument;
    STARTUPINFOA startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    // CreateProcessA takes the command line as a writable buffer, and the copied range leaves out
    // the terminator, which is added next.
    std::vector<char> line(command.begin(), command.end());
    line.push_back('\0');
    if (!CreateProcessA(app.c_str(), line.data(), NULL, NULL, FALSE, 0, NULL, NULL, &startup,
                        &process)) {
        Check(false, CaseName(c, "program started").c_str());
        return;
    }

    /* The caption is the program's file name without its extension. */
    std::string caption = app.substr(app.find_last_of("\\/") + 1);
    // Z:\out\errbox_app.exe has become errbox_app.exe and now becomes errbox_app. Without a
    // separator or a dot the text stays whole, since npos + 1 is 0 and a length of npos means up
    // to the end.
    caption = caption.substr(0, caption.find_last_of('.'));
    HWND box = NULL;
    // The lambda sets box by reference, so it holds the window once the wait succeeds. "#32770" is
    // the system's dialog class, which message boxes use too.
    bool shown = WaitFor([&] {
        box = FindWindowA("#32770", caption.c_str());
        return box && IsWindowVisible(box);
    }, 20000);
    Check(shown, CaseName(c, "box shown").c_str(), caption);
    if (!shown) {
        TerminateProcess(process.hProcess, 1);
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
        return;
    }
    Sleep(150); /* let it paint before the screenshot */

    std::vector<Control> controls;
    EnumChildWindows(box, CollectChild, (LPARAM)&controls);
    std::string text, buttons;
    HWND ok = NULL, cancel = NULL;
    for (const Control &control : controls) {
        // An icon is also a Static control but has no text, so empty ones are passed over.
        if (control.className == "Static" && !control.text.empty())
            text = control.text;
        if (control.className == "Button") {
            buttons += (buttons.empty() ? "" : ",") + control.text;
            if (control.id == IDOK)
                ok = control.window;
            if (control.id == IDCANCEL)
                cancel = control.window;
        }
    }
    // rfind with position 0 matches only at the start, which makes this a prefix test.
    Check(text.rfind("This application has encountered a critical error:\n\n"
                     "The file data is corrupt.\r\n\nProgram:\t", 0) == 0,
          CaseName(c, "first line and program").c_str(), text.substr(0, 90));
    Check(text.find("\nFile:\terrbox_app.cpp\nLine:\t21\n\nThe archive's third sector failed "
                    "its check.\n\n") != std::string::npos,
          CaseName(c, "place and text").c_str());
    size_t promptLength = strlen(c.prompt);
    // The size test comes first because the subtraction is unsigned and would wrap on a shorter
    // text.
    Check(text.size() > promptLength &&
              text.compare(text.size() - promptLength, promptLength, c.prompt) == 0,
          CaseName(c, "prompt").c_str(), text.substr(text.size() > 60 ? text.size() - 60 : 0));
    Check(buttons == c.buttons, CaseName(c, "buttons").c_str(), buttons);

    // GetFocus would see only this driver's own thread, so the box's thread is asked; the call
    // needs cbSize set.
    GUITHREADINFO thread = {};
    thread.cbSize = sizeof(thread);
    GetGUIThreadInfo(GetWindowThreadProcessId(box, NULL), &thread);
    Check(thread.hwndFocus && GetDlgCtrlID(thread.hwndFocus) == c.defaultId,
          CaseName(c, "default button has the focus").c_str());

    std::string shot = shots + "\\errbox_" + c.label + ".bmp";
    Check(SaveScreenshot(shot), CaseName(c, "screenshot kept").c_str(), shot);

    switch (c.press) {
    case PRESS_OK:
        SendMessageA(ok, BM_CLICK, 0, 0);
        break;
    case PRESS_CANCEL:
        SendMessageA(cancel, BM_CLICK, 0, 0);
        break;
    case PRESS_ENTER:
        // Posted, not sent, so that the keys pass through the box's message loop, where dialog
        // keys such as Enter are handled.
        PostMessageA(thread.hwndFocus, WM_KEYDOWN, VK_RETURN, 1 | (0x1C << 16));
        // 3u << 30 sets bits 30 and 31, which mark a key that was down and is now released.
        PostMessageA(thread.hwndFocus, WM_KEYUP, VK_RETURN, 1 | (0x1C << 16) | (3u << 30));
        break;
    }
    // The exit code is final only after the process has ended, so the wait comes first and its
    // result is part of the check.
    bool ended = WaitForSingleObject(process.hProcess, 15000) == WAIT_OBJECT_0;
    DWORD exitCode = 0;
    GetExitCodeProcess(process.hProcess, &exitCode);
    Check(ended && exitCode == c.exitCode, CaseName(c, "program went on or ended").c_str(),
          "exit code " + std::to_string(exitCode));
    if (!ended)
        TerminateProcess(process.hProcess, 1);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
}

/* The newest error log beside the program: its traces through the
 * debug-help library name the function that called VErrShowError. */
static void CheckLog(const std::string &app)
{
    std::string errors = app.substr(0, app.find_last_of("\\/") + 1) + "Errors\\";
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((errors + "* Error.txt").c_str(), &found);
    std::string newest;
    FILETIME newestTime = {};
    if (search != INVALID_HANDLE_VALUE) {
        do {
            // newestTime starts at zero, so the first file found is taken; on equal times the
            // later one listed wins.
            if (CompareFileTime(&found.ftLastWriteTime, &newestTime) >= 0) {
                newestTime = found.ftLastWriteTime;
                newest = found.cFileName;
            }
        } while (FindNextFileA(search, &found));
        FindClose(search);
    }
    Check(!newest.empty(), "error log written", errors);
    if (newest.empty())
        return;
    std::string log;
    FILE *in = fopen((errors + newest).c_str(), "rb");
    if (in) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof(buffer), in)) > 0)
            log.append(buffer, n);
        fclose(in);
    }
    size_t trace = log.find("Stack Trace (Using DBGHELP.DLL)");
    size_t manual = log.find("Stack Trace (Manual)");
    // The search starts at the library trace, so an earlier mention does not count. If that
    // heading is missing, trace is npos and caller becomes npos too. The name must also come
    // before the manual trace; without that heading, manual is npos, the largest value, and sets
    // no limit.
    size_t caller = log.find("RaiseError", trace);
    Check(trace != std::string::npos && caller != std::string::npos && caller < manual,
          "dbghelp trace names the caller of VErrShowError");
    Check(log.find("Press OK") == std::string::npos && log.find("Do you wish") == std::string::npos,
          "prompt not in the log");
}

/* A path as Windows spells it: a Unix path is on Wine's drive Z:. */
static std::string WindowsPath(std::string path)
{
    // /tmp/shots becomes Z:\tmp\shots; a relative path only has its slashes turned.
    if (!path.empty() && path[0] == '/')
        path = "Z:" + path;
    for (char &c : path)
        if (c == '/')
            c = '\\';
    return path;
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: errbox_driver APP.exe SCREENSHOT_DIR\n");
        return 2;
    }
    std::string app = WindowsPath(argv[1]);
    std::string shots = WindowsPath(argv[2]);
    /* The real box: no test answer, no debugger output file. */
    SetEnvironmentVariableA("VELLUM_MESSAGE_BOX", NULL);
    // NULL removes a variable. RunCase passes no environment block, so the programs inherit this
    // one, and the removal must come before the first case.
    SetEnvironmentVariableA("VELLUM_DEBUG_OUTPUT", NULL);
    CreateDirectoryA(shots.c_str(), NULL);
    for (const Case &c : kCases)
        RunCase(app, shots, c);
    CheckLog(app);
    printf("%d passed, %d failed\n", g_passed, g_failed);
    return g_failed == 0 ? 0 : 1;
}
