/*
 * shutdown.cpp -- the archive module's shutdown: every file and archive
 * still open is reported as a handle never released and freed, then the
 * module's shared blocks.
 *
 * The read worker goes first: what is queued is performed, then the worker
 * is stopped and every request left is freed, so that nothing runs while
 * the records are taken apart.
 */
#include "vellum/report/display.h"
#include "vellum/file/internal.h"
#include "vellum/mem/mem.h"
#include "vellum/os/file.h"

BOOL VFileShutdown(void)
{
    VFileDrainWorker();
    VFileStopWorker();

    /* Files first, newest first; each report names the record before it is
     * freed.  Releasing a file's archive may free the archive, which then is
     * in no list any more. */
    FILEREC *file;
    while ((file = (FILEREC *)VListFirst(&g_vfileFiles)) != NULL) {
        VErrReportHandleLeak("HVFILE", file->name);
        file->refCount = 1;
        VFileReleaseFile(file);
    }

    ARCHIVEREC *archive;
    while ((archive = (ARCHIVEREC *)VListFirst(&g_vfileArchives)) != NULL) {
        VErrReportHandleLeak("HVARCHIVE", archive->fileName);
        VFileDestroyArchive(archive);
    }

    if (g_vfileCipherTable != NULL) {
        VMemFree(g_vfileCipherTable, VFILE_TAG, __LINE__, 0);
        g_vfileCipherTable = NULL;
    }
    if (g_vfileExplodeWork != NULL) {
        VMemFree(g_vfileExplodeWork, VFILE_TAG, __LINE__, 0);
        g_vfileExplodeWork = NULL;
    }
    return TRUE;
}
