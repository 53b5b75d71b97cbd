// An HTML page that shows a mesh in map (or grid) coordinates in the
// browser: one file that holds everything it needs, three.js included, and
// fetches nothing, so it opens from the disk (file://) as well as from a
// server.
//
// The view shows the surface in true proportions, each triangle shaded flat
// by a light from the north-west and above, turned, moved and zoomed with the mouse (three.js's
// orbit controls); a button or the W key lays the triangles' edges over it,
// and a choice of 1, 2, 5 or 10 stretches the heights. Over the view's
// top-left corner: the title and the figures (points, triangles, largest
// error, tolerance, CRS).
//
// The mesh is carried as base64 of 32-bit float positions relative to the
// centre of its bounding box (rounded, as rounded_centre gives it), turned to
// three.js's axes (east, up, south), and of 16-bit indices when the vertices
// allow (at most 65535: WebGL 2 takes 65535 as a restart), else 32-bit. The
// page's script (HtmlPreview.js) says how it reads them.
#pragma once

#include <ostream>
#include <string>

#include "map/GeoObjWriter.h"
#include "map/MeshStreams.h"

struct HtmlOptions {
    // The page's title and heading (the input's name, say); "Terrain mesh"
    // when empty. It and the CRS are made one line of valid UTF-8
    // (embedded_text), then escaped.
    std::string title;
    MeshFigures figures; // shown beside the view; a CRS that is empty shows as "none given"
};

// Writes the page. False with *error set (when given) if the mesh cannot be
// shown (one check_geo_mesh refuses, one without faces, or one whose
// coordinates about its centre are beyond 32-bit floats) or a byte did not
// reach the stream; nothing is written for a mesh that is refused.
bool write_html_preview(std::ostream& os, const GeoMesh& mesh, const HtmlOptions& options, std::string* error = nullptr);
