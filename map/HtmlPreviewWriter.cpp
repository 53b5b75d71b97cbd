/*
 * Writes a mesh as one self-contained HTML page, from top to bottom in a single pass. The mesh is
 * checked and its positions are turned into floats first; only then does text go to the stream, so
 * a refusal leaves nothing behind. Titles and the CRS pass through the escaping helper, while the
 * style sheet and the script go in as they are. The vertex and index arrays follow as base64
 * inside data script elements, after a small JSON record that gives their counts and index width.
 */
#include "map/HtmlPreviewWriter.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "plugin/output/EmbeddedText.h"
#include "map/PreviewScripts.h"
#include "plugin/output/ShortestNumber.h"

namespace {

// Text for an HTML element's content or a quoted attribute: one line of
// valid UTF-8 (embedded_text), markup characters as references.
std::string escaped(std::string_view raw) {
    // Cleaning comes before escaping, so the references added below are not themselves altered by
    // it.
    const std::string text = embedded_text(raw);
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        // Bytes of multi-byte UTF-8 sequences are all above 127, so they match no case and pass
        // through whole.
        default: out += c;
        }
    }
    return out;
}

// `size` bytes as base64, with its padding, in one run of text.
void put_base64(BlockOut& out, const void* data, std::size_t size) {
    // None of these digits, nor the padding sign, can open a tag, so the text cannot end the
    // script element that holds it.
    static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto* p = static_cast<const unsigned char*>(data);
    // Whole groups of three bytes, 48 of them (64 digits) to a record.
    constexpr std::size_t kGroups = 48;
    std::size_t i = 0;
    while (size - i >= 3) {
        // At least 1, as the loop runs only with three bytes left; the last record may be shorter
        // than 64 digits.
        const std::size_t groups = std::min(kGroups, (size - i) / 3);
        char* r = out.record(4 * groups);
        for (std::size_t g = 0; g < groups; ++g, i += 3, r += 4) {
            // The first byte goes in the high bits: 77, 97, 110 give the six-bit values 19, 22, 5,
            // 46, written TWFu.
            const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
            r[0] = kDigits[v >> 18];
            r[1] = kDigits[(v >> 12) & 63];
            r[2] = kDigits[(v >> 6) & 63];
            r[3] = kDigits[v & 63];
        }
    }
    // One byte over fills two digits, the second padded with four zero bits: 77 becomes TQ==.
    if (size - i == 1) {
        const std::uint32_t v = std::uint32_t{p[i]} << 16;
        const char tail[4] = {kDigits[v >> 18], kDigits[(v >> 12) & 63], '=', '='};
        out.bytes(tail, 4);
    } else if (size - i == 2) {
        // Two bytes over fill three digits, the last padded with two zero bits: 77, 97 become
        // TWE=.
        const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8);
        const char tail[4] = {kDigits[v >> 18], kDigits[(v >> 12) & 63], kDigits[(v >> 6) & 63], '='};
        out.bytes(tail, 4);
    }
}

} // namespace

bool write_html_preview(std::ostream& os, const GeoMesh& mesh, const HtmlOptions& options, std::string* error) {
    // Must come first: the code below indexes positions by vertex and narrows indices without
    // checks of its own.
    if (std::string why = check_geo_mesh(mesh); !why.empty()) return fail(error, why);
    if (mesh.faces.empty()) return fail(error, "the mesh has no faces to show");

    // Positions about the centre, in three.js's axes: (x, y, z) -> (x, z, -y),
    // a rotation, so faces stay counter-clockwise seen from above.
    const std::array<double, 3> centre = rounded_centre(mesh);
    const std::size_t n = mesh.vertex_count();
    std::vector<float> positions(3 * n);
    constexpr double kFloatMax = std::numeric_limits<float>::max();
    for (std::size_t v = 0; v < n; ++v) {
        const double* p = &mesh.positions[3 * v];
        const double x = p[0] - centre[0], y = p[1] - centre[1], z = p[2] - centre[2];
        // The difference of two finite doubles can still overflow to infinity, and converting a
        // double outside float's range is undefined, so the test stands before the casts. Written
        // negated, it would refuse a NaN as well.
        if (!(std::abs(x) <= kFloatMax && std::abs(y) <= kFloatMax && std::abs(z) <= kFloatMax))
            return fail(error, "the mesh's coordinates about its centre are beyond 32-bit floats");
        // With the centre at (100, 200, 10), the vertex (103, 205, 12) is stored as (3, 2, -5).
        positions[3 * v] = static_cast<float>(x);
        positions[3 * v + 1] = static_cast<float>(z);
        positions[3 * v + 2] = static_cast<float>(-y);
    }

    const std::string title = escaped(options.title.empty() ? "Terrain mesh" : options.title);
    const MeshFigures& f = options.figures;
    // Output starts here; a new reason to refuse the mesh belongs above this line.
    BlockOut out(os);
    out.text("<!DOCTYPE html>\n<html lang=\"en\" data-state=\"loading\" data-frames=\"0\">\n<head>\n"
             "<meta charset=\"utf-8\">\n"
             "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>");
    out.text(title);
    out.text("</title>\n<style>\n");
    // Character references are not decoded inside style and script elements, so escaping this text
    // would change it.
    out.text(preview_page_style);
    out.text("</style>\n</head>\n<body>\n<div id=\"view\"></div>\n<section id=\"panel\">\n<h1>");
    out.text(title);
    out.text("</h1>\n<dl>\n<dt>Points</dt><dd id=\"points\">");
    // The panel shows the caller's figures, whereas the JSON record further down counts the mesh's
    // own arrays.
    out.text(std::to_string(f.points));
    out.text("</dd>\n<dt>Triangles</dt><dd id=\"triangles\">");
    out.text(std::to_string(f.triangles));
    // The error is read at a glance: four significant digits, the exact
    // value in the tooltip.
    out.text("</dd>\n<dt>Largest error</dt><dd id=\"largest-error\"");
    // NaN stands for an error that was not measured. Each branch closes the start tag left open
    // above, the second after adding the title attribute.
    if (std::isnan(f.largest_error)) {
        out.text(">not known");
    } else {
        char rounded[32];
        // 0.0123456 shows as 0.01235 and 123456 as 1.235e+05; even with a sign and a three-digit
        // exponent this fits the buffer.
        std::snprintf(rounded, sizeof rounded, "%.4g", f.largest_error);
        out.text(" title=\"" + shortest(f.largest_error) + "\">" + rounded);
    }
    out.text("</dd>\n<dt>Tolerance</dt><dd id=\"tolerance\">");
    out.text(shortest(f.tolerance));
    out.text("</dd>\n<dt>CRS</dt><dd id=\"crs\" class=\"crs\">");
    out.text(f.crs.empty() ? "none given" : escaped(f.crs));
    out.text("</dd>\n</dl>\n<p class=\"controls\">"
             "<button id=\"wireframe\" type=\"button\" aria-pressed=\"false\" title=\"Key W\">Wireframe</button>\n"
             "<label>Heights &times; <select id=\"exaggeration\"><option value=\"1\" selected>1</option>"
             "<option value=\"2\">2</option><option value=\"5\">5</option><option value=\"10\">10</option>"
             "</select></label></p>\n"
             "<p class=\"hint\">Drag to turn, right-drag to move, wheel to zoom; W: wireframe.</p>\n</section>\n"
             "<p id=\"message\" hidden></p>\n"
             "<noscript><p class=\"noscript\">The preview needs JavaScript.</p></noscript>\n");

    out.text("<!-- The viewer with the parts of three.js ");
    out.text(preview_three_version);
    out.text(" it uses (MIT licence, see the end of the script), carried here so that nothing is fetched -->\n");
    // A module script is deferred until the page is parsed, so it can stand ahead of the mesh
    // elements it reads.
    out.text("<script type=\"module\">\n");
    out.text(preview_page_script);
    out.text("</script>\n");

    // 65535 is WebGL 2's restart index for 16-bit indices, never a vertex.
    const bool narrow = n <= 65535;
    // With 65535 vertices the highest index is 65534, which still takes two bytes; one vertex more
    // switches to four.
    out.text("<script type=\"application/json\" id=\"mesh-info\">{\"vertices\":" + std::to_string(n) +
             ",\"triangles\":" + std::to_string(mesh.face_count()) + ",\"indexBytes\":" + (narrow ? "2" : "4") +
             "}</script>\n<script type=\"application/octet-stream\" id=\"mesh-positions\">");
    put_base64(out, positions.data(), positions.size() * sizeof(float));
    out.text("</script>\n<script type=\"application/octet-stream\" id=\"mesh-indices\">");
    if (narrow) {
        // Narrowing loses nothing: check_geo_mesh has made sure that each index is below n.
        const std::vector<std::uint16_t> indices(mesh.faces.begin(), mesh.faces.end());
        put_base64(out, indices.data(), indices.size() * sizeof(std::uint16_t));
    } else {
        put_base64(out, mesh.faces.data(), mesh.faces.size() * sizeof(std::uint32_t));
    }
    out.text("</script>\n</body>\n</html>\n");
    // The block buffer has to empty into the stream before the stream itself is flushed. A failure
    // here can leave part of a page written.
    if (!out.flush() || !os.flush()) return fail(error, "the file could not be written");
    return true;
}
