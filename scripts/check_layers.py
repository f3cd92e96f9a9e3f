#!/usr/bin/env python3
"""Checks every #include of the library, the program and the tool against
the module order of vellum/modules.txt.

  - A module includes only its own headers and those of modules before it
    in the order.
  - Every source file of the library is named in its module's
    sources.cmake, and every unit test file in tests/CMakeLists.txt: the
    build lists its sources by name, so a file no list names would be left
    out without a word.
  - Only the platform layer includes its backends' headers (os/win32/,
    os/posix/, os/backend/), and only the platform layer includes a system
    header of the platform (<windows.h>, <unistd.h>, <io.h>, <sys/...>, ...);
    the program's window parts, which live in win32/ and posix/ folders of
    their own, are the one exception.

Prints one line per include against the rules (file:line: what is wrong)
and exits 1 when there is any, 0 otherwise.  The graph of the modules'
includes, as scripts/include_graph.py draws it, comes from the same reading
of the sources (ReadGraph).

    check_layers.py [--root DIR]
"""
import argparse
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
SOURCE_SUFFIXES = ('.h', '.hpp', '.c', '.cpp', '.inc', '.def')

# Headers of the operating system: only the platform layer includes them.
PLATFORM_HEADERS = {
    'windows.h', 'winbase.h', 'winuser.h', 'wincrypt.h', 'winreg.h', 'winnt.h',
    'dbghelp.h', 'shlobj.h', 'commctrl.h', 'io.h', 'direct.h', 'conio.h',
    'unistd.h', 'fcntl.h', 'pthread.h', 'dlfcn.h', 'dirent.h', 'pwd.h', 'grp.h',
    'spawn.h', 'termios.h', 'poll.h', 'execinfo.h', 'link.h', 'syslog.h',
}
PLATFORM_PREFIXES = ('sys/', 'linux/', 'asm/', 'netinet/', 'arpa/')

# The platform layer's private parts: its backends and what they share.
BACKEND_FOLDERS = ('vellum/os/win32/', 'vellum/os/posix/', 'vellum/os/backend/')


def ReadOrder(root):
    """The modules as (name, folder) pairs, lowest first."""
    modules = []
    with open(os.path.join(root, 'vellum', 'modules.txt'), encoding='utf-8') as f:
        for line in f:
            line = line.split('#', 1)[0].strip()
            if not line:
                continue
            fields = line.split()
            if len(fields) < 2:
                raise SystemExit('vellum/modules.txt: a line needs a module and its folder: ' + line)
            modules.append((fields[0], fields[1].rstrip('/') + '/'))
    return modules


def ModuleOf(path, modules):
    """The index of the module whose folder holds `path` (a path from the
    root with '/'), the longest folder winning; None outside every one."""
    best = None
    for index, (_, folder) in enumerate(modules):
        if path.startswith(folder) and (best is None or len(folder) > len(modules[best][1])):
            best = index
    return best


def Sources(root, folder):
    for directory, subdirs, files in os.walk(os.path.join(root, folder)):
        subdirs.sort()
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                full = os.path.join(directory, name)
                yield os.path.relpath(full, root).replace(os.sep, '/')


def Includes(root, path):
    """(line number, kind, name) for each #include of a file; a quoted name
    relative to the file's own folder is given from the root."""
    with open(os.path.join(root, path), encoding='utf-8', errors='replace') as f:
        for number, line in enumerate(f, 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            kind, name = match.group(1), match.group(2).strip()
            if kind == '"':
                local = os.path.normpath(os.path.join(os.path.dirname(path), name)).replace(os.sep, '/')
                if not os.path.exists(os.path.join(root, name)) and \
                        os.path.exists(os.path.join(root, local)):
                    name = local
            yield number, kind, name


def IsPlatformHeader(name):
    return name in PLATFORM_HEADERS or name.startswith(PLATFORM_PREFIXES)


def IsWindowPart(path):
    """The program's window parts, which come in a win32 and a posix file."""
    return not path.startswith('vellum/') and ('/win32/' in path or '/posix/' in path)


def Check(root, modules):
    """The includes against the rules, as 'file:line: reason' lines, and the
    graph: for each module index the set of module indexes it includes."""
    problems = []
    graph = {index: set() for index in range(len(modules))}
    os_index = next((i for i, (name, _) in enumerate(modules) if name == 'os'), None)
    for index, (module, folder) in enumerate(modules):
        for path in Sources(root, folder):
            for number, kind, name in Includes(root, path):
                where = '%s:%d: ' % (path, number)
                if kind == '<':
                    if IsPlatformHeader(name) and index != os_index and not IsWindowPart(path):
                        problems.append(where + '<%s> is a system header: only vellum/os includes it'
                                        % name)
                    continue
                target = ModuleOf(name, modules)
                if target is None:
                    continue
                if name.startswith(BACKEND_FOLDERS) and target != index:
                    problems.append(where + '"%s" belongs to the platform layer\'s backends' % name)
                if target > index:
                    problems.append(where + '"%s": %s includes %s, which comes after it in the order'
                                    % (name, module, modules[target][0]))
                elif target != index:
                    graph[index].add(target)
    return problems, graph


def Unlisted(root, modules):
    """Source files that no CMake list of their module names."""
    problems = []
    for _, folder in modules:
        if not folder.startswith('vellum/'):
            continue
        lists = ''
        for name in ('sources.cmake', 'CMakeLists.txt'):
            path = os.path.join(root, folder, name)
            if os.path.exists(path):
                with open(path, encoding='utf-8') as f:
                    lists += f.read()
        for path in Sources(root, folder):
            if path.endswith(('.c', '.cpp')) and '/' + path[len(folder):] not in lists:
                problems.append('%s: no source list names it (%ssources.cmake)' % (path, folder))
    tests = os.path.join(root, 'tests', 'CMakeLists.txt')
    if os.path.exists(tests):
        with open(tests, encoding='utf-8') as f:
            lists = f.read()
        unit = os.path.join(root, 'tests', 'unit')
        for name in sorted(os.listdir(unit)) if os.path.isdir(unit) else []:
            if name.startswith('test_') and name.endswith('.cpp') and '/unit/' + name not in lists:
                problems.append('tests/unit/%s: tests/CMakeLists.txt does not list it' % name)
    return problems


def ReadGraph(root):
    modules = ReadOrder(root)
    problems, graph = Check(root, modules)
    return modules, problems + Unlisted(root, modules), graph


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--root', default=os.path.join(os.path.dirname(os.path.abspath(__file__)), '..'))
    args = parser.parse_args()
    root = os.path.abspath(args.root)
    modules, problems, _ = ReadGraph(root)
    for problem in problems:
        print(problem)
    if problems:
        print('against the module order of vellum/modules.txt or its source lists:',
              ' -> '.join(name for name, _ in modules), file=sys.stderr)
        return 1
    print('includes follow the order:', ' -> '.join(name for name, _ in modules))
    return 0


if __name__ == '__main__':
    sys.exit(main())
