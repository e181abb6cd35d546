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
#include "driver/console.h"
#include "driver/progress_display.h"
#include "driver/run_files.h"
#include "driver/screen.h"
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
    bool dry_run = false;
    unsigned jobs = 0;  // 0: one per core
};

// The number of --jobs, written as "--jobs=N" or "--jobs N"; says what is
// wrong with it, if anything.
std::optional<std::string> parse_jobs(std::string_view word, std::string_view value, LongOptions& options) {
    unsigned jobs = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), jobs);
    if (error != std::errc() || end != value.data() + value.size() || jobs == 0 || jobs > MAX_JOBS) {
        return "Bad value in '" + std::string(word) + "': a whole number from 1 to " + std::to_string(MAX_JOBS) +
               " is needed";
    }
    options.jobs = jobs;
    return std::nullopt;
}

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
    } else if (word == "--dry-run") {
        options.dry_run = true;
    } else if (word.starts_with("--jobs=")) {
        return parse_jobs(word, word.substr(7), options);
    } else {
        return "Unknown option '" + std::string(word) + "'";
    }
    return std::nullopt;
}

}  // namespace

void print_help() {
    write_standard_output(
        "usage: compressify [-d|-f] [-r] [-s] [--check] [--dry-run] [--stats] [--jobs N] [--help] [--version] "
        "FILE|FOLDER ...\n"
        "Compresses packages and Sims3Packs in place, or expands or repairs them; in a folder, every one at any "
        "depth.\n"
        "   -d            decompress every resource\n"
        "   -f            fix only: rewrite without changing compression; rebuild a \"DBPP\" header in place\n"
        "   -r            force repair: rebuild from the index a header that does not lead to it\n"
        "   -s            accepted; changes nothing\n"
        "   --check       read every file and say whether it can be rewritten safely; write nothing\n"
        "   --dry-run     do everything but replace the files, and print what the run would print\n"
        "   --stats       before \"Done!\", say how many files were rewritten and how many bytes that saved\n"
        "   --jobs N      handle N files at a time (also --jobs=N; default: one per core)\n"
        "   --help        print this text\n"
        "   --version     print the program's name, version and platform\n"
        "Options go before the file names. Exit status: 0 when every file was handled, 1 when a file was left\n"
        "unchanged by a failure (named on standard error) or --check found one not OK, 2 for a bad option.\n");
}

void print_usage(int argc, char** argv) {
    const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "compressify";
    std::string text = "usage: ";
    text += program;
    text +=
        " [-d|-f] [-r] a.package [b.package ...]\n"
        "   -d   decompress all files\n"
        "   -f   fix only\n"
        "   -r   force repair\n"
        "   -s   ensmallen save file\n";
    write_standard_output(text);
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
            std::optional<std::string> problem;
            if (word == "--jobs") {
                // The number is the next word.
                const bool given = arg + 1 < argc;
                problem = parse_jobs(word, given ? std::string_view(argv[arg + 1]) : std::string_view(), long_options);
                if (given) ++arg;
            } else {
                problem = parse_long_option(word, long_options);
            }
            if (problem) {
                write_standard_output(*problem + "\n");
                print_usage(argc, argv);
                return 2;
            }
            continue;
        }
        for (const char* c = argv[arg] + 1; *c != '\0'; ++c) {
            const std::uint32_t bit = option_bit(*c);
            if (bit == 0) {
                write_standard_output(std::string("Unrecognized option '") + *c + "'\n");
            }
            flags |= bit;
        }
    }
    if (long_options.help) {
        print_help();
        return 0;
    }
    if (long_options.version) {
        write_standard_output(std::string("compressify ") + COMPRESSIFY_VERSION + " (" + COMPRESSIFY_PLATFORM_NAME +
                              ")\n");
        return 0;
    }
    if (arg >= argc || ((flags & FLAG_DECOMPRESS) && (flags & FLAG_FIX_ONLY))) {
        print_usage(argc, argv);
        // Started from Explorer without files, the window shows the usage
        // until Enter is pressed: say how it is meant to be used there.
        if (argc <= 1 && console_is_own()) {
            write_standard_error("Drop package files or folders on compressify.exe to compress them.\n");
        }
        return 0;
    }
    if (long_options.dry_run) flags |= FLAG_DRY_RUN;

    // Under "| tee" standard output reaches the terminal too, but through a
    // program that prints it when it pleases: the display would run into it.
    const bool progress = stderr_is_terminal() && !stdout_is_pipe();
    std::vector<Target> targets;
    {
        ConsoleScreen screen;
        WalkDisplay walk(screen, progress);
        targets = find_targets(std::span<char* const>(argv + arg, argv + argc),
                               [&walk](std::size_t found) { walk.found(found); });
    }
    RunSettings settings;
    settings.jobs = long_options.jobs != 0 ? long_options.jobs : std::max(1u, std::thread::hardware_concurrency());
    settings.stats = long_options.stats && !long_options.check;
    settings.progress = progress;
    if (long_options.check) {
        settings.prepare = [](const Target& t, const WorkProgress&) { return check_file(t.path.c_str(), t.walked); };
    } else {
        settings.prepare = [flags](const Target& t, const WorkProgress& progress) {
            return prepare_file(t.path.c_str(), flags, t.walked, progress);
        };
    }
    return run_files(targets, settings);
}

}  // namespace driver
