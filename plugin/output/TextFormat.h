// The one number format and text sink shared by every output writer.
//
// Reals are written as std::ostream writes a double with its default flags
// and precision: %g with six significant digits ("255", "0.501961", "1e-05",
// "1.5e+06", "-0"), and "inf", "-inf", "nan", "-nan" for the non-finite
// values. Integers are plain decimal. The text never depends on a locale: the
// decimal point is always '.', with no digit grouping.
#pragma once

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>
#include <ostream>
#include <string_view>

// Room a caller must give format_real and format_int.
constexpr std::size_t FORMAT_BUFFER_SIZE = 32;

// Write v into out[0 .. FORMAT_BUFFER_SIZE) and return the end of the text
// (no terminating zero). At most 20 characters, so the buffer is never short.
inline char* format_int(char* out, long long v) { return std::to_chars(out, out + FORMAT_BUFFER_SIZE, v).ptr; }

// format_real without its shortcut for whole numbers; every value.
char* format_real_general(char* out, double v);

// Most reals in the files are grid coordinates and heights: whole numbers
// well below one million, which %g writes exactly as the integer they hold.
// Negative zero is the exception ("-0"), and so is anything from one million
// up, which %g writes in exponent form.
inline char* format_real(char* out, double v) {
    if (v > -1e6 && v < 1e6) {
        const int whole = static_cast<int>(v);
        if (static_cast<double>(whole) == v && (whole != 0 || !std::signbit(v)))
            return format_int(out, whole);
    }
    return format_real_general(out, v);
}

// Buffered text sink over a stream. Text collects in an internal buffer that
// goes to the stream with one ostream::write whenever it fills, on flush()
// and on destruction, so a writer that stops half-way through an exception
// still leaves every line it finished in the stream.
class TextOut {
public:
    static constexpr std::size_t DEFAULT_CAPACITY = 256 * 1024;

    // `os` must outlive the TextOut. Capacities below 64 bytes are raised.
    explicit TextOut(std::ostream& os, std::size_t capacity = DEFAULT_CAPACITY);
    ~TextOut(); // hands over the rest; never throws
    TextOut(const TextOut&) = delete;
    TextOut& operator=(const TextOut&) = delete;

    void text(std::string_view s) {
        if (s.size() > capacity_ - used_) [[unlikely]] {
            text_slow(s);
            return;
        }
        std::memcpy(buffer_.get() + used_, s.data(), s.size());
        used_ += s.size();
    }
    void text(char c) {
        if (used_ == capacity_) [[unlikely]]
            spill();
        buffer_[used_++] = c;
    }
    void real(double v) {
        if (capacity_ - used_ < FORMAT_BUFFER_SIZE) [[unlikely]]
            spill();
        used_ = static_cast<std::size_t>(format_real(buffer_.get() + used_, v) - buffer_.get());
    }
    // Returns the number of characters written.
    std::size_t integer(long long v) {
        if (capacity_ - used_ < FORMAT_BUFFER_SIZE) [[unlikely]]
            spill();
        const std::size_t before = used_;
        used_ = static_cast<std::size_t>(format_int(buffer_.get() + used_, v) - buffer_.get());
        return used_ - before;
    }
    // Every output line ends with CR LF.
    void line_end() { text(std::string_view("\r\n", 2)); }

    // Hands the buffered text to the stream and flushes the stream.
    void flush();

    // True while every write to the stream so far has succeeded. Text still
    // in the buffer has not been written yet: call flush() first for a final
    // answer.
    bool ok() const { return ok_; }

private:
    void spill(); // buffer -> stream, without flushing the stream
    void text_slow(std::string_view s);
    void write_through(const char* text, std::size_t n);

    std::ostream& os_;
    std::unique_ptr<char[]> buffer_;
    std::size_t capacity_;
    std::size_t used_ = 0;
    bool ok_ = true;
};
