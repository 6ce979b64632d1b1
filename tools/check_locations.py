#!/usr/bin/env python3
"""Checks the error location codes of the kernel sources (kernel/error.h).

Every definition of a `kLoc...` name must read
`constexpr u32 kLocName = 0xSSMMGNNN;` with eight upper-case hex digits and a
subsystem byte SS from 01 to 0E (or be the one older code kept as it was); no
two definitions may share a value; and no errSet call may pass a bare number,
a code address or a constant not named kLoc... as its location. Prints one line per offence
and exits 1 when there is any.
"""
import argparse
import os
import re
import sys

SOURCE_SUFFIXES = ('.cpp', '.h')
SKIPPED_DIRS = {'.git', 'build', 'tests'}
# A kLoc name followed by an assignment (not a comparison), in any spelling.
ANY_DEFINITION = re.compile(r'\b(kLoc[A-Z]\w*)\s*=(?!=)')
DEFINITION = re.compile(r'^constexpr u32 (kLoc[A-Z]\w*) = 0x([0-9A-F]{8});')
ERRSET = re.compile(r'\berrSet\s*\(')
NUMBER = re.compile(r'(0[xX][0-9A-Fa-f]+|\d+)[uUlL]*')
CONSTANT = re.compile(r'k[A-Z]\w*')
SUBSYSTEMS = range(0x01, 0x0F)


def source_files(root, skip):
    for dirpath, dirnames, filenames in os.walk(root):
        rel = os.path.relpath(dirpath, root)
        dirnames[:] = sorted(d for d in dirnames
                             if not (rel == '.' and d in SKIPPED_DIRS)
                             and os.path.normpath(os.path.join(rel, d)) not in skip)
        for name in sorted(filenames):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.normpath(os.path.join(rel, name))


def location_argument(text, start):
    """The second argument of the call whose '(' ends at start, or None."""
    depth, current, arguments = 1, '', []
    for c in text[start:]:
        if c in '([{':
            depth += 1
        elif c in ')]}':
            depth -= 1
            if depth == 0:
                break
        if c == ',' and depth == 1:
            arguments.append(current)
            current = ''
            if len(arguments) == 2:
                break
        else:
            current += c
    else:
        return None
    arguments.append(current)
    return arguments[1].strip() if len(arguments) > 1 else None


def check(root, skip=()):
    skip = {os.path.normpath(s) for s in skip}
    problems, seen = [], {}
    for path in source_files(root, skip):
        text = open(os.path.join(root, path), encoding='utf-8', errors='replace').read()
        for number, line in enumerate(text.split('\n'), 1):
            if line.lstrip().startswith('//'):
                continue
            where = '%s:%d' % (path, number)
            for name in ANY_DEFINITION.findall(line):
                m = DEFINITION.match(line.strip())
                if m is None or m.group(1) != name:
                    problems.append('%s: %s is not declared as constexpr u32 %s = 0xSSMMGNNN;' % (where, name, name))
                    continue
                value = int(m.group(2), 16)
                if value >> 24 not in SUBSYSTEMS:
                    problems.append('%s: %s = 0x%08X has no subsystem byte from 01 to 0E' % (where, name, value))
                if value in seen:
                    problems.append('%s: %s = 0x%08X repeats %s at %s' % ((where, name, value) + seen[value]))
                else:
                    seen[value] = (name, where)
        for call in ERRSET.finditer(text):
            argument = location_argument(text, call.end())
            if argument is None:
                continue
            where = '%s:%d' % (path, text.count('\n', 0, call.start()) + 1)
            if NUMBER.fullmatch(argument):
                problems.append('%s: errSet is passed the number %s as its location, not a kLoc name' % (where, argument))
            elif argument == 'ERR_RETURN_ADDRESS()':
                problems.append('%s: errSet is passed a code address as its location, not a kLoc name' % where)
            elif CONSTANT.fullmatch(argument) and not argument.startswith('kLoc'):
                problems.append('%s: errSet is passed %s as its location, not a kLoc name' % (where, argument))
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--root', required=True, help='the source tree')
    parser.add_argument('--skip', action='append', default=[], help='a folder left out (relative to the root)')
    options = parser.parse_args()
    problems = check(options.root, options.skip)
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main())
