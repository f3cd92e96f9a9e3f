/*
 * main.cpp (posix) -- the stand-in updater without a window: it holds the
 * updater's event for its lifetime and ends.
 */
#include "Patcher/Updater/updater.h"

#include <unistd.h>

#include "vellum/os/file.h"

int main(int argc, char **argv)
{
    HANDLE event;
    BOOL first = UpdaterStart(&event);
    UpdaterRecord(argc > 0 ? argv[0] : "", first);
    if (!first) {
        if (event != NULL)
            VOsCloseHandle(event);
        return 2;
    }
    usleep((useconds_t)UpdaterLifetime() * 1000u);
    VOsCloseHandle(event);
    return 0;
}
