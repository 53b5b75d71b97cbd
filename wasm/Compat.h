// What the engine takes from the C++20 library that the libc++ of Debian's
// emscripten 3.1.6 does not have yet: std::bit_cast, std::atomic_ref,
// std::make_unique_for_overwrite, and std::to_chars / std::from_chars for
// floating point. The wasm build includes this before every source
// (CMakeLists.txt, -include); the native builds never see it. Each is
// defined only where the library lacks it, as the standard defines it: the
// shortest to_chars gives the fewest digits that read back to the same
// value (the closest such decimal), in fixed notation unless scientific is
// shorter, as libstdc++ writes them for the native build.
#pragma once

#include <version>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <type_traits>

namespace std {

#if !defined(__cpp_lib_bit_cast)
template <class To, class From>
constexpr To bit_cast(const From& from) noexcept {
    static_assert(sizeof(To) == sizeof(From));
    return __builtin_bit_cast(To, from);
}
#endif

#if !defined(__cpp_lib_atomic_ref)
template <class T>
class atomic_ref {
public:
    explicit atomic_ref(T& value) : p_(&value) {}
    T load(memory_order order = memory_order_seq_cst) const noexcept { return __atomic_load_n(p_, int(order)); }
    void store(T v, memory_order order = memory_order_seq_cst) const noexcept { __atomic_store_n(p_, v, int(order)); }
    T fetch_or(T v, memory_order order = memory_order_seq_cst) const noexcept {
        return __atomic_fetch_or(p_, v, int(order));
    }
    T fetch_and(T v, memory_order order = memory_order_seq_cst) const noexcept {
        return __atomic_fetch_and(p_, v, int(order));
    }
    T fetch_add(T v, memory_order order = memory_order_seq_cst) const noexcept {
        return __atomic_fetch_add(p_, v, int(order));
    }

private:
    T* p_;
};
#endif

#if !defined(__cpp_lib_smart_ptr_for_overwrite)
template <class T>
    requires is_unbounded_array_v<T>
unique_ptr<T> make_unique_for_overwrite(size_t n) {
    return unique_ptr<T>(new remove_extent_t<T>[n]);
}
template <class T>
    requires(!is_array_v<T>)
unique_ptr<T> make_unique_for_overwrite() {
    return unique_ptr<T>(new T);
}
#endif

// libc++ has floating-point to_chars from version 14, from_chars for them
// later still (it defines __cpp_lib_to_chars once it has both).
#if defined(_LIBCPP_VERSION) && !defined(__cpp_lib_to_chars)
namespace optiland_compat {

inline to_chars_result copy_out(char* first, char* last, const string& text) {
    if (static_cast<size_t>(last - first) < text.size()) return {last, errc::value_too_large};
    memcpy(first, text.data(), text.size());
    return {first + text.size(), errc{}};
}

// The shortest decimal that reads back to v (read: strtod or strtof).
template <class F>
to_chars_result shortest(char* first, char* last, F v) {
    if (isnan(v)) return copy_out(first, last, signbit(v) ? "-nan" : "nan");
    if (isinf(v)) return copy_out(first, last, v < 0 ? "-inf" : "inf");
    char buf[48];
    const int most = is_same_v<F, float> ? 9 : 17;
    for (int p = 1; p <= most; ++p) {
        snprintf(buf, sizeof buf, "%.*e", p - 1, static_cast<double>(v));
        const F back = is_same_v<F, float> ? static_cast<F>(strtof(buf, nullptr)) : static_cast<F>(strtod(buf, nullptr));
        if (back == v) break;
    }
    // buf: [-]d[.ddd]e(+|-)xx
    string sign, digits;
    const char* s = buf;
    if (*s == '-') sign = "-", ++s;
    for (; *s != 'e'; ++s)
        if (*s != '.') digits += *s;
    const int exponent = atoi(s + 1);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    string scientific = sign + digits.substr(0, 1);
    if (digits.size() > 1) scientific += "." + digits.substr(1);
    char e[8];
    snprintf(e, sizeof e, "e%c%02d", exponent < 0 ? '-' : '+', exponent < 0 ? -exponent : exponent);
    scientific += e;
    string fixed = sign;
    if (exponent >= 0) {
        const size_t whole = static_cast<size_t>(exponent) + 1;
        if (digits.size() <= whole) {
            fixed += digits + string(whole - digits.size(), '0');
        } else {
            fixed += digits.substr(0, whole) + "." + digits.substr(whole);
        }
    } else {
        fixed += "0." + string(static_cast<size_t>(-exponent - 1), '0') + digits;
    }
    return copy_out(first, last, fixed.size() <= scientific.size() ? fixed : scientific);
}

template <class F>
from_chars_result read(const char* first, const char* last, F& value) {
    // strtod wants a terminated string and takes more than from_chars does
    // (spaces, a '+', hexadecimal): those are refused first.
    if (first == last || *first == '+' || isspace(static_cast<unsigned char>(*first)))
        return {first, errc::invalid_argument};
    string text(first, last);
    const size_t x = text.find_first_of("xX");
    if (x != string::npos) text.resize(x);
    char* end = nullptr;
    errno = 0;
    const double v = is_same_v<F, float> ? strtof(text.c_str(), &end) : strtod(text.c_str(), &end);
    if (end == text.c_str()) return {first, errc::invalid_argument};
    const char* ptr = first + (end - text.c_str());
    if (errno == ERANGE) return {ptr, errc::result_out_of_range};
    value = static_cast<F>(v);
    return {ptr, errc{}};
}

} // namespace optiland_compat

#if _LIBCPP_VERSION < 14000
inline to_chars_result to_chars(char* first, char* last, double v) { return optiland_compat::shortest(first, last, v); }
inline to_chars_result to_chars(char* first, char* last, float v) { return optiland_compat::shortest(first, last, v); }
inline to_chars_result to_chars(char* first, char* last, double v, chars_format format, int precision) {
    char buf[512];
    const char* pattern = format == chars_format::fixed        ? "%.*f"
                          : format == chars_format::scientific ? "%.*e"
                                                               : "%.*g";
    snprintf(buf, sizeof buf, pattern, precision, v);
    return optiland_compat::copy_out(first, last, buf);
}
#endif
inline from_chars_result from_chars(const char* first, const char* last, double& value,
                                    chars_format = chars_format::general) {
    return optiland_compat::read(first, last, value);
}
inline from_chars_result from_chars(const char* first, const char* last, float& value,
                                    chars_format = chars_format::general) {
    return optiland_compat::read(first, last, value);
}
#endif

} // namespace std
