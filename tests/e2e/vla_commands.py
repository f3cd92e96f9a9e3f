#!/usr/bin/env python3
"""vla_commands.py -- the built `vla` program run as a user runs it, on
either face: each row a command line, its exit code and a part of what it
prints.  On the Windows face (--wine) the paths are given as Windows
spells them, a drive letter and backslashes, and standard error is a pipe,
not a console, so no progress line may appear unless forced.

With --signer (the native tool, which can sign) and --program, verify is
run too: the program carrying an archive signed with the program's own key
passes, signed with another key fails, and --key takes the other key's
public-key blob.

usage: vla_commands.py --vla VLA [--wine] [--signer VLA --program EXE
                       --own-key PEM --other-key PEM --other-blob BLOB]
"""
import argparse
import os
import subprocess
import sys
import tempfile


def signed_rows(args, native, given):
    """Signs copies of the program with its archive using the native tool,
    and gives the verify rows that check them."""
    os.makedirs(native("signsrc"))
    with open(native("signsrc", "patch.txt"), "w") as f:
        f.write("patched\n")
    with open(args.program, "rb") as f:
        program = f.read()
    with open(native("prog.exe"), "wb") as f:
        f.write(program)
    def run(*argv):
        done = subprocess.run([args.signer] + list(argv), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=120)
        if done.returncode != 0:
            raise SystemExit("signer failed: %s: %s" % (" ".join(argv), done.stderr.decode(errors="replace")))
    run("create", native("s.vla"), "-C", native("signsrc"), ".")
    run("attach", native("prog.exe"), native("s.vla"), native("own.exe"))
    run("attach", native("prog.exe"), native("s.vla"), native("other.exe"))
    run("sign", "--key", args.own_key, native("own.exe"))
    run("sign", "--key", args.other_key, native("other.exe"))
    return [
        (["verify", given("own.exe")], 0, "signature: verified"),
        (["verify", given("other.exe")], 1, "signature: bad-signature"),
        (["verify", "--key", given_file(args.other_blob, given, native), given("other.exe")], 0, "OK"),
        (["verify", "--key", given_file(args.other_key, given, native), given("other.exe")], 1 if args.wine else 0,
         "is a PEM key; this tool takes a public-key blob" if args.wine else "OK"),
    ]


def given_file(path, given, native):
    """A file outside the work directory, copied in and spelt for this face."""
    name = "key-" + os.path.basename(path)
    with open(path, "rb") as f, open(native(name), "wb") as out:
        out.write(f.read())
    return given(name)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--vla", required=True)
    parser.add_argument("--wine", action="store_true", help="run VLA under wine, Windows paths")
    for name in ("--signer", "--program", "--own-key", "--other-key", "--other-blob"):
        parser.add_argument(name)
    args = parser.parse_args()
    prefix = ["wine"] if args.wine else []

    with tempfile.TemporaryDirectory(prefix="vla-commands-") as work:
        def native(*parts):
            return os.path.join(work, *parts)

        def given(*parts):
            """A path as the user of this face types it."""
            path = native(*parts)
            return "Z:" + path.replace("/", "\\") if args.wine else path

        os.makedirs(native("src", "Data"))
        os.makedirs(native("out"))
        for name, text in (("readme.txt", "read me\n"), ("Data/map1.txt", "map one\n"), ("Data/x.tmp", "tmp")):
            with open(native("src", *name.split("/")), "w") as f:
                f.write(text)
        with open(native("program.exe"), "wb") as f:
            f.write(b"MZ" + b"\0" * 700)

        rows = [
            (["create", "-x", "*.tmp", "-m", "implode", given("a.vla"), "-C", given("src"), "."], 0, ""),
            (["list", "-q", given("a.vla")], 0, "Data\\map1.txt\nreadme.txt\n(names)\n(attributes)\n"),
            (["list", given("a.vla"), "data/*.TXT"], 0, "8         16  1 entry"),
            (["list", "--json", given("a.vla"), "README.TXT"], 0, '"schemaVersion": 1, "command": "list"'),
            (["info", "--json", given("a.vla")], 0, '"command": "info"'),
            (["extract", "-C", given("out"), given("a.vla"), "data\\map1.txt"], 0, ""),
            (["extract", "-O", given("a.vla"), "readme.txt"], 0, "read me\n"),
            (["extract", "-C", given("missing"), given("a.vla")], 1, "is not a directory"),
            (["extract", "--progress", "-C", given("out"), given("a.vla")], 0, "(100%)"),
            (["attach", given("program.exe"), given("a.vla"), given("p.exe")], 0, ""),
            (["list", "-q", given("p.exe"), "readme.txt"], 0, "readme.txt\n"),
            (["create", "-m", "zip", given("b.vla"), given("src")], 2,
             "invalid value 'zip' for -m/--method (choose from stored, implode"),
            (["help", "list"], 0, "usage: vla list"),
            (["list"], 2, "vla list: list needs an ARCHIVE\n(see 'vla list --help')"),
        ]
        if args.signer:
            rows += signed_rows(args, native, given)
        failures = []
        for argv, code, shown in rows:
            done = subprocess.run(prefix + [args.vla] + argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, timeout=120)
            out = done.stdout.decode(errors="replace").replace("\r\n", "\n")
            err = done.stderr.decode(errors="replace").replace("\r\n", "\n")
            what = " ".join(argv)
            if done.returncode != code:
                failures.append("%s: exit %d, want %d: %s" % (what, done.returncode, code, err))
            elif shown not in out + err:
                failures.append("%s: %r not in %r" % (what, shown, out + err))
            elif "--progress" not in argv and "vla: " in err and "%)" in err:
                failures.append("%s: a progress line off a terminal: %r" % (what, err))
        with open(native("out", "Data", "map1.txt")) as f:
            if f.read() != "map one\n":
                failures.append("extract wrote the wrong bytes")
        if os.path.exists(native("missing")):
            failures.append("extract -C made a missing directory")
    for failure in failures:
        print("FAIL " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
