// A batch: optiland IN1 IN2 ... -o OUTDIR/ --format KIND meshes many inputs
// in one process, side by side on the engine's pool (Workers::run_jobs),
// each as the one-input run with the same options would (the same bytes),
// into OUTDIR/NAME.KIND. Inputs may be files, folders (their height fields
// by extension) and @LIST files of paths, one a line.
#pragma once

#include <string>
#include <vector>

#include "tools/optiland/Options.h"

// The runs' lines on stderr in the inputs' order (each its summary or its
// error line), then a total unless quiet. Exit code 0, EXIT_INPUT when any
// input failed, EXIT_USAGE or EXIT_OUTPUT when the batch could not start
// (two inputs with one output name, an unreadable list, no output folder).
int run_batch(const Options& options);

// The inputs that `given` stands for, in order, or the error line's text
// (`problem` set): a folder's height fields sorted by name, a list's lines
// (blank ones and those starting with # left out).
std::vector<std::string> batch_input_paths(const std::vector<std::string>& given, std::string& problem);

// OUTDIR/NAME.EXT for the input DIR/NAME.SOMETHING.
std::string batch_output_path(const std::string& folder, const std::string& input, std::string_view extension);
