#include "map/GltfPair.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "files/AtomicFile.h"
#include "files/InputFiles.h"

namespace {

// The folder part of `path` ("" or ending in '/') and the name without its
// extension.
void split(const std::string& path, std::string& folder, std::string& stem) {
    const std::size_t slash = path.rfind('/');
    folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    stem = path.substr(folder.size());
    const std::size_t dot = stem.rfind('.');
    if (dot != std::string::npos) stem.resize(dot);
}

// A 64-bit hash of the bytes, eight at a time: the same bytes give the
// same name on every machine that runs the tool (little-endian words).
std::uint64_t content_hash(std::string_view bytes) {
    std::uint64_t h = 0x9E3779B97F4A7C15ull ^ bytes.size();
    auto mix = [&h](std::uint64_t word) {
        h = (h ^ word) * 0xFF51AFD7ED558CCDull;
        h ^= h >> 32;
    };
    std::size_t at = 0;
    for (; at + 8 <= bytes.size(); at += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + at, 8);
        mix(word);
    }
    std::uint64_t tail = 0;
    std::memcpy(&tail, bytes.data() + at, bytes.size() - at);
    mix(tail);
    // The finish of MurmurHash3's 64-bit mixer, so every bit counts.
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ull;
    h ^= h >> 33;
    return h;
}

bool is_hex(std::string_view s) {
    for (const char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// The %XX escapes of a relative URI undone; nullopt when one is broken.
std::optional<std::string> unescaped(std::string_view uri) {
    std::string out;
    for (std::size_t i = 0; i < uri.size(); ++i) {
        if (uri[i] != '%') {
            out += uri[i];
            continue;
        }
        if (i + 2 >= uri.size()) return std::nullopt;
        unsigned value = 0;
        for (const char c : uri.substr(i + 1, 2)) {
            value <<= 4;
            if (c >= '0' && c <= '9') value |= static_cast<unsigned>(c - '0');
            else if (c >= 'A' && c <= 'F') value |= static_cast<unsigned>(c - 'A' + 10);
            else if (c >= 'a' && c <= 'f') value |= static_cast<unsigned>(c - 'a' + 10);
            else return std::nullopt;
        }
        out += static_cast<char>(value);
        i += 2;
    }
    return out;
}

} // namespace

std::string gltf_buffer_name(const std::string& path, std::string_view bytes) {
    std::string folder, stem;
    split(path, folder, stem);
    static const char digits[] = "0123456789abcdef";
    std::string hex(16, '0');
    std::uint64_t h = content_hash(bytes);
    for (int i = 15; i >= 0; --i, h >>= 4) hex[static_cast<std::size_t>(i)] = digits[h & 15];
    return stem + "." + hex + ".bin";
}

std::string buffer_of_written_gltf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    // The JSON that write_gltf writes: the asset first, the buffers last,
    // a few kilobytes whatever the mesh (its bytes are in the buffer).
    std::string json(1 << 20, '\0');
    in.read(json.data(), static_cast<std::streamsize>(json.size()));
    json.resize(static_cast<std::size_t>(in.gcount()));
    if (json.rfind("{\"asset\":{\"version\":\"2.0\",\"generator\":\"optiland\"", 0) != 0) return {};
    const std::string key = "\"buffers\":[{\"uri\":\"";
    const std::size_t at = json.rfind(key);
    if (at == std::string::npos) return {};
    const std::size_t from = at + key.size(), to = json.find('"', from);
    if (to == std::string::npos) return {};
    const std::optional<std::string> name = unescaped(std::string_view(json).substr(from, to - from));
    if (!name) return {};
    std::string folder, stem;
    split(path, folder, stem);
    // NAME.bin, as earlier versions named it, or NAME.<16 hex digits>.bin.
    const std::string prefix = stem + ".", suffix = ".bin";
    const bool plain = *name == stem + suffix;
    const bool hashed = name->size() == prefix.size() + 16 + suffix.size() && name->rfind(prefix, 0) == 0 &&
                        name->compare(prefix.size() + 16, suffix.size(), suffix) == 0 &&
                        is_hex(std::string_view(*name).substr(prefix.size(), 16));
    if (!plain && !hashed) return {};
    return folder + *name;
}

std::string write_gltf_pair(const std::string& path, const InputFiles& inputs,
                            const std::function<bool(std::ostream& json, const GltfBufferSink& buffer)>& write,
                            bool& refused) {
    std::string folder, stem;
    split(path, folder, stem);
    const std::string old_buffer = buffer_of_written_gltf(path);

    std::optional<StreamedFile> buffer;
    std::string buffer_path, refusal;
    bool buffer_existed = false;
    const GltfBufferSink sink = [&](std::string_view bytes, std::string& uri) -> std::ostream* {
        uri = gltf_buffer_name(path, bytes);
        buffer_path = folder + uri;
        refusal = inputs.refusal(buffer_path, "the buffer", "of output '" + path + "'");
        if (!refusal.empty()) return nullptr;
        struct stat st {};
        buffer_existed = ::lstat(buffer_path.c_str(), &st) == 0;
        buffer.emplace(buffer_path);
        return buffer->stream();
    };
    std::ostringstream json;
    const bool written = write(json, sink);
    refused = !refusal.empty();
    if (refused) return refusal;
    if (!buffer) return "cannot write output '" + path + "'";
    if (std::string failure = buffer->finish(written); !failure.empty() || !written)
        return failure.empty() ? "cannot write output '" + buffer_path + "'" : failure;
    const std::string text = json.str();
    if (std::string failure = write_file_atomically(path, [&text](std::ostream& os) {
            os << text;
            os.flush();
            return static_cast<bool>(os);
        });
        !failure.empty()) {
        // The new buffer is named by no .gltf: gone, unless it was there
        // before (then with these same bytes, and maybe the old one's).
        if (!buffer_existed) ::unlink(buffer_path.c_str());
        return failure;
    }
    if (!old_buffer.empty() && old_buffer != buffer_path && inputs.refusal(old_buffer, "").empty())
        ::unlink(old_buffer.c_str());
    return {};
}
