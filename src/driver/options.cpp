// The command line: option scan, usage and help texts, and the run over the files named.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "driver/check.h"
#include "driver/compressify.h"
#include "driver/messages.h"
#include "driver/platform.h"
#include "driver/record_store.h"
#include "driver/run_files.h"
#include "driver/walk.h"

#ifndef COMPRESSIFY_VERSION
#define COMPRESSIFY_VERSION "unknown"
#endif
#ifndef COMPRESSIFY_PLATFORM_NAME
#define COMPRESSIFY_PLATFORM_NAME "unknown"
#endif

namespace driver {

namespace {

// More threads than this help nothing and cost memory.
constexpr unsigned MAX_JOBS = 256;

std::uint32_t option_bit(char letter) {
    switch (letter) {
        case 'd':
            return FLAG_DECOMPRESS;
        case 'f':
            return FLAG_FIX_ONLY;
        case 'r':
            return FLAG_FORCE_REPAIR;
        case 's':
            return FLAG_SAVE_FILE;
        default:
            return 0;
    }
}

struct LongOptions {
    bool help = false;
    bool version = false;
    bool check = false;
    bool stats = false;
    bool no_cache = false;
    unsigned jobs = 0;  // 0: one per core
};

// Takes one "--word" option; says what is wrong with it, if anything.
std::optional<std::string> parse_long_option(std::string_view word, LongOptions& options) {
    if (word == "--help") {
        options.help = true;
    } else if (word == "--version") {
        options.version = true;
    } else if (word == "--check") {
        options.check = true;
    } else if (word == "--stats") {
        options.stats = true;
    } else if (word == "--no-cache") {
        options.no_cache = true;
    } else if (word.starts_with("--jobs=")) {
        const std::string_view value = word.substr(7);
        unsigned jobs = 0;
        const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), jobs);
        if (error != std::errc() || end != value.data() + value.size() || jobs == 0 || jobs > MAX_JOBS) {
            return "Bad value in '" + std::string(word) + "': a whole number from 1 to " + std::to_string(MAX_JOBS) +
                   " is needed";
        }
        options.jobs = jobs;
    } else {
        return "Unknown option '" + std::string(word) + "'";
    }
    return std::nullopt;
}

// The option bits that change what a rewrite writes: each has a set of its
// own in the record of files already done.
std::uint8_t record_mode(std::uint32_t flags) {
    return static_cast<std::uint8_t>(flags & (FLAG_DECOMPRESS | FLAG_FIX_ONLY | FLAG_FORCE_REPAIR));
}

}  // namespace

void print_help(int argc, char** argv) {
    print_usage(argc, argv);
    std::printf("   --check     read every file and say whether it can be rewritten safely; write nothing\n");
    std::printf("   --stats     before \"Done!\", say how many files were rewritten and how many bytes that saved\n");
    std::printf("   --jobs=N    handle N files at a time (default: one per core)\n");
    std::printf("   --no-cache  handle every file in full, without the record of files already done\n");
    std::printf("   --help      print this text\n");
    std::printf("   --version   print the program's name, version and platform\n");
    std::printf("A folder is handled with every file in it, at any depth.\n");
}

void print_usage(int argc, char** argv) {
    const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "compressify";
    std::printf("usage: %s [-d|-f] [-r] a.package [b.package ...]\n", program);
    std::printf("   -d   decompress all files\n");
    std::printf("   -f   fix only\n");
    std::printf("   -r   force repair\n");
    std::printf("   -s   ensmallen save file\n");
}

int run(int argc, char** argv) {
    std::uint32_t flags = 0;
    LongOptions long_options;
    int arg = 1;
    // Option words run up to the first argument that does not begin with '-';
    // everything from there on is a file name, even when it begins with '-'.
    for (; arg < argc && argv[arg][0] == '-'; ++arg) {
        const std::string_view word = argv[arg];
        if (word.size() > 2 && word.starts_with("--")) {
            if (const std::optional<std::string> problem = parse_long_option(word, long_options)) {
                std::printf("%s\n", problem->c_str());
                print_usage(argc, argv);
                return 2;
            }
            continue;
        }
        for (const char* c = argv[arg] + 1; *c != '\0'; ++c) {
            const std::uint32_t bit = option_bit(*c);
            if (bit == 0) {
                std::printf("Unrecognized option '%c'\n", *c);
            }
            flags |= bit;
        }
    }
    if (long_options.help) {
        print_help(argc, argv);
        return 0;
    }
    if (long_options.version) {
        std::printf("compressify %s (%s)\n", COMPRESSIFY_VERSION, COMPRESSIFY_PLATFORM_NAME);
        return 0;
    }
    if (arg >= argc || ((flags & FLAG_DECOMPRESS) && (flags & FLAG_FIX_ONLY))) {
        print_usage(argc, argv);
        return 0;
    }

    const std::vector<Target> targets = find_targets(std::span<char* const>(argv + arg, argv + argc));
    RunSettings settings;
    settings.jobs = long_options.jobs != 0 ? long_options.jobs : std::max(1u, std::thread::hardware_concurrency());
    settings.stats = long_options.stats && !long_options.check;
    settings.progress = stderr_is_terminal();
    // --check judges every file in full and has nothing to note.
    std::optional<RecordStore> record;
    RecordProblem record_problem = RecordProblem::none;
    if (!long_options.check && !long_options.no_cache) {
        if (const std::optional<std::string> folder = cache_folder()) {
            record.emplace(*folder, DoneRecord::SetKey{record_mode(flags), COMPRESSIFY_VERSION});
            record_problem = record->problem();
            settings.record = &*record;
        } else {
            record_problem = RecordProblem::no_folder;
        }
    }
    if (long_options.check) {
        settings.prepare = [](const Target& t) { return check_file(t.path.c_str(), t.walked); };
    } else {
        settings.prepare = [flags, &record](const Target& t) {
            return prepare_file(t.path.c_str(), flags, t.walked, record ? &*record : nullptr);
        };
    }
    const int status = run_files(targets, settings);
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
