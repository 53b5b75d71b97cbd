/*
 * Builds the folder from the environment on each call, without checking that it exists.
 */
#include "core/TempFolder.h"

#include <cstdlib>

std::string temp_folder() {
    const char* tmpdir = std::getenv("TMPDIR");
    std::string folder = tmpdir != nullptr && tmpdir[0] != '\0' ? tmpdir : "/tmp";
    if (folder.back() != '/') folder += '/';
    return folder;
}
