#!/usr/bin/env python3
"""Compares the reference of the user's guide with the code: the table of
functions with the prototypes of pelmora.h and the ordinals and argument
bytes of pelmora.def, and the table of status codes with the header's enum
and with the messages the library gives, as `pelmora errors` prints them, and
the table of the provider's functions with the provider's contract.

  check_reference.py --page docs/library.md --header include/pelmora.h
                     --def exports/pelmora.def --errors FILE
                     --contract src/provider/contract.h
FILE holds the output of `pelmora errors`.
"""
import argparse
import re
import sys


def table(page, heading):
    """The rows of the first table under the heading, as lists of cells."""
    text = open(page, encoding='utf-8').read()
    if '\n' + heading + '\n' not in text:
        sys.exit(f'check_reference: {page} has no section "{heading}"')
    at = text.index('\n' + heading + '\n')
    rows = []
    for line in text[at:].split('\n')[1:]:
        if line.startswith('|'):
            cells = [cell.strip() for cell in line.strip().strip('|').split('|')]
            if not set(''.join(cells)) <= set('-: '):
                rows.append(cells)
        elif rows:
            break
    return rows[1:]  # without the header row


def main():
    parser = argparse.ArgumentParser()
    for name in ('page', 'header', 'def', 'errors', 'contract'):
        parser.add_argument('--' + name, required=True)
    args = parser.parse_args()
    problems = []

    header = open(args.header, encoding='utf-8').read()
    prototypes = {}
    for ret, name, params in re.findall(
            r'PELMORA_API\s+(.+?)\s*PELMORA_CALL\s+(Pelmora_\w+)\s*\(([^)]*)\)\s*;', header, re.S):
        params = [' '.join(p.split()) for p in params.split(',')]
        prototypes[name] = ([] if params == ['void'] else params)
    exports = {}
    def_file = open(getattr(args, 'def'), encoding='utf-8').read()
    for name, size, ordinal in re.findall(r'^\s*(Pelmora_\w+)@(\d+)\s+@(\d+)', def_file, re.M):
        exports[name] = (int(size), int(ordinal))

    rows = table(args.page, '## Functions')
    documented = {}
    for cells in rows:
        if len(cells) != 6:
            problems.append(f'a row of the functions\' table with {len(cells)} cells: {cells}')
            continue
        ordinal, function, size, params, _, _ = cells
        name = function.strip('`')
        if name in documented:
            problems.append(f'{name} is in the table twice')
        documented[name] = cells
        if name not in prototypes:
            problems.append(f'{name} is not in {args.header}')
            continue
        shown = [] if params == 'none' else [p.strip().strip('`') for p in params.split(',')]
        if shown != prototypes[name]:
            problems.append(f'{name}: the table gives the parameters {shown}, the header {prototypes[name]}')
        if name not in exports:
            problems.append(f'{name} is not exported by {getattr(args, "def")}')
        elif (int(size), int(ordinal)) != exports[name]:
            problems.append(f'{name}: the table gives @{size} and ordinal {ordinal}, the .def file '
                            f'@{exports[name][0]} and ordinal {exports[name][1]}')
    for name in sorted(set(prototypes) - set(documented)):
        problems.append(f'{name} of the header is not in the table')
    if len(documented) != 25:
        problems.append(f'the table has {len(documented)} functions, not 25')

    enum = {int(value): name for name, value in
            re.findall(r'^\s*(Status\w+)\s*=\s*(-?\d+)', header, re.M)}
    messages = {}
    for line in open(args.errors, encoding='utf-8', errors='replace'):
        match = re.match(r'^\s*(-?\d+)\s+(\S+)\s+(.*?)\r?$', line)
        if match:
            messages[int(match.group(1))] = (match.group(2), match.group(3))
    if not messages:
        problems.append(f'{args.errors} holds no status codes')
    codes = {}
    for cells in table(args.page, '## Status codes'):
        if len(cells) != 4:
            problems.append(f'a row of the status codes\' table with {len(cells)} cells: {cells}')
            continue
        code, name, message, _ = cells
        code = int(code)
        codes[code] = True
        name = name.strip('`')
        if enum.get(code) != name:
            problems.append(f'{code}: the table names it {name}, the header {enum.get(code)}')
        if messages.get(code) != (name, message):
            problems.append(f'{code}: the table gives {name} "{message}", the library '
                            f'{messages.get(code)}')
    for code in sorted(set(enum) - set(codes)):
        problems.append(f'{code} {enum[code]} of the header is not in the table')
    for code in sorted(set(messages) - set(codes)):
        problems.append(f'{code} of the library is not in the table')

    contract = {name: len([p for p in params.split(',') if p.strip()]) for name, params in
                re.findall(r'X\((\w+),\s*int,\s*\(([^)]*)\)\)', open(args.contract, encoding='utf-8').read())}
    provided = {}
    for cells in table(args.page, "## The provider's functions"):
        match = re.fullmatch(r'`(\w+)\(([^)]*)\)`', cells[0])
        if not match:
            problems.append(f'a row of the provider\'s table that is no call: {cells[0]}')
            continue
        provided[match.group(1)] = len([p for p in match.group(2).split(',') if p.strip()])
    for name in sorted(set(contract) | set(provided)):
        if name not in provided:
            problems.append(f'the provider\'s {name} is not in the table')
        elif name not in contract:
            problems.append(f'{name} of the table is not a function of the provider')
        elif provided[name] != contract[name]:
            problems.append(f'{name}: the table gives {provided[name]} parameters, the provider has {contract[name]}')

    if problems:
        print('check_reference: the reference differs from the code:')
        for problem in problems:
            print('  ' + problem)
        return 1
    print(f'check_reference: {len(documented)} functions, {len(codes)} status codes and the provider\'s '
          f'{len(provided)} functions agree with the header, the exports, the library and the provider')
    return 0


if __name__ == '__main__':
    sys.exit(main())
