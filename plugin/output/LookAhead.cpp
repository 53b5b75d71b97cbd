#include "plugin/output/LookAhead.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <sstream>
#include <string>
#include <vector>

#include "plugin/Workers.h"
#include "plugin/output/OutputStream.h"

namespace {

// Stages are this many elements apart: enough for a request to arrive while
// the elements between are handled.
constexpr long kDistance = 8;
constexpr long kRing = 64; // holds the element and every stage behind it

// A quad lies within one cache line.
inline void prefetch_quad_of(Edge* e) { prefetch(quad_of(e)); }

class FaceQueue {
public:
    FaceQueue(FaceVisitor step, void* closure, CornerWarmer warm, void* warm_closure)
        : step_(step), closure_(closure), warm_(warm), warm_closure_(warm_closure) {}

    static void push(Triangle* t, void* self) {
        auto& q = *static_cast<FaceQueue*>(self);
        q.ring_[q.count_ % kRing] = t;
        ++q.count_;
        q.advance(q.count_ - 1);
    }
    void finish() {
        for (long i = count_; i < count_ + 4 * kDistance; ++i) advance(i);
    }

private:
    // Element i has just arrived (or, when finishing, would have): every
    // stage moves on by one element.
    void advance(long i) {
        if (long j = i; j < count_) prefetch_quad_of(ring_[j % kRing]->ref_edge);
        if (long j = i - kDistance; j >= 0 && j < count_) {
            Edge* e = ring_[j % kRing]->ref_edge;
            prefetch(e->origin());
            prefetch(Sym(e)->origin());
            prefetch_quad_of(e->onext_link);
        }
        if (long j = i - 2 * kDistance; j >= 0 && j < count_) {
            Edge* e = ring_[j % kRing]->ref_edge;
            prefetch(Lprev(e)->origin());
        }
        if (long j = i - 3 * kDistance; warm_ != nullptr && j >= 0 && j < count_) {
            const Triangle* t = ring_[j % kRing];
            warm_(t->corner1(), t->corner2(), t->corner3(), warm_closure_);
        }
        if (long j = i - 4 * kDistance; j >= 0 && j < count_) step_(ring_[j % kRing], closure_);
    }

    FaceVisitor step_;
    void* closure_;
    CornerWarmer warm_;
    void* warm_closure_;
    Triangle* ring_[kRing] = {};
    long count_ = 0;
};

class EdgeQueue {
public:
    EdgeQueue(EdgeVisitor step, void* closure) : step_(step), closure_(closure) {}

    // The walk has just visited e, so its quad is at hand; its end points
    // are not, and neither are the quads next to it around both ends, which
    // the walk reads as soon as this returns (for Onext, Oprev, Dnext and
    // Dprev of e). Their requests then overlap with the step run here.
    static void push(Edge* e, void* self) {
        auto& q = *static_cast<EdgeQueue*>(self);
        prefetch_quad_of(Onext(e));
        prefetch_quad_of(Onext(Rot(e)));
        prefetch_quad_of(Onext(Sym(e)));
        prefetch_quad_of(Onext(InvRot(e)));
        prefetch(e->origin());
        prefetch(Sym(e)->origin());
        q.ring_[q.count_ % kRing] = e;
        ++q.count_;
        if (q.count_ > kDistance) q.step_(q.ring_[(q.count_ - 1 - kDistance) % kRing], q.closure_);
    }
    void finish() {
        for (long j = count_ > kDistance ? count_ - kDistance : 0; j < count_; ++j) step_(ring_[j % kRing], closure_);
    }

private:
    EdgeVisitor step_;
    void* closure_;
    Edge* ring_[kRing] = {};
    long count_ = 0;
};

} // namespace

void visit_faces_ahead(Subdivision& mesh, FaceVisitor step, void* closure, CornerWarmer warm, void* warm_closure) {
    FaceQueue queue(step, closure, warm, warm_closure);
    mesh.visit_faces(FaceQueue::push, &queue);
    queue.finish();
}

void write_faces_shared(Subdivision& mesh, TextOut& out, FaceVisitor step, void* closure, CornerWarmer warm,
                        void* warm_closure) {
    Workers& workers = Workers::shared();
    std::vector<Triangle*> faces;
    mesh.visit_faces([](Triangle* t, void* list) { static_cast<std::vector<Triangle*>*>(list)->push_back(t); },
                     &faces);
    // Runs of this many faces (about a megabyte of text), a few per thread
    // at a time so that the buffers held at once stay small.
    constexpr std::size_t kRun = 1 << 15;
    const std::size_t total = faces.size();
    // The faces [begin, end) through one look-ahead queue, into `sink`.
    auto walk = [&](TextOut& sink, std::size_t begin, std::size_t end) {
        StreamBinding binding(sink);
        FaceQueue queue(step, closure, warm, warm_closure);
        for (std::size_t i = begin; i < end; ++i) FaceQueue::push(faces[i], &queue);
        queue.finish();
    };
    if (workers.size() < 2 || total < 2 * kRun) {
        walk(out, 0, total);
        return;
    }
    const std::size_t per_round = 2 * static_cast<std::size_t>(workers.size());
    std::vector<std::ostringstream> texts(per_round);
    std::vector<std::exception_ptr> failures(per_round);
    for (std::size_t first = 0; first < total; first += per_round * kRun) {
        const int runs = static_cast<int>(std::min(per_round, (total - first + kRun - 1) / kRun));
        auto run = [&](int k) {
            const std::size_t begin = first + static_cast<std::size_t>(k) * kRun;
            const std::size_t end = std::min(total, begin + kRun);
            std::ostringstream& text = texts[static_cast<std::size_t>(k)];
            text.str(std::string());
            failures[static_cast<std::size_t>(k)] = nullptr;
            try {
                TextOut piece(text);
                walk(piece, begin, end);
                piece.flush();
            } catch (...) {
                // The piece's TextOut has handed over the lines before the
                // failing face as it unwound.
                failures[static_cast<std::size_t>(k)] = std::current_exception();
            }
        };
        workers.run(runs, run);
        for (int k = 0; k < runs; ++k) {
            const std::string text = std::move(texts[static_cast<std::size_t>(k)]).str();
            out.text(text);
            if (failures[static_cast<std::size_t>(k)]) std::rethrow_exception(failures[static_cast<std::size_t>(k)]);
        }
    }
}

void visit_edges_ahead(Subdivision& mesh, EdgeVisitor step, void* closure) {
    EdgeQueue queue(step, closure);
    mesh.visit_edges(EdgeQueue::push, &queue);
    queue.finish();
}
