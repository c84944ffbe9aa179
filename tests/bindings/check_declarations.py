#!/usr/bin/env python3
"""The bindings' declarations against pelmora.h: its prototypes (names,
parameter types, return type, calling convention) and its status codes,
compared with the C# DllImport declarations and the Python package's
argtypes and restype, as the package sets them on its ctypes.WinDLL when it
is imported (here on a stand-in WinDLL that records them).

  check_declarations.py --header pelmora.h --csharp Pelmora.cs --python DIR
                        [--cpp pelmora.hpp]

DIR holds the `pelmora` package. Prints each problem and exits with 1 if
there is any.
"""
import argparse
import ctypes
import importlib
import os
import re
import sys
import tempfile

# ---- pelmora.h --------------------------------------------------------------

PROTOTYPE = re.compile(r'PELMORA_API\s+(?P<ret>[^;()]*?)\s*(?P<call>PELMORA_CALL\s*)?\b(?P<name>Pelmora_\w+)\s*'
                       r'\((?P<params>[^)]*)\)\s*;')
STATUS = re.compile(r'\b(Status\w+)\s*=\s*(-?\d+)')


def c_type(text):
    """A C declaration's type without its name, spaced as 'const char *'."""
    text = ' '.join(text.replace('*', ' * ').split())
    words = text.split(' ')
    if words and words[-1] != '*' and len(words) > 1 and words[-1] not in ('int', 'short', 'char', 'float', 'double'):
        words = words[:-1]  # the parameter's name
    return ' '.join(words).replace(' *', ' *')


def parse_header(text):
    """{name: (return type, [parameter types], convention)} and {status: value}."""
    text = re.sub(r'/\*.*?\*/', ' ', text, flags=re.S)
    stdcall = re.search(r'#\s*define\s+PELMORA_CALL\s+__stdcall\b', text) is not None
    functions = {}
    for match in PROTOTYPE.finditer(text):
        params = match.group('params').strip()
        types = [] if params in ('', 'void') else [c_type(p) for p in params.split(',')]
        convention = 'stdcall' if match.group('call') and stdcall else 'cdecl'
        functions[match.group('name')] = (c_type(match.group('ret')), types, convention)
    enum = re.search(r'enum\s+PelmoraStatus\s*\{(.*?)\}', text, flags=re.S)
    statuses = {name: int(value) for name, value in STATUS.findall(enum.group(1))} if enum else {}
    return functions, statuses


def status_words(name):
    """StatusOffsetInvalid -> ['offset', 'invalid']."""
    return [w.lower() for w in re.findall(r'[A-Z][a-z0-9]*', name[len('Status'):])]


# ---- C# ---------------------------------------------------------------------

CS_VALUE = {'int': {'int'}, 'short': {'short'}, 'unsigned int': {'uint'}, 'char': {'sbyte', 'byte'},
            'float': {'float'}, 'double': {'double'}}
CS_IMPORT = re.compile(r'\[DllImport\((?P<attrs>[^\]]*)\)\]\s*public\s+static\s+extern\s+(?P<ret>\w+)\s+'
                       r'(?P<name>\w+)\s*\((?P<params>[^)]*)\)\s*;', re.S)


def expected_cs(ctype, is_return=False):
    """The C# spellings that pass a C type at its width."""
    if ctype in CS_VALUE:
        return CS_VALUE[ctype]
    if ctype == 'const char *':
        return {'ansi string'}
    if ctype == 'char *' and is_return:
        return {'IntPtr'}  # static text: a string would be freed by the marshaller
    if ctype.endswith(' *') and ctype[:-2] in CS_VALUE:
        return {f'{mode} {t}' for mode in ('out', 'ref') for t in CS_VALUE[ctype[:-2]]}
    return set()


def parse_csharp(text):
    """{entry point: (return, [parameters], convention, charset)}."""
    text = re.sub(r'//[^\n]*', '', text)
    declarations = {}
    for match in CS_IMPORT.finditer(text):
        attrs = match.group('attrs')
        entry = re.search(r'EntryPoint\s*=\s*"(\w+)"', attrs)
        name = entry.group(1) if entry else match.group('name')
        convention = re.search(r'CallingConvention\s*=\s*CallingConvention\.(\w+)', attrs)
        convention = {'StdCall': 'stdcall', 'Winapi': 'stdcall', 'Cdecl': 'cdecl',
                      'ThisCall': 'thiscall', 'FastCall': 'fastcall'}.get(
                          convention.group(1) if convention else 'Winapi', 'unknown')
        charset = re.search(r'CharSet\s*=\s*CharSet\.(\w+)', attrs)
        charset = charset.group(1) if charset else 'Ansi'  # DllImport's default
        params = []
        for param in filter(None, (p.strip() for p in match.group('params').split(','))):
            marshal = re.search(r'UnmanagedType\.(\w+)', param)
            param = re.sub(r'\[[^\]]*\]', '', param).split()
            words = param[:-1]  # the name goes
            if words and words[-1] == 'string':
                kind = marshal.group(1) if marshal else {'Ansi': 'LPStr'}.get(charset, 'LPWStr')
                words = ['ansi string'] if kind == 'LPStr' else [f'{kind} string']
            params.append(' '.join(words))
        declarations[name] = (match.group('ret'), params, convention, charset)
    return declarations


def check_csharp(functions, statuses, path):
    with open(path, encoding='utf-8') as f:
        text = f.read()
    declared = parse_csharp(text)
    problems = []
    for name, (ret, params, convention) in functions.items():
        if name not in declared:
            problems.append(f'C#: {name} is not declared')
            continue
        cs_ret, cs_params, cs_convention, _ = declared[name]
        if cs_convention != convention:
            problems.append(f'C#: {name} is {cs_convention}, pelmora.h declares it {convention}')
        if cs_ret not in expected_cs(ret, is_return=True):
            problems.append(f'C#: {name} returns {cs_ret}, not the {ret} of pelmora.h')
        if len(cs_params) != len(params):
            problems.append(f'C#: {name} takes {len(cs_params)} parameters, pelmora.h {len(params)}')
            continue
        for n, (cs, c) in enumerate(zip(cs_params, params), 1):
            if cs not in expected_cs(c):
                problems.append(f'C#: {name} parameter {n} is {cs}, not the {c} of pelmora.h '
                                f'(expected {" or ".join(sorted(expected_cs(c)))})')
    for name in declared:
        if name not in functions:
            problems.append(f'C#: {name} is no function of pelmora.h')
    enum = re.search(r'public\s+enum\s+Status\s*\{(.*?)\}', text, flags=re.S)
    members = dict((n, int(v)) for n, v in re.findall(r'(\w+)\s*=\s*(-?\d+)', enum.group(1))) if enum else {}
    for status, value in statuses.items():
        member = status[len('Status'):]
        if members.get(member) != value:
            problems.append(f'C#: Status.{member} is {members.get(member)}, pelmora.h has {status} = {value}')
    return problems


# ---- Python -----------------------------------------------------------------

PY_VALUE = {'int': [ctypes.c_int], 'short': [ctypes.c_short], 'unsigned int': [ctypes.c_uint],
            'char': [ctypes.c_byte, ctypes.c_char], 'float': [ctypes.c_float],
            'double': [ctypes.c_double]}


def expected_py(ctype, is_return=False):
    if ctype in PY_VALUE:
        return PY_VALUE[ctype]
    if ctype == 'const char *' or (ctype == 'char *' and is_return):
        return [ctypes.c_char_p]  # bytes; the static text of a return is copied, never freed
    if ctype.endswith(' *') and ctype[:-2] in PY_VALUE:
        return [ctypes.POINTER(t) for t in PY_VALUE[ctype[:-2]]]
    return []


def type_name(t):
    return getattr(t, '__name__', repr(t))


class _Function:
    pass


class _Library:
    """Stands in for a loaded DLL: records what the package sets on each
    function, and the loader's calling convention."""
    made = []

    def __init__(self, convention, path, *args, **kwargs):
        self._convention = convention
        self._path = path
        self._functions = {}
        _Library.made.append(self)

    def __getattr__(self, name):
        if name.startswith('_'):
            raise AttributeError(name)
        return self._functions.setdefault(name, _Function())


def import_package(folder):
    """Imports the package in folder with a recording WinDLL and CDLL, and
    returns the libraries it made."""
    saved = {name: getattr(ctypes, name, None) for name in ('WinDLL', 'CDLL', 'OleDLL')}
    ctypes.WinDLL = lambda *a, **k: _Library('stdcall', *a, **k)
    ctypes.CDLL = lambda *a, **k: _Library('cdecl', *a, **k)
    ctypes.OleDLL = lambda *a, **k: _Library('stdcall-hresult', *a, **k)
    _Library.made = []
    with tempfile.NamedTemporaryFile(suffix='.dll') as dll:
        old_variable = os.environ.get('PELMORA_DLL')
        os.environ['PELMORA_DLL'] = dll.name
        sys.path.insert(0, folder)
        try:
            for name in [m for m in sys.modules if m == 'pelmora' or m.startswith('pelmora.')]:
                del sys.modules[name]
            module = importlib.import_module('pelmora')
        finally:
            sys.path.remove(folder)
            if old_variable is None:
                del os.environ['PELMORA_DLL']
            else:
                os.environ['PELMORA_DLL'] = old_variable
            for name, value in saved.items():
                if value is None:
                    delattr(ctypes, name)
                else:
                    setattr(ctypes, name, value)
    return module, _Library.made


def check_python(functions, statuses, folder):
    try:
        module, libraries = import_package(folder)
    except Exception as e:  # the package itself is broken: one problem
        return [f'Python: importing the package failed: {type(e).__name__}: {e}']
    problems = []
    if len(libraries) != 1:
        return [f'Python: importing the package loaded {len(libraries)} libraries, not one']
    library = libraries[0]
    for name, (ret, params, convention) in functions.items():
        function = library._functions.get(name)
        if function is None or not hasattr(function, 'argtypes') or not hasattr(function, 'restype'):
            problems.append(f'Python: {name} is not declared (argtypes and restype)')
            continue
        if library._convention != convention:
            problems.append(f'Python: {name} is {library._convention} (the loader), pelmora.h declares '
                            f'it {convention}')
        if function.restype not in expected_py(ret, is_return=True):
            problems.append(f'Python: {name} returns {type_name(function.restype)}, not the {ret} of pelmora.h')
        argtypes = list(function.argtypes or [])
        if len(argtypes) != len(params):
            problems.append(f'Python: {name} takes {len(argtypes)} arguments, pelmora.h {len(params)}')
            continue
        for n, (py, c) in enumerate(zip(argtypes, params), 1):
            if py not in expected_py(c):
                problems.append(f'Python: {name} argument {n} is {type_name(py)}, not the {c} of pelmora.h')
    for name, function in library._functions.items():
        if name not in functions and hasattr(function, 'argtypes'):
            problems.append(f'Python: {name} is no function of pelmora.h')
    status_enum = getattr(module, 'Status', None)
    # __members__ holds aliases too: a code given another's value.
    members = {n: int(m.value) for n, m in status_enum.__members__.items()} if status_enum else {}
    for status, value in statuses.items():
        member = '_'.join(status_words(status)).upper()
        if members.get(member) != value:
            problems.append(f'Python: Status.{member} is {members.get(member)}, pelmora.h has {status} = {value}')
    return problems


# ---- pelmora.hpp ------------------------------------------------------------

def check_cpp(statuses, path):
    with open(path, encoding='utf-8') as f:
        text = f.read()
    members = dict(re.findall(r'\b([a-z_]+)\s*=\s*(Status\w+)\s*,?', text))
    problems = []
    for status in statuses:
        member = '_'.join(status_words(status))
        if members.get(member) != status:
            problems.append(f'C++: pelmora::status::{member} is not {status}')
    return problems


def check(header, csharp, python, cpp=None):
    with open(header, encoding='utf-8') as f:
        functions, statuses = parse_header(f.read())
    problems = []
    if len(functions) != 25:
        problems.append(f'pelmora.h: {len(functions)} prototypes found, not 25')
    problems += check_csharp(functions, statuses, csharp)
    problems += check_python(functions, statuses, python)
    if cpp:
        problems += check_cpp(statuses, cpp)
    return functions, problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--header', required=True)
    parser.add_argument('--csharp', required=True)
    parser.add_argument('--python', required=True, help='the folder holding the pelmora package')
    parser.add_argument('--cpp')
    args = parser.parse_args()
    functions, problems = check(args.header, args.csharp, args.python, args.cpp)
    for problem in problems:
        print(problem)
    if problems:
        return 1
    print(f'check_declarations: the {len(functions)} functions of pelmora.h and its status codes agree '
          'with the C# and Python declarations')
    return 0


if __name__ == '__main__':
    sys.exit(main())
