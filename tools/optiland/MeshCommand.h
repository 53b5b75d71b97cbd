// The mesh command, optiland's default: reads the input, refines its mesh
// to the goal (on one thread, or on tiles with some kinds written as the
// faces are finished) and writes one output file, with the CRS beside it
// for the kinds in map coordinates.
#pragma once

#include <iosfwd>

#include "tools/optiland/Options.h"

// Runs the command; its exit code (Options.h). Progress, warnings, the
// summary and the error line go to stderr.
// With `batch_inputs`, the batch (BatchCommand.h).
int run_mesh(const Options& options);

// One input of a batch, on the calling thread: the lines the run would
// print go to `lines` instead (no progress line), and the engine's own
// lines nowhere. forward_engine_messages must have been called first, once,
// so that the engine's messages become each run's error line.
int run_mesh(const Options& options, std::ostream& lines);
void forward_engine_messages();
