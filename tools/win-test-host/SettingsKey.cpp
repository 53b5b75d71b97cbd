/*
 * Prepares and reports registry values through three independent calls, each opening or deleting
 * the key under HKEY_CURRENT_USER by itself, so the registry is the only state they share. Writing
 * turns text into raw bytes plus a registry type; dumping reverses that by looking at the stored
 * type and size alone. A reset must therefore come before the values are set, or it would remove
 * them.
 */
#include "SettingsKey.h"

#include <windows.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "DialogDriver.h"

namespace {

std::string hex(const std::vector<unsigned char>& bytes) {
    std::string out;
    char two[3];
    for (unsigned char b : bytes) {
        std::snprintf(two, sizeof two, "%02x", b);
        out += two;
    }
    return out;
}

} // namespace

// A missing key counts as success. The tree delete alone decides the result; the outcome of the
// second delete is ignored.
bool reset_settings() {
    const LONG status = RegDeleteTreeA(HKEY_CURRENT_USER, kSettingsKey);
    if (status == ERROR_FILE_NOT_FOUND || status == ERROR_SUCCESS) {
        RegDeleteKeyA(HKEY_CURRENT_USER, kSettingsKey);
        return true;
    }
    return false;
}

// The key is created before the kind and value are checked, so even a rejected value or a delete
// leaves the key in place, and a later dump no longer prints "settings none".
bool set_setting(const std::string& name, const std::string& kind, const std::string& value, std::string& error) {
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, kSettingsKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS) {
        error = "cannot create the settings key";
        return false;
    }
    DWORD type = REG_NONE;
    std::vector<unsigned char> bytes;
    char* end = nullptr;
    bool valid = false;
    if (kind == "dword") {
        // Parsed as 64 bits, then narrowed: 4294967295 is stored as ff ff ff ff and dumped as -1.
        const std::int32_t n = static_cast<std::int32_t>(std::strtoll(value.c_str(), &end, 10));
        // The whole text must be consumed: "12x" stops at the x. Empty text needs its own test,
        // because there the end pointer also sits on the terminator.
        valid = !value.empty() && *end == '\0';
        type = REG_DWORD;
        bytes.resize(4);
        std::memcpy(bytes.data(), &n, 4);
    } else if (kind == "double") {
        const double d = std::strtod(value.c_str(), &end);
        valid = !value.empty() && *end == '\0';
        type = REG_BINARY;
        bytes.resize(8);
        std::memcpy(bytes.data(), &d, 8);
    } else if (kind == "hex") {
        // Empty text passes and gives a binary value of zero length.
        valid = value.size() % 2 == 0 && value.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
        type = REG_BINARY;
        for (std::size_t i = 0; valid && i < value.size(); i += 2)
            bytes.push_back(static_cast<unsigned char>(std::strtoul(value.substr(i, 2).c_str(), nullptr, 16)));
    } else if (kind == "sz") {
        valid = true;
        type = REG_SZ;
        bytes.assign(value.begin(), value.end());
        // The size of a REG_SZ value includes its terminating null.
        bytes.push_back(0);
    } else if (kind == "delete") {
        // The result is ignored, so deleting an absent value succeeds.
        RegDeleteValueA(key, name.c_str());
        RegCloseKey(key);
        return true;
    } else {
        RegCloseKey(key);
        error = "unknown kind " + kind;
        return false;
    }
    if (!valid) {
        RegCloseKey(key);
        error = "the value " + value + " is not a " + kind;
        return false;
    }
    const LONG status = RegSetValueExA(key, name.c_str(), 0, type, bytes.data(), static_cast<DWORD>(bytes.size()));
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) error = "cannot write " + name;
    return status == ERROR_SUCCESS;
}

void dump_settings() {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, kSettingsKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        report_line("settings none");
        return;
    }
    std::map<std::string, std::string> lines; // by name in lower case
    for (DWORD i = 0;; ++i) {
        char name[256];
        // Both sizes are overwritten by the enumeration call, so they are set anew on each pass.
        DWORD name_size = sizeof name;
        DWORD type = 0;
        std::vector<unsigned char> data(65536);
        DWORD size = static_cast<DWORD>(data.size());
        if (RegEnumValueA(key, i, name, &name_size, nullptr, &type, data.data(), &size) != ERROR_SUCCESS) break;
        data.resize(size);
        std::string line = "setting " + std::string(name) + " ";
        // A REG_DWORD of another size falls through to the last branch and is shown as raw hex.
        if (type == REG_DWORD && size == 4) {
            std::int32_t n = 0;
            std::memcpy(&n, data.data(), 4);
            line += "REG_DWORD " + std::to_string(n);
        } else if (type == REG_BINARY) {
            line += "REG_BINARY " + hex(data);
            // Eight bytes are also shown as a double, however they were written: 1.5 gives
            // "000000000000f83f = 1.5".
            if (size == 8) {
                double d = 0;
                std::memcpy(&d, data.data(), 8);
                char text[40];
                std::snprintf(text, sizeof text, " = %.17g", d);
                line += text;
            }
        } else if (type == REG_SZ) {
            // Built with an explicit size because stored strings may lack a terminator.
            std::string text(reinterpret_cast<const char*>(data.data()), size);
            line += "REG_SZ " + text.substr(0, text.find('\0'));
        } else {
            line += "type " + std::to_string(type) + " " + hex(data);
        }
        std::string lower(name);
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        // Registry enumeration promises no order; the map sorts by lower-case name while the line
        // keeps the stored spelling.
        lines[lower] = line;
    }
    RegCloseKey(key);
    for (const auto& [name, line] : lines) report_line(line);
}
