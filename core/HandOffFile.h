// Opening the hand-off file for writing in a folder that other users may
// share (/tmp): another user could have put a link or a file of their own at
// its name beforehand, to have the export overwrite a file of ours or read
// our terrain.
#pragma once

#include <memory>
#include <ostream>
#include <string>

// The file at `path`, opened for writing without following a link in its
// last component, created readable and writable by the user alone. An
// existing file is taken only when it is a regular file that the user owns;
// it is then made private (mode 0600) and emptied. Null when the file cannot
// be opened or is refused; `problem` then says why in a few words.
std::unique_ptr<std::ostream> open_private_output(const std::string& path, std::string& problem);
