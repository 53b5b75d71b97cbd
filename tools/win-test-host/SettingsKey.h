// The plug-in's settings key in the registry, for tests: emptied before an
// export, given values (also malformed ones) and printed after it.
#pragma once

#include <string>

inline constexpr const char* kSettingsKey = "software\\Orvalin\\Brenmoor\\TesselationPlugin";

// Deletes the key with all its values; true also when there was none.
bool reset_settings();

// Sets one value: `kind` is dword (a decimal integer), double (REG_BINARY,
// the 8 bytes of the number), hex (REG_BINARY, the bytes written in hex),
// sz (a string), or delete (value ignored). False, with `error`, when the
// value does not fit the kind or cannot be written.
bool set_setting(const std::string& name, const std::string& kind, const std::string& value, std::string& error);

// Prints the key's values sorted by name, one line each:
//   setting <name> REG_DWORD <decimal>
//   setting <name> REG_BINARY <hex bytes> [= <the double, 17 digits>]
//   setting <name> REG_SZ <text>
// or "settings none" when the key does not exist.
void dump_settings();
