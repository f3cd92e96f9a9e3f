/*
 * main.cpp -- the `vla` program: writes, lists, extracts and attaches VLA
 * archives.  docs/vla.md is its manual.
 */
#include "tools/vla/vla.h"

int main(int argc, char **argv)
{
    return VlaMain(argc, argv);
}
