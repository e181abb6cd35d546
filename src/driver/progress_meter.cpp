// What the progress display says: how far a run is, and how long it has still to go.
#include "driver/progress_meter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace driver {

namespace {

// No estimate before the run has gone on this long: the first files say
// little about the pace.
constexpr std::chrono::milliseconds SETTLING_TIME{1500};

// The share of the work done, from 0 to 1: of the bytes, or of the files
// when the files hold no bytes.
double done_share(const ProgressCounts& counts) {
    if (counts.bytes_total > 0) {
        return static_cast<double>(std::min(counts.bytes_done, counts.bytes_total)) /
               static_cast<double>(counts.bytes_total);
    }
    if (counts.files_total > 0) {
        return static_cast<double>(std::min(counts.files_done, counts.files_total)) /
               static_cast<double>(counts.files_total);
    }
    return 1.0;
}

bool all_done(const ProgressCounts& counts) {
    return counts.files_done >= counts.files_total && counts.bytes_done >= counts.bytes_total;
}

}  // namespace

std::string time_left_text(std::chrono::seconds left) {
    const long long s = std::max<long long>(1, left.count());
    char text[48];
    if (s < 60) {
        std::snprintf(text, sizeof text, "about %lld s left", s);
    } else if (s < 3600) {
        std::snprintf(text, sizeof text, "about %lld min left", (s + 30) / 60);
    } else {
        const long long minutes = (s + 30) / 60;
        std::snprintf(text, sizeof text, "about %lld h %lld min left", minutes / 60, minutes % 60);
    }
    return text;
}

std::string progress_line(const ProgressCounts& counts, std::optional<std::chrono::seconds> left) {
    // Rounded down, and 99 until the last byte is done: 100% means finished.
    int percent = static_cast<int>(done_share(counts) * 100.0);
    if (percent >= 100 && !all_done(counts)) percent = 99;

    struct Unit {
        double size;
        const char* name;
    };
    const Unit unit = counts.bytes_total >= (std::uint64_t{1} << 30)   ? Unit{1024.0 * 1024 * 1024, "GiB"}
                      : counts.bytes_total >= (std::uint64_t{1} << 20) ? Unit{1024.0 * 1024, "MiB"}
                                                                       : Unit{1024.0, "KiB"};
    const std::uint64_t bytes_done = std::min(counts.bytes_done, counts.bytes_total);
    char text[160];
    std::snprintf(text, sizeof text, "%d%%  %llu of %llu files  %.1f of %.1f %s", percent,
                  static_cast<unsigned long long>(std::min(counts.files_done, counts.files_total)),
                  static_cast<unsigned long long>(counts.files_total), static_cast<double>(bytes_done) / unit.size,
                  static_cast<double>(counts.bytes_total) / unit.size, unit.name);
    std::string line = text;
    if (left) line += "  " + time_left_text(*left);
    return line;
}

std::optional<std::chrono::seconds> ProgressMeter::time_left(const ProgressCounts& counts,
                                                             ProgressClock::time_point now) const {
    const auto elapsed = now - start_;
    const double share = done_share(counts);
    if (elapsed < SETTLING_TIME || share <= 0.0 || all_done(counts)) return std::nullopt;
    const double seconds = std::chrono::duration<double>(elapsed).count() * (1.0 - share) / share;
    // Rounded up: "about 0 s left" would say nothing.
    return std::chrono::seconds(std::max(1LL, static_cast<long long>(std::ceil(seconds))));
}

}  // namespace driver
