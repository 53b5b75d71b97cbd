// The folder for temporary files.
#pragma once

#include <string>

// $TMPDIR when it is set and not empty, else "/tmp"; always ending with '/'.
// Any length.
std::string temp_folder();
