#!/usr/bin/env python3
"""vla_memory.py -- peak memory of the `vla` commands against the archive's size.

Each command runs as a child of this script; its peak resident set comes
from the kernel's own account of the child (wait4's rusage), so nothing is
timed.  The input is one file of N MiB (a sparse file with a little
pattern in every MiB, so it reads as data without taking disk), stored in
the archive as it is: the archive is N MiB as well.  Every command runs on
it once: create, sign, verify, list, extract, attach, and diff of two
trees holding the input (differing in its last byte).  Beside them, in the
same run, `tar cf` of the same input as a reference (when tar is there).

  bench/vla_memory.py --vla build/linux/tools/vla [--sizes 64,1024]
  bench/vla_memory.py --vla ... --sizes 16,128 --check 24

--check M fails (exit 1) when any command's peak resident set grows by
more than M MiB from the smallest size to the largest.  `verify` hashes the
archive through read-only views of one window at a time (the library's
signature check, as the program does it), so its resident set holds at most
a window of the file's pages.  The peak without mappings (anonymous memory,
sampled from /proc while a command runs) is printed beside it.
Temporary files are removed as each size is done.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

MIB = 1 << 20


def run(argv):
    """Runs argv; its exit code, peak resident set in KiB, and the peak of
    its anonymous memory in KiB (sampled)."""
    process = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    anonymous = 0
    status_path = "/proc/%d/status" % process.pid
    while True:
        pid, status, usage = os.wait4(process.pid, os.WNOHANG)
        if pid == process.pid:
            break
        try:
            with open(status_path) as f:
                for line in f:
                    if line.startswith("RssAnon:"):
                        anonymous = max(anonymous, int(line.split()[1]))
        except OSError:
            pass
        time.sleep(0.005)
    err = process.stderr.read().decode(errors="replace")
    process.stderr.close()
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        sys.exit("%s: exit %d: %s" % (" ".join(argv), code, err))
    return usage.ru_maxrss, anonymous


def make_input(path, size):
    with open(path, "wb") as f:
        f.truncate(size)
        for at in range(0, size, MIB):
            f.seek(at)
            f.write(b"vla-memory %d\n" % at)


def measure(vla, size_mib, work):
    size = size_mib * MIB
    data = os.path.join(work, "input.bin")
    make_input(data, size)
    archive = os.path.join(work, "big.vla")
    key = os.path.join(work, "key.pem")
    if not os.path.exists(key):
        subprocess.run([vla, "keygen", key, os.path.join(work, "key.blob")], check=True)
    program = os.path.join(work, "program.bin")
    with open(program, "wb") as f:
        f.write(b"P" * 1000)
    out = os.path.join(work, "out")
    figures = {}
    figures["create"] = run([vla, "create", "--sector-size", "65536", "--no-attributes", archive,
                             "--as", "input.bin", data])
    figures["sign"] = run([vla, "sign", archive, "--key", key])
    figures["verify"] = run([vla, "verify", "--key", key, archive])
    figures["list"] = run([vla, "list", archive])
    os.makedirs(out, exist_ok=True)
    figures["extract"] = run([vla, "extract", "-C", out, archive])
    figures["attach"] = run([vla, "attach", program, archive, os.path.join(work, "program.exe")])
    # diff of two trees of the input's size each, differing in their last
    # byte, so that every byte is compared and the file stored.
    for tree in ("old", "new"):
        os.makedirs(os.path.join(work, tree), exist_ok=True)
        make_input(os.path.join(work, tree, "input.bin"), size)
    with open(os.path.join(work, "new", "input.bin"), "r+b") as f:
        f.seek(size - 1)
        f.write(b"!")
    figures["diff"] = run([vla, "diff", os.path.join(work, "old"), os.path.join(work, "new"), "-o",
                           os.path.join(work, "diff.vla"), "-m", "stored", "--sector-size", "65536"])
    shutil.rmtree(os.path.join(work, "old"))
    shutil.rmtree(os.path.join(work, "new"))
    os.remove(os.path.join(work, "diff.vla"))
    tar = shutil.which("tar")
    if tar:
        figures["tar cf (reference)"] = run([tar, "cf", os.path.join(work, "input.tar"), "-C", work, "input.bin"])
    archive_size = os.path.getsize(archive)
    for name in ("input.bin", "big.vla", "program.exe", "input.tar"):
        if os.path.exists(os.path.join(work, name)):
            os.remove(os.path.join(work, name))
    shutil.rmtree(out, ignore_errors=True)
    return archive_size, figures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--vla", required=True)
    parser.add_argument("--sizes", default="64,1024", help="input sizes in MiB, comma-separated")
    parser.add_argument("--check", type=float, default=None, help="largest allowed growth in MiB")
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    work = tempfile.mkdtemp(prefix="vla-memory-")
    try:
        results = [(size,) + measure(args.vla, size, work) for size in sizes]
    finally:
        shutil.rmtree(work, ignore_errors=True)
    commands = list(results[0][2].keys())
    print("%-20s" % "peak RSS (MiB)" + "".join("%18s" % ("archive %.0f MiB" % (r[1] / MIB)) for r in results))
    for command in commands:
        print("%-20s" % command + "".join("%18.1f" % (r[2][command][0] / 1024.0) for r in results))
    print("%-20s" % "without mappings" + "".join("%18s" % "" for r in results))
    for command in commands:
        print("%-20s" % ("  " + command) + "".join("%18.1f" % (r[2][command][1] / 1024.0) for r in results))
    if args.check is None:
        return 0
    failed = []
    for command in commands:
        if command.startswith("tar"):
            continue
        growth = (results[-1][2][command][0] - results[0][2][command][0]) / 1024.0
        if growth > args.check:
            failed.append("%s grew by %.1f MiB" % (command, growth))
    if failed:
        print("FAILED: " + "; ".join(failed))
        return 1
    print("bounded: no command grew by more than %.0f MiB" % args.check)
    return 0


if __name__ == "__main__":
    sys.exit(main())
