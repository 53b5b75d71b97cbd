// Refinement of a large grid on several threads: the grid is cut into
// square tiles that share their border lines, the tiles are refined at the
// same time and joined into one mesh, whose seams are then made Delaunay
// again and finished with the one-thread greedy rule, row of tiles by row of
// tiles, handing over the faces the rows still to come can no longer reach.
//
// Border lines first: each line segment between two tile corners keeps the
// points its own heights call for (refine_line), so the two tiles beside it
// get the same side vertices and the joined mesh has no crack and no
// duplicate vertex. Each tile is then refined to the tolerance from its
// corners and side points (refine_tile). The join turns the tiles'
// triangles into one subdivision; edges along the seams that are not
// locally Delaunay are flipped (Lawson's flips, spreading as far as they
// must), the faces they changed are rescanned, and greedy insertion
// continues until no error exceeds the tolerance: first on the faces the
// flips changed in the first row of tiles, then on those of the second, and
// so on. After each row, a face whose circumcircle lies wholly above the
// rows still to be finished (by final_margin, or twice its diameter) is
// final unless a later insertion lands in that circle, which the finish of
// rows further down does only where its faces reach that far up; such faces
// are handed to final_faces as they become final, and the end checks that
// none of them changed afterwards.
//
// Everything depends on the tile size and the input alone: tiles are
// numbered row by row, their results kept in that order, and the join and
// the repair run on one thread, so any number of threads gives the same mesh.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include "plugin/GreedyInsert.h"
#include "plugin/heightfield/Map.h"

namespace tiled {

// Where the tiles' heights come from. window() is called from several
// threads at once.
class HeightSource {
public:
    virtual ~HeightSource() = default;
    virtual int width() const = 0;
    virtual int height() const = 0;
    // The heights of columns x0 .. x0 + w - 1 and rows y0 .. y0 + h - 1 as a
    // map of their own (of any kind; NaN where a float map has no height).
    virtual std::unique_ptr<Map> window(int x0, int y0, int w, int h) const = 0;
    // The same heights into a float map of the caller's, w x h (one kept
    // and refilled, so that a cache of blocks allocates none while full).
    virtual void window_into(int x0, int y0, int w, int h, FloatMap& out) const;
};

// Windows copied out of a map held in memory, of the map's own kind.
class MapSource final : public HeightSource {
public:
    explicit MapSource(const Map& map) : map_(map) {}
    int width() const override { return map_.width; }
    int height() const override { return map_.height; }
    std::unique_ptr<Map> window(int x0, int y0, int w, int h) const override;

private:
    const Map& map_;
};

// A rectangle of grid points, its first and last column and row.
struct GridRect {
    int x0, y0, x1, y1;
};

// A corner of a face of the finished mesh: its grid point and height.
struct FinalCorner {
    int x, y;
    double z;
};
// A face, its corners counterclockwise in (column, row) as the mesh holds
// them.
struct FinalFace {
    FinalCorner corner[3];
};

struct TiledSettings {
    int tile_size = 256; // cells per tile side
    int threads = 1;     // threads for the tiles (Workers::run_jobs: within the CPUs the process may use)
    double tolerance = 0.0;
    // Called on the calling thread now and then while tiles are refined,
    // with the tiles done and their total.
    std::function<void(int done, int total)> progress;
    // Called on the calling thread as each later stage starts: "joining the
    // tiles", "finishing the seams".
    std::function<void(const char* stage)> stage;
    // Called on the calling thread before the seams' repair reads the
    // heights of these rectangles of the mesh map, in about that order: a
    // map read through a cache of blocks can then fetch the ones it lacks
    // side by side rather than one at a time as the scans reach them.
    std::function<void(const std::vector<GridRect>& rects)> will_read;
    // Called on the calling thread with the faces of the mesh that have
    // become final, after each row of tiles' finish and, at the end, with
    // all the others: each face once, and all of them the finished mesh -
    // unless TiledResult::stream_intact is false (see there).
    std::function<void(const std::vector<FinalFace>& faces)> final_faces;
    // How far (in grid rows) a face's circumcircle must lie above the rows
    // still to be finished before the face is handed over, at least (a face
    // waits by twice its circle's diameter if that is more): the less, the
    // sooner faces go, and the likelier a later finish reaches one of them
    // (which the end's check finds). Negative: faces whose circles reach a
    // row of tiles into the rows to be finished go too, which their finish
    // mostly changes (for tests of the check).
    double final_margin = 64;
    // Polled on the calling thread while the tiles are refined (every
    // tenth of a second) and before each row of tiles' finish: true stops
    // the refinement with Cancelled once the tiles at work are done.
    std::function<bool()> cancelled;
};

// A grid point without a height that the mesh needs as a vertex (a tile
// corner), with the height it was given from the valid points nearest it.
struct FilledPoint {
    int x, y;
    double z;
};

struct TiledFigures {
    int tiles = 0;
    std::size_t side_points = 0;    // vertices on the tiles' border lines
    std::size_t tile_points = 0;    // vertices after the tiles, before the seams
    std::size_t seam_swaps = 0;     // flips that made the seams Delaunay
    std::size_t seam_faces = 0;     // faces rescanned after them
    std::size_t seam_points = 0;    // points the seams' greedy finish inserted
    std::size_t scanned_points = 0; // grid points the tiles' scans visited
    std::size_t early_faces = 0;    // faces handed to final_faces before the end
    double tile_seconds = 0.0;      // lines and tiles, on the threads
    double join_seconds = 0.0;      // building the one mesh
    double seam_seconds = 0.0;      // flips, rescans and the finish
};

struct TiledResult {
    std::unique_ptr<GreedySubdivision> mesh; // over the map given to refine_tiled
    std::vector<FilledPoint> filled;         // row by row
    // False when the finish changed a face after it had been handed to
    // final_faces: the faces handed over are then not the mesh, which must
    // be taken from `mesh` instead. Deterministic like the mesh itself.
    bool stream_intact = true;
    TiledFigures figures;
};

// Thrown by refine_tiled when no grid point has a height.
class NoHeight : public std::runtime_error {
public:
    NoHeight() : std::runtime_error("no grid point has a height") {}
};

// Thrown by refine_tiled when TiledSettings::cancelled says so.
class Cancelled : public std::runtime_error {
public:
    Cancelled() : std::runtime_error("the refinement was cancelled") {}
};

// Refines the grid of `source` to the tolerance. The mesh refers to
// `mesh_map`, which must hold the same heights as the source (the repair and
// the writers read it; it may be a map that fetches them on demand) and,
// before the writers run, the heights of the filled points. The job's mask
// must be the base mask.
TiledResult refine_tiled(const HeightSource& source, const Map& mesh_map, const TiledSettings& settings);

// The height given to a grid point without one: the mean of the valid
// points in the smallest square around it that holds any, each weighed by
// the inverse square of its distance. NaN when there is none within
// `reach` points of it (in rows and columns; the whole grid at most).
double fill_height(const HeightSource& source, int x, int y, int reach);

} // namespace tiled
