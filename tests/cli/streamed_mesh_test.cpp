// The mesh written as the refinement hands its faces over (StreamedMesh):
// the same bytes however the faces come in batches, to a file or to a target
// that cannot be streamed to, and nothing left where the writing is dropped.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cli/fixtures.h"
#include "tools/optiland/StreamedMesh.h"

namespace {

// Faces of a strip of the grid, two per cell, counterclockwise in (column,
// row) as the engine turns them, with a height per point.
std::vector<tiled::FinalFace> strip(int cells) {
    std::vector<tiled::FinalFace> faces;
    auto at = [](int x, int y) { return tiled::FinalCorner{x, y, 0.25 * x + 0.5 * y}; };
    for (int x = 0; x < cells; ++x) {
        faces.push_back({{at(x, 0), at(x + 1, 1), at(x, 1)}});
        faces.push_back({{at(x, 0), at(x + 1, 0), at(x + 1, 1)}});
    }
    return faces;
}

GeoObjLayout north_up() {
    GeoObjLayout layout;
    layout.transform = {1000.0, 30.0, 0.0, 2000.0, 0.0, -30.0};
    layout.comments = {"CRS EPSG:32614"};
    return layout;
}

// Writes the faces in batches of `batch`.
void write(StreamedMesh::Kind kind, const std::string& path, const std::vector<tiled::FinalFace>& faces,
           std::size_t batch) {
    StreamedMesh out(kind, path, north_up, [](const GeoObjLayout& layout) {
        StlOptions stl;
        stl.centre = grid_centre(layout, 201, 2);
        return stl;
    });
    for (std::size_t i = 0; i < faces.size(); i += batch)
        out.add(std::vector<tiled::FinalFace>(faces.begin() + i, faces.begin() + std::min(faces.size(), i + batch)));
    EXPECT_EQ(out.finish(), "");
}

TEST(StreamedMesh, BatchesGiveTheBytesOfOneWhereverTheyGo) {
    TempFolder dir;
    const std::vector<tiled::FinalFace> faces = strip(200);
    for (const auto kind : {StreamedMesh::Kind::OBJ, StreamedMesh::Kind::STL}) {
        write(kind, dir.path("whole"), faces, faces.size());
        write(kind, dir.path("pieces"), faces, 7);
        const std::string whole = read_file(dir.path("whole"));
        EXPECT_EQ(read_file(dir.path("pieces")), whole);
        // A FIFO cannot be streamed to: the bytes are gathered, then written.
        const std::string fifo = dir.path("fifo");
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        std::string through;
        std::thread reader([&] { through = read_file(fifo); });
        write(kind, fifo, faces, 13);
        reader.join();
        EXPECT_EQ(through, whole);
        ::unlink(fifo.c_str());
        if (kind == StreamedMesh::Kind::STL) {
            ASSERT_EQ(whole.size(), 84 + 50 * faces.size());
            std::uint32_t count = 0;
            std::memcpy(&count, whole.data() + 80, 4);
            EXPECT_EQ(count, faces.size());
        } else {
            // North up turns the faces over (counterclockwise seen from
            // above); each vertex comes just before the first face that
            // uses it.
            EXPECT_EQ(whole.substr(0, 97),
                      "# CRS EPSG:32614\nv 1000 2000 0\nv 1000 1970 0.5\nv 1030 1970 0.75\nf 1 2 3\n"
                      "v 1030 2000 0.25\nf 1 3 4\n");
        }
    }
}

TEST(StreamedMesh, WhatIsDroppedLeavesTheOldFile) {
    TempFolder dir;
    const std::string path = dir.path("t.obj");
    write_file(path, "precious");
    {
        StreamedMesh out(StreamedMesh::Kind::OBJ, path, north_up);
        out.add(strip(50000));
        out.discard();
    }
    {
        StreamedMesh out(StreamedMesh::Kind::OBJ, path, north_up);
        out.add(strip(50000)); // and never finished
    }
    EXPECT_EQ(read_file(path), "precious");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"t.obj"});
}

} // namespace
