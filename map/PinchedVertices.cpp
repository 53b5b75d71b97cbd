/*
 * Thins a triangle surface until no vertex has more than one border edge leaving it. Each pass
 * indexes the directed edges by their start vertex, finds the vertices that break this rule,
 * groups the faces around each into fans and marks all but one largest fan. Marked faces are
 * removed only after every such vertex has been handled, so a whole pass reads one unchanged
 * index. The index is then built anew, since a removal can open new borders.
 */
#include "map/PinchedVertices.h"

#include <algorithm>

FaceEdges::FaceEdges(const std::vector<std::uint32_t>& faces, std::size_t vertices) : first(vertices + 1, 0) {
    // Counts go one slot up so that the running sum turns them into starts: vertices with 2, 1 and
    // 3 edges give first = 0, 2, 3, 6.
    for (std::uint32_t v : faces) ++first[v + 1];
    for (std::size_t v = 0; v < vertices; ++v) first[v + 1] += first[v];
    target.resize(faces.size());
    face.resize(faces.size());
    // The next free slot of each vertex; first itself must keep the starts for the lookups.
    std::vector<std::uint32_t> fill(first.begin(), first.end() - 1);
    for (std::size_t f = 0; f < faces.size(); f += 3)
        for (int k = 0; k < 3; ++k) {
            const std::uint32_t a = faces[f + k], b = faces[f + (k + 1) % 3];
            target[fill[a]] = b;
            face[fill[a]++] = static_cast<std::uint32_t>(f / 3);
        }
}

std::uint32_t FaceEdges::find(std::uint32_t a, std::uint32_t b) const {
    for (std::uint32_t i = first[a]; i < first[a + 1]; ++i)
        if (target[i] == b) return face[i];
    return kNone;
}

std::vector<std::uint32_t> faces_without_pinches(const std::vector<std::uint32_t>& given, std::size_t vertices,
                                                 std::size_t* left_out) {
    std::vector<std::uint32_t> faces = given;
    if (left_out) *left_out = 0;
    for (;;) {
        const FaceEdges edges(faces, vertices);
        // A vertex where two fans meet has two border edges leaving it (an
        // edge a -> b whose reverse belongs to no face).
        std::vector<std::uint8_t> leaving(vertices, 0);
        std::vector<std::uint32_t> pinched;
        // Testing for exactly 2 lists a vertex once, even when three or more border edges leave
        // it.
        for (std::uint32_t a = 0; a < vertices; ++a)
            for (std::uint32_t i = edges.first[a]; i < edges.first[a + 1]; ++i)
                if (edges.find(edges.target[i], a) == FaceEdges::kNone && ++leaving[a] == 2) pinched.push_back(a);
        if (pinched.empty()) return faces;

        std::vector<std::uint8_t> drop(faces.size() / 3, 0);
        for (const std::uint32_t v : pinched) {
            // The faces around v joined into fans across the edges they share
            // at v: a face's edge v -> b meets the face with edge b -> v.
            const std::uint32_t begin = edges.first[v], count = edges.first[v + 1] - begin;
            std::vector<std::uint32_t> fan(count);
            for (std::uint32_t i = 0; i < count; ++i) fan[i] = i;
            // Follows the links to the fan's representative, shortening the path on the way.
            auto root = [&](std::uint32_t i) {
                while (fan[i] != i) i = fan[i] = fan[fan[i]];
                return i;
            };
            for (std::uint32_t i = 0; i < count; ++i) {
                // No reverse edge means the fan ends at this border, so there is nothing to join.
                const std::uint32_t other = edges.find(edges.target[begin + i], v);
                if (other == FaceEdges::kNone) continue;
                for (std::uint32_t j = 0; j < count; ++j)
                    if (edges.face[begin + j] == other) fan[root(i)] = root(j);
            }
            std::vector<std::uint32_t> size(count, 0);
            for (std::uint32_t i = 0; i < count; ++i) ++size[root(i)];
            // Sizes are counted at the roots and are 0 elsewhere, so the index found is itself a
            // root. Fans of 4 and 2 faces lose the 2.
            const auto largest = static_cast<std::uint32_t>(std::max_element(size.begin(), size.end()) - size.begin());
            for (std::uint32_t i = 0; i < count; ++i)
                if (root(i) != largest) drop[edges.face[begin + i]] = 1;
        }
        std::vector<std::uint32_t> kept;
        kept.reserve(faces.size());
        for (std::size_t f = 0; f < drop.size(); ++f) {
            // A flag per face, so one marked from two vertices is still counted once.
            if (drop[f]) {
                if (left_out) ++*left_out;
                continue;
            }
            kept.insert(kept.end(), faces.begin() + 3 * f, faces.begin() + 3 * f + 3);
        }
        faces = std::move(kept);
    }
}
