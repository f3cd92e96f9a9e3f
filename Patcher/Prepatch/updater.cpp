/*
 * updater.cpp -- the names by which the pre-patch knows a running updater.
 */
#include "Patcher/Prepatch/prepatch.h"

const char *UpdaterWindowClass(void)
{
    return "FCUpdateWndClass";
}

const char *UpdaterEventName(void)
{
    return "FCUpdate Check For Other Instances";
}
