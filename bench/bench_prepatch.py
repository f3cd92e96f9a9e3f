#!/usr/bin/env python3
"""bench_prepatch.py -- a whole pre-patch run against cp, in one run.

The pre-patch (native, optimised build) extracts 200 stored files of 64 MiB
in all from the archive behind it -- signature check, script, the
replace-when-complete writes, the updater's start -- and cp copies the same
200 files from a directory into another.  Each is timed several times,
alternating, with the target files removed before each run; the figures are
the median and the best of each and their ratio.

  cmake --preset linux-release
  cmake --build build/linux-release -j16 --target prepatch fcupdate vla
  bench/bench_prepatch.py [build/linux-release] [--runs N]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

FILES = 200
TOTAL = 64 << 20


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default="build/linux-release")
    parser.add_argument("--runs", type=int, default=7)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    vla = os.path.join(build, "tools", "vla")
    prepatch = os.path.join(build, "Patcher", "prepatch")
    updater = os.path.join(build, "Patcher", "FCUPDATE.EXE")
    key = os.path.join(build, "keys", "devkey.pem")

    work = tempfile.mkdtemp(prefix="bench-prepatch-", dir=os.environ.get("BENCH_DIR", "/tmp"))
    try:
        src = os.path.join(work, "src")
        os.makedirs(src)
        names = ["file%03d.bin" % i for i in range(FILES)]
        size = TOTAL // FILES
        sizes = [size + (TOTAL - size * FILES if i == 0 else 0) for i in range(FILES)]
        for name, n in zip(names, sizes):
            with open(os.path.join(src, name), "wb") as f:
                f.write(os.urandom(n))
        with open(os.path.join(src, "prepatch.lst"), "w") as f:
            f.write("".join("Extract %s\r\n" % n for n in names))
        archive = os.path.join(work, "patch.vla")
        subprocess.run([vla, "create", archive, "-C", src, "prepatch.lst"] + names, check=True)
        subprocess.run([vla, "sign", archive, "--key", key], check=True)
        bindir = os.path.join(work, "bin")
        os.makedirs(bindir)
        exe = os.path.join(bindir, "prepatch")
        subprocess.run([vla, "attach", prepatch, archive, exe], check=True)

        install = os.path.join(work, "install")
        copy_dest = os.path.join(work, "copy")
        registry = os.path.join(work, "registry")
        runtime = os.path.join(work, "runtime")
        for d in (install, copy_dest, registry, runtime):
            os.makedirs(d)
        shutil.copy(updater, os.path.join(install, "FCUPDATE.EXE"))
        library_install = install.replace("/", "\\").replace("\\", "\\\\")
        with open(os.path.join(registry, "HKEY_CURRENT_USER.reg"), "wb") as f:
            f.write(("REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\Korvane Entertainment\\Ironvale II FCE]\r\n"
                     "\"InstallPath\"=\"%s\"\r\n" % library_install).encode())
        env = dict(os.environ, VELLUM_REGISTRY_DIR=registry, XDG_RUNTIME_DIR=runtime,
                   FCUPDATE_LIFETIME_MS="0", FCUPDATE_EVENT_NAME="bench-prepatch")
        sources = [os.path.join(src, n) for n in names]

        def clear(directory):
            for n in names:
                p = os.path.join(directory, n)
                if os.path.exists(p):
                    os.remove(p)

        def run_prepatch():
            clear(install)
            start = time.perf_counter()
            result = subprocess.run([exe], cwd=bindir, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            elapsed = time.perf_counter() - start
            if result.returncode != 0:
                sys.exit("prepatch failed: %s\n%s" % (result.returncode,
                                                       open(os.path.join(bindir, "prepatch.log")).read()))
            return elapsed

        def run_cp():
            clear(copy_dest)
            start = time.perf_counter()
            subprocess.run(["cp"] + sources + [copy_dest], check=True)
            return time.perf_counter() - start

        run_prepatch()
        run_cp()
        for n in names:
            with open(os.path.join(install, n), "rb") as a, open(os.path.join(src, n), "rb") as b:
                if a.read() != b.read():
                    sys.exit("prepatch wrote wrong bytes to " + n)
        times_prepatch, times_cp = [], []
        for _ in range(args.runs):
            times_prepatch.append(run_prepatch())
            times_cp.append(run_cp())
        mp, mc = statistics.median(times_prepatch), statistics.median(times_cp)
        bp, bc = min(times_prepatch), min(times_cp)
        print("%d files, %d MiB, %d runs each" % (FILES, TOTAL >> 20, args.runs))
        print("%-10s median %8.1f ms   best %8.1f ms" % ("prepatch", mp * 1000, bp * 1000))
        print("%-10s median %8.1f ms   best %8.1f ms" % ("cp", mc * 1000, bc * 1000))
        print("ratio      median %8.2f x   best %8.2f x   (bar: at most 1.5 x)" % (mp / mc, bp / bc))
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
