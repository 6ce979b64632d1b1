#!/usr/bin/env python3
"""The format check on its two fixtures under the tree's own .clang-format: the
well-formatted file passes, the mis-formatted one fails and is named, a tree
walk leaves out build trees and skipped paths, and --fix rewrites the
mis-formatted file into the well-formatted one.

Usage: check_format_test.py CLANG_FORMAT"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, '..', '..'))
CHECKER = os.path.join(ROOT, 'tools', 'check_format.py')
GOOD = os.path.join(HERE, 'fixtures', 'good.cpp')
BAD = os.path.join(HERE, 'fixtures', 'bad.cpp')
TOOL = 'clang-format'


def check(root, *args):
    done = subprocess.run([sys.executable, CHECKER, '--root', root, '--clang-format', TOOL] + list(args),
                          capture_output=True, text=True)
    return done.returncode, done.stdout + done.stderr


class FormatCheckTest(unittest.TestCase):
    def test_well_formatted_fixture_passes(self):
        code, out = check(ROOT, GOOD)
        self.assertEqual(code, 0, out)
        self.assertIn('1 files match .clang-format', out)

    def test_mis_formatted_fixture_fails_and_is_named(self):
        code, out = check(ROOT, GOOD, BAD)
        self.assertEqual(code, 1, out)
        self.assertIn('tests/format/fixtures/bad.cpp: differs from .clang-format', out)
        self.assertNotIn('good.cpp: differs', out)
        self.assertIn('1 of 2 files differ', out)

    def in_tree(self, files):
        """A scratch tree with the real .clang-format and the given fixtures."""
        root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, root)
        shutil.copy(os.path.join(ROOT, '.clang-format'), root)
        for path, source in files.items():
            os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
            shutil.copy(source, os.path.join(root, path))
        return root

    def test_tree_walk_leaves_out_build_trees_and_skipped_paths(self):
        root = self.in_tree({
            'kernel/ok.cpp': GOOD, 'kernel/wrong.h': BAD, 'build/deps/third.c': BAD,
            'out/gen.cpp': BAD, 'out/CMakeCache.txt': GOOD, '.hidden/x.cpp': BAD,
            'tests/fixtures/bad.cpp': BAD, 'notes/bad.txt': BAD,
        })
        code, out = check(root, '--skip', 'tests/fixtures')
        self.assertEqual(code, 1, out)
        self.assertIn('kernel/wrong.h: differs', out)
        self.assertIn('1 of 2 files differ', out)
        code, out = check(root, '--skip', 'tests/fixtures', '--skip', 'kernel/wrong.h')
        self.assertEqual(code, 0, out)

    def test_fix_rewrites_the_mis_formatted_file(self):
        root = self.in_tree({'kernel/wrong.cpp': BAD})
        code, out = check(root, '--fix')
        self.assertEqual(code, 0, out)
        with open(os.path.join(root, 'kernel/wrong.cpp')) as fixed, open(GOOD) as good:
            self.assertEqual(fixed.read(), good.read())
        self.assertEqual(check(root)[0], 0)


if __name__ == '__main__':
    if len(sys.argv) > 1:
        TOOL = sys.argv.pop(1)
    unittest.main()
