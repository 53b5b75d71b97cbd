// A run's hold on the pyramid's folder: the lock that keeps other runs out
// while it writes, and the record of the options the folder's tiles are
// made with, so that no run mixes tiles of other options into them.
//
// OUTDIR/.optiland-lock is an empty file that is never replaced; runs take
// open-file-description locks on its bytes (released by the kernel when
// the run ends, however it ends):
//   byte 0       a whole run or a merge holds it alone; every shard of a
//                run holds it shared, so the shards of one run write into
//                one folder at the same time, and nothing else does;
//   byte 1       held while the record is read and written (waited for:
//                it is held for a moment only);
//   byte 1 + K   shard K alone, so that one shard does not run twice.
// A lock that is held already is never waited for: the run is refused.
//
// OUTDIR/.optiland-pyramid records what decides the tiles' bytes besides
// the raster (the tolerance at zoom 0 and the normals), written before the
// first tile:
//
//   optiland tiles pyramid
//   tolerance E normals 0|1
//
// A run with other options into a folder whose record differs, or into a
// folder with tiles and no record, is refused; --overwrite (a whole run)
// removes the pyramid that is there (layer.json, the zoom folders, the
// shard lists, the record) and starts afresh.
#pragma once

#include <string>

#include "tiles/TilesFailure.h"
#include "tiles/TilingScheme.h"

inline constexpr const char* kFolderLockName = ".optiland-lock";
inline constexpr const char* kFolderRecordName = ".optiland-pyramid";

// FOLDER/z/x/y.terrain.
std::string tile_path(const std::string& folder, const TileId& id);

// `text` as the file at `path`, whole or not at all, its folders made
// when needed: empty on success, else the line that says what failed.
std::string write_whole_file(const std::string& path, const std::string& text);

// The record's bytes for a run's options (the height outside the raster
// only when it is not 0, so that a record of 0 reads as before).
std::string pyramid_record(double tolerance_at_zoom0, bool normals, double outside_height = 0.0);

class PyramidFolder {
public:
    PyramidFolder() = default;
    ~PyramidFolder(); // gives the locks up
    PyramidFolder(const PyramidFolder&) = delete;
    PyramidFolder& operator=(const PyramidFolder&) = delete;

    // Makes the folder when needed and takes it for a run: shard `shard`
    // of `shards` (1 of 1: a whole run) with these options, afresh with
    // `overwrite` (whole runs only).
    // None on success.
    TilesFailure claim_for_run(const std::string& folder, int shard, int shards, double tolerance_at_zoom0,
                                bool normals, bool overwrite, double outside_height = 0.0);

    // Takes the existing folder alone, for the merge of its shards.
    TilesFailure lock_for_merge(const std::string& folder);

private:
    TilesFailure open_lock(const std::string& folder);
    int fd_ = -1;
};
