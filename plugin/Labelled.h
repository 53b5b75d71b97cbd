// Common base of the mesh's edges and faces: one int whose meaning the derived
// class decides (an edge's visit mark, a tracked face's heap slot).
#pragma once

struct Labelled { int label = 0; };
