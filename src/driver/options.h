// The command line's options: what the option words ask for, the usage text and the help.
#pragma once

#include <span>
#include <string>

namespace driver {

// What the run does to each file.
enum class Mode {
    recompress,  // (no letter) compress every resource where that makes it smaller
    decompress,  // -d
    fix_only,    // -f: rewrite without changing compression
    check,       // --check: say whether the file could be rewritten; write nothing
};

struct Options {
    Mode mode = Mode::recompress;
    bool force_repair = false;  // -r: rebuild an unusable package header
    bool stats = false;         // --stats (never with --check)
    unsigned jobs = 0;          // --jobs=N or --jobs N; 0: one per core
    bool dry_run = false;       // --dry-run: everything but the replacement
    bool no_cache = false;      // --no-cache: neither read nor update the record of files already done
};

// What the command line asks the tool to do.
struct CommandLine {
    enum class Action {
        run,         // handle files
        usage,       // print the usage text (no file named, or -d with -f)
        help,        // --help
        version,     // --version
        bad_option,  // a long option that is unknown or has a bad value
    };
    Action action = Action::run;
    Options options;
    // Option letters that mean nothing, in the order given; each is said
    // before anything else is printed.
    std::string unrecognized_letters;
    // The word of a bad option (Action::bad_option), and why it is bad.
    std::string bad_word;
    bool bad_value = false;
    // The files and folders named (Action::run).
    std::span<char* const> files;
};

// Reads the option words, which run up to the first argument that does not
// begin with '-': everything from there on is a file name, even when it
// begins with '-'. The scan stops at the first bad long option.
CommandLine parse_command_line(int argc, char** argv);

// Prints the five-line usage text; argv[0] names the program.
void print_usage(int argc, char** argv);
// Prints the synopsis of every option and what each does (--help).
void print_help();

// The largest value of --jobs.
inline constexpr unsigned MAX_JOBS = 256;

}  // namespace driver
