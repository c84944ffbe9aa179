#!/usr/bin/env python3
"""Checks a site that MkDocs built: every link and resource inside it
leads to a file of the site, every anchor to an element of that page, and
nothing is loaded from elsewhere (no web font, script or style sheet), so
that the site reads the same from disk. MkDocs' strict mode checks links to
pages, not anchors.

  check_site.py SITE-FOLDER [MARKDOWN...]

Each MARKDOWN file outside the site (the repository's README) has its links
checked too: to files of the repository, and into the guide's pages
(docs/PAGE.md#anchor) with their anchors as the site has them.
"""
import html.parser
import os
import re
import sys
import urllib.parse


class Page(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.ids = set()
        self.refs = []  # (tag, attribute, value, line)

    def handle_starttag(self, tag, attrs):
        for name, value in attrs:
            if name in ('id', 'name') and value and (name == 'id' or tag == 'a'):
                self.ids.add(value)
            if name in ('href', 'src') and value is not None:
                self.refs.append((tag, name, value, self.getpos()[0]))


def check_markdown(path, site, pages):
    """The problems of the links of a Markdown file outside the site."""
    problems = []
    top = os.path.dirname(os.path.abspath(path))
    text = open(path, encoding='utf-8').read()
    text = re.sub(r'```.*?```', '', text, flags=re.S)
    for target in re.findall(r'\]\(([^)\s]+)\)', text):
        url = urllib.parse.urlsplit(target)
        if url.scheme:
            continue
        where = f'{path}: ({target})'
        file = os.path.normpath(os.path.join(top, url.path)) if url.path else os.path.abspath(path)
        if not os.path.exists(file):
            problems.append(f'{where}: no such file')
            continue
        if url.fragment:
            docs = os.path.join(top, 'docs')
            if not file.startswith(docs + os.sep) or not file.endswith('.md'):
                problems.append(f'{where}: an anchor outside the guide, which nothing checks')
                continue
            page = os.path.normpath(os.path.join(site, os.path.relpath(file, docs)[:-3] + '.html'))
            if page not in pages or url.fragment not in pages[page].ids:
                problems.append(f'{where}: no anchor "{url.fragment}" in the site\'s {os.path.relpath(page, site)}')
    return problems


def main(site, markdown):
    pages = {}
    for folder, _, files in os.walk(site):
        for name in files:
            # 404.html is for a web server, which serves it for any path:
            # its links start at the server's root.
            if name.endswith('.html') and os.path.join(folder, name) != os.path.join(site, '404.html'):
                path = os.path.join(folder, name)
                page = Page()
                page.feed(open(path, encoding='utf-8').read())
                pages[os.path.normpath(path)] = page
    problems = []
    links = 0
    for path, page in sorted(pages.items()):
        shown = os.path.relpath(path, site)
        for tag, attribute, value, line in page.refs:
            where = f'{shown}:{line}: <{tag} {attribute}="{value}">'
            url = urllib.parse.urlsplit(value)
            if url.scheme in ('http', 'https') or value.startswith('//'):
                if tag != 'a':
                    problems.append(f'{where} loads from elsewhere')
                continue
            if url.scheme in ('mailto', 'data', 'javascript'):
                continue
            if url.scheme:
                problems.append(f'{where}: an unexpected scheme')
                continue
            links += 1
            target = path
            if url.path:
                if url.path.startswith('/'):
                    problems.append(f'{where}: an absolute path, which does not read from disk')
                    continue
                target = os.path.normpath(os.path.join(os.path.dirname(path),
                                                       urllib.parse.unquote(url.path)))
                if url.path.endswith('/') or os.path.isdir(target):
                    problems.append(f'{where}: a folder, which does not read from disk')
                    continue
                if not os.path.isfile(target):
                    problems.append(f'{where}: no such file')
                    continue
            if url.fragment and target.endswith('.html'):
                fragment = urllib.parse.unquote(url.fragment)
                if target not in pages or fragment not in pages[target].ids:
                    problems.append(f'{where}: no anchor "{fragment}" in {os.path.relpath(target, site)}')
    for path in markdown:
        problems += check_markdown(path, site, pages)
    if problems:
        print('check_site: %d faults in %s:' % (len(problems), site))
        for problem in problems:
            print('  ' + problem)
        return 1
    print(f'check_site: {len(pages)} pages, {links} links and resources inside the site, all found'
          + (f'; the links of {", ".join(markdown)} too' if markdown else ''))
    return 0


if __name__ == '__main__':
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    sys.exit(main(os.path.normpath(sys.argv[1]), sys.argv[2:]))
