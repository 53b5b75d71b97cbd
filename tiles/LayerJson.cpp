/*
 * Turns a description of a tile pyramid into the text of its layer.json, and a set of tile
 * coordinates into the rectangles that text lists. availability_rects works on one zoom at a time,
 * and its result is what goes into that zoom's slot of LayerDescription::available. layer_json
 * then appends the members in a fixed order to one string, checking the zooms first and each
 * rectangle as it reaches it. Bad input ends in an exception, so no partial text is returned.
 */
#include "tiles/LayerJson.h"

#include <algorithm>
#include <map>
#include <stdexcept>

#include "plugin/output/EmbeddedText.h"
#include "plugin/output/JsonText.h"
#include "plugin/output/ShortestNumber.h"

namespace {

// A JSON string of the text made fit to embed (embedded_text: JSON must be
// valid UTF-8).
void append_string(std::string& out, const std::string& raw) { append_json_string(out, embedded_text(raw)); }

} // namespace

std::string layer_json(const LayerDescription& layer) {
    // Equal zooms pass: they describe a pyramid with a single level.
    if (layer.minzoom < 0 || layer.maxzoom < layer.minzoom)
        throw std::invalid_argument("layer.json: zooms " + std::to_string(layer.minzoom) + " to " +
                                    std::to_string(layer.maxzoom) + " are not a range from 0 up");
    std::string out = "{\n  \"tilejson\": \"2.1.0\",\n  \"name\": ";
    append_string(out, layer.name);
    out += ",\n  \"version\": ";
    append_string(out, layer.version);
    // The braces are literal placeholders for the viewer to fill in; {version} stands for the
    // "version" value written just above.
    out += ",\n  \"format\": \"quantized-mesh-1.0\",\n  \"scheme\": \"tms\",\n"
           "  \"tiles\": [\"{z}/{x}/{y}.terrain?v={version}\"],\n  \"projection\": \"EPSG:4326\",\n  \"bounds\": [";
    append_shortest(out, layer.west);
    out += ", ";
    append_shortest(out, layer.south);
    out += ", ";
    append_shortest(out, layer.east);
    out += ", ";
    append_shortest(out, layer.north);
    out += "],\n  \"minzoom\": ";
    append_integer(out, layer.minzoom);
    out += ",\n  \"maxzoom\": ";
    append_integer(out, layer.maxzoom);
    out += ",\n  \"extensions\": [";
    for (std::size_t i = 0; i < layer.extensions.size(); ++i) {
        if (i) out += ", ";
        append_string(out, layer.extensions[i]);
    }
    out += "],\n  \"available\": [";
    // The position in the list is the zoom, so a zoom without tiles must still write its empty [].
    // Leaving it out would shift the later zooms down by one.
    for (std::size_t z = 0; z < layer.available.size(); ++z) {
        out += z ? ",\n    [" : "\n    [";
        for (std::size_t i = 0; i < layer.available[z].size(); ++i) {
            const TileRect& r = layer.available[z][i];
            // Both ends are included, so a start equal to its end is valid and means one column or
            // row.
            if (r.start_x < 0 || r.start_y < 0 || r.end_x < r.start_x || r.end_y < r.start_y)
                throw std::invalid_argument("layer.json: the rectangle " + std::to_string(r.start_x) + ", " +
                                            std::to_string(r.start_y) + " to " + std::to_string(r.end_x) + ", " +
                                            std::to_string(r.end_y) + " of zoom " + std::to_string(z) +
                                            " is empty or negative");
            out += i ? ", {\"startX\": " : "{\"startX\": ";
            append_integer(out, r.start_x);
            out += ", \"startY\": ";
            append_integer(out, r.start_y);
            out += ", \"endX\": ";
            append_integer(out, r.end_x);
            out += ", \"endY\": ";
            append_integer(out, r.end_y);
            out += '}';
        }
        out += ']';
    }
    out += layer.available.empty() ? "]\n}\n" : "\n  ]\n}\n";
    return out;
}

// Sweeps the rows from the south, extending the rectangles that reached the row before. The tiles
// (0,0), (1,0), (0,1), (1,1) and (0,2) give 0..1 by 0..1 and then 0..0 by 2..2, since the last
// row's run is shorter. The list is taken by value because it is sorted in place.
std::vector<TileRect> availability_rects(std::vector<std::pair<int, int>> tiles) {
    for (const auto& [x, y] : tiles)
        if (x < 0 || y < 0)
            throw std::invalid_argument("availability: the tile " + std::to_string(x) + ", " + std::to_string(y) +
                                        " has a negative coordinate");
    // Row by row (y), west to east within a row.
    std::sort(tiles.begin(), tiles.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second < b.second : a.first < b.first;
    });
    // A repeated tile would otherwise end its run early, as its x is not one more than the last.
    tiles.erase(std::unique(tiles.begin(), tiles.end()), tiles.end());

    std::vector<TileRect> rects;
    // The rectangles that reached the previous row, by their x ends.
    std::map<std::pair<int, int>, std::size_t> open, next;
    int row = -1;
    for (std::size_t i = 0; i < tiles.size();) {
        const int y = tiles[i].second;
        if (y != row + 1) open.clear(); // a row without tiles ends every rectangle
        next.clear();
        while (i < tiles.size() && tiles[i].second == y) {
            const int x0 = tiles[i].first;
            int x1 = x0;
            // The first ++i steps past x0 itself. A row with x of 3, 4, 5 and 8 gives the runs
            // 3..5 and 8..8.
            for (++i; i < tiles.size() && tiles[i].second == y && tiles[i].first == x1 + 1; ++i) ++x1;
            const auto above = open.find({x0, x1});
            if (above != open.end()) {
                // Rectangles are reached by index, since push_back may move them in memory.
                rects[above->second].end_y = y;
                next[{x0, x1}] = above->second;
            } else {
                next[{x0, x1}] = rects.size();
                rects.push_back({x0, y, x1, y});
            }
        }
        // Just the runs of this row stay open; a rectangle not extended here is finished.
        std::swap(open, next);
        row = y;
    }
    std::sort(rects.begin(), rects.end(), [](const TileRect& a, const TileRect& b) {
        return a.start_y != b.start_y ? a.start_y < b.start_y : a.start_x < b.start_x;
    });
    return rects;
}
