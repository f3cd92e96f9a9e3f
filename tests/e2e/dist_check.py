#!/usr/bin/env python3
"""dist_check.py -- checks the shipped form of the Windows programs: each
carries a version resource of the project's version, names neither the
source tree nor the build tree, and is smaller than the build's own copy
(its symbols are stripped).

usage: dist_check.py VERSION SOURCE-DIR BUILD-DIR SHIPPED=BUILT...
"""
import os
import sys


def check(shipped, built, version, trees):
    data = open(shipped, 'rb').read()
    problems = []
    # The FileVersion string of the version resource: its UTF-16 key, the
    # padding to a 4-byte boundary, then the value.
    if ('FileVersion\0\0' + version + '\0').encode('utf-16-le') not in data:
        problems.append('no version resource with FileVersion %s' % version)
    for tree in trees:
        if tree.encode() in data:
            problems.append('names the tree %s' % tree)
    if os.path.getsize(shipped) >= os.path.getsize(built):
        problems.append('not smaller than the built %s (%d >= %d bytes)'
                        % (built, os.path.getsize(shipped), os.path.getsize(built)))
    for problem in problems:
        print('%s: %s' % (shipped, problem))
    if not problems:
        print('%s: version %s, %d bytes (built: %d), no build paths'
              % (shipped, version, os.path.getsize(shipped), os.path.getsize(built)))
    return not problems


def main():
    if len(sys.argv) < 5:
        sys.exit(__doc__)
    version, source, build = sys.argv[1:4]
    trees = [os.path.realpath(source), os.path.realpath(build)]
    ok = True
    for pair in sys.argv[4:]:
        shipped, built = pair.split('=', 1)
        ok = check(shipped, built, version, trees) and ok
    return 0 if ok else 1


if __name__ == '__main__':
    sys.exit(main())
