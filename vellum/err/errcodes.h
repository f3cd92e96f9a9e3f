/*
 * errcodes.h -- the library's own error codes (facility 0x510).
 *
 * Generated from messages.def, the one list that also gives the message
 * table its texts, so a code and its text cannot drift apart.  Each code is
 * a DWORD constant named as in the list (VELLUM_ERROR_...); their texts come
 * from VErrGetErrorText.
 */
#ifndef VELLUM_ERR_ERRCODES_H
#define VELLUM_ERR_ERRCODES_H

#include "vellum/os/types.h"

#define VERR_CODE(id, name, text) constexpr DWORD name = id;
#define VERR_TEXT(id, text)
#include "vellum/err/messages.def"
#undef VERR_CODE
#undef VERR_TEXT

/* The facility of a code: bits 16 to 27 (VERR_FACILITY_VELLUM for the
 * library's own codes, 0 for the system's). */
#define VERR_FACILITY(code) (((code) >> 16) & 0xFFF)

#define VERR_FACILITY_VELLUM 0x510
#define VERR_FACILITY_DIRECTDRAW 0x876
#define VERR_FACILITY_DIRECTSOUND 0x878

#endif /* VELLUM_ERR_ERRCODES_H */
