#!/usr/bin/env python3
"""The heading check on a small site built with MkDocs: a heading that
Markdown shortens ("## C#", whose "#" it takes for a closing sequence) is
found, and headings that render as written pass, with their inline code,
links and emphasis, and with what a code block holds left alone."""
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import check_headings  # noqa: E402

FINE = '''\
# A page

## `pelmora serve` and [a link](other.md)

```ini
# a comment in a code block, not a heading
```

### C# (.NET), **bold** and *emphasis*

## Closed heading ##
'''


class Headings(unittest.TestCase):
    def site(self, pages):
        top = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, top)
        docs = os.path.join(top, 'docs')
        os.makedirs(docs)
        for name, text in pages.items():
            with open(os.path.join(docs, name), 'w', encoding='utf-8') as f:
                f.write(textwrap.dedent(text))
        with open(os.path.join(top, 'mkdocs.yml'), 'w', encoding='utf-8') as f:
            f.write('site_name: t\nuse_directory_urls: false\ntheme:\n  name: material\n')
        subprocess.run(['mkdocs', 'build', '--quiet', '--config-file', os.path.join(top, 'mkdocs.yml'),
                        '--site-dir', os.path.join(top, 'site')], check=True)
        return os.path.join(top, 'site'), docs

    def test_headings_as_written_pass_and_a_shortened_one_fails(self):
        site, docs = self.site({'index.md': FINE, 'other.md': '# Other\n'})
        self.assertEqual(check_headings.main(site, docs), 0)
        cases = {
            'a trailing # taken for a closing sequence': '# Languages\n\n## C#\n',
            'a heading with a trailing # in a longer text': '# F#\n',
        }
        for what, text in cases.items():
            with self.subTest(what):
                site, docs = self.site({'index.md': text})
                self.assertEqual(check_headings.main(site, docs), 1)


if __name__ == '__main__':
    unittest.main()
