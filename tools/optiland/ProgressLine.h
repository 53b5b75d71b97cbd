// The progress line on a terminal: one line on stderr rewritten in place
// with '\r' while the mesh is refined. Anything else written to std::cerr
// meanwhile (the engine's notes, its goal report) first erases the line, so
// the two never run together; the next update draws it again below.
#pragma once

#include <chrono>
#include <memory>
#include <streambuf>
#include <string>

class ProgressLine {
public:
    // Draws nothing unless `enabled` and stderr is a terminal.
    explicit ProgressLine(bool enabled);
    ~ProgressLine(); // erases the line and gives std::cerr its buffer back
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    bool active() const { return target_ != nullptr; }

    // Redraws the line, at most ten times a second.
    void update(int points, int limit, double largest_error, double tolerance);
    // The same while tiles are refined on several threads.
    void update_tiles(int done, int total, int threads);
    // A stage without a count ("joining the tiles"), drawn at once.
    void update_stage(const std::string& stage);
    // The parts of the run around the refinement ("reading ...",
    // "writing ..."), drawn at once as they are.
    void show(const std::string& text);
    // Blanks the line and returns the cursor to its start.
    void erase();

private:
    class EraseFirst;
    void draw(const std::string& shown);

    std::streambuf* target_ = nullptr;   // std::cerr's own buffer while active
    std::unique_ptr<EraseFirst> filter_; // installed in std::cerr while active
    std::size_t shown_length_ = 0;       // characters on the line now; 0 when blank
    std::chrono::steady_clock::time_point last_draw_{};
    bool drawn_once_ = false;
};
