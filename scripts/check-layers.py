#!/usr/bin/env python3
"""Checks that each folder of the product includes only the folders below it and itself.

Order, bottom to top: host < core/os < core/vm < platform < comm < stdlib < fblib < redundancy
< core < shell. host stands in for the controller's SDK and system on Linux. sim, the
simulated hardware, stands on host beside that order, below none of its folders: it includes
only host, and only the programs that run it include it (the driver's own files in shell/main/;
the areas reach the hardware through the SDK's table that sim installs, host/pac_hardware.h).
core/os and core/vm count as folders of their own; "core" is the files directly in core/.
Tests, benchmarks, fuzz targets and tools may include anything. Prints each include that breaks
this with its file and line; exits 1 when there is one."""
import os
import re
import sys

ORDER = ['host', 'core/os', 'core/vm', 'platform', 'comm', 'stdlib', 'fblib', 'redundancy',
         'core', 'shell']
RANK = {name: i for i, name in enumerate(ORDER)}
SIM = 'sim'
# The folders of the programs that run the simulated hardware, within the product's folders.
SIM_USERS = ('shell/main',)
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def layer(path):
    for sub in ('core/os', 'core/vm'):
        if path == sub or path.startswith(sub + '/'):
            return sub
    top = path.split('/')[0]
    return top if top in RANK or top == SIM else None


def program(path):
    return any(path.startswith(folder + '/') for folder in SIM_USERS)


def fault(src, here, included, there):
    """What is wrong with `src` (of folder `here`) including `included` (of `there`), or None."""
    if there == SIM:
        if here == SIM or program(src):
            return None
        return ('%s includes the simulated hardware %s (only the programs that run it include '
                'sim/: %s)' % (here, included, ', '.join(f + '/' for f in SIM_USERS)))
    if here == SIM:
        return None if there == 'host' else '%s includes %s (sim stands on host alone)' % (
            here, included)
    if RANK[there] > RANK[here]:
        return '%s includes %s (%s is above %s)' % (here, included, there, here)
    return None


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..')
    root = os.path.abspath(root)
    bad = 0
    for top in ORDER + [SIM]:
        if '/' in top or not os.path.isdir(os.path.join(root, top)):
            continue
        for folder, _, files in sorted(os.walk(os.path.join(root, top))):
            for name in sorted(files):
                if not name.endswith(('.cpp', '.h', '.hpp', '.cc')):
                    continue
                src = os.path.relpath(os.path.join(folder, name), root)
                here = layer(src)
                with open(os.path.join(folder, name), errors='replace') as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        there = layer(m.group(1))
                        why = fault(src, here, m.group(1), there) if there else None
                        if why:
                            print('%s:%d: %s' % (src, number, why))
                            bad += 1
    order = ' < '.join(ORDER)
    beside = 'sim on host, included by %s' % ', '.join(f + '/' for f in SIM_USERS)
    if bad:
        print('%d include(s) out of order; bottom to top: %s; %s' % (bad, order, beside))
        return 1
    print('layers: no upward include (%s; %s)' % (order, beside))
    return 0


if __name__ == '__main__':
    sys.exit(main())
