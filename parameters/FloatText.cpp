/*
 * Converts between numbers and the text a user types or sees. StrToFloat() checks the shape of the
 * text before from_chars computes the value, and asks decimal_magnitude() only to tell a number
 * that is too large from one that is too small; scale_from_text() narrows its result to float.
 * FloatToStr() goes the other way with at most 15 significant digits, so a double may not read
 * back bit for bit. The two spin functions deal with whole numbers: one reads a finished text, the
 * other also accepts the beginning of one.
 */
#include "parameters/FloatText.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::size_t skip_digits(std::string_view s, std::size_t i) {
    while (i < s.size() && is_digit(s[i])) ++i;
    return i;
}

// For a well-formed unsigned number: the power of ten of its first nonzero
// digit (2 for "123", -1 for "0.5"), saturated far beyond any double.
long long decimal_magnitude(std::string_view number) {
    long long before_point = 0;
    long long first_nonzero = -1; // index among all mantissa digits
    long long index = 0;
    bool point = false;
    std::size_t i = 0;
    for (; i < number.size() && (is_digit(number[i]) || number[i] == '.'); ++i) {
        if (number[i] == '.') {
            point = true;
            continue;
        }
        if (!point) ++before_point;
        if (first_nonzero < 0 && number[i] != '0') first_nonzero = index;
        ++index;
    }
    long long exponent = 0;
    if (i < number.size()) { // 'e' or 'E'
        ++i;
        bool negative = false;
        // Read without a bounds check: a well-formed number has a sign or a digit after its 'e'.
        if (number[i] == '+' || number[i] == '-') negative = number[i++] == '-';
        // The cap is applied at each digit, so an exponent of any length cannot overflow.
        for (; i < number.size(); ++i) exponent = std::min(exponent * 10 + (number[i] - '0'), 1LL << 40);
        if (negative) exponent = -exponent;
    }
    // Zeros only: reported as extremely small, so it cannot pass for an overflow.
    if (first_nonzero < 0) return -(1LL << 41);
    // For "0.05" one digit stands before the point and the first nonzero one has index 2, giving 1
    // - 2 - 1 = -2.
    return before_point - first_nonzero - 1 + exponent;
}

} // namespace

std::optional<double> StrToFloat(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && text[begin] == ' ') ++begin;
    while (end > begin && text[end - 1] == ' ') --end;
    const std::string_view s = text.substr(begin, end - begin);

    // Check the shape first: from_chars alone would also take "inf", "nan"
    // and hexadecimal forms, and no leading '+'.
    std::size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    const std::size_t mantissa = i;
    std::size_t j = skip_digits(s, i);
    std::size_t digits = j - i;
    if (j < s.size() && s[j] == '.') {
        const std::size_t k = skip_digits(s, j + 1);
        digits += k - (j + 1);
        j = k;
    }
    // Digits on both sides of the point count together, so "5." and ".5" pass but "." does not.
    if (digits == 0) return std::nullopt;
    if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
        std::size_t k = j + 1;
        if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
        const std::size_t after = skip_digits(s, k);
        // The exponent needs a digit of its own: "1e" and "1e+" are refused.
        if (after == k) return std::nullopt;
        j = after;
    }
    if (j != s.size()) return std::nullopt;

    double value = 0.0;
    // The sign is left out here and put back at the end.
    const std::string_view number = s.substr(mantissa);
    const auto [ptr, ec] =
        std::from_chars(number.data(), number.data() + number.size(), value, std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
        // Beyond double at one end or the other: a tiny number reads as zero
        // (of its sign), a huge one is rejected.
        if (decimal_magnitude(number) > 0) return std::nullopt;
        // "1e-400" has magnitude -400 and arrives here; "1e400" has 400 and was refused above.
        value = 0.0;
    } else if (ec != std::errc() || ptr != number.data() + number.size()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

std::string FloatToStr(double value) {
    if (std::isnan(value)) return "NAN";
    if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
    // Minus zero compares equal to 0.0, so it gives "0" as well and no "-0" appears.
    if (value == 0.0) return "0";

    // 15 significant digits, correctly rounded, as d.dddddddddddddde±x.
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%.14e", value);
    std::string_view text(buffer);
    const bool negative = text.front() == '-';
    if (negative) text.remove_prefix(1);
    const std::size_t e = text.find('e');
    std::string digits;
    digits += text[0];
    // The decimal point printed by snprintf depends on the C locale, so it is skipped by position
    // and a '.' is placed below.
    digits += text.substr(2, e - 2);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    const int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());

    std::string out = negative ? "-" : "";
    const int count = static_cast<int>(digits.size());
    // Plain notation covers magnitudes from 0.00001 to below 1e15; outside that, 0.000001 becomes
    // "1E-6".
    if (exponent >= -5 && exponent < 15) {
        if (exponent < 0) {
            out += "0.";
            // 0.05 has exponent -2, so one zero goes between the point and the digit.
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out += digits;
        } else if (count <= exponent + 1) {
            out += digits;
            // Restores the zeros stripped above: 1500 has the digits "15" and exponent 3, so 3 + 1
            // - 2 = 2 zeros follow.
            out.append(static_cast<std::size_t>(exponent + 1 - count), '0');
        } else {
            // 12.5 has the digits "125" and exponent 1, so two digits go before the point.
            out += digits.substr(0, static_cast<std::size_t>(exponent + 1));
            out += '.';
            out += digits.substr(static_cast<std::size_t>(exponent + 1));
        }
    } else {
        out += digits[0];
        if (count > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'E';
        out += std::to_string(exponent);
    }
    return out;
}

std::optional<float> scale_from_text(std::string_view text) {
    const std::optional<double> value = StrToFloat(text);
    if (!value) return std::nullopt;
    const float narrowed = static_cast<float>(*value);
    // A finite double can be too large for float: 1e39 becomes infinite and is refused, while a
    // value too small for float becomes zero and is accepted.
    if (std::isinf(narrowed)) return std::nullopt;
    return narrowed;
}

// Text that is no whole number, or one outside the range of int, gives 0, which the caller cannot
// tell from a typed "0".
int spin_value_from_text(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    // from_chars takes no '+', so one is dropped, but not before a '-': "+-5" must read as 0, not
    // as -5.
    if (s.size() > 1 && s.front() == '+' && s[1] != '-') s.remove_prefix(1);
    int v = 0;
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || ptr != s.data() + s.size()) return 0;
    return v;
}

// An empty text and a lone '-' pass because a number may still follow; spaces and '+' are refused.
bool spin_text_acceptable(std::string_view text) {
    if (text.empty() || text == "-") return true;
    const std::size_t digits = text.front() == '-' ? 1 : 0;
    if (skip_digits(text, digits) != text.size()) return false;
    int v = 0;
    // Digits alone are not enough: "2147483648" has the right shape but does not fit an int.
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    return ec == std::errc() && ptr == text.data() + text.size();
}
