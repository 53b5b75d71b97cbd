// The mesh command, optiland's default: reads the input, refines its mesh
// to the goal (on one thread, or on tiles with some kinds written as the
// faces are finished) and writes one output file, with the CRS beside it
// for the kinds in map coordinates.
#pragma once

#include "tools/optiland/Options.h"

// Runs the command; its exit code (Options.h). Progress, warnings, the
// summary and the error line go to stderr.
int run_mesh(const Options& options);
