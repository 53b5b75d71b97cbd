// The dialog's conversions between numbers and text. They follow the host
// platform's conventions rather than the C library's, so that a value shows
// and reads the same on every build: the decimal separator is always '.',
// whatever the locale.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// Text to number: optional blanks, an optional sign, digits with at most one
// decimal point (at least one digit on either side of it), an optional
// exponent ('e' or 'E', an optional sign, one or more digits), optional
// blanks. Anything else, empty text, and a number beyond the range of double
// are rejected. The result is the nearest double.
std::optional<double> StrToFloat(std::string_view text);

// Number to text in the general format with up to 15 significant digits:
// trailing zeros and a bare decimal point dropped; fixed notation when the
// value is at least 0.00001 and has at most 15 digits before the point, else
// scientific as "1.5E-7" or "1E20". 0.1f widened to double gives
// "0.100000001490116". Infinities and NaN give "INF", "-INF" and "NAN", which
// StrToFloat rejects.
std::string FloatToStr(double value);

// A scale as the export holds it: the text's number narrowed to a 32-bit
// float. Rejected, besides what StrToFloat rejects, when the float would be
// infinite.
std::optional<float> scale_from_text(std::string_view text);

// A spin edit's value for its text: the whole number it holds (blanks and a
// leading '+' allowed), else 0, as the spin edit reads text it cannot
// convert.
int spin_value_from_text(std::string_view text);

// Whether a spin edit's field may hold `text` while it is typed into: empty,
// a lone '-', or an optional '-' and digits whose number a 32-bit integer
// holds. Letters, blanks, '+', a '-' after the first character and numbers
// beyond the range are refused.
bool spin_text_acceptable(std::string_view text);
