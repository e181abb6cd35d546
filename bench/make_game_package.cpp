// Writes a package of game-like resources (game_package.h), the same bytes on every run, for timing the whole tool.
//
//   make_game_package OUT SIZE_MIB
//
// SIZE_MIB is a whole number of MiB, or of KiB with a "K" suffix ("20K").
// Prints the number of resources and the package's size.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "game_package.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: make_game_package OUT SIZE_MIB\n");
        return 2;
    }
    const std::string size_text = argv[2];
    char* end = nullptr;
    const unsigned long n = std::strtoul(size_text.c_str(), &end, 10);
    const bool kib = std::strcmp(end, "K") == 0;
    if (end == size_text.c_str() || (*end != '\0' && !kib) || n == 0 || n > 4000) {
        std::fprintf(stderr, "make_game_package: bad size %s\n", argv[2]);
        return 2;
    }
    const auto package = bench::make_game_package(static_cast<std::size_t>(n) << (kib ? 10 : 20));
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(package.bytes.data()), static_cast<std::streamsize>(package.bytes.size()));
    out.close();
    if (!out) {
        std::fprintf(stderr, "make_game_package: cannot write %s\n", argv[1]);
        return 1;
    }
    std::printf("%s: %zu resources, %zu bytes\n", argv[1], package.resources, package.bytes.size());
    return 0;
}
