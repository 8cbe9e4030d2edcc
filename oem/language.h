// The device's default and supported languages, taken from its capability file and loaded as
// configuration information during an installation.
#pragma once

#include <cstdint>

inline constexpr const char *UPDATE_DEVCAP_FILE = "/var/devcap/devcap.xml";
inline constexpr const char *UPDATE_CFGINFO_FILE = "/tmp/cfginfo.txt";
// The current language when none is known.
inline constexpr uint32_t UPDATE_LANGUAGE_NONE = 255;

// Reads the supported-language bit set and the current language from the capability file.
// 0 with both outputs set when the file is usable and consistent; -1 otherwise (outputs untouched).
int UPDATE_GetXmlLanguage(uint32_t *pulSupportLanguage, uint32_t *pulCurLanguage);
// The whole step: writes /tmp/cfginfo.txt from the capability file, loads it, removes it.
void UPDATE_SetLanguageCfg();
// The name written for a language number (ZH, EN, ...), or null when it has none.
const char *UPDATE_GetLanguageName(uint32_t ulLanguage);
