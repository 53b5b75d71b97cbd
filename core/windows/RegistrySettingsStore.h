// The settings store of Windows: the registry under HKEY_CURRENT_USER, the
// key path ("software\Orvalin\Brenmoor") as the key and each section as a
// subkey of it:
//
//   HKCU\software\Orvalin\Brenmoor\TesselationPlugin
//     Tolerance        REG_DWORD   10
//     VertScaling      REG_BINARY  the 8 bytes of the double, as in memory
//     OutputFile       REG_SZ      C:\land.tin
//
// A value that is missing, of another type or of another size reads as the
// default. Names compare ignoring case, as the registry compares them.
//
// Writes are held until save(), which creates the keys as needed and sets
// the values one by one; the registry has no transaction for that here, so
// a save that fails part of the way leaves the values before the failure
// written.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/SettingsStore.h"

class RegistrySettingsStore final : public SettingsStore {
public:
    explicit RegistrySettingsStore(std::string_view key_path);

    int read_integer(std::string_view section, std::string_view key, int default_value) const override;
    double read_float(std::string_view section, std::string_view key, double default_value) const override;
    std::string read_string(std::string_view section, std::string_view key,
                            std::string_view default_value) const override;

    void write_integer(std::string_view section, std::string_view key, int value) override;
    void write_float(std::string_view section, std::string_view key, double value) override;
    void write_string(std::string_view section, std::string_view key, std::string_view value) override;

    bool save() override;

private:
    // A value as the registry holds it.
    struct Value {
        unsigned long type = 0; // REG_DWORD, REG_BINARY or REG_SZ
        std::vector<unsigned char> bytes;
    };
    struct Write {
        std::string section;
        std::string key;
        Value value;
    };

    // The value of `key` in `section` (a held write first, else the
    // registry's); false when there is none.
    bool query(std::string_view section, std::string_view key, Value& value) const;
    void hold(std::string_view section, std::string_view key, Value value);
    std::string subkey(std::string_view section) const;

    std::string key_path_;
    std::vector<Write> writes_; // held until save(), one per section and key
};
