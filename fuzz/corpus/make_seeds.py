#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target, one folder each, in the
input format that the target's source describes. Run from anywhere; the
fuzzers grow their own corpora from these in build/fuzz."""
import os

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(HERE, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# fuzz_version_name: flags, then the name.
for i, name in enumerate([b"10.0.2", b"7.x", b"8.5b.2", b".5.2", b" +3.-1.+2", b"- 5.1",
                          b"2147483648.1", b"99999999999999999999999.1.1", b"1..2..3.4",
                          b"\xa05.1", b"-2147483649.1.-99999999999999999999", b"beta"]):
    write("fuzz_version_name", "name%02d" % i, b"\x00" + name)
write("fuzz_version_name", "copy-fails", b"\x01" + b"3.1.4")

# fuzz_version_table: numbers, a byte each (b % 6 - 1), 0xF0 and four bytes
# for a full one.
def small(v):
    return bytes([v + 1])

def full(v):
    return b"\xf0" + (v & 0xFFFFFFFF).to_bytes(4, "big")

write("fuzz_version_table", "twenty-ascending",
      b"".join(full(v) + small(0) + small(0) for v in range(1, 21)))
write("fuzz_version_table", "ties",
      b"".join(small(v % 3) + small(v % 2) + small(0) for v in range(24)))
write("fuzz_version_table", "extremes",
      full(-2**31) + small(0) + small(0) + full(2**31 - 1) + full(-2**31) + small(0)
      + small(-1) + small(4) + small(0) + small(0) + small(2) + small(0))

# fuzz_provider_path: flags (bits 0-1 lead bytes, 2 null, 3 allocation
# fails, 4 unbounded), [bitmap], two bytes of limit, the text.
def path_seed(flags, text, limit=None, bitmap=b""):
    if limit is None:
        limit = len(text)
    return bytes([flags]) + bitmap + limit.to_bytes(2, "big") + text

write("fuzz_provider_path", "folder", path_seed(0, b"C:\\Run"))
write("fuzz_provider_path", "separator", path_seed(0, b"C:\\Run\\"))
write("fuzz_provider_path", "cut-by-limit", path_seed(0, b"C:\\Run\\more", 6))
write("fuzz_provider_path", "zero-inside", path_seed(0, b"C:\\A\x00junk"))
write("fuzz_provider_path", "cp932-5c", path_seed(1, b"C:\\\x95\x5c"))
write("fuzz_provider_path", "cp932-lead-looking-trail", path_seed(1, b"C:\\\x88\x9f\\"))
write("fuzz_provider_path", "bitmap", path_seed(2, b"C:\\\xef\xfd\\", bitmap=b"\xff" * 16))
write("fuzz_provider_path", "unbounded", path_seed(16, b"\\\\server\\share\\"))
write("fuzz_provider_path", "null", path_seed(4, b"C:\\Run"))
write("fuzz_provider_path", "allocation-fails", path_seed(8, b"C:\\Run"))
write("fuzz_provider_path", "long", path_seed(0, b"a" * 259 + b"\\"))

# fuzz_absolute_path: the path.
for i, path in enumerate([b"C:\\Run", b"z:/Run", b"\\\\server\\share", b"//server", b"C:Run",
                          b"\\Run", b"1:\\Run", b"C:", b""]):
    write("fuzz_absolute_path", "path%02d" % i, path)

# fuzz_search: flags, [bitmap], [count longest], n, subkeys, fault tape.
NO_PATH, BYTES, LONG, BYTES_ZERO = 0, 1, 2, 3
LOADS = 4

def subkey(name, kind=NO_PATH, path=b""):
    out = bytes([len(name)]) + name + bytes([kind])
    if kind % 4 in (BYTES, BYTES_ZERO):
        out += len(path).to_bytes(2, "big") + path
    elif kind % 4 == LONG:
        out += bytes([len(path)])  # 250 + this many 'p's
    return out

def search_seed(subkeys, flags=0, tape=b"", extra=b""):
    return bytes([flags]) + extra + bytes([len(subkeys)]) + b"".join(subkeys) + tape

three = [subkey(b"9.5.1", BYTES | LOADS, b"C:\\low"), subkey(b"10.0", BYTES | LOADS, b"C:\\mid\\"),
         subkey(b"10.0.2", BYTES, b"C:\\absent")]
write("fuzz_search", "three", search_seed(three))
write("fuzz_search", "three-observed", search_seed(three, flags=4))
write("fuzz_search", "no-runtime-key", search_seed(three, flags=1))
write("fuzz_search", "faults", search_seed(three, tape=b"\x00\x00\x00\x00\x00\x00\x00\x00\xf0"))
write("fuzz_search", "reported-info", search_seed(three, flags=2, extra=b"\x05\x02"))
write("fuzz_search", "twenty-with-ties",
      search_seed([subkey(b"%d.%d" % (v // 3, v % 2), BYTES_ZERO | (LOADS if v == 7 else 0),
                          b"C:\\v%d" % v) for v in range(20)]))
write("fuzz_search", "negative-after-fifteen",
      search_seed([subkey(b"%d" % v, BYTES, b"C:\\v%d" % v) for v in range(1, 16)]
                  + [subkey(b"-1", BYTES | LOADS, b"C:\\neg")]))
write("fuzz_search", "no-numbers-and-empty-paths",
      search_seed([subkey(b"beta", BYTES | LOADS, b"C:\\beta"), subkey(b".5.2", BYTES | LOADS, b"x"),
                   subkey(b"3", BYTES | LOADS, b""), subkey(b"2", BYTES_ZERO | LOADS, b""),
                   subkey(b"1", LONG | LOADS, b"\x0a")]))
write("fuzz_search", "cp932-observed",
      search_seed([subkey(b"1.0", BYTES | LOADS, b"C:\\\x88\x9f\\"),
                   subkey(b"2.0", BYTES, b"C:\\\x95\x5c")], flags=4 | 8))
write("fuzz_search", "unterminated-260",
      search_seed([subkey(b"4.0", BYTES | LOADS, b"C:\\" + b"q" * 257),
                   subkey(b"5.0", BYTES | LOADS, b"C:\\" + b"q" * 258)]))

# fuzz_sim_config: config files as they are written.
for i, text in enumerate([
        b"3 pump 100\n",
        b"\xef\xbb\xbf# rig\r\n 7\tpump\t0x100 # p\r\n-3 valve 1#x\r\n",
        b"data-folder \"D:\\a # b\"\n1 a 1\n2 b 0x10\n",
        b"-32768 lo 1\n32767 hi 67108864\ndata-folder C:\\x y\\z  # c\n",
        b"".join(b"%d d%d 16\n" % (n, n) for n in range(64)),
        b"".join(b"%d d%d 0x4000000\n" % (n, n) for n in range(5)),
        b"1 a 16\n2 a 16\n",
        b"1 a 1\ndata-folder \"C:\\sim\n",
        b"data-folder \"C:\\sim\" x\n1 a 1\n",
        b"1 a 16k\n",
        b"32768 big 16\n",
        b"3 c\x00 1\n",
        b"\xff\xfe1\x00 \x00a\x00",
        b"# nothing\n\n   \n",
        b"1 \x95\x5c 0X10\n2 name:x 4294967295\n",
]):
    write("fuzz_sim_config", "config%02d" % i, text)

# fuzz_tool_parse: the parser (0 type, 1 device, 2 unsigned, 3 value, 4 a
# value's bytes printed and read back, 5 duration, 6 version name, 7 dump),
# its parameter, the text.
def tool(which, parameter, text):
    return bytes([which, parameter]) + text

tool_seeds = {
    "type-int": tool(0, 0, b"int"), "type-double": tool(0, 0, b"double"),
    "device-number": tool(1, 0, b"-32768"), "device-hex": tool(1, 0, b"0x7fff"),
    "device-name": tool(1, 0, b"daq0"), "device-forced-name": tool(1, 0, b"name:12"),
    "device-bad": tool(1, 0, b"1x"),
    "offset": tool(2, 0x80, b"0xffffffff"), "count": tool(2, 4, b"4294967296"),
    "byte": tool(3, 0, b"-128"), "byte-hex": tool(3, 0, b"0xff"),
    "short": tool(3, 1, b"0xffff"), "int": tool(3, 2, b"-2147483648"),
    "float": tool(3, 3, b"3.4028235e38"), "float-tiny": tool(3, 3, b"1e-45"),
    "float-nan": tool(3, 3, b"-nan"), "double": tool(3, 4, b"+0.1"),
    "double-huge": tool(3, 4, b"1e309"), "double-inf": tool(3, 4, b"-infinity"),
    "printed-float-nan": tool(4, 3, b"\x01\x00\xc0\xff"),
    "printed-double": tool(4, 4, b"\x01\x00\x00\x00\x00\x00\x00\x00"),
    "duration-ms": tool(5, 2, b"250ms"), "duration-fraction": tool(5, 2, b"1.5"),
    "duration-minutes": tool(5, 4, b"0.001m"), "duration-hours": tool(5, 4, b"999999999h"),
    "version": tool(6, 0, b"10.0.2"), "version-max": tool(6, 0, b"2147483647.0.1"),
    "version-bad": tool(6, 0, b"01.2"),
    "dump": tool(7, 0, b"\x00\x00\x00\x10Hello, world\x00\x01\x7f\x80"),
    "dump-wraps": tool(7, 0, b"\xff\xff\xff\xf8" + bytes(range(40))),
}
for name, data in tool_seeds.items():
    write("fuzz_tool_parse", name, data)

# fuzz_tool_trace: a raw line (0), or the fields of a line written as the
# library writes one (1).
write("fuzz_tool_trace", "init",
      b"\x00" b"2026-12-22T18:59:04.177 tid=36 Pelmora_Init status=0 setting=PharLap "
      b"os=\"PharLap\" module=\"Z:\\\\work\\\\gaverth.dll\"\r\n")
write("fuzz_tool_trace", "read", b"\x00" b"2026-12-22T18:59:04.177 tid=36 Pelmora_ReadInteger "
      b"device=7 offset=0 status=-1005")
write("fuzz_tool_trace", "quoted", b"\x00" b"2026-12-22T18:59:04.177 tid=36 "
      b"Pelmora_SharedMemorySizeByName device=\"a \\\"b\\\" status=1\\x09\" status=-1005\r\n")
write("fuzz_tool_trace", "written", b"\x01" b"\xff\xff\xfc\x13" b"\x05" b"\x06" b"d \"q\\\x01"
      + b"\x32" * 8)
write("fuzz_tool_trace", "written-long-name", b"\x01" b"\x00\x00\x00\x00" b"\x03" b"\x50"
      + b"n" * 80)
