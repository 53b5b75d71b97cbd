// Mesh walks that fetch each element's records ahead of the step that reads
// them. A large mesh's quads, points and the writers' per-grid-point tables
// are far bigger than the caches, and a writer's step needs several of them
// per face or edge, each found through the one before: walked plainly, the
// writer waits on memory for most of its time. These walks run the plain
// traversal (visit_faces, visit_edges), hold each element back in a short
// queue while its records are requested stage by stage, and run the step on
// it once they have arrived. The step sees every element once, in the
// traversal's own order; only the moment moves.
#pragma once

#include "plugin/Prefetch.h"
#include "plugin/mesh/Subdivision.h"
#include "plugin/output/TextFormat.h"

// Asks for what a face step will read for a face with these corners (a
// table cell, a height sample); called a few faces before the step.
using CornerWarmer = void (*)(const Vec2& c1, const Vec2& c2, const Vec2& c3, void* closure);

// visit_faces(step, closure), with the face's edges and corners fetched
// ahead and `warm` (may be null) called ahead for its corners.
void visit_faces_ahead(Subdivision& mesh, FaceVisitor step, void* closure, CornerWarmer warm = nullptr,
                       void* warm_closure = nullptr);

// visit_faces_ahead for a step that only writes the face's line to
// current_stream: the faces are cut into runs that threads of the worker
// pool write into buffers of their own, and `out` receives the buffers in
// face order, so the text is exactly that of visit_faces_ahead with `out`
// bound. The step and the warmer must be safe to call from several threads
// at once. If a step throws, `out` receives every line before the failing
// face, as it would from visit_faces_ahead, and the exception propagates.
void write_faces_shared(Subdivision& mesh, TextOut& out, FaceVisitor step, void* closure, CornerWarmer warm = nullptr,
                        void* warm_closure = nullptr);

// visit_edges(step, closure), with each edge's end points fetched ahead.
void visit_edges_ahead(Subdivision& mesh, EdgeVisitor step, void* closure);

