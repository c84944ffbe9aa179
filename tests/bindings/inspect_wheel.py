#!/usr/bin/env python3
"""The pelmora wheel as pip would take it: exactly its files, each with the
hash and size RECORD gives, the tags of 32-bit and 64-bit Windows, the
metadata's name and version, the package's modules as they are in the tree,
and the build's own libraries, each for the machine its folder says.

  inspect_wheel.py --wheel FILE --version PEP440 --sources DIR ARCH=FILE...
"""
import argparse
import base64
import csv
import hashlib
import io
import os
import struct
import sys
import zipfile

MACHINES = {0x14C: 'i386', 0x8664: 'x86-64'}
# What each binary of the package must be built for: the 64-bit library's
# helper is a 32-bit program.
EXPECTED_MACHINE = {'bin/ia32/pelmora.dll': 0x14C, 'bin/x64/pelmora.dll': 0x8664,
                    'bin/x64/pelmora-host.exe': 0x14C}
TAGS = ['py3-none-win32', 'py3-none-win_amd64']


def machine(data):
    pe = struct.unpack_from('<I', data, 0x3C)[0]
    if data[pe:pe + 4] != b'PE\0\0':
        return None
    return struct.unpack_from('<H', data, pe + 4)[0]


def digest(data):
    return 'sha256=' + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b'=').decode()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--wheel', required=True)
    parser.add_argument('--version', required=True)
    parser.add_argument('--sources', required=True)
    parser.add_argument('binaries', nargs='+')
    args = parser.parse_args()
    problems = []
    dist_info = f'pelmora-{args.version}.dist-info'
    modules = sorted(f for f in os.listdir(args.sources) if f.endswith('.py'))
    binaries = {}
    for binary in args.binaries:
        arch, _, path = binary.partition('=')
        binaries[f'bin/{arch}/{os.path.basename(path)}'] = path
    expected = sorted([f'pelmora/{m}' for m in modules] + [f'pelmora/{b}' for b in binaries] +
                      [f'{dist_info}/{f}' for f in ('LICENSE', 'METADATA', 'WHEEL', 'top_level.txt', 'RECORD')])

    with zipfile.ZipFile(args.wheel) as wheel:
        names = sorted(wheel.namelist())
        for name in sorted(set(expected) - set(names)):
            problems.append(f'missing: {name}')
        for name in sorted(set(names) - set(expected)):
            problems.append(f'not to be shipped: {name}')
        contents = {name: wheel.read(name) for name in names}

    record = contents.get(f'{dist_info}/RECORD', b'').decode()
    recorded = {row[0]: row[1:] for row in csv.reader(io.StringIO(record)) if row}
    for name, data in contents.items():
        if name == f'{dist_info}/RECORD':
            continue
        if recorded.get(name) != [digest(data), str(len(data))]:
            problems.append(f'RECORD gives {name} {recorded.get(name)}, its bytes are '
                            f'{[digest(data), str(len(data))]}')

    wheel_meta = contents.get(f'{dist_info}/WHEEL', b'').decode().splitlines()
    tags = sorted(line.split(': ', 1)[1] for line in wheel_meta if line.startswith('Tag: '))
    if tags != TAGS:
        problems.append(f'tags {tags}, not {TAGS}')
    if 'Root-Is-Purelib: false' not in wheel_meta:
        problems.append('Root-Is-Purelib is not false, though the wheel holds platform binaries')
    expected_file = f'pelmora-{args.version}-py3-none-win32.win_amd64.whl'
    if os.path.basename(args.wheel) != expected_file:
        problems.append(f'the file is {os.path.basename(args.wheel)}, not {expected_file}')

    metadata = contents.get(f'{dist_info}/METADATA', b'').decode().splitlines()
    for line in ('Name: pelmora', f'Version: {args.version}', 'Requires-Python: >=3.8'):
        if line not in metadata:
            problems.append(f'METADATA lacks "{line}"')

    for module in modules:
        with open(os.path.join(args.sources, module), 'rb') as f:
            if contents.get(f'pelmora/{module}') != f.read():
                problems.append(f'pelmora/{module} is not the tree\'s')
    for name, path in binaries.items():
        data = contents.get(f'pelmora/{name}')
        if data is None:
            continue
        with open(path, 'rb') as f:
            if data != f.read():
                problems.append(f'pelmora/{name} is not the build\'s {path}')
        found = machine(data)
        want = EXPECTED_MACHINE.get(name)
        if want is not None and found != want:
            problems.append(f'pelmora/{name} is for {MACHINES.get(found, found)}, not {MACHINES[want]}')

    size = os.path.getsize(args.wheel)
    print(f'[ figure ] {os.path.basename(args.wheel)}: {size} bytes, {len(names)} files')
    for name in names:
        print(f'  {name}: {len(contents[name])} bytes')
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main())
