#include "plugin/heightfield/PgmReader.h"

#include <algorithm>
#include <cstdint>
#include <istream>
#include <new>
#include <streambuf>
#include <vector>

namespace {

int bits_for_maxval(int maxval) {
    if (maxval < 256) return 8;
    if (maxval < 65536) return 16;
    return 32;
}

// The samples of an input of unknown length, collected in pieces of 8 MiB as
// they arrive and copied into the map once all of them have come; each piece
// is released as soon as it is copied, so the whole takes little more than
// the map itself.
template <class Sample>
std::unique_ptr<Map> read_in_pieces(std::istream& in, PgmCheckedRead& r) {
    const PgmHeader& h = r.header;
    const std::uint64_t count = h.sample_count();
    constexpr std::uint64_t piece_samples = (std::uint64_t(8) << 20) / sizeof(Sample);
    std::vector<array<Sample>> pieces;
    while (r.samples_read < count) {
        const std::uint64_t want = std::min(piece_samples, count - r.samples_read);
        pieces.emplace_back(static_cast<std::ptrdiff_t>(want), for_overwrite);
        Sample* out = pieces.back().data();
        const std::uint64_t got = h.kind == '2' ? read_text_samples(in, out, want) : read_raw_samples(in, out, want);
        r.samples_read += got;
        if (got < want) {
            r.outcome = in.eof() ? PgmOutcome::SAMPLES_END : PgmOutcome::BAD_SAMPLE;
            return nullptr;
        }
    }
    std::unique_ptr<Map> map = Map::make(h.bits_per_sample(), h.width, h.height, for_overwrite);
    if (map == nullptr) {
        r.outcome = PgmOutcome::NO_MEMORY;
        return nullptr;
    }
    Sample* to = static_cast<SampleMap<Sample>&>(*map).samples.data();
    for (array<Sample>& piece : pieces) {
        to = std::copy_n(piece.data(), piece.length(), to);
        piece = array<Sample>();
    }
    return map;
}

// The samples of an input whose length was found sufficient, read straight
// into the map.
template <class Sample>
std::unique_ptr<Map> read_at_once(std::istream& in, PgmCheckedRead& r) {
    const PgmHeader& h = r.header;
    const std::uint64_t count = h.sample_count();
    std::unique_ptr<Map> map = Map::make(h.bits_per_sample(), h.width, h.height, for_overwrite);
    if (map == nullptr) {
        r.outcome = PgmOutcome::NO_MEMORY;
        return nullptr;
    }
    Sample* out = static_cast<SampleMap<Sample>&>(*map).samples.data();
    r.samples_read = h.kind == '2' ? read_text_samples(in, out, count) : read_raw_samples(in, out, count);
    if (r.samples_read < count) {
        r.outcome = in.eof() ? PgmOutcome::SAMPLES_END : PgmOutcome::BAD_SAMPLE;
        return nullptr;
    }
    return map;
}

template <class Sample>
std::unique_ptr<Map> read_samples(std::istream& in, PgmCheckedRead& r) {
    try {
        return r.body_length >= 0 ? read_at_once<Sample>(in, r) : read_in_pieces<Sample>(in, r);
    } catch (const std::bad_alloc&) { // a piece, or the list of pieces
        r.outcome = PgmOutcome::NO_MEMORY;
        return nullptr;
    }
}

} // namespace

int PgmHeader::bits_per_sample() const { return bits_for_maxval(maxval); }

// Works on the buffer directly so that the stream's state is never touched.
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

bool read_pgm_header(std::istream& in, PgmHeader& header) {
    char magic = 0;
    PgmHeader h;
    // The magic and the kind are separate characters: white space may part them.
    in >> magic >> h.kind >> h.width >> h.height >> h.maxval;
    if (in.fail()) return false; // a token was never read
    if (magic != 'P' || (h.kind != '2' && h.kind != '5')) return false;
    header = h;
    return true;
}

std::unique_ptr<Map> read_pgm_map(std::istream& in) {
    PgmHeader h;
    if (!read_pgm_header(in, h)) return nullptr;
    if (h.width < 1 || h.height < 1) return nullptr;

    const int bits = h.bits_per_sample();
    const std::uint64_t count = h.sample_count();
    // A text sample takes at least one character, a raw one its full width.
    std::uint64_t least_length = count;
    if (h.kind == '5') {
        in.get(); // the one separator after maxval, even if it is white space
        least_length = count * static_cast<std::uint64_t>(bits / 8);
    }
    // Let no header ask for a block that the input could never fill.
    const std::int64_t remaining = remaining_length(in);
    if (remaining >= 0 && static_cast<std::uint64_t>(remaining) < least_length) return nullptr;

    std::unique_ptr<Map> map = Map::make(bits, h.width, h.height);
    if (map == nullptr) return nullptr;
    if (h.kind == '2') {
        map->load_text_samples(in);
    } else {
        map->load_raw_samples(in);
    }
    map->compute_range();
    return map;
}

PgmCheckedRead read_pgm_map_checked(std::istream& in, const std::function<bool(const PgmHeader&)>& admit) {
    PgmCheckedRead r;
    if (!read_pgm_header(in, r.header) || r.header.width < 1 || r.header.height < 1) {
        r.outcome = PgmOutcome::NOT_PGM;
        return r;
    }
    if (admit && !admit(r.header)) {
        r.outcome = PgmOutcome::REFUSED;
        return r;
    }
    const PgmHeader& h = r.header;
    const int bits = h.bits_per_sample();
    const std::uint64_t count = h.sample_count();
    if (h.kind == '5') {
        in.get(); // the one separator after maxval
        r.body_needed = count * static_cast<std::uint64_t>(bits / 8);
    } else {
        r.body_needed = 2 * count - 1; // a digit per sample, a blank between two
    }
    r.body_length = remaining_length(in);
    if (r.body_length >= 0 && static_cast<std::uint64_t>(r.body_length) < r.body_needed) {
        r.outcome = PgmOutcome::BODY_TOO_SHORT;
        return r;
    }

    switch (bits) {
    case 8: r.map = read_samples<std::uint8_t>(in, r); break;
    case 16: r.map = read_samples<std::uint16_t>(in, r); break;
    default: r.map = read_samples<std::uint32_t>(in, r); break;
    }
    if (r.map == nullptr) return r;
    r.map->compute_range();
    r.outcome = PgmOutcome::READ;
    return r;
}
