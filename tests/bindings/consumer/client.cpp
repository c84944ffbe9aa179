// A C++ application of the SDK: pelmora.hpp over pelmora.dll, through the
// import library, against the simulator beside the program on the Phar Lap
// setting. Writes a value of each type to device 12 ("consumer") and reads
// it back by number and by name; prints "cpp client: passed" when every
// value came back and each error was the expected one.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <system_error>

#include <pelmora.hpp>

int main()
{
    SetEnvironmentVariableA("OS", "PharLap");
    int failures = 0;
    try {
        pelmora::library lib;
        const pelmora::device number{12};
        const pelmora::device name{"consumer"};
        number.write<std::uint8_t>(0, 0xC8);
        number.write<std::int16_t>(2, -2);
        number.write<std::int32_t>(4, 0x12345678);
        number.write<float>(8, 1.5f);
        number.write<double>(16, -2.25);
        failures += name.read<std::uint8_t>(0) != 0xC8;
        failures += name.read<std::int16_t>(2) != -2;
        failures += name.read<std::int32_t>(4) != 0x12345678;
        failures += name.read<float>(8) != 1.5f;
        failures += name.read<double>(16) != -2.25;
        failures += name.size() != 4096;
        std::error_code ec;
        (void)name.read<double>(4096, ec);
        failures += ec != pelmora::status::offset_invalid;
        try {
            (void)pelmora::device{"nosuch"}.read<float>(0);
            ++failures;
        } catch (const pelmora::error &e) {
            failures += e.code() != pelmora::status::device_not_found;
        }
    } catch (const pelmora::error &e) {
        std::printf("cpp client: %d %s\n", e.code().value(), e.what());
        return 1;
    }
    if (failures != 0) {
        std::printf("cpp client: %d values wrong\n", failures);
        return 1;
    }
    std::printf("cpp client: passed\n");
    return 0;
}
