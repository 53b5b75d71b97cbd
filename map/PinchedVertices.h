// A surface with holes can touch itself at a single vertex: two fans of
// faces around it meet only there, across holes. Such a surface has no
// closed solid below it (walls from both fans would share one vertical
// edge), so the writers of a mesh with holes leave out the faces of every
// fan there but the largest, the same faces for the surface and the solid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The directed edges a -> b of faces (three vertex indices each,
// counter-clockwise, over `vertices` vertices), listed by a: first[a] to
// first[a + 1] index `target` (b) and `face` (the face's number).
struct FaceEdges {
    static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
    std::vector<std::uint32_t> first, target, face;
    FaceEdges(const std::vector<std::uint32_t>& faces, std::size_t vertices);
    // The face with edge a -> b, or kNone.
    std::uint32_t find(std::uint32_t a, std::uint32_t b) const;
};

// The faces (three vertex indices each, counter-clockwise, over `vertices`
// vertices) with no vertex where two fans meet: at every such vertex the
// faces of all its fans but the largest (the first of equals, in the faces'
// order) are left out, until no such vertex is left (leaving faces out may
// make another). The faces kept stay in their order; *left_out (when given)
// counts the others.
std::vector<std::uint32_t> faces_without_pinches(const std::vector<std::uint32_t>& faces, std::size_t vertices,
                                                 std::size_t* left_out = nullptr);
