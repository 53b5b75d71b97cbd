#include "plugin/heightfield/PgmReader.h"

#include <algorithm>
#include <cstdint>
#include <istream>
#include <new>
#include <streambuf>
#include <string>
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
// the map itself. `read(out, want)` stores up to `want` samples at `out` and
// returns how many it stored; when that is fewer, it has set r.outcome.
template <class Sample, class Read>
std::unique_ptr<Map> read_in_pieces(PgmCheckedRead& r, Read read) {
    const PgmHeader& h = r.header;
    const std::uint64_t count = h.sample_count();
    constexpr std::uint64_t piece_samples = (std::uint64_t(8) << 20) / sizeof(Sample);
    std::vector<array<Sample>> pieces;
    while (r.samples_read < count) {
        const std::uint64_t want = std::min(piece_samples, count - r.samples_read);
        pieces.emplace_back(static_cast<std::ptrdiff_t>(want), for_overwrite);
        const std::uint64_t got = read(pieces.back().data(), want);
        r.samples_read += got;
        if (got < want) return nullptr;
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
template <class Sample, class Read>
std::unique_ptr<Map> read_at_once(PgmCheckedRead& r, Read read) {
    const PgmHeader& h = r.header;
    const std::uint64_t count = h.sample_count();
    std::unique_ptr<Map> map = Map::make(h.bits_per_sample(), h.width, h.height, for_overwrite);
    if (map == nullptr) {
        r.outcome = PgmOutcome::NO_MEMORY;
        return nullptr;
    }
    r.samples_read = read(static_cast<SampleMap<Sample>&>(*map).samples.data(), count);
    if (r.samples_read < count) return nullptr;
    return map;
}

bool is_white(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool is_digit(int c) { return c >= '0' && c <= '9'; }

constexpr int kEnd = std::char_traits<char>::eof();

// Appends decimal digit `c` to `v`; a number too large for 64 bits stays at
// UINT64_MAX.
std::uint64_t with_digit(std::uint64_t v, int c) {
    constexpr std::uint64_t most = (UINT64_MAX - 9) / 10;
    return v <= most ? v * 10 + static_cast<unsigned>(c - '0') : UINT64_MAX;
}

// The samples as the NETPBM rules give them: decimal digits parted by white
// space, each at most maxval. Read through the buffer, one character ahead.
template <class Sample>
std::uint64_t read_netpbm_text(std::istream& in, Sample* out, std::uint64_t count, PgmCheckedRead& r) {
    std::streambuf& sb = *in.rdbuf();
    const auto maxval = static_cast<std::uint64_t>(r.header.maxval);
    int c = sb.sgetc();
    for (std::uint64_t i = 0; i < count; ++i) {
        while (is_white(c)) c = sb.snextc();
        if (!is_digit(c)) {
            if (c == kEnd) in.setstate(std::ios_base::eofbit);
            r.outcome = c == kEnd ? PgmOutcome::SAMPLES_END : PgmOutcome::BAD_SAMPLE;
            return i;
        }
        std::uint64_t v = 0;
        do {
            v = with_digit(v, c);
            c = sb.snextc();
        } while (is_digit(c));
        if (c != kEnd && !is_white(c)) { // "12x", "1.5"
            r.outcome = PgmOutcome::BAD_SAMPLE;
            return i;
        }
        if (v > maxval) {
            r.outcome = PgmOutcome::SAMPLE_ABOVE_MAXVAL;
            r.sample_value = v;
            return i;
        }
        out[i] = static_cast<Sample>(v);
    }
    return count;
}

// The raw samples as the NETPBM rules give them: 2-byte samples most
// significant byte first, each at most maxval.
template <class Sample>
std::uint64_t read_netpbm_raw(std::istream& in, Sample* out, std::uint64_t count, PgmCheckedRead& r) {
    static_assert(sizeof(Sample) <= 2);
    const std::uint64_t got = read_raw_samples(in, out, count); // least significant byte first
    const auto maxval = static_cast<Sample>(r.header.maxval);
    std::uint64_t above = got;
    for (std::uint64_t i = 0; i < got; ++i) {
        if constexpr (sizeof(Sample) == 2) out[i] = static_cast<Sample>(out[i] << 8 | out[i] >> 8);
        if (out[i] > maxval && above == got) above = i;
    }
    if (above < got) {
        r.outcome = PgmOutcome::SAMPLE_ABOVE_MAXVAL;
        r.sample_value = out[above];
        return above;
    }
    if (got < count) r.outcome = PgmOutcome::SAMPLES_END;
    return got;
}

template <class Sample>
std::unique_ptr<Map> read_samples(std::istream& in, PgmCheckedRead& r, PgmRules rules) {
    const bool text = r.header.kind == '2';
    auto read = [&](Sample* out, std::uint64_t want) -> std::uint64_t {
        if (rules == PgmRules::NETPBM) {
            if constexpr (sizeof(Sample) <= 2) {
                return text ? read_netpbm_text(in, out, want, r) : read_netpbm_raw(in, out, want, r);
            }
        }
        const std::uint64_t got = text ? read_text_samples(in, out, want) : read_raw_samples(in, out, want);
        if (got < want) r.outcome = in.eof() ? PgmOutcome::SAMPLES_END : PgmOutcome::BAD_SAMPLE;
        return got;
    };
    try {
        return r.body_length >= 0 ? read_at_once<Sample>(r, read) : read_in_pieces<Sample>(r, read);
    } catch (const std::bad_alloc&) { // a piece, or the list of pieces
        r.outcome = PgmOutcome::NO_MEMORY;
        return nullptr;
    }
}

// The samples of r.header's grid, read at once when r.body_length says the
// input holds them, else in pieces as they arrive.
std::unique_ptr<Map> read_grid(std::istream& in, PgmCheckedRead& r, PgmRules rules) {
    switch (r.header.bits_per_sample()) {
    case 8: return read_samples<std::uint8_t>(in, r, rules);
    case 16: return read_samples<std::uint16_t>(in, r, rules);
    default: return read_samples<std::uint32_t>(in, r, rules);
    }
}

// A character of the input as a message shows it.
std::string shown_character(int c) {
    if (c > ' ' && c < 0x7f) return std::string("'") + static_cast<char>(c) + "'";
    return "the byte " + std::to_string(c);
}

// A '#' right after `token` (the magic or "its width 20"). After digits the
// definition would join the digits on both sides of the comment, while
// readers that follow it end the number at the '#'.
std::string comment_after(const std::string& token) {
    const bool number = token[0] != 'P';
    return std::string("a comment starts ") + (number ? "inside or right after " : "right after ") + token +
           " (a '#' must follow white space)";
}

// The header by the NETPBM rules, up to and not including the character
// after maxval. False with r.outcome (NOT_PGM or BAD_HEADER) and, for
// BAD_HEADER, r.header_fault set.
bool read_netpbm_header(std::istream& in, PgmCheckedRead& r) {
    std::streambuf& sb = *in.rdbuf();
    PgmHeader& h = r.header;
    const int magic = sb.sbumpc();
    const int kind = magic == 'P' ? sb.sbumpc() : kEnd;
    if (kind != '2' && kind != '5') {
        r.outcome = PgmOutcome::NOT_PGM;
        return false;
    }
    h.kind = static_cast<char>(kind);
    auto fault = [&r](std::string what) {
        r.outcome = PgmOutcome::BAD_HEADER;
        r.header_fault = std::move(what);
        return false;
    };

    struct Token {
        const char* name;
        int* value;
        std::uint64_t largest;
    };
    const Token tokens[] = {{"width", &h.width, 2147483647}, {"height", &h.height, 2147483647},
                            {"maxval", &h.maxval, 65535}};
    std::string before = kind == '2' ? "P2" : "P5"; // the token before, as a message names it
    int c = sb.sgetc();
    for (const Token& t : tokens) {
        // At least one white-space character, then white space and comments.
        if (c == '#') return fault(comment_after(before));
        if (c == kEnd) return fault("it ends after " + before + ", before its " + t.name);
        if (!is_white(c)) return fault(before + " is followed by " + shown_character(c) + ", not by white space");
        for (;;) {
            while (is_white(c)) c = sb.snextc();
            if (c != '#') break;
            do c = sb.snextc();
            while (c != kEnd && c != '\n' && c != '\r');
        }
        if (c == kEnd) return fault(std::string("it ends before its ") + t.name);
        if (!is_digit(c)) return fault(shown_character(c) + " stands where its " + t.name + " should be");
        std::uint64_t v = 0;
        std::string digits;
        do {
            v = with_digit(v, c);
            if (digits.size() < 30) digits.push_back(static_cast<char>(c));
            c = sb.snextc();
        } while (is_digit(c));
        if (v < 1 || v > t.largest)
            return fault(std::string("its ") + t.name + " " + (v == UINT64_MAX ? digits + "..." : digits) +
                         " is not in 1 .. " + std::to_string(t.largest));
        *t.value = static_cast<int>(v);
        before = std::string("its ") + t.name + " " + digits;
    }
    if (c == '#') return fault(comment_after(before));
    // What ends maxval: one white-space character, or the end of an input
    // without samples, which the reading of the samples reports.
    if (c != kEnd && !is_white(c))
        return fault(before + " is followed by " + shown_character(c) + ", not by white space");
    return true;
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
    if (remaining < 0) {
        // The length is unknown: the samples are collected as they arrive,
        // and the map is made only once the last of them has come.
        PgmCheckedRead r;
        r.header = h;
        std::unique_ptr<Map> map = read_grid(in, r, PgmRules::HAND_OFF);
        if (map != nullptr) map->compute_range();
        return map;
    }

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

PgmCheckedRead read_pgm_map_checked(std::istream& in, const std::function<bool(const PgmHeader&)>& admit,
                                    PgmRules rules) {
    PgmCheckedRead r;
    if (rules == PgmRules::NETPBM) {
        if (in.rdbuf() == nullptr || in.fail()) return r; // NOT_PGM
        if (!read_netpbm_header(in, r)) return r;
    } else if (!read_pgm_header(in, r.header) || r.header.width < 1 || r.header.height < 1) {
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

    r.map = read_grid(in, r, rules);
    if (r.map == nullptr) return r;
    r.map->compute_range();
    r.outcome = PgmOutcome::READ;
    return r;
}
