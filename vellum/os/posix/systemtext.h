/*
 * systemtext.h -- the POSIX backend's table of system error texts.
 */
#ifndef VELLUM_OS_POSIX_SYSTEMTEXT_H
#define VELLUM_OS_POSIX_SYSTEMTEXT_H

#include "vellum/os/types.h"

/* The text of a system code without its line end, or NULL. */
const char *VOsPosixSystemText(DWORD code);

#endif /* VELLUM_OS_POSIX_SYSTEMTEXT_H */
