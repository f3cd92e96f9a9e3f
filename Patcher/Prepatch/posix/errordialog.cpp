/*
 * errordialog.cpp (posix) -- the error details dialog as text: this face
 * has no windows, so the dialog's texts and the whole run log go to
 * standard error.
 */
#include "Patcher/Prepatch/prepatch.h"

#include <stdio.h>

void ShowErrorDialog(int resourceId)
{
    char *text = LogCopyText();
    fprintf(stderr,
            "==== Korvane PrePatch v2.23 ====\n"
            "An error has occurred preparing the patch. This problem can commonly be corrected by "
            "reinstalling the game and trying the update again. If this error repeats then contact "
            "Korvane Technical Support.\n"
            "---- Summary ----\n");
    if (text != NULL) {
        /* The log's line ends are CR LF; the terminal wants LF. */
        for (const char *p = text; *p; ++p)
            if (*p != '\r')
                fputc(*p, stderr);
    }
    fflush(stderr);
    LogFreeText(text);
}
