// Owning arrays of a fixed size, used for the engine's flat buffers.
//
// array<T>:  `length()` elements, value-initialised; `resize(n)` grows or
//            shrinks it, keeping the leading elements.
// array2<T>: a width x height grid stored column-fastest: element (i, j) lives
//            at index j * width + i, so a row of the height grid is contiguous.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "plugin/LargeBlock.h"

template <class T>
class array {
public:
    array() = default;
    explicit array(std::ptrdiff_t n) : array() { allocate(n); }
    ~array() { release(); }

    array(const array&) = delete;
    array& operator=(const array&) = delete;
    array(array&& other) noexcept : data_(other.data_), length_(other.length_) {
        other.data_ = nullptr;
        other.length_ = 0;
    }
    array& operator=(array&& other) noexcept {
        if (this != &other) {
            release();
            data_ = other.data_;
            length_ = other.length_;
            other.data_ = nullptr;
            other.length_ = 0;
        }
        return *this;
    }

    std::ptrdiff_t length() const { return length_; }
    T* data() { return data_; }
    const T* data() const { return data_; }
    T& operator[](std::ptrdiff_t i) { return data_[i]; }
    const T& operator[](std::ptrdiff_t i) const { return data_[i]; }

    // Allocates a new block of n value-initialised elements and copies the
    // leading min(n, length()) elements into it.
    void resize(std::ptrdiff_t n) {
        array grown(n);
        std::copy_n(data_, std::min(n, length_), grown.data_);
        *this = std::move(grown);
    }

private:
    void allocate(std::ptrdiff_t n) {
        if (n <= 0) return;
        const std::size_t count = static_cast<std::size_t>(n);
        if (count > static_cast<std::size_t>(PTRDIFF_MAX) / sizeof(T)) throw std::bad_alloc();
        void* block = allocate_block(count * sizeof(T), alignof(T));
        data_ = static_cast<T*>(block);
        std::uninitialized_value_construct_n(data_, count);
        length_ = n;
    }
    void release() noexcept {
        if (data_ == nullptr) return;
        std::destroy_n(data_, static_cast<std::size_t>(length_));
        release_block(data_, static_cast<std::size_t>(length_) * sizeof(T), alignof(T));
        data_ = nullptr;
        length_ = 0;
    }

    T* data_ = nullptr;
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
