// Owning arrays of a fixed size, used for the engine's flat buffers.
//
// array<T>:  `length()` elements, value-initialised; `resize(n)` grows or
//            shrinks it, keeping the leading elements.
// array2<T>: a width x height grid stored column-fastest: element (i, j) lives
//            at index j * width + i, so a row of the height grid is contiguous.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>

template <class T>
class array {
public:
    array() = default;
    explicit array(std::ptrdiff_t n) : data_(n > 0 ? new T[static_cast<std::size_t>(n)]() : nullptr), length_(n > 0 ? n : 0) {}

    array(const array&) = delete;
    array& operator=(const array&) = delete;
    array(array&&) noexcept = default;
    array& operator=(array&&) noexcept = default;

    std::ptrdiff_t length() const { return length_; }
    T* data() { return data_.get(); }
    const T* data() const { return data_.get(); }
    T& operator[](std::ptrdiff_t i) { return data_[i]; }
    const T& operator[](std::ptrdiff_t i) const { return data_[i]; }

    // Allocates a new block of n value-initialised elements and copies the
    // leading min(n, length()) elements into it.
    void resize(std::ptrdiff_t n) {
        std::unique_ptr<T[]> grown(n > 0 ? new T[static_cast<std::size_t>(n)]() : nullptr);
        std::copy_n(data_.get(), std::min(n, length_), grown.get());
        data_ = std::move(grown);
        length_ = n > 0 ? n : 0;
    }

private:
    std::unique_ptr<T[]> data_;
    std::ptrdiff_t length_ = 0;
};

template <class T>
class array2 {
public:
    array2() = default;
    // Elements are value-initialised (zero for arithmetic types).
    array2(int width, int height)
        : data_(static_cast<std::ptrdiff_t>(width) * height), width_(width), height_(height) {}

    int width() const { return width_; }
    int height() const { return height_; }
    T* data() { return data_.data(); }
    const T* data() const { return data_.data(); }

    T& operator()(int i, int j) { return data_[static_cast<std::ptrdiff_t>(j) * width_ + i]; }
    const T& operator()(int i, int j) const { return data_[static_cast<std::ptrdiff_t>(j) * width_ + i]; }

private:
    array<T> data_;
    int width_ = 0;
    int height_ = 0;
};
