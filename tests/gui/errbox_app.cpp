/*
 * errbox_app.cpp -- the program whose critical-error box the GUI test
 * drives: it raises one error through VErrShowError and ends with 100 when
 * the call returned TRUE, 101 when it returned FALSE.  The argument says
 * which error: "recoverable" or "fatal" (exit code 7 on termination).
 */
#include <string.h>

#include "vellum/report/display.h"
#include "vellum/err/errcodes.h"

/* Kept out of line: the error log's traces start here. */
__attribute__((noinline)) static BOOL RaiseError(BOOL recoverable)
{
    BOOL result = VErrShowError(VELLUM_ERROR_FILE_CORRUPT, "errbox_app.cpp", 21,
                                "The archive's third sector failed its check.", recoverable, 7);
    __asm__ volatile("" ::: "memory");
    return result;
}

int main(int argc, char **argv)
{
    BOOL recoverable = argc > 1 && strcmp(argv[1], "recoverable") == 0;
    return RaiseError(recoverable) ? 100 : 101;
}
