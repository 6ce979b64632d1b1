#!/usr/bin/env python3
"""The layer check on small fixture trees: a clean tree passes, and each kind
of wrong include is reported with its file, line and the floors involved."""
import unittest

from fixture_tree import run_checker

README = '''# Fixture

## Layout

| floor | folders | what they hold | uses only |
|---|---|---|---|
| 0 | `kernel/` | base | |
| 1 | `memory/` | memory | |
| 2 | `os/`, `net/` | two of one floor | |
| 3 | `emu/` | emulator | `kernel/`, `memory/guest.h` |
| 4 | `start/` | spine | |

## Next
| 9 | `elsewhere/` | not part of the table | |
'''


class LayerCheckTest(unittest.TestCase):
    def run_tree(self, files):
        return run_checker('check_layers.py', dict(files, **{'README.md': README}))

    CLEAN = {
        'kernel/log.h': '#pragma once\n#include <stddef.h>\n',
        'memory/map.cpp': '#include "memory/map.h"\n#include "kernel/log.h"\n',
        'os/run.cpp': '#include "memory/map.h"\n#include "kernel/log.h"\n#include "os/sub/x.h"\n',
        'emu/cpu.cpp': '#include "emu/cpu.h"\n#include "kernel/log.h"\n#include "memory/guest.h"\n',
        'start/startup.cpp': '#include "os/run.h"\n#include "net/eth.h"\n#include "emu/cpu.h"\n',
    }

    def test_clean_tree_passes(self):
        code, out = self.run_tree(self.CLEAN)
        self.assertEqual(code, 0, out)
        self.assertIn('every include points down the layer table', out)

    def test_wrong_includes_are_reported(self):
        cases = [
            ('kernel/stop.cpp', '#include "kernel/log.h"\n#include "start/startup.h"\n',
             'kernel/stop.cpp:2: includes start/startup.h (start/ is on floor 4, kernel/ on floor 0)'),
            ('memory/map.cpp', '#include "os/records.h"\n',
             'memory/map.cpp:1: includes os/records.h (os/ is on floor 2, memory/ on floor 1)'),
            ('os/run.cpp', '\n#include "net/eth.h"\n',
             'os/run.cpp:2: includes net/eth.h (net/ is on floor 2, os/ on floor 2)'),
            ('emu/cpu.cpp', '#include "memory/map.h"\n',
             'emu/cpu.cpp:1: includes memory/map.h (emu/ uses only kernel, memory/guest.h)'),
        ]
        for path, text, line in cases:
            with self.subTest(path=path):
                files = dict(self.CLEAN)
                files[path] = text
                code, out = self.run_tree(files)
                self.assertEqual(code, 1, out)
                self.assertIn(line, out.splitlines())
                self.assertIn('1 upward includes', out)


if __name__ == '__main__':
    unittest.main()
