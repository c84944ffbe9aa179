#!/usr/bin/env python3
"""Pelmora.cs compiled with Mono's mcs for x86 and for x64, warnings as
errors, into assemblies whose headers say so (a 32-bit-only assembly, a
64-bit one), and the C# pages' programs compiled against each. No .NET
runtime for Windows reaches this machine, so nothing is run against
pelmora.dll here.

  compile_dotnet.py --mcs MCS --source Pelmora.cs --work DIR [--page PAGE.md]...
"""
import argparse
import os
import re
import struct
import subprocess
import sys

MACHINE = {'x86': 0x14C, 'x64': 0x8664}
CLI_32BIT_REQUIRED = 0x2


def pe_platform(path):
    """(machine, CLI flags) of a .NET assembly."""
    with open(path, 'rb') as f:
        data = f.read()
    pe = struct.unpack_from('<I', data, 0x3C)[0]
    if data[pe:pe + 4] != b'PE\0\0':
        raise ValueError(f'{path} is no PE file')
    machine, sections, _, _, _, optional_size, _ = struct.unpack_from('<HHIIIHH', data, pe + 4)
    optional = pe + 24
    magic = struct.unpack_from('<H', data, optional)[0]
    directories = optional + (96 if magic == 0x10B else 112)
    cli_rva = struct.unpack_from('<I', data, directories + 14 * 8)[0]
    table = optional + optional_size
    for n in range(sections):
        _, virtual_size, virtual_address, raw_size, raw_pointer = struct.unpack_from(
            '<8sIIII', data, table + n * 40)
        if virtual_address <= cli_rva < virtual_address + max(virtual_size, raw_size):
            cli = raw_pointer + cli_rva - virtual_address
            return machine, struct.unpack_from('<I', data, cli + 16)[0]
    raise ValueError(f'{path} has no CLI header')


def mcs(command):
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return result.returncode, result.stdout


def csharp_blocks(page):
    with open(page, encoding='utf-8') as f:
        text = f.read()
    return re.findall(r'^```csharp\n(.*?)^```', text, flags=re.S | re.M)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--mcs', required=True)
    parser.add_argument('--source', required=True)
    parser.add_argument('--work', required=True)
    parser.add_argument('--page', action='append', default=[],
                        help='a page whose complete C# programs (those with a Main) are compiled')
    args = parser.parse_args()
    problems = []
    programs = []
    for page in args.page:
        for n, block in enumerate(csharp_blocks(page)):
            if re.search(r'\bstatic\s+(int|void)\s+Main\s*\(', block):
                programs.append((f'{os.path.basename(page)} program {n + 1}', block))
    if args.page and not programs:
        problems.append(f'no C# program with a Main in {args.page}')
    for platform, machine in MACHINE.items():
        folder = os.path.join(args.work, platform)
        os.makedirs(folder, exist_ok=True)
        assembly = os.path.join(folder, 'Pelmora.dll')
        code, out = mcs([args.mcs, '-nologo', '-target:library', f'-platform:{platform}', '-warnaserror+',
                         '-warn:4', f'-out:{assembly}', args.source])
        if code != 0 or out.strip():
            problems.append(f'{platform}: mcs {args.source}:\n{out}')
            continue
        found, flags = pe_platform(assembly)
        if found != machine:
            problems.append(f'{platform}: Pelmora.dll is for machine {found:#x}, not {machine:#x}')
        if platform == 'x86' and not flags & CLI_32BIT_REQUIRED:
            problems.append(f'{platform}: Pelmora.dll may load into a 64-bit process (flags {flags:#x})')
        for what, block in programs:
            source = os.path.join(folder, re.sub(r'[^A-Za-z0-9]+', '-', what) + '.cs')
            with open(source, 'w', encoding='utf-8') as f:
                f.write(block)
            code, out = mcs([args.mcs, '-nologo', '-target:exe', f'-platform:{platform}', '-warnaserror+',
                             f'-r:{assembly}', f'-out:{source[:-3]}.exe', source])
            if code != 0 or out.strip():
                problems.append(f'{platform}: {what} does not compile:\n{out}')
        print(f'{platform}: Pelmora.cs compiled (machine {found:#x}, CLI flags {flags:#x}); '
              f'{len(programs)} programs of the pages compiled against it')
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main())
