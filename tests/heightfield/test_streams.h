// Stream buffers that make a reader meet the inputs that a string stream
// never produces: a get area of only a few characters at a time, no get area
// at all, and no way to seek.
#pragma once

#include <algorithm>
#include <cstddef>
#include <streambuf>
#include <string>

// Hands out its text `chunk` characters at a time, to a bulk read too, as a
// device that delivers what has arrived would; sungetc works within the
// current chunk only. Seekable only if asked.
class TrickleBuf : public std::streambuf {
public:
    TrickleBuf(std::string text, std::size_t chunk, bool seekable = false)
        : text_(std::move(text)), chunk_(chunk), seekable_(seekable) {
        char* base = text_.data();
        setg(base, base, base);
    }

    // Characters consumed so far.
    std::size_t consumed() const { return static_cast<std::size_t>(gptr() - text_.data()); }

protected:
    int_type underflow() override {
        char* base = text_.data();
        char* next = gptr();
        if (next == base + text_.size()) return traits_type::eof();
        char* stop = next + std::min(chunk_, static_cast<std::size_t>(base + text_.size() - next));
        setg(next, next, stop);
        return traits_type::to_int_type(*next);
    }

    std::streamsize xsgetn(char* out, std::streamsize n) override {
        if (n <= 0 || (gptr() == egptr() && underflow() == traits_type::eof())) return 0;
        const std::streamsize got = std::min(n, static_cast<std::streamsize>(egptr() - gptr()));
        std::copy_n(gptr(), got, out);
        gbump(static_cast<int>(got));
        return got;
    }

    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override {
        if (!seekable_) return pos_type(off_type(-1));
        const auto size = static_cast<off_type>(text_.size());
        const off_type origin = dir == std::ios_base::beg ? 0 : dir == std::ios_base::cur ? consumed_off() : size;
        const off_type target = origin + off;
        if (target < 0 || target > size) return pos_type(off_type(-1));
        char* at = text_.data() + target;
        setg(at, at, at);
        return pos_type(target);
    }
    pos_type seekpos(pos_type pos, std::ios_base::openmode mode) override {
        return seekoff(off_type(pos), std::ios_base::beg, mode);
    }

private:
    off_type consumed_off() const { return static_cast<off_type>(consumed()); }

    std::string text_;
    std::size_t chunk_;
    bool seekable_;
};

// Delivers its text through underflow and uflow only, as an unbuffered device
// would: there is never a get area to copy from. Not seekable.
class UnbufferedBuf : public std::streambuf {
public:
    explicit UnbufferedBuf(std::string text) : text_(std::move(text)) {}

    std::size_t consumed() const { return next_; }

protected:
    int_type underflow() override {
        return next_ < text_.size() ? traits_type::to_int_type(text_[next_]) : traits_type::eof();
    }
    int_type uflow() override {
        return next_ < text_.size() ? traits_type::to_int_type(text_[next_++]) : traits_type::eof();
    }

private:
    std::string text_;
    std::size_t next_ = 0;
};
