// The progress display: a line on standard error that a run keeps up to date, kept clear of its other lines.
#include "driver/progress_display.h"

#include <chrono>
#include <string>

namespace driver {

namespace {

constexpr std::chrono::milliseconds UPDATE_INTERVAL{100};

}  // namespace

ProgressDisplay::ProgressDisplay(Screen& screen, bool shown, std::size_t files_total, std::uint64_t bytes_total)
    : screen_(screen),
      files_total_(files_total),
      bytes_total_(bytes_total),
      meter_(ProgressClock::now()),
      shown_(shown) {
    if (!shown_) return;
    {
        const std::lock_guard lock(mutex_);
        draw();
    }
    // Started after the first draw, when every member the thread uses has been built.
    updates_.emplace([this] { redraw_every_tenth_of_a_second(); });
}

// The two counters are read one after the other, so files and bytes may be slightly out of step in
// one redraw.
ProgressCounts ProgressDisplay::counts() const {
    return {files_done_.load(std::memory_order_relaxed), files_total_, bytes_done_.load(std::memory_order_relaxed),
            bytes_total_};
}

void ProgressDisplay::draw() {
    const std::string line = meter_.line(counts(), ProgressClock::now());
    // Unchanged text is not drawn again; erase() empties drawn_, so after a printed line even the
    // same text is redrawn.
    if (line == drawn_) return;
    screen_.draw_status(line);
    drawn_ = line;
}

void ProgressDisplay::redraw_every_tenth_of_a_second() {
    std::unique_lock lock(mutex_);
    while (!finishing_) {
        // The wait gives up mutex_, so output() and error() can print between redraws, and
        // finish() ends it at once.
        wake_.wait_for(lock, UPDATE_INTERVAL, [this] { return finishing_; });
        if (!finishing_) draw();
    }
}

void ProgressDisplay::erase() {
    if (drawn_.empty()) return;
    screen_.erase_status();
    drawn_.clear();
}

void ProgressDisplay::output(std::string_view text) {
    const std::lock_guard lock(mutex_);
    erase();
    screen_.write_output(text);
}

void ProgressDisplay::error(std::string_view text) {
    const std::lock_guard lock(mutex_);
    erase();
    screen_.write_error(text);
}

void WalkDisplay::found(std::size_t files) {
    // A walk that is over within a moment shows nothing.
    const auto now = ProgressClock::now();
    // last_ starts at construction and moves on only with a draw: calls at 40 and 80 ms draw
    // nothing, one at 120 ms does.
    if (!shown_ || now - last_ < UPDATE_INTERVAL) return;
    last_ = now;
    screen_.draw_status("looking for files: " + std::to_string(files) + " found");
    drawn_ = true;
}

void WalkDisplay::finish() {
    if (drawn_) screen_.erase_status();
    drawn_ = false;
}

void ProgressDisplay::file_done() { files_done_.fetch_add(1, std::memory_order_relaxed); }

void ProgressDisplay::finish() {
    {
        const std::lock_guard lock(mutex_);
        if (!shown_) return;
        finishing_ = true;
        wake_.notify_all();
    }
    // Done with mutex_ released, because the thread must take it again to leave its wait and see
    // finishing_.
    updates_.reset();
    const std::lock_guard lock(mutex_);
    erase();
    // Makes a later call, such as the destructor's, return early.
    shown_ = false;
}

}  // namespace driver
