#!/usr/bin/env python3
"""Builds the wheel of the pelmora package with both libraries: stages the
package's sources and binaries, builds it with `python -m build` (setuptools,
no network: --no-isolation), and tags it for 32-bit and 64-bit Windows, the
systems whose DLLs it carries (wheel unpack, new tags, wheel pack).

  build_wheel.py --version PEP440 --name WHEEL-FILE-NAME --out DIR --stage DIR
                 --license FILE ARCH=FILE...
"""
import argparse
import glob
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TAGS = ['py3-none-win32', 'py3-none-win_amd64']


def run(*command, cwd=None):
    result = subprocess.run(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True)
    if result.returncode != 0:
        sys.exit(f'build_wheel: {" ".join(command)} failed ({result.returncode}):\n{result.stdout}')


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--version', required=True)
    parser.add_argument('--name', required=True, help='the file name the wheel must get')
    parser.add_argument('--out', required=True)
    parser.add_argument('--stage', required=True)
    parser.add_argument('--license', required=True)
    parser.add_argument('binaries', nargs='+', help='ARCH=FILE: FILE goes into pelmora/bin/ARCH/')
    args = parser.parse_args()

    stage = os.path.abspath(args.stage)
    shutil.rmtree(stage, ignore_errors=True)
    project = os.path.join(stage, 'project')
    package = os.path.join(project, 'pelmora')
    os.makedirs(package)
    for source in sorted(glob.glob(os.path.join(HERE, 'pelmora', '*.py'))):
        shutil.copy(source, package)
    for binary in args.binaries:
        arch, _, path = binary.partition('=')
        os.makedirs(os.path.join(package, 'bin', arch), exist_ok=True)
        shutil.copy(path, os.path.join(package, 'bin', arch))
    with open(os.path.join(HERE, 'pyproject.toml.in')) as f:
        manifest = f.read().replace('@PYTHON_VERSION@', args.version)
    with open(os.path.join(project, 'pyproject.toml'), 'w') as f:
        f.write(manifest)
    shutil.copy(os.path.join(HERE, 'README.md'), project)
    shutil.copy(args.license, os.path.join(project, 'LICENSE'))

    built = os.path.join(stage, 'built')
    # Reproducible: the files' times in the archive come from here.
    os.environ.setdefault('SOURCE_DATE_EPOCH', '315532800')
    run(sys.executable, '-m', 'build', '--wheel', '--no-isolation', '--outdir', built,
        project)
    wheels = glob.glob(os.path.join(built, '*.whl'))
    if len(wheels) != 1:
        sys.exit(f'build_wheel: expected one wheel in {built}, found {wheels}')

    unpacked = os.path.join(stage, 'unpacked')
    run(sys.executable, '-m', 'wheel', 'unpack', '--dest', unpacked, wheels[0])
    (root,) = glob.glob(os.path.join(unpacked, '*'))
    (wheel_file,) = glob.glob(os.path.join(root, '*.dist-info', 'WHEEL'))
    with open(wheel_file) as f:
        lines = [line for line in f.read().splitlines() if not line.startswith('Tag: ')]
    # Platform files: the platform's library folder, not the pure one.
    lines = ['Root-Is-Purelib: false' if line.startswith('Root-Is-Purelib:') else line
             for line in lines if line]
    lines += [f'Tag: {tag}' for tag in TAGS]
    with open(wheel_file, 'w') as f:
        f.write('\n'.join(lines) + '\n')
    os.makedirs(args.out, exist_ok=True)
    target = os.path.join(args.out, args.name)
    # The wheels of earlier versions go: the folder holds this build's only.
    for old in glob.glob(os.path.join(args.out, 'pelmora-*.whl')):
        os.remove(old)
    run(sys.executable, '-m', 'wheel', 'pack', '--dest-dir', args.out, root)
    if not os.path.isfile(target):
        made = os.listdir(args.out)
        sys.exit(f'build_wheel: wheel pack made {made}, not {args.name}')
    print(f'build_wheel: {target}, {os.path.getsize(target)} bytes')
    return 0


if __name__ == '__main__':
    sys.exit(main())
