// What the HTML preview inlines into its page, built into the program by
// cmake/PreviewScripts.cmake: the page's viewer (HtmlPreview.js here) bundled
// by esbuild with the parts of the npm package "three" it uses (tools/preview,
// installed by scripts/deps.sh), minified, and the page's style
// (HtmlPreview.css). Neither text holds "</script", "</style", "<script" or
// "<!--", so each can stand in a <script> or <style> element as it is.
#pragma once

#include <string_view>

extern const std::string_view preview_three_version; // "0.188.0"
extern const std::string_view preview_page_script;   // the viewer and three.js, one module
extern const std::string_view preview_page_style;    // HtmlPreview.css
