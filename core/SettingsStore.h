// The user's settings: values by section and key, each read with the default
// that stands in for a value that is missing or cannot be read as the kind
// asked for. Writes are held until save(). The settings file replaces the
// stored settings as a whole, so a failed save leaves the previous ones; the
// registry (RegistrySettingsStore) takes the values one by one.
#pragma once

#include <string>
#include <string_view>

// Section and key names compare as the registry compares them: ignoring
// case (ASCII letters).
inline bool same_setting_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

class SettingsStore {
public:
    virtual ~SettingsStore() = default;

    virtual int read_integer(std::string_view section, std::string_view key, int default_value) const = 0;
    virtual double read_float(std::string_view section, std::string_view key, double default_value) const = 0;
    virtual std::string read_string(std::string_view section, std::string_view key,
                                    std::string_view default_value) const = 0;

    virtual void write_integer(std::string_view section, std::string_view key, int value) = 0;
    virtual void write_float(std::string_view section, std::string_view key, double value) = 0;
    virtual void write_string(std::string_view section, std::string_view key, std::string_view value) = 0;

    // Makes the writes lasting; false when they could not be stored (the
    // previous settings then stay as they were).
    virtual bool save() = 0;

    // Why the last save() failed, as words that can follow "could not be
    // saved: " (what was in the way and the system's reason); empty when the
    // store cannot tell.
    virtual std::string save_problem() const { return {}; }
};
