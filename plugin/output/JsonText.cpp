/*
 * Appends after whatever out already holds; bytes from 0x80 up pass through unchanged.
 */
#include "plugin/output/JsonText.h"

void append_json_string(std::string& out, std::string_view text) {
    static const char hex[] = "0123456789abcdef";
    out += '"';
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 would otherwise compare below 0x20.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            out += "\\u00";
            out += hex[u >> 4];
            out += hex[u & 15];
        } else {
            out += c;
        }
    }
    out += '"';
}
