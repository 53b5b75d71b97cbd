// Text from outside the program (a raster's CRS name, a file's name) as the
// writers embed it in their files: valid UTF-8 on one line of bounded
// length, whatever the input held. A newline would start a line of the
// file's own (an OBJ's "v" and "f" lines, a PLY's header), invalid UTF-8
// makes JSON and most text readers refuse the file, and a line of
// thousands of bytes overruns the line buffers of some readers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The most bytes an embedded text takes. A comment line that holds it stays
// below 1024 bytes, the smallest line buffer among the readers of PLY
// headers; names of CRSs and of files are far shorter.
inline constexpr std::size_t kEmbeddedTextLimit = 512;

// `text` made fit to embed:
// - line breaks and other white-space controls (tab, line feed, vertical
//   tab, form feed, carriage return, U+0085, U+2028, U+2029) become a space;
// - the other control characters (U+0000 to U+001F, U+007F to U+009F) and
//   every ill-formed UTF-8 sequence become U+FFFD, one for each maximal
//   part of an ill-formed sequence, as Unicode recommends (a stray
//   continuation byte, a sequence cut short, an overlong form, a surrogate,
//   a code point past U+10FFFF);
// - a result longer than `limit` bytes (at least 3) is cut at the end of a
//   character and ends in U+2026 (an ellipsis), within `limit`.
// Text that needs none of this comes back unchanged.
std::string embedded_text(std::string_view text, std::size_t limit = kEmbeddedTextLimit);
