// libFuzzer target: the engine's PGM reader (read_pgm_map, and the checked
// reading by the same rules), the reader of the plug-in's hand-off file and
// of the host's PGM terrains. The bytes are read from a string stream, which
// can seek, and from a stream buffer that cannot and hands them out a few at
// a time, as a pipe does. A map must have its header's size and kind and its
// samples' range; a map from the pipe means that every sample came, so the
// same bytes give the same map from the string stream, and both readings
// stop at the same character; the checked reading gives a map only where
// read_pgm_map gives the same one.
//
// What the reader may allocate: from the string stream, the input's length
// bounds the grid (a sample takes a character at least); from the pipe the
// samples are collected as they arrive. The checked reading is also given
// a bound of its own on the grid, as the tool gives it.
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

#include "tests/fuzz/pgm_checks.h"
#include "tests/heightfield/test_streams.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);

    PgmHeader h;
    std::istringstream head(bytes);
    const bool has_header = read_pgm_header(head, h);

    std::istringstream file(bytes);
    const std::unique_ptr<Map> from_file = read_pgm_map(file);
    // A chunk of 1 to 13 characters, so that tokens straddle chunks.
    TrickleBuf pipe_buffer(bytes, 1 + size % 13);
    std::istream pipe(&pipe_buffer);
    const std::unique_ptr<Map> from_pipe = read_pgm_map(pipe);

    if (from_file) {
        require(has_header && h.width >= 1 && h.height >= 1);
        check_map(*from_file, h);
    }
    const std::string file_rest = rest_of(file);
    if (from_pipe) {
        require(has_header);
        check_map(*from_pipe, h);
        require(from_file != nullptr && same_map(*from_pipe, *from_file));
        require(rest_of(pipe) == file_rest);
    }

    std::istringstream checked_in(bytes);
    const PgmCheckedRead checked = read_pgm_map_checked(
        checked_in, [](const PgmHeader& header) { return header.sample_count() <= (std::uint64_t{1} << 24); });
    require((checked.outcome == PgmOutcome::READ) == (checked.map != nullptr));
    if (checked.map) {
        require(from_file != nullptr && same_map(*checked.map, *from_file));
        require(rest_of(checked_in) == file_rest);
    }
    return 0;
}
