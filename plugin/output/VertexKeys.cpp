#include "plugin/output/VertexKeys.h"

#include <algorithm>
#include <cassert>

std::string corner_key(const Vec2& corner) {
    const GridPoint p = grid_point(corner);
    return std::to_string(p.x) + "," + std::to_string(p.y);
}

namespace {

// Appends to `order` every number from `n` to below `limit` whose digits
// begin with those of n, in digit-text order: n itself, then n0, n00, ...,
// n01, ..., n1, and so on. The depth is the number of digits, at most ten.
void append_in_text_order(long long n, long long limit, std::vector<int>& order) {
    order.push_back(static_cast<int>(n));
    for (int d = 0; d <= 9; ++d) {
        const long long child = n * 10 + d;
        if (child >= limit) break;
        append_in_text_order(child, limit, order);
    }
}

} // namespace

VertexKeys::VertexKeys(int width, int height) : index_(width, height) {
    const int count = std::max(width, height);
    // The numbers 0 .. count - 1 in digit-text order: a preorder walk of the
    // digit trie, no comparisons needed. "0" has no children (no number
    // starts with a leading zero).
    number_of_rank_.reserve(static_cast<std::size_t>(count));
    if (count > 0) number_of_rank_.push_back(0);
    for (int d = 1; d <= 9 && d < count; ++d) append_in_text_order(d, count, number_of_rank_);
    assert(static_cast<int>(number_of_rank_.size()) == count);
    rank_of_number_.resize(static_cast<std::size_t>(count));
    for (int rank = 0; rank < count; ++rank)
        rank_of_number_[static_cast<std::size_t>(number_of_rank_[static_cast<std::size_t>(rank)])] =
            static_cast<std::uint32_t>(rank);
}

void VertexKeys::add(const Vec2& corner) {
    assert(!sorted_);
    const GridPoint p = grid_point(corner);
    int& cell = index_(p.x, p.y);
    if (cell == ADDED) return;
    cell = ADDED;
    keys_.push_back(static_cast<std::uint64_t>(rank_of_number_[static_cast<std::size_t>(p.x)]) << 32 |
                    rank_of_number_[static_cast<std::size_t>(p.y)]);
}

void VertexKeys::sort() {
    std::sort(keys_.begin(), keys_.end());
    for (int i = 0; i < size(); ++i) {
        const GridPoint p = point_at(i);
        index_(p.x, p.y) = i;
    }
    sorted_ = true;
}
