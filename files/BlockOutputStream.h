// An output stream over a file that the platform opened (a descriptor, a
// handle), writing in blocks of 64 KiB: the hand-off file is written sample
// by sample, the output files a few bytes at a time.
//
// `Sink` writes to the open file (and closes it when destroyed, if it owns
// it); it has
//   bool write(const char* bytes, std::size_t count);  // all of them, or false
#pragma once

#include <cstddef>
#include <ostream>
#include <streambuf>
#include <utility>
#include <vector>

template <class Sink>
class BlockOutputBuffer final : public std::streambuf {
public:
    explicit BlockOutputBuffer(Sink sink) : sink_(std::move(sink)), buffer_(std::size_t{1} << 16) {
        setp(buffer_.data(), buffer_.data() + buffer_.size());
    }
    // Writes what is left before the sink closes the file.
    ~BlockOutputBuffer() override { sync(); }
    BlockOutputBuffer(const BlockOutputBuffer&) = delete;
    BlockOutputBuffer& operator=(const BlockOutputBuffer&) = delete;

protected:
    int_type overflow(int_type c) override {
        if (!flush_buffer()) return traits_type::eof();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }

    // Large writes skip the buffer.
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        if (n < static_cast<std::streamsize>(buffer_.size()) / 2) return std::streambuf::xsputn(s, n);
        if (!flush_buffer() || !sink_.write(s, static_cast<std::size_t>(n))) return 0;
        return n;
    }

    int sync() override { return flush_buffer() ? 0 : -1; }

private:
    bool flush_buffer() {
        const std::size_t n = static_cast<std::size_t>(pptr() - pbase());
        const bool ok = n == 0 || sink_.write(pbase(), n);
        setp(buffer_.data(), buffer_.data() + buffer_.size());
        return ok;
    }

    Sink sink_;
    std::vector<char> buffer_;
};

// An output stream that owns its buffer, and so the file.
template <class Sink>
class BlockOutputStream final : public std::ostream {
public:
    explicit BlockOutputStream(Sink sink) : std::ostream(nullptr), buffer_(std::move(sink)) { rdbuf(&buffer_); }

private:
    BlockOutputBuffer<Sink> buffer_;
};
