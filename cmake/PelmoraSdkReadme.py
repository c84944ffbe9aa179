#!/usr/bin/env python3
"""Writes the SDK archive's README.md from its text, cmake/PelmoraSdkReadme.md,
with the code that the guide shows taken from the guide's pages, so that the
README and the site never give two versions of the same program:

  PelmoraSdkReadme.py --version V --docs DOCS-FOLDER --template FILE --out FILE
                      [--sessions FILE]

In the text, @VERSION@ is the version, and a line
"<!-- include: PAGE NAME -->" becomes the code block that PAGE (relative to
DOCS-FOLDER) marks with "<!-- file: NAME -->". The README leaves out the
text's other HTML comments (the markers of its sessions); --sessions writes a
copy that keeps them, for the documentation's tests to run its sessions.
"""
import argparse
import os
import re
import sys

FENCE = re.compile(r'^\s*(```+|~~~+)')
INCLUDE = re.compile(r'^<!--\s*include:\s*(\S+)\s+(\S+)\s*-->\s*$')


def shown_file(docs, page, name):
    """The code block of PAGE marked as the file NAME, fences and all."""
    lines = open(os.path.join(docs, page), encoding='utf-8').read().split('\n')
    for n, line in enumerate(lines):
        if re.match(r'^<!--\s*file:\s*' + re.escape(name) + r'\s*-->\s*$', line):
            start = n + 1
            fence = FENCE.match(lines[start])
            if not fence:
                break
            for end in range(start + 1, len(lines)):
                if lines[end].strip().startswith(fence.group(1)):
                    return lines[start:end + 1]
    sys.exit(f'PelmoraSdkReadme: {page} shows no file {name}')


def write(path, text):
    """Writes the file only when its text changes, so that nothing that
    depends on it is made again for nothing."""
    if os.path.exists(path) and open(path, encoding='utf-8').read() == text:
        return
    new = path + '.new'
    with open(new, 'w', encoding='utf-8') as f:
        f.write(text)
    os.replace(new, path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--version', required=True)
    parser.add_argument('--docs', required=True)
    parser.add_argument('--template', required=True)
    parser.add_argument('--out', required=True)
    parser.add_argument('--sessions')
    args = parser.parse_args()
    tested = []
    for line in open(args.template, encoding='utf-8').read().replace('@VERSION@', args.version).split('\n'):
        match = INCLUDE.match(line)
        tested += shown_file(args.docs, *match.groups()) if match else [line]
    readme = [line for line in tested if not re.match(r'^<!--.*-->\s*$', line)]
    write(args.out, '\n'.join(readme))
    if args.sessions:
        write(args.sessions, '\n'.join(tested))
    return 0


if __name__ == '__main__':
    sys.exit(main())
