// A stream buffer that reads an open file descriptor (standard input for the
// INPUT "-"), so that the PGM reader takes it as it takes a file.
#pragma once

#include <streambuf>
#include <vector>

// Reads `fd` in blocks of 64 KiB. It can seek only when the descriptor is a
// regular file (standard input redirected from one), so that the reader
// knows the length of such an input and can check it; a pipe or a terminal
// is read as it arrives. The descriptor is left open.
class DescriptorInput : public std::streambuf {
public:
    explicit DescriptorInput(int fd);

    // The errno of a read that failed, which ended the input there; 0 if none.
    int error() const { return error_; }

protected:
    int_type underflow() override;
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override;
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;

private:
    int fd_;
    bool seekable_;
    int error_ = 0;
    std::vector<char> block_;
};
