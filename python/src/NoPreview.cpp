// The HTML preview's scripts for a pip build made without them (no
// tools/preview/node_modules to bundle the viewer from, or no cmake to
// inline it): empty, and Mesh.write refuses the html kind with the reason
// (geo.cpp, OPTILAND_PYTHON_NO_PREVIEW).
#include "map/PreviewScripts.h"

const std::string_view preview_three_version;
const std::string_view preview_page_script;
const std::string_view preview_page_style;
