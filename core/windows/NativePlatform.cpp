/*
 * Binds the platform-neutral factory functions to their Windows classes: the Win32 dialogs and the
 * registry store.
 */
#include "core/NativePlatform.h"

#include "core/windows/RegistrySettingsStore.h"
#include "parameters/win32/Win32UserInterface.h"

std::unique_ptr<UserInterface> native_user_interface() { return std::make_unique<Win32UserInterface>(); }

std::unique_ptr<SettingsStore> open_user_settings(std::string_view key_path) {
    return std::make_unique<RegistrySettingsStore>(key_path);
}
