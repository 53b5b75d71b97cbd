// Owning arrays of a fixed size, used for the engine's flat buffers.
//
// array<T>:  `length()` elements, value-initialised (or, on request, left
//            unset); `resize(n)` grows or shrinks it, keeping the leading
//            elements.
// array2<T>: a width x height grid stored column-fastest: element (i, j) lives
//            at index j * width + i, so a row of the height grid is contiguous.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>

#include "plugin/LargeBlock.h"

// Tag of the constructor that leaves trivial elements uninitialised, for a
// buffer that is written in full at once (zeroing it first would touch every
// page twice).
struct for_overwrite_t {
    explicit for_overwrite_t() = default;
};
inline constexpr for_overwrite_t for_overwrite{};

template <class T>
class array {
public:
    array() = default;
    explicit array(std::ptrdiff_t n) : array() { allocate(n, true); }
    array(std::ptrdiff_t n, for_overwrite_t) : array() {
        static_assert(std::is_trivially_default_constructible_v<T>, "only trivial elements may start unset");
        allocate(n, false);
    }
    // Element 0 lies `phase` bytes (a multiple of alignof(T), below the cache
    // line size) past a cache-line boundary, here and after every resize:
    // lets a caller choose which elements share a line.
    array(std::ptrdiff_t n, std::size_t phase) : phase_(phase) {
        assert(phase < kLine && phase % alignof(T) == 0);
        allocate(n, true);
    }
    ~array() { release(); }

    array(const array&) = delete;
    array& operator=(const array&) = delete;
    array(array&& other) noexcept : data_(other.data_), length_(other.length_), phase_(other.phase_) {
        other.data_ = nullptr;
        other.length_ = 0;
    }
    array& operator=(array&& other) noexcept {
        if (this != &other) {
            release();
            data_ = other.data_;
            length_ = other.length_;
            phase_ = other.phase_;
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
        array grown(n, phase_);
        std::copy_n(data_, std::min(n, length_), grown.data_);
        *this = std::move(grown);
    }

private:
    static constexpr std::size_t kLine = 64;

    // A phased array asks for one line more and a line-aligned block.
    std::size_t block_bytes(std::size_t count) const { return count * sizeof(T) + (phase_ != 0 ? kLine : 0); }
    std::size_t block_alignment() const { return phase_ != 0 && alignof(T) < kLine ? kLine : alignof(T); }

    void allocate(std::ptrdiff_t n, bool initialise) {
        if (n <= 0) return;
        const std::size_t count = static_cast<std::size_t>(n);
        if (count > (static_cast<std::size_t>(PTRDIFF_MAX) - kLine) / sizeof(T)) throw std::bad_alloc();
        void* block = allocate_block(block_bytes(count), block_alignment());
        data_ = reinterpret_cast<T*>(static_cast<unsigned char*>(block) + phase_);
        if (initialise) {
            std::uninitialized_value_construct_n(data_, count);
        } else {
            std::uninitialized_default_construct_n(data_, count);
        }
        length_ = n;
    }
    void release() noexcept {
        if (data_ == nullptr) return;
        const std::size_t count = static_cast<std::size_t>(length_);
        std::destroy_n(data_, count);
        release_block(reinterpret_cast<unsigned char*>(data_) - phase_, block_bytes(count), block_alignment());
        data_ = nullptr;
        length_ = 0;
    }

    T* data_ = nullptr;
    std::ptrdiff_t length_ = 0;
    std::size_t phase_ = 0;
};

template <class T>
class array2 {
public:
    array2() = default;
    // Elements are value-initialised (zero for arithmetic types).
    array2(int width, int height)
        : data_(static_cast<std::ptrdiff_t>(width) * height), width_(width), height_(height) {}
    // Trivial elements left unset, for a grid that is written in full.
    array2(int width, int height, for_overwrite_t)
        : data_(static_cast<std::ptrdiff_t>(width) * height, for_overwrite), width_(width), height_(height) {}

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
