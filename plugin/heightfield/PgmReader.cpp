#include "plugin/heightfield/PgmReader.h"

#include <cstdint>
#include <istream>
#include <streambuf>

namespace {

// Characters left between the stream's position and its end, or -1 when the
// stream cannot tell (not seekable). Works on the buffer directly so that the
// stream's state is never touched, and puts the position back.
std::int64_t remaining_length(std::istream& in) {
    std::streambuf* sb = in.rdbuf();
    if (sb == nullptr) return -1;
    const std::streampos here = sb->pubseekoff(0, std::ios_base::cur, std::ios_base::in);
    if (here == std::streampos(-1)) return -1;
    const std::streampos end = sb->pubseekoff(0, std::ios_base::end, std::ios_base::in);
    if (sb->pubseekpos(here, std::ios_base::in) != here) {
        in.setstate(std::ios_base::badbit); // the position is lost
        return 0;
    }
    if (end == std::streampos(-1)) return -1;
    return static_cast<std::int64_t>(end - here);
}

int bits_for_maxval(int maxval) {
    if (maxval < 256) return 8;
    if (maxval < 65536) return 16;
    return 32;
}

} // namespace

std::unique_ptr<Map> read_pgm_map(std::istream& in) {
    char magic = 0;
    char kind = 0;
    int width = 0;
    int height = 0;
    int maxval = 0;
    // The magic and the kind are separate characters: white space may part them.
    in >> magic >> kind >> width >> height >> maxval;
    if (in.fail()) return nullptr; // a token was never read
    if (magic != 'P' || (kind != '2' && kind != '5')) return nullptr;
    if (width < 1 || height < 1) return nullptr;

    const int bits = bits_for_maxval(maxval);
    const std::uint64_t count = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
    // A text sample takes at least one character, a raw one its full width.
    std::uint64_t least_length = count;
    if (kind == '5') {
        in.get(); // the one separator after maxval, even if it is white space
        least_length = count * static_cast<std::uint64_t>(bits / 8);
    }
    // Let no header ask for a block that the input could never fill.
    const std::int64_t remaining = remaining_length(in);
    if (remaining >= 0 && static_cast<std::uint64_t>(remaining) < least_length) return nullptr;

    std::unique_ptr<Map> map = Map::make(bits, width, height);
    if (map == nullptr) return nullptr;
    if (kind == '2') {
        map->load_text_samples(in);
    } else {
        map->load_raw_samples(in);
    }
    map->compute_range();
    return map;
}
