// What the HTML preview inlines into its page, built into the program from
// the npm package "three" (tools/preview, installed by scripts/deps.sh) and
// from the page's own script and style (HtmlPreview.js and HtmlPreview.css
// here) by cmake/PreviewScripts.cmake. None of the texts holds "</script",
// "</style", "<script" or "<!--", so each can stand in a <script> or <style>
// element as it is.
#pragma once

#include <string_view>

extern const std::string_view preview_three_version;   // "0.188.0"
extern const std::string_view preview_three_core;      // build/three.core.js
extern const std::string_view preview_three_module;    // build/three.module.js, importing 'three/core'
extern const std::string_view preview_orbit_controls;  // examples/jsm/controls/OrbitControls.js
extern const std::string_view preview_page_script;     // HtmlPreview.js, a module
extern const std::string_view preview_page_style;      // HtmlPreview.css
