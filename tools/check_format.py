#!/usr/bin/env python3
"""Holds the tree's C and C++ files against the .clang-format at its root.

Without FILE arguments it takes every .c, .cpp and .h file of the tree except
hidden folders, build trees (build*/ and any folder holding a CMakeCache.txt,
where the fetched third-party sources also live) and the --skip paths.
Checks by default: runs clang-format in dry-run mode, prints each file that
differs with the first lines of its diff and exits 1 when any does. With
--fix it rewrites the files in place instead.
"""
import argparse
import concurrent.futures
import difflib
import os
import re
import subprocess
import sys

SOURCE_SUFFIXES = ('.c', '.cpp', '.h')
BATCH = 40
DIFF_LINES = 30
VIOLATION = re.compile(r'^(.+?):\d+:\d+: (?:warning|error): ')


def owned_files(root, skip):
    """The tree's sources, relative to root, in a stable order."""
    found = []
    for dirpath, dirnames, filenames in os.walk(root):
        rel_dir = os.path.relpath(dirpath, root).replace(os.sep, '/')
        rel_dir = '' if rel_dir == '.' else rel_dir + '/'
        kept = []
        for d in dirnames:
            rel = rel_dir + d
            if d.startswith('.') or (rel_dir == '' and d.startswith('build')) or rel in skip:
                continue
            if os.path.exists(os.path.join(dirpath, d, 'CMakeCache.txt')):
                continue
            kept.append(d)
        dirnames[:] = kept
        for name in filenames:
            rel = rel_dir + name
            if name.endswith(SOURCE_SUFFIXES) and rel not in skip:
                found.append(rel)
    return sorted(found)


def batches(items):
    return [items[i:i + BATCH] for i in range(0, len(items), BATCH)]


def differing(tool, style, root, files, jobs):
    """The files clang-format would change, by its own dry-run verdict."""
    def run(batch):
        done = subprocess.run([tool, style, '--dry-run', '-Werror', '--ferror-limit=1'] + batch,
                              cwd=root, capture_output=True, text=True)
        named = set()
        for line in done.stderr.splitlines():
            m = VIOLATION.match(line)
            if m:
                named.add(m.group(1))
        if done.returncode != 0 and not named:
            raise RuntimeError('%s failed: %s' % (tool, done.stderr.strip()))
        return named

    named = set()
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for result in pool.map(run, batches(files)):
            named |= result
    return [f for f in files if f in named]


def show_diff(tool, style, root, path):
    with open(os.path.join(root, path), encoding='utf-8', errors='replace') as f:
        before = f.read().splitlines()
    done = subprocess.run([tool, style, path], cwd=root, capture_output=True, text=True, check=True)
    diff = list(difflib.unified_diff(before, done.stdout.splitlines(), path, path + ' (formatted)', lineterm=''))
    for line in diff[:DIFF_LINES]:
        print('    ' + line)
    if len(diff) > DIFF_LINES:
        print('    ... %d more diff lines' % (len(diff) - DIFF_LINES))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--root', required=True, help='the tree, holding .clang-format')
    parser.add_argument('--clang-format', default='clang-format', dest='tool')
    parser.add_argument('--skip', action='append', default=[], help='a file or folder of the tree to leave out')
    parser.add_argument('--fix', action='store_true', help='rewrite the files instead of checking them')
    parser.add_argument('-j', '--jobs', type=int, default=4)
    parser.add_argument('files', nargs='*', help='files to take instead of the whole tree')
    args = parser.parse_args()

    root = os.path.abspath(args.root)
    style = '--style=file:' + os.path.join(root, '.clang-format')
    if args.files:
        files = [os.path.relpath(os.path.abspath(f), root).replace(os.sep, '/') for f in args.files]
    else:
        files = owned_files(root, set(s.rstrip('/') for s in args.skip))

    if args.fix:
        def rewrite(batch):
            subprocess.run([args.tool, style, '-i'] + batch, cwd=root, check=True)
        with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
            list(pool.map(rewrite, batches(files)))
        print('formatted %d files' % len(files))
        return 0

    wrong = differing(args.tool, style, root, files, args.jobs)
    for path in wrong:
        print('%s: differs from .clang-format' % path)
        show_diff(args.tool, style, root, path)
    if wrong:
        print('%d of %d files differ from .clang-format; `make format` rewrites them' % (len(wrong), len(files)))
        return 1
    print('%d files match .clang-format' % len(files))
    return 0


if __name__ == '__main__':
    sys.exit(main())
