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

/* Kept out of line, so that the error log's traces find this function's
 * frame between the log writer's and the caller's. */
__attribute__((noinline)) BOOL VErrShowError(DWORD code, const char *name, int line,
                                             const char *text, BOOL recoverable,
                                             DWORD exitCode)
{
    if (s_errorsSuppressed)
        return FALSE;
    /* Tested and set in one step: a second caller never waits. */
    if (VOsAtomicCompareExchange(&s_displayInProgress, 1, 0) != 0)
        return FALSE;
    VErrEnterErrorLock();

    char programPath[MAX_PATH];
    char caption[MAX_PATH];
    programPath[0] = '\0';
    caption[0] = '\0';
    VOsGetModuleFileName(NULL, programPath, sizeof(programPath));
    if (VOsGetStoredFileName(programPath, caption, sizeof(caption))) {
        char *dot = VStrChrR(caption, '.');
        if (dot)
            *dot = '\0';
    } else {
        caption[0] = '\0';
    }

    char errorText[VERR_NAME_SIZE];
    errorText[0] = '\0';
    VErrGetErrorText(code, errorText, sizeof(errorText));
    if (!errorText[0])
        VStrPrintf(errorText, sizeof(errorText), DisplayString(VERR_STR_NO_TEXT),
                   (unsigned)(code & 0xFFFF), (unsigned)code);

    char shownNameBuffer[VERR_NAME_SIZE];
    const char *shownName = name;
    if (name && name[0] && (line == VERR_LINE_OBJECT || line == VERR_LINE_HANDLE)) {
        ApplyTypeTagRule(name, shownNameBuffer, sizeof(shownNameBuffer));
        shownName = shownNameBuffer;
    }
    const char *shownText = text ? text : "";

    char message[VERR_TEXT_SIZE];
    message[0] = '\0';
    if (shownName)
        VStrCopy(message, shownName, sizeof(message));
    int length = VStrLen(message);
    if (line > 0)
        VStrPrintf(message + length, sizeof(message) - length, "(%u)", (unsigned)line);
    length = VStrLen(message);
    VStrPrintf(message + length, sizeof(message) - length, " : error %u: ",
               (unsigned)(code & 0xFFFF));
    VStrAppend(message, errorText, sizeof(message));
    VOsOutputDebugString(message);

    message[0] = '\0';
    AppendDisplayString(message, sizeof(message), VERR_STR_HEADLINE, errorText);
    AppendDisplayString(message, sizeof(message), VERR_STR_PROGRAM, programPath);
    if (shownName && shownName[0]) {
        switch (line) {
        case VERR_LINE_FUNCTION:
            AppendDisplayString(message, sizeof(message), VERR_STR_FUNCTION, shownName);
            break;
        case VERR_LINE_OBJECT:
            AppendDisplayString(message, sizeof(message), VERR_STR_OBJECT, shownName);
            break;
        case VERR_LINE_HANDLE:
            AppendDisplayString(message, sizeof(message), VERR_STR_HANDLE, shownName);
            break;
        case VERR_LINE_FILE:
            AppendDisplayString(message, sizeof(message), VERR_STR_FILE, shownName);
            break;
        case VERR_LINE_EXCEPTION:
            AppendDisplayString(message, sizeof(message), VERR_STR_EXCEPTION, shownName);
            break;
        default:
            AppendDisplayString(message, sizeof(message), VERR_STR_FILE_LINE, shownName, line);
            break;
        }
    }
    AppendDisplayString(message, sizeof(message),
                        code == VELLUM_ERROR_ASSERTION ? VERR_STR_EXPRESSION : VERR_STR_TEXT,
                        shownText);
    int logEnd = VStrLen(message);

    const VERRBOXROW *row = &s_boxRows[DebuggerPresent() ? 1 : 0][recoverable ? 1 : 0];
    VStrAppend(message, DisplayString(row->prompt), sizeof(message));
    UINT style = row->buttons | row->icon | VERR_BOX_FLAGS;

    BOOL consumed = FALSE;
    for (HANDLER *handler = (HANDLER *)VListFirst(&s_handlers); handler;
         handler = (HANDLER *)VListNext(&s_handlers, handler)) {
        if (!handler->callback(code, errorText, shownName, line, shownText)) {
            consumed = TRUE;
            break;
        }
    }
    int answer = consumed ? row->consumedAnswer : VOsMessageBox(NULL, message, caption, style);

    VErrLeaveErrorLock();

    const CONTEXT *context = TakePendingContext();
    message[logEnd] = '\0';
    VErrWriteErrorLog(message, context);

    if (answer == row->breakAnswer) {
        VOsDebugBreakGuarded();
        VOsAtomicExchange(&s_displayInProgress, 0);
        return TRUE;
    }
    if (answer == row->keepRunningAnswer) {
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
