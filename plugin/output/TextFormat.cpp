#include "plugin/output/TextFormat.h"

#include <algorithm>
#include <cassert>
#include <charconv>

// std::to_chars in general format with an explicit precision is defined as
// printf's %.6g, which is also what num_put produces for a default-formatted
// double; unlike the stream, it ignores the locale. It rounds once, from the
// exact binary value, so 999999.5 becomes "1e+06" and 9.9999995e-05 becomes
// "0.0001" exactly as the stream has it. The non-finite values come out as
// printf spells them, sign included: "inf", "-inf", "nan", "-nan".
char* format_real_general(char* out, double v) {
    const std::to_chars_result r = std::to_chars(out, out + FORMAT_BUFFER_SIZE, v, std::chars_format::general, 6);
    // At most 13 characters ("-1.23457e+308"); the buffer cannot be short.
    assert(r.ec == std::errc());
    return r.ptr;
}

TextOut::TextOut(std::ostream& os, std::size_t capacity)
    : os_(os), capacity_(std::max<std::size_t>(capacity, 2 * FORMAT_BUFFER_SIZE)) {
    buffer_ = std::make_unique_for_overwrite<char[]>(capacity_);
}

TextOut::~TextOut() {
    // A stream with exceptions enabled may throw from here, possibly while an
    // exception from the writer is already unwinding; the text is then lost
    // either way and ok() can no longer be asked, so swallow it.
    try {
        flush();
    } catch (...) {
    }
}

void TextOut::write_through(const char* text, std::size_t n) {
    try {
        os_.write(text, static_cast<std::streamsize>(n));
    } catch (...) { // only from a stream with exceptions enabled
        ok_ = false;
        throw;
    }
    if (!os_)
        ok_ = false;
}

void TextOut::spill() {
    if (used_ == 0)
        return;
    const std::size_t n = used_;
    used_ = 0; // handed over (or lost) even if the write throws
    write_through(buffer_.get(), n);
}

void TextOut::flush() {
    spill();
    try {
        os_.flush();
    } catch (...) {
        ok_ = false;
        throw;
    }
    if (!os_)
        ok_ = false;
}

void TextOut::text_slow(std::string_view s) {
    spill();
    if (s.size() > capacity_) {
        // Too long to ever fit: straight through, keeping the order.
        write_through(s.data(), s.size());
        return;
    }
    std::memcpy(buffer_.get(), s.data(), s.size());
    used_ = s.size();
}
