// The whole command line: options, the files named and found, the run over them.
#include "driver/run.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "driver/check.h"
#include "driver/file_work.h"
#include "driver/messages.h"
#include "driver/options.h"
#include "driver/record_store.h"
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

namespace {

// What changes what a rewrite writes: each has a set of its own in the
// record of files already done (the bits the record has always used).
std::uint8_t record_mode(const Options& options) {
    std::uint8_t mode = 0;
    if (options.mode == Mode::decompress) mode |= 0x01;
    if (options.mode == Mode::fix_only) mode |= 0x02;
    if (options.force_repair) mode |= 0x04;
    return mode;
}

}  // namespace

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
    // --check judges every file in full and has nothing to note.
    std::optional<RecordStore> record;
    RecordProblem record_problem = RecordProblem::none;
    if (options.mode != Mode::check && !options.no_cache) {
        if (const std::optional<std::string> folder = platform::cache_folder()) {
            record.emplace(*folder, DoneRecord::SetKey{record_mode(options), COMPRESSIFY_VERSION});
            record_problem = record->problem();
        } else {
            record_problem = RecordProblem::no_folder;
        }
    }
    const RecordStore* known = record ? &*record : nullptr;
    if (options.mode == Mode::check) {
        settings.prepare = [](const Target& t) { return check_file(t.path.c_str(), t.walked); };
    } else {
        settings.prepare = [options, known](const Target& t) {
            return prepare_file(t.path.c_str(), options, t.walked, known);
        };
    }
    Reporter reporter(targets, options.stats, platform::stderr_is_terminal(), record ? &*record : nullptr);
    reporter.start();
    const bool completed =
        schedule(targets, settings, [&](std::size_t i, const FileOutcome& outcome, FinishStatus finished) {
            reporter.report(targets[i], outcome, finished);
        });
    const int status = reporter.finish(completed);
    // At most one line about the record, for the first thing that went wrong.
    if (record) {
        const RecordProblem saving = record->save();
        if (record_problem == RecordProblem::none) record_problem = saving;
    }
    if (record_problem != RecordProblem::none) {
        std::fputs(record_problem_text(record_problem, record ? record->folder() : std::string()).c_str(), stderr);
    }
    return status;
}

}  // namespace driver
