#!/usr/bin/env python3
"""The pelmora package and the Python pages' programs, byte-compiled (a
SyntaxWarning counts as an error), as a Windows Python would compile them
when it imports them.

  compile_python.py --package DIR [--page PAGE.md]...
"""
import argparse
import glob
import os
import re
import sys
import warnings


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--package', required=True)
    parser.add_argument('--page', action='append', default=[])
    args = parser.parse_args()
    sources = []
    for path in sorted(glob.glob(os.path.join(args.package, '*.py'))):
        with open(path, encoding='utf-8') as f:
            sources.append((path, f.read()))
    for page in args.page:
        with open(page, encoding='utf-8') as f:
            blocks = re.findall(r'^```python\n(.*?)^```', f.read(), flags=re.S | re.M)
        if not blocks:
            print(f'{page}: no python block')
            return 1
        sources += [(f'{page}, block {n + 1}', block) for n, block in enumerate(blocks)]
    problems = []
    warnings.simplefilter('error')
    for name, text in sources:
        try:
            compile(text, name, 'exec')
        except (SyntaxError, SyntaxWarning) as e:
            problems.append(f'{name}: {type(e).__name__}: {e}')
    for problem in problems:
        print(problem)
    print(f'compile_python: {len(sources)} sources compiled, {len(problems)} problems')
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main())
