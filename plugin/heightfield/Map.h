// Height maps: a width x height grid of samples, read as doubles.
//
// Samples are one contiguous row-major block: the sample of column x and row y
// is element y * width + x, row 0 being the first row of the input. The block
// holds uint8_t, uint16_t or uint32_t according to `bits_per_sample` (8, 16,
// 32), or float when `float_samples` is set (32 bits), so a scan that wants
// speed may read `sample_block()` directly.
//
// A float map keeps heights as they are, NaN marking a cell without a valid
// height: such a cell is never a candidate, since its error compares false
// with every other, and the range and the RMS deviation leave it out.
//
// Calling order: construct (zero-filled), fill with one of the two loads,
// `compute_range`, then only read.
#pragma once

#include "plugin/array.h"

#include <cstdint>
#include <iosfwd>
#include <memory>

class Map {
public:
    int width = 0;           // columns, samples per row
    int height = 0;          // rows
    int bits_per_sample = 0; // 8, 16 or 32, fixed by the kind
    bool float_samples = false; // the block holds floats (bits_per_sample 32)
    double min_height = 0.0; // valid after compute_range()
    double max_height = 0.0; // valid after compute_range()

    // The sample at column x, row y as an exact double. Coordinates are not
    // tested: callers keep 0 <= x < width and 0 <= y < height.
    virtual double height_at(int x, int y) const = 0;

    // Fills the block from width * height * (bits_per_sample / 8) raw bytes,
    // samples row by row, each multi-byte sample least significant byte
    // first. Reading stops at the end of the input, which sets eofbit and
    // failbit as read() does; bytes not delivered stay zero. The stream is
    // left after the last byte read.
    virtual void load_raw_samples(std::istream& in) = 0;

    // Fills the block, row by row, from width * height numbers read exactly as
    // `in >> double` reads them, each truncated toward zero with its low 8, 16
    // or 32 bits kept (-1 -> 255 and 300 -> 44 in a ByteMap; a value above
    // 2^31 in a WordMap stays positive). The truncation is defined for every
    // finite value: the low bits of the exact integer (1e20 keeps the low bits
    // of 100000000000000000000; the largest double, a multiple of 2^971, gives
    // 0).
    //
    // The first extraction that fails (a malformed token such as "abc", "1e"
    // or "-", a number outside the range of double such as 1e400, or the end
    // of the input) leaves that sample and every later one at 0, since `>>`
    // on a stream in the fail state extracts nothing more; 1e-400 reads as 0
    // and does not fail. The stream ends in the state and at the position
    // that the loop of `>>` would leave: after the last character consumed,
    // with failbit and eofbit as `>>` sets them. (The text is read ahead in
    // blocks and the rest handed back by a seek, or by sungetc where the
    // stream cannot seek; only a stream buffer that allows neither would be
    // left after its read-ahead.)
    //
    // A stream with a locale other than the classic one, without skipws or
    // with exceptions enabled is read through `>>` itself.
    virtual void load_text_samples(std::istream& in) = 0;

    // Start of the sample block (the sample at (0, 0)); null for a map
    // without one.
    virtual const void* sample_block() const;

    // For a map without a sample block that holds its cells in pieces: the
    // heights of row y from column x on, as floats in memory, valid up to
    // column *last; a scan then reads that run directly instead of calling
    // height_at for each point (the same values). Null when there is no such
    // run (the default).
    virtual const float* float_run(int x, int y, int* last) const;

    // Sets min_height and max_height to the smallest and largest sample (NaN
    // samples left out); an empty map, or one of NaN alone, keeps
    // 2147483647.0 and -2147483647.0.
    virtual void compute_range();

    virtual ~Map();

    // A zero-filled columns x rows map of the kind whose samples have `bits`
    // bits (8, 16 or 32), or null when the kind is unknown, a size is negative or the
    // block cannot be allocated.
    static std::unique_ptr<Map> make(int bits, int columns, int rows);
    // A zero-filled columns x rows map of float samples, or null as above.
    static std::unique_ptr<Map> make_float(int columns, int rows);

    // The same map with its block left unset, for a caller that writes every
    // sample itself: untouched pages of a large block then cost no memory
    // until they are written.
    static std::unique_ptr<Map> make(int bits, int columns, int rows, for_overwrite_t);

protected:
    Map(int columns, int rows, int bits, bool floats = false);
    Map(const Map&) = delete;
    Map& operator=(const Map&) = delete;
};

// The four kinds share their code; they differ only in the sample type.
template <class Sample>
class SampleMap : public Map {
public:
    // Zero-filled, width x height; the dimensions must not be negative.
    // Throws std::bad_alloc when the block cannot be allocated.
    SampleMap(int columns, int rows);
    // Likewise with the block unset.
    SampleMap(int columns, int rows, for_overwrite_t);

    array2<Sample> samples; // (x, y) at index y * width + x

    Sample& cell(int x, int y) { return samples(x, y); }
    const Sample& cell(int x, int y) const { return samples(x, y); }

    double height_at(int x, int y) const override { return static_cast<double>(cell(x, y)); }
    void load_raw_samples(std::istream& in) override;
    void load_text_samples(std::istream& in) override;
    const void* sample_block() const override { return samples.data(); }
};

class ByteMap final : public SampleMap<std::uint8_t> {
public:
    ByteMap(int columns, int rows) : SampleMap(columns, rows) {}
    ByteMap(int columns, int rows, for_overwrite_t) : SampleMap(columns, rows, for_overwrite) {}
};

class ShortMap final : public SampleMap<std::uint16_t> {
public:
    ShortMap(int columns, int rows) : SampleMap(columns, rows) {}
    ShortMap(int columns, int rows, for_overwrite_t) : SampleMap(columns, rows, for_overwrite) {}
};

class WordMap final : public SampleMap<std::uint32_t> {
public:
    WordMap(int columns, int rows) : SampleMap(columns, rows) {}
    WordMap(int columns, int rows, for_overwrite_t) : SampleMap(columns, rows, for_overwrite) {}
};

// Heights as 32-bit floats, NaN where there is none. Its raw samples are
// IEEE single-precision values, least significant byte first; its text
// samples are numbers read as `in >> double` reads them, rounded to float.
class FloatMap final : public SampleMap<float> {
public:
    FloatMap(int columns, int rows) : SampleMap(columns, rows) {}
    FloatMap(int columns, int rows, for_overwrite_t) : SampleMap(columns, rows, for_overwrite) {}
};

// The loads' readers, for a caller that keeps the samples in a block of its
// own (a grid that arrives in pieces). Each stores up to `count` samples at
// `out` exactly as load_text_samples or load_raw_samples stores them, leaves
// the stream as they leave it, and returns how many samples it stored: for
// text, the samples before the first extraction that failed; for raw input,
// the samples whose every byte came (a trailing part of one is stored too).
// Fewer than `count` means the stream failed.
template <class Sample>
std::uint64_t read_text_samples(std::istream& in, Sample* out, std::uint64_t count);
template <class Sample>
std::uint64_t read_raw_samples(std::istream& in, Sample* out, std::uint64_t count);

extern template class SampleMap<std::uint8_t>;
extern template class SampleMap<std::uint16_t>;
extern template class SampleMap<std::uint32_t>;
extern template class SampleMap<float>;
