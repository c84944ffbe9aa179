#!/usr/bin/env python3
"""Checks that every heading of the guide's pages reaches the built site
with its text, by comparing each page's headings in its Markdown source with
the headings of its built page, in order.

Markdown takes a run of "#" at the end of a heading line for a closing
sequence and drops it, so that "## C#" would become a heading "C" with the
anchor "#c". The source's heading is what its writer meant: the text after
the opening hashes, less a closing sequence only where a blank precedes it.

  check_headings.py SITE-FOLDER DOCS-FOLDER
"""
import html.parser
import os
import re
import sys

FENCE = re.compile(r'^\s*(```+|~~~+)')
ATX = re.compile(r'^(#{1,6})[ \t]+(.*?)[ \t]*$')


def plain(text):
    """The text a reader sees of a heading's inline Markdown."""
    text = re.sub(r'`([^`]*)`', r'\1', text)
    text = re.sub(r'!?\[([^\]]*)\]\([^)]*\)', r'\1', text)
    text = re.sub(r'(\*\*|__)(.+?)\1', r'\2', text)
    text = re.sub(r'(?<![\w*])([*_])(?!\s)(.+?)(?<!\s)\1(?![\w*])', r'\2', text)
    return re.sub(r'\s+', ' ', text).strip()


def read(path):
    with open(path, encoding='utf-8') as f:
        return f.read()


def source_headings(path):
    headings = []
    fence = None
    for line in read(path).split('\n'):
        match = FENCE.match(line)
        if fence:
            if match and match.group(1)[0] == fence[0] and len(match.group(1)) >= len(fence):
                fence = None
            continue
        if match:
            fence = match.group(1)
            continue
        match = ATX.match(line)
        if match:
            text = re.sub(r'[ \t]+#+$', '', match.group(2))  # a closing sequence
            headings.append((len(match.group(1)), plain(text)))
    return headings


class Built(html.parser.HTMLParser):
    """The headings inside a page's article, without their permalinks."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.article = 0
        self.heading = None
        self.skip = 0
        self.headings = []

    def handle_starttag(self, tag, attrs):
        if tag == 'article':
            self.article += 1
        elif self.article and re.fullmatch(r'h[1-6]', tag):
            self.heading = [int(tag[1]), '']
        elif self.heading and tag == 'a' and 'headerlink' in (dict(attrs).get('class') or ''):
            self.skip += 1

    def handle_endtag(self, tag):
        if tag == 'article':
            self.article -= 1
        elif self.heading and tag == 'h%d' % self.heading[0]:
            self.headings.append((self.heading[0], re.sub(r'\s+', ' ', self.heading[1]).strip()))
            self.heading = None
        elif self.skip and tag == 'a':
            self.skip -= 1

    def handle_data(self, data):
        if self.heading and not self.skip:
            self.heading[1] += data


def main(site, docs):
    problems = []
    pages = 0
    for folder, _, files in os.walk(docs):
        for name in sorted(files):
            if not name.endswith('.md'):
                continue
            source = os.path.join(folder, name)
            rel = os.path.relpath(source, docs)
            built_path = os.path.join(site, rel[:-3] + '.html')
            if not os.path.exists(built_path):
                problems.append(f'{rel}: no built page {os.path.relpath(built_path, site)}')
                continue
            built = Built()
            built.feed(read(built_path))
            pages += 1
            wanted = source_headings(source)
            for n in range(max(len(wanted), len(built.headings))):
                want = wanted[n] if n < len(wanted) else None
                got = built.headings[n] if n < len(built.headings) else None
                if want != got:
                    problems.append(f'{rel}: heading {n + 1} is {want} in the source but {got} in the site')
                    break
    if problems:
        print(f'check_headings: {len(problems)} pages whose headings the site does not show as written:')
        for problem in problems:
            print('  ' + problem)
        return 1
    print(f'check_headings: {pages} pages, every heading shown as written')
    return 0


if __name__ == '__main__':
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    sys.exit(main(os.path.normpath(sys.argv[1]), os.path.normpath(sys.argv[2])))
