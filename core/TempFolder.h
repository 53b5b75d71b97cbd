// The folder for temporary files. One implementation per platform:
// core/TempFolder.cpp (POSIX), core/windows/TempFolder.cpp.
#pragma once

#include <string>

// POSIX: $TMPDIR when it is set and not empty, else "/tmp"; always ending
// with '/'. Windows: what GetTempPathA reports (from TMP, TEMP or the user's
// profile), ending with '\'. Any length.
std::string temp_folder();
