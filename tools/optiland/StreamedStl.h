// The STL surface of a refinement on tiles, written while it runs: each face
// the refinement hands over as final becomes a facet at once, and the file
// is put in place once the refinement has confirmed that those faces are its
// mesh (tiled::TiledResult::stream_intact). An output that cannot take the
// count at the end (standard output, a pipe, a device) gets the same bytes
// gathered in memory and written then.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "plugin/output/GeoObjWriter.h"
#include "plugin/output/StlWriter.h"
#include "plugin/tiled/TiledRefinement.h"
#include "tools/optiland/AtomicOutput.h"

class StreamedStl {
public:
    // The output is started with the first faces; `layout` and the options
    // for it are asked for then (a raster read by windows knows whether it
    // lacks heights only once its tiles are read). The options must give a
    // centre and no base depth.
    StreamedStl(std::string path, std::function<GeoObjLayout()> layout,
                std::function<StlOptions(const GeoObjLayout&)> options);

    // Writes the faces' facets (those of faces over missing data left out,
    // as write_stl's mesh leaves them). A failure is kept for finish.
    void add(const std::vector<tiled::FinalFace>& faces);
    // Sets the count and puts the file in place: empty, or the failure line.
    std::string finish();
    // Drops what was written; the target stays as it was.
    void discard();
    std::size_t facets() const { return stl_ ? static_cast<std::size_t>(stl_->facets()) : 0; }

private:
    void start();
    std::string path_;
    StlOptions options_;
    std::function<GeoObjLayout()> make_layout_;
    std::function<StlOptions(const GeoObjLayout&)> make_options_;
    GeoObjLayout layout_;
    bool flip_ = false;
    std::unique_ptr<StreamedFile> file_;
    std::ostringstream gathered_; // where the file cannot be streamed to
    bool gathering_ = false;
    bool started_ = false;
    std::unique_ptr<StlFacetStream> stl_;
    std::string error_;   // what ended the writing, when it was not the file
    bool broken_ = false; // a write to the file failed (its reason is the file's)
    std::vector<double> corners_;
};

// The centre STL takes its corners relative to, for a mesh over the whole
// grid: that of the grid's corners' bounding box under the layout, each
// coordinate rounded, as write_stl finds it for a mesh that reaches them.
std::array<double, 2> grid_centre(const GeoObjLayout& layout, int width, int height);
