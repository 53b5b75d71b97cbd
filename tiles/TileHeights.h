// The heights of one tile: its grid, and its sides and corners as the
// deterministic functions of their own coordinates that both neighbours
// compute alike.
//
// Lines of zoom z: horizontal line j (latitude -90 + j * size) from column
// i eastwards, vertical line i (longitude -180 + i * size) from row j
// southwards, S + 1 samples each (S = kTileSamples); corner (i, j) the
// single sample where they cross. All are samples of the zoom's lattice, so
// the tile's own grid holds its four sides and corners as they would be
// warped on their own; only the lines beyond it (a corner without a height
// looks along its neighbours' sides) and the eastern side of the last
// column of tiles (at longitude 180, which its neighbour across the
// antimeridian takes at -180) are warped apart.
#pragma once

#include <cstddef>
#include <map>
#include <utility>
#include <vector>

#include "tiles/TileReader.h"
#include "tiles/TilingScheme.h"

class TileHeights {
public:
    // Warps tile (x, y)'s grid into `grid` ((S + 1) x (S + 1), rows from the
    // north). Throws WarpFailed. `reader` outlives this.
    TileHeights(const TileReader& reader, int z, int x, int y, float* grid);

    int columns() const { return 2 << z_; }
    int rows() const { return 1 << z_; }
    // Samples of the grid with a height of the raster's own.
    std::size_t grid_heights() const { return grid_heights_; }
    // Of the lines warped apart, those of the raster's own.
    std::size_t line_heights(int i, int j) const;

    // Raw samples of horizontal line j east of corner i (west to east).
    const std::vector<float>& horizontal(int j, int i);
    // Raw samples of vertical line i south of corner j + 1, i.e. the
    // western side of tile row j, north to south.
    const std::vector<float>& vertical(int i, int j);

    // The corner's height: its own sample, else the mean of the valid
    // samples nearest it along the lines that meet there (the first
    // distance that has any), else the raster's fill.
    double corner(int i, int j);

    // A side as the tile uses it: the raw line with its ends given the
    // corners' heights and the samples without a height in between given
    // the heights interpolated linearly between the valid ones around them.
    static std::vector<float> filled(std::vector<float> samples, double first, double last);

private:
    using Lines = std::map<std::pair<int, int>, std::vector<float>>;

    int wrap(int i) const { return ((i % columns()) + columns()) % columns(); }
    // Corner (i, j)'s own sample: from a line at hand that ends there, else
    // warped alone.
    float sample(int i, int j);
    // The line cached under (a, b), warped by `warp` into its S + 1
    // samples the first time.
    template <class Warp>
    const std::vector<float>& line(Lines& cache, int a, int b, Warp warp);

    const TileReader& reader_;
    int z_;
    Lines lines_h_, lines_v_;
    std::size_t grid_heights_ = 0;
    std::map<std::pair<int, int>, std::size_t> line_heights_; // vertical lines warped apart
};

// Whether the raster has a height of its own on a sample of the tile's
// grid or sides, or (samples coarser than the raster may all miss it)
// within its square at the raster's own resolution. Throws WarpFailed.
bool raster_heights_in(const TileReader& reader, TileHeights& heights, const TileId& id);
