// The VRML vertex order: the mesh vertices sorted by their key texts "c,r"
// (column, comma, row), compared byte by byte. ',' sorts before every digit
// and a key that begins a longer one sorts first, so
//   0,0 < 0,10 < 0,2 < 10,0 < 10,10 < 2,0.
//
// Building the order never makes the texts. The byte order of "c,r" is the
// text order of c's digits, then, for equal columns, that of r's digits
// (the comma ends the column before any digit can differ). Each number below
// the grid's size gets its rank in digit-text order once, a key is the pair
// (column rank, row rank) in 64 bits, and the keys are sorted as integers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "plugin/array.h"
#include "plugin/mesh/Geometry.h"
#include "plugin/output/LookAhead.h"
#include "plugin/output/VertexNumbering.h"

// The key text of a corner: "12,7" for column 12, row 7.
std::string corner_key(const Vec2& corner);

class VertexKeys {
public:
    // For corners of a width x height grid. Holds one int per grid point
    // (the index table) and two per column or row (the ranks); throws
    // std::bad_alloc when they cannot be had.
    VertexKeys(int width, int height);

    // Adds the key of a corner; a key already added changes nothing.
    void add(const Vec2& corner);
    // Puts the keys in order; add no more keys afterwards.
    void sort();

    int size() const { return static_cast<int>(keys_.size()); }
    // Position of a corner's key in the order (after sort); the corner must
    // have been added.
    int index_of(const Vec2& corner) const {
        const GridPoint p = grid_point(corner);
        return index_(p.x, p.y);
    }
    // Asks for the index table's cell of a corner, which add and index_of
    // will read.
    void warm(const Vec2& corner) const {
        const GridPoint p = grid_point(corner);
        prefetch(&index_(p.x, p.y));
    }
    // The grid point whose key is at position i of the order (after sort).
    GridPoint point_at(int i) const {
        const std::uint64_t key = keys_[static_cast<std::size_t>(i)];
        return GridPoint{number_of_rank_[key >> 32], number_of_rank_[key & 0xffffffffu]};
    }

private:
    static constexpr int ADDED = -1;

    std::vector<std::uint64_t> keys_; // (column rank << 32) | row rank
    // Per grid point: 0 until added, then ADDED, and after sort() the key's
    // position (cells of points never added keep 0 and are never read).
    array2<int> index_;
    std::vector<std::uint32_t> rank_of_number_; // 0 .. max(width, height) - 1
    std::vector<int> number_of_rank_;
    bool sorted_ = false;
};
