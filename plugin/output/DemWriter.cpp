#include "plugin/output/DemWriter.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "plugin/Job.h"
#include "files/StandardOutput.h"
#include "plugin/output/TextFormat.h"

namespace {

// The largest grey value of a PGM file: readers (netpbm's, the engine's own)
// refuse a larger maxval, which the heights of a 32-bit map can reach.
constexpr long long kPgmMaxval = 65535;

// PGM wants whole numbers from 0 to maxval. The heights of the map are
// unsigned, and the surface between them never leaves their range except by
// rounding, which can take a value just below 0 down to -1; heights above
// the grey range of PGM are written as its top.
long long pgm_value(double v, long long maxval) {
    if (!(v > 0.0)) return 0; // NaN too
    if (v >= static_cast<double>(maxval)) return maxval;
    return static_cast<long long>(v);
}

} // namespace

bool write_dem(std::ostream& os) { return write_dem(job, os); }

bool write_dem(const JobState& from, std::ostream& os) {
    const Map& map = *from.height_map;
    GreedySubdivision& mesh = *from.triangulation;
    const long long maxval = std::max<long long>(1, pgm_value(map.max_height, kPgmMaxval));

    TextOut out(os);
    out.text("P2 ");
    out.integer(map.width);
    out.text(' ');
    out.integer(map.height);
    out.text(' ');
    out.integer(maxval);
    out.line_end();

    // Rows run on: a line ends only where it reaches 60 characters.
    constexpr std::size_t kLineLength = 60;
    std::size_t line_length = 0;
    for (int y = 0; y < map.height; ++y) {
        for (int x = 0; x < map.width; ++x) {
            line_length += out.integer(pgm_value(dem_value(mesh.surface_height(x, y)), maxval));
            if (line_length < kLineLength) {
                out.text(' ');
                ++line_length;
            } else {
                out.line_end();
                line_length = 0;
            }
        }
    }
    out.line_end();
    out.flush();
    return out.ok();
}

bool write_rms(std::ostream& report) { return write_rms(job, report); }

bool write_rms(const JobState& from, std::ostream& report) {
    GreedySubdivision& mesh = *from.triangulation;
    TextOut out(report);
    out.integer(mesh.point_count());
    out.text("\t\t");
    out.real(mesh.rms_deviation());
    out.line_end();
    out.flush();
    return out.ok();
}

bool write_rms() { return write_rms(job); }

bool write_rms(const JobState& from) {
    std::ostringstream line;
    return write_rms(from, line) && write_standard_output(line.view());
}
