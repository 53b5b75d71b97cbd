// The sink that the writers' per-vertex, per-face and per-edge steps write
// to. The mesh traversals hand their step one untyped value, which some
// writers need for other things (the OBJ writer passes its vertex numbers),
// so the sink travels beside the traversal in this pointer. One output is
// written at a time; the pointer is per thread, so that the threads that
// write the pieces of one output (write_faces_shared) each have their own.
#pragma once

#include "plugin/output/TextFormat.h"

// The sink of the writer that is walking the mesh; null when none is.
extern thread_local TextOut* current_stream;

// Points current_stream at a writer's sink while the writer runs and clears
// it when the writer ends or fails, so the pointer never outlives the sink.
class StreamBinding {
public:
    explicit StreamBinding(TextOut& out) : previous_(current_stream) { current_stream = &out; }
    ~StreamBinding() { current_stream = previous_; }
    StreamBinding(const StreamBinding&) = delete;
    StreamBinding& operator=(const StreamBinding&) = delete;

private:
    TextOut* previous_;
};
