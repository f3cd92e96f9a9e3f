/*
 * test_worker.cpp -- the read worker: the selection on a queue of its own,
 * and through the worker thread the pieces of a read, urgency, the elevator
 * order, overlapped reads with their events and completion routines, reads
 * of closed files, the drain and stop at shutdown, and several threads
 * reading one asynchronous archive.  Archives are built at test time with
 * the writer of tools/vla.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "testutil.h"
#include "tools/vla/writer.h"
#include "vellum/file/file.h"
#include "vellum/file/internal.h"
#include "vellum/mem/mem.h"
#include "vellum/os/barrier.h"
#include "vellum/os/error.h"
#include "vellum/os/event.h"
#include "vellum/os/file.h"
#include "vellum/os/spawn.h"
#include "vellum/os/sync.h"
#include "vellum/os/thread.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// Makes repeatable text-like data by stepping 7 characters at a time through the 57 characters of
// the word list, with a shift of one more every 41 bytes. With seed 0, byte 1 is taken from index
// 7, and byte 41 from (287 + 1) % 57 = 3. The "- 1" keeps the terminator of the list out of the
// data.
Bytes Text(size_t size, uint32_t seed)
{
    static const char words[] = "alpha beta gamma delta epsilon zeta eta theta iota kappa ";
    Bytes b(size);
    for (size_t i = 0; i < size; i++)
        b[i] = (uint8_t)words[(i * 7 + i / 41 + seed) % (sizeof(words) - 1)];
    return b;
}

vla::FileEntry Entry(const std::string &name, const Bytes &data, vla::Method method = vla::Method::Stored,
                   bool encipher = false)
{
    vla::FileEntry s;
    s.name = name;
    s.data = data;
    s.method = method;
    s.encipher = encipher;
    return s;
}

/* The pieces the worker performed, in order (hook on the worker thread). */
struct Piece {
    DWORD position;
    DWORD length;
    bool waited;
};
// Guards g_trace, which the worker thread extends while a test thread may copy it.
VOSLOCK g_traceLock;
std::vector<Piece> g_trace;

// Installed as g_vfileWorkerPerformed. It copies the values out of the request, so the trace does
// not depend on how long the request lives.
void RecordPiece(const REQUEST *request)
{
    VOsLockEnter(&g_traceLock);
    g_trace.push_back({request->position, request->length, request->waitedFor != 0});
    VOsLockLeave(&g_traceLock);
}

// Hands out a copy made under the lock, so the caller can go through it while the worker is free
// to add more.
std::vector<Piece> Trace()
{
    VOsLockEnter(&g_traceLock);
    std::vector<Piece> copy = g_trace;
    VOsLockLeave(&g_traceLock);
    return copy;
}

/* A completion record of a caller: counts the calls and keeps the last. */
struct Completion {
    VFILECOMPLETION head;
    volatile LONG calls;
    void *buffer;
    DWORD count;
};

void Completed(void *buffer, DWORD count, VFILECOMPLETION *record)
{
    Completion *c = (Completion *)record;
    c->buffer = buffer;
    c->count = count;
    // Counted last, after buffer and count are stored. Several reads may share one record, in
    // which case those two fields describe the latest call.
    VOsAtomicIncrement(&c->calls);
}

/* Waits up to half a minute for the worker threads still running to come
 * down to `count`; whether they did. */
bool WorkersEnd(LONG count)
{
    for (int i = 0; i < 3000 && g_vfileWorkersAlive != count; i++)
        VOsSleep(10);
    return g_vfileWorkersAlive == count;
}

class Worker : public ::testing::Test {
protected:
    static void SetUpTestSuite() { VOsLockInit(&g_traceLock); }
    static void TearDownTestSuite() { VOsLockDelete(&g_traceLock); }

    void SetUp() override
    {
        // The tests of short reads expect FALSE and a last error from the call itself, so the mode
        // is set anew before each test.
        VFileSetReadErrorMode(VFILE_READ_ERROR_FAIL, NULL);
        // Done without the lock, which relies on the previous TearDown having ended the worker
        // thread.
        g_trace.clear();
    }
    // The hook is removed before the shutdown. Afterwards the module's lists must be empty and the
    // thread gone, so that a test cannot hand files, requests or a running worker to the next one.
    void TearDown() override
    {
        g_vfileWorkerPerformed = NULL;
        VFileShutdown();
        EXPECT_TRUE(VListIsEmpty(&g_vfileFiles));
        EXPECT_TRUE(VListIsEmpty(&g_vfileArchives));
        EXPECT_TRUE(VListIsEmpty(&g_vfileRequests));
        EXPECT_EQ(g_vfileWorkerThread, nullptr);
    }

    // Writes through the system form of the scratch path and returns the form that the open calls
    // of the library are given.
    std::string Put(const std::string &name, const Bytes &bytes)
    {
        WriteWholeFile(dir_.system() + "/" + name, std::string(bytes.begin(), bytes.end()));
        return dir_.Path(name);
    }

    // Builds the image in memory, stores it as "a.vla" and opens it, by default for asynchronous
    // reads. The name is fixed, so a second call in one test replaces the first archive, which
    // should be closed by then. EXPECT is used because the ASSERT macros need a function returning
    // void; after a failed open the result is NULL.
    HVARCHIVE OpenArchive(const std::vector<vla::FileEntry> &files, DWORD flags = VFILE_ARCHIVE_ASYNC)
    {
        Bytes image;
        std::string error;
        EXPECT_TRUE(vla::BuildArchive(files, vla::Options(), &image, &error)) << error;
        HVARCHIVE archive = NULL;
        EXPECT_TRUE(VFileOpenArchive(Put("a.vla", image).c_str(), 0, flags, &archive)) << VOsGetLastError();
        return archive;
    }

    HVFILE OpenFile(HVARCHIVE archive, const std::string &name, DWORD flags = 0)
    {
        HVFILE file = NULL;
        EXPECT_TRUE(VFileOpenFile(archive, name.c_str(), flags, &file)) << name << " " << VOsGetLastError();
        return file;
    }

    // Destroyed with the fixture, after TearDown has shut the module down, so the directory
    // outlasts the files opened in it.
    ScratchDir dir_;
};

// ---------------------------------------------------------------------------
// Selection on a queue of the test's own

struct Queue {
    ARCHIVEREC archive = {};
    ARCHIVEREC other = {};
    BLOCKENTRY entry = {};
    FILEREC file = {};
    FILEREC otherFile = {};
    // Its archive stays NULL, which is how the selection sees a disk file.
    FILEREC disk = {};
    VLIST list;
    std::vector<REQUEST *> requests;
    std::vector<std::string> labels;

    explicit Queue(DWORD sectorSize)
    {
        archive.sectorSize = sectorSize;
        other.sectorSize = sectorSize;
        file.archive = &archive;
        file.entry = &entry;
        otherFile.archive = &other;
        otherFile.entry = &entry;
        // The list links through a member inside each request, so it needs the offset of that
        // member.
        VListInit(&list, offsetof(REQUEST, link));
    }
    ~Queue()
    {
        // The links lie inside the requests, so the list must let go of them before they are
        // deleted.
        VListClear(&list);
        for (REQUEST *r : requests)
            delete r;
    }
    // Requests sharing a base other than NULL count as pieces of one read; with NULL a request
    // stands by itself. The queue owns the request and deletes it in the destructor.
    void Add(const std::string &label, FILEREC *of, DWORD sortPosition, DWORD deadline, bool waited,
             BYTE *base = NULL)
    {
        REQUEST *r = new REQUEST();
        r->file = of;
        r->sortPosition = sortPosition;
        r->deadline = deadline;
        r->waitedFor = waited;
        r->base = base;
        VListInsertTail(&list, r);
        requests.push_back(r);
        labels.push_back(label);
    }
    std::string LabelOf(const REQUEST *r) const
    {
        for (size_t i = 0; i < requests.size(); i++)
            if (requests[i] == r)
                return labels[i];
        return "?";
    }
    /* Takes requests as the worker does, moving the cursor each time. */
    std::vector<std::string> Order(WORKERCURSOR cursor, DWORD now)
    {
        std::vector<std::string> order;
        REQUEST *r;
        while ((r = VFileSelectRequest(&list, &cursor, now)) != NULL) {
            order.push_back(LabelOf(r));
            cursor.lastArchive = r->file->archive;
            cursor.lastSortPosition = r->sortPosition;
            // Unlinking is the caller's part; a request left in the list could be selected again
            // and the loop would not end.
            VListUnlink(&r->link);
        }
        return order;
    }
};

typedef std::vector<std::string> Labels;

TEST(WorkerSelection, ElevatorOnOneArchive)
{
    const DWORD S = 4096, now = 5000, later = now + VFILE_DEADLINE_UNWAITED;
    {
        /* After 3S: 2S lies one sector behind (score 0), 5S ahead, S/2 more
         * than a sector behind each last position. */
        Queue q(S);
        q.Add("5S", &q.file, 5 * S, later, false);
        q.Add("S/2", &q.file, S / 2, later, false);
        q.Add("2S", &q.file, 2 * S, later, false);
        // From 3S the request at 2S is within one sector behind and goes first. From 2S the one at
        // S/2 lies one and a half sectors back, so the sweep moves ahead to 5S before it returns.
        EXPECT_EQ(q.Order({&q.archive, 3 * S}, now), (Labels{"2S", "5S", "S/2"}));
    }
    {
        Queue q(S);
        q.Add("3S", &q.file, 3 * S, later, false);
        q.Add("1.5S", &q.file, 3 * S / 2, later, false);
        // From 2S, half a sector back beats one sector ahead.
        EXPECT_EQ(q.Order({&q.archive, 2 * S}, now), (Labels{"1.5S", "3S"}));
    }
    {
        /* Another archive's requests come last, a later one winning a tie;
         * a disk file counts as the same "archive" as no archive at all. */
        Queue q(S);
        q.Add("other1", &q.otherFile, 0, later, false);
        q.Add("other2", &q.otherFile, 9 * S, later, false);
        q.Add("disk1", &q.disk, 7 * S, later, false);
        q.Add("mine", &q.file, 8 * S, later, false);
        q.Add("disk2", &q.disk, 3 * S, later, false);
        // After "mine" the other four tie as foreign, and "disk2" wins as the last queued. The
        // cursor then holds a NULL archive, so "disk1" matches it and comes next. "other2" and
        // "other1" tie again, and the later one goes first, whatever their positions.
        EXPECT_EQ(q.Order({&q.archive, 8 * S}, now), (Labels{"mine", "disk2", "disk1", "other2", "other1"}));
    }
}

TEST(WorkerSelection, UrgencyPiecesAndDeadlines)
{
    const DWORD S = 4096, now = 5000, later = now + VFILE_DEADLINE_UNWAITED;
    {
        /* A waited-for read behind ten unwaited ones is taken first; two
         * waited-for reads go in the order queued. */
        Queue q(S);
        for (int i = 0; i < 10; i++)
            q.Add("u" + std::to_string(i), &q.file, (DWORD)i * S, later, false);
        q.Add("w1", &q.file, 50 * S, later, true);
        // Its position equals the start of the cursor, yet "w1" at 50S still goes first: the
        // elevator does not reorder reads that are waited for.
        q.Add("w2", &q.file, 0, later, true);
        Labels order = q.Order({&q.archive, 0}, now);
        // Asserted, since the lines below index the result.
        ASSERT_EQ(order.size(), 12u);
        EXPECT_EQ(order[0], "w1");
        EXPECT_EQ(order[1], "w2");
    }
    {
        /* Only the first queued piece of one read is eligible. */
        Queue q(S);
        // Just its address matters, as the mark that two requests belong to one read.
        BYTE buffer[1];
        q.Add("piece0", &q.file, 40 * S, later, false, buffer);
        q.Add("piece1", &q.file, 2 * S, later, false, buffer);
        q.Add("single", &q.file, 20 * S, later, false);
        // "piece1" stands exactly at the cursor but has to wait for "piece0". That leaves 20S and
        // 40S to choose from, and the nearer one ahead wins.
        EXPECT_EQ(q.Order({&q.archive, 2 * S}, now), (Labels{"single", "piece0", "piece1"}));
    }
    {
        /* Deadlines are signed differences: one due in 500 ms across the
         * wrap of the tick count comes before a waited-for read; one already
         * past is more urgent still. */
        const DWORD wrapNow = 0xFFFFFF00u;
        Queue q(S);
        q.Add("waited", &q.file, 0, wrapNow + VFILE_DEADLINE_UNWAITED, true);
        q.Add("soon", &q.file, 0, wrapNow + 500, false);
        q.Add("past", &q.file, 0, wrapNow - 10, false);
        q.Add("unwaited", &q.file, 0, wrapNow + VFILE_DEADLINE_UNWAITED, false);
        EXPECT_EQ(q.Order({&q.archive, 0}, wrapNow), (Labels{"past", "soon", "waited", "unwaited"}));
    }
}

// ---------------------------------------------------------------------------
// Through the worker

TEST_F(Worker, WaitedReadInThreePiecesInOrder)
{
    const DWORD size = 2 * VFILE_PIECE_SIZE + 100;
    Bytes data = Pattern(size, 1);
    HVARCHIVE a = OpenArchive({Entry("big", data)});
    HVFILE f = OpenFile(a, "big");
    ASSERT_TRUE(f->crcCheck); /* "(attributes)" gave its CRC */
    // Set after the archive and the file are open, so the trace starts with the read under test.
    g_vfileWorkerPerformed = RecordPiece;

    Bytes got(size);
    DWORD count = 0;
    EXPECT_TRUE(VFileReadFile(f, got.data(), size, &count, NULL));
    EXPECT_EQ(count, size);
    EXPECT_EQ(got, data);
    std::vector<Piece> trace = Trace();
    ASSERT_EQ(trace.size(), 3u);
    // The size is two full pieces and 100 bytes, so the last piece is the short one.
    const DWORD want[3][2] = {{0, VFILE_PIECE_SIZE}, {VFILE_PIECE_SIZE, VFILE_PIECE_SIZE}, {2 * VFILE_PIECE_SIZE, 100}};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(trace[i].position, want[i][0]) << i;
        EXPECT_EQ(trace[i].length, want[i][1]) << i;
        EXPECT_TRUE(trace[i].waited) << i;
    }
    /* The running CRC only completes when the pieces came in order. */
    EXPECT_EQ(f->crcState, (DWORD)VFILE_CRC_COMPLETE);
    EXPECT_EQ(f->position, size);

    /* A read past the end is short with 38 and counts what arrived. */
    VFileCloseFile(f);
    // A new handle starts at position 0 again. Skipping size - 150 bytes leaves 150 for a read of
    // 200.
    f = OpenFile(a, "big");
    Bytes tail(200);
    Bytes skip(size - 150);
    EXPECT_TRUE(VFileReadFile(f, skip.data(), (DWORD)skip.size(), NULL, NULL));
    EXPECT_FALSE(VFileReadFile(f, tail.data(), 200, &count, NULL));
    EXPECT_EQ(VOsGetLastError(), (DWORD)ERROR_HANDLE_EOF);
    EXPECT_EQ(count, 150u);
    EXPECT_EQ(std::memcmp(tail.data(), data.data() + size - 150, 150), 0);
    VFileCloseFile(f);
    VFileCloseArchive(a);
}

TEST_F(Worker, ShortPieceEndsTheCount)
{
    /* Tables first, so that the cut falls in the data: the second of three
     * pieces comes short, the third finds nothing. */
    vla::Options options;
    options.attributes = false;
    options.names = false;
    options.tablesFirst = true;
    const DWORD size = 3 * VFILE_PIECE_SIZE, cut = VFILE_PIECE_SIZE + 5000;
    Bytes data = Pattern(size, 9);
    vla::Image image;
    std::string error;
    ASSERT_TRUE(vla::BuildImage({Entry("f", data)}, options, &image, &error)) << error;
    Bytes archive = vla::SerializeImage(image);
    HVARCHIVE a = NULL;
    ASSERT_TRUE(VFileOpenArchive(Put("cut.vla", archive).c_str(), 0, VFILE_ARCHIVE_ASYNC, &a));
    HVFILE f = OpenFile(a, "f");
    /* An entry past the file's end is refused at open; one whose file ends
     * early afterwards reads short.  The reader never reads past the size
     * it took at open, so a smaller one stands in for the cut. */
    VFileLock();
    a->fileSize = image.blocks[0].position + cut;
    VFileUnlock();
    Bytes got(size);
    DWORD count = 0;
    EXPECT_FALSE(VFileReadFile(f, got.data(), size, &count, NULL));
    EXPECT_EQ(VOsGetLastError(), (DWORD)ERROR_HANDLE_EOF);
    EXPECT_EQ(count, cut);
    EXPECT_EQ(std::memcmp(got.data(), data.data(), cut), 0);
    VFileCloseFile(f);
    VFileCloseArchive(a);
}

TEST_F(Worker, WaitedForRequestGoesBeforeTenQueuedAhead)
{
    Bytes data = Pattern(64 * 1024, 2);
    HVARCHIVE a = OpenArchive({Entry("f", data)});
    HVFILE f = OpenFile(a, "f");
    g_vfileWorkerPerformed = RecordPiece;

    std::vector<Bytes> unwaited(10, Bytes(1000));
    Bytes waited(1000);
    // A manual-reset event, not yet signalled.
    HANDLE done = VOsCreateEvent(TRUE, FALSE, NULL);
    ASSERT_NE(done, nullptr);
    /* Held, the lock keeps the worker from choosing until all are queued. */
    VFileLock();
    for (DWORD i = 0; i < 10; i++)
        ASSERT_NE(VFileQueueRequest(f, i * 1000, unwaited[i].data(), unwaited[i].data(), NULL, 0, NULL, 1000,
                                    VFILE_DEADLINE_UNWAITED, FALSE, NULL, TRUE, FALSE, NULL),
                  nullptr);
    // This request is still there after its read, so that its result can be looked at, and the
    // test has to free it. It is queued last and lies far behind the others in the file, so
    // neither queue order nor position would bring it to the front.
    REQUEST *mine = VFileQueueRequest(f, 50000, waited.data(), waited.data(), NULL, 0, NULL, 1000,
                                      VFILE_DEADLINE_UNWAITED, TRUE, done, FALSE, TRUE, NULL);
    ASSERT_NE(mine, nullptr);
    // Refused with an error and not queued: the trace below counts 11 pieces, not 12.
    EXPECT_EQ(VFileQueueRequest(f, 0, NULL, NULL, NULL, 0, NULL, 1, 0, TRUE, NULL, TRUE, FALSE, NULL), nullptr);
    EXPECT_EQ(VOsGetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    VFileUnlock();

    EXPECT_EQ(VOsWaitForSingleObject(done, 5000), WAIT_OBJECT_0);
    // The ten unwaited reads have no event, so draining the worker is the way to know that their
    // buffers are filled.
    VFileDrainWorker();
    std::vector<Piece> trace = Trace();
    ASSERT_EQ(trace.size(), 11u);
    EXPECT_EQ(trace[0].position, 50000u);
    EXPECT_EQ(mine->result, 1000u);
    EXPECT_EQ(std::memcmp(waited.data(), data.data() + 50000, 1000), 0);
    for (DWORD i = 0; i < 10; i++)
        EXPECT_EQ(std::memcmp(unwaited[i].data(), data.data() + i * 1000, 1000), 0) << i;

    // The request is freed under the module lock, and after its result has been read above.
    VFileLock();
    VFileFreeRequest(mine); /* the waiting caller's part */
    VFileUnlock();
    VOsCloseHandle(done);
    VFileCloseFile(f);
    VFileCloseArchive(a);
}

TEST_F(Worker, UnwaitedReadsFollowTheElevator)
{
    /* Sort positions are position / 2 plus the data position, so file
     * positions 6S, 10S, S, 4S stand at 3S, 5S, S/2, 2S of the archive. */
    const DWORD S = 4096;
    Bytes data = Pattern(11 * S, 3);
    HVARCHIVE a = OpenArchive({Entry("f", data)});
    // The expected order depends on what counts as one sector behind, so it holds for this sector
    // size alone.
    ASSERT_EQ(a->sectorSize, S);
    HVFILE f = OpenFile(a, "f");
    g_vfileWorkerPerformed = RecordPiece;

    const DWORD positions[4] = {6 * S, 10 * S, S, 4 * S};
    Bytes buffers[4] = {Bytes(512), Bytes(512), Bytes(512), Bytes(512)};
    OVERLAPPED ov[4] = {};
    for (int i = 0; i < 4; i++) {
        ov[i].Offset = positions[i];
        ov[i].hEvent = VOsCreateEvent(TRUE, FALSE, NULL);
    }
    // This read is finished before the others are queued, which puts the cursor at 3S.
    ASSERT_TRUE(VFileReadFile(f, buffers[0].data(), 512, NULL, &ov[0]));
    ASSERT_EQ(VOsWaitForSingleObject(ov[0].hEvent, 5000), WAIT_OBJECT_0);
    // With the lock held the worker finds the remaining three reads queued together. Otherwise it
    // could take the first one issued before it has a choice. The calling thread can still issue
    // reads, so it may enter the lock again.
    VFileLock();
    for (int i = 1; i < 4; i++)
        ASSERT_TRUE(VFileReadFile(f, buffers[i].data(), 512, NULL, &ov[i]));
    VFileUnlock();
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(VOsWaitForSingleObject(ov[i].hEvent, 5000), WAIT_OBJECT_0);
        EXPECT_EQ(std::memcmp(buffers[i].data(), data.data() + positions[i], 512), 0) << i;
        VOsCloseHandle(ov[i].hEvent);
    }
    std::vector<Piece> trace = Trace();
    ASSERT_EQ(trace.size(), 4u);
    // The archive positions are visited as 3S, 2S, 5S, S/2, the same path as in the selection test
    // above.
    EXPECT_EQ(trace[0].position, 6 * S);
    EXPECT_EQ(trace[1].position, 4 * S);
    EXPECT_EQ(trace[2].position, 10 * S);
    EXPECT_EQ(trace[3].position, 1 * S);
    VFileCloseFile(f);
    VFileCloseArchive(a);
}

TEST_F(Worker, OverlappedReadReturnsAtOnceAndSignalsLater)
{
    Bytes data = Pattern(20000, 4);
    HVARCHIVE a = OpenArchive({Entry("f", data)});
    std::string diskPath = Put("disk.bin", data);
    struct Case {
        const char *what;
        HVFILE file;
    } cases[] = {
        {"archived", OpenFile(a, "f")},
        {"disk", OpenFile(NULL, diskPath, VFILE_OPEN_DISK)},
    };
    for (const Case &c : cases) {
        ASSERT_NE(c.file, nullptr) << c.what;
        Bytes got(5000);
        Completion completion = {{Completed}, 0, NULL, 0};
        OVERLAPPED ov = {};
        ov.Offset = 1000;
        ov.hEvent = VOsCreateEvent(TRUE, FALSE, NULL);
        // A value other than 0, so that the check below shows the call storing a zero count for a
        // read that is still to come.
        DWORD count = 123;
        VFileLock(); /* the worker cannot take the read while this is held */
        EXPECT_TRUE(VFileReadFileEx(c.file, got.data(), 5000, &count, &ov, &completion)) << c.what;
        EXPECT_EQ(count, 0u) << c.what;
        // A timeout of 0 just looks at the event and does not wait.
        EXPECT_EQ(VOsWaitForSingleObject(ov.hEvent, 0), WAIT_TIMEOUT) << c.what;
        EXPECT_EQ((LONG)completion.calls, 0) << c.what;
        VFileUnlock();
        EXPECT_EQ(VOsWaitForSingleObject(ov.hEvent, 5000), WAIT_OBJECT_0) << c.what;
        EXPECT_EQ(std::memcmp(got.data(), data.data() + 1000, 5000), 0) << c.what;
        // Checked right after the event without further waiting, so the completion routine must
        // have run before the event is signalled.
        EXPECT_EQ((LONG)completion.calls, 1) << c.what;
        EXPECT_EQ(completion.buffer, (void *)got.data()) << c.what;
        EXPECT_EQ(completion.count, 5000u) << c.what;
        VOsCloseHandle(ov.hEvent);
    }
    /* The archived file's position did not move: a plain read starts at 0. */
    Bytes first(100);
    // An overlapped read takes its place from the Offset of the OVERLAPPED and leaves the position
    // of the handle alone.
    EXPECT_EQ(cases[0].file->position, 0u);
    EXPECT_TRUE(VFileReadFile(cases[0].file, first.data(), 100, NULL, NULL));
    EXPECT_EQ(std::memcmp(first.data(), data.data(), 100), 0);
    for (const Case &c : cases)
        VFileCloseFile(c.file);
    VFileCloseArchive(a);
}

TEST_F(Worker, ClosedFileLivesUntilItsReadIsDone)
{
    Bytes data = Pattern(300000, 5);
    HVARCHIVE a = OpenArchive({Entry("f", data, vla::Method::Implode)});
    HVFILE f = OpenFile(a, "f");
    Bytes got(data.size());
    OVERLAPPED ov = {};
    ov.hEvent = VOsCreateEvent(TRUE, FALSE, NULL);
    VFileLock();
    ASSERT_TRUE(VFileReadFile(f, got.data(), (DWORD)got.size(), NULL, &ov));
    // Closing takes the file off the list of open files at once, while the queued requests keep
    // its record and its archive alive.
    VFileCloseFile(f);
    EXPECT_TRUE(VListIsEmpty(&g_vfileFiles));
    EXPECT_EQ(a->refCount, 2); /* the handle, and the file the requests hold */
    VFileUnlock();
    ASSERT_EQ(VOsWaitForSingleObject(ov.hEvent, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(got, data);
    VFileLock();
    EXPECT_EQ(a->refCount, 1); /* the worker freed the file before the event */
    EXPECT_TRUE(VListIsEmpty(&g_vfileRequests));
    VFileUnlock();
    VOsCloseHandle(ov.hEvent);
    VFileCloseArchive(a);
}

TEST_F(Worker, LoadFileWithAnOverlappedReturnsBeforeTheBytes)
{
    Bytes data = Text(400000, 6);
    HVARCHIVE a = OpenArchive({Entry("t", data, vla::Method::Implode, true)});
    std::string diskPath = Put("t.bin", data);
    struct Case {
        const char *what;
        HVARCHIVE archive;
        std::string name;
        DWORD flags;
    } cases[] = {{"archived", a, "t", 0}, {"disk", NULL, diskPath, VFILE_OPEN_DISK}};
    // Both kinds of source must give the caller the buffer and the full size at once, with the
    // contents to follow.
    for (const Case &c : cases) {
        OVERLAPPED ov = {};
        ov.hEvent = VOsCreateEvent(TRUE, FALSE, NULL);
        void *buffer = NULL;
        DWORD size = 0;
        VFileLock();
        // The argument 1 asks for one extra byte behind the data. It is not part of the size
        // returned, and it must be zero once the load is done.
        EXPECT_TRUE(VFileLoadFile(c.archive, c.name.c_str(), &buffer, &size, 1, c.flags, &ov)) << c.what;
        EXPECT_EQ(size, data.size()) << c.what;
        EXPECT_EQ(VOsWaitForSingleObject(ov.hEvent, 0), WAIT_TIMEOUT) << c.what;
        VFileUnlock();
        ASSERT_EQ(VOsWaitForSingleObject(ov.hEvent, 10000), WAIT_OBJECT_0) << c.what;
        EXPECT_EQ(std::memcmp(buffer, data.data(), data.size()), 0) << c.what;
        EXPECT_EQ(((BYTE *)buffer)[size], 0) << c.what;
        // The caller owns the buffer, and frees it here after the event, when the worker no longer
        // writes to it.
        VMemFree(buffer, NULL, 0, 0);
        VOsCloseHandle(ov.hEvent);
    }
    VFileCloseArchive(a);
}

TEST_F(Worker, ShutdownPerformsQueuedReadsThenStopsTheWorker)
{
    Bytes data = Pattern(200000, 7);
    HVARCHIVE a = OpenArchive({Entry("f", data)});
    HVFILE f = OpenFile(a, "f");
    const int reads = 40;
    std::vector<Bytes> buffers(reads, Bytes(4096));
    std::vector<OVERLAPPED> ov(reads);
    Completion completion = {{Completed}, 0, NULL, 0};
    VFileLock();
    for (int i = 0; i < reads; i++) {
        ov[i] = OVERLAPPED();
        ov[i].Offset = (DWORD)(reads - i) * 4096;
        ASSERT_TRUE(VFileReadFileEx(f, buffers[i].data(), 4096, NULL, &ov[i], &completion));
    }
    /* Closed with reads queued: nothing is left to report at shutdown. */
    VFileCloseFile(f);
    VFileCloseArchive(a);
    VFileUnlock();

    EXPECT_TRUE(VFileShutdown());
    EXPECT_EQ((LONG)completion.calls, reads);
    for (int i = 0; i < reads; i++)
        EXPECT_EQ(std::memcmp(buffers[i].data(), data.data() + (reads - i) * 4096, 4096), 0) << i;
    EXPECT_TRUE(WorkersEnd(0)) << "the worker was stopped";
    EXPECT_EQ(g_vfileWorkerThread, nullptr);
    EXPECT_TRUE(VListIsEmpty(&g_vfileArchives));

    /* The module is usable afterwards; the worker starts again on demand. */
    a = OpenArchive({Entry("f", data)});
    EXPECT_NE(g_vfileWorkerThread, nullptr);
    f = OpenFile(a, "f");
    Bytes again(1000);
    EXPECT_TRUE(VFileReadFile(f, again.data(), 1000, NULL, NULL));
    EXPECT_EQ(std::memcmp(again.data(), data.data(), 1000), 0);
    VFileCloseFile(f);
    VFileCloseArchive(a);
}

TEST_F(Worker, WithoutAsynchronousReadsNoWorkerStarts)
{
    VFileShutdown();
    ASSERT_EQ(g_vfileWorkerThread, nullptr);
    Bytes data = Pattern(50000, 8);
    HVARCHIVE a = OpenArchive({Entry("f", data)}, 0);
    void *buffer = NULL;
    DWORD size = 0;
    ASSERT_TRUE(VFileLoadFile(a, "f", &buffer, &size, 0, 0, NULL));
    EXPECT_EQ(std::memcmp(buffer, data.data(), size), 0);
    VMemFree(buffer, NULL, 0, 0);

    /* An overlapped read of an archive without the flag is done at once. */
    HVFILE f = OpenFile(a, "f");
    Bytes got(100);
    OVERLAPPED ov = {};
    ov.Offset = 300;
    ov.hEvent = VOsCreateEvent(TRUE, FALSE, NULL);
    EXPECT_TRUE(VFileReadFile(f, got.data(), 100, NULL, &ov));
    EXPECT_EQ(VOsWaitForSingleObject(ov.hEvent, 0), WAIT_OBJECT_0);
    EXPECT_EQ(std::memcmp(got.data(), data.data() + 300, 100), 0);
    VOsCloseHandle(ov.hEvent);
    VFileCloseFile(f);
    VFileCloseArchive(a);

    EXPECT_EQ(g_vfileWorkerThread, nullptr);
    EXPECT_EQ(g_vfileWorkersAlive, 0);
    EXPECT_TRUE(VFileShutdown());
    EXPECT_EQ(g_vfileWorkerThread, nullptr);
}

/* The thread tokens of the workers that performed requests. */
std::set<DWORD_PTR> g_performers;

void RecordPerformer(const REQUEST *)
{
    VOsLockEnter(&g_traceLock);
    g_performers.insert(VOsCurrentThreadToken());
    VOsLockLeave(&g_traceLock);
}

/* A worker that cannot end within shutdown's wait (here the lock is held
 * across it) is given up on; it must end at its next round and take no
 * request, even one queued for the next worker before it gets the lock. */
TEST_F(Worker, WorkerGivenUpOnAtShutdownTakesNoFurtherRequest)
{
    Bytes data = Pattern(60000, 11);
    HVARCHIVE a = OpenArchive({Entry("f", data)});
    HVFILE f = OpenFile(a, "f");
    Bytes got(1000);
    ASSERT_TRUE(VFileReadFile(f, got.data(), 1000, NULL, NULL));
    VFileCloseFile(f);
    VFileCloseArchive(a);
    ASSERT_EQ(g_vfileWorkersAlive, 1);

    VFileLock();
    /* Past its idle wait the worker comes round and waits for the lock. */
    VOsSleep(2 * VFILE_IDLE_WAIT);
    EXPECT_TRUE(VFileShutdown());
    EXPECT_EQ(g_vfileWorkerThread, nullptr);
    EXPECT_EQ(g_vfileWorkersAlive, 1) << "the worker could not end while the lock was held";

    /* A disk file: opening it reads nothing through a worker, which with
     * the lock held could not run. */
    g_performers.clear();
    g_vfileWorkerPerformed = RecordPerformer;
    f = OpenFile(NULL, Put("plain.dat", data), VFILE_OPEN_DISK);
    const int reads = 12;
    std::vector<Bytes> buffers(reads, Bytes(4096));
    std::vector<OVERLAPPED> ov(reads);
    Completion completion = {{Completed}, 0, NULL, 0};
    for (int i = 0; i < reads; i++) {
        ov[i] = OVERLAPPED();
        ov[i].Offset = (DWORD)i * 4096;
        ASSERT_TRUE(VFileReadFileEx(f, buffers[i].data(), 4096, NULL, &ov[i], &completion));
    }
    ASSERT_EQ(g_vfileWorkersAlive, 2);
    VFileUnlock();

    EXPECT_TRUE(WorkersEnd(1)) << "the worker given up on ended";
    for (int i = 0; i < 6000 && completion.calls < reads; i++)
        VOsSleep(10);
    EXPECT_EQ((LONG)completion.calls, reads);
    for (int i = 0; i < reads; i++)
        EXPECT_EQ(std::memcmp(buffers[i].data(), data.data() + i * 4096, 4096), 0) << i;
    VOsLockEnter(&g_traceLock);
    EXPECT_EQ(g_performers.size(), 1u) << "one worker performed every read";
    VOsLockLeave(&g_traceLock);
    VFileCloseFile(f);
    EXPECT_TRUE(VFileShutdown());
    EXPECT_TRUE(WorkersEnd(0));
}

// ---------------------------------------------------------------------------
// Several threads on one asynchronous archive

struct ReaderJob {
    HVARCHIVE archive;
    const std::vector<std::pair<std::string, Bytes>> *files;
    int seed;
    // Counts wrong bytes apart from calls that failed, so that a broken run shows which of the two
    // happened.
    volatile LONG mismatches;
    volatile LONG failures;
};

DWORD WINAPI ReaderMain(void *parameter)
{
    ReaderJob *job = (ReaderJob *)parameter;
    // Mixes single bytes, small pieces and one chunk above 128 KB, so that reads of very different
    // sizes meet in the archive.
    static const DWORD chunks[] = {1, 700, 4096, 131072 + 5, 3000, 9};
    for (int round = 0; round < 3; round++) {
        for (size_t k = 0; k < job->files->size(); k++) {
            // Seed and round shift the starting file: with seed 1, round 0 begins at entry 1 and
            // round 1 at entry 2. The threads thus begin on different files and meet on the same
            // ones in changing order.
            const auto &entry = (*job->files)[(k + job->seed + round) % job->files->size()];
            HVFILE f = NULL;
            if (!VFileOpenFile(job->archive, entry.first.c_str(), 0, &f)) {
                VOsAtomicIncrement(&job->failures);
                continue;
            }
            const Bytes &want = entry.second;
            Bytes got(want.size());
            size_t at = 0;
            // The seed also picks the first chunk size. A thread with seed 2 starts with 4096
            // bytes and goes on with 131077.
            for (int c = job->seed; at < want.size(); c++) {
                DWORD n = chunks[c % 6];
                // The last chunk is cut to what is left, so a correct read does not run into the
                // end of the file and its error.
                if (n > want.size() - at)
                    n = (DWORD)(want.size() - at);
                DWORD count = 0;
                if (!VFileReadFile(f, got.data() + at, n, &count, NULL) || count != n) {
                    VOsAtomicIncrement(&job->failures);
                    // The rest of the buffer stays zero, so a failed read will as a rule be
                    // counted as a mismatch too.
                    break;
                }
                at += n;
            }
            if (got != want)
                VOsAtomicIncrement(&job->mismatches);
            /* One positioned read that bypasses the read-ahead buffer. */
            if (want.size() > 2000) {
                OVERLAPPED ov = {};
                ov.Offset = (DWORD)(want.size() / 3);
                ov.hEvent = VOsCreateEvent(TRUE, FALSE, NULL);
                Bytes part(1000);
                VFileReadFile(f, part.data(), 1000, NULL, &ov);
                // The buffer and the OVERLAPPED are locals of this block, so the read must be
                // finished before they go. A hang here shows in the timed wait of the test.
                VOsWaitForSingleObject(ov.hEvent, INFINITE);
                VOsCloseHandle(ov.hEvent);
                if (std::memcmp(part.data(), want.data() + ov.Offset, 1000) != 0)
                    VOsAtomicIncrement(&job->mismatches);
            }
            VFileCloseFile(f);
        }
    }
    return 0;
}

TEST_F(Worker, ThreadsReadingOneAsynchronousArchive)
{
    // Covers stored, imploded and enciphered data, the last two also together, and a file much
    // smaller than most chunks. The list must outlive the threads, which hold a pointer to it.
    std::vector<std::pair<std::string, Bytes>> files = {
        {"stored", Pattern(300000, 11)},
        {"small", Pattern(10, 12)},
        {"imploded", Text(200000, 13)},
        {"enciphered", Pattern(70000, 14)},
        {"text\\imploded2", Text(150001, 15)},
    };
    HVARCHIVE a = OpenArchive({Entry("stored", files[0].second), Entry("small", files[1].second),
                               Entry("imploded", files[2].second, vla::Method::Implode),
                               Entry("enciphered", files[3].second, vla::Method::Stored, true),
                               Entry("text\\imploded2", files[4].second, vla::Method::Implode, true)});
    const int threads = 4;
    ReaderJob jobs[threads];
    HANDLE handles[threads];
    for (int i = 0; i < threads; i++) {
        jobs[i] = ReaderJob{a, &files, i, 0, 0};
        handles[i] = VOsCreateThread(ReaderMain, &jobs[i], NULL);
        EXPECT_NE(handles[i], nullptr);
    }
    for (int i = 0; i < threads; i++) {
        if (handles[i] == NULL)
            continue;
        EXPECT_EQ(VOsWaitForSingleObject(handles[i], 60000), WAIT_OBJECT_0) << i;
        VOsCloseHandle(handles[i]);
        // Read after the wait for the thread, so the counters no longer change.
        EXPECT_EQ((LONG)jobs[i].mismatches, 0) << i;
        EXPECT_EQ((LONG)jobs[i].failures, 0) << i;
    }
    // Closed after the waits, because the readers open files through this handle until they end.
    VFileCloseArchive(a);
}

} // namespace
