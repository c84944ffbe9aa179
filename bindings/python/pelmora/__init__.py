"""pelmora.dll for Python: typed access to the shared memory of a real-time
data-acquisition device.

    import pelmora
    with pelmora.Library():                  # Pelmora_Init; raises pelmora.Error
        daq = pelmora.Device('daq0')         # or pelmora.Device(0), by number
        daq.write_int(0x10, 42)
        print(daq.read_int(0x10), daq.size())

Importing the package loads the pelmora.dll of the interpreter's bitness
that the package carries (bin/ia32/ or bin/x64/), or the one whose full path
the environment variable PELMORA_DLL gives, and declares its 25 functions;
`pelmora.native` is that ctypes.WinDLL, each function returning the status.
Everything else raises pelmora.Error for a status other than 0.
"""
import ctypes
import enum
import math
import struct

from . import _native

__all__ = ['Device', 'Error', 'Library', 'Status', 'error_string', 'init', 'native', 'uninit']

native = _native.load()


class Status(enum.IntEnum):
    """The status codes of pelmora.h. A provider's own negative results share
    this value space and have no name here."""
    OK = 0
    RUNTIME_NOT_REGISTERED = -1000
    PROVIDER_FILE_NOT_FOUND = -1001
    LOAD_LIBRARY_FAILED = -1002
    ENTRY_POINT_MISSING = -1003
    OFFSET_INVALID = -1004
    DEVICE_NOT_FOUND = -1005
    OUT_OF_MEMORY = -1006
    REGISTRY_READ_ERROR = -1007
    INVALID_PARAMETER = -1008
    PROVIDER_UNKNOWN_ERROR = -1009


def error_string(status):
    """The library's message for a status ("Device not found.")."""
    return native.Pelmora_GetErrorString(status).decode('ascii', 'replace')


class Error(Exception):
    """A call that returned a status other than 0: `status` is that status
    (-1005), str() the library's message."""

    def __init__(self, status):
        self.status = status
        super().__init__(error_string(status))


def _check(status):
    if status != 0:
        raise Error(status)


def init():
    """Pelmora_Init. The library does not count: while a provider is bound it
    returns at once, and the first uninit() unloads it for every caller."""
    _check(native.Pelmora_Init())


def uninit():
    """Pelmora_Uninit; init() may follow again."""
    native.Pelmora_Uninit()


class Library:
    """init() on entry, uninit() on exit: one per process, around every call."""

    def __enter__(self):
        init()
        return self

    def __exit__(self, *exc):
        uninit()
        return False


def _integer(value, low, high, what):
    if not isinstance(value, int):
        raise TypeError(f'{what} must be an integer, not {type(value).__name__}')
    if not low <= value <= high:
        raise OverflowError(f'{what} {value} lies outside {low}..{high}')
    return value


def _real(value, what):
    if not isinstance(value, (int, float)) or isinstance(value, bool):
        raise TypeError(f'{what} must be a number, not {type(value).__name__}')
    return float(value)


def _name_bytes(name):
    if isinstance(name, str):
        try:
            # The active code page, as the library and the provider keep
            # names; a character it lacks raises instead of becoming a
            # look-alike. Only Windows has the codec.
            data = name.encode('mbcs', 'strict')
        except LookupError:
            data = name.encode('ascii', 'strict')
    elif isinstance(name, (bytes, bytearray)):
        data = bytes(name)
    else:
        raise TypeError(f'a device is a number or a name, not {type(name).__name__}')
    if b'\0' in data:
        raise ValueError('a device name holds no NUL')
    return data


class Device:
    """A device by number (-32768 to 32767) or by name (str, in the active
    code page, or bytes as they are). Making one calls nothing: whether the
    device exists is the answer of its first access (-1005).

    Offsets are 0 to 2**32 - 1; values are checked against their type's
    range before any call (OverflowError), and bytes read as 0 to 255."""

    def __init__(self, device):
        if isinstance(device, int) and not isinstance(device, bool):
            self._number = _integer(device, -32768, 32767, 'a device number')
            self._name = None
        else:
            self._number = None
            self._name = _name_bytes(device)

    def __repr__(self):
        return f'pelmora.Device({self._number if self._name is None else self._name!r})'

    def _read(self, by_number, by_name, ctype, offset):
        offset = _integer(offset, 0, 0xFFFFFFFF, 'an offset')
        value = ctype()
        if self._name is None:
            _check(by_number(self._number, offset, ctypes.byref(value)))
        else:
            _check(by_name(self._name, offset, ctypes.byref(value)))
        return value.value

    def _write(self, by_number, by_name, offset, value):
        offset = _integer(offset, 0, 0xFFFFFFFF, 'an offset')
        if self._name is None:
            _check(by_number(self._number, offset, value))
        else:
            _check(by_name(self._name, offset, value))

    def size(self):
        """The size of the device's shared memory in bytes."""
        value = ctypes.c_uint()
        if self._name is None:
            _check(native.Pelmora_SharedMemorySize(self._number, ctypes.byref(value)))
        else:
            _check(native.Pelmora_SharedMemorySizeByName(self._name, ctypes.byref(value)))
        return value.value

    def read_byte(self, offset):
        return self._read(native.Pelmora_ReadByte, native.Pelmora_ReadByteByName,
                          ctypes.c_byte, offset) & 0xFF

    def read_short(self, offset):
        return self._read(native.Pelmora_ReadShort, native.Pelmora_ReadShortByName,
                          ctypes.c_short, offset)

    def read_int(self, offset):
        return self._read(native.Pelmora_ReadInteger, native.Pelmora_ReadIntegerByName,
                          ctypes.c_int, offset)

    def read_float(self, offset):
        return self._read(native.Pelmora_ReadFloat, native.Pelmora_ReadFloatByName,
                          ctypes.c_float, offset)

    def read_double(self, offset):
        return self._read(native.Pelmora_ReadDouble, native.Pelmora_ReadDoubleByName,
                          ctypes.c_double, offset)

    def write_byte(self, offset, value):
        """Writes one byte: 0 to 255, or -128 to -1 for the same bits."""
        value = _integer(value, -128, 255, 'a byte')
        self._write(native.Pelmora_WriteByte, native.Pelmora_WriteByteByName, offset,
                    value - 256 if value > 127 else value)

    def write_short(self, offset, value):
        self._write(native.Pelmora_WriteShort, native.Pelmora_WriteShortByName, offset,
                    _integer(value, -32768, 32767, 'a short'))

    def write_int(self, offset, value):
        self._write(native.Pelmora_WriteInteger, native.Pelmora_WriteIntegerByName, offset,
                    _integer(value, -2**31, 2**31 - 1, 'an int'))

    def write_float(self, offset, value):
        """Writes a float; a finite value too large for one raises
        OverflowError rather than arriving as infinity."""
        value = _real(value, 'a float')
        if math.isfinite(value):
            struct.pack('<f', value)  # OverflowError past the float's range
        self._write(native.Pelmora_WriteFloat, native.Pelmora_WriteFloatByName, offset, value)

    def write_double(self, offset, value):
        self._write(native.Pelmora_WriteDouble, native.Pelmora_WriteDoubleByName, offset,
                    _real(value, 'a double'))
