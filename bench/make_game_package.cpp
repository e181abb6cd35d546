// Writes a package of game-like resources (game_package.h), the same bytes on every run, for timing the whole tool.
//
//   make_game_package OUT SIZE_MIB [KIND,KIND...]
//
// SIZE_MIB is a whole number of MiB, or of KiB with a "K" suffix ("20K").
// KIND is one of dxt1, dxt5, mesh, tuning, strings, thumbnail; without a
// list the package holds all six. Without "thumbnail" nothing is read from
// this machine, so the bytes are the same on every machine and compiler
// (examples/make_mods.cmake builds the sample folder this way).
// Prints the number of resources and the package's size.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "game_package.h"

namespace {

// The kinds named in a comma-separated list, or nothing when a name is not a game kind.
std::vector<bench::ContentKind> parse_kinds(std::string_view list) {
    std::vector<bench::ContentKind> kinds;
    while (true) {
        const std::size_t comma = list.find(',');
        const std::string_view name = list.substr(0, comma);
        bool known = false;
        for (const bench::ContentKind kind : bench::game_kinds) {
            if (name == bench::kind_name(kind)) {
                kinds.push_back(kind);
                known = true;
            }
        }
        if (!known) return {};
        if (comma == std::string_view::npos) return kinds;
        list.remove_prefix(comma + 1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: make_game_package OUT SIZE_MIB [KIND,KIND...]\n");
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
    std::vector<bench::ContentKind> kinds(bench::game_kinds.begin(), bench::game_kinds.end());
    if (argc == 4) {
        kinds = parse_kinds(argv[3]);
        if (kinds.empty()) {
            std::fprintf(stderr, "make_game_package: bad kinds %s\n", argv[3]);
            return 2;
        }
    }
    const auto package = bench::make_game_package(static_cast<std::size_t>(n) << (kib ? 10 : 20), kinds);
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
