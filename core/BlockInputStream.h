// An input stream over a file that the platform holds open (a descriptor, a
// handle), reading it from its start in blocks of 64 KiB by position, so
// that it never depends on (nor moves) the position that writes use. It is
// seekable, as the PGM reader wants to know how much input is left.
//
// `Source` refers to the open file (it does not close it) and has
//   std::uint64_t size();                                         // its length now
//   std::size_t read_at(std::uint64_t at, char* bytes, std::size_t count); // 0 at the end or on failure
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <streambuf>
#include <utility>
#include <vector>

template <class Source>
class BlockInputBuffer final : public std::streambuf {
public:
    explicit BlockInputBuffer(Source source) : source_(std::move(source)), buffer_(std::size_t{1} << 16) {
        setg(buffer_.data(), buffer_.data(), buffer_.data());
    }
    BlockInputBuffer(const BlockInputBuffer&) = delete;
    BlockInputBuffer& operator=(const BlockInputBuffer&) = delete;

protected:
    int_type underflow() override {
        if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
        const std::size_t n = source_.read_at(next_, buffer_.data(), buffer_.size());
        setg(buffer_.data(), buffer_.data(), buffer_.data() + n);
        next_ += n;
        return n == 0 ? traits_type::eof() : traits_type::to_int_type(*gptr());
    }

    // Reads of a block or more go straight into the caller's memory.
    std::streamsize xsgetn(char* s, std::streamsize n) override {
        const std::streamsize buffered = egptr() - gptr();
        if (n - buffered < static_cast<std::streamsize>(buffer_.size())) return std::streambuf::xsgetn(s, n);
        traits_type::copy(s, gptr(), static_cast<std::size_t>(buffered));
        setg(buffer_.data(), buffer_.data(), buffer_.data());
        std::streamsize got = buffered;
        while (got < n) {
            const std::size_t r = source_.read_at(next_, s + got, static_cast<std::size_t>(n - got));
            if (r == 0) break;
            next_ += r;
            got += static_cast<std::streamsize>(r);
        }
        return got;
    }

    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override {
        if ((which & std::ios_base::in) == 0) return pos_type(off_type(-1));
        const std::uint64_t here = next_ - static_cast<std::uint64_t>(egptr() - gptr());
        std::int64_t base = 0;
        if (dir == std::ios_base::cur) base = static_cast<std::int64_t>(here);
        else if (dir == std::ios_base::end) base = static_cast<std::int64_t>(source_.size());
        const std::int64_t target = base + static_cast<std::int64_t>(off);
        if (target < 0) return pos_type(off_type(-1));
        const std::uint64_t to = static_cast<std::uint64_t>(target);
        // Within the block at hand: only the read position moves.
        const std::uint64_t block_start = next_ - static_cast<std::uint64_t>(egptr() - eback());
        if (to >= block_start && to <= next_) {
            setg(eback(), eback() + (to - block_start), egptr());
        } else {
            setg(buffer_.data(), buffer_.data(), buffer_.data());
            next_ = to;
        }
        return pos_type(off_type(target));
    }

    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
        return seekoff(off_type(pos), std::ios_base::beg, which);
    }

private:
    Source source_;
    std::vector<char> buffer_;
    std::uint64_t next_ = 0; // the file position of egptr()
};

// An input stream that owns its buffer.
template <class Source>
class BlockInputStream final : public std::istream {
public:
    explicit BlockInputStream(Source source) : std::istream(nullptr), buffer_(std::move(source)) { rdbuf(&buffer_); }

private:
    BlockInputBuffer<Source> buffer_;
};
