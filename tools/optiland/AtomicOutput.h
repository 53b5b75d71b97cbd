// Writing the job's mesh so that a failed run loses nothing: write_output
// writes the file beside its place and puts it there only when it is whole
// (files/ReplacingFile.h); this adds the tool's messages and the
// removal of a named temporary when a signal ends the tool.
#pragma once

#include <cstdint>
#include <cstddef>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "plugin/output/Output.h"

// Writes the job's mesh to `path` in `format`. Empty on success; otherwise
// one line naming the file, and `path` is as it was before (an existing file
// untouched, no temporary left behind). For the rms kind a report line that
// does not reach standard output is such a failure too.
std::string write_output_atomically(const std::string& path, const std::string& texture, std::uint32_t colour,
                                    OutputFormat format);

// The same for a writer of the tool's own: `write` writes the whole file to
// the stream and says whether it did. Empty on success, else the line.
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
