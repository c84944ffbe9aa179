#!/usr/bin/env python3
"""The session runner itself: a page whose output differs from what a
command prints fails, patterns match only what they stand for, and a
session shown to a user that is not under test is refused."""
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import sessions  # noqa: E402


def page(folder, text, name='page.md'):
    path = os.path.join(folder, name)
    with open(path, 'w', encoding='utf-8') as f:
        f.write(textwrap.dedent(text))
    return path


# A CI job and the session it runs, for the job's check.
JOB = '''<!-- job: s -->
```yaml
jobs:
  test:
    steps:
      - uses: actions/checkout@v4
      - name: Install the tools
        run: apt-get install -y make
      - name: Test
        run: |
          # the tests
          {run}
          true
```
'''
SESSION = '<!-- session: s build -->\n```console\n$ make\n$ true\n```\n'


class Extract(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)

    def faults(self, text):
        """The faults extract finds in a page, or None when it takes it."""
        try:
            sessions.extract([page(self.dir, text)], os.path.join(self.dir, 'out'), '1.2.3', self.dir)
        except SystemExit as stop:
            return str(stop)
        return None

    def test_refuses_what_a_user_would_paste_untested(self):
        cases = {
            'a console block before any session': '```console\n$ ls\n```\n',
            'a prompt in a text block': '```text\n$ ls\nfile\n```\n',
            'a prompt in a plain block': '```\n$ ls\n```\n',
            'output before the first command': '<!-- session: s build -->\n```console\nfile\n$ ls\n```\n',
            'a file again that no page shows': '<!-- again: x.c -->\n<!-- session: s build -->\n```console\n$ ls\n```\n',
            'a cmd block in a shell session': '<!-- session: s build -->\n```doscon\n> dir\n```\n',
            'a job whose commands are not its session\'s': JOB.format(run='make test') + SESSION,
            'a job of a session the page lacks': JOB.format(run='make').replace('job: s', 'job: t') + SESSION,
            'a job missing a command': JOB.format(run='true') + SESSION.replace('$ make\n', '$ make\n$ ls\n'),
        }
        for what, text in cases.items():
            with self.subTest(what):
                self.assertIsNotNone(self.faults(text))

    def test_takes_a_job_that_runs_its_session(self):
        # The install step and comments are not compared; the other steps'
        # lines are the session's commands, in order.
        self.assertIsNone(self.faults(JOB.format(run='make') + SESSION))

    def test_takes_commands_without_prompts_and_sessions(self):
        self.assertIsNone(self.faults('```sh\nls -l   # no prompt\n```\n\n<!-- session: s build -->\n'
                                      '```console\n$ echo a\na\n```\n'))


class Run(unittest.TestCase):
    """Extracted sessions run by cram, with the settings of a session
    replaced by a folder of its own."""

    def cram(self, block):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        path = page(folder, '<!-- session: s build -->\n```console\n' + block + '```\n')
        out = os.path.join(folder, 'out')
        sessions.extract([path], out, '1.2.3', folder)
        setup = os.path.join(folder, 'setup.sh')
        with open(setup, 'w') as f:
            f.write('mkdir -p "$TMPDIR/session" && cd "$TMPDIR/session"\n')
        tests = [os.path.join(out, name) for name in os.listdir(out)]
        env = dict(os.environ, PELMORA_DOCS_SETUP=setup, TMPDIR=folder)
        return subprocess.run(['cram3', '--shell=/bin/bash', '-q'] + tests, env=env, cwd=folder,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode

    def test_output_is_compared(self):
        cases = [
            ('the same output', '$ echo a\na\n', 0),
            ('other output', '$ echo a\nb\n', 1),
            ('a line missing', '$ printf "a\\nb\\n"\na\n', 1),
            ('a failure not shown', '$ false\n', 1),
            ('a time where the page has one', '$ date -u +%Y-%m-%dT%H:%M:%S.%3NZ\n2026-12-22T19:10:14.220Z\n', 0),
            ('no time where the page has one', '$ echo never\n2026-12-22T19:10:14.220Z\n', 1),
            ('an ellipsis for a path', '$ echo "Path = Z:\\\\tmp\\\\x\\\\sim"\nPath = Z:\\…\\sim\n', 0),
            ('an ellipsis stands for text, not for the rest', '$ echo "Path = Z:\\\\tmp\\\\x\\\\sim2"\nPath = Z:\\…\\sim\n', 1),
            ('a development build\'s version', '$ echo "pelmora 1.2.3-dev+0123abcd"\npelmora 1.2.3\n', 0),
            ('another version', '$ echo "pelmora 1.2.4"\npelmora 1.2.3\n', 1),
            ('a continued command', '$ echo a \\\n> b\na b\n', 0),
        ]
        for what, block, status in cases:
            with self.subTest(what):
                self.assertEqual(self.cram(block), status)


if __name__ == '__main__':
    unittest.main()
