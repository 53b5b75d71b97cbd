#include "plugin/heightfield/Map.h"

#include "plugin/Workers.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>
#include <istream>
#include <limits>
#include <locale>
#include <vector>
#include <new>
#include <streambuf>
#include <string>
#include <system_error>
#include <type_traits>

namespace {

// ---------------------------------------------------------------------------
// Truncation of a double to the low bits of a sample.

// trunc(v) as an exact integer, reduced modulo 2^(8 * sizeof(Sample)). A
// direct double -> unsigned conversion would be undefined outside the target
// range, so go through int64_t where that is exact, and through fmod (exact
// for doubles) beyond 2^63, where every double is an integer already. NaN and
// infinity, which `>>` never produces, give 0.
template <class Sample>
Sample truncate_to_sample(double v) {
    if (std::fabs(v) < 0x1p63) {
        return static_cast<Sample>(static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));
    }
    if (!std::isfinite(v)) return 0;
    // |residue| < 2^32 with the sign of v; both the int64_t conversion and the
    // wrap to uint64_t keep the residue modulo 2^32.
    const double residue = std::fmod(v, 0x1p32);
    return static_cast<Sample>(static_cast<std::uint64_t>(static_cast<std::int64_t>(residue)));
}

// An integer read from text as a sample: its low bits, or for a float
// sample the integer rounded to float.
template <class Sample>
Sample integer_sample(std::int64_t v) {
    if constexpr (std::is_floating_point_v<Sample>) {
        return static_cast<Sample>(v);
    } else {
        return static_cast<Sample>(static_cast<std::uint64_t>(v));
    }
}

// A float sample is the value rounded to float; beyond float's range (where
// the conversion would be undefined) it becomes the infinity of its sign.
template <>
float truncate_to_sample<float>(double v) {
    constexpr double kLargest = std::numeric_limits<float>::max();
    if (v > kLargest) return std::numeric_limits<float>::infinity();
    if (v < -kLargest) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(v);
}

// ---------------------------------------------------------------------------
// Number syntax of `in >> double` in the classic locale.
//
// The stream takes characters for as long as they fit: an optional sign, then
// digits with at most one '.', then, once a digit has been seen, at most one
// 'e' or 'E' with an optional sign right after it and digits. The first
// character that does not fit ends the number and stays in the stream; what
// was taken is never given back. The run is then converted as a whole, and a
// run that is not a complete number ("", "-", ".", "1e", "1e+") fails the
// extraction. So "0x10" reads as 0 and the next number starts at 'x'.

bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(unsigned char c) { return static_cast<unsigned>(c - '0') < 10u; }

class NumberSyntax {
public:
    // True if c extends the number run, which then includes c.
    bool accept(unsigned char c) {
        if (sign_allowed_) {
            sign_allowed_ = false;
            if (c == '+' || c == '-') return true;
        }
        if (is_digit(c)) {
            found_digit_ = true;
            return true;
        }
        if (c == '.' && !found_point_ && !found_exponent_) {
            found_point_ = true;
            return true;
        }
        if ((c == 'e' || c == 'E') && found_digit_ && !found_exponent_) {
            found_exponent_ = true;
            sign_allowed_ = true;
            return true;
        }
        return false;
    }

private:
    bool sign_allowed_ = true;
    bool found_digit_ = false;
    bool found_point_ = false;
    bool found_exponent_ = false;
};

// For a run that std::from_chars found out of range: true if its magnitude is
// at least 1 (an overflow), false if below 1 (an underflow). Both limits of
// double are hundreds of decades away from 1, so counting decades suffices.
bool magnitude_at_least_one(const char* s, const char* e) {
    if (s < e && *s == '-') ++s;
    long long decades = 0; // position of the first nonzero digit, as a power of ten
    bool seen_nonzero = false;
    bool after_point = false;
    for (; s < e && (is_digit(*s) || *s == '.'); ++s) {
        if (*s == '.') {
            after_point = true;
        } else if (seen_nonzero) {
            if (!after_point) ++decades;
        } else if (*s != '0') {
            seen_nonzero = true;
            if (!after_point) decades = 1;
        } else if (after_point) {
            --decades;
        }
    }
    long long exponent = 0;
    bool negative = false;
    if (s < e) { // 'e' or 'E'
        ++s;
        if (s < e && (*s == '+' || *s == '-')) negative = *s++ == '-';
        for (; s < e; ++s) exponent = std::min(exponent * 10 + (*s - '0'), 1000000000LL);
    }
    return decades + (negative ? -exponent : exponent) > 0;
}

// Converts a complete run as `>>` does. False when the extraction fails: the
// run is not a number, or it lies outside the range of double (where `>>`
// stores +-DBL_MAX, whose low bits are all 0). A run below the smallest
// double converts to 0 and succeeds, as strtod's underflow does.
bool convert_run(const char* b, const char* e, double& value) {
    if (b < e && *b == '+') ++b; // from_chars takes no '+'
    const auto [ptr, ec] = std::from_chars(b, e, value);
    if (ec == std::errc::invalid_argument || ptr != e) return false;
    if (ec == std::errc::result_out_of_range) {
        if (magnitude_at_least_one(b, e)) return false;
        value = 0.0;
    }
    return std::isfinite(value);
}

// ---------------------------------------------------------------------------
// The buffered reader behind load_text_samples.
//
// It reads the stream buffer in blocks (sgetn) and parses them in place; a
// number that runs past the end of a block is finished character by
// character straight from the stream buffer. When parsing ends, the
// characters read ahead go back:
// - a seekable buffer (file, string) is read in full blocks, which a file
//   buffer fills straight from the file, and is seeked back;
// - any other buffer (a pipe, a device) gives only what its get area holds
//   per block, so the read-ahead is still there for sungetc.
// A buffer that can do neither (no get area and no seek) is read character
// by character, peeking before consuming, as `>>` does.
class TextSampleReader {
public:
    explicit TextSampleReader(std::istream& in)
        : in_(in), sb_(*in.rdbuf()),
          seekable_(sb_.pubseekoff(0, std::ios_base::cur, std::ios_base::in) != std::streampos(-1)) {}

    // Returns the number of samples stored before the first failed
    // extraction (count when none failed).
    template <class Sample>
    std::uint64_t read(Sample* out, std::uint64_t count) {
        std::ios_base::iostate err = std::ios_base::goodbit;
        std::uint64_t i = 0;
        for (;; ++i) {
            i = read_short_integers(out, i, count);
            if (i == count) break;
            if (eof_) { // the stream's eofbit is already set: nothing more is extracted
                err |= std::ios_base::failbit;
                break;
            }
            if (!skip_space()) {
                err |= std::ios_base::eofbit | std::ios_base::failbit;
                break;
            }
            std::int64_t integer = 0;
            if (p_ < end_ && read_integer(integer)) {
                out[i] = integer_sample<Sample>(integer);
                continue;
            }
            double value = 0.0;
            const bool ok = read_general(value);
            if (eof_) err |= std::ios_base::eofbit;
            if (!ok) {
                err |= std::ios_base::failbit;
                break;
            }
            out[i] = truncate_to_sample<Sample>(value);
        }
        hand_back();
        if (err != std::ios_base::goodbit) in_.setstate(err);
        return i;
    }

private:
    static constexpr std::streamsize BLOCK = 64 * 1024;
    static constexpr int EOF_CHAR = std::char_traits<char>::eof();

    // Reads the next block. False at the end of the input (eof_ set) or when
    // the buffer has no get area to copy from (the caller then reads
    // character by character).
    bool refill() {
        assert(p_ == end_);
        if (eof_) return false;
        std::streamsize got = 0;
        if (seekable_) {
            got = sb_.sgetn(block_.get(), BLOCK);
            if (got <= 0) {
                eof_ = sb_.sgetc() == EOF_CHAR;
                return false;
            }
        } else {
            // Peek once only: a device may not report its end twice.
            if (sb_.sgetc() == EOF_CHAR) {
                eof_ = true;
                return false;
            }
            const std::streamsize pending = sb_.in_avail();
            if (pending <= 0) return false;
            got = sb_.sgetn(block_.get(), std::min(pending, BLOCK));
            if (got <= 0) return false;
        }
        p_ = block_.get();
        end_ = p_ + got;
        return true;
    }

    // Skips white space; false if the input ends first.
    bool skip_space() {
        for (;;) {
            while (p_ < end_ && is_space(static_cast<unsigned char>(*p_))) ++p_;
            if (p_ < end_) return true;
            if (!refill()) break;
        }
        if (eof_) return false;
        int c;
        while ((c = sb_.sgetc()) != EOF_CHAR && is_space(static_cast<unsigned char>(c))) sb_.sbumpc();
        eof_ = c == EOF_CHAR;
        return !eof_;
    }

    // The bulk of a terrain file: white space and signed integers of up to
    // seven digits, well inside the block. Parses samples i, i + 1, ... until
    // it meets anything else (leaving p_ at the start of that token), comes
    // near the block's end or reaches `count`; returns the next sample index.
    //
    // Each number's digits come from one 8-byte load: the first byte that is
    // not a digit gets its high bit set in `stop` (a carry or borrow out of a
    // non-digit byte reaches only the bytes after it, so the lowest flag is
    // exact). The loop keeps its position in a register, since the next
    // number's address depends on this one's length.
    template <class Sample>
    std::uint64_t read_short_integers(Sample* out, std::uint64_t i, std::uint64_t count) {
        if constexpr (std::endian::native != std::endian::little) return i;
        if (end_ - p_ <= 16) return i;
        const char* p = p_;
        const char* const guard = end_ - 16; // room for a sign, 8 loaded bytes and more
        while (i < count && p < guard) {
            const unsigned char c = static_cast<unsigned char>(*p);
            if (is_space(c)) {
                ++p;
                continue;
            }
            const char* q = p;
            bool negative = false;
            if (c == '-' || c == '+') [[unlikely]] {
                negative = c == '-';
                ++q;
            }
            std::uint64_t word;
            std::memcpy(&word, q, 8);
            const std::uint64_t digits = word - 0x3030303030303030u;
            const std::uint64_t stop = ((word + 0x4646464646464646u) | digits) & 0x8080808080808080u;
            if (stop == 0) break; // eight digits or more
            const int n = std::countr_zero(stop) / 8;
            if (n == 0) break;
            const unsigned char next = static_cast<unsigned char>(q[n]);
            if (next == '.' || next == 'e' || next == 'E') break;
            // The n digits move to the top bytes, with zeros in front.
            const std::int64_t v = eight_digits(digits << (8 * (8 - n)));
            out[i++] = integer_sample<Sample>(negative ? -v : v);
            p = q + n;
        }
        p_ = p;
        return i;
    }

    // A signed integer of at most 15 digits that ends inside the block: exact
    // as an int64_t, and as the double that `>>` would read.
    bool read_integer(std::int64_t& value) {
        const char* q = p_;
        const bool negative = *q == '-';
        if (*q == '-' || *q == '+') ++q;
        const char* digits = q;
        const char* limit = end_ - digits > 15 ? digits + 15 : end_;
        std::int64_t v = 0;
        while (q < limit && is_digit(static_cast<unsigned char>(*q))) v = v * 10 + (*q++ - '0');
        if (q == digits || q == end_) return false;
        const unsigned char next = static_cast<unsigned char>(*q);
        if (is_digit(next) || next == '.' || next == 'e' || next == 'E') return false;
        value = negative ? -v : v;
        p_ = q;
        return true;
    }

    // The value of eight decimal digit values, one per byte, the first digit
    // in the lowest byte.
    static std::int64_t eight_digits(std::uint64_t d) {
        d = d * 10 + (d >> 8); // pairs: 10 * d[i] + d[i + 1] in every other byte
        d = (((d & 0x000000FF000000FFu) * 0x000F424000000064u) +
             (((d >> 16) & 0x000000FF000000FFu) * 0x0000271000000001u)) >> 32;
        return static_cast<std::int64_t>(static_cast<std::uint32_t>(d));
    }

    // Any other run: scanned in the block, finished from the stream buffer
    // when it reaches the block's end.
    bool read_general(double& value) {
        NumberSyntax syntax;
        const char* start = p_;
        const char* q = p_;
        while (q < end_ && syntax.accept(static_cast<unsigned char>(*q))) ++q;
        p_ = q;
        if (q < end_) return convert_run(start, q, value);

        run_.assign(start, q);
        for (;;) {
            const int c = sb_.sgetc();
            if (c == EOF_CHAR) {
                eof_ = true;
                break;
            }
            if (!syntax.accept(static_cast<unsigned char>(c))) break;
            run_.push_back(static_cast<char>(c));
            sb_.sbumpc();
        }
        return convert_run(run_.data(), run_.data() + run_.size(), value);
    }

    // Returns the unparsed rest of the current block to the stream buffer.
    void hand_back() {
        std::streamsize rest = end_ - p_;
        if (!seekable_) {
            while (rest > 0 && sb_.sungetc() != EOF_CHAR) --rest;
        }
        if (rest > 0) sb_.pubseekoff(-rest, std::ios_base::cur, std::ios_base::in);
        p_ = end_;
    }

    std::istream& in_;
    std::streambuf& sb_;
    const bool seekable_;
    std::unique_ptr<char[]> block_{new char[BLOCK]};
    const char* p_ = nullptr;
    const char* end_ = nullptr;
    bool eof_ = false;
    std::string run_; // a run that crossed the end of a block
};

// The fast reader relies on the classic locale's number syntax and white
// space, skipws and no exceptions; anything else goes through `>>` itself.
bool plain_text_stream(const std::istream& in) {
    return (in.flags() & std::ios_base::skipws) && in.exceptions() == std::ios_base::goodbit &&
           in.getloc() == std::locale::classic();
}

template <class Sample>
std::uint64_t read_text_run(std::istream& in, Sample* out, std::uint64_t count) {
    if (count == 0) return 0;
    if (!plain_text_stream(in)) {
        std::uint64_t i = 0;
        for (; i < count; ++i) {
            double value = 0.0;
            if (!(in >> value)) break; // the stream stays failed: the rest are not stored
            out[i] = truncate_to_sample<Sample>(value);
        }
        return i;
    }
    if (!in.good()) { // what every `>>` would do
        in.setstate(std::ios_base::failbit);
        return 0;
    }
    if (in.tie() != nullptr) in.tie()->flush();
    // The reader stores each sample as it goes: a stream buffer that throws
    // part way leaves the samples before it stored, but no count of them.
    try {
        return TextSampleReader(in).read(out, count);
    } catch (...) { // a failing stream buffer, as formatted input treats it
        in.setstate(std::ios_base::badbit);
        return 0;
    }
}

// Reads up to `bytes` raw bytes into dst, in as many reads as the stream
// buffer needs (a buffer may deliver fewer than asked for before its end);
// returns how many came. Sets eofbit and failbit, as read() would, when the
// input ends first; white space is not skipped.
std::uint64_t read_raw_bytes(std::istream& in, char* dst, std::uint64_t bytes) {
    if (bytes == 0) return 0;
    const std::istream::sentry ready(in, true); // no white space skipped
    if (!ready) return 0;
    std::streambuf& sb = *in.rdbuf();
    std::uint64_t missing = bytes;
    while (missing > 0) {
        const auto want = static_cast<std::streamsize>(
            std::min<std::uint64_t>(missing, std::numeric_limits<std::streamsize>::max()));
        const std::streamsize got = sb.sgetn(dst, want);
        if (got <= 0) break;
        dst += got;
        missing -= static_cast<std::uint64_t>(got);
    }
    if (missing > 0) in.setstate(std::ios_base::eofbit | std::ios_base::failbit);
    return bytes - missing;
}

template <class Sample>
void byte_swap_samples(Sample* samples, std::uint64_t count) {
    if constexpr (std::is_floating_point_v<Sample>) {
        for (std::uint64_t i = 0; i < count; ++i) {
            std::uint32_t bits = std::bit_cast<std::uint32_t>(samples[i]);
            byte_swap_samples(&bits, 1);
            samples[i] = std::bit_cast<Sample>(bits);
        }
        return;
    }
    for (std::uint64_t i = 0; i < count; ++i) {
        Sample v = samples[i];
        Sample swapped = 0;
        for (std::size_t b = 0; b < sizeof(Sample); ++b) {
            swapped = static_cast<Sample>((swapped << 8) | (v & 0xFF));
            v = static_cast<Sample>(v >> 8);
        }
        samples[i] = swapped;
    }
}

// The extremes of the float samples that are not NaN; false when all are.
bool range_of_floats(const float* samples, std::uint64_t count, float& lowest, float& highest) {
    float lo = std::numeric_limits<float>::infinity();
    float hi = -lo;
    bool any = false;
    for (std::uint64_t i = 0; i < count; ++i) {
        const float v = samples[i];
        if (v != v) continue; // NaN: no height
        any = true;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    lowest = lo;
    highest = hi;
    return any;
}

// The same over a large block, in pieces on the worker threads. The pieces'
// extremes are taken in order, each kept against an equal later one (as
// std::min keeps the first of equals), so the outcome is the one pass's,
// down to the sign of a zero.
bool range_of_block(const float* samples, std::uint64_t count, double& lowest, double& highest) {
    constexpr std::uint64_t kPiece = std::uint64_t(1) << 21;
    const int pieces = static_cast<int>((count + kPiece - 1) / kPiece);
    struct Part {
        float lo, hi;
        bool any;
    };
    std::vector<Part> parts(static_cast<std::size_t>(pieces));
    auto piece = [&](int k) {
        const std::uint64_t begin = static_cast<std::uint64_t>(k) * kPiece;
        Part& p = parts[static_cast<std::size_t>(k)];
        p.any = range_of_floats(samples + begin, std::min(kPiece, count - begin), p.lo, p.hi);
    };
    if (pieces > 1) {
        Workers::shared().run(pieces, piece);
    } else if (pieces == 1) {
        piece(0);
    }
    float lo = std::numeric_limits<float>::infinity();
    float hi = -lo;
    bool any = false;
    for (const Part& p : parts) {
        if (!p.any) continue;
        any = true;
        lo = std::min(lo, p.lo);
        hi = std::max(hi, p.hi);
    }
    lowest = static_cast<double>(lo);
    highest = static_cast<double>(hi);
    return any;
}

template <class Sample>
bool range_of_block(const Sample* samples, std::uint64_t count, double& lowest, double& highest) {
    Sample lo = samples[0];
    Sample hi = samples[0];
    for (std::uint64_t i = 1; i < count; ++i) {
        lo = std::min(lo, samples[i]);
        hi = std::max(hi, samples[i]);
    }
    lowest = static_cast<double>(lo);
    highest = static_cast<double>(hi);
    return true;
}

} // namespace

// ---------------------------------------------------------------------------

Map::Map(int columns, int rows, int bits, bool floats)
    : width(columns), height(rows), bits_per_sample(bits), float_samples(floats) {}

Map::~Map() = default;

const void* Map::sample_block() const { return nullptr; }

const float* Map::float_run(int, int, int*) const { return nullptr; }

void Map::compute_range() {
    min_height = 2147483647.0;
    max_height = -2147483647.0;
    if (width <= 0 || height <= 0) return;

    // The extremes do not depend on the visiting order, so a map with a block
    // is scanned row-major in one pass instead of column by column.
    double lowest = 0.0;
    double highest = 0.0;
    const void* block = sample_block();
    const std::uint64_t count = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
    if (block != nullptr && float_samples) {
        if (range_of_block(static_cast<const float*>(block), count, lowest, highest)) {
            min_height = lowest;
            max_height = highest;
        }
        return;
    } else if (block != nullptr && bits_per_sample == 8) {
        range_of_block(static_cast<const std::uint8_t*>(block), count, lowest, highest);
    } else if (block != nullptr && bits_per_sample == 16) {
        range_of_block(static_cast<const std::uint16_t*>(block), count, lowest, highest);
    } else if (block != nullptr && bits_per_sample == 32) {
        range_of_block(static_cast<const std::uint32_t*>(block), count, lowest, highest);
    } else {
        for (int x = 0; x < width; ++x) {
            for (int y = 0; y < height; ++y) {
                const double v = height_at(x, y);
                if (std::isnan(v)) continue;
                if (v < min_height) min_height = v;
                if (v > max_height) max_height = v;
            }
        }
        return;
    }
    if (lowest < min_height) min_height = lowest;
    if (highest > max_height) max_height = highest;
}

std::unique_ptr<Map> Map::make(int bits, int columns, int rows) {
    if (columns < 0 || rows < 0) return nullptr;
    try {
        switch (bits) {
        case 8: return std::make_unique<ByteMap>(columns, rows);
        case 16: return std::make_unique<ShortMap>(columns, rows);
        case 32: return std::make_unique<WordMap>(columns, rows);
        default: return nullptr;
        }
    } catch (const std::bad_alloc&) { // includes a byte count beyond size_t
        return nullptr;
    }
}

std::unique_ptr<Map> Map::make_float(int columns, int rows) {
    if (columns < 0 || rows < 0) return nullptr;
    try {
        return std::make_unique<FloatMap>(columns, rows);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

std::unique_ptr<Map> Map::make(int bits, int columns, int rows, for_overwrite_t) {
    if (columns < 0 || rows < 0) return nullptr;
    try {
        switch (bits) {
        case 8: return std::make_unique<ByteMap>(columns, rows, for_overwrite);
        case 16: return std::make_unique<ShortMap>(columns, rows, for_overwrite);
        case 32: return std::make_unique<WordMap>(columns, rows, for_overwrite);
        default: return nullptr;
        }
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// ---------------------------------------------------------------------------

template <class Sample>
SampleMap<Sample>::SampleMap(int columns, int rows)
    : Map(columns, rows, 8 * static_cast<int>(sizeof(Sample)), std::is_floating_point_v<Sample>),
      samples(columns, rows) {
    assert(columns >= 0 && rows >= 0);
}

template <class Sample>
SampleMap<Sample>::SampleMap(int columns, int rows, for_overwrite_t)
    : Map(columns, rows, 8 * static_cast<int>(sizeof(Sample)), std::is_floating_point_v<Sample>),
      samples(columns, rows, for_overwrite) {
    assert(columns >= 0 && rows >= 0);
}

template <class Sample>
void SampleMap<Sample>::load_raw_samples(std::istream& in) {
    const std::uint64_t count = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
    if (count == 0) return;
    read_raw_bytes(in, reinterpret_cast<char*>(samples.data()), count * sizeof(Sample));
    // The input is least significant byte first.
    if constexpr (sizeof(Sample) > 1 && std::endian::native == std::endian::big) {
        byte_swap_samples(samples.data(), count);
    }
}

template <class Sample>
void SampleMap<Sample>::load_text_samples(std::istream& in) {
    const std::uint64_t count = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
    read_text_run(in, samples.data(), count);
}

template <class Sample>
std::uint64_t read_text_samples(std::istream& in, Sample* out, std::uint64_t count) {
    return read_text_run(in, out, count);
}

template <class Sample>
std::uint64_t read_raw_samples(std::istream& in, Sample* out, std::uint64_t count) {
    const std::uint64_t bytes = read_raw_bytes(in, reinterpret_cast<char*>(out), count * sizeof(Sample));
    if constexpr (sizeof(Sample) > 1 && std::endian::native == std::endian::big) {
        byte_swap_samples(out, (bytes + sizeof(Sample) - 1) / sizeof(Sample));
    }
    return bytes / sizeof(Sample);
}

template class SampleMap<std::uint8_t>;
template class SampleMap<std::uint16_t>;
template class SampleMap<std::uint32_t>;
template class SampleMap<float>;

template std::uint64_t read_text_samples(std::istream&, std::uint8_t*, std::uint64_t);
template std::uint64_t read_text_samples(std::istream&, std::uint16_t*, std::uint64_t);
template std::uint64_t read_text_samples(std::istream&, std::uint32_t*, std::uint64_t);
template std::uint64_t read_raw_samples(std::istream&, std::uint8_t*, std::uint64_t);
template std::uint64_t read_raw_samples(std::istream&, std::uint16_t*, std::uint64_t);
template std::uint64_t read_raw_samples(std::istream&, std::uint32_t*, std::uint64_t);
