#!/usr/bin/env python3
"""vla_atomic.py -- `vla create`, `attach` and `extract` replace their target
only with a complete file: a run killed part way (at several points) or
stopped by a full disk (a file-size limit, several limits) leaves the old
file as it was, and the next good run leaves no temporary behind.

  tests/e2e/vla_atomic.py --vla build/linux/tools/vla
"""
import argparse
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time

MIB = 1 << 20
FAILURES = []


def check(condition, what):
    if not condition:
        FAILURES.append(what)
        print("FAILED: " + what, flush=True)


def temporaries(directory):
    return [n for n in os.listdir(directory) if n.startswith(".vla") and n.endswith(".tmp")]


def write_input(path, size):
    with open(path, "wb") as f:
        block = bytes(range(256)) * 4096
        for at in range(0, size, len(block)):
            f.write(block[: min(len(block), size - at)])


class Case:
    """One command that writes `target` inside `directory`."""

    def __init__(self, name, argv, target, directory):
        self.name, self.argv, self.target, self.directory = name, argv, target, directory


def kill_at(case, threshold):
    """Starts the command and kills it once its temporary holds `threshold`
    bytes; False when it ended before that."""
    process = subprocess.Popen(case.argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.time() + 120
    while process.poll() is None and time.time() < deadline:
        for name in temporaries(case.directory):
            try:
                if os.path.getsize(os.path.join(case.directory, name)) >= threshold:
                    process.send_signal(signal.SIGKILL)
                    process.wait()
                    return True
            except OSError:
                pass
        time.sleep(0.001)
    if process.poll() is None:
        process.kill()
        process.wait()
        return True
    return False


def limited(limit):
    def set_limit():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return set_limit


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--vla", required=True)
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="vla-atomic-")
    try:
        vla = args.vla
        source = os.path.join(work, "input.bin")
        size = 64 * MIB
        write_input(source, size)
        program = os.path.join(work, "program.bin")
        with open(program, "wb") as f:
            f.write(b"P" * 3000)
        # The good archive every case starts from; big.vla holds the input.
        subprocess.run([vla, "create", os.path.join(work, "big.vla"), "--as", "input.bin", source], check=True)
        out = os.path.join(work, "out")
        os.makedirs(out)
        cases = [
            Case("create", [vla, "create", os.path.join(work, "target.vla"), "--as", "input.bin", source],
                 os.path.join(work, "target.vla"), work),
            Case("attach", [vla, "attach", program, os.path.join(work, "big.vla"), os.path.join(work, "target.exe")],
                 os.path.join(work, "target.exe"), work),
            Case("extract", [vla, "extract", "-C", out, os.path.join(work, "big.vla"), "input.bin"],
                 os.path.join(out, "input.bin"), out),
        ]
        for case in cases:
            old = b"the old file of " + case.name.encode()
            for threshold in (1, 4 * MIB, 16 * MIB):
                # A run that ended before the point (a slow poll on a busy
                # machine) proves nothing: it is tried again.
                for attempt in range(5):
                    with open(case.target, "wb") as f:
                        f.write(old)
                    if kill_at(case, threshold):
                        break
                else:
                    check(False, "%s: never killed at %d bytes (it always ended first)" % (case.name, threshold))
                with open(case.target, "rb") as f:
                    check(f.read() == old, "%s: killed at %d bytes: the old file is intact" % (case.name, threshold))
            for limit in (0, 64 * 1024, 16 * MIB):
                with open(case.target, "wb") as f:
                    f.write(old)
                result = subprocess.run(case.argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                        preexec_fn=limited(limit))
                err = result.stderr.decode(errors="replace")
                check(result.returncode == 1, "%s: full at %d bytes: exit %d" % (case.name, limit, result.returncode))
                check("the disk is full" in err, "%s: full at %d bytes: message %r" % (case.name, limit, err))
                with open(case.target, "rb") as f:
                    check(f.read() == old, "%s: full at %d bytes: the old file is intact" % (case.name, limit))
                check(not temporaries(case.directory), "%s: full at %d bytes: no temporary left: %s"
                      % (case.name, limit, temporaries(case.directory)))
            # A good run replaces the file and clears what the killed runs left.
            result = subprocess.run(case.argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            check(result.returncode == 0, "%s: the good run: %s" % (case.name, result.stderr.decode(errors="replace")))
            whole = os.path.getsize(case.target)
            check(whole == size if case.name == "extract" else whole > size,
                  "%s: the good run wrote the whole file (%d bytes)" % (case.name, whole))
            check(not temporaries(case.directory), "%s: no temporary left after the good run: %s"
                  % (case.name, temporaries(case.directory)))
            print("%s: ok" % case.name, flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
