#!/usr/bin/env python3
"""Checks that every #include of the kernel sources points down the layer table.

The table is the one in the README's Layout section: rows of
`| floor | folders | what it holds | uses only |`. A file may include files of
its own folder and of folders on lower floors; a folder on the same floor or
above is an upward include. A non-empty "uses only" cell narrows what the
folder may include to the folders and files it names (besides its own).
Prints one line per offending include and exits 1 when there is any.
"""
import argparse
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
TICKED = re.compile(r'`([^`]+)`')
SOURCE_SUFFIXES = ('.cpp', '.h', '.c', '.S')


def read_table(readme):
    """Floor and "uses only" list of every folder named in the layer table."""
    floors, only = {}, {}
    in_layout = False
    for line in open(readme, encoding='utf-8'):
        if line.startswith('## '):
            in_layout = line.strip() == '## Layout'
            continue
        if not in_layout or not line.startswith('|'):
            continue
        cells = [c.strip() for c in line.strip().strip('|').split('|')]
        if len(cells) < 3 or not cells[0].isdigit():
            continue
        restriction = [t.rstrip('/') for t in TICKED.findall(cells[3])] if len(cells) > 3 else []
        for folder in TICKED.findall(cells[1]):
            folder = folder.rstrip('/')
            floors[folder] = int(cells[0])
            if restriction:
                only[folder] = restriction
    return floors, only


def folder_of(path, floors):
    """The longest table folder that holds path, or None."""
    parts = path.split('/')
    for n in range(len(parts) - 1, 0, -1):
        candidate = '/'.join(parts[:n])
        if candidate in floors:
            return candidate
    return None


def check(root, readme, skip=()):
    floors, only = read_table(readme)
    if not floors:
        return ['%s: no layer table in the Layout section' % readme]
    problems = []
    for folder in sorted(floors):
        top = os.path.join(root, folder)
        for dirpath, dirnames, filenames in os.walk(top):
            rel_dir = os.path.relpath(dirpath, root).replace(os.sep, '/')
            dirnames[:] = [d for d in dirnames if '%s/%s' % (rel_dir, d) not in skip]
            for name in sorted(filenames):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                rel = '%s/%s' % (rel_dir, name)
                home = folder_of(rel, floors)
                if home != folder:
                    continue  # a sub-folder with a row of its own
                for number, line in enumerate(open(os.path.join(dirpath, name), encoding='utf-8', errors='replace'), 1):
                    m = INCLUDE.match(line)
                    if not m or '/' not in m.group(1):
                        continue
                    target = m.group(1)
                    there = folder_of(target, floors)
                    if there is None or there == home:
                        continue
                    where = '%s:%d: includes %s' % (rel, number, target)
                    if home in only:
                        allowed = only[home]
                        if not any(target == a or target.startswith(a + '/') for a in allowed):
                            problems.append('%s (%s/ uses only %s)' % (where, home, ', '.join(allowed)))
                        continue
                    if floors[there] >= floors[home]:
                        problems.append('%s (%s/ is on floor %d, %s/ on floor %d)' %
                                        (where, there, floors[there], home, floors[home]))
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--root', default=os.path.join(os.path.dirname(__file__), '..'))
    parser.add_argument('--readme')
    parser.add_argument('--skip', action='append', default=[], help='a folder not to read (third-party code)')
    args = parser.parse_args()
    readme = args.readme or os.path.join(args.root, 'README.md')
    problems = check(args.root, readme, set(args.skip))
    for p in problems:
        print(p)
    if problems:
        print('%d upward includes' % len(problems))
        return 1
    print('every include points down the layer table')
    return 0


if __name__ == '__main__':
    sys.exit(main())
