// The surface the mesh approximates, sampled at every grid point: the DEM
// (a plain PGM image, type P2, of the height map's size) and the RMS report.
#pragma once

#include <cmath>
#include <ostream>

struct JobState;

// The whole number written for a surface height, as a real: the ceiling
// when the fraction (with the sign of v) is above one half, else the floor.
// 2.51 -> 3, 2.5 -> 2, -0.2 -> -1.
inline double dem_value(double v) {
    // The remainder of v / 1 with the sign of v, as fmod has it; the
    // subtraction is exact.
    const double fraction = v - std::trunc(v);
    return fraction > 0.5 ? std::ceil(v) : std::floor(v);
}

// Writes the DEM: the header "P2 W H maxval", then the grid's values, row 0
// first, as plain integers separated by spaces, a line ending once it
// reaches 60 characters. maxval is the height map's largest height, kept
// within what PGM allows (at least 1, at most 65535: a 32-bit map can hold
// heights that no PGM reader takes); values are clamped to 0 .. maxval. True
// when every byte reached the stream.
bool write_dem(std::ostream& os);
// The same for the mesh and map of `from`, any job record.
bool write_dem(const JobState& from, std::ostream& os);

// The report line: the mesh's point count, two tabs and its RMS deviation
// from the height map. True when the line reached the stream.
bool write_rms(std::ostream& report);
bool write_rms(const JobState& from, std::ostream& report);

// The report line to standard output, byte for byte (StandardOutput.h).
// True when it got there.
bool write_rms();
bool write_rms(const JobState& from);
