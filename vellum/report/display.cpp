/*
 * display.cpp -- the critical-error display (VErrShowError), the
 * handle-leak report, the error handlers, the pending-context slot and the
 * error module's shutdown.
 */
#include "vellum/report/display.h"

#include "vellum/common/list.h"
#include "vellum/err/err.h"
#include "vellum/report/errlog.h"
#include "vellum/mem/mem.h"
#include "vellum/os/debug.h"
#include "vellum/os/file.h"
#include "vellum/os/library.h"
#include "vellum/os/module.h"
#include "vellum/os/process.h"
#include "vellum/os/sync.h"
#include "vellum/os/ui.h"
#include "vellum/reg/reg.h"
#include "vellum/str/str.h"

#define VERR_TEXT_SIZE 1024   /* the box text and the debugger line */
#define VERR_NAME_SIZE 256    /* the error text and the shown name */
#define VERR_STRING_SIZE 256  /* one display string */

/* The tag of a HANDLER record in the memory manager. */
#define VERR_HANDLER_TAG ".?AUHANDLER@@"

/* The string resource of display string i is VERR_STRING_BASE + i. */
#define VERR_STRING_BASE 0x5100

/* The fixed flags of every critical-error box. */
#define VERR_BOX_FLAGS (MB_TASKMODAL | MB_SETFOREGROUND | MB_TOPMOST)

/* Indexes of the display strings. */
enum {
    VERR_STR_NO_TEXT,
    VERR_STR_HEADLINE,
    VERR_STR_PROGRAM,
    VERR_STR_FILE_LINE,
    VERR_STR_FUNCTION,
    VERR_STR_OBJECT,
    VERR_STR_HANDLE,
    VERR_STR_EXPRESSION,
    VERR_STR_TEXT,
    VERR_STR_PROMPT_TERMINATE,
    VERR_STR_PROMPT_KEEP_RUNNING,
    VERR_STR_FILE,
    VERR_STR_PROMPT_BREAK,
    VERR_STR_PROMPT_BREAK_OR_RUN,
    VERR_STR_EXCEPTION,
    VERR_STR_COUNT
};

/* The built-in display strings; a string resource of the program replaces
 * any of them. */
static const char *const s_builtinStrings[VERR_STR_COUNT] = {
    "ERROR #%u (0x%08x)",
    "This application has encountered a critical error:\n\n%s\n",
    "Program:\t%s\n",
    "File:\t%s\nLine:\t%d\n",
    "Function:\t%s\n",
    "Object:\t%s\n",
    "Handle:\t%s\n",
    "Expr:\t%s\n\n",
    "\n%s\n\n",
    "Press OK to terminate the application.",
    "Do you wish to keep running anyway?\n\tOK:\tKeep running\n\tCancel:\tTerminate application",
    "File:\t%s\n",
    "Do you wish to break to the debugger?\n\tYes:\tBreak to debugger\n\tNo:\tTerminate application",
    ("Do you wish to break to the debugger?\n\tYes:\tBreak to debugger\n\tNo:\tTerminate application"
     "\n\tCancel:\tKeep running"),
    "Exception:\t%s\n",
};

/* One row of the answer table, chosen by the debugger test and the
 * recoverable argument. */
typedef struct VERRBOXROW {
    int prompt;           /* display string of the prompt */
    UINT buttons;         /* buttons and default button */
    UINT icon;
    int breakAnswer;      /* 0: none (also what a failed box returns) */
    int keepRunningAnswer;
    int consumedAnswer;   /* the answer when a handler dealt with the error */
} VERRBOXROW;

static const VERRBOXROW s_boxRows[2][2] = {
    /* no debugger */
    {
        /* not recoverable */
        {VERR_STR_PROMPT_TERMINATE, MB_OK, MB_ICONSTOP, 0, 0, IDOK},
        /* recoverable */
        {VERR_STR_PROMPT_KEEP_RUNNING, MB_OKCANCEL | MB_DEFBUTTON2, MB_ICONEXCLAMATION, 0, IDOK,
         IDOK},
    },
    /* debugger */
    {
        {VERR_STR_PROMPT_BREAK, MB_YESNO | MB_DEFBUTTON2, MB_ICONSTOP, IDYES, 0, IDNO},
        {VERR_STR_PROMPT_BREAK_OR_RUN, MB_YESNOCANCEL | MB_DEFBUTTON2, MB_ICONEXCLAMATION, IDYES,
         IDCANCEL, IDCANCEL},
    },
};

/* One registered error handler. */
typedef struct HANDLER {
    VLISTLINK link;
    VERRHANDLERPROC callback;
} HANDLER;

static volatile LONG s_displayInProgress;
static volatile LONG s_errorsSuppressed;

static VLIST s_handlers = VLIST_INIT(s_handlers, HANDLER, link);

static const CONTEXT *s_pendingContext;
static VOSLOCK s_pendingContextLock;

static volatile LONG s_leakSettingRead;
static DWORD s_leakReportSetting;

/* The buffer of the display string being used (one display at a time). */
static char s_stringBuffer[VERR_STRING_SIZE];

/* The pending-context lock lives from program start to program exit; at
 * exit, handler records still linked are unlinked, not freed.  At start
 * the display becomes the memory manager's way to show its fatal errors:
 * the manager sits below this module and cannot call it by name. */
static struct VErrModuleLifetime {
    VErrModuleLifetime()
    {
        VOsLockInit(&s_pendingContextLock);
        VMemSetFatalErrorProc(VErrShowError);
    }
    ~VErrModuleLifetime()
    {
        VListClear(&s_handlers);
        VOsLockDelete(&s_pendingContextLock);
    }
} s_lifetime;

static const char *DisplayString(int index)
{
    if (VOsLoadString(VOsGetModuleHandle(), VERR_STRING_BASE + index, s_stringBuffer,
                      sizeof(s_stringBuffer)) > 0)
        return s_stringBuffer;
    return s_builtinStrings[index];
}

/* Appends display string `index` formatted with the arguments to the text,
 * cut to the room left. */
static void AppendDisplayString(char *text, int size, int index, ...)
{
    int length = VStrLen(text);
    if (length >= size - 1)
        return;
    va_list args;
    va_start(args, index);
    VStrPrintfV(text + length, size - length, DisplayString(index), args);
    va_end(args);
}

/*
 * A compiler's type-descriptor name of a structure (".?AUHANDLER@@") is
 * shown as "HANDLER (.?AUHANDLER@@)"; any other name as it is.
 */
static void ApplyTypeTagRule(const char *name, char *shown, int size)
{
    int length = VStrLen(name);
    if (length < 6 || name[0] != '.' || name[3] != 'U' ||
        (!VStrChr(name + 4, '?') && !VStrChr(name + 4, '@'))) {
        VStrCopy(shown, name, size);
        return;
    }
    VStrCopy(shown, name + 4, size);
    for (char *p = shown; *p; ++p) {
        if (*p == '?' || *p == '@') {
            *p = '\0';
            break;
        }
    }
    for (int end = VStrLen(shown); end > 0 && shown[end - 1] == '_'; --end)
        shown[end - 1] = '\0';
    VStrAppend(shown, " (", size);
    VStrAppend(shown, name, size);
    VStrAppend(shown, ")", size);
}

/* IsDebuggerPresent looked up at run time: a system without it has no
 * debugger. */
static BOOL DebuggerPresent(void)
{
    typedef BOOL(VOS_WINAPI * ISDEBUGGERPRESENTPROC)(void);
    HMODULE kernel = VOsLoadLibrary("KERNEL32.DLL");
    if (!kernel)
        return FALSE;
    BOOL present = FALSE;
    ISDEBUGGERPRESENTPROC isDebuggerPresent =
        (ISDEBUGGERPRESENTPROC)VOsGetProcAddress(kernel, "IsDebuggerPresent");
    if (isDebuggerPresent)
        present = isDebuggerPresent();
    VOsFreeLibrary(kernel);
    return present;
}

static const CONTEXT *TakePendingContext(void)
{
    VOsLockEnter(&s_pendingContextLock);
    const CONTEXT *context = s_pendingContext;
    s_pendingContext = NULL;
    VOsLockLeave(&s_pendingContextLock);
    return context;
}

void VErrSetPendingContext(const struct _CONTEXT *context)
{
    VOsLockEnter(&s_pendingContextLock);
    s_pendingContext = context;
    VOsLockLeave(&s_pendingContextLock);
}

/* What one display works with, step by step. */
typedef struct VERRDISPLAY {
    DWORD code;
    int line;
    char programPath[MAX_PATH];  /* the running program's path */
    char caption[MAX_PATH];      /* its stored file name without extension */
    char errorText[VERR_NAME_SIZE];
    char shownNameBuffer[VERR_NAME_SIZE];
    const char *shownName;       /* the name as shown; may be NULL */
    const char *shownText;       /* the further text; never NULL */
    char message[VERR_TEXT_SIZE];
    int logEnd;                  /* the box text's length before its prompt */
    const VERRBOXROW *row;
} VERRDISPLAY;

/* Step 1: one display at a time, none after a terminate decision.  TRUE
 * when this caller may show one; it then holds the error lock. */
static BOOL BeginDisplay(void)
{
    if (s_errorsSuppressed)
        return FALSE;
    /* Tested and set in one step: a second caller never waits. */
    if (VOsAtomicCompareExchange(&s_displayInProgress, 1, 0) != 0)
        return FALSE;
    VErrEnterErrorLock();
    return TRUE;
}

/* Step 2: the program's path, and its stored file name without the
 * extension as the box's caption (empty when it cannot be had). */
static void NameProgram(VERRDISPLAY *display)
{
    display->programPath[0] = '\0';
    display->caption[0] = '\0';
    VOsGetModuleFileName(NULL, display->programPath, sizeof(display->programPath));
    if (VOsGetStoredFileName(display->programPath, display->caption, sizeof(display->caption))) {
        char *dot = VStrChrR(display->caption, '.');
        if (dot)
            *dot = '\0';
    } else {
        display->caption[0] = '\0';
    }
}

/* Step 3: the code's text from the message sources, else the "no text"
 * string with the code's number. */
static void FindErrorText(VERRDISPLAY *display)
{
    display->errorText[0] = '\0';
    VErrGetErrorText(display->code, display->errorText, sizeof(display->errorText));
    if (!display->errorText[0])
        VStrPrintf(display->errorText, sizeof(display->errorText), DisplayString(VERR_STR_NO_TEXT),
                   (unsigned)(display->code & 0xFFFF), (unsigned)display->code);
}

/* Step 4: the name as shown (an object's or handle's type tag made
 * readable) and the further text, empty when there is none. */
static void ChooseShownName(VERRDISPLAY *display, const char *name, const char *text)
{
    display->shownName = name;
    if (name && name[0] && (display->line == VERR_LINE_OBJECT || display->line == VERR_LINE_HANDLE)) {
        ApplyTypeTagRule(name, display->shownNameBuffer, sizeof(display->shownNameBuffer));
        display->shownName = display->shownNameBuffer;
    }
    display->shownText = text ? text : "";
}

/* Step 5: the debugger line, "name(line) : error n: text". */
static void WriteDebuggerLine(VERRDISPLAY *display)
{
    char *message = display->message;
    int size = (int)sizeof(display->message);
    message[0] = '\0';
    if (display->shownName)
        VStrCopy(message, display->shownName, size);
    int length = VStrLen(message);
    if (display->line > 0)
        VStrPrintf(message + length, size - length, "(%u)", (unsigned)display->line);
    length = VStrLen(message);
    VStrPrintf(message + length, size - length, " : error %u: ",
               (unsigned)(display->code & 0xFFFF));
    VStrAppend(message, display->errorText, size);
    VOsOutputDebugString(message);
}

/* The display string that shows a place of the given kind. */
static int PlaceString(int line)
{
    switch (line) {
    case VERR_LINE_FUNCTION:
        return VERR_STR_FUNCTION;
    case VERR_LINE_OBJECT:
        return VERR_STR_OBJECT;
    case VERR_LINE_HANDLE:
        return VERR_STR_HANDLE;
    case VERR_LINE_FILE:
        return VERR_STR_FILE;
    case VERR_LINE_EXCEPTION:
        return VERR_STR_EXCEPTION;
    default:
        return VERR_STR_FILE_LINE;
    }
}

/* Step 6: the box text without its prompt, which is also the error log's
 * text: headline, program, the place when named, and the expression of an
 * assertion or the further text. */
static void ComposeBoxText(VERRDISPLAY *display)
{
    char *message = display->message;
    int size = (int)sizeof(display->message);
    message[0] = '\0';
    AppendDisplayString(message, size, VERR_STR_HEADLINE, display->errorText);
    AppendDisplayString(message, size, VERR_STR_PROGRAM, display->programPath);
    if (display->shownName && display->shownName[0]) {
        int place = PlaceString(display->line);
        if (place == VERR_STR_FILE_LINE)
            AppendDisplayString(message, size, place, display->shownName, display->line);
        else
            AppendDisplayString(message, size, place, display->shownName);
    }
    AppendDisplayString(message, size,
                        display->code == VELLUM_ERROR_ASSERTION ? VERR_STR_EXPRESSION : VERR_STR_TEXT,
                        display->shownText);
    display->logEnd = VStrLen(message);
}

/* Step 7: the buttons, icon and prompt by whether a debugger is attached
 * and whether the error is recoverable; the prompt ends the box text. */
static UINT ChooseBox(VERRDISPLAY *display, BOOL recoverable)
{
    display->row = &s_boxRows[DebuggerPresent() ? 1 : 0][recoverable ? 1 : 0];
    VStrAppend(display->message, DisplayString(display->row->prompt), sizeof(display->message));
    return display->row->buttons | display->row->icon | VERR_BOX_FLAGS;
}

/* Step 8: the handlers in turn; the first that deals with the error stands
 * for the user's answer, else the box asks. */
static int AskForAnswer(VERRDISPLAY *display, UINT style)
{
    for (HANDLER *handler = (HANDLER *)VListFirst(&s_handlers); handler;
         handler = (HANDLER *)VListNext(&s_handlers, handler)) {
        if (!handler->callback(display->code, display->errorText, display->shownName, display->line,
                               display->shownText))
            return display->row->consumedAnswer;
    }
    return VOsMessageBox(NULL, display->message, display->caption, style);
}

/* Step 10: break into the debugger or keep running (TRUE), or terminate:
 * errors are suppressed from now on and the process ends, unless it is
 * already ending on a system that reports so (FALSE). */
static BOOL ActOnAnswer(const VERRDISPLAY *display, int answer, DWORD exitCode)
{
    if (answer == display->row->breakAnswer) {
        VOsDebugBreakGuarded();
        VOsAtomicExchange(&s_displayInProgress, 0);
        return TRUE;
    }
    if (answer == display->row->keepRunningAnswer) {
        VOsAtomicExchange(&s_displayInProgress, 0);
        return TRUE;
    }

    VOsAtomicExchange(&s_errorsSuppressed, 1);
    DWORD processExitCode = 0;
    BOOL ending = (VOsGetVersion() & 0x80000000u) &&
                  VOsGetExitCodeProcess(VOsGetCurrentProcess(), &processExitCode) &&
                  processExitCode != STILL_ACTIVE;
    if (!ending)
        VOsTerminateProcess(VOsGetCurrentProcess(), exitCode);
    VOsAtomicExchange(&s_displayInProgress, 0);
    return FALSE;
}

/* Kept out of line, so that the error log's traces find this function's
 * frame between the log writer's and the caller's; for the same reason the
 * log writer is called from here and from no step of its own. */
__attribute__((noinline)) BOOL VErrShowError(DWORD code, const char *name, int line,
                                             const char *text, BOOL recoverable,
                                             DWORD exitCode)
{
    if (!BeginDisplay())
        return FALSE;

    VERRDISPLAY display;
    display.code = code;
    display.line = line;
    NameProgram(&display);
    FindErrorText(&display);
    ChooseShownName(&display, name, text);
    WriteDebuggerLine(&display);
    ComposeBoxText(&display);
    UINT style = ChooseBox(&display, recoverable);
    int answer = AskForAnswer(&display, style);
    VErrLeaveErrorLock();

    /* Step 9: the error log, with the box text without its prompt and the
     * pending thread context, if any. */
    const CONTEXT *context = TakePendingContext();
    display.message[display.logEnd] = '\0';
    VErrWriteErrorLog(display.message, context);

    return ActOnAnswer(&display, answer, exitCode);
}

void VErrReportHandleLeak(const char *typeName, const char *description)
{
    if (VOsAtomicCompareExchange(&s_leakSettingRead, 1, 0) == 0) {
        DWORD setting = 0;
        if (!VRegLoadDword("Internal", "Debug Memory", 0, &setting))
            setting = 0;
        s_leakReportSetting = setting;
    }
    if (!s_leakReportSetting)
        return;

    char shownName[VERR_NAME_SIZE];
    if (description && description[0])
        VStrPrintf(shownName, sizeof(shownName), "%s (%s)", typeName ? typeName : "",
                   description);
    else
        VStrPrintf(shownName, sizeof(shownName), "%s", typeName ? typeName : "");
    VErrShowError(VELLUM_ERROR_HANDLE_NEVER_RELEASED, shownName, VERR_LINE_HANDLE, NULL, TRUE, 1);
}

BOOL VErrAddHandler(VERRHANDLERPROC callback)
{
    if (!callback) {
        VErrSetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    HANDLER *handler =
        (HANDLER *)VMemAlloc(sizeof(HANDLER), VERR_HANDLER_TAG, VERR_LINE_OBJECT, VMEM_ZERO);
    handler->callback = callback;
    VErrEnterErrorLock();
    VListInsertTail(&s_handlers, handler);
    VErrLeaveErrorLock();
    return TRUE;
}

BOOL VErrShutdown(void)
{
    HANDLER *handler;
    while ((handler = (HANDLER *)VListFirst(&s_handlers)) != NULL) {
        VListUnlink(&handler->link);
        VMemFree(handler, VERR_HANDLER_TAG, VERR_LINE_OBJECT, 0);
    }
    VErrFreeMessageSources();
    VErrDeleteErrorLock();
    return TRUE;
}
