#!/usr/bin/env python3
"""Checks that each folder of the product includes only the folders below it and itself.

Order, bottom to top: host < sim < core/os < core/vm < platform < comm < stdlib < fblib
< redundancy < core < shell. host is the platform layer, sim the simulated hardware standing on
it (the SDK reaches the hardware through the table sim installs, host/pac_hardware.h). core/os
and core/vm count as folders of their own; "core" is the files directly in core/. Tests,
benchmarks, fuzz targets and tools may include anything. Prints each upward include with its
file and line; exits 1 when there is one."""
import os
import re
import sys

ORDER = ['host', 'sim', 'core/os', 'core/vm', 'platform', 'comm', 'stdlib', 'fblib',
         'redundancy', 'core', 'shell']
RANK = {name: i for i, name in enumerate(ORDER)}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def layer(path):
    for sub in ('core/os', 'core/vm'):
        if path == sub or path.startswith(sub + '/'):
            return sub
    top = path.split('/')[0]
    return top if top in RANK else None


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..')
    root = os.path.abspath(root)
    bad = 0
    for top in ORDER:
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
                        if there is not None and RANK[there] > RANK[here]:
                            print('%s:%d: %s includes %s (%s is above %s)'
                                  % (src, number, here, m.group(1), there, here))
                            bad += 1
    if bad:
        print('%d upward include(s); order, bottom to top: %s' % (bad, ' < '.join(ORDER)))
        return 1
    print('layers: no upward include (%s)' % ' < '.join(ORDER))
    return 0


if __name__ == '__main__':
    sys.exit(main())
