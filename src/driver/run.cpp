// The whole command line: options, the files named and found, the run over them.
#include "driver/run.h"

#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

#include "driver/check.h"
#include "driver/file_work.h"
#include "driver/messages.h"
#include "driver/options.h"
#include "driver/reporter.h"
#include "driver/scheduler.h"
#include "driver/walk.h"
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
    for (const char letter : line.unrecognized_letters) std::fputs(unrecognized_letter_line(letter).c_str(), stdout);
    switch (line.action) {
        case CommandLine::Action::bad_option:
            std::fputs(bad_option_line(line.bad_word, line.bad_value).c_str(), stdout);
            print_usage(argc, argv);
            return 2;
        case CommandLine::Action::help:
            print_help(argc, argv);
            return 0;
        case CommandLine::Action::version:
            std::printf("compressify %s (%s)\n", COMPRESSIFY_VERSION, COMPRESSIFY_PLATFORM_NAME);
            return 0;
        case CommandLine::Action::usage:
            print_usage(argc, argv);
            return 0;
        case CommandLine::Action::run:
            break;
    }

    const Options options = line.options;
    const std::vector<Target> targets = find_targets(line.files);
    ScheduleSettings settings;
    settings.jobs = options.jobs != 0 ? options.jobs : std::max(1u, std::thread::hardware_concurrency());
    if (options.mode == Mode::check) {
        settings.prepare = [](const Target& t, const MemoryClaim&) { return check_file(t.path.c_str(), t.walked); };
    } else {
        settings.prepare = [options](const Target& t, const MemoryClaim& claim) {
            return prepare_file(t.path.c_str(), options, t.walked, claim);
        };
    }
    Reporter reporter(targets, options.stats, platform::stderr_is_terminal());
    reporter.start();
    const bool completed =
        schedule(targets, settings, [&](std::size_t i, const FileOutcome& outcome, FinishStatus finished) {
            reporter.report(targets[i], outcome, finished);
        });
    return reporter.finish(completed);
}

}  // namespace driver
