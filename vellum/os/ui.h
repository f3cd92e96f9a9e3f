/*
 * ui.h -- the message box.
 *
 * On POSIX the box is text on standard error: it asks on the terminal when
 * standard input is one, else it takes the default button.
 *
 * Test facility, on both faces, in programs linked with the test facilities
 * only (testhook.h; never the product): when the environment variable
 * VELLUM_MESSAGE_BOX is set, no box is shown and the variable answers:
 * "ok", "cancel", "yes" or "no" press that button (a button the box does
 * not have gives the default button instead), "fail" makes the box fail
 * (result 0, as when the system cannot create it).  When
 * VELLUM_MESSAGE_BOX_RECORD names a file as well, each answered box is
 * appended to it as "Caption: ...", "Style: 0x...", "Answer: n", "Text:",
 * the text, and a line holding a form feed.  Unit tests of the
 * Windows face use it so that they never wait on a box nobody presses; the
 * real box is driven by the GUI tests.
 */
#ifndef VELLUM_OS_UI_H
#define VELLUM_OS_UI_H

#include "vellum/os/types.h"

#ifndef _WIN32
#define MB_OK 0x00000000u
#define MB_OKCANCEL 0x00000001u
#define MB_ABORTRETRYIGNORE 0x00000002u
#define MB_YESNOCANCEL 0x00000003u
#define MB_YESNO 0x00000004u
#define MB_RETRYCANCEL 0x00000005u
#define MB_TYPEMASK 0x0000000Fu
#define MB_ICONHAND 0x00000010u
#define MB_ICONSTOP MB_ICONHAND
#define MB_ICONERROR MB_ICONHAND
#define MB_ICONQUESTION 0x00000020u
#define MB_ICONEXCLAMATION 0x00000030u
#define MB_ICONWARNING MB_ICONEXCLAMATION
#define MB_ICONASTERISK 0x00000040u
#define MB_ICONMASK 0x000000F0u
#define MB_DEFBUTTON1 0x00000000u
#define MB_DEFBUTTON2 0x00000100u
#define MB_DEFBUTTON3 0x00000200u
#define MB_DEFMASK 0x00000F00u
#define MB_TASKMODAL 0x00002000u
#define MB_SETFOREGROUND 0x00010000u
#define MB_TOPMOST 0x00040000u
#define IDOK 1
#define IDCANCEL 2
#define IDABORT 3
#define IDRETRY 4
#define IDIGNORE 5
#define IDYES 6
#define IDNO 7
#endif

/* MessageBoxA: the pressed button's id, 0 when the box could not be
 * shown (with the reason as the last error). */
int VOsMessageBox(HWND owner, const char *text, const char *caption,
                  UINT style);

#endif /* VELLUM_OS_UI_H */
