#!/usr/bin/env python3
"""regstore_interop.py -- the POSIX registry files against Wine's own tools.

1. Values set through the POSIX layer are written to HKEY_CURRENT_USER.reg;
   Wine's `regedit /S` imports that file, `reg export` and `regedit /E`
   write the key back out (version 5, UTF-16LE), and the POSIX layer reads
   both exports: every value must come back with its type and bytes.
2. Values made by Wine's `reg add` are exported with `regedit /E` and read
   by the POSIX layer with the values Wine was given.

Usage: regstore_interop.py TOOL WORKDIR
  TOOL     the regstore_tool program (native build)
  WORKDIR  a directory of the build tree; the Wine prefix lives in
           WORKDIR/prefix and is made on the first run, each run's files in
           WORKDIR/run.

Wine's output always goes to files: its helper processes keep inherited
pipes open long after the command ends.
"""
import os
import shutil
import subprocess
import sys

TOOL, WORKDIR = sys.argv[1], os.path.abspath(sys.argv[2])
PREFIX = os.path.join(WORKDIR, "prefix")
RUN = os.path.join(WORKDIR, "run")
BASE = "Software\\VellumTest"

ENV = dict(os.environ)
ENV.update(WINEPREFIX=PREFIX, WINEARCH="win32", WINEDEBUG="-all",
           WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d",
           LANG="C.UTF-8")  # the ANSI code page under this locale is 1252
ENV.pop("DISPLAY", None)
ENV.pop("LC_ALL", None)

REG_SZ, REG_EXPAND_SZ, REG_BINARY, REG_DWORD, REG_MULTI_SZ, REG_QWORD = 1, 2, 3, 4, 7, 11

failures = []


def log_path(name):
    return os.path.join(RUN, name + ".log")


def wine(args, cwd=RUN, name="wine", timeout=120):
    """Runs a Wine command with its output in a log file; returns the code."""
    with open(log_path(name), "ab") as out:
        return subprocess.run(args, cwd=cwd, env=ENV, stdin=subprocess.DEVNULL,
                              stdout=out, stderr=out, timeout=timeout).returncode


def tool(commands, registry_dir):
    """Runs regstore_tool with the hive directory; returns its output lines."""
    env = dict(os.environ, VELLUM_REGISTRY_DIR=registry_dir)
    result = subprocess.run([TOOL], input="".join(c + "\n" for c in commands).encode(),
                            stdout=subprocess.PIPE, env=env, timeout=60)
    lines = result.stdout.decode().splitlines()
    if result.returncode != 0 or len(lines) != len(commands):
        sys.exit("regstore_tool failed: %r" % result)
    return lines


def hexof(b):
    return b.hex() if b else "-"


def check_values(registry_dir, key, values, label):
    """Reads each (name, type, bytes) below key and compares."""
    commands = ["get %s %s" % (hexof(key.encode("cp1252")), hexof(name))
                for name, _, _ in values]
    for (name, vtype, data), line in zip(values, tool(commands, registry_dir)):
        expected = "ok %d %s" % (vtype, hexof(data))
        if line != expected:
            failures.append("%s: value %r: got %r, expected %r" % (label, name, line, expected))


def make_prefix():
    if os.path.exists(os.path.join(PREFIX, "system.reg")):
        return
    shutil.rmtree(PREFIX, ignore_errors=True)
    wine(["wineboot", "-i"], name="wineboot", timeout=240)
    wine(["wineserver", "-w"], name="wineboot", timeout=120)


def blob(n, step):
    return bytes((i * step + 5) & 0xFF for i in range(n))


# (name, type, bytes): the values the POSIX layer writes for Wine.  REG_SZ
# data with a NUL inside is left out: Wine's export cuts strings at the
# first NUL.
TO_WINE = [
    (b"", REG_SZ, b"Default text\0"),
    (b"InstallDir", REG_SZ, b"C:\\Program Files\\Ironvale 2\0"),
    (b"Quote", REG_SZ, b'He said "hi" \\ ok\\\0'),
    (b"Lines", REG_SZ, b"one\r\ntwo\nthree\r\0"),
    (b"Caf\xe9", REG_SZ, b"Caf\xe9 \x80 \x9c\xff\0"),
    (b"Empty", REG_SZ, b"\0"),
    (b'Na"me\\x', REG_SZ, b"v\0"),
    (b"Path", REG_EXPAND_SZ, b"%SystemRoot%\\x\xe9\0"),
    (b"Files", REG_MULTI_SZ, b"a.dat\0b dir\\c.dat\0\xe9t\xe9\0\0"),
    (b"NoFiles", REG_MULTI_SZ, b"\0"),
    (b"Version", REG_DWORD, b"\xef\xbe\xad\xde"),
    (b"Q", REG_QWORD, bytes(range(0x11, 0x19))),
    (b"Blob", REG_BINARY, blob(300, 7)),
    (b"Nothing", REG_BINARY, b""),
    (b"Own", 0x12345, b"\xff\xfe"),
]


def posix_to_wine():
    src = os.path.join(RUN, "posix")
    key = BASE + "\\Interop"
    commands = ["set %s %s %d %s" % (hexof(key.encode()), hexof(n), t, hexof(d))
                for n, t, d in TO_WINE]
    commands.append("set %s %s %d %s" % (hexof((key + "\\Sub Key").encode()),
                                         hexof(b"Inner"), REG_DWORD, "01000000"))
    if any(line != "ok" for line in tool(commands, src)):
        sys.exit("setting the values failed")
    hive = os.path.join(src, "HKEY_CURRENT_USER.reg")
    with open(hive, "rb") as f:
        if not f.read().startswith(b"REGEDIT4\r\n"):
            failures.append("the POSIX hive is not a REGEDIT4 file")

    rc = wine(["wine", "regedit", "/S", "HKEY_CURRENT_USER.reg"], cwd=src, name="import")
    if rc != 0:
        failures.append("regedit /S exited with %d" % rc)
    for label, args in (("reg export", ["wine", "reg", "export", "HKCU\\" + key, "out.reg", "/y"]),
                        ("regedit /E", ["wine", "regedit", "/E", "out.reg",
                                        "HKEY_CURRENT_USER\\" + key])):
        back = os.path.join(RUN, label.replace(" /", "-").replace(" ", "-"))
        os.makedirs(back)
        rc = wine(args, cwd=back, name="export")
        exported = os.path.join(back, "out.reg")
        if rc != 0 or not os.path.exists(exported):
            failures.append("%s failed (%d)" % (label, rc))
            continue
        os.rename(exported, os.path.join(back, "HKEY_CURRENT_USER.reg"))
        check_values(back, key, TO_WINE, "imported by Wine, " + label)
        check_values(back, key + "\\Sub Key", [(b"Inner", REG_DWORD, b"\1\0\0\0")],
                     "imported by Wine, " + label)


def wine_to_posix():
    key = BASE + "\\FromWine"
    blob_bytes = blob(60, 13)
    adds = [
        (["/ve", "/t", "REG_SZ", "/d", "Default text"], (b"", REG_SZ, b"Default text\0")),
        (["/v", "Dir", "/t", "REG_SZ", "/d", "C:\\Program Files\\Caf\u00e9"],
         (b"Dir", REG_SZ, b"C:\\Program Files\\Caf\xe9\0")),
        (["/v", "Quote", "/t", "REG_SZ", "/d", 'He said "hi"'],
         (b"Quote", REG_SZ, b'He said "hi"\0')),
        (["/v", "Version", "/t", "REG_DWORD", "/d", "10"],
         (b"Version", REG_DWORD, b"\x0a\0\0\0")),
        (["/v", "Files", "/t", "REG_MULTI_SZ", "/d", "a.dat\\0b dir\\c.dat\\0\u00e9t\u00e9"],
         (b"Files", REG_MULTI_SZ, b"a.dat\0b dir\\c.dat\0\xe9t\xe9\0\0")),
        (["/v", "Blob", "/t", "REG_BINARY", "/d", blob_bytes.hex()],
         (b"Blob", REG_BINARY, blob_bytes)),
        (["/v", "Path", "/t", "REG_EXPAND_SZ", "/d", "%SystemRoot%\\x"],
         (b"Path", REG_EXPAND_SZ, b"%SystemRoot%\\x\0")),
        (["/v", "Q", "/t", "REG_QWORD", "/d", "0x1122334455667788"],
         (b"Q", REG_QWORD, bytes.fromhex("8877665544332211"))),
    ]
    for args, _ in adds:
        rc = wine(["wine", "reg", "add", "HKCU\\" + key] + args + ["/f"], name="add")
        if rc != 0:
            failures.append("reg add %r exited with %d" % (args, rc))
    wine(["wine", "reg", "add", "HKCU\\" + key + "\\Sub Key", "/v", "Inner", "/t", "REG_DWORD",
          "/d", "1", "/f"], name="add")
    dest = os.path.join(RUN, "fromwine")
    os.makedirs(dest)
    rc = wine(["wine", "regedit", "/E", "HKEY_CURRENT_USER.reg", "HKEY_CURRENT_USER\\" + key],
              cwd=dest, name="export")
    hive = os.path.join(dest, "HKEY_CURRENT_USER.reg")
    if rc != 0 or not os.path.exists(hive):
        failures.append("regedit /E failed (%d)" % rc)
        return
    with open(hive, "rb") as f:
        if not f.read().startswith(b"\xff\xfeW\0"):
            failures.append("Wine's export is not UTF-16LE version 5")
    check_values(dest, key, [v for _, v in adds], "exported by Wine")
    check_values(dest, key + "\\Sub Key", [(b"Inner", REG_DWORD, b"\1\0\0\0")], "exported by Wine")


def main():
    if not shutil.which("wine"):
        print("wine is not on PATH")
        return 77
    shutil.rmtree(RUN, ignore_errors=True)
    os.makedirs(RUN)
    make_prefix()
    try:
        wine(["wineserver", "-k"], name="server")
        wine(["wineserver", "-p30"], name="server")
        wine(["wine", "cmd", "/c", "exit"], name="server")
        wine(["wine", "reg", "delete", "HKCU\\" + BASE, "/f"], name="cleanup")
        posix_to_wine()
        wine_to_posix()
    finally:
        wine(["wine", "reg", "delete", "HKCU\\" + BASE, "/f"], name="cleanup")
        wine(["wineserver", "-k"], name="server")
    for failure in failures:
        print("FAIL:", failure)
    if failures:
        print("Wine's output is in", RUN)
        return 1
    print("all values crossed both ways")
    return 0


if __name__ == "__main__":
    sys.exit(main())
