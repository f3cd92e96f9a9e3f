/*
 * worker.cpp -- the read worker: one background thread that performs the
 * reads of archives opened with VFILE_ARCHIVE_ASYNC and the overlapped
 * reads of disk files, piece by piece, from the request queue.
 *
 * Reads whose caller waits go first, in the order queued; the others
 * follow the archive's file upward from just behind the last piece read,
 * like an elevator, so that the disk is read mostly forward.  The queue,
 * the current request and every reference count are guarded by the
 * archive lock; the worker holds it only to select and to release, and
 * performs the read without it.  That is sound because only the worker
 * reads an asynchronous archive (its sector and position caches are the
 * worker's alone) and only the worker reads a disk file at a position.
 */
#include "vellum/report/display.h"
#include "vellum/err/err.h"
#include "vellum/file/internal.h"
#include "vellum/mem/mem.h"
#include "vellum/os/event.h"
#include "vellum/os/file.h"
#include "vellum/os/heap.h"
#include "vellum/os/spawn.h"
#include "vellum/os/thread.h"

/*
 * A stream that refills a sound buffer from a file through requests of its
 * own.  No operation of this system creates one (the sound interface is not
 * part of it); the list and its release steps are kept for shutdown.
 */
struct AUDIOSTREAM {
    VLISTLINK link;
    FILEREC *file;                          /* streamed from; one reference */
    void *soundBuffer;
    void (*releaseSoundBuffer)(void *soundBuffer);
    DWORD ownsSoundBuffer;
    LONG refCount;
};

/* An event the worker sets, and frees the record of, on its next round. */
typedef struct EVENTREC {
    VLISTLINK link;
    HANDLE event;
} EVENTREC;

VLIST g_vfileRequests = VLIST_INIT(g_vfileRequests, REQUEST, link);
HANDLE g_vfileWorkerThread = NULL;
volatile LONG g_vfileWorkersAlive = 0;
void (*g_vfileWorkerPerformed)(const REQUEST *request) = NULL;

/*
 * One worker's stop flag and wake event.  Shutdown gives up on a worker
 * that has not ended within its wait; that thread keeps this record, finds
 * its own flag set when it next holds the lock and ends without touching
 * the queue, even when a new worker has started meanwhile.  The last of
 * the two holders (the thread, the module) frees it.
 */
typedef struct WORKERLIFE {
    volatile LONG stop;
    volatile LONG holders;
    HANDLE wake; /* auto-reset */
} WORKERLIFE;

static VLIST s_pendingEvents = VLIST_INIT(s_pendingEvents, EVENTREC, link);
static VLIST s_audioStreams = VLIST_INIT(s_audioStreams, AUDIOSTREAM, link);
static WORKERLIFE *s_worker = NULL; /* the running worker's, NULL when none runs */
static REQUEST *s_current = NULL;  /* the request being performed */
static const BOOL s_elevator = TRUE; /* on for the life of the process */

static struct WORKERLISTSLIFE {
    ~WORKERLISTSLIFE()
    {
        VListClear(&g_vfileRequests);
        VListClear(&s_pendingEvents);
        VListClear(&s_audioStreams);
    }
} s_workerListsLife;

static void ReleaseStream(AUDIOSTREAM *stream)
{
    if (--stream->refCount > 0)
        return;
    VFileReleaseFile(stream->file);
    if (stream->ownsSoundBuffer && stream->releaseSoundBuffer != NULL)
        stream->releaseSoundBuffer(stream->soundBuffer);
    VListUnlink(&stream->link);
    VMemFree(stream, "AUDIOSTREAM", -2, 0);
}

void VFileFreeRequest(REQUEST *request)
{
    VFileReleaseFile(request->file);
    if (request->stream != NULL)
        ReleaseStream(request->stream);
    VListUnlink(&request->link);
    VMemFree(request, "REQUEST", -2, 0);
}

BOOL VFileWorkerUsesArchive(const ARCHIVEREC *archive)
{
    return s_current != NULL && s_current->file->archive == archive;
}

/* Reads one piece; the bytes that arrived. */
static DWORD PerformRead(FILEREC *file, DWORD position, BYTE *dest, DWORD length)
{
    if (file->archive != NULL) {
        DWORD got = VFileReadRange(file, position, dest, length);
        VFileFinishCrc(file);
        return got;
    }
    DWORD positionCache = ~position; /* differs from the position: the read seeks */
    DWORD got = 0;
    VFileReadAt(position, &positionCache, file->plainHandle, dest, length, &got, file->name);
    return got;
}

REQUEST *VFileSelectRequest(const VLIST *queue, const WORKERCURSOR *cursor, DWORD now)
{
    REQUEST *best = NULL, *urgent = NULL;
    DWORD bestScore = 0xFFFFFFFFu;
    LONG urgentDelay = 0x7FFFFFFF;
    const BYTE *previousBase = NULL;
    for (REQUEST *r = (REQUEST *)VListFirst(queue); r != NULL; r = (REQUEST *)VListNext(queue, r)) {
        const BYTE *base = r->base;
        BOOL samePieces = base != NULL && base == previousBase;
        previousBase = base;
        if (samePieces)
            continue; /* the pieces of one read are taken strictly in order */

        DWORD score = 0;
        if (s_elevator && r->stream == NULL) {
            ARCHIVEREC *archive = r->file->archive;
            DWORD last = cursor->lastSortPosition;
            DWORD sector = archive != NULL ? archive->sectorSize : 0;
            DWORD back = (archive != NULL && last > sector) ? last - sector : 0;
            if (archive != cursor->lastArchive)
                score = 0xFFFFFFFEu;
            else if (r->sortPosition >= back)
                score = r->sortPosition - back;
            else
                score = r->sortPosition + VFILE_BEHIND_PENALTY;
        }
        if (score <= bestScore) { /* a later request wins a tie */
            best = r;
            bestScore = score;
        }

        /* Deadlines are compared as signed differences: the tick count wraps. */
        LONG delay = (LONG)(r->deadline - now);
        if (r->waitedFor && delay >= VFILE_URGENT_DELAY)
            delay = VFILE_URGENT_DELAY;
        if (delay < urgentDelay) { /* an earlier request wins a tie */
            urgent = r;
            urgentDelay = delay;
        }
    }
    if (urgent != NULL && urgentDelay <= VFILE_URGENT_DELAY)
        return urgent;
    return best;
}

/*
 * Adds a piece of a waited-for read to the read's count.  The pieces come
 * in order, so the count stops at the first short one: what follows it in
 * the buffer is not the file's next bytes.  Only the worker writes the
 * count; the caller reads it once the last piece's event is set.
 */
static void CountDelivered(const REQUEST *request)
{
    DWORD *delivered = request->delivered;
    if (*delivered == (DWORD)(request->dest - request->base))
        *delivered += request->result;
}

static void SetPendingEvents(void)
{
    EVENTREC *pending;
    while ((pending = (EVENTREC *)VListFirst(&s_pendingEvents)) != NULL) {
        VListUnlink(&pending->link);
        VOsSetEvent(pending->event);
        VMemFree(pending, "EVENTREC", -2, 0);
    }
}

static void ReleaseWorkerLife(WORKERLIFE *life)
{
    if (VOsAtomicDecrement(&life->holders) == 0) {
        VOsCloseHandle(life->wake);
        VOsHeapFree(life);
    }
}

static DWORD WINAPI WorkerMain(void *parameter)
{
    WORKERLIFE *life = (WORKERLIFE *)parameter;
    WORKERCURSOR cursor = {NULL, 0};
    for (;;) {
        /* The stop is seen under the lock, so that a worker given up on
         * while it waited for the lock never takes another request.  The
         * tick is taken under it too: a request queued while the worker
         * waited for it would otherwise have a deadline more than
         * 0x7FFFFFFF ahead of now, and its delay would turn negative. */
        VFileLock();
        if (VOsAtomicCompareExchange(&life->stop, 0, 0) != 0) {
            VFileUnlock();
            break;
        }
        DWORD now = VOsGetTickCount();
        SetPendingEvents();
        /* Audio streams would be refilled here; this system creates none. */
        REQUEST *request = VFileSelectRequest(&g_vfileRequests, &cursor, now);
        if (request == NULL) {
            VFileUnlock();
            VOsWaitForSingleObject(life->wake, VFILE_IDLE_WAIT);
            continue;
        }
        s_current = request;
        cursor.lastArchive = request->file->archive;
        cursor.lastSortPosition = request->sortPosition;
        VListUnlink(&request->link);
        VFileUnlock();

        request->result =
            request->dest != NULL ? PerformRead(request->file, request->position, request->dest, request->length) : 0;
        if (g_vfileWorkerPerformed != NULL)
            g_vfileWorkerPerformed(request);
        if (request->delivered != NULL)
            CountDelivered(request);
        if (request->completion != NULL && request->completion->routine != NULL) {
            VFileCrcVerdict(request->file);
            request->completion->routine(request->base, (DWORD)(request->dest - request->base) + request->result,
                                         request->completion);
        }

        VFileLock();
        HANDLE event = request->event;
        ARCHIVEREC *archive = request->file->archive;
        if (archive != NULL && archive->cacheStale) {
            /* A file of this archive was freed while the cache was in use:
             * its record's address may come back as another file's. */
            archive->cacheOwner = NULL;
            archive->cacheFill = 0;
            archive->cacheStale = 0;
        }
        s_current = NULL;
        if (request->releaseWhenDone)
            VFileFreeRequest(request);
        VFileUnlock();
        if (event != NULL)
            VOsSetEvent(event);
    }
    ReleaseWorkerLife(life);
    VOsAtomicDecrement(&g_vfileWorkersAlive);
    return 0;
}

void VFileStartWorker(void)
{
    if (g_vfileWorkerThread != NULL)
        return;
    WORKERLIFE *life = (WORKERLIFE *)VOsHeapAlloc(sizeof(WORKERLIFE));
    if (life == NULL)
        return;
    life->wake = VOsCreateEvent(FALSE, FALSE, NULL);
    if (life->wake == NULL) {
        VOsHeapFree(life);
        return;
    }
    life->holders = 2;
    VOsAtomicIncrement(&g_vfileWorkersAlive);
    g_vfileWorkerThread = VOsCreateThread(WorkerMain, life, NULL);
    if (g_vfileWorkerThread == NULL) {
        VOsAtomicDecrement(&g_vfileWorkersAlive);
        VOsCloseHandle(life->wake);
        VOsHeapFree(life);
        return;
    }
    s_worker = life;
    VOsSetThreadPriority(g_vfileWorkerThread, THREAD_PRIORITY_ABOVE_NORMAL);
}

REQUEST *VFileQueueRequest(FILEREC *file, DWORD position, void *dest, void *base, void *soundBuffer,
                           DWORD soundOffset, AUDIOSTREAM *stream, DWORD length, DWORD deadlineDelay,
                           BOOL waitedFor, HANDLE event, BOOL releaseWhenDone, BOOL wake,
                           VFILECOMPLETION *completion)
{
    if (dest == NULL && soundBuffer == NULL) {
        VErrSetLastError(ERROR_INVALID_PARAMETER);
        return NULL;
    }
    VFileLock();
    REQUEST *request = (REQUEST *)VMemAlloc(sizeof(REQUEST), "REQUEST", -2, VMEM_ZERO);
    VListInsertTail(&g_vfileRequests, request);
    request->file = file;
    request->position = position;
    request->sortPosition = file->archive != NULL ? position / 2 + file->entry->position : position;
    request->deadline = VOsGetTickCount() + deadlineDelay;
    request->waitedFor = waitedFor ? 1 : 0;
    request->dest = (BYTE *)dest;
    request->base = (BYTE *)base;
    request->soundBuffer = soundBuffer;
    request->soundOffset = soundOffset;
    request->stream = stream;
    request->length = length;
    request->releaseWhenDone = releaseWhenDone ? 1 : 0;
    request->event = event;
    request->completion = completion;
    file->refCount++;
    if (stream != NULL)
        stream->refCount++;
    HANDLE wakeEvent = s_worker != NULL ? s_worker->wake : NULL;
    VFileUnlock();
    if (wake && wakeEvent != NULL)
        VOsSetEvent(wakeEvent);
    return request;
}

DWORD VFileWorkerRead(FILEREC *file, DWORD position, void *dest, DWORD length, OVERLAPPED *overlapped,
                      VFILECOMPLETION *completion)
{
    VFileStartWorker();
    BOOL waited = overlapped == NULL;
    HANDLE event = waited ? VOsCreateEvent(TRUE, FALSE, NULL) : overlapped->hEvent;
    if (g_vfileWorkerThread == NULL || (waited && event == NULL)) {
        /* No thread or no event to wait on: the read is done here and now. */
        if (event != NULL && waited)
            VOsCloseHandle(event);
        DWORD got = PerformRead(file, position, (BYTE *)dest, length);
        if (completion != NULL && completion->routine != NULL) {
            VFileCrcVerdict(file);
            completion->routine(dest, got, completion);
        }
        if (!waited && event != NULL)
            VOsSetEvent(event);
        return waited ? got : 0;
    }

    BYTE *out = (BYTE *)dest;
    DWORD pieces = length / VFILE_PIECE_SIZE + (length % VFILE_PIECE_SIZE != 0);
    DWORD delivered = 0;
    REQUEST *last = NULL;
    for (DWORD i = 0; i < pieces; i++) {
        BOOL isLast = i + 1 == pieces;
        DWORD offset = i * VFILE_PIECE_SIZE;
        DWORD pieceLength = length - offset < VFILE_PIECE_SIZE ? length - offset : VFILE_PIECE_SIZE;
        /* Queued with the lock held, so the worker cannot take a piece
         * before its count is in place. */
        last = VFileQueueRequest(file, position + offset, out + offset, out, NULL, 0, NULL, pieceLength,
                                 VFILE_DEADLINE_UNWAITED, waited, isLast ? event : NULL,
                                 !(isLast && waited), isLast, isLast ? completion : NULL);
        if (waited)
            last->delivered = &delivered;
    }
    if (!waited)
        return 0;

    /* The lock is let go for the wait: the worker needs it to select. */
    VFileUnlock();
    VOsWaitForSingleObject(event, INFINITE);
    VFileLock();
    VOsCloseHandle(event);
    VFileFreeRequest(last);
    return delivered;
}

void VFileDrainWorker(void)
{
    /* Wait for the queue to run empty; a wait that ends early means the
     * thread has ended. */
    for (;;) {
        VFileLock();
        BOOL busy = g_vfileWorkerThread != NULL && (s_current != NULL || !VListIsEmpty(&g_vfileRequests));
        HANDLE thread = g_vfileWorkerThread;
        VFileUnlock();
        if (!busy || VOsWaitForSingleObject(thread, 10) != WAIT_TIMEOUT)
            break;
    }
    VFileLock();
    AUDIOSTREAM *stream;
    while ((stream = (AUDIOSTREAM *)VListFirst(&s_audioStreams)) != NULL) {
        VListUnlink(&stream->link);
        ReleaseStream(stream);
    }
    VFileUnlock();
}

void VFileStopWorker(void)
{
    if (g_vfileWorkerThread != NULL) {
        WORKERLIFE *life = s_worker;
        VOsAtomicExchange(&life->stop, 1);
        VOsSetEvent(life->wake);
        VOsWaitForSingleObject(g_vfileWorkerThread, 1000);
        VOsCloseHandle(g_vfileWorkerThread);
        g_vfileWorkerThread = NULL;
        s_worker = NULL;
        ReleaseWorkerLife(life);
    }
    if (s_current != NULL) {
        VFileFreeRequest(s_current);
        s_current = NULL;
    }
    /* Reads still queued are never performed and nobody is told. */
    REQUEST *request;
    while ((request = (REQUEST *)VListFirst(&g_vfileRequests)) != NULL)
        VFileFreeRequest(request);

    AUDIOSTREAM *stream;
    while ((stream = (AUDIOSTREAM *)VListFirst(&s_audioStreams)) != NULL) {
        VErrReportHandleLeak("AUDIOSTREAM", NULL);
        VFileReleaseFile(stream->file);
        if (stream->ownsSoundBuffer && stream->releaseSoundBuffer != NULL)
            stream->releaseSoundBuffer(stream->soundBuffer);
        VListUnlink(&stream->link);
        VMemFree(stream, "AUDIOSTREAM", -2, 0);
    }
}
