#include "plugin/output/EmbeddedText.h"

#include <algorithm>
#include <cassert>
#include <cstdint>

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD"; // U+FFFD
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";    // U+2026

// The length of the well-formed UTF-8 sequence at text[i], its code point in
// *cp; or 0, with the length of the maximal part of an ill-formed sequence
// in *skip (at least 1). The table of well-formed sequences:
//   00..7F
//   C2..DF 80..BF
//   E0 A0..BF 80..BF | E1..EC 80..BF 80..BF | ED 80..9F 80..BF | EE..EF 80..BF 80..BF
//   F0 90..BF 80..BF 80..BF | F1..F3 80..BF 80..BF 80..BF | F4 80..8F 80..BF 80..BF
std::size_t decode(std::string_view text, std::size_t i, std::uint32_t* cp, std::size_t* skip) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
        *cp = lead;
        return 1;
    }
    std::size_t trailing = 0;
    unsigned char low = 0x80, high = 0xBF; // the range of the first continuation byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        trailing = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        trailing = 2;
        if (lead == 0xE0) low = 0xA0;  // shorter forms are overlong
        if (lead == 0xED) high = 0x9F; // ED A0..BF are the surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        trailing = 3;
        if (lead == 0xF0) low = 0x90;  // overlong
        if (lead == 0xF4) high = 0x8F; // past U+10FFFF
    } else {
        *skip = 1; // 80..C1, F5..FF never begin a sequence
        return 0;
    }
    std::uint32_t value = lead & (0x3F >> trailing);
    std::size_t j = i + 1;
    for (std::size_t k = 0; k < trailing; ++k, ++j) {
        if (j == text.size()) break;
        const auto c = static_cast<unsigned char>(text[j]);
        if (c < low || c > high) break;
        value = value << 6 | (c & 0x3F);
        low = 0x80, high = 0xBF;
    }
    if (j - i == trailing + 1) {
        *cp = value;
        return j - i;
    }
    *skip = j - i;
    return 0;
}

bool is_space_control(std::uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x85 || cp == 0x2028 || cp == 0x2029;
}

bool is_control(std::uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

} // namespace

std::string embedded_text(std::string_view text, std::size_t limit) {
    assert(limit >= kEllipsis.size());
    std::string out;
    out.reserve(std::min(text.size(), limit));
    // Where the text is cut should it not fit: the end of the last
    // character that leaves room for the ellipsis.
    std::size_t cut = std::string::npos;
    for (std::size_t i = 0; i < text.size();) {
        std::uint32_t cp = 0;
        std::size_t skip = 0;
        const std::size_t length = decode(text, i, &cp, &skip);
        std::string_view piece;
        if (length == 0) {
            piece = kReplacement;
            i += skip;
        } else {
            piece = is_space_control(cp) ? std::string_view(" ")
                    : is_control(cp)     ? kReplacement
                                         : text.substr(i, length);
            i += length;
        }
        if (cut == std::string::npos && out.size() + piece.size() > limit - kEllipsis.size()) cut = out.size();
        out += piece;
        if (out.size() > limit) {
            out.resize(cut);
            out += kEllipsis;
            break;
        }
    }
    return out;
}
