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

#include <iosfwd>
#include <memory>

// Reads a height field from the stream's current position. Returns null when a
// header token cannot be read (empty or truncated input, a comment line, a
// number out of int range), the magic is not 'P', the kind is neither '2' nor
// '5', width or height is below 1, or the map cannot be allocated; also when
// the input's remaining length is known (a seekable stream) and is too short
// for the header's size: fewer bytes than width * height * bytes per sample
// for kind '5', fewer than width * height for kind '2'. On a stream of
// unknown length a short body is read to its end and the samples it does not
// supply stay 0.
//
// The stream is left after the last character consumed. The caller owns the
// map.
std::unique_ptr<Map> read_pgm_map(std::istream& in);
