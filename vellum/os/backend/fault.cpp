/*
 * fault.cpp -- the test-only fault switch of fault.h, shared by both
 * backends.  The counts are atomics: the memory manager may reach a hook
 * from any thread while a test runs.
 */
#ifdef VELLUM_FAULT_INJECTION

#include <atomic>
#include <string.h>

#include "vellum/os/fault.h"

static std::atomic<DWORD> s_mask{0};
static std::atomic<long long> s_countdown{0}; /* calls left before the failing one */
static std::atomic<DWORD> s_error{0};
static std::atomic<DWORD> s_flags{0};
static std::atomic<DWORD> s_injected{0};
static std::atomic<DWORD> s_lastKind{VOS_FAULT_KINDS};
static std::atomic<DWORD> s_lastCall{0};
static std::atomic<DWORD> s_calls[VOS_FAULT_KINDS];
/* Set and read on the test's own thread, between runs. */
static char s_programPath[4096];

void VOsFaultArm(DWORD mask, DWORD nth, DWORD error, DWORD flags)
{
    s_mask.store(0);
    s_error.store(error);
    s_flags.store(flags);
    s_countdown.store((long long)nth);
    s_injected.store(0);
    s_lastKind.store(VOS_FAULT_KINDS);
    s_lastCall.store(0);
    s_mask.store(nth ? mask : 0);
}

void VOsFaultReset(void)
{
    s_mask.store(0);
    s_injected.store(0);
    s_lastKind.store(VOS_FAULT_KINDS);
    s_lastCall.store(0);
    for (DWORD kind = 0; kind < VOS_FAULT_KINDS; kind++)
        s_calls[kind].store(0);
}

DWORD VOsFaultCalls(DWORD kind)
{
    return kind < VOS_FAULT_KINDS ? s_calls[kind].load() : 0;
}

DWORD VOsFaultInjected(void)
{
    return s_injected.load();
}

DWORD VOsFaultLastKind(void)
{
    return s_lastKind.load();
}

DWORD VOsFaultLastCall(void)
{
    return s_lastCall.load();
}

void VOsFaultSetProgramPath(const char *systemPath)
{
    s_programPath[0] = '\0';
    if (systemPath != NULL && strlen(systemPath) < sizeof s_programPath)
        memcpy(s_programPath, systemPath, strlen(systemPath) + 1);
}

const char *VOsFaultProgramPath(void)
{
    return s_programPath[0] ? s_programPath : NULL;
}

BOOL VOsFaultHit(DWORD kind, DWORD *error)
{
    if (kind >= VOS_FAULT_KINDS)
        return FALSE;
    DWORD call = s_calls[kind].fetch_add(1) + 1;
    if (!(s_mask.load() & VOS_FAULT_MASK(kind)))
        return FALSE;
    long long left = s_countdown.fetch_sub(1) - 1;
    if (left > 0 || (left < 0 && !(s_flags.load() & VOS_FAULT_PERSISTENT)))
        return FALSE;
    s_injected.fetch_add(1);
    s_lastKind.store(kind);
    s_lastCall.store(call);
    *error = s_error.load();
    return TRUE;
}

#endif /* VELLUM_FAULT_INJECTION */
