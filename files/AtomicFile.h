// Files written so that a failed run loses nothing, for any writer of a
// stream: the file is written beside its place and put there only when it
// is whole (ReplacingFile.h), and a failure comes back as one line that
// names the file and says why ("cannot write output 'x.glb': No space left
// on device"). Also the removal of a named temporary when a signal ends the
// process. POSIX only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

// `write` writes the whole file to the stream and says whether it did.
// Empty on success; otherwise one line naming the file ("output 'PATH'"),
// and `path` is as it was before (an existing file untouched, no temporary
// left behind). An exception from `write` is such a failure, named by its
// cause (failure_cause).
std::string write_file_atomically(const std::string& path, const std::function<bool(std::ostream&)>& write);

// A file written a piece at a time while other work goes on (output
// produced as the mesh is), put in place only by finish(): until then, and
// when anything fails, the target stays as it was.
class StreamedFile {
public:
    explicit StreamedFile(const std::string& path);
    ~StreamedFile();
    StreamedFile(const StreamedFile&) = delete;
    StreamedFile& operator=(const StreamedFile&) = delete;

    // Whether a file at `path` can be written so: one that does not exist
    // yet or a regular one (not "-", a folder, a device or a pipe, which a
    // file written in place would have to stream to as it goes).
    static bool possible(const std::string& path);

    // The stream to write to; null when the file could not be started
    // (finish then says why).
    std::ostream* stream();
    // Puts bytes over what is at `offset` (a count a header gives before
    // what it counts); false when that fails (finish says why).
    bool overwrite(std::uint64_t offset, const void* data, std::size_t size);
    // With `complete`: puts the file in place. Empty on success, else the
    // failure line as write_file_atomically gives it (`cause`, when given,
    // being what ended the writing). Without `complete` it drops the file.
    std::string finish(bool complete, const std::string& cause = {});

private:
    std::string path_;
    struct File;
    std::unique_ptr<File> file_;
};

// Removes the temporary file, if one with a name is being written, and
// re-raises the signal: installed for SIGINT, SIGTERM and SIGHUP. SIGXFSZ is
// ignored so that a file-size limit fails the write (reported, cleaned up)
// instead of killing the process.
void install_output_signal_handlers();

// The pieces of the failure lines, for writers with a wrapper of their own:
// `message` with ": " and the system's text for `error_number` appended
// (unless it is 0), and the cause of a writer's exception ("not enough
// memory", or its what()): writers read heights as they go and allocate
// their tables, so what ended the write is said rather than an errno left
// over.
std::string with_system_reason(std::string message, int error_number);
std::string failure_cause(const std::exception& e);
