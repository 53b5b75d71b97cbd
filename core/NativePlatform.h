// What the module takes from the platform it is built for: the user
// interface that shows real windows and the user's settings store. Each
// platform has its own NativePlatform.cpp (core/ for Linux, core/windows/
// for Windows); the temporary folder and the hand-off file are in
// TempFolder.h and HandOffFile.h, likewise one implementation per platform.
#pragma once

#include <memory>
#include <string_view>

#include "core/SettingsStore.h"
#include "core/UserInterface.h"

// The platform's toolkit: FLTK windows on Linux, Win32 dialogs on Windows.
std::unique_ptr<UserInterface> native_user_interface();

// The user's settings store of `key_path` ("software\Orvalin\Brenmoor"):
// a settings file on Linux, the registry under HKEY_CURRENT_USER on Windows.
// Null when the platform has no place for it.
std::unique_ptr<SettingsStore> open_user_settings(std::string_view key_path);
