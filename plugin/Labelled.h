// Base of the records that carry one int whose meaning the derived class
// decides: a face's mark, a tracked face's heap slot. (An edge's visit mark
// is kept per quad beside the quads; see QuadPool.)
#pragma once

struct Labelled { int label = 0; };
