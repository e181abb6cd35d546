// The command-line tool: option flags, the usage text and the per-file pipeline.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "driver/file_outcome.h"
#include "driver/record_store.h"

namespace driver {

// Option flags, one bit per option letter.
inline constexpr std::uint32_t FLAG_DECOMPRESS = 0x01;    // -d: decompress every resource
inline constexpr std::uint32_t FLAG_FIX_ONLY = 0x02;      // -f: rewrite without changing compression
inline constexpr std::uint32_t FLAG_FORCE_REPAIR = 0x04;  // -r: rebuild an unusable package header
inline constexpr std::uint32_t FLAG_SAVE_FILE = 0x10;     // -s: accepted, changes nothing

// Prints the five-line usage text; argv[0] names the program.
void print_usage(int argc, char** argv);
// Prints the usage text and the long options (--help).
void print_help(int argc, char** argv);

// The whole command line: scans the options, then handles every file named or
// found in a folder named, side by side but reported and replaced in order,
// and prints "Done!\n". Returns the exit status: 0; 1 when the run ended at
// a named file it could not use (after its message; no "Done!") or when a
// found file or folder could not be used or a check found a file broken; 2
// for a long option it does not know.
int run(int argc, char** argv);

// Handles one file up to the change on disk: tells its kind, then repairs,
// compresses, decompresses or rewrites it according to flags, with the new
// content written beside the file and synced. Prints nothing: what it has to
// say, a condition that ends the run, and the rename still to be made are in
// the outcome. A file found in a folder (walked) that is too short for a
// package and does not begin like one is passed over without a message.
// With a record of files already done, a file it knows the mode leaves as
// it is is left as it is (the outcome says so, with its name to print as a
// rewrite would), and what the file holds once handled is in the outcome's
// note.
FileOutcome prepare_file(const char* path, std::uint32_t flags, bool walked, const RecordStore* record = nullptr);

// Makes the change prepare_file() left to do; returns what is to be printed
// after the outcome's text (the file's name, or why it could not be written).
std::string finish_file(FileOutcome& outcome);

// A named file that ends the run; message() is the message that says why,
// line end included, still to be printed.
class FatalFile : public std::runtime_error {
   public:
    explicit FatalFile(const std::string& message) : std::runtime_error(message) {}
    const char* message() const noexcept { return what(); }
};

// Both steps for one named file, printing as it goes. Throws FatalFile on a
// file it cannot use, before that file is touched.
void compressify(const char* path, std::uint32_t flags);

}  // namespace driver
