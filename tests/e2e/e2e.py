#!/usr/bin/env python3
"""e2e.py -- end-to-end runs of the pre-patch program.

Each run builds a signed pre-patch the way a release does (vla create,
vla sign, vla attach) from fixtures made here, puts it in a directory of its
own beside a fresh installation directory and a fresh registry, runs it and
checks what it did: the files in the installation directory, the programs
it started there, the hand-off values, its log and its exit code.

  --face native  the native program; the registry is a directory of our own
                 (VELLUM_REGISTRY_DIR), the instance markers too
                 (XDG_RUNTIME_DIR).
  --face wine    prepatch.exe under Wine in the build's private prefix; the
                 install path is set with `wine reg add`, the hand-off key
                 read with `wine reg query` and cleared between runs.  A
                 run that may fail is started by dialoganswer.exe (--answer),
                 which reads the error dialog off the screen and closes it.

Groups: success, failures, instance, sweeps, diff (patches made by `vla diff`
from pairs of trees, and `vla check`'s predictions against the real run).  The sweeps run the program
over and over: with one byte changed at points of the signed archive, and
killed at points of its run and then run again; under Wine a sample of the
points, to stay within a few minutes.
"""
import argparse
import json
import math
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time

ARGS = None
FAILURES = []

HEADER = "Korvane PrePatch v2.23 compiled on May 25 2001\r\nThis program patches "
SUCCESS = "RESULT: Prepatch successful\r\n\r\n"
FAILED = "RESULT: Prepatch failed\r\n\r\n"
WARNED = "RESULT: Prepatch succeeded with warnings noted above\r\n\r\n"
APOLOGY = ("An error has occurred preparing the patch. This problem can commonly be corrected by "
           "reinstalling the game and trying the update again. If this error repeats then contact "
           "Korvane Technical Support.")
HINT = 'Please press "OK" to exit or press "Show Details" to see more information about the error.'
PRODUCT_KEY = "HKCU\\Software\\Korvane Entertainment\\Ironvale II FCE"
HANDOFF_KEY = "HKCU\\Software\\Farcall\\Patch"


def check(condition, what):
    if not condition:
        FAILURES.append(what)
        print("FAIL:", what, flush=True)
    return condition


# --- fixtures -----------------------------------------------------------------

def wave_bytes(seconds=0.5, rate=22050):
    """A 16-bit mono PCM wave: a falling tone under a slow swell."""
    count = int(seconds * rate)
    samples = bytearray()
    for i in range(count):
        t = i / rate
        value = 9000 * math.sin(2 * math.pi * (660 - 300 * t) * t) * (0.5 + 0.5 * math.sin(3 * t))
        samples += struct.pack("<h", int(value))
    header = b"RIFF" + struct.pack("<I", 36 + len(samples)) + b"WAVE"
    header += b"fmt " + struct.pack("<IHHIIHH", 16, 1, 1, rate, rate * 2, 2, 16)
    header += b"data" + struct.pack("<I", len(samples))
    return header + bytes(samples)


def binary_bytes(size=150000):
    out = bytearray(size)
    x = 0x1234567
    for i in range(size):
        x = (x * 1103515245 + 12345) & 0xFFFFFFFF
        out[i] = (x >> 16) & 0xFF if i % 3 else i & 0xFF
    return bytes(out)


TEXT = "".join("Line %d of the release notes: the bridge at Ironvale holds.\r\n" % i for i in range(300))
FILES = {
    "readme.txt": TEXT.encode(),
    "data\\tables.bin": binary_bytes(),
    "sound.wav": wave_bytes(),
}


class Child:
    """A started program whose output goes to files, not pipes: a program
    it starts in turn (under Wine, the server and its helpers among them)
    may hold a pipe open long after it has ended, and reading the pipe to
    its end would wait for them too."""

    def __init__(self, cmd, **kw):
        self.out = tempfile.TemporaryFile()
        self.err = tempfile.TemporaryFile()
        self.process = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=self.out, stderr=self.err, **kw)

    def kill(self):
        self.process.kill()

    def poll(self):
        return self.process.poll()

    def wait(self, timeout):
        return self.process.wait(timeout=timeout)

    def close(self):
        """Drops the outputs unread."""
        self.out.close()
        self.err.close()

    def finish(self, timeout):
        """Waits for the program; its exit code (None when it had to be
        killed) and what it wrote to its two outputs."""
        try:
            code = self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(timeout=60)
            code = None
        outputs = []
        for f in (self.out, self.err):
            f.seek(0)
            outputs.append(f.read())
            f.close()
        return code, outputs[0], outputs[1]


def run(cmd, timeout=120, **kw):
    code, out, err = Child(cmd, **kw).finish(timeout)
    return subprocess.CompletedProcess(cmd, code, out, err)


def vla(*args):
    result = run([ARGS.vla] + list(args))
    if result.returncode != 0:
        raise RuntimeError("vla %s: %s" % (" ".join(args), result.stderr.decode(errors="replace")))
    return result.stdout


def make_archive(work, script, files=None, sign=True):
    """The archive: prepatch.lst (imploded text), a text file enciphered,
    a binary enciphered with the key adjusted, and the wave with ADPCM."""
    files = FILES if files is None else files
    src = os.path.join(work, "src")
    shutil.rmtree(src, ignore_errors=True)
    os.makedirs(src)
    with open(os.path.join(src, "prepatch.lst"), "wb") as f:
        f.write(script.encode())
    args = ["create", os.path.join(work, "patch.vla"), "-C", src,
            "-m", "implode", "--text", "prepatch.lst"]
    options = {"readme.txt": ["-e", "-m", "implode"],
               "data\\tables.bin": ["-E", "-k", "-m", "implode"],
               "sound.wav": ["-E", "-K", "-m", "adpcm-mono"]}
    for name, data in files.items():
        local = name.replace("\\", "_")
        with open(os.path.join(src, local), "wb") as f:
            f.write(data)
        args += options.get(name, ["-E", "-K", "-m", "stored"]) + ["--as", name, local]
    vla(*args)
    if sign:
        vla("sign", os.path.join(work, "patch.vla"), "--key", ARGS.key)
    return os.path.join(work, "patch.vla")


def expected_bytes(work, archive, files=None):
    """What the library reads back for each file (the wave passed through
    lossy ADPCM), by `vla extract`, which uses the same reader."""
    out = os.path.join(work, "expected")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    vla("extract", "-C", out, archive)
    result = {}
    for name in FILES if files is None else files:
        with open(os.path.join(out, *name.split("\\")), "rb") as f:
            result[name] = f.read()
    return result


def entry_position(program, name):
    listing = json.loads(vla("list", "--json", program))
    for entry in listing["entries"]:
        if entry["name"] == name:
            return listing["offset"] + entry["position"], entry
    raise RuntimeError("no %s in %s" % (name, program))


def patch_byte(path, offset, value=None):
    with open(path, "r+b") as f:
        f.seek(offset)
        old = f.read(1)[0]
        f.seek(offset)
        f.write(bytes([old ^ 0x5A if value is None else value]))


# --- the faces ------------------------------------------------------------------

class Face:
    def __init__(self, work, program):
        self.work = work
        self.bin = os.path.join(work, "bin")
        self.install = os.path.join(work, "Ironvale II")
        for d in (self.bin, self.install):
            os.makedirs(d)
        self.exe = os.path.join(self.bin, self.program_name)
        self.source_program = program

    def attach(self, archive):
        vla("attach", self.source_program, archive, self.exe)

    def install_file(self, name):
        return os.path.join(self.install, *name.split("\\"))

    def log(self):
        path = os.path.join(self.bin, "prepatch.log")
        if not os.path.exists(path):
            return None
        with open(path, "rb") as f:
            return f.read().decode("latin-1")

    def place_updater(self, name="FCUPDATE.EXE"):
        shutil.copy(ARGS.updater, os.path.join(self.install, name))


class Native(Face):
    program_name = "prepatch"
    # The posix backend's texts, those of Windows.
    SYSTEM_TEXTS = {2: "The system cannot find the file specified.", 5: "Access is denied."}

    def __init__(self, work, program):
        super().__init__(work, program)
        self.registry = os.path.join(work, "registry")
        self.runtime = os.path.join(work, "runtime")
        os.makedirs(self.registry)
        os.makedirs(self.runtime, mode=0o700)

    def library_path(self, path):
        return path.replace("/", "\\")

    def set_install_path(self, value=None):
        """The installation's path, or the given value: a text, or a number
        stored as a REG_DWORD."""
        if isinstance(value, int):
            data = "dword:%08x" % value
        else:
            text = self.library_path(self.install) if value is None else value
            data = '"%s"' % text.replace("\\", "\\\\")
        with open(os.path.join(self.registry, "HKEY_CURRENT_USER.reg"), "wb") as f:
            f.write(("REGEDIT4\r\n\r\n[%s]\r\n\"InstallPath\"=%s\r\n" % (
                PRODUCT_KEY.replace("HKCU", "HKEY_CURRENT_USER"), data)).encode())

    def env(self, event, lifetime=400):
        env = dict(os.environ)
        env.update(VELLUM_REGISTRY_DIR=self.registry, XDG_RUNTIME_DIR=self.runtime,
                   FCUPDATE_EVENT_NAME=event, FCUPDATE_LIFETIME_MS=str(lifetime))
        return env

    def start(self, event, lifetime=400):
        return Child([self.exe], cwd=self.bin, env=self.env(event, lifetime))

    def start_updater(self, event):
        """The stand-in updater, holding the real updater's event."""
        env = self.env(event)
        env.pop("FCUPDATE_EVENT_NAME")
        env["FCUPDATE_LIFETIME_MS"] = "5000"
        return Child([os.path.join(self.install, "FCUPDATE.EXE")], cwd=self.install, env=env)

    def handoff_text(self):
        path = os.path.join(self.registry, "HKEY_CURRENT_USER.reg")
        if not os.path.exists(path):
            return ""
        with open(path, "rb") as f:
            return f.read().decode("latin-1")

    def run_answered(self, event):
        """Runs the program to its end; the error dialog of this face is
        text on standard error: its banner, the apology, then the log after
        the Summary line, with LF line ends."""
        code, err = finish(self, self.start(event))
        dialog = None
        if "==== Korvane PrePatch v2.23 ====\n" in err:
            head, _, box = err.partition("---- Summary ----\n")
            dialog = {"texts": head.splitlines(), "log box": box.replace("\n", "\r\n")}
        return code, dialog, err


class Wine(Face):
    program_name = "prepatch.exe"
    # Wine 8's own texts for these codes.
    SYSTEM_TEXTS = {2: "File not found.", 5: "Access denied."}

    work_path = None  # ARGS.work as the program sees it, asked of winepath once

    def library_path(self, path):
        """The path as the program under Wine shows it; below the work
        directory it follows from that directory's Wine path."""
        relative = os.path.relpath(path, ARGS.work)
        if relative.startswith(".."):
            return run(["winepath", "-w", path]).stdout.decode().strip()
        if Wine.work_path is None:
            Wine.work_path = run(["winepath", "-w", ARGS.work]).stdout.decode().strip()
        return Wine.work_path + "\\" + relative.replace("/", "\\")

    def wine(self, *args):
        return run(["wine"] + list(args))

    def set_install_path(self, value=None):
        if isinstance(value, int):
            self.wine("reg", "add", PRODUCT_KEY, "/v", "InstallPath", "/t", "REG_DWORD", "/d", str(value), "/f")
            return
        self.wine("reg", "add", PRODUCT_KEY, "/v", "InstallPath", "/t", "REG_SZ", "/d",
                  self.library_path(self.install) if value is None else value, "/f")

    def clear_registry(self):
        self.wine("reg", "delete", HANDOFF_KEY, "/f")
        self.wine("reg", "delete", PRODUCT_KEY, "/f")

    def env(self, event, lifetime=400):
        env = dict(os.environ)
        env.update(FCUPDATE_EVENT_NAME=event, FCUPDATE_LIFETIME_MS=str(lifetime))
        return env

    def start(self, event, lifetime=400):
        return Child(["wine", self.exe], cwd=self.bin, env=self.env(event, lifetime))

    def start_updater(self, event):
        env = self.env(event)
        env.pop("FCUPDATE_EVENT_NAME")
        env["FCUPDATE_LIFETIME_MS"] = "5000"
        return Child(["wine", os.path.join(self.install, "FCUPDATE.EXE")], cwd=self.install, env=env)

    def reg_query(self):
        return self.wine("reg", "query", HANDOFF_KEY).stdout.decode("latin-1")

    handoff_text = reg_query

    def run_answered(self, event, timeout_ms=20000):
        """Runs the program through dialoganswer, which answers its error
        dialog; returns the program's exit code and what the dialog showed
        (None when it showed none)."""
        process = Child(["wine", ARGS.answer, str(timeout_ms), self.library_path(self.exe)],
                        cwd=self.bin, env=self.env(event))
        answer, out = finish(self, process, timeout=timeout_ms / 1000 + 60, output="stdout")
        seen = parse_answer(out)
        code = seen.get("exit")
        code = int(code) if code and code.isdigit() else None
        shown = seen.get("dialog") == "shown"
        check(answer == (0 if shown else 1), "dialoganswer exit code %r:\n%s" % (answer, out))
        if not shown:
            return code, None, out
        seen["texts"] = [text for key, text in seen["controls"] if key.endswith("Static shown")]
        return code, seen, out


def new_face(name):
    work = os.path.join(ARGS.work, name)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    face = (Wine if ARGS.face == "wine" else Native)(work, ARGS.prepatch)
    if ARGS.face == "wine":
        face.clear_registry()
    return face


def finish(face, process, timeout=60, output="stderr"):
    """Waits for the process; its exit code (None when it had to be killed)
    and the text of the named output."""
    code, out, err = process.finish(timeout)
    return code, (out if output == "stdout" else err).decode("latin-1")


def parse_answer(out):
    """dialoganswer's "key: value" lines; the texts unescaped, the controls
    as a list of ("control ID CLASS shown|hidden", text)."""
    def unescape(text):
        return text.replace("\\\\", "\0").replace("\\r", "\r").replace("\\n", "\n").replace("\0", "\\")
    seen = {"controls": []}
    for line in out.splitlines():
        key, sep, value = line.partition(": ")
        if not sep:
            continue
        if key.startswith("control "):
            seen["controls"].append((key, unescape(value)))
        else:
            seen[key] = unescape(value)
    return seen


TEMPORARY = re.compile(r"~pp[0-9A-F]{12}\.tmp$")


def temporaries(face):
    """Extract's temporary files anywhere in the installation, and files of
    the name an older build used."""
    found = []
    for root, _, names in os.walk(face.install):
        found += [os.path.join(root, n) for n in names if TEMPORARY.match(n) or n.endswith(".pp~")]
    return found


def wait_for(path, seconds=30.0):
    end = time.time() + seconds
    while time.time() < end:
        if os.path.exists(path):
            time.sleep(0.3)
            with open(path, "rb") as f:
                data = f.read().decode("latin-1")
            if "Launcher" in data:
                return data
        time.sleep(0.05)
    return None


# --- success --------------------------------------------------------------------

SCRIPT = ("Extract readme.txt\r\n"
          "extract data\\tables.bin\r\n"
          "EXTRACT sound.wav\r\n"
          "Delete obsolete.dat\r\n"
          "Execute helper.exe\r\n")


def check_verify_uses_the_programs_key(face):
    """`vla verify` of the program with its patch checks it with the key the
    program carries, not the tool's own: it passes with the program's key,
    and a patch signed with another key fails although both are sound."""
    result = run([ARGS.vla, "verify", face.exe])
    out = result.stdout.decode(errors="replace")
    check(result.returncode == 0 and "key: the program's" in out and out.rstrip().endswith("OK"),
          "%s verify with the program's key: %r %s" % (ARGS.face, result.returncode, out))
    other_key = os.path.join(face.work, "other.pem")
    vla("keygen", other_key, os.path.join(face.work, "other.blob"))
    signed = os.path.join(face.work, "other.vla")
    shutil.copyfile(os.path.join(face.work, "patch.vla"), signed)
    vla("sign", signed, "--key", other_key)
    other_exe = face.exe + ".other"
    vla("attach", face.source_program, signed, other_exe)
    result = run([ARGS.vla, "verify", other_exe])
    out = result.stdout.decode(errors="replace")
    check(result.returncode == 1 and "signature: verified" not in out and out.rstrip().endswith("FAILED"),
          "%s verify of a patch signed with another key: %r %s" % (ARGS.face, result.returncode, out))
    result = run([ARGS.vla, "verify", "--key", other_key, other_exe])
    check(result.returncode == 0, "%s verify with --key of the signing key: %r" % (ARGS.face, result.returncode))
    os.remove(other_exe)


def test_success():
    for variant in ("queued", "updater"):
        face = new_face("success-" + variant)
        script = SCRIPT if variant == "queued" else SCRIPT.replace("Execute helper.exe\r\n", "")
        archive = make_archive(face.work, script)
        expected = expected_bytes(face.work, archive)
        face.attach(archive)
        if variant == "queued":
            check_verify_uses_the_programs_key(face)
        face.set_install_path()
        os.makedirs(face.install_file("data"))
        with open(face.install_file("readme.txt"), "wb") as f:
            f.write(b"the old readme")
        with open(face.install_file("obsolete.dat"), "wb") as f:
            f.write(b"x")
        face.place_updater("FCUPDATE.EXE")
        face.place_updater("helper.exe")
        start = time.time()
        code, err = finish(face, face.start("e2e-" + variant))
        what = "%s success (%s): " % (ARGS.face, variant)
        check(code == 0, what + "exit code %r, stderr %s" % (code, err))
        log = face.log() or ""
        check(log.startswith(HEADER), what + "log header: %r" % log[:120])
        check("\r\nLog created at " in log, what + "log time line")
        check(log.endswith(SUCCESS) and "ERROR" not in log, what + "log result: %r" % log)
        for name, data in expected.items():
            path = face.install_file(name)
            got = open(path, "rb").read() if os.path.exists(path) else None
            check(got == data, what + "bytes of " + name)
        wave = expected["sound.wav"]
        check(wave[:44] == FILES["sound.wav"][:44] and len(wave) == len(FILES["sound.wav"]),
              what + "wave header and length kept through ADPCM")
        check(not os.path.exists(face.install_file("obsolete.dat")), what + "obsolete.dat deleted")
        check(not temporaries(face), what + "no temporary files: %s" % temporaries(face))

        record = wait_for(face.install_file("FCUPDATE.LOG"))
        check(record is not None, what + "a program started and recorded in the install directory")
        record = record or ""
        started = "helper.exe" if variant == "queued" else "FCUPDATE.EXE"
        check("CommandLine=%s\\%s" % (face.library_path(face.install), started) in record,
              what + "started %s: %s" % (started, record))
        check(record.count("Started ") == 1, what + "one program started: %s" % record)
        install = face.library_path(face.install)
        for line in ("Patches=%s" % face.library_path(face.exe), "KeepFiles=1",
                     "SrcData=%s\\Irv2Dat.vla" % install, "DstData=%s\\Irv2Patch.vla" % install,
                     "Launcher=%s\\Ironvale II FCE.exe" % install):
            check(line in record, what + "updater saw " + line)
        if ARGS.face == "wine":
            query = face.reg_query()
            for name, value in (("Patches", face.library_path(face.exe)), ("KeepFiles", "0x1"),
                                ("SrcData", install + "\\Irv2Dat.vla"),
                                ("DstData", install + "\\Irv2Patch.vla"),
                                ("Launcher", install + "\\Ironvale II FCE.exe")):
                check(any(name in l and value in l for l in query.splitlines()),
                      what + "reg query shows %s %s: %s" % (name, value, query))
        print("%s: ok in %.1f s" % (what, time.time() - start), flush=True)


# --- failures -------------------------------------------------------------------

def signature_tamper(key_number):
    def tamper(face):
        offset, _ = entry_position(face.exe, "(signature)")
        if key_number is None:
            data_offset, _ = entry_position(face.exe, "data\\tables.bin")
            patch_byte(face.exe, data_offset + 100)
        else:
            patch_byte(face.exe, offset, key_number)
    return tamper


def unwritable(face):
    os.makedirs(face.install_file("readme.txt"))


# name, script, setup, expected log part ({e2}, {e5}: the system's text of
# error 2, 5), exit code, readme extracted?, started?
FAILURE_CASES = [
    ("no install path", "Extract readme.txt\r\n", {"no_install_path": True},
     "Registry error loading key 'Ironvale II FCE\\InstallPath'\r\n{e2}\r\n\r\n", 1, False, False),
    # An install path that names no one place: refused before anything
    # is written (the text of the value's error differs between the faces).
    ("relative install path", "Extract readme.txt\r\n", {"install_path": "Ironvale II"},
     "Registry error loading key 'Ironvale II FCE\\InstallPath'\r\n", 1, False, False),
    ("install path as a number", "Extract readme.txt\r\n", {"install_path": 1},
     "Registry error loading key 'Ironvale II FCE\\InstallPath'\r\n", 1, False, False),
    ("..\\x", "Delete ..\\victim.txt\r\n", {}, "ERROR: invalid argument to delete command\r\n\r\n", 1, False, False),
    ("C:\\x", "Extract C:\\readme.txt\r\n", {}, "ERROR: invalid argument to EXTRACT command\r\n\r\n", 1, False, False),
    ("a:b", "Execute a:b\r\n", {}, "ERROR: invalid argument to EXECUTE command\r\n\r\n", 1, False, False),
    ("NUL", "Extract NUL\r\n", {}, "ERROR: invalid argument to EXTRACT command\r\n\r\n", 1, False, False),
    ("unknown command", "Copy readme.txt\r\n", {}, "ERROR: unknown command 'Copy' in prepatch script\r\n\r\n",
     1, False, False),
    ("missing argument", "Extract\r\n", {}, "ERROR: invalid argument to EXTRACT command\r\n\r\n", 1, False, False),
    ("file missing from the archive", "Extract absent.txt\r\n", {},
     "ERROR: unable to load file 'absent.txt' from patch archive\r\n{e2}\r\n\r\n", 1, False, False),
    ("unwritable target", "Extract readme.txt\r\n", {"setup": unwritable},
     "ERROR: unable to create file '{install}\\readme.txt'\r\n{e5}\r\n\r\n", 1, False, False),
    ("unsigned archive", "Extract readme.txt\r\n", {"sign": False},
     "ERROR: unable to authenticate archive\r\n\r\n", 1, False, False),
    ("bad signature", "Extract readme.txt\r\n", {"tamper": signature_tamper(None)},
     "ERROR: unable to authenticate archive\r\n\r\n", 1, False, False),
    ("key number 1", "Extract readme.txt\r\n", {"tamper": signature_tamper(1)},
     "ERROR: unable to authenticate archive\r\n\r\n", 1, False, False),
    ("missing key resource", "Extract readme.txt\r\n", {"program": "nokey"},
     "ERROR: unable to authenticate archive\r\n\r\n", 1, False, False),
    ("delete of a missing file", "Delete never.dat\r\nExtract readme.txt\r\n", {},
     "WARNING: unable to delete file '{install}\\never.dat'\r\n{e2}\r\n\r\n", 0, True, True),
    ("error in the second line", "Extract readme.txt\r\nCopy x\r\nDelete keep.dat\r\n", {},
     "ERROR: unknown command 'Copy' in prepatch script\r\n\r\n", 1, True, False),
    ("program that cannot be started", "Extract readme.txt\r\nExecute nothere.exe\r\n", {},
     "ERROR: unable to execute command '{install}\\nothere.exe'\r\n{e2}\r\n\r\n", 1, True, False),
]


def has_key_resource(program):
    """Whether a Windows program carries the key resource: its name as the
    PE resource directory spells it, in UTF-16 (the key table's own copy of
    the name in the code is 8-bit)."""
    with open(program, "rb") as f:
        return "KORVANEKEY".encode("utf-16-le") in f.read()


def test_failures():
    if ARGS.face == "wine":
        check(has_key_resource(ARGS.prepatch) and not has_key_resource(ARGS.nokey),
              "the key resource in prepatch.exe only, not in prepatch_nokey.exe")
        # Wine draws the frames itself: with no window manager on the test
        # screen, closing a managed window waits about 2 s for one.
        run(["wine", "reg", "add", "HKCU\\Software\\Wine\\X11 Driver", "/v", "Managed", "/t", "REG_SZ",
             "/d", "N", "/f"])
    for name, script, opts, part, code_expected, extracted, started in FAILURE_CASES:
        face = new_face("fail-" + name.replace(" ", "_").replace("\\", "_").replace(":", "_"))
        if opts.get("program") == "nokey":
            face.source_program = ARGS.nokey
        archive = make_archive(face.work, script, sign=opts.get("sign", True))
        face.attach(archive)
        if "tamper" in opts:
            opts["tamper"](face)
        if not opts.get("no_install_path"):
            face.set_install_path(opts.get("install_path"))
        with open(os.path.join(face.work, "victim.txt"), "wb") as f:
            f.write(b"outside")
        with open(face.install_file("keep.dat"), "wb") as f:
            f.write(b"keep")
        face.place_updater("FCUPDATE.EXE")
        if "setup" in opts:
            opts["setup"](face)
        code, dialog, output = face.run_answered("e2e-fail")
        what = "failure '%s': " % name
        log = face.log() or ""
        install = face.library_path(face.install)
        check(code == code_expected, what + "exit code %r (want %d)" % (code, code_expected))
        check(log.startswith(HEADER), what + "log header")
        part = part.format(install=install, e2=face.SYSTEM_TEXTS[2], e5=face.SYSTEM_TEXTS[5])
        check(part in log, what + "log has %r: %r" % (part, log))
        check(log.endswith(FAILED if code_expected else WARNED), what + "result line: %r" % log[-80:])
        check((dialog is not None) == bool(code_expected),
              what + "error dialog shown: want %s: %s" % (bool(code_expected), output[-300:]))
        if dialog is not None:
            check(APOLOGY in dialog["texts"], what + "dialog shows the apology: %r" % dialog["texts"])
            check(dialog["log box"] == log, what + "dialog's log box holds the log: %r" % dialog["log box"])
        if dialog is not None and ARGS.face == "wine":
            check(dialog["caption"] == "Korvane PrePatch v2.23" and HINT in dialog["texts"],
                  what + "caption and hint: %r %r" % (dialog["caption"], dialog["texts"]))
            controls = dict(dialog["controls"])
            check(controls.get("control 2 Button shown") == "&OK"
                  and controls.get("control 1002 Button shown") == "&Show Details >>"
                  and controls.get("control 1003 Button hidden") == "&Hide Details <<",
                  what + "opened collapsed with OK and Show Details: %r" % dialog["controls"])
            check(dialog.get("details") == "shown" and dialog.get("focus") == "1001",
                  what + "Show Details opened the log box and focused it: %s" % output)
            check(dialog.get("closed") == "yes", what + "Enter in the log box closed the dialog")
        readme = face.install_file("readme.txt")
        check((os.path.isfile(readme) and open(readme, "rb").read() == FILES["readme.txt"]) == extracted,
              what + "readme extracted: want %s" % extracted)
        check(os.path.exists(face.install_file("keep.dat")), what + "keep.dat not deleted")
        check(not temporaries(face), what + "no temporary files: %s" % temporaries(face))
        check(open(os.path.join(face.work, "victim.txt"), "rb").read() == b"outside", what + "victim untouched")
        # The run has ended: a program it started writes its record soon,
        # however loaded the machine; one not started never does.
        record = wait_for(face.install_file("FCUPDATE.LOG"), 30.0 if started else 0.5)
        check((record is not None) == started, what + "updater started: want %s" % started)
        refused = opts.get("no_install_path") or "install_path" in opts
        check(("Patches" in face.handoff_text()) != bool(refused), what + "hand-off values written")
        print("%s done" % what, flush=True)


# --- instance -------------------------------------------------------------------

def test_instance():
    # A second pre-patch beside a running one: waits about 2 s for a window
    # that never comes, then exits 0 without a log.  Natively the first is
    # kept running by the queued program it waits on; under Wine by its
    # error dialog (its archive is unsigned), which waits for a user until
    # the first is ended here.
    face = new_face("instance-second")
    face.attach(make_archive(face.work, "Execute helper.exe\r\n", sign=ARGS.face == "native"))
    face.set_install_path()
    face.place_updater("helper.exe")
    first = face.start("e2e-instance", lifetime=4000)
    if ARGS.face == "native":
        time.sleep(0.5)
    else:
        end = time.time() + 30
        while face.log() is None and time.time() < end:
            time.sleep(0.1)
        check(face.log() is not None, "the first pre-patch under Wine reached its dialog")
        time.sleep(0.5)
    second_dir = os.path.join(face.work, "second")
    os.makedirs(second_dir)
    second_exe = os.path.join(second_dir, face.program_name)
    shutil.copy(face.exe, second_exe)
    start = time.time()
    env = face.env("e2e-instance-2")
    cmd = [second_exe] if ARGS.face == "native" else ["wine", second_exe]
    second = run(cmd, cwd=second_dir, env=env, timeout=60)
    seconds = time.time() - start
    if ARGS.face == "wine":
        first.kill()
    finish(face, first)
    check(second.returncode == 0, "second pre-patch exit code %r" % second.returncode)
    check(not os.path.exists(os.path.join(second_dir, "prepatch.log")), "second pre-patch wrote no log")
    # The upper bound tells a search of about 2 s from one that never gives
    # up, with room for a loaded machine starting a process.
    check(1.8 <= seconds <= 30.0, "second pre-patch waited %.2f s" % seconds)
    print("second instance: exit %r after %.2f s" % (second.returncode, seconds), flush=True)

    # With the stand-in updater running (its window found under Wine), the
    # pre-patch exits 0 at once, without a log and without running its script.
    face = new_face("instance-updater")
    face.attach(make_archive(face.work, "Extract readme.txt\r\n"))
    face.set_install_path()
    face.place_updater("FCUPDATE.EXE")
    updater = face.start_updater("unused")
    time.sleep(0.5 if ARGS.face == "native" else 2.5)
    start = time.time()
    code, err = finish(face, face.start("e2e-instance-3"))
    seconds = time.time() - start
    # Left to end by itself, so that no updater outlives this test.
    updater.wait(timeout=60)
    check(code == 0, "pre-patch beside the updater: exit code %r %s" % (code, err))
    check(face.log() is None, "pre-patch beside the updater wrote no log")
    check(not os.path.exists(face.install_file("readme.txt")), "pre-patch beside the updater ran nothing")
    print("beside the updater: exit %r after %.2f s" % (code, seconds), flush=True)


# --- sweeps -----------------------------------------------------------------------

def installation(face):
    """Every file of the installation with its bytes."""
    found = {}
    for root, _, names in os.walk(face.install):
        for n in names:
            path = os.path.join(root, n)
            with open(path, "rb") as f:
                found[os.path.relpath(path, face.install)] = f.read()
    return found


def run_to_end(face, event, timeout=90):
    """Runs the program to its end, waiting for the process only (Wine's
    server may hold its pipes open longer): the exit code, None when it had
    to be killed."""
    if ARGS.face == "wine":
        code, _, _ = face.run_answered(event)
        return code
    code, _ = finish(face, face.start(event), timeout=timeout)
    return code


# The sweeps' archive adds a large file, so that a run spends long enough
# in an Extract to be killed there.
SWEEP_FILES = dict(FILES, **{"data\\large.bin": binary_bytes() * 40})
SWEEP_SCRIPT = "Extract data\\large.bin\r\n" + SCRIPT


def prepare_sweep(name):
    face = new_face(name)
    archive = make_archive(face.work, SWEEP_SCRIPT, SWEEP_FILES)
    expected = expected_bytes(face.work, archive, SWEEP_FILES)
    face.attach(archive)
    face.set_install_path()
    return face, expected


def fresh_installation(face):
    shutil.rmtree(face.install)
    os.makedirs(face.install_file("data"))
    with open(face.install_file("readme.txt"), "wb") as f:
        f.write(b"the old readme")
    with open(face.install_file("obsolete.dat"), "wb") as f:
        f.write(b"x")
    face.place_updater("FCUPDATE.EXE")
    face.place_updater("helper.exe")


def signed_points(face):
    """Offsets in the program file of bytes the signature covers: the
    header's fields, the first, middle and last byte of every file but the
    signature's own, of both tables and the archive's last byte."""
    listing = json.loads(vla("list", "--json", face.exe))
    base = listing["offset"]
    info = vla("info", face.exe).decode()
    size = int(re.search(r"archive size\s+(\d+)", info).group(1))
    tables = [int(m) for m in re.findall(r"entries at (\d+)", info)]
    points = set(range(0, 32, 4))
    signature = None
    for entry in listing["entries"]:
        start, stored = entry["position"], entry["storedSize"]
        if entry["name"] == "(signature)":
            signature = range(start, start + stored)
            continue
        if stored:
            points |= {start, start + stored // 2, start + stored - 1}
    for start in tables:
        points |= {start, start + 8, start + 100}
    points.add(size - 1)
    return [base + p for p in sorted(points) if p < size and (signature is None or p not in signature)]


def test_tamper_sweep():
    face, _ = prepare_sweep("tamper")
    pristine = open(face.exe, "rb").read()
    points = signed_points(face)
    if ARGS.face == "wine":
        points = points[::3]
    start = time.time()
    for offset in points:
        with open(face.exe, "wb") as f:
            f.write(pristine)
        patch_byte(face.exe, offset)
        fresh_installation(face)
        before = installation(face)
        if face.log() is not None:
            os.remove(os.path.join(face.bin, "prepatch.log"))
        code = run_to_end(face, "e2e-tamper")
        what = "tamper at %d (archive +%d): " % (offset, offset - points[0])
        check(code == 1, what + "exit code %r" % code)
        check(installation(face) == before, what + "installation untouched")
        log = face.log() or ""
        check(log.endswith(FAILED), what + "result line: %r" % log[-200:])
        check(not os.path.exists(face.install_file("FCUPDATE.LOG")), what + "nothing started")
    print("%s tamper sweep: %d points in %.1f s" % (ARGS.face, len(points), time.time() - start), flush=True)


def check_complete(face, expected, what):
    for name, data in expected.items():
        path = face.install_file(name)
        got = open(path, "rb").read() if os.path.exists(path) else None
        check(got == data, what + "bytes of " + name)
    check(not os.path.exists(face.install_file("obsolete.dat")), what + "obsolete.dat deleted")
    check(not temporaries(face), what + "no temporary files: %s" % temporaries(face))


def rerun_to_success(face, what):
    """Runs the program again after a killed run.  Under Wine the server may
    still count the killed process as a running pre-patch for a moment; a
    run that gave way to it (exit 0, no log) is tried again."""
    for _ in range(4):
        log_path = os.path.join(face.bin, "prepatch.log")
        if os.path.exists(log_path):
            os.remove(log_path)
        code = run_to_end(face, "e2e-rerun")
        if code != 0 or face.log() is not None:
            break
        time.sleep(1.0)
    log = face.log() or ""
    check(code == 0, what + "rerun exit code %r: %r" % (code, log[-300:]))
    check(log.endswith(SUCCESS) or log.endswith(WARNED), what + "rerun result line: %r" % log[-300:])


def test_kill_sweep():
    face, expected = prepare_sweep("kill")
    # Points from the first moments of the run to past its Extracts; under
    # Wine, whose runs take longer, fewer and later ones.
    if ARGS.face == "wine":
        delays = [0.3, 0.8, 1.5, 2.5]
    else:
        delays = [0.0, 0.005, 0.01, 0.02, 0.03, 0.045, 0.06, 0.08, 0.1, 0.15, 0.2, 0.3, 0.45]
    # None: killed as soon as a temporary file shows, inside an Extract.
    delays += [None] * 3
    start = time.time()
    left = 0
    for delay in delays:
        fresh_installation(face)
        what = "killed %s: " % ("within an Extract" if delay is None else "after %.3f s" % delay)
        process = face.start("e2e-kill")
        if delay is None:
            end = time.time() + 30
            while not temporaries(face) and process.poll() is None and time.time() < end:
                time.sleep(0.001)
        else:
            time.sleep(delay)
        process.kill()
        process.wait(timeout=60)
        # Never read: what the killed run wrote there does not matter.
        process.close()
        left += bool(temporaries(face))
        rerun_to_success(face, what)
        check_complete(face, expected, what)
    # Where the kills fell depends on the machine's load; the checks above
    # hold wherever they fell.
    print("%s kill sweep: %d points in %.1f s, %d killed runs left a temporary file" % (
        ARGS.face, len(delays), time.time() - start, left), flush=True)


def test_two_sessions():
    """Two runs at once on one installation from two sessions (their own
    instance markers): both succeed and the installation ends right.  Under
    Wine the runs share one session, so the second gives way instead."""
    if ARGS.face == "wine":
        return
    face, expected = prepare_sweep("sessions")
    for round_number in range(3):
        fresh_installation(face)
        processes = []
        for session in ("a", "b"):
            env = face.env("e2e-session-" + session)
            env["XDG_RUNTIME_DIR"] = os.path.join(face.work, "runtime-" + session)
            os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
            processes.append(subprocess.Popen([face.exe], cwd=face.bin, env=env, stdin=subprocess.DEVNULL,
                                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        codes = [p.wait(timeout=90) for p in processes]
        what = "two sessions, round %d: " % round_number
        check(codes == [0, 0], what + "exit codes %r: %r" % (codes, (face.log() or "")[-300:]))
        check_complete(face, expected, what)
    print("two sessions: ok", flush=True)


def test_sweeps():
    if ARGS.face == "wine":
        run(["wine", "reg", "add", "HKCU\\Software\\Wine\\X11 Driver", "/v", "Managed", "/t", "REG_SZ",
             "/d", "N", "/f"])
    test_tamper_sweep()
    test_kill_sweep()
    test_two_sessions()


# --- patches made by `vla diff`, rehearsed by `vla check` -------------------------

def write_tree(root, files):
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)
    for name, data in files.items():
        path = os.path.join(root, *name.split("\\"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        if name.endswith(".exe") or name.endswith(".EXE"):
            os.chmod(path, 0o755)


def tree_bytes(root):
    found = {}
    for base, _, names in os.walk(root):
        for n in names:
            path = os.path.join(base, n)
            if n in ("FCUPDATE.LOG",):
                continue
            with open(path, "rb") as f:
                found[os.path.relpath(path, root).replace(os.sep, "\\")] = f.read()
    return found


def rehearse(face, target=None):
    """`vla check` of the program against the installation: its exit code
    and its log (the text after the key line)."""
    result = run([ARGS.vla, "check", target or face.exe, "--install", face.install])
    out = result.stdout.decode("latin-1")
    return result.returncode, out.partition("\n")[2]


def result_line(log):
    at = log.rfind("RESULT: ")
    return log[at:].strip() if at >= 0 else None


def entry_kinds(log):
    return [line.split(":")[0] for line in log.replace("\r", "").split("\n")
            if line.startswith(("ERROR:", "WARNING:"))]


def compare_with_run(face, what, expected_code):
    """Rehearses, runs the program for real, and compares the prediction
    with what the run logged."""
    check_code, predicted = rehearse(face)
    as_json = json.loads(run([ARGS.vla, "check", "--json", face.exe, "--install", face.install]).stdout or b"{}")
    check(as_json.get("log") == predicted and as_json.get("exit") == check_code,
          what + "check --json %r" % as_json)
    run_code = run_to_end(face, "e2e-diff")
    real = (face.log() or "").replace("\r", "")
    check(result_line(predicted) == result_line(real),
          what + "predicted %r, the run logged %r" % (result_line(predicted), result_line(real)))
    check(check_code == expected_code, what + "check exit %r, expected %r:\n%s" % (check_code, expected_code,
                                                                                   predicted))
    check(run_code == (1 if expected_code == 1 else 0), what + "run exit %r" % run_code)
    if ARGS.face == "native":
        # The same paths and texts: the rehearsal's log is the end of the run's.
        check(real.endswith(predicted), what + "log:\n%s\nrun:\n%s" % (predicted, real))
    else:
        check(entry_kinds(predicted) == entry_kinds(real), what + "log entries:\n%s\nrun:\n%s" % (predicted, real))


UPDATER = None


def updater_bytes():
    global UPDATER
    if UPDATER is None:
        with open(ARGS.updater, "rb") as f:
            UPDATER = f.read()
    return UPDATER


# Each pair: OLD, NEW, the script diff writes (None: diff refuses, with
# this text in its message).
DIFF_PAIRS = [
    ("added", {"a.txt": b"a"}, {"a.txt": b"a", "b.bin": bytes(range(256)) * 40},
     "Extract b.bin\r\n"),
    ("changed", {"readme.txt": b"old", "same.txt": b"s"}, {"readme.txt": TEXT.encode(), "same.txt": b"s"},
     "Extract readme.txt\r\n"),
    ("removed", {"a.txt": b"a", "gone.dat": b"x", "data\\old.bin": b"y"}, {"a.txt": b"a"},
     "Delete data\\old.bin\r\nDelete gone.dat\r\n"),
    ("nested", {"data\\t.bin": b"1", "data\\maps\\deep\\k.bin": b"k"},
     {"data\\t.bin": b"2", "data\\maps\\deep\\k.bin": b"k", "data\\maps\\deep\\m.bin": b"m" * 5000},
     "Extract data\\maps\\deep\\m.bin\r\nExtract data\\t.bin\r\n"),
    ("case only", {"Readme.TXT": b"r", "data\\Keep.bin": b"k"}, {"README.txt": b"r", "data\\Keep.bin": b"k2"},
     "Extract data\\Keep.bin\r\nDelete Readme.TXT\r\nExtract README.txt\r\n"),
    ("new folder", {"a.txt": b"a"}, {"a.txt": b"a", "maps\\one.map": b"1"}, "creates no folder"),
    ("file becomes folder", {"maps": b"old file"}, {"maps\\one.map": b"1"}, "creates no folder"),
    ("unchanged", {"a.txt": b"a", "data\\b.bin": b"b"}, {"a.txt": b"a", "data\\b.bin": b"b"}, ""),
    ("name with a blank", {}, {"my file.txt": b"x"}, "blank"),
    ("device name", {"data\\x.bin": b"x"}, {"data\\x.bin": b"x", "data\\aux.txt": b"x"}, "device"),
    ("two names in one case", {}, {"a.txt": b"1", "A.TXT": b"2"}, "case-insensitive"),
    ("script name", {}, {"prepatch.lst": b"Delete x\r\n"}, "prepatch.lst"),
]


def test_diff():
    for name, old, new, script in DIFF_PAIRS:
        what = "%s diff (%s): " % (ARGS.face, name)
        face = new_face("diff-" + name.replace(" ", "-"))
        old_dir, new_dir = os.path.join(face.work, "old"), os.path.join(face.work, "new")
        write_tree(old_dir, dict(old, **{"FCUPDATE.EXE": updater_bytes()}))
        write_tree(new_dir, dict(new, **{"FCUPDATE.EXE": updater_bytes()}))
        result = run([ARGS.vla, "diff", old_dir, new_dir, "-o", face.exe, "--key", ARGS.key,
                      "--attach", face.source_program, "--rule", "*.txt:method=implode"])
        if not script.startswith(("Extract", "Delete")) and script:
            check(result.returncode == 1 and script in result.stderr.decode(errors="replace"),
                  what + "refused: exit %r, %r" % (result.returncode, result.stderr))
            check(not os.path.exists(face.exe), what + "nothing written")
            continue
        if not check(result.returncode == 0, what + "exit %r: %r" % (result.returncode, result.stderr)):
            continue
        out = os.path.join(face.work, "script")
        os.makedirs(out, exist_ok=True)
        run([ARGS.vla, "extract", "-C", out, face.exe, "prepatch.lst"])
        written = open(os.path.join(out, "prepatch.lst"), "rb").read().decode() \
            if os.path.exists(os.path.join(out, "prepatch.lst")) else None
        check(written == script, what + "script %r" % written)
        # The dry run's JSON lists the same lines with the sizes of NEW's files.
        dry = json.loads(run([ARGS.vla, "diff", old_dir, new_dir, "--dry-run", "--json"]).stdout or b"{}")
        lines = "".join("%s %s\r\n" % (line["command"], line["name"]) for line in dry.get("script", []))
        sizes = {line["name"]: line["size"] for line in dry.get("script", []) if line["command"] == "Extract"}
        check(lines == script and all(len(new[n]) == size for n, size in sizes.items()),
              what + "dry run %r" % dry)
        face.set_install_path()
        write_tree(face.install, dict(old, **{"FCUPDATE.EXE": updater_bytes()}))
        compare_with_run(face, what, 0)
        got = tree_bytes(face.install)
        want = tree_bytes(new_dir)
        check(got == want, what + "installation differs from NEW: %r" % sorted(
            k for k in set(got) | set(want) if got.get(k) != want.get(k)))


def test_check():
    """Rehearsals against installations the real run then meets."""
    base_script = "Extract readme.txt\r\nDelete obsolete.dat\r\n"
    cases = [
        # name, script, installation changes, signed, check exit code
        ("clean", base_script, {}, True, 0),
        ("removed file already gone", base_script, {"obsolete.dat": None}, True, 3),
        ("no updater", base_script, {"FCUPDATE.EXE": None}, True, 1),
        ("file missing from the archive", "Extract missing.bin\r\n", {}, True, 1),
        ("target is a directory", base_script, {"readme.txt": "dir"}, True, 1),
        ("target folder missing", "Extract sub\\in.txt\r\n", {}, True, 1),
        ("refused name", "Delete ..\\outside.txt\r\n", {}, True, 1),
        ("unknown command", "Remove readme.txt\r\n", {}, True, 1),
        ("execute present", base_script + "Execute helper.exe\r\n", {}, True, 0),
        ("execute extracted then", "Extract tool.exe\r\nExecute tool.exe\r\n", {"FCUPDATE.EXE": None}, True, 0),
        ("execute deleted before", "Delete helper.exe\r\nExecute helper.exe\r\n", {}, True, 1),
        ("unsigned", base_script, {}, False, 1),
    ]
    for name, script, changes, signed, expected in cases:
        if name == "execute extracted then" and ARGS.face == "native":
            continue  # natively an extracted file carries no execute permission
        what = "%s check (%s): " % (ARGS.face, name)
        face = new_face("check-" + name.replace(" ", "-"))
        files = {"readme.txt": TEXT.encode(), "tool.exe": updater_bytes(), "sub\\in.txt": b"x"}
        archive = make_archive(face.work, script, files, sign=signed)
        face.attach(archive)
        face.set_install_path()
        install = {"readme.txt": b"old", "obsolete.dat": b"x", "FCUPDATE.EXE": updater_bytes(),
                   "helper.exe": updater_bytes()}
        for key, value in changes.items():
            install.pop(key)
        write_tree(face.install, install)
        for key, value in changes.items():
            if value == "dir":
                os.makedirs(face.install_file(key))
        before = tree_bytes(face.install)
        check_code, _ = rehearse(face)
        check(tree_bytes(face.install) == before and not temporaries(face),
              what + "the rehearsal changed the installation")
        compare_with_run(face, what, expected)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--face", choices=("native", "wine"), required=True)
    parser.add_argument("--group", choices=("success", "failures", "instance", "sweeps", "diff"), required=True)
    parser.add_argument("--prepatch", required=True)
    parser.add_argument("--nokey")
    parser.add_argument("--answer", help="dialoganswer.exe (Windows face)")
    parser.add_argument("--updater", required=True)
    parser.add_argument("--vla", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--work", required=True)
    ARGS = parser.parse_args()
    ARGS.work = os.path.join(ARGS.work, ARGS.face + "-" + ARGS.group)
    if ARGS.face == "wine" and not os.environ.get("DISPLAY"):
        print("no X display: run ctest under xvfb-run")
        return 77
    {"success": test_success, "failures": test_failures, "instance": test_instance,
     "sweeps": test_sweeps, "diff": lambda: (test_diff(), test_check())}[ARGS.group]()
    if FAILURES:
        print("%d check(s) failed" % len(FAILURES))
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
