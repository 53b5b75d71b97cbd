#include "TerrainSource.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <sstream>

#include "plugin/heightfield/PgmReader.h"
#include "tools/fractal_terrain.h"
#ifdef BRENMOOR_HOST_GDAL
#include "raster/GdalInput.h"
#endif

namespace {

constexpr std::int64_t kMaxPoints = std::numeric_limits<std::int32_t>::max();

TerrainRead failure(std::string error) { return TerrainRead{false, {}, std::move(error)}; }

bool size_ok(std::int64_t w, std::int64_t h) { return w >= 1 && h >= 1 && w * h <= kMaxPoints; }

TerrainRead from_pgm(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::unique_ptr<Map> map = read_pgm_map(in);
    if (map == nullptr) return failure(path + ": not a PGM height field that the engine reads");
    TerrainRead r{true, {}, {}};
    Terrain& t = r.terrain;
    t.width = map->width;
    t.height = map->height;
    t.heights.resize(static_cast<std::size_t>(t.width) * static_cast<std::size_t>(t.height));
    for (int y = 0; y < t.height; ++y)
        for (int x = 0; x < t.width; ++x)
            t.heights[static_cast<std::size_t>(y) * static_cast<std::size_t>(t.width) + static_cast<std::size_t>(x)] =
                static_cast<float>(map->height_at(x, y));
    t.min_elevation = map->min_height;
    t.max_elevation = map->max_height;
    return r;
}

template <class T>
bool parse(std::string_view token, T& value) {
    const auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
    return ec == std::errc() && ptr == token.data() + token.size();
}

class Tokens {
public:
    explicit Tokens(const std::string& text) : text_(text) {}
    bool next(std::string_view& token) {
        while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) ++at_;
        if (at_ == text_.size()) return false;
        const std::size_t start = at_;
        while (at_ < text_.size() && !std::isspace(static_cast<unsigned char>(text_[at_]))) ++at_;
        token = std::string_view(text_).substr(start, at_ - start);
        return true;
    }

private:
    const std::string& text_;
    std::size_t at_ = 0;
};

TerrainRead from_float_grid(const std::string& path, const std::string& text) {
    Tokens tokens(text);
    std::string_view tok;
    std::int64_t w = 0, h = 0;
    TerrainRead r{true, {}, {}};
    Terrain& t = r.terrain;
    if (!tokens.next(tok) || tok != "FGRID") return failure(path + ": not a float grid");
    if (!tokens.next(tok) || !parse(tok, w) || !tokens.next(tok) || !parse(tok, h) || !size_ok(w, h))
        return failure(path + ": bad grid size");
    if (!tokens.next(tok) || !parse(tok, t.min_elevation) || !tokens.next(tok) || !parse(tok, t.max_elevation))
        return failure(path + ": bad elevation range");
    // Each height takes at least two characters, so the text bounds the
    // grid before anything is allocated.
    if (static_cast<std::uint64_t>(w * h) > text.size() / 2 + 1) return failure(path + ": fewer heights than the size");
    t.width = static_cast<int>(w);
    t.height = static_cast<int>(h);
    t.heights.resize(static_cast<std::size_t>(w * h));
    for (float& v : t.heights) {
        if (!tokens.next(tok) || !parse(tok, v)) return failure(path + ": fewer heights than the size, or a bad one");
    }
    if (tokens.next(tok)) return failure(path + ": more heights than the size");
    return r;
}

TerrainRead from_fractal(const std::string& source) {
    // fractal:<w>x<h>[:<seed>]
    std::string_view s = std::string_view(source).substr(8);
    const std::size_t x = s.find('x');
    const std::size_t colon = s.find(':');
    std::int64_t w = 0, h = 0;
    std::uint32_t seed = 1;
    if (x == std::string_view::npos || !parse(s.substr(0, x), w) ||
        !parse(s.substr(x + 1, colon == std::string_view::npos ? std::string_view::npos : colon - x - 1), h) ||
        (colon != std::string_view::npos && !parse(s.substr(colon + 1), seed)) || !size_ok(w, h)) {
        return failure(source + ": expected fractal:<width>x<height>[:<seed>]");
    }
    const std::vector<std::uint32_t> samples = fractal_terrain(static_cast<int>(w), static_cast<int>(h), seed);
    TerrainRead r{true, {}, {}};
    Terrain& t = r.terrain;
    t.width = static_cast<int>(w);
    t.height = static_cast<int>(h);
    t.heights.assign(samples.begin(), samples.end());
    t.min_elevation = std::numeric_limits<double>::infinity();
    t.max_elevation = -std::numeric_limits<double>::infinity();
    for (float v : t.heights) {
        t.min_elevation = std::min(t.min_elevation, static_cast<double>(v));
        t.max_elevation = std::max(t.max_elevation, static_cast<double>(v));
    }
    return r;
}

} // namespace

TerrainRead load_terrain(const std::string& input) {
    if (input.rfind("fractal:", 0) == 0) return from_fractal(input);
    std::ifstream in(input, std::ios::binary);
    if (!in) return failure(input + ": cannot open");
    char head[5] = {};
    in.read(head, 5);
    const std::string start(head, static_cast<std::size_t>(in.gcount()));
    in.close();
    if (start.size() >= 2 && start[0] == 'P' && (start[1] == '2' || start[1] == '5')) return from_pgm(input);
    if (start == "FGRID") {
        std::ifstream again(input, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>());
        return from_float_grid(input, text);
    }
#ifdef BRENMOOR_HOST_GDAL
    GdalRead g = read_gdal_heights(input);
    if (!g.ok) return failure(g.error);
    TerrainRead r{true, {}, {}};
    r.terrain.width = g.grid.width;
    r.terrain.height = g.grid.height;
    r.terrain.heights = std::move(g.grid.heights);
    r.terrain.min_elevation = g.grid.min_elevation;
    r.terrain.max_elevation = g.grid.max_elevation;
    return r;
#else
    return failure(input + ": neither a PGM file nor a float grid");
#endif
}
