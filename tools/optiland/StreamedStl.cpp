#include "tools/optiland/StreamedStl.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <utility>

StreamedStl::StreamedStl(std::string path, std::function<GeoObjLayout()> layout,
                         std::function<StlOptions(const GeoObjLayout&)> options)
    : path_(std::move(path)), make_layout_(std::move(layout)), make_options_(std::move(options)) {}

void StreamedStl::add(const std::vector<tiled::FinalFace>& faces) {
    if (!error_.empty() || broken_) return;
    if (!started_) start();
    if (!stl_) return;
    const auto& t = layout_.transform;
    corners_.clear();
    corners_.reserve(9 * faces.size());
    for (const tiled::FinalFace& f : faces) {
        tiled::FinalCorner c[3] = {f.corner[0], f.corner[1], f.corner[2]};
        if (flip_) std::swap(c[1], c[2]);
        if (layout_.has_height &&
            !face_is_written({c[0].x, c[0].y, c[1].x, c[1].y, c[2].x, c[2].y}, layout_.has_height))
            continue;
        for (const tiled::FinalCorner& k : c) {
            corners_.push_back(t[0] + k.x * t[1] + k.y * t[2] - layout_.origin_x);
            corners_.push_back(t[3] + k.x * t[4] + k.y * t[5] - layout_.origin_y);
            corners_.push_back(k.z);
        }
    }
    if (!stl_->add(corners_.data(), corners_.size() / 9, &error_)) return;
    // A write that failed (a full disk) is reported with its reason once
    // the file is to be put in place.
    if (!stl_->flush()) broken_ = true;
}

void StreamedStl::start() {
    started_ = true;
    layout_ = make_layout_();
    options_ = make_options_(layout_);
    const auto& t = layout_.transform;
    // A transform of negative determinant (north-up rasters) turns the
    // engine's counterclockwise faces over.
    flip_ = t[1] * t[5] - t[2] * t[4] < 0;
    gathering_ = !StreamedFile::possible(path_);
    if (gathering_) {
        stl_ = std::make_unique<StlFacetStream>(gathered_, options_);
        return;
    }
    file_ = std::make_unique<StreamedFile>(path_);
    if (std::ostream* os = file_->stream()) stl_ = std::make_unique<StlFacetStream>(*os, options_);
    // else finish says why
}

std::string StreamedStl::finish() {
    if (!started_) start(); // no face came (a mesh has two at least)
    const bool written = stl_ && error_.empty() && !broken_ && stl_->flush();
    const std::array<char, 4> count = stl_ ? stl_->count_bytes() : std::array<char, 4>{};
    stl_.reset();
    if (gathering_) {
        if (!error_.empty()) return "cannot write output '" + path_ + "': " + error_;
        std::string bytes = std::move(gathered_).str();
        bytes.replace(StlFacetStream::kCountOffset, count.size(), count.data(), count.size());
        return write_file_atomically(path_, [&bytes](std::ostream& os) {
            os.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            os.flush();
            return static_cast<bool>(os);
        });
    }
    if (written) file_->overwrite(StlFacetStream::kCountOffset, count.data(), count.size());
    const std::string failure = file_->finish(error_.empty(), error_);
    file_.reset();
    return failure;
}

void StreamedStl::discard() {
    stl_.reset();
    if (file_) file_->finish(false);
    file_.reset();
    gathered_ = std::ostringstream();
}

std::array<double, 2> grid_centre(const GeoObjLayout& layout, int width, int height) {
    const auto& t = layout.transform;
    double lo[2] = {INFINITY, INFINITY}, hi[2] = {-INFINITY, -INFINITY};
    for (const int x : {0, width - 1})
        for (const int y : {0, height - 1}) {
            const double p[2] = {t[0] + x * t[1] + y * t[2] - layout.origin_x, t[3] + x * t[4] + y * t[5] - layout.origin_y};
            for (int k = 0; k < 2; ++k) {
                lo[k] = std::min(lo[k], p[k]);
                hi[k] = std::max(hi[k], p[k]);
            }
        }
    return {std::round(lo[0] / 2 + hi[0] / 2), std::round(lo[1] / 2 + hi[1] / 2)};
}
