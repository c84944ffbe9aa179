// Which setting a Pelmora_Init finds itself in: a Phar Lap real-time target,
// where the provider is loaded by its bare name, or a Windows desktop, where
// the registry names the installations.
#pragma once

#include <windows.h>

namespace pelmora {

enum class Setting { PharLap, Desktop };

inline constexpr DWORD kEnvironmentBufferChars = 260;  // terminator included

// What the setting was chosen from: the value of OS as it was read.
struct SettingChoice {
    Setting setting;
    // GetEnvironmentVariableA's answer: 0 when OS is unset (or empty), the
    // length of the value when it fit, the size it needs when it did not.
    DWORD length;
    char value[kEnvironmentBufferChars];  // empty unless the value fit
};

// A Phar Lap target names itself in OS: the first six characters of
// "PharLap", case-sensitive. An unset variable, or a value too long for the
// buffer, means a desktop system.
SettingChoice ChooseSetting();

}  // namespace pelmora
