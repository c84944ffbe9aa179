#!/usr/bin/env python3
"""pelmora.hpp at compile time, with each compiler given: a program that uses
every value type and the header's example compiles without a warning at the
strict flags, and each program of the refusals fails with the message it
must give (a sixth value type by the header's own assertion, not some
unrelated error further down).

  compile_check.py --include DIR --work DIR --flags "FLAGS" 'COMPILER|ITS-FLAGS'...
"""
import argparse
import os
import re
import shlex
import subprocess
import sys

PRELUDE = '#include <pelmora.hpp>\n#include <cstdint>\n#include <system_error>\n'

GOOD = PRELUDE + r'''
template <class T>
T round_trip(const pelmora::device &d, T value)
{
    std::error_code ec;
    d.write<T>(4, value);
    d.write(4, value, ec);
    T first = d.read<T>(4);
    T second = d.read<T>(4, ec);
    return ec ? first : second;
}

int main()
{
    pelmora::library lib;                          // Pelmora_Init; throws pelmora::error
    pelmora::device daq{"daq0"};                   // or pelmora::device{0}, by number
    daq.write<std::int32_t>(0x10, 42);
    std::int32_t v = daq.read<std::int32_t>(0x10);
    std::uint32_t bytes = daq.size();
    std::error_code ec;
    double d = daq.read<double>(0xFFFFFFF0, ec);   // no throw: ec holds the status
    try { pelmora::device{"nosuch"}.read<float>(0); }
    catch (const pelmora::error& e) { return e.code().value() == -1005 ? 0 : 1; }
    if (ec == pelmora::status::offset_invalid) {}  // the header's codes in snake case
    const pelmora::device by_number{0};
    std::uint8_t b = round_trip<std::uint8_t>(by_number, 200);
    std::int16_t s = round_trip<std::int16_t>(by_number, -2);
    float f = round_trip(by_number, 1.5f);
    double r = round_trip(by_number, 2.5);
    std::int32_t i = round_trip(by_number, 7);
    std::error_code size_ec;
    pelmora::library second{size_ec};
    return static_cast<int>(v + b + s + i) + static_cast<int>(f + r + d) +
           static_cast<int>(bytes + by_number.size(size_ec)) + (second.bound() ? 1 : 0);
}
'''

TYPE_MESSAGE = r'T must be std::uint8_t, std::int16_t, std::int32_t, float or double'

# (what, statement in main, a pattern the compiler's output must hold)
REFUSED = [
    ('read<long>', 'return static_cast<int>(daq.read<long>(0));', TYPE_MESSAGE),
    ('read<std::int64_t>', 'return static_cast<int>(daq.read<std::int64_t>(0));', TYPE_MESSAGE),
    ('read<std::uint32_t>', 'return static_cast<int>(daq.read<std::uint32_t>(0));', TYPE_MESSAGE),
    ('read<char>', 'return daq.read<char>(0);', TYPE_MESSAGE),
    ('read<std::int8_t>', 'return daq.read<std::int8_t>(0);', TYPE_MESSAGE),
    ('read<bool>', 'return daq.read<bool>(0);', TYPE_MESSAGE),
    ('read<long double> with a code', 'std::error_code ec; return static_cast<int>(daq.read<long double>(0, ec));',
     TYPE_MESSAGE),
    ('write of a long, deduced', 'daq.write(0, 42L); return 0;', TYPE_MESSAGE),
    ('write<std::uint16_t>', 'daq.write<std::uint16_t>(0, 1); return 0;', TYPE_MESSAGE),
    ('write of a char, with a code', "std::error_code ec; daq.write(0, 'a', ec); return 0;", TYPE_MESSAGE),
    ('a copied library', 'pelmora::library lib; pelmora::library copy{lib}; return 0;', r'delete'),
    ('a moved library', 'pelmora::library lib; pelmora::library moved{std::move(lib)}; return 0;',
     r'delete'),
    ('a device from nullptr', 'pelmora::device none{nullptr}; return 0;', r'delete'),
]


def compile_source(compiler, flags, include, path):
    # Compiled with optimisation, not only parsed: some warnings (a value
    # maybe used uninitialised) come from the optimiser.
    command = [compiler] + flags + ['-O2', '-c', '-o', path[:-4] + '.o', '-I', include, path]
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return command, result.returncode, result.stdout


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--include', required=True)
    parser.add_argument('--work', required=True)
    parser.add_argument('--flags', default='')
    parser.add_argument('compilers', nargs='+')
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)
    strict = args.flags.replace(';', ' ').split()
    problems = []
    for n, entry in enumerate(args.compilers):
        compiler, _, own = entry.partition('|')
        flags = shlex.split(own)
        label = f'{os.path.basename(compiler)} {own}'
        good = os.path.join(args.work, f'good-{n}.cpp')
        with open(good, 'w') as f:
            f.write(GOOD)
        command, code, out = compile_source(compiler, flags + strict, args.include, good)
        if code != 0 or out.strip():
            problems.append(f'{label}: the program of the five types does not compile cleanly:\n'
                            f'  {" ".join(command)}\n{out}')
        for what, statement, pattern in REFUSED:
            source = os.path.join(args.work, f'refused-{n}-{re.sub(r"[^a-z0-9]+", "-", what)}.cpp')
            with open(source, 'w') as f:
                f.write(PRELUDE + '#include <utility>\nint main()\n{\n    pelmora::device daq{0};\n'
                        f'    {statement}\n}}\n')
            command, code, out = compile_source(compiler, flags, args.include, source)
            if code == 0:
                problems.append(f'{label}: {what} compiles; it must be refused')
            elif not re.search(pattern, out):
                problems.append(f'{label}: {what} is refused, but not with "{pattern}":\n{out[:2000]}')
        print(f'{label}: the five types compile cleanly; {len(REFUSED)} refusals checked')
    if problems:
        print('\n'.join(problems))
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
