#!/usr/bin/env python3
"""Names two test files of one program both define outside an anonymous namespace.

The files of a test folder link into one program. A class, inline function or variable that two
of them define under one name is merged by the linker without a word (only plain functions clash
loudly), and one file then runs the other's code. This lists every external symbol defined in
more than one object of a program whose code comes from the test files themselves (not from a
shared header). Run it over a build folder after building the suite:

    tests/tools/suite_collisions.py build
"""
import collections
import glob
import os
import subprocess
import sys


# The standard library's, Qt's and QCoro's inline code is the same in every file.
SHARED_PREFIXES = ('std::', '__gnu_cxx::', 'Q', 'qt', 'typeinfo for std::', 'typeinfo name for std::',
                   'vtable for std::', 'vtable for Q', 'typeinfo for Q', 'typeinfo name for Q')


def symbols(obj, lines=True):
    out = subprocess.run(['nm', '-C', '--defined-only'] + (['-l'] if lines else []) + [obj],
                         capture_output=True, text=True).stdout
    for line in out.splitlines():
        parts = line.split(' ', 2)
        if len(parts) < 3 or parts[1] not in 'TWVDBRu':
            continue
        name, _, where = parts[2].partition('\t')
        if '(anonymous namespace)' in name or name.startswith(SHARED_PREFIXES):
            continue
        yield name, where.rsplit(':', 1)[0]


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else 'build'
    found = 0
    # What the libraries define (their headers' inline code) is no test file's own.
    library = set()
    for lib in glob.glob(os.path.join(build, '**/*.so'), recursive=True) + glob.glob(
            os.path.join(build, 'tests/CMakeFiles/kelvane_testsupport.dir/**/*.o'), recursive=True):
        library.update(name for name, _ in symbols(lib, lines=False))
    for program_dir in sorted(glob.glob(os.path.join(build, 'tests/CMakeFiles/tests_*.dir'))):
        program = os.path.basename(program_dir)[:-len('.dir')]
        objects = [o for o in glob.glob(os.path.join(program_dir, '**/tst_*.o'), recursive=True)]
        defined = collections.defaultdict(list)
        for obj in objects:
            own = os.path.basename(obj).split('.')[0]  # tst_name
            for name, where in symbols(obj):
                # Code from the file itself or from its moc output (which the file includes).
                mine = os.path.basename(where).split('.')[0] == own
                defined[name].append((own, mine))
        for name, places in sorted(defined.items()):
            owners = sorted({p for p, _ in places})
            if len(owners) > 1 and any(mine for _, mine in places) and name not in library:
                found += 1
                print(f'{program}: {name} in {", ".join(owners)}')
    print(f'{found} shared names', file=sys.stderr)
    return 1 if found else 0


if __name__ == '__main__':
    sys.exit(main())
