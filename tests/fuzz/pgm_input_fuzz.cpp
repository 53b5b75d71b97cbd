// libFuzzer target: the tool's reading of a PGM by the Netpbm rules
// (read_pgm_map_checked with PgmRules::NETPBM) through DescriptorInput, the
// stream buffer of INPUT "-". The bytes are put in a regular file, as
// standard input redirected from one, which DescriptorInput can seek, and in
// a pipe, which it cannot; a string stream reads them as the tool reads a
// file that it opens by name.
//
// The regular file must give exactly what the string stream gives (outcome,
// header, figures and samples). The pipe must give the same too, but where
// the known length already told that the body is too short: the pipe finds
// that out in the samples. A map holds the header's grid in bytes (below
// maxval 256) or in shorts, every sample at most maxval; a header that gets
// that far has maxval 1 .. 65535 and a size of at least 1 x 1. The caller's
// check admits grids of up to 16 Mi samples, as the tool admits the grids
// that fit in memory.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <istream>
#include <sstream>
#include <string>

#include "tests/fuzz/pgm_checks.h"
#include "raster/DescriptorInput.h"

namespace {

bool admit(const PgmHeader& h) { return h.sample_count() <= (std::uint64_t{1} << 24); }

struct Reading {
    PgmCheckedRead read;
    std::string rest; // what the stream holds after the reading
};

Reading read_stream(std::istream& in) {
    Reading r{read_pgm_map_checked(in, admit, PgmRules::NETPBM), {}};
    r.rest = rest_of(in);
    return r;
}

// The reading of a descriptor, which is closed after it.
Reading read_descriptor(int fd) {
    DescriptorInput buffer(fd);
    std::istream in(&buffer);
    Reading r = read_stream(in);
    require(buffer.error() == 0);
    ::close(fd);
    return r;
}

bool write_all(int fd, const std::string& bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (n <= 0) return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

void require_same(const Reading& a, const Reading& b, bool same_length) {
    const PgmCheckedRead &x = a.read, &y = b.read;
    require(x.outcome == y.outcome && x.header_fault == y.header_fault && x.samples_read == y.samples_read &&
            x.sample_value == y.sample_value && x.body_needed == y.body_needed);
    require(x.header.kind == y.header.kind && x.header.width == y.header.width &&
            x.header.height == y.header.height && x.header.maxval == y.header.maxval);
    if (same_length) require(x.body_length == y.body_length);
    require((x.map == nullptr) == (y.map == nullptr));
    if (x.map) require(same_map(*x.map, *y.map));
    // A reading that failed may have read ahead of its samples.
    if (x.outcome == PgmOutcome::READ) require(a.rest == b.rest);
}

void check_reading(const PgmCheckedRead& r) {
    const PgmHeader& h = r.header;
    const bool past_header = r.outcome != PgmOutcome::NOT_PGM && r.outcome != PgmOutcome::BAD_HEADER;
    require((r.outcome == PgmOutcome::BAD_HEADER) == !r.header_fault.empty());
    if (past_header) {
        require(h.kind == '2' || h.kind == '5');
        require(h.width >= 1 && h.height >= 1 && h.maxval >= 1 && h.maxval <= 65535);
    }
    if (r.outcome == PgmOutcome::SAMPLE_ABOVE_MAXVAL)
        require(r.sample_value > static_cast<std::uint64_t>(h.maxval) && r.samples_read < h.sample_count());
    require((r.outcome == PgmOutcome::READ) == (r.map != nullptr));
    if (!r.map) return;
    require(admit(h));
    check_map(*r.map, h);
    require(r.map->bits_per_sample == (h.maxval < 256 ? 8 : 16));
    require(r.map->max_height <= h.maxval);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);

    std::istringstream named(bytes);
    const Reading by_name = read_stream(named);
    check_reading(by_name.read);

    const int file = ::memfd_create("pgm_input_fuzz", MFD_CLOEXEC);
    require(file >= 0 && write_all(file, bytes) && ::lseek(file, 0, SEEK_SET) == 0);
    require_same(read_descriptor(file), by_name, true);

    int pipe_ends[2];
    require(::pipe2(pipe_ends, O_CLOEXEC) == 0);
    // The whole input waits in the pipe: a larger one than the pipe holds
    // is left out of this reading.
    if (size > 65536 && ::fcntl(pipe_ends[1], F_SETPIPE_SZ, static_cast<int>(size)) < 0) {
        ::close(pipe_ends[0]);
        ::close(pipe_ends[1]);
        return 0;
    }
    require(write_all(pipe_ends[1], bytes));
    ::close(pipe_ends[1]);
    const Reading piped = read_descriptor(pipe_ends[0]);
    check_reading(piped.read);
    require(piped.read.body_length == -1);
    if (by_name.read.outcome == PgmOutcome::BODY_TOO_SHORT) {
        const PgmOutcome o = piped.read.outcome;
        require(o == PgmOutcome::SAMPLES_END || o == PgmOutcome::BAD_SAMPLE || o == PgmOutcome::SAMPLE_ABOVE_MAXVAL);
    } else {
        require_same(piped, by_name, false);
    }
    return 0;
}
