#!/usr/bin/env python3
"""Writes the SDK archive's README.md from pages of the user's guide, so
that the archive's short guide and the site never say different things:

  PelmoraSdkReadme.py --version V --docs DOCS-FOLDER --out FILE PAGE...

The README starts with the SDK's title and the first paragraph of the
guide's home page, then each PAGE (relative to DOCS-FOLDER) in turn, its
headings one level down. A part of a page between "<!-- not in the SDK's
README -->" and "<!-- end -->" stays out, and so do the pages' other HTML
comments (the markers of their tested sessions). Links to pages of the
guide lead into the archive's own copy of the site, docs/<page>.html.
"""
import argparse
import os
import re
import sys

FENCE = re.compile(r'^\s*(```+|~~~+)')
LINK = re.compile(r'\]\(([^)\s]+)\)')


def page_text(docs, page):
    text = open(os.path.join(docs, page), encoding='utf-8').read()
    text = re.sub(r"<!-- not in the SDK's README -->\n.*?<!-- end -->\n", '', text, flags=re.S)
    out = []
    fence = None
    for line in text.split('\n'):
        match = FENCE.match(line)
        if fence:
            if match and match.group(1).startswith(fence):
                fence = None
            out.append(line)
            continue
        if match:
            fence = match.group(1)
            out.append(line)
            continue
        if re.match(r'^<!--.*-->\s*$', line):
            continue
        if line.startswith('#'):
            line = '#' + line
        out.append(LINK.sub(lambda m: '](%s)' % site_link(page, m.group(1)), line))
    return re.sub(r'\n{3,}', '\n\n', '\n'.join(out)).strip() + '\n'


def site_link(page, target):
    if re.match(r'^[a-z]+:', target):
        return target
    path, _, anchor = target.partition('#')
    if not path:
        path = page
    path = os.path.normpath(os.path.join(os.path.dirname(page), path))
    if path.endswith('.md'):
        path = path[:-3] + '.html'
    return 'docs/' + path.replace(os.sep, '/') + ('#' + anchor if anchor else '')


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--version', required=True)
    parser.add_argument('--docs', required=True)
    parser.add_argument('--out', required=True)
    parser.add_argument('pages', nargs='+')
    args = parser.parse_args()
    home = open(os.path.join(args.docs, 'index.md'), encoding='utf-8').read()
    first = home.split('\n\n')[1].strip()
    parts = [f'# Pelmora {args.version} SDK\n', first + '\n',
             'This README holds the first steps, the SDK\'s files and how to build with them,\n'
             'and the 64-bit and Node.js parts of the guide. The whole guide is in\n'
             '[docs/index.html](docs/index.html): open it in a browser, straight from the disk.\n']
    parts += [page_text(args.docs, page) for page in args.pages]
    parts.append('## Licence\n\nPelmora is under the MIT licence (`LICENSE`). `THIRD-PARTY-NOTICES` '
                 'lists, for each binary, the\nthird-party code it contains and that code\'s licence.\n')
    text = '\n'.join(parts)
    new = args.out + '.new'
    with open(new, 'w', encoding='utf-8') as f:
        f.write(text)
    if os.path.exists(args.out) and open(args.out, encoding='utf-8').read() == text:
        os.remove(new)
    else:
        os.replace(new, args.out)
    return 0


if __name__ == '__main__':
    sys.exit(main())
