/*
 * dialogdriver.cpp -- drives the error details dialog of dialoghost.exe
 * from a second program, as a user would, and reads back what a user would
 * see: which controls show, the window's height, where the focus is, the
 * log in the box, and how the dialog ends.  One row of the table a run of
 * the host.  Screenshots of the collapsed and the expanded dialog go to the
 * artefact directory: over the test log, and (program-*.bmp) over the real
 * program's own log.
 *
 * The last row runs the pre-patch program itself, with no install path in
 * the registry, so that its run fails and it shows the dialog over its log.
 *
 * Usage: dialogdriver HOST.exe ARTEFACT-DIR PREPATCH.exe
 * Exit code 0 when every check of every row passed.
 */
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <string>

#include "tests/gui/dialogprobe.h"

static int g_failures;
static int g_checks;

#define CHECK(cond, ...)                                                   \
    do {                                                                   \
        ++g_checks;                                                        \
        if (!(cond)) {                                                     \
            ++g_failures;                                                  \
            printf("  FAIL %s:%d: %s: ", __FILE__, __LINE__, #cond);       \
            printf(__VA_ARGS__);                                           \
            printf("\n");                                                  \
        }                                                                  \
    } while (0)

static const char kCaption[] = "Korvane PrePatch v2.23";

static int Height(HWND window)
{
    RECT r;
    GetWindowRect(window, &r);
    return r.bottom - r.top;
}

static bool Shown(HWND control)
{
    return IsWindowVisible(control) && IsWindowEnabled(control);
}

static bool Gone(HWND control)
{
    return !IsWindowVisible(control) && !IsWindowEnabled(control);
}

/* A control's rectangle in the dialog's client coordinates. */
static RECT ClientRect(HWND dialog, HWND control)
{
    RECT r;
    GetWindowRect(control, &r);
    MapWindowPoints(NULL, dialog, (POINT *)&r, 2);
    return r;
}

/* The screen under the window, as a 24-bit BMP. */
static void Screenshot(HWND window, const std::string &path)
{
    RECT r;
    GetWindowRect(window, &r);
    int w = r.right - r.left, h = r.bottom - r.top;
    HDC screen = GetDC(NULL);
    HDC memory = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, w, h);
    HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, w, h, screen, r.left, r.top, SRCCOPY);
    SelectObject(memory, old);
    BITMAPINFOHEADER info;
    memset(&info, 0, sizeof info);
    info.biSize = sizeof info;
    info.biWidth = w;
    info.biHeight = h;
    info.biPlanes = 1;
    info.biBitCount = 24;
    int stride = (w * 3 + 3) & ~3;
    std::string pixels((size_t)stride * h, '\0');
    GetDIBits(memory, bitmap, 0, h, &pixels[0], (BITMAPINFO *)&info, DIB_RGB_COLORS);
    BITMAPFILEHEADER file;
    memset(&file, 0, sizeof file);
    file.bfType = 0x4D42;
    file.bfOffBits = sizeof file + sizeof info;
    file.bfSize = file.bfOffBits + (DWORD)pixels.size();
    FILE *out = fopen(path.c_str(), "wb");
    if (out) {
        fwrite(&file, sizeof file, 1, out);
        fwrite(&info, sizeof info, 1, out);
        fwrite(pixels.data(), 1, pixels.size(), out);
        fclose(out);
    }
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(NULL, screen);
}

enum End { END_ENTER, END_ESCAPE, END_CLICK_OK };

struct Row {
    const char *name;
    bool expand;   /* Show Details before the end */
    bool collapse; /* then Hide Details again */
    End end;
    bool program;  /* the real pre-patch, failing for want of an install path */
};

static const Row kRows[] = {
    {"enter-collapsed", false, false, END_ENTER, false},
    {"escape-expanded", true, false, END_ESCAPE, false},
    {"enter-in-log-box", true, false, END_ENTER, false},
    {"toggle-then-ok", true, true, END_CLICK_OK, false},
    {"escape-after-toggle", true, true, END_ESCAPE, false},
    {"prepatch-without-install-path", true, false, END_ENTER, true},
};

static std::string ExpectedLog()
{
    std::string text = "Korvane PrePatch v2.23 compiled on May 25 2001\r\n";
    char line[128];
    for (int i = 1; i <= 40; ++i) {
        snprintf(line, sizeof line, "Detail line %d: C:\\Games\\Ironvale II\\file%02d.dat\r\n", i, i);
        text += line;
    }
    return text + "ERROR: unable to authenticate archive\r\n\r\nRESULT: Prepatch failed\r\n\r\n";
}

/* What the real program's log box holds: its header, the registry error
 * and the failed result. */
static bool ProgramLogFits(const std::string &log)
{
    const std::string result = "RESULT: Prepatch failed\r\n\r\n";
    return log.rfind("Korvane PrePatch v2.23 compiled on May 25 2001\r\n", 0) == 0
           && log.find("Registry error loading key 'Ironvale II FCE\\InstallPath'\r\n") != std::string::npos
           && log.size() > result.size() && log.compare(log.size() - result.size(), result.size(), result) == 0;
}

/* shots: the name the row's screenshots begin with, or NULL for none. */
static void RunRow(const char *host, const std::string &artefacts, const Row &row, const char *shots)
{
    printf("row %s\n", row.name);
    if (row.program)
        RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\Korvane Entertainment\\Ironvale II FCE");
    PROCESS_INFORMATION process;
    if (!StartProgram(host, &process)) {
        CHECK(false, "cannot start %s: %lu", host, GetLastError());
        return;
    }
    HWND dialog = NULL;
    bool found = WaitFor([&] { return (dialog = FindShownDialog(kCaption, process.dwProcessId)) != NULL; }, 15000);
    CHECK(found, "dialog not shown");
    if (!found) {
        TerminateProcess(process.hProcess, 9);
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
        return;
    }
    Sleep(50); /* past the first paint */

    HWND ok = GetDlgItem(dialog, IDCANCEL), edit = GetDlgItem(dialog, 1001);
    HWND show = GetDlgItem(dialog, 1002), hide = GetDlgItem(dialog, 1003), summary = GetDlgItem(dialog, 1004);
    CHECK(ok && edit && show && hide && summary, "controls missing");
    LONG style = GetWindowLongA(dialog, GWL_STYLE);
    CHECK(!(style & WS_SYSMENU) && (style & WS_CAPTION) == WS_CAPTION && (style & WS_POPUP),
          "style 0x%08lx", style);
    char text[256];
    GetWindowTextA(ok, text, sizeof text);
    CHECK(strcmp(text, "&OK") == 0, "OK text '%s'", text);
    GetWindowTextA(show, text, sizeof text);
    CHECK(strcmp(text, "&Show Details >>") == 0, "show text '%s'", text);
    LRESULT defId = SendMessageA(dialog, DM_GETDEFID, 0, 0);
    CHECK(HIWORD(defId) == DC_HASDEFID && LOWORD(defId) == IDCANCEL, "default id 0x%lx", (long)defId);

    /* Dialog base units, found from where the template's OK button landed
     * (x 192, y 66, 66 x 15): the sizes to expect follow from them. */
    RECT okRect = ClientRect(dialog, ok);
    int bx = 0, by = 0;
    for (int u = 4; u <= 40 && !bx; ++u)
        if (MulDiv(192, u, 4) == okRect.left && MulDiv(66, u, 4) == okRect.right - okRect.left)
            bx = u;
    for (int u = 8; u <= 64 && !by; ++u)
        if (MulDiv(66, u, 8) == okRect.top && MulDiv(15, u, 8) == okRect.bottom - okRect.top)
            by = u;
    CHECK(bx && by, "base units from OK at %ld,%ld-%ld,%ld", okRect.left, okRect.top, okRect.right, okRect.bottom);
    RECT window, client;
    GetWindowRect(dialog, &window);
    GetClientRect(dialog, &client);
    int frame = (window.bottom - window.top) - (client.bottom - client.top);
    int expandedHeight = MulDiv(239, by, 8) + frame;
    CHECK(client.right == MulDiv(353, bx, 4), "client width %ld, expected %d", client.right, MulDiv(353, bx, 4));
    RECT summaryRect;
    GetWindowRect(summary, &summaryRect);
    int collapsedHeight = summaryRect.top - window.top;
    CHECK(ClientRect(dialog, summary).top == MulDiv(94, by, 8), "summary top");

    /* Opened collapsed: the dialog ends just above the Summary box. */
    CHECK(Height(dialog) == collapsedHeight, "collapsed height %d, expected %d", Height(dialog), collapsedHeight);
    CHECK(Shown(show) && Gone(hide), "show/hide buttons when collapsed");
    CHECK(Focus(dialog) == ok, "focus on OK when opened");
    if (shots)
        Screenshot(dialog, artefacts + "\\" + shots + "collapsed.bmp");

    if (row.expand) {
        SendMessageA(show, BM_CLICK, 0, 0);
        CHECK(Height(dialog) == expandedHeight, "expanded height %d, expected %d", Height(dialog), expandedHeight);
        CHECK(Shown(hide) && Gone(show), "show/hide buttons when expanded");
        RECT a = ClientRect(dialog, show), b = ClientRect(dialog, hide);
        CHECK(EqualRect(&a, &b), "the two buttons share one place");
        CHECK(Focus(dialog) == edit, "focus in the log box after Show Details");
        std::string log = EditText(edit);
        if (row.program)
            CHECK(ProgramLogFits(log), "log box holds '%s'", log.c_str());
        else
            CHECK(log == ExpectedLog(), "log box holds %u characters", (unsigned)log.size());
        LONG editStyle = GetWindowLongA(edit, GWL_STYLE);
        CHECK((editStyle & ES_READONLY) && (editStyle & ES_MULTILINE) && (editStyle & WS_VSCROLL),
              "edit style 0x%08lx", editStyle);
        /* Read-only: typing changes nothing.  Longer than the box: it scrolls. */
        SendMessageA(edit, WM_CHAR, 'x', 1);
        CHECK(EditText(edit) == log, "typing changed the log");
        if (!row.program) {
            SendMessageA(edit, WM_VSCROLL, SB_PAGEDOWN, 0);
            CHECK(SendMessageA(edit, EM_GETFIRSTVISIBLELINE, 0, 0) > 0, "the box did not scroll");
        }
        if (shots)
            Screenshot(dialog, artefacts + "\\" + shots + "expanded.bmp");
        if (row.collapse) {
            SendMessageA(hide, BM_CLICK, 0, 0);
            CHECK(Height(dialog) == collapsedHeight, "height after Hide Details %d", Height(dialog));
            CHECK(Shown(show) && Gone(hide), "show/hide buttons after Hide Details");
            CHECK(Focus(dialog) == ok, "focus on OK after Hide Details");
        }
    }

    HWND focus = Focus(dialog);
    switch (row.end) {
    case END_ENTER:
        PostKey(focus, VK_RETURN, 0x1C);
        break;
    case END_ESCAPE:
        PostKey(focus, VK_ESCAPE, 0x01);
        break;
    case END_CLICK_OK:
        PostMessageA(ok, BM_CLICK, 0, 0);
        break;
    }
    CHECK(WaitFor([&] { return !IsWindow(dialog); }, 20000), "dialog still open");
    DWORD wait = WaitForSingleObject(process.hProcess, 20000);
    DWORD code = 99;
    GetExitCodeProcess(process.hProcess, &code);
    DWORD expectedCode = row.program ? 1 : 0;
    CHECK(wait == WAIT_OBJECT_0 && code == expectedCode, "host ended with wait %lu, code %lu", wait, code);
    if (wait != WAIT_OBJECT_0)
        TerminateProcess(process.hProcess, 9);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
}

int main(int argc, char **argv)
{
    if (argc < 4) {
        printf("usage: dialogdriver HOST.exe ARTEFACT-DIR PREPATCH.exe\n");
        return 2;
    }
    CreateDirectoryA(argv[2], NULL);
    for (size_t i = 0; i < sizeof kRows / sizeof kRows[0]; ++i) {
        const Row &row = kRows[i];
        /* Pictures of the dialog over the test log, and of the real
         * program's own failed run. */
        const char *shots = row.program ? "program-" : row.expand && !row.collapse && row.end == END_ESCAPE ? "" : NULL;
        RunRow(row.program ? argv[3] : argv[1], argv[2], row, shots);
    }
    /* The failed run wrote its log beside the program. */
    std::string log = argv[3];
    log = log.substr(0, log.rfind('\\') + 1) + "prepatch.log";
    FILE *file = fopen(log.c_str(), "rb");
    CHECK(file != NULL, "no %s", log.c_str());
    if (file) {
        fclose(file);
        DeleteFileA(log.c_str());
    }
    printf("%d of %d checks passed\n", g_checks - g_failures, g_checks);
    return g_failures ? 1 : 0;
}
