// The image that --drape embeds in a glTF as the mesh's base colour: a PNG
// or JPEG file whose whole picture decodes, within a size that viewers can
// take as a texture.
//
// The file is read once, with a bound on its bytes (a device or a pipe ends
// the read there too), and the bytes read are the ones decoded and embedded.
// Its kind comes from its first bytes; a PNG's chunks must run to its IEND.
// GDAL's PNG or JPEG driver then opens it, its size is checked against
// DRAPE_MAX_SIDE before any pixel is decoded, and every row is decoded a
// strip at a time (a warning of libjpeg, such as a premature end, fails the
// decoding as an error would).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The largest width or height of a drape in pixels: the largest texture
// that graphics cards take.
constexpr int DRAPE_MAX_SIDE = 16384;
// The largest drape file in bytes (a glTF binary chunk holds up to 4 GiB).
constexpr std::uint64_t DRAPE_MAX_BYTES = std::uint64_t(1) << 30;

// The file's bytes, or none with `problem` set to one line that names the
// file (missing, a directory, empty, neither PNG nor JPEG, cut short, too
// large, a picture that does not decode, not enough memory to hold it).
std::optional<std::vector<std::uint8_t>> read_drape_image(const std::string& path, std::string& problem);
