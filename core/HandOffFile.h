// Opening the hand-off file for writing in a folder that other users or
// programs may share (/tmp): someone could have put a link or a file of their
// own at its name beforehand, to have the export overwrite a file of ours or
// read our terrain. One implementation per platform: core/HandOffFile.cpp
// (POSIX), core/windows/HandOffFile.cpp.
#pragma once

#include <memory>
#include <ostream>
#include <string>

// The file at `path`, opened for writing in binary (the bytes as written,
// no line-end translation) without following a link in its last component.
// POSIX: created readable and writable by the user alone; an existing file is
// taken only when it is a regular file that the user owns, and is then made
// private (mode 0600). Windows: an existing file is taken only when it is a
// plain disk file, not a folder, a device or a reparse point (a symbolic
// link or junction). A file that is taken is emptied. Null when the file
// cannot be opened or is refused; `problem` then says why in a few words.
std::unique_ptr<std::ostream> open_private_output(const std::string& path, std::string& problem);
