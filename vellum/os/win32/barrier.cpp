/*
 * barrier.cpp (win32) -- the process-wide barrier, not offered on this
 * face.  FlushProcessWriteBuffers is the call for it, but Wine, where this
 * face is run and tested, implements it as an empty stub, so a lock that
 * leaned on it would lose its mutual exclusion there without a sign.  The
 * callers keep their plain locks.
 */
#include "vellum/os/barrier.h"

BOOL VOsProcessBarrierAvailable(void) {
    return FALSE;
}

void VOsProcessBarrier(void) {
}
