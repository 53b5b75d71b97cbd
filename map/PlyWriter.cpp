/*
 * Writes a mesh as binary PLY: a text header, then the vertex records, then the face records, all
 * through one block buffer. The mesh is checked before anything is written, so a refused one
 * leaves the stream untouched. The header declares the order and types of the fields, so it and
 * the record code must change together.
 */
#include "map/PlyWriter.h"

#include <cstring>

#include "plugin/output/EmbeddedText.h"
#include "map/MeshStreams.h"

bool write_ply(std::ostream& os, const GeoMesh& mesh, const PlyOptions& options, std::string* error) {
    if (std::string why = check_geo_mesh(mesh); !why.empty()) return fail(error, why);
    const std::size_t n = mesh.vertex_count();

    std::string header = "ply\nformat binary_little_endian 1.0\n";
    for (const std::string& comment : options.comments) header += "comment " + embedded_text(comment) + "\n";
    header += "element vertex " + std::to_string(n) + "\n";
    header += "property double x\nproperty double y\nproperty double z\n";
    if (options.normals) header += "property float nx\nproperty float ny\nproperty float nz\n";
    header += "element face " + std::to_string(mesh.face_count()) + "\n";
    header += "property list uchar uint vertex_indices\nend_header\n";

    BlockOut out(os);
    out.text(header);
    if (!options.normals) {
        // The positions are the vertex records as they stand.
        out.bytes(mesh.positions.data(), mesh.positions.size() * sizeof(double));
    } else {
        const std::vector<float> normals = vertex_normals(mesh);
        for (std::size_t v = 0; v < n; ++v) {
            // 24 bytes of position and 12 of normal, 36 with no padding between them.
            char* r = out.record(3 * sizeof(double) + 3 * sizeof(float));
            std::memcpy(r, &mesh.positions[3 * v], 3 * sizeof(double));
            std::memcpy(r + 3 * sizeof(double), &normals[3 * v], 3 * sizeof(float));
        }
    }
    for (std::size_t f = 0; f < mesh.faces.size(); f += 3) {
        char* r = out.record(1 + 3 * sizeof(std::uint32_t));
        // The list's length as the uchar the header declares, making each face 13 bytes.
        r[0] = 3;
        std::memcpy(r + 1, &mesh.faces[f], 3 * sizeof(std::uint32_t));
    }
    // The first flush empties the block buffer into the stream, the second the stream's own
    // buffer. A failure in an earlier block shows here too, as the stream stays in its failed
    // state.
    if (!out.flush() || !os.flush()) return fail(error, "the file could not be written");
    return true;
}
