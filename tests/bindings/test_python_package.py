#!/usr/bin/env python3
"""The pelmora package's own layer, on a stand-in library that records each
call and answers with a status: every value reaches the C function as the
value it is (ctypes would wrap an int that does not fit), or is refused
before any call; a status other than 0 raises pelmora.Error with the
library's message. No Windows Python reaches this machine, so the package
is not run against pelmora.dll here.

  test_python_package.py PACKAGE-FOLDER
"""
import ctypes
import math
import os
import sys
import tempfile
import unittest

FOLDER = None
MESSAGES = {0: b'Unknown error.', -1004: b'Shared memory offset invalid.', -1005: b'Device not found.'}


class Function:
    def __init__(self, name, library):
        self.name = name
        self.library = library

    def __call__(self, *args):
        self.library.calls.append((self.name, args))
        if self.name == 'Pelmora_GetErrorString':
            return MESSAGES.get(args[0], b'Unknown error.')
        # A read stores the stand-in's value through its pointer argument.
        if args and isinstance(args[-1], type(ctypes.byref(ctypes.c_int()))):
            args[-1]._obj.value = self.library.stored
        return self.library.status


class Library:
    def __init__(self, path, *args, **kwargs):
        self.calls = []
        self.status = 0
        self.stored = 0
        self.functions = {}

    def __getattr__(self, name):
        if name.startswith('__'):
            raise AttributeError(name)
        return self.functions.setdefault(name, Function(name, self))


def import_package():
    saved = getattr(ctypes, 'WinDLL', None)
    ctypes.WinDLL = Library
    with tempfile.NamedTemporaryFile(suffix='.dll') as dll:
        os.environ['PELMORA_DLL'] = dll.name
        sys.path.insert(0, FOLDER)
        try:
            import pelmora
        finally:
            sys.path.remove(FOLDER)
            del os.environ['PELMORA_DLL']
            if saved is None:
                del ctypes.WinDLL
            else:
                ctypes.WinDLL = saved
    return pelmora


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pelmora = import_package()

    def setUp(self):
        self.native = self.pelmora.native
        self.native.calls.clear()
        self.native.status = 0
        self.native.stored = 0

    def last_call(self):
        name, args = self.native.calls[-1]
        # Pointers as the values they point to.
        return (name,) + tuple(getattr(getattr(a, '_obj', None), 'value', a) for a in args)

    def test_writes_reach_the_library_as_they_are(self):
        P = self.pelmora
        cases = [
            (lambda: P.Device(0).write_int(4, -2**31), ('Pelmora_WriteInteger', 0, 4, -2**31)),
            (lambda: P.Device(-32768).write_int(0xFFFFFFFF, 2**31 - 1),
             ('Pelmora_WriteInteger', -32768, 0xFFFFFFFF, 2**31 - 1)),
            (lambda: P.Device(1).write_short(2, -32768), ('Pelmora_WriteShort', 1, 2, -32768)),
            # A byte of 200 goes as the char of the same bits.
            (lambda: P.Device(1).write_byte(3, 200), ('Pelmora_WriteByte', 1, 3, -56)),
            (lambda: P.Device(1).write_byte(3, -1), ('Pelmora_WriteByte', 1, 3, -1)),
            (lambda: P.Device('daq0').write_double(8, 2.5), ('Pelmora_WriteDoubleByName', b'daq0', 8, 2.5)),
            (lambda: P.Device(b'\xfcber').write_float(0, 7), ('Pelmora_WriteFloatByName', b'\xfcber', 0, 7.0)),
            (lambda: P.Device(0).write_float(0, math.inf), ('Pelmora_WriteFloat', 0, 0, math.inf)),
            (lambda: P.Device(0).size(), ('Pelmora_SharedMemorySize', 0, 0)),
        ]
        for call, expected in cases:
            with self.subTest(expected):
                call()
                self.assertEqual(self.last_call(), expected)

    def test_refused_before_any_call(self):
        P = self.pelmora
        cases = [
            (lambda: P.Device(0).write_int(0, 2**31), OverflowError),
            (lambda: P.Device(0).write_short(0, 32768), OverflowError),
            (lambda: P.Device(0).write_byte(0, 256), OverflowError),
            (lambda: P.Device(0).write_byte(0, -129), OverflowError),
            (lambda: P.Device(0).read_int(2**32), OverflowError),
            (lambda: P.Device(0).read_int(-1), OverflowError),
            (lambda: P.Device(0).write_float(0, 1e39), OverflowError),
            (lambda: P.Device(0).write_double(0, '1.5'), TypeError),
            (lambda: P.Device(0).write_int(0, 1.0), TypeError),
            (lambda: P.Device(32768), OverflowError),
            (lambda: P.Device('daq\0x'), ValueError),
            (lambda: P.Device(1.5), TypeError),
        ]
        for call, error in cases:
            with self.subTest(error=error):
                with self.assertRaises(error):
                    call()
                self.assertEqual(self.native.calls, [])

    def test_reads(self):
        P = self.pelmora
        self.native.stored = -56
        self.assertEqual(P.Device(0).read_byte(0), 200)
        self.assertEqual(self.native.calls[-1][0], 'Pelmora_ReadByte')
        self.native.stored = 0.5
        self.assertEqual(P.Device('daq1').read_double(8), 0.5)
        self.assertEqual(self.last_call(), ('Pelmora_ReadDoubleByName', b'daq1', 8, 0.5))
        self.native.stored = 4096
        self.assertEqual(P.Device('daq1').size(), 4096)

    def test_a_status_raises_error_with_the_message(self):
        P = self.pelmora
        self.native.status = -1005
        with self.assertRaises(P.Error) as caught:
            P.Device('nosuch').read_float(0)
        self.assertEqual(caught.exception.status, -1005)
        self.assertEqual(caught.exception.status, P.Status.DEVICE_NOT_FOUND)
        self.assertEqual(str(caught.exception), 'Device not found.')

    def test_library_brackets_the_calls(self):
        P = self.pelmora
        with P.Library():
            P.Device(0).write_int(0, 1)
        self.assertEqual([name for name, _ in self.native.calls],
                         ['Pelmora_Init', 'Pelmora_WriteInteger', 'Pelmora_Uninit'])
        self.native.calls.clear()
        self.native.status = -1000
        with self.assertRaises(P.Error):
            with P.Library():
                P.Device(0).write_int(0, 1)
        # A failed init runs nothing of the block, and no uninit.
        self.assertEqual([name for name, _ in self.native.calls], ['Pelmora_Init', 'Pelmora_GetErrorString'])


if __name__ == '__main__':
    FOLDER = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
