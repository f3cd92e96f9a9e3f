#!/usr/bin/env python3
"""bench_prepatch.py -- a whole pre-patch run against cp and its floor, in one run.

The pre-patch (native, optimised build) extracts 20, 200 and 2000 stored
files of 64 MiB in all from the archive behind it -- signature check, script, the
replace-when-complete writes, the updater's start -- and cp copies the same
files from a directory into another.  The bar is the run against md5 + cp
(their sum in each round).  Beside them, in the same
alternation, the bench times what the run cannot do without:

  md5        the MD5 (OpenSSL, through Python's hashlib) of the archive's
             bytes read through a read-only mapping, as the signature check
             reads them: the floor of any run that must hash the whole
             archive before its script runs;
  empty run  the same pre-patch with a script of no lines: process start,
             the registry's hand-off values, opening and checking a small
             archive, the log and the updater's start and end;
  updater    FCUPDATE.EXE alone, started and waited for, as the run starts
             it (the updater stand-in ends at once here, so the run's wait
             for it -- at most 2 s -- is the time it takes to start and end);
  rw+rename  the files copied as Extract writes them, without the rest of
             the run: each read whole into one reused buffer, written to a
             temporary file in one write and renamed over the target (cp
             instead copies inside the kernel, without the bytes ever
             reaching it).

With --baseline another build's pre-patch is timed in the same alternation
(on its own archive, signed with that build's key), so that a change can be
shown before and after in one run.  Each is timed several times with the
target files removed before each run; the figures are the median and the
best of each, wall-clock time, and for the pre-patch also the CPU time
(user + system) of the process and its children.

  cmake --preset linux-release
  cmake --build build/linux-release -j16 --target prepatch fcupdate vla
  bench/bench_prepatch.py [build/linux-release] [--baseline OTHER_BUILD] [--runs N]
                          [--files 20,200,2000] [--no-attributes]
"""
import argparse
import hashlib
import mmap
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

TOTAL = 64 << 20


def timed_child(argv, **kwargs):
    """Runs argv to its end: (wall seconds, CPU seconds of it and its children, exit code)."""
    start = time.perf_counter()
    child = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kwargs)
    _, status, usage = os.wait4(child.pid, 0)
    elapsed = time.perf_counter() - start
    child.returncode = os.waitstatus_to_exitcode(status)
    return elapsed, usage.ru_utime + usage.ru_stime, child.returncode


class Prepatch:
    """One build's pre-patch over a given set of files, with its own install and registry."""

    def __init__(self, build, work, tag, src, names, attributes=True):
        self.tag = tag
        self.names = names
        vla = os.path.join(build, "tools", "vla")
        prepatch = os.path.join(build, "Patcher", "prepatch")
        updater = os.path.join(build, "Patcher", "FCUPDATE.EXE")
        key = os.path.join(build, "keys", "devkey.pem")
        root = os.path.join(work, tag)
        self.bindir = os.path.join(root, "bin")
        self.install = os.path.join(root, "install")
        registry = os.path.join(root, "registry")
        runtime = os.path.join(root, "runtime")
        for d in (self.bindir, self.install, registry, runtime):
            os.makedirs(d)
        self.archive = os.path.join(root, "patch.vla")
        subprocess.run([vla, "create"] + ([] if attributes else ["--no-attributes"]) +
                       [self.archive, "-C", src, "prepatch.lst"] + names, check=True)
        subprocess.run([vla, "sign", self.archive, "--key", key], check=True)
        self.exe = os.path.join(self.bindir, "prepatch")
        subprocess.run([vla, "attach", prepatch, self.archive, self.exe], check=True)
        self.updater = os.path.join(self.install, "FCUPDATE.EXE")
        shutil.copy(updater, self.updater)
        library_install = self.install.replace("/", "\\").replace("\\", "\\\\")
        with open(os.path.join(registry, "HKEY_CURRENT_USER.reg"), "wb") as f:
            f.write(("REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\Korvane Entertainment\\Ironvale II FCE]\r\n"
                     "\"InstallPath\"=\"%s\"\r\n" % library_install).encode())
        self.env = dict(os.environ, VELLUM_REGISTRY_DIR=registry, XDG_RUNTIME_DIR=runtime,
                        FCUPDATE_LIFETIME_MS="0", FCUPDATE_EVENT_NAME="bench-prepatch-" + tag)

    def clear(self):
        for n in self.names:
            p = os.path.join(self.install, n)
            if os.path.exists(p):
                os.remove(p)

    def run(self):
        self.clear()
        elapsed, cpu, code = timed_child([self.exe], cwd=self.bindir, env=self.env)
        if code != 0:
            sys.exit("%s: prepatch failed: %s\n%s" % (self.tag, code,
                                                      open(os.path.join(self.bindir, "prepatch.log")).read()))
        return elapsed, cpu

    def run_updater(self):
        elapsed, _, code = timed_child([self.updater], cwd=self.install, env=self.env)
        if code != 0:
            sys.exit("updater failed: %s" % code)
        return elapsed

    def check(self, src):
        for n in self.names:
            with open(os.path.join(self.install, n), "rb") as a, open(os.path.join(src, n), "rb") as b:
                if a.read() != b.read():
                    sys.exit("%s: prepatch wrote wrong bytes to %s" % (self.tag, n))


def md5_of_mapping(path):
    start = time.perf_counter()
    with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as view:
        hashlib.md5(view).digest()
    return time.perf_counter() - start


def copy_by_read_write(sources, names, dest):
    for n in names:
        p = os.path.join(dest, n)
        if os.path.exists(p):
            os.remove(p)
    start = time.perf_counter()
    buffer = bytearray(max(os.path.getsize(s) for s in sources))
    view = memoryview(buffer)
    for source, name in zip(sources, names):
        fd = os.open(source, os.O_RDONLY)
        size = os.readv(fd, [view])
        os.close(fd)
        target = os.path.join(dest, name)
        fd = os.open(target + ".tmp", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o666)
        os.write(fd, view[:size])
        os.close(fd)
        os.rename(target + ".tmp", target)
    return time.perf_counter() - start


def bench_size(builds, work, count, runs, attributes):
    """One file count: the runs in alternation, their lines, and the ratio to md5 + cp."""
    work = os.path.join(work, "n%d" % count)
    src = os.path.join(work, "src")
    empty_src = os.path.join(work, "src-empty")
    os.makedirs(src)
    os.makedirs(empty_src)
    names = ["file%04d.bin" % i for i in range(count)]
    size = TOTAL // count
    sizes = [size + (TOTAL - size * count if i == 0 else 0) for i in range(count)]
    for name, n in zip(names, sizes):
        with open(os.path.join(src, name), "wb") as f:
            f.write(os.urandom(n))
    with open(os.path.join(src, "prepatch.lst"), "w") as f:
        f.write("".join("Extract %s\r\n" % n for n in names))
    open(os.path.join(empty_src, "prepatch.lst"), "w").close()

    full = [Prepatch(b, work, tag, src, names, attributes) for tag, b in builds]
    empty = Prepatch(builds[0][1], work, "empty", empty_src, [], attributes)
    copy_dest = os.path.join(work, "copy")
    os.makedirs(copy_dest)
    sources = [os.path.join(src, n) for n in names]

    def run_cp():
        for n in names:
            p = os.path.join(copy_dest, n)
            if os.path.exists(p):
                os.remove(p)
        elapsed, _, code = timed_child(["cp"] + sources + [copy_dest])
        if code != 0:
            sys.exit("cp failed")
        return elapsed

    # One round untimed: caches warm, and the bytes checked.
    for p in full:
        p.run()
        p.check(src)
    empty.run()
    run_cp()
    md5_of_mapping(full[0].archive)
    copy_by_read_write(sources, names, copy_dest)

    wall = {p.tag: [] for p in full}
    cpu = {p.tag: [] for p in full}
    rows = {"cp": [], "md5": [], "md5+cp": [], "rw+rename": [], "empty run": [], "updater": []}
    for _ in range(runs):
        for p in full:
            w, c = p.run()
            wall[p.tag].append(w)
            cpu[p.tag].append(c)
        rows["cp"].append(run_cp())
        rows["md5"].append(md5_of_mapping(full[0].archive))
        rows["md5+cp"].append(rows["md5"][-1] + rows["cp"][-1])
        rows["rw+rename"].append(copy_by_read_write(sources, names, copy_dest))
        rows["empty run"].append(empty.run()[0])
        rows["updater"].append(full[0].run_updater())

    def line(name, times, extra=""):
        print("  %-10s median %8.1f ms   best %8.1f ms%s" % (name, statistics.median(times) * 1000,
                                                              min(times) * 1000, extra))

    print("%d files, %d MiB, %s, %d runs each" % (count, TOTAL >> 20,
                                                  "CRCs" if attributes else "no CRCs", runs))
    for p in full:
        line(p.tag, wall[p.tag], "   (CPU median %.1f ms)" % (statistics.median(cpu[p.tag]) * 1000))
    for name in ("cp", "md5", "md5+cp", "rw+rename", "empty run", "updater"):
        line(name, rows[name])
    mr, br = statistics.median(rows["md5+cp"]), min(rows["md5+cp"])
    for p in full:
        mp, bp = statistics.median(wall[p.tag]), min(wall[p.tag])
        print("  %-10s ratio to md5+cp: median %.2f x   best %.2f x   (bar: at most 1.05 x)"
              % (p.tag, mp / mr, bp / br))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default="build/linux-release")
    parser.add_argument("--baseline", help="another build whose pre-patch is timed alongside")
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--files", default="20,200,2000", help="file counts, comma-separated")
    parser.add_argument("--no-attributes", action="store_true", help="archives without CRCs")
    args = parser.parse_args()
    builds = [("prepatch", os.path.abspath(args.build))]
    if args.baseline:
        builds.append(("baseline", os.path.abspath(args.baseline)))

    work = tempfile.mkdtemp(prefix="bench-prepatch-", dir=os.environ.get("BENCH_DIR", "/tmp"))
    try:
        for count in (int(c) for c in args.files.split(",")):
            bench_size(builds, work, count, args.runs, not args.no_attributes)
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
