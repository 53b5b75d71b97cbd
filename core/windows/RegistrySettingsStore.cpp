/*
 * Keeps writes in a list in memory and puts them into the registry only on save(). The typed
 * readers go through query(), which looks in that list before the registry, so a value reads back
 * as written even before it is saved. The typed writers turn their value into raw bytes with a
 * registry type and pass it to hold(). Each reader accepts only the registry type its writer
 * produces and otherwise returns the caller's default.
 */
#include "core/windows/RegistrySettingsStore.h"

#include <windows.h>

#include <cstdint>
#include <cstring>

namespace {

// An open registry key, closed when it goes.
class Key {
public:
    Key() = default;
    // Copying is barred because two owners of one handle would close it twice.
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key() {
        if (key_ != nullptr) RegCloseKey(key_);
    }
    // Receives the handle from a registry call. Use it only on a Key that holds none yet, since an
    // earlier handle would be overwritten without being closed.
    HKEY* out() { return &key_; }
    HKEY get() const { return key_; }

private:
    HKEY key_ = nullptr;
};

} // namespace

RegistrySettingsStore::RegistrySettingsStore(std::string_view key_path) : key_path_(key_path) {}

// Puts a single backslash between the parts whether or not the key path ends with one; with an
// empty key path the section stands alone.
std::string RegistrySettingsStore::subkey(std::string_view section) const {
    std::string path = key_path_;
    if (!path.empty() && path.back() != '\\') path += '\\';
    path += section;
    return path;
}

bool RegistrySettingsStore::query(std::string_view section, std::string_view key, Value& value) const {
    for (const Write& w : writes_) {
        if (same_setting_name(w.section, section) && same_setting_name(w.key, key)) {
            value = w.value;
            return true;
        }
    }
    // A key that cannot be opened, for whatever reason, counts as a missing value, so the readers
    // fall back to their default.
    Key opened;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, subkey(section).c_str(), 0, KEY_QUERY_VALUE, opened.out()) != ERROR_SUCCESS)
        return false;
    const std::string name(key);
    // The size first; a value that changes in between is read again.
    for (int attempt = 0; attempt < 4; ++attempt) {
        DWORD type = 0;
        DWORD size = 0;
        if (RegQueryValueExA(opened.get(), name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return false;
        value.bytes.assign(size, 0);
        const LONG status = RegQueryValueExA(opened.get(), name.c_str(), nullptr, &type, value.bytes.data(), &size);
        // The value grew after its size was asked, so the size is fetched afresh; after four such
        // tries the value counts as missing.
        if (status == ERROR_MORE_DATA) continue;
        if (status != ERROR_SUCCESS) return false;
        // The value may also have shrunk in between; only the bytes delivered are kept, because
        // the readers check the size.
        value.bytes.resize(size);
        value.type = type;
        return true;
    }
    return false;
}

// Replaces an earlier write to the same name in place, so the last one wins and query() can stop
// at its first match.
void RegistrySettingsStore::hold(std::string_view section, std::string_view key, Value value) {
    for (Write& w : writes_) {
        if (same_setting_name(w.section, section) && same_setting_name(w.key, key)) {
            w.value = std::move(value);
            return;
        }
    }
    writes_.push_back(Write{std::string(section), std::string(key), std::move(value)});
}

int RegistrySettingsStore::read_integer(std::string_view section, std::string_view key, int default_value) const {
    Value v;
    // The size check must come before the copy below, which reads four bytes whatever the registry
    // delivered.
    if (!query(section, key, v) || v.type != REG_DWORD || v.bytes.size() != sizeof(DWORD)) return default_value;
    std::int32_t n = 0;
    std::memcpy(&n, v.bytes.data(), sizeof n);
    return n;
}

double RegistrySettingsStore::read_float(std::string_view section, std::string_view key, double default_value) const {
    Value v;
    if (!query(section, key, v) || v.type != REG_BINARY || v.bytes.size() != sizeof(double)) return default_value;
    double d = 0;
    std::memcpy(&d, v.bytes.data(), sizeof d);
    return d;
}

std::string RegistrySettingsStore::read_string(std::string_view section, std::string_view key,
                                               std::string_view default_value) const {
    Value v;
    if (!query(section, key, v) || v.type != REG_SZ) return std::string(default_value);
    // Stored with its terminator, as a rule; a text may also lack it.
    std::size_t n = v.bytes.size();
    while (n > 0 && v.bytes[n - 1] == '\0') --n;
    std::string text(reinterpret_cast<const char*>(v.bytes.data()), n);
    // A NUL inside the text ends it as well: the bytes of "ab\0cd\0" read as "ab".
    return text.substr(0, text.find('\0'));
}

void RegistrySettingsStore::write_integer(std::string_view section, std::string_view key, int value) {
    Value v{REG_DWORD, std::vector<unsigned char>(sizeof(DWORD))};
    const std::int32_t n = value;
    std::memcpy(v.bytes.data(), &n, sizeof n);
    hold(section, key, std::move(v));
}

void RegistrySettingsStore::write_float(std::string_view section, std::string_view key, double value) {
    Value v{REG_BINARY, std::vector<unsigned char>(sizeof(double))};
    std::memcpy(v.bytes.data(), &value, sizeof value);
    hold(section, key, std::move(v));
}

void RegistrySettingsStore::write_string(std::string_view section, std::string_view key, std::string_view value) {
    // Up to the first NUL, which would end the text for every reader.
    const std::string_view text = value.substr(0, value.find('\0'));
    Value v{REG_SZ, std::vector<unsigned char>(text.begin(), text.end())};
    // The size passed to the registry for a REG_SZ counts the terminator, so "ab" is held as three
    // bytes.
    v.bytes.push_back('\0');
    hold(section, key, std::move(v));
}

bool RegistrySettingsStore::save() {
    for (const Write& w : writes_) {
        Key opened;
        if (RegCreateKeyExA(HKEY_CURRENT_USER, subkey(w.section).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_SET_VALUE, nullptr, opened.out(), nullptr) != ERROR_SUCCESS)
            return false;
        if (RegSetValueExA(opened.get(), w.key.c_str(), 0, w.value.type, w.value.bytes.data(),
                           static_cast<DWORD>(w.value.bytes.size())) != ERROR_SUCCESS)
            return false;
    }
    // Reached only when every value is set. After a failure the list stays whole, so the next
    // save() sets all the values again, including those already stored.
    writes_.clear();
    return true;
}
