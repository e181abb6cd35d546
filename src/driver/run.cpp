// The whole command line: options, the files named and found, the run over them.
#include "driver/run.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "driver/check.h"
#include "driver/file_work.h"
#include "driver/messages.h"
#include "driver/options.h"
#include "driver/progress_display.h"
#include "driver/record_store.h"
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
    // --check judges every file in full and has nothing to note; a dry run
    // may go by the record but never changes it.
    std::optional<RecordStore> record;
    RecordProblem record_problem = RecordProblem::none;
    if (options.mode != Mode::check && !options.no_cache) {
        if (const std::optional<std::string> folder = platform::cache_folder()) {
            record.emplace(*folder, DoneRecord::SetKey{record_mode(options), COMPRESSIFY_VERSION});
            record_problem = record->problem();
            // Not started afresh by a dry run: left alone.
            if (options.dry_run && record_problem == RecordProblem::damaged) record_problem = RecordProblem::unreadable;
        } else if (!options.dry_run) {
            record_problem = RecordProblem::no_folder;
        }
    }
    RecordStore* to_note = record && !options.dry_run ? &*record : nullptr;
    Reporter reporter(targets, options.stats, progress, to_note);
    ScheduleSettings settings;
    settings.jobs = options.jobs != 0 ? options.jobs : std::max(1u, std::thread::hardware_concurrency());
    settings.open_files = platform::open_file_room();
    const RecordStore* known = record ? &*record : nullptr;
    if (options.mode == Mode::check) {
        settings.prepare = [](const Target& t, const MemoryClaim&, dbpf::PassContext& context) {
            return check_file(t.path.c_str(), t.walked, context);
        };
    } else {
        settings.prepare = [options, known, &reporter](const Target& t, const MemoryClaim& claim,
                                                       dbpf::PassContext& context) {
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
            FileOutcome outcome = prepare_file(t.path.c_str(), options, t.walked, context, progress, claim, known);
            outcome.bytes_counted = counted.load(std::memory_order_relaxed);
            return outcome;
        };
    }
    const bool completed =
        schedule(targets, settings, [&](std::size_t i, const FileOutcome& outcome, FinishStatus finished) {
            reporter.report(targets[i], outcome, finished);
        });
    const int status = reporter.finish(completed);
    // At most one line about the record, for the first thing that went wrong.
    if (to_note != nullptr) {
        const RecordProblem saving = to_note->save();
        if (record_problem == RecordProblem::none) record_problem = saving;
    }
    if (record_problem != RecordProblem::none) {
        platform::write_standard_error(record_problem_text(record_problem, record ? record->folder() : std::string()));
    }
    return status;
}

}  // namespace driver
