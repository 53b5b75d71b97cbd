// Writing the job's mesh with the plug-in's writers so that a failed run
// loses nothing: write_output writes the file beside its place and puts it
// there only when it is whole (files/ReplacingFile.h); this adds the tool's
// messages, as files/AtomicFile.h gives them for the other writers.
#pragma once

#include <cstdint>
#include <string>

#include "files/AtomicFile.h"
#include "plugin/output/Output.h"

// Writes the job's mesh to `path` in `format`. Empty on success; otherwise
// one line naming the file, and `path` is as it was before (an existing file
// untouched, no temporary left behind). For the rms kind a report line that
// does not reach standard output is such a failure too.
std::string write_output_atomically(const std::string& path, const std::string& texture, std::uint32_t colour,
                                    OutputFormat format);
