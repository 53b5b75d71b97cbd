// The hand-off of a host terrain to the engine: a width x height grid of
// 32-bit float heights (row-major, element y * width + x) with the terrain's
// lowest and highest height.
//
// Each height h becomes the integer ceil(double(h) - min_elevation), and the
// largest grey value is ceil(max_elevation - min_elevation + 1000.0), so a
// flat terrain gives 1000 and every sample 0, and a height exactly a whole
// number above the minimum keeps that number. The grey value picks the map
// kind as the PGM reader picks it (a ShortMap below 65536, else a WordMap);
// each sample keeps the low 16 or 32 bits of its integer, as the reader
// stores a number it reads as text.
//
// Both forms below give the same map: map_from_heights(...) holds what
// read_pgm_map reads back from what write_handoff_pgm(...) writes.
//
// Rejected (null or false, nothing written): a null buffer, a width or height
// below 1, a non-finite elevation, a grey value outside 0 .. 2147483647 (the
// reader reads it as a signed int), or a height whose integer is not finite
// or lies outside the range of int (a NaN height, or one far outside the
// elevation range).
#pragma once

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <optional>

#include "plugin/heightfield/Map.h"

// The largest grey value of the file for this elevation range; none when
// the range has none that the reader takes (an elevation that is not
// finite, or a grey value outside 0 .. 2147483647).
std::optional<int> handoff_grey_value(double min_elevation, double max_elevation);

// The index of the first of the `count` heights whose integer is not finite
// or lies outside the range of int; none when every height has one.
std::optional<std::size_t> first_height_without_integer(const float* heights, std::size_t count,
                                                        double min_elevation);

// The map that the hand-off file of these heights would give, built in
// memory; null when rejected or when the map cannot be allocated.
std::unique_ptr<Map> map_from_heights(const float* heights, int width, int height, double min_elevation,
                                      double max_elevation);

// Writes the hand-off file: "P2\n", width and height as "%u %u\n", the grey
// value as "%u\n", then every sample as "%i " (a decimal integer and one
// blank), row 0 first, with no line break between rows nor at the end. True
// when every byte reached the stream and it flushed without error.
bool write_handoff_pgm(std::ostream& os, const float* heights, int width, int height, double min_elevation,
                       double max_elevation);
