// What the progress display says: how far a run is, and how long it has still to go.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace driver {

using ProgressClock = std::chrono::steady_clock;

// How far a run is: files reported of the files to handle, bytes handled of
// the bytes those files hold.
struct ProgressCounts {
    std::size_t files_done = 0;
    std::size_t files_total = 0;
    std::uint64_t bytes_done = 0;
    std::uint64_t bytes_total = 0;
};

// The progress line: "37%  45 of 117 files  30.1 of 82.4 MiB  about 4 s
// left". The percent is of the bytes (of the files when there are no bytes)
// and reaches 100 only when everything is done; the bytes are in the unit
// that suits the total; the time left is left out while it is not known.
std::string progress_line(const ProgressCounts& counts, std::optional<std::chrono::seconds> left);

// "about 4 s left", "about 3 min left", "about 2 h 5 min left".
std::string time_left_text(std::chrono::seconds left);

// The time a run has still to go, from its pace so far.
class ProgressMeter {
   public:
    explicit ProgressMeter(ProgressClock::time_point start) : start_(start) {}

    // Known once the run has gone on for a while and done some of its work;
    // the rest is taken to go at the pace of what is done.
    std::optional<std::chrono::seconds> time_left(const ProgressCounts& counts, ProgressClock::time_point now) const;

    // The line to show at now.
    std::string line(const ProgressCounts& counts, ProgressClock::time_point now) const {
        return progress_line(counts, time_left(counts, now));
    }

   private:
    ProgressClock::time_point start_;
};

}  // namespace driver
