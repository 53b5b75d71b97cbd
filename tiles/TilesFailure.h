// How a call of the tiles library fails: the class of the failure, which a
// caller may map to its own codes, and the line that says why.
#pragma once

#include <string>

enum class TilesFailureKind {
    none,
    usage,     // the options ask for what cannot be done (zooms too fine, a tile onto the input)
    input,     // the raster is missing, unreadable or unusable; not enough memory or threads
    output,    // a tile, a list or layer.json could not be written; the folder is another run's
    cancelled, // the caller's cancellation callback asked the build to stop
};

struct TilesFailure {
    TilesFailureKind kind = TilesFailureKind::none;
    std::string message; // one line, without "Error: "; empty with none

    explicit operator bool() const { return kind != TilesFailureKind::none; }
};
