// JSON strings, for the writers that make JSON (glTF, layer.json): the text
// between quotes with '"', '\' and the control characters escaped. The text
// must already be valid UTF-8 (embedded_text makes any text so).
#pragma once

#include <string>
#include <string_view>

void append_json_string(std::string& out, std::string_view text);
