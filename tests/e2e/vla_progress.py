#!/usr/bin/env python3
"""vla_progress.py -- the progress line of `vla create`, `extract`,
`attach`, `sign` and `verify`: shown when standard error is a terminal (a pseudo-terminal here),
hidden when it is a pipe, and forced either way by --progress and
--no-progress.  Each row is a command line, where its standard error goes,
and whether the line must show; nothing is timed.

usage: vla_progress.py --vla VLA
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

# A finished progress line: bytes done of the total at 100%, and a file.
LINE = re.compile(r"vla: 4\.0 MiB of 4\.0 MiB \(100%\)[^\r]*  \S")


def run_on_terminal(cmd):
    """Exit code and standard error of `cmd` with standard error a pty."""
    master, slave = os.openpty()
    try:
        child = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=slave)
    finally:
        os.close(slave)
    chunks = []
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:  # the terminal closes when the child is gone
            break
        if not chunk:
            break
        chunks.append(chunk)
    os.close(master)
    return child.wait(timeout=120), b"".join(chunks).decode(errors="replace")


def run_on_pipe(cmd):
    done = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                          timeout=120)
    return done.returncode, done.stderr.decode(errors="replace")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--vla", required=True)
    args = parser.parse_args()
    failures = []
    with tempfile.TemporaryDirectory(prefix="vla-progress-") as work:
        data = os.path.join(work, "input.bin")
        with open(data, "wb") as f:
            for i in range(4 * 1024):
                f.write(bytes((i * 7 + j) & 0xFF for j in range(256)) * 4)
        program = os.path.join(work, "program.bin")
        with open(program, "wb") as f:
            f.write(b"P" * 1000)
        archive = os.path.join(work, "a.vla")
        out = os.path.join(work, "out")
        os.makedirs(out)
        create = [args.vla, "create", archive, "--as", "input.bin", data]
        extract = [args.vla, "extract", "-C", out, archive]
        attach = [args.vla, "attach", program, archive, os.path.join(work, "p.exe")]
        key = os.path.join(work, "k.pem")
        signed = [args.vla, "sign", archive, "--key", key]
        verify = [args.vla, "verify", "--key", key, archive]
        rows = [
            ("create on a terminal", run_on_terminal, create, True),
            ("create on a pipe", run_on_pipe, create, False),
            ("create --no-progress on a terminal", run_on_terminal, create + ["--no-progress"], False),
            ("create --progress on a pipe", run_on_pipe, create[:2] + ["--progress"] + create[2:], True),
            ("extract on a terminal", run_on_terminal, extract, True),
            ("extract on a pipe", run_on_pipe, extract, False),
            ("extract --progress on a pipe", run_on_pipe, extract + ["--progress"], True),
            ("attach on a terminal", run_on_terminal, attach, None),
            ("attach --no-progress on a terminal", run_on_terminal, attach + ["--no-progress"], False),
            ("sign on a terminal", run_on_terminal, signed, None),
            ("sign on a pipe", run_on_pipe, signed, False),
            ("verify --progress on a pipe", run_on_pipe, verify + ["--progress"], None),
            ("verify on a pipe", run_on_pipe, verify, False),
        ]
        subprocess.run([args.vla, "keygen", key, os.path.join(work, "k.blob")], check=True,
                       stdout=subprocess.DEVNULL)
        for what, runner, cmd, shown in rows:
            code, errors = runner(cmd)
            if code != 0:
                failures.append("%s: exit %d: %r" % (what, code, errors))
            elif shown is None:
                if "vla: " not in errors or "(100%)" not in errors:
                    failures.append("%s: no progress line in %r" % (what, errors))
            elif bool(LINE.search(errors)) != shown:
                failures.append("%s: progress line %s in %r" % (what, "missing" if shown else "shown", errors))
            elif shown and not errors.rstrip(" ").endswith("\r"):
                failures.append("%s: the line is not cleared at the end: %r" % (what, errors[-80:]))
    for failure in failures:
        print("FAIL " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
