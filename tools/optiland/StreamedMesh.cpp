#include "tools/optiland/StreamedMesh.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <system_error>
#include <utility>


StreamedMesh::StreamedMesh(Kind kind, std::string path, std::function<GeoObjLayout()> layout,
                           std::function<StlOptions(const GeoObjLayout&)> stl_options)
    : kind_(kind), path_(std::move(path)), make_layout_(std::move(layout)),
      make_stl_options_(std::move(stl_options)) {}

StreamedMesh::~StreamedMesh() { stop(true); }

void StreamedMesh::stop(bool drop) {
    if (!writer_.joinable()) return;
    {
        std::lock_guard<std::mutex> g(lock_);
        closing_ = true;
        dropping_ = dropping_ || drop;
    }
    wake_.notify_all();
    writer_.join();
}

void StreamedMesh::write_batches() {
    for (;;) {
        std::vector<tiled::FinalFace> batch;
        {
            std::unique_lock<std::mutex> g(lock_);
            wake_.wait(g, [&] { return !queue_.empty() || closing_; });
            if (dropping_ || queue_.empty()) return;
            batch = std::move(queue_.front());
            queue_.pop_front();
        }
        write(batch);
    }
}

void StreamedMesh::start() {
    started_ = true;
    layout_ = make_layout_();
    const auto& t = layout_.transform;
    // A transform of negative determinant (north-up rasters) turns the
    // engine's counterclockwise faces over.
    flip_ = t[1] * t[5] - t[2] * t[4] < 0;
    gathering_ = !StreamedFile::possible(path_);
    if (gathering_) {
        out_ = &gathered_;
    } else {
        file_ = std::make_unique<StreamedFile>(path_);
        out_ = file_->stream(); // null: finish says why
    }
    if (out_ == nullptr) return;
    if (kind_ == Kind::STL) {
        stl_ = std::make_unique<StlFacetStream>(*out_, make_stl_options_(layout_));
    } else {
        std::string comments;
        for (const std::string& comment : layout_.comments) append_obj_comment(comments, comment);
        *out_ << comments;
    }
    try {
        writer_ = std::thread([this] { write_batches(); });
    } catch (const std::system_error&) {
        // No thread to be had: the batches are written as they come.
    }
}

void StreamedMesh::add(const std::vector<tiled::FinalFace>& given) {
    if (!started_) start();
    if (out_ == nullptr) return;
    // The faces written, their corners in the file's turn.
    std::vector<tiled::FinalFace> faces;
    faces.reserve(given.size());
    for (const tiled::FinalFace& f : given) {
        tiled::FinalFace g = f;
        if (flip_) std::swap(g.corner[1], g.corner[2]);
        const auto& c = g.corner;
        if (layout_.has_height &&
            !face_is_written({c[0].x, c[0].y, c[1].x, c[1].y, c[2].x, c[2].y}, layout_.grid_columns, layout_.grid_rows,
                             layout_.has_height))
            continue;
        faces.push_back(g);
    }
    if (!writer_.joinable()) {
        write(faces);
        return;
    }
    {
        std::lock_guard<std::mutex> g(lock_);
        queue_.push_back(std::move(faces));
    }
    wake_.notify_one();
}

void StreamedMesh::write(const std::vector<tiled::FinalFace>& faces) {
    if (!error_.empty() || broken_) return;
    try {
        write_faces(faces);
    } catch (const std::bad_alloc&) {
        // On the writer thread an exception would end the process: the
        // shortage becomes the file's failure, reported by finish.
        error_ = "not enough memory to write the faces as the seams finish";
    }
}

void StreamedMesh::write_faces(const std::vector<tiled::FinalFace>& faces) {
    if (kind_ == Kind::OBJ) {
        write_obj(faces);
    } else {
        const auto& t = layout_.transform;
        corners_.clear();
        for (const tiled::FinalFace& f : faces)
            for (const tiled::FinalCorner& k : f.corner) {
                corners_.push_back(t[0] + k.x * t[1] + k.y * t[2] - layout_.origin_x);
                corners_.push_back(t[3] + k.x * t[4] + k.y * t[5] - layout_.origin_y);
                corners_.push_back(k.z);
            }
        if (!stl_->add(corners_.data(), corners_.size() / 9, &error_)) return;
        if (!stl_->flush()) broken_ = true;
    }
    // A write that failed (a full disk) is reported with its reason once
    // the file is to be put in place.
    if (!*out_) broken_ = true;
}

void StreamedMesh::write_obj(const std::vector<tiled::FinalFace>& faces) {
    const auto& t = layout_.transform;
    text_.clear();
    for (const tiled::FinalFace& f : faces) {
        std::uint32_t n[3];
        for (int k = 0; k < 3; ++k) {
            const tiled::FinalCorner& c = f.corner[k];
            const std::uint64_t key = static_cast<std::uint64_t>(c.y) << 32 | static_cast<std::uint32_t>(c.x);
            const auto [at, fresh] = numbers_.try_emplace(key, static_cast<std::uint32_t>(numbers_.size() + 1));
            n[k] = at->second;
            if (fresh)
                append_obj_vertex(text_, layout_, t[0] + c.x * t[1] + c.y * t[2] - layout_.origin_x,
                                  t[3] + c.x * t[4] + c.y * t[5] - layout_.origin_y, c.z * layout_.z_scale);
        }
        append_obj_face(text_, n[0], n[1], n[2]);
    }
    out_->write(text_.data(), static_cast<std::streamsize>(text_.size()));
}

std::string StreamedMesh::finish() {
    if (!started_) start(); // no face came (a mesh has two at least)
    stop(false);
    const bool written = out_ != nullptr && error_.empty() && !broken_ && (!stl_ || stl_->flush()) && out_->flush();
    const std::array<char, 4> count = stl_ ? stl_->count_bytes() : std::array<char, 4>{};
    const bool counted = stl_ != nullptr;
    stl_.reset();
    numbers_ = {};
    if (gathering_) {
        if (!error_.empty()) return "cannot write output '" + path_ + "': " + error_;
        std::string bytes = std::move(gathered_).str();
        if (counted) bytes.replace(StlFacetStream::kCountOffset, count.size(), count.data(), count.size());
        return write_file_atomically(path_, [&bytes](std::ostream& os) {
            os.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            os.flush();
            return static_cast<bool>(os);
        });
    }
    if (written && counted) file_->overwrite(StlFacetStream::kCountOffset, count.data(), count.size());
    const std::string failure = file_->finish(error_.empty(), error_);
    file_.reset();
    return failure;
}

void StreamedMesh::discard() {
    stop(true);
    stl_.reset();
    numbers_ = {};
    out_ = nullptr;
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
