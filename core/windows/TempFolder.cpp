#include "core/TempFolder.h"

#include <windows.h>

std::string temp_folder() {
    // The length first: the folder may be longer than MAX_PATH.
    std::string folder(MAX_PATH + 1, '\0');
    DWORD n = GetTempPathA(static_cast<DWORD>(folder.size()), folder.data());
    if (n >= folder.size()) {
        folder.assign(n + 1, '\0');
        n = GetTempPathA(static_cast<DWORD>(folder.size()), folder.data());
    }
    folder.resize(n < folder.size() ? n : 0);
    if (folder.empty()) return ".\\"; // no folder known: the current one
    if (folder.back() != '\\' && folder.back() != '/') folder += '\\';
    return folder;
}
