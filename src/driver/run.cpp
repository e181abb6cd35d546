// The whole command line: options, the files named and found, the run over them.
#include "driver/run.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "driver/check.h"
#include "driver/file_work.h"
#include "driver/messages.h"
#include "driver/options.h"
#include "driver/progress_display.h"
#include "driver/reporter.h"
#include "driver/scheduler.h"
#include "driver/screen.h"
#include "driver/walk.h"
#include "platform/console.h"
#include "platform/platform.h"

#ifndef COMPRESSIFY_VERSION
#define COMPRESSIFY_VERSION "unknown"
#endif
#ifndef COMPRESSIFY_PLATFORM_NAME
#define COMPRESSIFY_PLATFORM_NAME "unknown"
#endif

namespace driver {

int run(int argc, char** argv) {
    const CommandLine line = parse_command_line(argc, argv);
    for (const char letter : line.unrecognized_letters)
        platform::write_standard_output(unrecognized_letter_line(letter));
    switch (line.action) {
        case CommandLine::Action::bad_option:
            platform::write_standard_output(bad_option_line(line.bad_word, line.bad_value));
            print_usage(argc, argv);
            return 2;
        case CommandLine::Action::help:
            print_help();
            return 0;
        case CommandLine::Action::version:
            platform::write_standard_output(std::string("compressify ") + COMPRESSIFY_VERSION + " (" +
                                            COMPRESSIFY_PLATFORM_NAME + ")\n");
            return 0;
        case CommandLine::Action::usage:
            print_usage(argc, argv);
            // Started from Explorer without files, the window shows the usage
            // until Enter is pressed: say how it is meant to be used there.
            if (argc <= 1 && platform::console_is_own()) {
                platform::write_standard_error("Drop package files or folders on compressify.exe to compress them.\n");
            }
            return 0;
        case CommandLine::Action::run:
            break;
    }

    const Options options = line.options;
    // Under "| tee" standard output reaches the terminal too, but through a
    // program that prints it when it pleases: the display would run into it.
    const bool progress = platform::stderr_is_terminal() && !platform::stdout_is_pipe();
    std::vector<Target> targets;
    {
        ConsoleScreen screen;
        WalkDisplay walk(screen, progress);
        targets = find_targets(line.files, [&walk](std::size_t found) { walk.found(found); });
    }
    Reporter reporter(targets, options.stats, progress);
    ScheduleSettings settings;
    settings.jobs = options.jobs != 0 ? options.jobs : std::max(1u, std::thread::hardware_concurrency());
    if (options.mode == Mode::check) {
        settings.prepare = [](const Target& t, const MemoryClaim&, dbpf::PassContext& context) {
            return check_file(t.path.c_str(), t.walked, context);
        };
    } else {
        settings.prepare = [options, &reporter](const Target& t, const MemoryClaim& claim, dbpf::PassContext& context) {
            // The display hears how far the passes have come, up to the
            // file's size (they count stored bytes, which may add up to a
            // little more); the reporter counts the rest.
            std::atomic<std::uint64_t> counted{0};
            const WorkProgress progress = [&](std::uint64_t bytes) {
                std::uint64_t before = counted.load(std::memory_order_relaxed);
                std::uint64_t add = 0;
                do {
                    add = std::min(bytes, t.size - std::min(before, t.size));
                } while (!counted.compare_exchange_weak(before, before + add, std::memory_order_relaxed));
                reporter.add_bytes(add);
            };
            FileOutcome outcome = prepare_file(t.path.c_str(), options, t.walked, context, progress, claim);
            outcome.bytes_counted = counted.load(std::memory_order_relaxed);
            return outcome;
        };
    }
    const bool completed =
        schedule(targets, settings, [&](std::size_t i, const FileOutcome& outcome, FinishStatus finished) {
            reporter.report(targets[i], outcome, finished);
        });
    return reporter.finish(completed);
}

}  // namespace driver
