// Writes the HTML preview of a PGM terrain, meshed as the command-line tool
// meshes it by default (tolerance 10), with its grid points 30 m apart on a
// north-up map; for the screenshot that a person looks at.
//
// Usage: preview_sample INPUT.pgm OUTPUT.html
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "plugin/Job.h"
#include "map/GeoObjWriter.h"
#include "map/HtmlPreviewWriter.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: preview_sample INPUT.pgm OUTPUT.html\n");
        return 1;
    }
    const double tolerance = 10.0, cell = 30.0;
    init_job(-1, argv[1], tolerance, 1.0, cell);
    if (!job.triangulation) {
        std::fprintf(stderr, "preview_sample: cannot read %s\n", argv[1]);
        return 2;
    }
    refine_to_goal();

    GeoObjLayout layout;
    layout.transform = {0.0, cell, 0.0, 0.0, 0.0, -cell};
    const GeoMesh mesh = extract_geo_mesh(layout);
    HtmlOptions options;
    options.title = std::filesystem::path(argv[1]).filename().string();
    options.figures = {"", static_cast<std::size_t>(job.triangulation->point_count()), mesh.face_count(),
                       job.triangulation->largest_error(), tolerance};
    std::ofstream os(argv[2], std::ios::binary);
    std::string error;
    if (!write_html_preview(os, mesh, options, &error)) {
        std::fprintf(stderr, "preview_sample: %s: %s\n", argv[2], error.c_str());
        return 4;
    }
    return 0;
}
