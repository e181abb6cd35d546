// The command line's options: the scan of the option words, the usage text and the help.
#include "driver/options.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/console.h"

namespace driver {

namespace {

// The option letters as they are read, one bit each; only the scan knows them.
constexpr std::uint32_t LETTER_DECOMPRESS = 0x01;    // -d
constexpr std::uint32_t LETTER_FIX_ONLY = 0x02;      // -f
constexpr std::uint32_t LETTER_FORCE_REPAIR = 0x04;  // -r
// -s still needs a bit that is not 0: the scan takes a 0 from letter_bit as a letter that means
// nothing and would add 's' to unrecognized_letters.
constexpr std::uint32_t LETTER_SAVE_FILE = 0x10;     // -s: accepted, changes nothing

std::uint32_t letter_bit(char letter) {
    switch (letter) {
        case 'd':
            return LETTER_DECOMPRESS;
        case 'f':
            return LETTER_FIX_ONLY;
        case 'r':
            return LETTER_FORCE_REPAIR;
        case 's':
            return LETTER_SAVE_FILE;
        default:
            return 0;
    }
}

// What the long options said, held until the scan is over, so that word order does not matter
// where one overrides another, as --check does with --stats and -d.
struct LongOptions {
    bool help = false;
    bool version = false;
    bool check = false;
    bool stats = false;
    bool no_cache = false;
    bool dry_run = false;
    unsigned jobs = 0;
};

// The number of --jobs, written as "--jobs=N" or "--jobs N"; false when it
// is bad.
bool parse_jobs(std::string_view value, LongOptions& options) {
    unsigned jobs = 0;
    // from_chars skips no blanks and takes no sign for an unsigned number, so " 4", "+4" and "-4"
    // fail, as do an empty value and one too large for unsigned.
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), jobs);
    // Reading stops without an error at the first character that is not a digit, so end is checked
    // too: "8x" reads as 8 with the x left over and is refused.
    if (error != std::errc() || end != value.data() + value.size() || jobs == 0 || jobs > MAX_JOBS) return false;
    options.jobs = jobs;
    return true;
}

// Takes one "--word" option; false when it is unknown or its value is bad
// (bad_value then says which).
bool parse_long_option(std::string_view word, LongOptions& options, bool& bad_value) {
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
    } else if (word == "--no-cache") {
        options.no_cache = true;
    } else if (word.starts_with("--jobs=")) {
        // The prefix is 7 characters long, so "--jobs=4" hands on "4".
        bad_value = !parse_jobs(word.substr(7), options);
        return !bad_value;
    } else {
        // bad_value is still false here, which tells an unknown word from a known one with a bad
        // number.
        return false;
    }
    return true;
}

}  // namespace

CommandLine parse_command_line(int argc, char** argv) {
    CommandLine line;
    std::uint32_t letters = 0;
    LongOptions long_options;
    int arg = 1;
    // An empty argument ends the scan as well, since its first character is '\0'. Afterwards arg
    // is the index of the first file, or argc or more when none is named.
    for (; arg < argc && argv[arg][0] == '-'; ++arg) {
        const std::string_view word = argv[arg];
        // A bare "--" is too short for this branch: it goes on to the letters, where its second
        // '-' counts as unrecognized, and the scan continues.
        if (word.size() > 2 && word.starts_with("--")) {
            // Handled here and not in parse_long_option because the number takes up a second word,
            // and arg must move past it. As the last word, "--jobs" fails before argv is read any
            // further.
            const bool jobs_apart = word == "--jobs";
            // The number of "--jobs N" is the next word.
            const bool parsed = jobs_apart ? arg + 1 < argc && parse_jobs(argv[++arg], long_options)
                                           : parse_long_option(word, long_options, line.bad_value);
            if (jobs_apart && !parsed) line.bad_value = true;
            if (!parsed) {
                line.action = CommandLine::Action::bad_option;
                // word was taken before arg moved on, so for "--jobs 0" this holds "--jobs", not
                // "0".
                line.bad_word = word;
                return line;
            }
            continue;
        }
        // Letters may share a word: "-dr" sets 0x01 | 0x04 = 0x05. A lone "-" holds none and is
        // passed over.
        for (const char* c = argv[arg] + 1; *c != '\0'; ++c) {
            const std::uint32_t bit = letter_bit(*c);
            if (bit == 0) line.unrecognized_letters += *c;
            letters |= bit;
        }
    }
    const bool decompress = (letters & LETTER_DECOMPRESS) != 0;
    const bool fix_only = (letters & LETTER_FIX_ONLY) != 0;
    // Tested before the file count, so --help and --version work with no file named; with both
    // given, help wins.
    if (long_options.help) {
        line.action = CommandLine::Action::help;
    } else if (long_options.version) {
        line.action = CommandLine::Action::version;
    } else if (arg >= argc || (decompress && fix_only)) {
        line.action = CommandLine::Action::usage;
    }
    Options& options = line.options;
    // --check overrides either letter, but -d together with -f has already made the action usage,
    // even with --check.
    options.mode = long_options.check ? Mode::check
                   : decompress       ? Mode::decompress
                   : fix_only         ? Mode::fix_only
                                      : Mode::recompress;
    options.force_repair = (letters & LETTER_FORCE_REPAIR) != 0;
    options.stats = long_options.stats && !long_options.check;
    options.jobs = long_options.jobs;
    options.no_cache = long_options.no_cache;
    options.dry_run = long_options.dry_run;
    // The span points into argv and copies nothing, so argv must outlive the result. For "-d a b",
    // arg is 2 and argc is 4, which gives two files.
    if (arg < argc) line.files = std::span<char* const>(argv + arg, argv + argc);
    return line;
}

void print_help() {
    // Adjacent literals are joined with nothing between them, so each piece must end in its own
    // space or newline.
    platform::write_standard_output(
        "usage: compressify [-d|-f] [-r] [-s] [--check] [--dry-run] [--stats] [--jobs N] [--no-cache] [--help] "
        "[--version] FILE|FOLDER ...\n"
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
        "   --no-cache    handle every file in full, without the record of files already done\n"
        "   --help        print this text\n"
        "   --version     print the program's name, version and platform\n"
        "Options go before the file names. Exit status: 0 when every file was handled, 1 when a file was left\n"
        "unchanged by a failure (named on standard error) or --check found one not OK, 2 for a bad option.\n");
}

void print_usage(int argc, char** argv) {
    // A program can be started with argc 0, and a null pointer must not be appended to the string.
    const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "compressify";
    std::string text = "usage: ";
    text += program;
    text +=
        " [-d|-f] [-r] a.package [b.package ...]\n"
        "   -d   decompress all files\n"
        "   -f   fix only\n"
        "   -r   force repair\n"
        "   -s   ensmallen save file\n";
    platform::write_standard_output(text);
}

}  // namespace driver
