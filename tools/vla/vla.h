/*
 * vla.h -- the `vla` tool's entry, callable in-process (tests build their
 * fixtures with it on both faces).
 */
#ifndef VELLUM_TOOLS_VLA_VLA_H
#define VELLUM_TOOLS_VLA_VLA_H

/* Runs one `vla` command line (argv[0] is the program name).  Exit codes:
 * 0 done, 1 failure, 2 usage error. */
int VlaMain(int argc, char **argv);

/* `vla extract -C directory archive`: every file of known name written
 * below `directory` under the tool's confinement rules (for fuzzing and
 * tests).  The same exit codes. */
int VlaExtractAll(const char *archive, const char *directory);

#endif
