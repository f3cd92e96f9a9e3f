/*
 * event.cpp (win32) -- named events.
 */
#include "vellum/os/event.h"

HANDLE VOsCreateEvent(BOOL manualReset, BOOL initialState, const char *name)
{
    return CreateEventA(NULL, manualReset, initialState, name);
}
