/*
 * Chooses the setting from the prefix of OS and returns the value read as evidence.
 */
#include "setting.h"

#include <cstring>

#include "system_api.h"

namespace pelmora {

SettingChoice ChooseSetting()
{
    SettingChoice choice{};
    choice.length = g_systemApi.GetEnvironmentVariableA("OS", choice.value, sizeof choice.value);
    bool fits = choice.length < sizeof choice.value;
    // When the value does not fit, the call leaves the buffer's contents undefined.
    if (!fits)
        choice.value[0] = '\0';
    // "PharLap2" matches; "Phar" fails on length.
    choice.setting = fits && choice.length >= 6 && std::memcmp(choice.value, "PharLap", 6) == 0
                         ? Setting::PharLap
                         : Setting::Desktop;
    return choice;
}

}  // namespace pelmora
