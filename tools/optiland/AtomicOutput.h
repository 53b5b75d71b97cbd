// Writing the job's mesh so that a failed run loses nothing: write_output
// writes the file beside its place and puts it there only when it is whole
// (plugin/output/ReplacingFile.h); this adds the tool's messages and the
// removal of a named temporary when a signal ends the tool.
#pragma once

#include <cstdint>
#include <functional>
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

// Removes the temporary file, if one with a name is being written, and
// re-raises the signal: installed for SIGINT, SIGTERM and SIGHUP. SIGXFSZ is
// ignored so that a file-size limit fails the write (reported, cleaned up)
// instead of killing the process.
void install_output_signal_handlers();
