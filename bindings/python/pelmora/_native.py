"""The 25 exports of pelmora.dll, declared with ctypes exactly as pelmora.h
declares them, on a ctypes.WinDLL (the __stdcall loader; on 64-bit Windows
there is one convention and WinDLL is CDLL).

C's int, short, unsigned int, char, float and double are c_int, c_short,
c_uint, c_byte, c_float and c_double; a device name is c_char_p (bytes in
the active code page). Pelmora_GetErrorString returns the library's static
text as bytes, which ctypes copies and never frees.
"""
import ctypes
import os
import struct
from ctypes import POINTER, c_byte, c_char_p, c_double, c_float, c_int, c_short, c_uint

# name: (restype, argtypes), in the order of pelmora.h.
FUNCTIONS = {
    'Pelmora_Init': (c_int, []),
    'Pelmora_Uninit': (c_int, []),
    'Pelmora_GetErrorString': (c_char_p, [c_int]),
    'Pelmora_ReadInteger': (c_int, [c_short, c_uint, POINTER(c_int)]),
    'Pelmora_ReadShort': (c_int, [c_short, c_uint, POINTER(c_short)]),
    'Pelmora_ReadByte': (c_int, [c_short, c_uint, POINTER(c_byte)]),
    'Pelmora_ReadFloat': (c_int, [c_short, c_uint, POINTER(c_float)]),
    'Pelmora_ReadDouble': (c_int, [c_short, c_uint, POINTER(c_double)]),
    'Pelmora_WriteInteger': (c_int, [c_short, c_uint, c_int]),
    'Pelmora_WriteShort': (c_int, [c_short, c_uint, c_short]),
    'Pelmora_WriteByte': (c_int, [c_short, c_uint, c_byte]),
    'Pelmora_WriteFloat': (c_int, [c_short, c_uint, c_float]),
    'Pelmora_WriteDouble': (c_int, [c_short, c_uint, c_double]),
    'Pelmora_SharedMemorySize': (c_int, [c_short, POINTER(c_uint)]),
    'Pelmora_ReadIntegerByName': (c_int, [c_char_p, c_uint, POINTER(c_int)]),
    'Pelmora_ReadShortByName': (c_int, [c_char_p, c_uint, POINTER(c_short)]),
    'Pelmora_ReadByteByName': (c_int, [c_char_p, c_uint, POINTER(c_byte)]),
    'Pelmora_ReadFloatByName': (c_int, [c_char_p, c_uint, POINTER(c_float)]),
    'Pelmora_ReadDoubleByName': (c_int, [c_char_p, c_uint, POINTER(c_double)]),
    'Pelmora_WriteIntegerByName': (c_int, [c_char_p, c_uint, c_int]),
    'Pelmora_WriteShortByName': (c_int, [c_char_p, c_uint, c_short]),
    'Pelmora_WriteByteByName': (c_int, [c_char_p, c_uint, c_byte]),
    'Pelmora_WriteFloatByName': (c_int, [c_char_p, c_uint, c_float]),
    'Pelmora_WriteDoubleByName': (c_int, [c_char_p, c_uint, c_double]),
    'Pelmora_SharedMemorySizeByName': (c_int, [c_char_p, POINTER(c_uint)]),
}

# The environment variable that names another pelmora.dll, by full path.
DLL_VARIABLE = 'PELMORA_DLL'


def bits():
    """The interpreter's pointer size in bits: 32 or 64."""
    return struct.calcsize('P') * 8


def default_path():
    """The package's own DLL for this interpreter: bin/ia32/pelmora.dll in a
    32-bit Python, bin/x64/pelmora.dll (with pelmora-host.exe beside it) in
    a 64-bit one."""
    arch = 'x64' if bits() == 64 else 'ia32'
    return os.path.join(os.path.dirname(os.path.abspath(__file__)), 'bin', arch, 'pelmora.dll')


def load(path=None):
    """Loads pelmora.dll (path, else $PELMORA_DLL, else the package's own)
    and declares its 25 functions. Returns the ctypes.WinDLL."""
    path = path or os.environ.get(DLL_VARIABLE) or default_path()
    if not os.path.isfile(path):
        raise ImportError(f'pelmora: no pelmora.dll at {path} for this {bits()}-bit Python '
                          f'(set {DLL_VARIABLE} to the full path of the one to load)')
    try:
        dll = ctypes.WinDLL(path)
    except OSError as e:  # a DLL of the other bitness, or one that does not load
        raise ImportError(f'pelmora: {path} does not load into this {bits()}-bit Python: {e}') from e
    for name, (restype, argtypes) in FUNCTIONS.items():
        function = getattr(dll, name)
        function.restype = restype
        function.argtypes = argtypes
    return dll
