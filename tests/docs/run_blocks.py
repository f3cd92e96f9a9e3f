#!/usr/bin/env python3
"""run_blocks.py -- runs the shell examples of a manual page as written.

Every fenced block of a page whose info string is `sh` is a command
example: the page's blocks run in order, as one `sh -eu` script, in a
fresh scratch directory that holds a `prepatch.exe` (the program the
examples attach to) and with the `vla` under test first on PATH.  Any
command that fails fails the page.  A block tagged `sh build` builds the
project, which is too long for a test: its lines must be make commands,
and `make -n` in the source tree must accept each (the target and its
variables exist).

usage: run_blocks.py --vla VLA --program PROGRAM --source ROOT --work DIR PAGE.md...
"""
import argparse
import os
import re
import shlex
import shutil
import subprocess
import sys

FENCE = re.compile(r'^```([^\n`]*)\n(.*?)^```[ \t]*$', re.M | re.S)


def blocks(text):
    """(info string, body) of each fenced block, in page order."""
    return [(m.group(1).strip(), m.group(2)) for m in FENCE.finditer(text)]


def run_page(page, args):
    name = os.path.splitext(os.path.basename(page))[0]
    work = os.path.join(args.work, name)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    shutil.copy(args.program, os.path.join(work, 'prepatch.exe'))
    bindir = os.path.join(work, '.bin')
    os.makedirs(bindir)
    os.symlink(os.path.abspath(args.vla), os.path.join(bindir, 'vla'))
    env = dict(os.environ, PATH=bindir + os.pathsep + os.environ.get('PATH', ''))

    with open(page, encoding='utf-8') as f:
        found = blocks(f.read())
    script = [body for info, body in found if info == 'sh']
    builds = [body for info, body in found if info == 'sh build']
    if not script:
        return ['%s: no `sh` block to run' % page]
    failures = []

    done = subprocess.run(['sh', '-eux', '-c', '\n'.join(script)], cwd=work, env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120)
    print(done.stdout, end='')
    if done.returncode != 0:
        failures.append('%s: its commands ended with exit code %d' % (page, done.returncode))

    for body in builds:
        for line in body.splitlines():
            line = line.strip()
            if not line or line.startswith('#'):
                continue
            words = shlex.split(os.path.expandvars(line.replace('$PWD', work)))
            if words[0] != 'make':
                failures.append('%s: a build block runs %r, not make' % (page, words[0]))
                continue
            dry = subprocess.run(['make', '-n', '-C', args.source] + words[1:], env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=60)
            if dry.returncode != 0:
                failures.append('%s: "%s" is not accepted by make -n:\n%s' % (page, line, dry.stdout))
            else:
                print('make -n accepts: %s' % line)
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--vla', required=True)
    parser.add_argument('--program', required=True)
    parser.add_argument('--source', required=True)
    parser.add_argument('--work', required=True)
    parser.add_argument('pages', nargs='+')
    args = parser.parse_args()
    failures = []
    for page in args.pages:
        failures += run_page(page, args)
    for failure in failures:
        print('FAILED: ' + failure)
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
