// The mesh of a refinement on tiles, written while it runs, in the kinds
// that allow it: STL, a list of facets that stand alone, and OBJ, whose
// vertices may come anywhere before the faces that use them. Each face the
// refinement hands over as final is written at once (an OBJ's vertices
// numbered as faces first use them), and the file is put in place once the
// refinement has confirmed that those faces are its mesh
// (tiled::TiledResult::stream_intact). An output that cannot be written
// that way (standard output, a pipe, a device: an STL's count must be set
// at the end, and nothing may reach them before the mesh is known to be
// whole) gets the same bytes gathered in memory and written then.
//
// The faces are written on a thread of their own, so that the refinement
// goes on with its seams meanwhile; only the choice of the faces that are
// written (which reads the heights) is made on the caller's thread.
#pragma once

#include <array>
#include <condition_variable>
#include <deque>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "map/GeoObjWriter.h"
#include "map/StlWriter.h"
#include "plugin/tiled/TiledRefinement.h"
#include "files/AtomicFile.h"

class StreamedMesh {
public:
    enum class Kind { STL, OBJ };

    // The output is started with the first faces; `layout` (and for STL
    // `stl_options`, which must give a centre and no base depth) are asked
    // for then: a raster read by windows knows whether it lacks heights
    // only once its tiles are read.
    StreamedMesh(Kind kind, std::string path, std::function<GeoObjLayout()> layout,
                 std::function<StlOptions(const GeoObjLayout&)> stl_options = nullptr);
    ~StreamedMesh();
    StreamedMesh(const StreamedMesh&) = delete;
    StreamedMesh& operator=(const StreamedMesh&) = delete;

    // Writes the faces (those over missing data left out, as the writers of
    // the whole mesh leave them). A failure is kept for finish.
    void add(const std::vector<tiled::FinalFace>& faces);
    // Puts the file in place (an STL's count set first): empty, or the
    // failure line.
    std::string finish();
    // Drops what was written; the target stays as it was.
    void discard();
    // Whether the bytes go to the file as they are made, not gathered.
    bool streams() const { return !gathering_; }

private:
    void start();
    // The writing thread's loop, and its work on one batch.
    void write_batches();
    void write(const std::vector<tiled::FinalFace>& faces); // a shortage of memory is its failure
    void write_faces(const std::vector<tiled::FinalFace>& faces);
    void write_obj(const std::vector<tiled::FinalFace>& faces);
    // Ends the writing thread once it has written what it was given (or at
    // once, with `drop`).
    void stop(bool drop);
    Kind kind_;
    std::string path_;
    std::function<GeoObjLayout()> make_layout_;
    std::function<StlOptions(const GeoObjLayout&)> make_stl_options_;
    GeoObjLayout layout_;
    bool flip_ = false;
    bool started_ = false;
    bool gathering_ = false;
    std::unique_ptr<StreamedFile> file_;
    std::ostringstream gathered_;
    std::ostream* out_ = nullptr; // the file's stream or gathered_; null when the file could not be started
    std::unique_ptr<StlFacetStream> stl_;
    std::unordered_map<std::uint64_t, std::uint32_t> numbers_; // an OBJ's vertices: grid point -> number
    std::string error_;   // what ended the writing, when it was not the file
    bool broken_ = false; // a write to the file failed (its reason is the file's)
    std::vector<double> corners_;
    std::string text_;
    // Batches handed to the writing thread.
    std::thread writer_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::vector<tiled::FinalFace>> queue_;
    bool closing_ = false, dropping_ = false;
};

// The centre STL takes its corners relative to, for a mesh over the whole
// grid: that of the grid's corners' bounding box under the layout, each
// coordinate rounded, as write_stl finds it for a mesh that reaches them.
std::array<double, 2> grid_centre(const GeoObjLayout& layout, int width, int height);
