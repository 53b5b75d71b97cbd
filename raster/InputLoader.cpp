/*
 * Turns an InputRequest into a LoadedInput by choosing between the PGM reader here and the
 * RasterReader that the caller passes in. Standard input and inputs that cannot seek go straight
 * to the PGM reader, since their bytes come only once. A request with a driver, or a virtual path,
 * goes to the RasterReader before any check of the file system. A seekable file is told apart by
 * its first two bytes, then rewound or closed before its reader takes over. Problems come back as
 * a LoadedInput with a null map and a one-line error.
 */
#include "raster/InputLoader.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "plugin/heightfield/HandOff.h"
#include "plugin/heightfield/PgmReader.h"
#include "raster/DescriptorInput.h"
#include "raster/GridLimits.h"
#include "raster/MemoryBudget.h"

namespace {

// Leaves `map` null, which is how callers tell a failure from a loaded input.
LoadedInput failure(std::string message) {
    LoadedInput r;
    r.error = std::move(message);
    return r;
}

std::string quoted(const std::string& path) { return "'" + path + "'"; }

std::string grid_of(const PgmHeader& h) { return std::to_string(h.width) + " x " + std::to_string(h.height); }

// Starts with a space because it follows the quoted name; it serves both as a whole ending and as
// the start of a longer message that goes on after a colon.
const char* const kNotAccepted = " is not a PGM height field that the reader accepts (P2 or P5 by the Netpbm "
                                 "rules, maxval 1 to 65535, and a sample for every cell)";

// "sample 5 of 6 (column 2, row 2)": the sample after the first `before` ones.
std::string sample_named(std::uint64_t before, const PgmHeader& h) {
    // `before` counts from 0 and the message from 1: in a 3 x 2 grid with 4 samples before it, 4 %
    // 3 + 1 gives column 2 and 4 / 3 + 1 gives row 2.
    const auto width = static_cast<std::uint64_t>(h.width);
    return "sample " + std::to_string(before + 1) + " of " + std::to_string(h.sample_count()) + " (column " +
           std::to_string(before % width + 1) + ", row " + std::to_string(before / width + 1) + ")";
}

// The PGM reader by the Netpbm rules, checked: every cell has its sample,
// and the header's grid fits in memory before anything is allocated for it.
// `not_pgm` ends the message for an input that does not start with P2 or P5.
LoadedInput load_pgm(std::istream& in, const InputRequest& request, const std::string& not_pgm) {
    const std::string named = "input " + quoted(request.path);
    // Written by `admit` while the reader runs and read again in the REFUSED case, so it must
    // outlive the call.
    std::string refusal;
    auto admit = [&](const PgmHeader& h) {
        // The size is judged first, so a grid that is too small or too large gets that message and
        // not one about memory.
        refusal = grid_size_problem(h.width, h.height);
        if (refusal.empty()) {
            // For 8-bit samples and VRML output this is 1 + 1/8 + 4 = 5.125 bytes per point, so
            // 5125000 bytes for a 1000 x 1000 grid.
            const double bytes =
                static_cast<double>(h.sample_count()) * run_bytes_per_point(h.bits_per_sample() / 8, request.format);
            refusal = memory_problem(h.width, h.height, bytes, memory_room());
        }
        return refusal.empty();
    };
    PgmCheckedRead read = read_pgm_map_checked(in, admit, PgmRules::NETPBM);
    const PgmHeader& h = read.header;
    const std::string count = std::to_string(h.sample_count());
    // Only READ leaves the switch; each other outcome returns its own message, so the code below
    // it can rely on a complete map.
    switch (read.outcome) {
    case PgmOutcome::READ: break;
    case PgmOutcome::NOT_PGM: return failure(named + not_pgm);
    case PgmOutcome::BAD_HEADER: return failure(named + kNotAccepted + ": " + read.header_fault);
    case PgmOutcome::REFUSED: return failure(named + ": " + refusal);
    case PgmOutcome::BODY_TOO_SHORT:
        return failure(named + kNotAccepted + ": the " + count + " samples of its " + grid_of(h) + " grid take at least " +
                       std::to_string(read.body_needed) + " bytes, and " + std::to_string(read.body_length) +
                       " follow the header");
    case PgmOutcome::SAMPLES_END:
        return failure(named + kNotAccepted + ": it ends after " + std::to_string(read.samples_read) + " of the " +
                       count + " samples of its " + grid_of(h) + " grid");
    // `samples_read` counts the samples before the bad one, which is what sample_named expects.
    case PgmOutcome::BAD_SAMPLE:
        return failure(named + kNotAccepted + ": " + sample_named(read.samples_read, h) +
                       " is not a number of decimal digits");
    // UINT64_MAX marks a value that is not shown; the message then says only that the sample is
    // above the maxval.
    case PgmOutcome::SAMPLE_ABOVE_MAXVAL: {
        std::string message = named + kNotAccepted + ": " + sample_named(read.samples_read, h) + " is ";
        if (read.sample_value != UINT64_MAX) message += std::to_string(read.sample_value) + ", ";
        return failure(message + "above its maxval " + std::to_string(h.maxval));
    }
    case PgmOutcome::NO_MEMORY:
        return failure(named + ": not enough memory to read its " + grid_of(h) + " grid (" +
                       shown_bytes(static_cast<double>(h.sample_count()) * (h.bits_per_sample() / 8)) + " of " +
                       std::to_string(h.bits_per_sample()) + "-bit samples)");
    }
    // Checked after the read, so an input that is no valid PGM is reported as such first.
    if (request.band != 1)
        return failure(named + " is a PGM, which has one band: --band " + std::to_string(request.band) +
                       " applies to rasters read through GDAL");
    LoadedInput r;
    r.map = std::move(read.map);
    return r;
}

} // namespace

LoadedInput load_height_field(const InputRequest& request, const RasterReader& rasters) {
    const std::string& path = request.path;
    if (path == "-" && !request.driver.empty())
        return failure("input '-' (standard input) is read as a PGM; GDAL's " + request.driver +
                       " driver reads files, not standard input");
    if (path == "-") {
        DescriptorInput standard_input(STDIN_FILENO);
        std::istream in(&standard_input);
        LoadedInput r =
            load_pgm(in, request, " (standard input) is not a PGM height field; other rasters are read from files");
        // The descriptor's own error replaces whatever load_pgm returned, even a map, so the
        // message gives the failed read and not what the parser made of the bytes before it.
        if (standard_input.error() != 0)
            return failure("cannot read input '-' (standard input): " +
                           std::string(std::strerror(standard_input.error())));
        return r;
    }
    // GDAL's virtual file systems (/vsizip/..., /vsigzip/..., /vsicurl/...)
    // are no paths that stat could check: GDAL opens them.
    if (!request.driver.empty() || rasters.is_virtual_path(path)) return rasters.load(request);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return failure("cannot read input " + quoted(path) + ": " + std::strerror(errno));
    // On Linux a directory can be opened for reading, so it has to be caught before the open.
    if (S_ISDIR(st.st_mode)) return failure("input " + quoted(path) + " is a directory, not a height field");

    // Opened once: a pipe gives its bytes only once.
    std::ifstream in(path, std::ios::in | std::ios::binary);
    if (!in.is_open()) return failure("cannot read input " + quoted(path) + ": " + std::strerror(errno));
    std::streambuf& sb = *in.rdbuf();
    // Seeking by 0 from the current position moves nothing; it only asks whether the stream can
    // seek.
    const bool seekable = sb.pubseekoff(0, std::ios_base::cur, std::ios_base::in) != std::streampos(-1);
    if (!seekable) {
        // Nothing is looked at ahead of the reader: its first two characters
        // tell a PGM from anything else.
        return load_pgm(in, request,
                        " is not a PGM height field, and other rasters are read from files, not from a pipe");
    }
    // The engine's reader takes "P2" and "P5"; GDAL opens anything else by its name.
    char magic[2] = {0, 0};
    // A file of fewer than two bytes gives `got` below 2 and goes on to the RasterReader.
    const std::streamsize got = sb.sgetn(magic, 2);
    // load_pgm must see the two magic bytes again, so the input is refused when it cannot be
    // rewound.
    if (sb.pubseekpos(0, std::ios_base::in) != std::streampos(0))
        return failure("cannot read input " + quoted(path) + ": it cannot be read from its start again");
    if (got == 2 && magic[0] == 'P' && (magic[1] == '2' || magic[1] == '5')) return load_pgm(in, request, kNotAccepted);
    in.close();
    return rasters.load(request);
}
