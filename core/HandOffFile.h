// The file through which one export hands the terrain to the engine, in a
// temporary folder that other exports, users or programs may share (/tmp).
// Each export creates a new file of its own there, under a name that no
// file had ("~temp.<random>.pgm"), never opening a file or link that was
// there before; the engine reads it back through the same open file, not by
// its name, which another program could replace in between; and it is
// removed when the export is done with it. One implementation per platform:
// core/HandOffFile.cpp (POSIX), core/windows/HandOffFile.cpp.
//
// POSIX: created with O_CREAT | O_EXCL | O_NOFOLLOW, readable and writable
// by the user alone (mode 0600); removed by name when the object goes, if
// the name still leads to this file. Windows: created with CREATE_NEW,
// opened by no one else while it exists, and deleted when its handle closes
// (FILE_FLAG_DELETE_ON_CLOSE), even when the process ends abruptly.
#pragma once

#include <istream>
#include <memory>
#include <ostream>
#include <string>

class HandOffFile {
public:
    // A new file in `folder` (a path ending with the separator). Null when
    // none can be created there; `problem` then says why in a few words.
    static std::unique_ptr<HandOffFile> create(const std::string& folder, std::string& problem);

    // Closes the file and removes it.
    virtual ~HandOffFile() = default;

    // The name it was created under.
    virtual const std::string& path() const = 0;

    // Writes the file from its start, in binary (no line-end translation).
    virtual std::ostream& output() = 0;

    // Writes out what output() holds; true when every byte written so far
    // reached the file.
    virtual bool flush_output() = 0;

    // What made a write fail, in a few words (empty while none failed).
    virtual std::string problem() const = 0;

    // Reads the file from its start through the open file; each call starts
    // again at the first byte.
    virtual std::istream& input() = 0;
};
