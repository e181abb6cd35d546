// The progress display: what its line says, and that it never stays on the screen or runs into a printed line.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "driver/progress_display.h"
#include "driver/progress_meter.h"

namespace {

using driver::ProgressCounts;
using std::chrono::seconds;

constexpr std::uint64_t MIB = 1 << 20;

TEST(ProgressLine, says_percent_files_bytes_and_time_left) {
    struct Case {
        ProgressCounts counts;
        std::optional<seconds> left;
        std::string line;
    };
    const Case cases[] = {
        {{45, 117, 30 * MIB + MIB / 10, 82 * MIB + 4 * MIB / 10},
         seconds(4),
         "36%  45 of 117 files  30.1 of 82.4 MiB  about 4 s left"},
        {{0, 3, 0, 5 * MIB}, std::nullopt, "0%  0 of 3 files  0.0 of 5.0 MiB"},
        // Under a MiB in KiB, from a GiB on in GiB.
        {{1, 2, 512, 1024}, std::nullopt, "50%  1 of 2 files  0.5 of 1.0 KiB"},
        {{1, 2, 3 * (MIB << 10) / 2, 3 * (MIB << 10)},
         seconds(150),
         "50%  1 of 2 files  1.5 of 3.0 GiB  about 3 min left"},
        // Never 100% before the end, rounded down on the way.
        {{9, 10, 1000 * MIB - 1, 1000 * MIB}, seconds(1), "99%  9 of 10 files  1000.0 of 1000.0 MiB  about 1 s left"},
        {{10, 10, 1000 * MIB, 1000 * MIB}, std::nullopt, "100%  10 of 10 files  1000.0 of 1000.0 MiB"},
        // Files without bytes count by files; more counted than there are
        // (a file prepared twice) stays at the total.
        {{1, 4, 0, 0}, std::nullopt, "25%  1 of 4 files  0.0 of 0.0 KiB"},
        {{2, 2, 3 * MIB, 2 * MIB}, std::nullopt, "100%  2 of 2 files  2.0 of 2.0 MiB"},
    };
    for (const Case& c : cases) EXPECT_EQ(driver::progress_line(c.counts, c.left), c.line);
}

TEST(ProgressLine, time_left_in_the_unit_that_reads_best) {
    EXPECT_EQ(driver::time_left_text(seconds(0)), "about 1 s left");
    EXPECT_EQ(driver::time_left_text(seconds(59)), "about 59 s left");
    EXPECT_EQ(driver::time_left_text(seconds(60)), "about 1 min left");
    EXPECT_EQ(driver::time_left_text(seconds(3599)), "about 60 min left");
    EXPECT_EQ(driver::time_left_text(seconds(3600 + 5 * 60)), "about 1 h 5 min left");
}

TEST(ProgressMeter, time_left_is_unknown_at_first_then_follows_the_pace) {
    const auto start = driver::ProgressClock::now();
    const driver::ProgressMeter meter(start);
    const ProgressCounts quarter{1, 4, 25, 100};
    // Too early to tell, or nothing done yet.
    EXPECT_EQ(meter.time_left(quarter, start + std::chrono::milliseconds(500)), std::nullopt);
    EXPECT_EQ(meter.time_left({0, 4, 0, 100}, start + seconds(30)), std::nullopt);
    // A quarter in 10 s: 30 s to go.
    EXPECT_EQ(meter.time_left(quarter, start + seconds(10)), seconds(30));
    EXPECT_EQ(meter.line(quarter, start + seconds(10)), "25%  1 of 4 files  0.0 of 0.1 KiB  about 30 s left");
    // Nothing left once everything is done.
    EXPECT_EQ(meter.time_left({4, 4, 100, 100}, start + seconds(40)), std::nullopt);
}

// Records what reaches the screen, in order.
class FakeScreen : public driver::Screen {
   public:
    void write_output(std::string_view text) override { events.push_back("out:" + std::string(text)); }
    void write_error(std::string_view text) override { events.push_back("err:" + std::string(text)); }
    void draw_status(std::string_view line) override {
        events.push_back("draw");
        last_drawn = line;
        drawn = true;
    }
    void erase_status() override {
        events.push_back("erase");
        drawn = false;
    }
    std::vector<std::string> events;
    std::string last_drawn;
    bool drawn = false;
};

TEST(ProgressDisplay, line_shows_at_once_and_is_erased_before_every_printed_line_and_at_the_end) {
    FakeScreen screen;
    {
        driver::ProgressDisplay display(screen, true, 2, 2 * MIB);
        // Shown as soon as work starts, before any file is done.
        ASSERT_FALSE(screen.events.empty());
        EXPECT_EQ(screen.events.front(), "draw");
        EXPECT_EQ(screen.last_drawn, "0%  0 of 2 files  0.0 of 2.0 MiB");
        display.add_bytes(MIB);
        display.output("a.package\n");
        display.file_done();
        display.error("compressify: b.package: left unchanged: no such file\n");
        display.output("Done!\n");
        EXPECT_EQ(display.counts().files_done, 1u);
        EXPECT_EQ(display.counts().bytes_done, MIB);
    }
    // Every printed line comes with no line on the screen; none is left at the end.
    bool drawn = false;
    for (const std::string& event : screen.events) {
        if (event == "draw") drawn = true;
        if (event == "erase") drawn = false;
        if (event.starts_with("out:") || event.starts_with("err:")) {
            EXPECT_FALSE(drawn) << event;
        }
    }
    EXPECT_FALSE(drawn);
    EXPECT_FALSE(screen.drawn);
}

TEST(ProgressDisplay, not_shown_prints_the_lines_and_draws_nothing) {
    FakeScreen screen;
    {
        driver::ProgressDisplay display(screen, false, 1, 100);
        display.output("a.package\n");
        display.error("e\n");
        display.finish();
        display.output("Done!\n");
    }
    EXPECT_EQ(screen.events, (std::vector<std::string>{"out:a.package\n", "err:e\n", "out:Done!\n"}));
}

}  // namespace
