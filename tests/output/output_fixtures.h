// Jobs and texts for the writer tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plugin/Job.h"
#include "plugin/heightfield/Map.h"

// Sets up the job over a w x h map of `bits`-bit samples read from
// `samples` (row 0 first, as in a PGM body). The mesh is the four corners
// until the test inserts points.
inline void start_job(int bits, int w, int h, const std::string& samples, double vertical_scale = 1.0,
                      double horizontal_scale = 30.0) {
    std::unique_ptr<Map> map = Map::make(bits, w, h);
    ASSERT_NE(map, nullptr);
    std::istringstream in(samples);
    map->load_text_samples(in);
    ASSERT_FALSE(in.fail()) << "fewer samples than the map holds";
    map->compute_range();
    init_job(-1, std::move(map), 0.0, vertical_scale, horizontal_scale);
    ASSERT_NE(job.triangulation, nullptr);
}

inline void insert_points(std::initializer_list<std::pair<int, int>> points) {
    for (auto [x, y] : points)
        ASSERT_NE(job.triangulation->insert_grid_point(x, y, nullptr), nullptr) << x << "," << y;
}

// Heights that no sample map can hold (negative ones), and a failure while
// a writer reads them: once armed, reading the height of `fail_at` throws.
class ScriptedMap : public Map {
public:
    ScriptedMap(int w, int h, std::vector<double> heights) : Map(w, h, 32), heights_(std::move(heights)) {
        compute_range();
    }
    double height_at(int x, int y) const override {
        if (armed && x == fail_at.first && y == fail_at.second) throw std::runtime_error("height unavailable");
        return heights_[static_cast<std::size_t>(y) * width + x];
    }
    void load_raw_samples(std::istream&) override {}
    void load_text_samples(std::istream&) override {}

    bool armed = false;
    std::pair<int, int> fail_at{-1, -1};

private:
    std::vector<double> heights_;
};

// The lines, each ended by CR LF.
inline std::string crlf_lines(std::initializer_list<std::string_view> lines) {
    std::string text;
    for (std::string_view l : lines) {
        text += l;
        text += "\r\n";
    }
    return text;
}

// A raw text with its LF line ends turned into CR LF.
inline std::string crlf(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

inline std::string repeated(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// What a writer puts into a string stream; the writer must report success.
template <class Writer>
std::string written(Writer writer) {
    std::ostringstream os;
    EXPECT_TRUE(writer(os)) << "the writer reported a failure";
    return os.str();
}

// The lines of a CR LF text, without their ends.
inline std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find("\r\n", start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}
