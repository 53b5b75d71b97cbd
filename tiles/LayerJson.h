// layer.json, the description of a pyramid of quantized-mesh tiles that a
// globe viewer reads first: its format, tiling scheme and projection (TMS
// rows numbered from the south, geographic EPSG:4326 with two tiles at zoom
// 0), where the tiles are, the extensions they carry and which tiles exist.
#pragma once

#include <string>
#include <utility>
#include <vector>

// Tiles startX..endX by startY..endY of one zoom, both ends included.
struct TileRect {
    int start_x = 0, start_y = 0, end_x = 0, end_y = 0;
    friend bool operator==(const TileRect&, const TileRect&) = default;
};

struct LayerDescription {
    std::string name;
    std::string version = "1.0.0";  // the tiles' URL template carries it, so caches see a new pyramid
    double west = -180, south = -90, east = 180, north = 90; // bounds of the data, degrees
    int minzoom = 0, maxzoom = 0;
    std::vector<std::string> extensions; // of the tiles: "octvertexnormals", "metadata"
    // Per zoom from 0 up, the rectangles of tiles present (empty for a zoom
    // without any).
    std::vector<std::vector<TileRect>> available;
};

// The layer.json text: "tilejson", "name", "version", "format"
// ("quantized-mesh-1.0"), "scheme" ("tms"), "tiles"
// (["{z}/{x}/{y}.terrain?v={version}"]), "projection" ("EPSG:4326"),
// "bounds" ([west, south, east, north]), "minzoom", "maxzoom",
// "extensions" and "available" (a list per zoom of {"startX", "startY",
// "endX", "endY"}), one zoom a line. Numbers in the shortest text that reads
// back the same; strings (the name, say OUTDIR's) made one line of valid
// UTF-8 (embedded_text). Throws std::invalid_argument for zooms out of order or
// negative, or a rectangle that is empty or negative.
std::string layer_json(const LayerDescription& layer);

// Available rectangles from the set of tiles present at one zoom: deterministic, compact (merge runs into rows,
// rows into rectangles), exact (covers the present tiles and nothing else).
// Runs of consecutive x in a row become one rectangle row; a rectangle grows
// north while the next row has a run with the same ends. Ordered by startY,
// then startX. Duplicates count once; throws std::invalid_argument for a
// negative coordinate.
std::vector<TileRect> availability_rects(std::vector<std::pair<int,int>> tiles_xy_at_one_zoom);
