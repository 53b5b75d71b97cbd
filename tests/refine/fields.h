// Small height fields for the refinement tests.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>

#include "plugin/heightfield/Map.h"
#include "tools/fractal_terrain.h"

// A map of the given sample width filled from f(x, y).
inline std::unique_ptr<Map> field(int w, int h, const std::function<std::uint32_t(int, int)>& f, int bits = 16) {
    std::unique_ptr<Map> map = Map::make(bits, w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint32_t v = f(x, y);
            if (bits == 8) static_cast<ByteMap&>(*map).cell(x, y) = static_cast<std::uint8_t>(v);
            if (bits == 16) static_cast<ShortMap&>(*map).cell(x, y) = static_cast<std::uint16_t>(v);
            if (bits == 32) static_cast<WordMap&>(*map).cell(x, y) = v;
        }
    map->compute_range();
    return map;
}

inline std::unique_ptr<Map> fractal_field(int w, int h, std::uint32_t seed, int bits = 16) {
    auto heights = fractal_terrain(w, h, seed, bits == 8 ? 255 : 4000);
    return field(w, h, [&](int x, int y) { return heights[static_cast<std::size_t>(y) * w + x]; }, bits);
}

// A float map of fractal heights with decimals (and negative ones), NaN in
// the cells for which `hole(x, y)` holds.
inline std::unique_ptr<Map> float_field(int w, int h, std::uint32_t seed,
                                        const std::function<bool(int, int)>& hole = nullptr) {
    auto heights = fractal_terrain(w, h, seed, 4000);
    std::unique_ptr<Map> map = Map::make_float(w, h);
    auto& cells = static_cast<FloatMap&>(*map);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            cells.cell(x, y) = hole && hole(x, y) ? std::numeric_limits<float>::quiet_NaN()
                                                  : static_cast<float>(heights[static_cast<std::size_t>(y) * w + x]) /
                                                            7.3f -
                                                        120.25f;
    map->compute_range();
    return map;
}

// A map kind without a sample block: the scan must take its general path.
class FunctionMap : public Map {
public:
    FunctionMap(std::unique_ptr<Map> inner) : Map(inner->width, inner->height, 32), inner_(std::move(inner)) {
        compute_range();
    }
    double height_at(int x, int y) const override { return inner_->height_at(x, y); }
    void load_raw_samples(std::istream&) override {}
    void load_text_samples(std::istream&) override {}

private:
    std::unique_ptr<Map> inner_;
};
