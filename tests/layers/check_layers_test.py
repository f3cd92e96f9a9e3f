#!/usr/bin/env python3
"""The include-order check and the graph's staleness check on small trees
made here: each case is a tree that must pass or must fail naming the file
and line at fault.

    check_layers_test.py SCRIPTS_DIR
"""
import os
import subprocess
import sys
import tempfile
import unittest
from xml.etree import ElementTree

SCRIPTS = None

ORDER = '''# a comment line
os      vellum/os     the platform
str     vellum/str    strings
mem     vellum/mem    memory
program Patcher       the program
'''

LISTS = {
    'vellum/os/sources.cmake': '${CMAKE_CURRENT_LIST_DIR}/posix/file.cpp\n',
    'vellum/str/sources.cmake': '${CMAKE_CURRENT_LIST_DIR}/str.cpp\n',
    'vellum/mem/sources.cmake': '${CMAKE_CURRENT_LIST_DIR}/mem.cpp\n',
    'tests/CMakeLists.txt': '${CMAKE_CURRENT_SOURCE_DIR}/unit/test_mem.cpp\n',
}

# A tree that follows every rule: downward includes, a relative include
# inside a module, the backend's own system headers, a window part's.
GOOD = {
    'vellum/os/types.h': '#include <stdint.h>\n',
    'vellum/os/posix/file.cpp': '#include <unistd.h>\n#include "vellum/os/posix/internal.h"\n',
    'vellum/os/posix/internal.h': '#include <pthread.h>\n',
    'vellum/str/str.h': '#include "vellum/os/types.h"\n',
    'vellum/str/str.cpp': '#include "vellum/str/str.h"\n#include <string.h>\n',
    'vellum/mem/mem.h': '#include "vellum/os/types.h"\n',
    'vellum/mem/heap.h': '#include "mem.h"\n',
    'vellum/mem/mem.cpp': ('#include "vellum/mem/heap.h"\n  #  include "vellum/str/str.h"\n'
                           '#include "vellum/version.h"\n'),
    'Patcher/main.cpp': '#include "vellum/mem/mem.h"\n#include "vellum/str/str.h"\n',
    'Patcher/win32/dialog.cpp': '#include <windows.h>\n',
    'tests/unit/test_mem.cpp': '#include <unistd.h>\n#include "vellum/os/posix/internal.h"\n',
}

# (what is wrong, files to add or replace, the text the report must hold)
BAD = [
    ('a module includes one after it', {'vellum/str/str.cpp': '#include "vellum/str/str.h"\n'
                                        '#include "vellum/mem/mem.h"\n'},
     'vellum/str/str.cpp:2: "vellum/mem/mem.h": str includes mem'),
    ('the library includes the program', {'vellum/mem/mem.h': '\n\n#include "Patcher/main.h"\n',
                                          'Patcher/main.h': ''},
     'vellum/mem/mem.h:3: "Patcher/main.h": mem includes program'),
    ('a relative include reaches up', {'vellum/os/posix/file.cpp': '#include "../../mem/mem.h"\n'},
     'vellum/os/posix/file.cpp:1: "vellum/mem/mem.h": os includes mem'),
    ('a system header outside the platform layer',
     {'vellum/mem/mem.cpp': '#include "vellum/mem/heap.h"\n#include <sys/mman.h>\n'},
     'vellum/mem/mem.cpp:2: <sys/mman.h> is a system header'),
    ('a Windows header in the program outside its window parts',
     {'Patcher/main.cpp': '#include <io.h>\n'},
     'Patcher/main.cpp:1: <io.h> is a system header'),
    ('a backend header outside the platform layer',
     {'Patcher/main.cpp': '#include "vellum/os/posix/internal.h"\n'},
     'Patcher/main.cpp:1: "vellum/os/posix/internal.h" belongs to the platform layer\'s backends'),
    ('a library source no list names', {'vellum/mem/extra.cpp': '#include "vellum/mem/mem.h"\n'},
     'vellum/mem/extra.cpp: no source list names it'),
    ('a unit test file the test list leaves out', {'tests/unit/test_str.cpp': ''},
     'tests/unit/test_str.cpp: tests/CMakeLists.txt does not list it'),
]


def MakeTree(root, files):
    tree = dict(LISTS)
    tree.update(GOOD)
    tree['vellum/modules.txt'] = ORDER
    tree.update(files)
    for path, text in tree.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, 'w', encoding='utf-8') as f:
            f.write(text)


def Run(script, root, *arguments):
    return subprocess.run([sys.executable, os.path.join(SCRIPTS, script), '--root', root] + list(arguments),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
                          timeout=120)


class CheckLayers(unittest.TestCase):
    def test_a_tree_that_follows_the_order_passes(self):
        with tempfile.TemporaryDirectory() as root:
            MakeTree(root, {})
            result = Run('check_layers.py', root)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            self.assertIn('os -> str -> mem -> program', result.stdout)

    def test_each_fault_fails_and_names_its_place(self):
        for what, files, expected in BAD:
            with self.subTest(what), tempfile.TemporaryDirectory() as root:
                MakeTree(root, files)
                result = Run('check_layers.py', root)
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                self.assertIn(expected, result.stdout)
                # The fault is the only thing reported.
                self.assertEqual(len(result.stdout.strip().splitlines()), 1, result.stdout)


class IncludeGraph(unittest.TestCase):
    def test_graph_follows_the_sources(self):
        with tempfile.TemporaryDirectory() as root:
            MakeTree(root, {})
            os.makedirs(os.path.join(root, 'docs'))
            self.assertEqual(Run('include_graph.py', root, '--check').returncode, 1)  # nothing drawn yet
            self.assertEqual(Run('include_graph.py', root).returncode, 0)
            self.assertEqual(Run('include_graph.py', root, '--check').returncode, 0)
            with open(os.path.join(root, 'docs', 'include-graph.dot'), encoding='utf-8') as f:
                dot = f.read()
            for edge in ('"program" -> "mem"', '"program" -> "str"', '"mem" -> "str"',
                         '"mem" -> "os"', '"str" -> "os"'):
                self.assertIn(edge, dot)
            self.assertNotIn('"str" -> "mem"', dot)
            self.assertNotIn('"program" -> "os"', dot)
            svg = ElementTree.parse(os.path.join(root, 'docs', 'include-graph.svg')).getroot()
            self.assertEqual(svg.tag, '{http://www.w3.org/2000/svg}svg')
            # One box a module, one arc or arrow an include.
            names = [t.text for t in svg.iter('{http://www.w3.org/2000/svg}text')]
            for module in ('os', 'str', 'mem', 'program'):
                self.assertIn(module, names)
            arcs = list(svg.iter('{http://www.w3.org/2000/svg}path')) + \
                list(svg.iter('{http://www.w3.org/2000/svg}line'))
            self.assertEqual(len(arcs) - 1, 5)  # the arrow head's path aside

            # A new include between two modules makes the picture out of date.
            with open(os.path.join(root, 'Patcher', 'main.cpp'), 'a', encoding='utf-8') as f:
                f.write('#include "vellum/os/types.h"\n')
            result = Run('include_graph.py', root, '--check')
            self.assertEqual(result.returncode, 1)
            self.assertIn('make include-graph', result.stderr)


if __name__ == '__main__':
    SCRIPTS = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
