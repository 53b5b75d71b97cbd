// The simplification job: the engine's entry. One job exists at a time; its
// state is module-level, outlives the export that made it, and is what the
// output writers read.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>

#include "plugin/GreedyInsert.h"
#include "plugin/heightfield/Map.h"

struct JobState {
    double tolerance = 0.0;        // error threshold in height units
    int max_points = 0;            // vertex limit; never negative after init_job
    double vertical_scale = 0.0;   // carried for the VRML writer only
    double horizontal_scale = 0.0; // carried for the VRML writer only
    // The job's height field; none before the first job and after a failed one.
    std::unique_ptr<Map> height_map;
    // The mesh over height_map (which it refers to); none when height_map is.
    std::unique_ptr<GreedySubdivision> triangulation;
    ImportMask* active_mask = nullptr; // the weighting in force
    ImportMask default_mask;           // the module's one mask
};

// One per thread: the tool meshes the inputs of a batch on threads side by
// side, each its own job.
extern thread_local JobState job;

// Reads the PGM height field at `path` and builds the first mesh. On failure
// the "Unable to load height field" box is shown and the job holds no map and
// no mesh. A negative max_points stands for every grid point.
void init_job(int max_points, const char* path, double tolerance, double vertical_scale, double horizontal_scale);

// The same from a stream of the file, read from its current position (a
// file that the caller holds open, say).
void init_job(int max_points, std::istream& in, double tolerance, double vertical_scale, double horizontal_scale);

// The same from heights the caller already holds.
void init_job(int max_points, std::unique_ptr<Map> map, double tolerance, double vertical_scale,
              double horizontal_scale);

// The same with the first mesh made by `build` from the job's map (which it
// may still change: heights given to cells without one, say) instead of
// the map's two triangles; a mesh refined elsewhere, for one.
using MeshBuilder = std::function<std::unique_ptr<GreedySubdivision>(Map& map)>;
void init_job(int max_points, std::unique_ptr<Map> map, double tolerance, double vertical_scale,
              double horizontal_scale, const MeshBuilder& build);

// The goal test: the largest error exceeds the tolerance and the point limit
// is not reached.
bool keep_refining();

// Called now and then during refine_to_goal (never per grid point) with the
// current point count and largest error.
using ProgressObserver = std::function<void(int points, double largest_error)>;

// Refines until the goal is met, then writes the goal report.
void refine_to_goal(const ProgressObserver& observer = nullptr);

// The three report lines on the standard error stream.
void report_goal();
