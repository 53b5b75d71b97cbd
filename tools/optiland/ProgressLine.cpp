#include "tools/optiland/ProgressLine.h"

#include <iostream>
#include <sstream>
#include <unistd.h>

// Passes everything to std::cerr's buffer, erasing the progress line before
// the first character of any other text.
class ProgressLine::EraseFirst : public std::streambuf {
public:
    EraseFirst(ProgressLine& line, std::streambuf* target) : line_(line), target_(target) {}

protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        line_.erase();
        return target_->sputc(traits_type::to_char_type(c));
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        line_.erase();
        return target_->sputn(s, n);
    }
    int sync() override { return target_->pubsync(); }

private:
    ProgressLine& line_;
    std::streambuf* target_;
};

ProgressLine::ProgressLine(bool enabled) {
    if (!enabled || ::isatty(STDERR_FILENO) != 1) return;
    target_ = std::cerr.rdbuf();
    filter_ = std::make_unique<EraseFirst>(*this, target_);
    std::cerr.rdbuf(filter_.get());
}

ProgressLine::~ProgressLine() {
    if (!active()) return;
    erase();
    std::cerr.rdbuf(target_);
}

void ProgressLine::update(int points, int limit, double largest_error, double tolerance) {
    if (!active()) return;
    const auto now = std::chrono::steady_clock::now();
    if (drawn_once_ && now - last_draw_ < std::chrono::milliseconds(100)) return;
    drawn_once_ = true;
    last_draw_ = now;

    std::ostringstream text;
    text.precision(6);
    text << "refining: " << points << " of " << limit << " points, largest error " << largest_error
         << " (tolerance " << tolerance << ")";
    draw(text.str());
}

void ProgressLine::update_tiles(int done, int total, int threads) {
    if (!active()) return;
    const auto now = std::chrono::steady_clock::now();
    if (drawn_once_ && now - last_draw_ < std::chrono::milliseconds(100)) return;
    drawn_once_ = true;
    last_draw_ = now;
    draw("refining: " + std::to_string(done) + " of " + std::to_string(total) + " tiles on " +
         std::to_string(threads) + " threads");
}

void ProgressLine::update_stage(const std::string& stage) {
    if (!active()) return;
    drawn_once_ = true;
    last_draw_ = std::chrono::steady_clock::now();
    draw("refining: " + stage);
}

void ProgressLine::show(const std::string& text) {
    if (!active()) return;
    // The counts that follow are a new part of the run: the first is drawn
    // at once.
    drawn_once_ = false;
    draw(text);
}

void ProgressLine::draw(const std::string& shown) {
    std::string line(1, '\r');
    line += shown;
    // Blank what a longer previous line leaves behind.
    if (shown.size() < shown_length_) line.append(shown_length_ - shown.size(), ' ');
    target_->sputn(line.data(), static_cast<std::streamsize>(line.size()));
    target_->pubsync();
    shown_length_ = shown.size();
}

void ProgressLine::erase() {
    if (!active() || shown_length_ == 0) return;
    std::string blank(shown_length_ + 2, ' ');
    blank.front() = '\r';
    blank.back() = '\r';
    target_->sputn(blank.data(), static_cast<std::streamsize>(blank.size()));
    target_->pubsync();
    shown_length_ = 0;
}
