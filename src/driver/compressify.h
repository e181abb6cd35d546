// The command-line tool: option flags, the usage text and the per-file pipeline.
#pragma once

#include <cstdint>

namespace driver {

// Option flags, one bit per option letter.
inline constexpr std::uint32_t FLAG_DECOMPRESS = 0x01;    // -d: decompress every resource
inline constexpr std::uint32_t FLAG_FIX_ONLY = 0x02;      // -f: rewrite without changing compression
inline constexpr std::uint32_t FLAG_FORCE_REPAIR = 0x04;  // -r: rebuild an unusable package header
inline constexpr std::uint32_t FLAG_SAVE_FILE = 0x10;     // -s: accepted, changes nothing

// Prints the five-line usage text; argv[0] names the program.
void print_usage(int argc, char** argv);

// The whole command line: scans the options, then handles every file name in
// order and prints "Done!\n". Returns the exit status (0). Throws dbpf::Fatal
// on a condition that ends the run; the caller prints it and exits with 1.
int run(int argc, char** argv);

// Handles one file: tells its kind, then repairs, compresses, decompresses or
// rewrites it in place according to flags. Reports only by printing. Throws
// dbpf::Fatal on a file it cannot use, before that file is touched.
void compressify(const char* path, std::uint32_t flags);

}  // namespace driver
