// A small pyramid of quantized-mesh tiles made straight with the encoder,
// for the globe viewer's test and picture: the whole globe in the
// geographic TMS scheme, zooms 0 to maxzoom, each tile a regular grid of
// heights (two triangles a cell) of a terrain of a few bumps and a ridge
// between longitudes 0 and 20, latitudes 30 and 44 (inside one tile of zoom
// 2), sea level elsewhere.
// Neighbours take the same longitudes, latitudes and heights along their
// common edges, quantized on one step. Tiles gzip-compressed, with layer.json whose bounds are the
// bumps' region.
#pragma once

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "tiles/LayerJson.h"
#include "tiles/QuantizedMeshWriter.h"

inline double synthetic_height(double lon, double lat) {
    auto bump = [&](double x, double y, double sx, double sy, double h) {
        return h * std::exp(-0.5 * ((lon - x) * (lon - x) / (sx * sx) + (lat - y) * (lat - y) / (sy * sy)));
    };
    return bump(8.0, 37.0, 2.0, 1.5, 15000.0) + bump(14.0, 34.5, 1.2, 1.2, 10000.0) + bump(6.0, 40.5, 5.0, 0.8, 7000.0);
}

// Writes folder/z/x/y.terrain and folder/layer.json; returns the number of
// tiles.
inline int write_synthetic_pyramid(const std::filesystem::path& folder, int maxzoom, bool normals, int grid = 65) {
    LayerDescription layer;
    layer.name = "synthetic bumps";
    layer.west = 0.0;
    layer.south = 30.0;
    layer.east = 20.0;
    layer.north = 44.0;
    layer.maxzoom = maxzoom;
    if (normals) layer.extensions.push_back("octvertexnormals");
    QuantizedMeshOptions options;
    options.normals = normals;
    // Heights to the metre in every tile, so that neighbours decode their
    // common edges' heights alike.
    options.height_step = 1.0;
    int tiles = 0;
    for (int z = 0; z <= maxzoom; ++z) {
        const double size = 180.0 / (1 << z);
        const double step = size / (grid - 1);
        std::vector<std::pair<int, int>> present;
        for (int x = 0; x < (2 << z); ++x)
            for (int y = 0; y < (1 << z); ++y) {
                QuantizedTile tile;
                tile.west = -180.0 + x * size;
                tile.south = -90.0 + y * size;
                tile.east = tile.west + size;
                tile.north = tile.south + size;
                for (int r = 0; r < grid; ++r)
                    for (int c = 0; c < grid; ++c) {
                        tile.u.push_back(static_cast<std::uint16_t>(std::lround(32767.0 * c / (grid - 1))));
                        tile.v.push_back(static_cast<std::uint16_t>(std::lround(32767.0 * r / (grid - 1))));
                        // From whole grid steps, so that neighbours agree to the bit.
                        const double lon = -180.0 + (x * (grid - 1) + c) * step;
                        const double lat = -90.0 + (y * (grid - 1) + r) * step;
                        tile.heights.push_back(synthetic_height(lon, lat));
                    }
                for (int r = 0; r + 1 < grid; ++r)
                    for (int c = 0; c + 1 < grid; ++c) {
                        const auto at = [&](int cc, int rr) { return static_cast<std::uint32_t>(rr * grid + cc); };
                        tile.triangles.insert(tile.triangles.end(), {at(c, r), at(c + 1, r), at(c + 1, r + 1), at(c, r),
                                                                     at(c + 1, r + 1), at(c, r + 1)});
                    }
                const auto bytes = gzip_bytes(encode_quantized_mesh(tile, options));
                const std::filesystem::path dir = folder / std::to_string(z) / std::to_string(x);
                std::filesystem::create_directories(dir);
                std::ofstream(dir / (std::to_string(y) + ".terrain"), std::ios::binary)
                    .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
                present.emplace_back(x, y);
                ++tiles;
            }
        layer.available.push_back(availability_rects(present));
    }
    std::ofstream(folder / "layer.json") << layer_json(layer);
    return tiles;
}
