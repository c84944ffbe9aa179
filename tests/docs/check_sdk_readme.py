#!/usr/bin/env python3
"""Checks the README.md that the SDK archive carries, as the archive holds
it: a page of at most 150 lines for someone who holds the archive, with
its parts (the archive's folders, a first program, linking with CMake,
pkg-config and by hand, where the rest of the guide is), each folder of the
archive in its table, every link leading to a file of the archive (and an
anchor to an element of it), and no word about building the SDK from a clone
of its sources or about pages of a site.

  check_sdk_readme.py ARCHIVE.zip
"""
import html.parser
import re
import sys
import zipfile

MAX_LINES = 150
SECTIONS = ('What the archive holds', 'A first program', 'Linking', 'More')
# Each topic the README must lead to, by the file of the guide it names.
GUIDES = {'64-bit programs': 'docs/64-bit.html', 'Node.js': 'docs/nodejs.html',
          'C#': 'docs/csharp.html', 'Python': 'docs/python.html', 'the tool': 'docs/tool.html',
          'the whole guide': 'docs/index.html'}
LINKING = ('find_package(Pelmora', 'pkg-config --cflags --libs pelmora', '-lpelmora', 'pelmora.lib')
# What belongs to the sources, not to the archive, and words of a site's pages.
NOT_FOR_THE_ARCHIVE = re.compile(
    r'\bclone\b|\bgit\b|scripts/|--preset|\bcpack\b|\bbuild/x(86|64)\b|\bsetup\.sh\b|\bmkdocs\b|'
    r'(?<!code )\bpages?\b|this README|\bsessions?\b', re.I)


class Ids(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.ids = set()

    def handle_starttag(self, tag, attrs):
        self.ids.update(value for name, value in attrs if name == 'id' and value)


def slug(heading):
    text = re.sub(r'[`*]', '', heading).strip().lower()
    return re.sub(r'\s+', '-', re.sub(r'[^\w\s-]', '', text))


def main(path):
    problems = []
    with zipfile.ZipFile(path) as archive:
        names = archive.namelist()
        top = names[0].split('/')[0] + '/'
        files = {name[len(top):] for name in names if name.startswith(top)}
        readme = archive.read(top + 'README.md').decode('utf-8')
        html_ids = {}

        def ids_of(name):
            if name not in html_ids:
                parser = Ids()
                parser.feed(archive.read(top + name).decode('utf-8'))
                html_ids[name] = parser.ids
            return html_ids[name]

        lines = readme.rstrip('\n').split('\n')
        if len(lines) > MAX_LINES:
            problems.append(f'{len(lines)} lines, more than {MAX_LINES}')
        prose = re.sub(r'```.*?```', '', readme, flags=re.S)
        headings = [line.lstrip('#').strip() for line in prose.split('\n') if line.startswith('#')]
        for section in SECTIONS:
            if not any(heading == section for heading in headings):
                problems.append(f'no section "{section}"')
        for shown in LINKING:
            if shown not in readme:
                problems.append(f'no "{shown}": linking from CMake, pkg-config and by hand')
        links = re.findall(r'\]\(([^)\s]+)\)', prose)
        for topic, target in GUIDES.items():
            if target not in links and f'`{target}`' not in prose:
                problems.append(f'no way to {topic}: nothing names {target}')
        for link in links:
            target, _, anchor = link.partition('#')
            if re.match(r'^[a-z]+:', link):
                continue
            if not target:
                if anchor not in {slug(heading) for heading in headings}:
                    problems.append(f'({link}): no heading of the README has that anchor')
            elif target not in files:
                problems.append(f'({link}): the archive has no {target}')
            elif anchor and anchor not in ids_of(target):
                problems.append(f'({link}): {target} has no element "{anchor}"')
        folders = {name.split('/')[0] + '/' for name in files if '/' in name.strip('/')}
        table = prose[prose.find('## What the archive holds'):]
        table = table[:table.find('\n## ', 1)]
        listed = {name.split('/')[0] + '/' for name in re.findall(r'^\|\s*`([^`]+/)`', table, re.M)}
        for folder in sorted(folders - listed):
            problems.append(f'the folder {folder} of the archive is not in the table')
        for folder in sorted(listed - folders):
            problems.append(f'the table lists {folder}, which the archive does not hold')
        for n, line in enumerate(prose.split('\n'), 1):
            for match in NOT_FOR_THE_ARCHIVE.finditer(line):
                problems.append(f'"{match.group(0)}" in "{line.strip()}": the archive\'s README '
                                'speaks of what the archive holds, not of the sources or of pages')
    if problems:
        print(f'check_sdk_readme: the README of {path} is not what it should be:')
        for problem in problems:
            print('  ' + problem)
        return 1
    print(f'check_sdk_readme: {len(lines)} lines, its sections, folders and links as they should be')
    return 0


if __name__ == '__main__':
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1]))
