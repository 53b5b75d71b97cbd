// A .gltf and the buffer it names, put in place as a pair: whatever ends
// the run (a full disk, a failed write, a kill), the .gltf at its name
// names a buffer that is there and that was written with it; the old pair
// stays until the new one replaces it whole.
//
// The buffer's name follows from its bytes, NAME.HHHHHHHHHHHHHHHH.bin
// beside NAME.gltf (16 hex digits of a 64-bit hash), so the same mesh
// gives the same files and a new buffer never takes the name of the one
// an older .gltf uses (a name in common means the same bytes). The buffer
// goes in first, then the .gltf; only once that is in place is the buffer
// that the replaced .gltf named removed (one that this tool wrote beside
// it: NAME.bin or NAME.HHHHHHHHHHHHHHHH.bin, and no file of the input).
// A kill between the two leaves the old pair and the new buffer beside it.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "map/GltfWriter.h"

class InputFiles;

// Writes the .gltf at `path` and its buffer beside it, as `write` writes
// them (write_gltf with the sink it is handed). Empty on success, else the
// failure line; a buffer name that leads to a file of `inputs` is refused
// before anything is written, with `refused` set.
std::string write_gltf_pair(const std::string& path, const InputFiles& inputs,
                            const std::function<bool(std::ostream& json, const GltfBufferSink& buffer)>& write,
                            bool& refused);

// The name of the buffer of `bytes` for the .gltf at `path`:
// "NAME.HHHHHHHHHHHHHHHH.bin", without the folder.
std::string gltf_buffer_name(const std::string& path, std::string_view bytes);

// The buffer that the .gltf at `path` names, as a path beside it, when the
// .gltf is one this tool wrote and the name one it gives (NAME.bin or
// gltf_buffer_name's); else empty.
std::string buffer_of_written_gltf(const std::string& path);
