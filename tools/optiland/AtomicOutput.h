// Writing the job's mesh so that a failed run loses nothing: the file is
// written under a temporary name beside its final place and renamed into it
// only when write_output reports the whole file written.
#pragma once

#include <cstdint>
#include <string>

#include "plugin/output/Output.h"

// Writes the job's mesh to `path` in `format`. Empty on success; otherwise
// one line naming the file, and `path` is as it was before (an existing file
// untouched, no temporary left behind). For the rms kind a report line that
// does not reach standard output is such a failure too.
//
// A path that exists and is neither a regular file nor a directory (a
// device such as /dev/null, a pipe) is written directly, since renaming over
// it would replace the device. A symbolic link is followed: the file it
// points to is replaced, the link stays. The replaced file keeps its
// permission bits; a new one gets the usual ones (0666 less the umask).
std::string write_output_atomically(const std::string& path, const std::string& texture, std::uint32_t colour,
                                    OutputFormat format);

// Removes the temporary file, if one is being written, and re-raises the
// signal: installed for SIGINT, SIGTERM and SIGHUP by the first call of
// write_output_atomically. SIGXFSZ is ignored so that a file-size limit
// fails the write (reported, cleaned up) instead of killing the process.
void install_output_signal_handlers();
