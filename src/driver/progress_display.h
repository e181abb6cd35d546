// The progress display: a line on standard error that a run keeps up to date, kept clear of its other lines.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/joining_thread.h"
#include "driver/progress_meter.h"
#include "driver/screen.h"

namespace driver {

// Every line a run prints goes through here. While the display is shown, a
// thread of its own redraws the progress line at most ten times a second,
// and the line is erased before anything else is printed and at the end, so
// that nothing of it stays on the screen and no printed line runs into it.
// While the folders are walked, before the work and its totals are known: a
// line that says how many files have been found, redrawn at most ten times
// a second, erased when the walk is done.
class WalkDisplay {
   public:
    WalkDisplay(Screen& screen, bool shown) : screen_(screen), shown_(shown), last_(ProgressClock::now()) {}
    ~WalkDisplay() { finish(); }
    WalkDisplay(const WalkDisplay&) = delete;
    WalkDisplay& operator=(const WalkDisplay&) = delete;

    void found(std::size_t files);
    void finish();

   private:
    Screen& screen_;
    bool shown_;
    bool drawn_ = false;
    ProgressClock::time_point last_;
};

class ProgressDisplay {
   public:
    // Shown: the line appears at once and is kept up to date until
    // finish(). Not shown: lines are printed and nothing else.
    ProgressDisplay(Screen& screen, bool shown, std::size_t files_total, std::uint64_t bytes_total);
    ~ProgressDisplay() { finish(); }
    ProgressDisplay(const ProgressDisplay&) = delete;
    ProgressDisplay& operator=(const ProgressDisplay&) = delete;

    // Prints text on standard output, or on standard error.
    void output(std::string_view text);
    void error(std::string_view text);

    // One more file is done (reported).
    void file_done();
    // Work done on the bytes of the files, from any thread: as files are
    // read, converted and written.
    void add_bytes(std::uint64_t bytes) { bytes_done_.fetch_add(bytes, std::memory_order_relaxed); }

    // Stops the updates and erases the line; what is printed afterwards
    // still goes out. Called again, does nothing.
    void finish();

    // How far the run is, as the line shows it.
    ProgressCounts counts() const;

   private:
    void redraw_every_tenth_of_a_second();
    // With mutex_ held.
    void draw();
    void erase();

    Screen& screen_;
    const std::size_t files_total_;
    const std::uint64_t bytes_total_;
    const ProgressMeter meter_;
    std::atomic<std::size_t> files_done_{0};
    std::atomic<std::uint64_t> bytes_done_{0};

    std::mutex mutex_;
    std::condition_variable wake_;
    bool shown_;
    bool finishing_ = false;
    std::string drawn_;  // the line on the screen; empty when none is
    std::optional<common::JoiningThread> updates_;
};

}  // namespace driver
