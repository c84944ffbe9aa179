#!/usr/bin/env python3
"""check_declarations.py catches what it is for: copies of pelmora.h,
Pelmora.cs and the Python package, each changed in one place (a width, a
missing function, a calling convention, a string's encoding, a status
code), must each give the problem named, and the copies as they are none.

  test_check_declarations.py SOURCE-TREE
"""
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_declarations  # noqa: E402

SOURCE = None

HEADER = 'include/pelmora.h'
CSHARP = 'bindings/dotnet/Pelmora.cs'
NATIVE = 'bindings/python/pelmora/_native.py'
PACKAGE = 'bindings/python/pelmora/__init__.py'
CPP = 'include/pelmora.hpp'

# (what, file, text, its replacement, a problem that must be reported)
MUTATIONS = [
    ('a width changed in the header', HEADER,
     'Pelmora_WriteShort(short daqDevNum, unsigned int offset, short val)',
     'Pelmora_WriteShort(short daqDevNum, unsigned int offset, int val)',
     'C#: Pelmora_WriteShort parameter 3 is short, not the int of pelmora.h'),
    ('a function added to the header', HEADER,
     'PELMORA_API int PELMORA_CALL Pelmora_Uninit(void);',
     'PELMORA_API int PELMORA_CALL Pelmora_Uninit(void);\n'
     'PELMORA_API int PELMORA_CALL Pelmora_Flush(short daqDevNum);',
     'Python: Pelmora_Flush is not declared'),
    ('a convention dropped in the header', HEADER,
     'PELMORA_API int PELMORA_CALL Pelmora_ReadFloat(',
     'PELMORA_API int Pelmora_ReadFloat(',
     'C#: Pelmora_ReadFloat is stdcall, pelmora.h declares it cdecl'),
    ('a C# width', CSHARP,
     'Pelmora_ReadShort(short daqDevNum, uint offset, out short val)',
     'Pelmora_ReadShort(short daqDevNum, uint offset, out int val)',
     'C#: Pelmora_ReadShort parameter 3 is out int'),
    ('a C# signedness', CSHARP,
     'Pelmora_WriteInteger(short daqDevNum, uint offset, int val)',
     'Pelmora_WriteInteger(short daqDevNum, int offset, int val)',
     'C#: Pelmora_WriteInteger parameter 2 is int, not the unsigned int'),
    ('a C# entry point misspelt', CSHARP,
     'EntryPoint = "Pelmora_SharedMemorySizeByName"', 'EntryPoint = "Pelmora_SharedMemorySizeByname"',
     'C#: Pelmora_SharedMemorySizeByName is not declared'),
    ('a C# convention', CSHARP,
     'EntryPoint = "Pelmora_WriteDouble", CallingConvention = CallingConvention.StdCall',
     'EntryPoint = "Pelmora_WriteDouble", CallingConvention = CallingConvention.Cdecl',
     'C#: Pelmora_WriteDouble is cdecl, pelmora.h declares it stdcall'),
    ('a C# name in UTF-16', CSHARP,
     'EntryPoint = "Pelmora_ReadDoubleByName", CallingConvention = CallingConvention.StdCall, ExactSpelling = true,\n'
     '                   CharSet = CharSet.Ansi',
     'EntryPoint = "Pelmora_ReadDoubleByName", CallingConvention = CallingConvention.StdCall, ExactSpelling = true,\n'
     '                   CharSet = CharSet.Unicode',
     'C#: Pelmora_ReadDoubleByName parameter 1 is LPWStr string'),
    ('a C# message returned as a string', CSHARP,
     'public static extern IntPtr Pelmora_GetErrorString(',
     'public static extern string Pelmora_GetErrorString(',
     'C#: Pelmora_GetErrorString returns string'),
    ('a C# status code', CSHARP, 'OffsetInvalid = -1004,', 'OffsetInvalid = -1005,',
     'C#: Status.OffsetInvalid is -1005'),
    ('a Python width', NATIVE,
     "'Pelmora_ReadShort': (c_int, [c_short, c_uint, POINTER(c_short)]),",
     "'Pelmora_ReadShort': (c_int, [c_short, c_uint, POINTER(c_int)]),",
     'Python: Pelmora_ReadShort argument 3 is LP_c_int'),
    ('a Python return type', NATIVE,
     "'Pelmora_WriteByte': (c_int, [c_short, c_uint, c_byte]),",
     "'Pelmora_WriteByte': (c_short, [c_short, c_uint, c_byte]),",
     'Python: Pelmora_WriteByte returns c_short'),
    ('a Python function missing', NATIVE,
     "    'Pelmora_Uninit': (c_int, []),\n", '',
     'Python: Pelmora_Uninit is not declared'),
    ('a Python convention', NATIVE, 'dll = ctypes.WinDLL(path)', 'dll = ctypes.CDLL(path)',
     'Python: Pelmora_Init is cdecl (the loader), pelmora.h declares it stdcall'),
    ('a Python status code', PACKAGE, 'DEVICE_NOT_FOUND = -1005', 'DEVICE_NOT_FOUND = -1004',
     'Python: Status.DEVICE_NOT_FOUND is -1004'),
    ('a C++ status code', CPP, 'offset_invalid = StatusOffsetInvalid,',
     'offset_invalid = StatusDeviceNotFound,', 'C++: pelmora::status::offset_invalid is not StatusOffsetInvalid'),
]


class Copies:
    """The checked files, copied into a scratch tree."""

    def __init__(self):
        self.top = tempfile.mkdtemp(prefix='pelmora-check-')
        for path in (HEADER, CSHARP, NATIVE, PACKAGE, CPP):
            os.makedirs(os.path.dirname(os.path.join(self.top, path)), exist_ok=True)
            shutil.copy(os.path.join(SOURCE, path), os.path.join(self.top, path))

    def change(self, path, old, new):
        full = os.path.join(self.top, path)
        with open(full, encoding='utf-8') as f:
            text = f.read()
        if text.count(old) != 1:
            raise AssertionError(f'{path} holds "{old}" {text.count(old)} times, not once')
        with open(full, 'w', encoding='utf-8') as f:
            f.write(text.replace(old, new))

    def check(self):
        _, problems = check_declarations.check(
            os.path.join(self.top, HEADER), os.path.join(self.top, CSHARP),
            os.path.join(self.top, 'bindings/python'), os.path.join(self.top, CPP))
        return problems

    def remove(self):
        shutil.rmtree(self.top, ignore_errors=True)


class CheckDeclarations(unittest.TestCase):
    def test_the_copies_as_they_are_agree(self):
        copies = Copies()
        try:
            self.assertEqual(copies.check(), [])
        finally:
            copies.remove()

    def test_each_change_is_reported(self):
        for what, path, old, new, expected in MUTATIONS:
            with self.subTest(what):
                copies = Copies()
                try:
                    copies.change(path, old, new)
                    problems = copies.check()
                    self.assertTrue(any(expected in p for p in problems),
                                    f'no "{expected}" among {problems}')
                finally:
                    copies.remove()


if __name__ == '__main__':
    SOURCE = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
