// An output file that is written beside its target and takes the target's
// place only when it is complete: a write that fails or is cut short (a full
// disk, a failing writer, a killed process) never leaves a partial file at
// the target, and a file already there stays as it was until then. All the
// platform's file calls of the writers are here (ReplacingFile.cpp, one
// section per platform).
//
// POSIX: the new file is an unnamed file in the target's folder
// (O_TMPFILE), which once complete is linked straight to the target's name
// where no file has it, or else given a name beside it (".NAME.PID-N.tmp",
// through /proc/self/fd) and renamed over the target; where the file system
// has no unnamed files, it is created under that name from the start
// (O_CREAT | O_EXCL, so no other file is ever taken over). Such a name
// carries the writer's process id: before the first file a process writes
// in a folder, the ones there whose process no longer exists (left by a run
// killed between the naming and the rename) are removed. A symbolic link
// as the target is followed: the file it leads to is replaced, the link
// stays. A target that exists and is neither a regular file nor a folder (a
// device such as /dev/null, a pipe) is written in place, since a rename
// would replace the device itself. A replaced file keeps its permission
// bits; a new one gets 0666 less the umask.
//
// Windows: the new file is created beside the target under the name
// ".NAME.PID-N.tmp" (CREATE_NEW) and moved over the target with MoveFileExA
// and MOVEFILE_REPLACE_EXISTING.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>

class ReplacingFile final : public std::ostream {
public:
    // Starts the file for `target`; is_open() tells whether it could be.
    // With `unnamed` false the file has its name from the start, as where
    // the file system has no unnamed files (POSIX; Windows always names it).
    explicit ReplacingFile(const char* target, bool unnamed = true);
    // Discards the file unless commit() put it in place.
    ~ReplacingFile() override;
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;

    bool is_open() const { return open_; }

    // True when the file was given descriptor 1 (POSIX: a process started
    // with its standard output closed hands that number to the first file
    // it opens), so that what goes to standard output lands in the file.
    bool holds_standard_output() const;

    // With `complete`: writes out what is buffered and puts the file in the
    // target's place. Without it, or when a write, the close or the rename
    // fails: removes the file, and the target stays as it was. True when
    // the target now holds the whole file. On failure errno (POSIX) holds
    // the system's reason, 0 when there was none (an incomplete file).
    bool commit(bool complete);

    // Writes out what is buffered, then puts `size` bytes at `offset` of the
    // file over what is there (a count that a header gives before the
    // records it counts, known only once they are written); later writes
    // still go to the end. False, with error() set, when a write fails or
    // the file is written in place (a device or pipe cannot go back).
    bool overwrite(std::uint64_t offset, const void* data, std::size_t size);
    // Whether the target is a device or pipe, written directly.
    bool in_place() const { return in_place_; }

    // The system's error number of the first failure (errno on POSIX,
    // GetLastError on Windows); 0 while none.
    int error() const { return error_; }

private:
    std::string target_;     // where the file goes: the target, or the file its link leads to
    std::string temporary_;  // the file's name beside the target, while it has one
    int temporary_slot_ = -1; // where the signal handler finds that name (-1: nowhere)
    std::intptr_t file_ = -1; // the descriptor or handle
    bool open_ = false;
    bool unnamed_ = false;   // no name yet (O_TMPFILE)
    bool in_place_ = false;  // a device or pipe, written directly
    int error_ = 0;
    std::unique_ptr<std::streambuf> buffer_;
};

// The name of a file being written beside its target, for a signal
// handler that removes it before the process ends; null when none has a
// name (an unnamed file goes with the process). Async-signal-safe.
const char* pending_output_temporary() noexcept;
// Removes every file being written beside its target under a name, on
// any thread (up to 64 at once). Async-signal-safe.
void remove_pending_output_temporaries() noexcept;
