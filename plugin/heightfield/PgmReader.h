// Reader of the grey-map height fields handed to the engine.
//
// Header: five tokens, each read by `>>` (white space before each skipped):
// the character 'P', the kind character '2' (decimal text samples) or '5'
// (raw samples), then width, height and maxval as signed integers. Comment
// lines are not accepted. maxval picks the map kind with signed comparisons:
// below 256 a ByteMap (so a negative maxval too), up to 65535 a ShortMap,
// above that a WordMap. Samples are not compared with maxval.
//
// Kind '2': width * height numbers separated by white space, row 0 first, line
// breaks meaningless (Map::load_text_samples). Kind '5': exactly one character
// after maxval, whatever it is, then the samples as 1, 2 or 4 bytes each,
// least significant byte first (Map::load_raw_samples).
#pragma once

#include "plugin/heightfield/Map.h"

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

// Reads a height field from the stream's current position. Returns null when a
// header token cannot be read (empty or truncated input, a comment line, a
// number out of int range), the magic is not 'P', the kind is neither '2' nor
// '5', width or height is below 1, or the map cannot be allocated; also when
// the input's remaining length is known (a seekable stream) and is too short
// for the header's size: fewer bytes than width * height * bytes per sample
// for kind '5', fewer than width * height for kind '2'. On a stream of
// unknown length (a pipe) the samples are collected in pieces as they
// arrive, and the map is made only once all width * height of them have
// come, so that a header alone never allocates its grid: a body that ends,
// or has a text sample that cannot be read, before the last sample gives
// null. (From a seekable stream, text samples after one that cannot be read
// stay 0.)
//
// The stream is left after the last character consumed. The caller owns the
// map.
std::unique_ptr<Map> read_pgm_map(std::istream& in);

// The five header tokens, read as read_pgm_map reads them.
struct PgmHeader {
    char kind = 0; // '2' (text samples) or '5' (raw samples)
    int width = 0;
    int height = 0;
    int maxval = 0;

    int bits_per_sample() const; // 8, 16 or 32, as maxval picks the map kind
    std::uint64_t sample_count() const { return static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height); }
};

// Reads the magic, the kind, width, height and maxval from the stream's
// current position, as read_pgm_map does; the stream is left after maxval.
// False when a token cannot be read, the magic is not 'P' or the kind is
// neither '2' nor '5'.
bool read_pgm_header(std::istream& in, PgmHeader& header);

// Characters left between the stream's position and its end, or -1 when the
// stream cannot tell (it cannot seek: a pipe, a terminal). The position is
// kept.
std::int64_t remaining_length(std::istream& in);

// The checked reading, for input from outside (a file given on a command
// line): every cell must receive a sample, no block is allocated for a header
// alone, and each failure has its own outcome. It reads by one of two rule
// sets:
//
// HAND_OFF: the header and samples of read_pgm_map above.
//
// NETPBM: the published format. The file starts with the two characters "P2"
// or "P5"; white space (blank, tab, line feed, carriage return, vertical tab,
// form feed) follows the magic, the width and the height; maxval lies in
// 1 .. 65535, width and height in 1 .. 2^31 - 1, each written in decimal
// digits. A comment runs from '#' to the next line feed or carriage return
// and may stand wherever white space parts two of those tokens, after at
// least one white-space character: a '#' right after the magic or a digit
// is refused, since the definition and the readers that follow it disagree
// about where the token then ends. No comment follows maxval: for "P5" the
// one white-space character after maxval ends the header and the raw
// samples begin, 1 byte each when maxval is below 256, else 2 bytes, most
// significant byte first; for "P2" the samples are decimal digits parted by
// white space (the last may end the input). Every sample must be at most
// maxval.
enum class PgmRules { HAND_OFF, NETPBM };

enum class PgmOutcome {
    READ,           // `map` holds a sample for every cell, its range computed
    NOT_PGM,        // HAND_OFF: a header token unreadable, not 'P', a kind other than '2' or '5', or a
                    // size below 1; NETPBM: the input does not start with "P2" or "P5"
    BAD_HEADER,     // NETPBM: the rest of the header breaks the rules (`header_fault` says how)
    REFUSED,        // the caller's check turned the header down
    BODY_TOO_SHORT, // the input's known length cannot hold the header's samples
    SAMPLES_END,    // the input ended after `samples_read` samples
    BAD_SAMPLE,     // the sample after the first `samples_read` ones cannot be read as a number
    SAMPLE_ABOVE_MAXVAL, // NETPBM: the sample after the first `samples_read` ones, `sample_value`, exceeds maxval
    NO_MEMORY,      // the samples could not be given memory
};

struct PgmCheckedRead {
    std::unique_ptr<Map> map; // only when READ
    PgmOutcome outcome = PgmOutcome::NOT_PGM;
    PgmHeader header;                // valid from REFUSED on
    std::string header_fault;        // BAD_HEADER: what is wrong, a phrase such as "its maxval 0 is not in 1 .. 65535"
    std::uint64_t samples_read = 0;  // SAMPLES_END, BAD_SAMPLE, SAMPLE_ABOVE_MAXVAL, NO_MEMORY: samples read before
    std::uint64_t sample_value = 0;  // SAMPLE_ABOVE_MAXVAL: the sample, UINT64_MAX when it is larger still
    std::int64_t body_length = -1;   // characters after the header; -1 when the input cannot tell
    std::uint64_t body_needed = 0;   // the least that the samples take: width * height * bytes for
                                     // kind '5', 2 * width * height - 1 (digits and blanks) for kind '2'
};

// `admit`, when given, sees the header before anything is allocated for it
// and refuses it by returning false. An input of known length is then
// checked against body_needed and read into a map of the header's size; an
// input of unknown length is read in pieces as its samples arrive, so that a
// body shorter than its header claims ends the reading after what it holds,
// and only a complete grid is copied into the map. With HAND_OFF the samples
// are stored as read_pgm_map stores them (text truncated to the low bits,
// raw least significant byte first, no comparison with maxval); with NETPBM
// as the rules above give them, in a ByteMap when maxval is below 256, else
// in a ShortMap. What follows the last sample is not read. The stream is
// left after the last character consumed.
PgmCheckedRead read_pgm_map_checked(std::istream& in, const std::function<bool(const PgmHeader&)>& admit = {},
                                    PgmRules rules = PgmRules::HAND_OFF);
