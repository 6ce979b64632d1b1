#!/usr/bin/env python3
"""The location-code check on small fixture trees: a clean tree passes, and
each kind of fault is reported with its file and line."""
import unittest

from fixture_tree import run_checker


class LocationCheckTest(unittest.TestCase):
    def run_tree(self, files):
        return run_checker('check_locations.py', files)

    CLEAN = {
        'kernel/error.h': '// `constexpr u32 kLocName = 0xSSMMGNNN;` in a comment\n'
                          'u32 errSet(u32 code, u32 location, u32 d1 = 0);\n',
        'kernel/heap.cpp': 'constexpr u32 kLocGrow = 0x0108A001;  // grows\n'
                           'constexpr u32 kLockFree = 0xFFFF;\n'
                           'u32 f(u32 location) { return errSet(2, location, kLockFree); }\n'
                           'u32 g() { return errSet(2, kLocGrow, sizeof(int), ERR_RETURN_ADDRESS()); }\n'
                           'bool h(u32 l) { return l == kLocGrow; }\n',
        'vm/vm.h': 'namespace vm {\n    constexpr u32 kLocVm = 0x07150000;\n}\n'
                   'constexpr u32 kLocVmComponents = 0x0763A001;\n',
        'build/copy.cpp': 'constexpr u32 kLocGrow = 0x0108A001;\n',
        'tests/unit/t.cpp': 'constexpr u32 kLocGrow = 7;\n',
    }

    def test_clean_tree_passes(self):
        code, out = self.run_tree(self.CLEAN)
        self.assertEqual(code, 0, out)
        self.assertEqual(out, '')

    def test_faults_are_reported(self):
        cases = [
            ('os/a.cpp', 'constexpr u32 kLocA = 0x3109;\n',
             'os/a.cpp:1: kLocA is not declared as constexpr u32 kLocA = 0xSSMMGNNN;'),
            ('os/a.cpp', 'constexpr u32 kLocA = kLocGrow + 1;\n',
             'os/a.cpp:1: kLocA is not declared as constexpr u32 kLocA = 0xSSMMGNNN;'),
            ('os/a.cpp', 'static const unsigned kLocA = 0x0501A001;\n',
             'os/a.cpp:1: kLocA is not declared as constexpr u32 kLocA = 0xSSMMGNNN;'),
            ('os/a.cpp', 'enum { kLocA = 0x0501A001 };\n',
             'os/a.cpp:1: kLocA is not declared as constexpr u32 kLocA = 0xSSMMGNNN;'),
            ('os/a.cpp', 'constexpr u32 kLocA = 0x0501a001;\n',
             'os/a.cpp:1: kLocA is not declared as constexpr u32 kLocA = 0xSSMMGNNN;'),
            ('os/a.cpp', 'constexpr u32 kLocA = 0x71621001;\n',
             'os/a.cpp:1: kLocA = 0x71621001 has no subsystem byte from 01 to 0E'),
            ('os/a.cpp', 'constexpr u32 kLocA = 0x00007164;\n',
             'os/a.cpp:1: kLocA = 0x00007164 has no subsystem byte from 01 to 0E'),
            ('os/a.cpp', 'constexpr u32 kLocA = 0x0011C001;\n',
             'os/a.cpp:1: kLocA = 0x0011C001 has no subsystem byte from 01 to 0E'),
            ('os/a.cpp', '\nconstexpr u32 kLocOther = 0x0108A001;\n',
             'os/a.cpp:2: kLocOther = 0x0108A001 repeats kLocGrow at kernel/heap.cpp:1'),
            ('os/a.cpp', 'u32 f() {\n    return errSet(2,\n                  0x0501A001u, 3);\n}\n',
             'os/a.cpp:2: errSet is passed the number 0x0501A001u as its location, not a kLoc name'),
            ('os/a.cpp', 'u32 f() { return errSet(2, 0, g(1, 2)); }\n',
             'os/a.cpp:1: errSet is passed the number 0 as its location, not a kLoc name'),
            ('os/a.cpp', 'u32 f() { return errSet(2, ERR_RETURN_ADDRESS(), ERR_RETURN_ADDRESS()); }\n',
             'os/a.cpp:1: errSet is passed a code address as its location, not a kLoc name'),
            ('os/a.cpp', 'constexpr u32 kErrLocation = 0x7162;\nu32 f() { return errSet(2, kErrLocation); }\n',
             'os/a.cpp:2: errSet is passed kErrLocation as its location, not a kLoc name'),
        ]
        for path, text, line in cases:
            with self.subTest(text=text):
                files = dict(self.CLEAN)
                files[path] = text
                code, out = self.run_tree(files)
                self.assertEqual(code, 1, out)
                self.assertEqual(out.splitlines(), [line])


if __name__ == '__main__':
    unittest.main()
