/*
 * Supplies the Linux build's FLTK windows and file-backed settings.
 */
#include "core/NativePlatform.h"

#include "core/IniSettingsStore.h"
#include "parameters/FltkUserInterface.h"

std::unique_ptr<UserInterface> native_user_interface() { return std::make_unique<FltkUserInterface>(); }

std::unique_ptr<SettingsStore> open_user_settings(std::string_view key_path) {
    // Null when XDG_CONFIG_HOME is not absolute and HOME is unset or empty.
    return IniSettingsStore::open_user_store(key_path);
}
