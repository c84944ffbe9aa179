#!/usr/bin/env python3
"""Runs the console sessions of the documentation and compares their output
with what the pages show.

A page marks a session with an HTML comment before its first block:

    <!-- session: NAME KIND -->

KIND says where it runs: "sdk" (a folder holding a freshly unpacked SDK,
32-bit Wine), "sdk-x64" (the same in a 64-bit Wine prefix), "cmd" (the
unpacked SDK's own folder, each "> " line run by Wine's cmd /c) or "build"
(the top of the source tree, with its build trees). Every "console" and
"doscon" block after it belongs to that session until the next marker; a
block of either kind with no session before it on its page is an error, and
so is a "$ " prompt in a block of another kind, so that no session shown to a
user goes untested.

    <!-- file: NAME -->

before a code block writes that block into the session's current folder
just before the session's next console block runs (a program, an example);
"<!-- again: NAME -->" before a console block writes a file of that name
that a page shows again, for another session.

    <!-- job: NAME -->

before a YAML block of a CI job (GitHub Actions' form) says that the job
runs the session NAME of the same page: the lines of its steps' "run"
scripts must be that session's commands, in order. Steps whose name begins
with "Install" set up the machine, which the sessions' machine already is,
and are not compared.

In a console block, "$ " starts a command and "> " continues it; every other
line is output the command must print. In expected output "…" stands for any
text (a path, a user's name), and times (2026-12-22T19:10:14.220+00:00) and
the version's "-dev+<commit>" suffix may differ: X.Y.Z, and X.Y.Z-dev+ with
a commit of 12 digits as a development build shows it, stand for the version
as the build calls itself. Each session becomes a cram
test; cram runs them one after another, each in a setting of its own.

  sessions.py extract --out DIR PAGE...      writes DIR/<page>-<name>.t
  sessions.py run --kinds sdk,build ... PAGE...  extracts and runs them (see --help)
"""
import argparse
import glob
import os
import re
import shutil
import subprocess
import sys
import zipfile

SESSION = re.compile(r'^<!--\s*session:\s*([a-z0-9-]+)\s+(sdk|sdk-x64|cmd|build)\s*-->\s*$')
FILE = re.compile(r'^<!--\s*(file|again):\s*(\S+)\s*-->\s*$')
JOB = re.compile(r'^<!--\s*job:\s*([a-z0-9-]+)\s*-->\s*$')
FENCE = re.compile(r'^(\s*)(```+|~~~+)\s*([A-Za-z0-9_+-]*)')
SESSION_LANGS = ('console', 'doscon')
TIME = re.compile(r'\d{4}-\d\d-\d\d[T ]\d\d:\d\d:\d\d(?:\.\d+)?(?:Z|[+-]\d\d:\d\d)?')


def blocks(path):
    """Yields (line number, language, lines, the markers before it) for each
    fenced block of a Markdown file."""
    markers = []
    with open(path, encoding='utf-8') as f:
        lines = f.read().split('\n')
    i = 0
    while i < len(lines):
        line = lines[i]
        match = FENCE.match(line)
        if match:
            indent, fence, lang = match.groups()
            body = []
            fence_line = i + 1
            i += 1
            while i < len(lines) and not lines[i].strip().startswith(fence):
                body.append(lines[i][len(indent):] if lines[i].startswith(indent) else lines[i])
                i += 1
            yield fence_line, lang, body, markers
            markers = []
        elif SESSION.match(line) or FILE.match(line) or JOB.match(line):
            markers.append(line.strip())
        i += 1


def expected_line(text, version, cr=False):
    """One line of expected output in cram's form; with cr, the line may end
    in the CR of a Windows program's line end, which a terminal does not show."""
    raw = text.encode('utf-8')
    pattern = None
    pieces = re.split(r'(…|' + TIME.pattern + '|' + re.escape(version) + r'(?:-dev\+[0-9a-f]{12})?(?![-+.\d]))',
                      text)
    if len(pieces) > 1 or cr:
        out = []
        for n, piece in enumerate(pieces):
            if n % 2 == 0:
                out.append(re.escape(piece))
            elif piece == '…':
                out.append('.*')
            elif piece.startswith(version):
                out.append(re.escape(version) + r'(?:-dev(?:\+[0-9a-f]+)?)?')
            else:
                out.append(r'\d{4}-\d\d-\d\d[T ]\d\d:\d\d:\d\d(?:\.\d+)?(?:Z|[+-]\d\d:\d\d)?')
        pattern = ''.join(out) + (r'\r?' if cr else '')
    if pattern is not None:
        pattern = pattern.encode('utf-8')
        pattern = re.sub(rb'[\x80-\xff]', lambda m: b'\\x%02x' % m.group(0)[0], pattern)
        return b'  ' + pattern + b' (re)'
    if re.search(rb'[\x00-\x08\x0b-\x1f\x7f-\xff]', raw) or raw.endswith(b' '):
        escaped = raw.replace(b'\\', b'\\\\')
        escaped = re.sub(rb'[\x00-\x08\x0b-\x1f\x7f-\xff]', lambda m: b'\\x%02x' % m.group(0)[0], escaped)
        return b'  ' + escaped + b' (esc)'
    return b'  ' + raw


def job_commands(body):
    """The command lines of a CI job's steps, but those that install."""
    import yaml
    commands = []
    for job in (yaml.safe_load('\n'.join(body)) or {}).get('jobs', {}).values():
        for step in job.get('steps', []):
            if 'run' in step and not str(step.get('name', '')).startswith('Install'):
                commands += [line.strip() for line in step['run'].split('\n')
                             if line.strip() and not line.strip().startswith('#')]
    return commands


def extract(pages, out, version, top):
    sessions = {}  # (page, name) -> [kind, cram lines]
    commands = {}  # (page, name) -> the session's commands
    jobs = []  # (page, line, session name, the job's commands)
    problems = []
    files = {}  # the files the pages show, by name, for "again"
    for page in pages:
        for start, _, body, markers in blocks(page):
            for marker in markers:
                match = FILE.match(marker)
                if match and match.group(1) == 'file':
                    if files.get(match.group(2), body) != body:
                        problems.append(f'{page}:{start}: another file {match.group(2)} than an earlier page shows')
                    files[match.group(2)] = body
    for page in pages:
        rel = os.path.relpath(page, top)
        current = None
        pending = []
        for start, lang, body, markers in blocks(page):
            for marker in markers:
                match = JOB.match(marker)
                if match:
                    try:
                        jobs.append((rel, start, match.group(1), job_commands(body)))
                    except Exception as error:  # a job that is not YAML of that form
                        problems.append(f'{rel}:{start}: the job does not read: {error}')
                match = SESSION.match(marker)
                if match:
                    name, kind = match.groups()
                    key = (rel, name)
                    if key in sessions:
                        problems.append(f'{rel}:{start}: session {name} is declared twice')
                    sessions[key] = [kind, [b'Session "%s" of %s (%s).' % (name.encode(), rel.encode(), kind.encode()),
                                            b'', b'  $ . "$PELMORA_DOCS_SETUP" %s' % kind.encode(), b'']]
                    current = key
                match = FILE.match(marker)
                if match and match.group(1) == 'file':
                    pending.append((match.group(2), body))
                elif match:
                    if match.group(2) not in files:
                        problems.append(f'{rel}:{start}: no page shows a file {match.group(2)}')
                    pending.append((match.group(2), files.get(match.group(2), [])))
            if lang not in SESSION_LANGS:
                if any(line.startswith('$ ') for line in body):
                    problems.append(f'{rel}:{start}: a "$ " prompt in a "{lang or "plain"}" block: '
                                    'a session a user would paste is a console block under test')
                continue
            if current is None:
                problems.append(f'{rel}:{start}: a {lang} block with no session before it')
                continue
            kind, cram = sessions[current]
            for name, content in pending:
                cram.append(b'  $ cat > %s <<\'PELMORA_EOF\'' % name.encode())
                cram.extend(b'  > ' + line.encode('utf-8') for line in content)
                cram.append(b'  > PELMORA_EOF')
            pending = []
            cram.append(b'%s, line %d:' % (rel.encode(), start))
            cram.append(b'')
            if lang == 'doscon':
                if kind != 'cmd':
                    problems.append(f'{rel}:{start}: a doscon block in a session of kind {kind}')
                for line in body:
                    if line.startswith('> '):
                        # As a batch file beside the SDK's folder: Wine's
                        # cmd /c would take the quotes of a command line
                        # made from its arguments as \", which cmd does not.
                        command = line[2:].replace("'", "'\\''")
                        cram.append(b"  $ printf '@echo off\\r\\n%%s\\r\\n' '%s' > ../command.cmd"
                                    b" && wine cmd /c '..\\command.cmd'" % command.encode('utf-8'))
                    elif line.strip() or cram[-1] != b'':
                        cram.append(expected_line(line, version))
            else:
                if kind == 'cmd':
                    problems.append(f'{rel}:{start}: a console block in a cmd session')
                seen_command = False
                for line in body:
                    if line.startswith('$ '):
                        cram.append(b'  $ ' + line[2:].encode('utf-8'))
                        commands.setdefault(current, []).append(line[2:].strip())
                        seen_command = True
                    elif line.startswith('> ') and seen_command:
                        cram.append(b'  > ' + line[2:].encode('utf-8'))
                    elif not seen_command:
                        problems.append(f'{rel}:{start}: output before the first command')
                    else:
                        cram.append(expected_line(line, version, kind == 'build'))
            while cram[-1] == b'  ':
                cram.pop()  # a blank line the block ends with is layout
            cram.append(b'')
        if pending:
            problems.append(f'{rel}: a file marker with no console block after it')
    for rel, start, name, job in jobs:
        shown = commands.get((rel, name))
        if shown is None:
            problems.append(f'{rel}:{start}: the job runs the session {name}, which the page does not hold')
        elif job != shown:
            problems.append(f'{rel}:{start}: the job\'s commands are not those of the session {name}: '
                            f'the job runs {job}, the session {shown}')
    if problems:
        sys.exit('sessions: ' + '\n  '.join(['the pages have faults:'] + problems))
    os.makedirs(out, exist_ok=True)
    for old in glob.glob(os.path.join(out, '*.t')):
        os.remove(old)
    for (rel, name), (kind, cram) in sessions.items():
        stem = re.sub(r'[^A-Za-z0-9]+', '-', os.path.splitext(rel)[0]).strip('-')
        with open(os.path.join(out, f'{kind}--{stem}--{name}.t'), 'wb') as f:
            f.write(b'\n'.join(cram) + b'\n')
    return sessions


SETUP = r'''# Written by tests/docs/sessions.py: the setting a session of the
# documentation starts in, sourced as ". SETUP KIND" at its top.
export PATH="@WORK@/bin:$PATH"
# Wine keeps its server's socket in the temporary folder: the sessions use
# the one the servers were started with, not the one cram gives each test,
# or every Wine program would start a server of its own.
@TEMPORARY@
export PELMORA_DOCS_WINE_RUN
case "$1" in
  sdk-x64) PELMORA_DOCS_WINE_RUN='@WINE_X64@/wine-run.sh'; NODE='@NODE_X64@' ;;
  *) PELMORA_DOCS_WINE_RUN='@WINE@/wine-run.sh'; NODE='@NODE@' ;;
esac
# npm from its cache where it can: the packages the set-up installed.
export npm_config_prefer_offline=true npm_config_update_notifier=false npm_config_fund=false npm_config_audit=false
session=$(mktemp -d "@WORK@/session.XXXXXX")
case "$1" in
  build) cd '@SOURCE@' ;;
  *) cd "$session" && unzip -q '@ZIP@' && SDK=$(realpath pelmora-*-windows) ;;
esac
[ "$1" = cmd ] && cd "$SDK"
pelmora() { wine "$SDK/bin/pelmora.exe" "$@"; }
# Each session starts on a machine where the simulator was never used and
# no run-time is registered (a session may register a stand-in of its own).
if [ "$1" != build ]; then
  wine "$SDK/bin/pelmora.exe" sim unregister >/dev/null 2>&1
  wine reg delete 'HKLM\Software\Brenmark' /reg:32 /f >/dev/null 2>&1
  rm -rf "$(dirname "$PELMORA_DOCS_WINE_RUN")"/wineprefix/drive_c/users/*/AppData/Local/Pelmora
fi
'''

WINE = r'''#!/bin/bash
# Wine as the documentation's sessions run it: in the prefix the session's
# setting names, with the program's output in files (Windows programs under
# Wine may not write to a pipe) and without the CR of Windows line ends.
# A session that sends both outputs to files itself gets them as a user
# does, CR and all, as they are written, and the program as the process
# it started (a server to stop with kill -INT).
# The real wine for wine-run.sh: this folder out of the way.
PATH=$(printf %s "$PATH" | tr : '\n' | grep -vx "$(dirname "$(realpath "$0")")" | paste -sd:)
if [ -f /dev/stdout ] && { [ -f /dev/stderr ] || [ "$(realpath /dev/stderr)" = /dev/null ]; }; then
  exec "$PELMORA_DOCS_WINE_RUN" "$@"
fi
out=$(mktemp) err=$(mktemp)
"$PELMORA_DOCS_WINE_RUN" "$@" >"$out" 2>"$err"
status=$?
tr -d '\r' <"$out"
tr -d '\r' <"$err" >&2
rm -f "$out" "$err"
exit $status
'''


def run(args):
    work = os.path.abspath(args.work)
    shutil.rmtree(work, ignore_errors=True)
    extract(args.pages, os.path.join(work, 'sessions'), args.version, args.source)
    tests = sorted(t for t in glob.glob(os.path.join(work, 'sessions', '*.t'))
                   if os.path.basename(t).split('--')[0] in args.kinds.split(','))
    if not tests:
        sys.exit(f'sessions: no session of kinds {args.kinds} in the pages')
    os.makedirs(os.path.join(work, 'bin'))
    zips = glob.glob(os.path.join(os.path.abspath(args.zip_dir), 'pelmora-*-windows.zip'))
    if len(zips) != 1:
        sys.exit(f'sessions: expected one SDK archive in {args.zip_dir}, found {zips}')
    args.wine = os.path.abspath(args.wine)
    args.wine_x64 = args.wine_x64 and os.path.abspath(args.wine_x64)
    values = {'@WORK@': work, '@WINE@': args.wine, '@WINE_X64@': args.wine_x64 or '',
              '@NODE@': args.node or '', '@NODE_X64@': args.node_x64 or '', '@SOURCE@': args.source,
              '@ZIP@': zips[0]}
    values['@TEMPORARY@'] = '\n'.join(
        f"export {name}='{os.environ[name]}'" if name in os.environ else f'unset {name}'
        for name in ('TMPDIR', 'TEMP', 'TMP'))
    setup = SETUP
    for key, value in values.items():
        setup = setup.replace(key, value)
    with open(os.path.join(work, 'setup.sh'), 'w') as f:
        f.write(setup)
    scripts = [('wine', WINE)]
    if args.npm:
        # npm 10 or later, which knows --os and --cpu, by its full path.
        words = args.npm.split()
        words[0] = shutil.which(words[0]) or words[0]
        scripts.append(('npm', '#!/bin/sh\nexec ' + ' '.join(words) + ' "$@"\n'))
    for name, text in scripts:
        path = os.path.join(work, 'bin', name)
        with open(path, 'w') as f:
            f.write(text)
        os.chmod(path, 0o755)
    env = dict(os.environ, PELMORA_DOCS_SETUP=os.path.join(work, 'setup.sh'))
    prefixes = [args.wine] + ([args.wine_x64] if args.wine_x64 else [])
    for prefix in prefixes:
        subprocess.run([os.path.join(prefix, 'wine-prefix.sh'), 'start'], check=True)
    print(f'sessions: {len(tests)} sessions: ' + ', '.join(os.path.basename(t) for t in tests), flush=True)
    try:
        result = subprocess.run(['cram3', '--shell=/bin/bash', '--verbose'] + tests, env=env, cwd=work)
    finally:
        for prefix in prefixes:
            subprocess.run([os.path.join(prefix, 'wine-prefix.sh'), 'stop'])
    return result.returncode


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    sub = parser.add_subparsers(dest='command', required=True)
    p = sub.add_parser('extract')
    p.add_argument('--out', required=True)
    p.add_argument('--version', required=True, help='X.Y.Z, as the pages show it')
    p.add_argument('--top', required=True, help='the source tree, for the pages\' names')
    p.add_argument('pages', nargs='+')
    p = sub.add_parser('run')
    p.add_argument('--kinds', required=True, help='comma-separated kinds to run')
    p.add_argument('--work', required=True, help='scratch folder, emptied first')
    p.add_argument('--source', required=True)
    p.add_argument('--zip-dir', required=True, help='the folder holding the SDK archive')
    p.add_argument('--wine', required=True,
                   help='the folder of the 32-bit prefix: wine-prefix.sh, wine-run.sh, wineprefix/')
    p.add_argument('--wine-x64', help='the same for the 64-bit prefix')
    p.add_argument('--node', help='node.exe of 32-bit Node.js for Windows')
    p.add_argument('--node-x64', help='node.exe of 64-bit Node.js for Windows')
    p.add_argument('--npm', help='the command that runs npm 10')
    p.add_argument('--version', required=True, help='X.Y.Z, as the pages show it')
    p.add_argument('pages', nargs='+')
    args = parser.parse_args()
    if args.command == 'extract':
        found = extract(args.pages, args.out, args.version, args.top)
        print(f'sessions: {len(found)} sessions extracted into {args.out}')
        return 0
    return run(args)


if __name__ == '__main__':
    sys.exit(main())
