// The command line: option scan, usage text, and the loop over the file names.
#include <cstdio>

#include "driver/compressify.h"

namespace driver {

namespace {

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

}  // namespace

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
    int arg = 1;
    // Option words run up to the first argument that does not begin with '-';
    // everything from there on is a file name, even when it begins with '-'.
    for (; arg < argc && argv[arg][0] == '-'; ++arg) {
        for (const char* c = argv[arg] + 1; *c != '\0'; ++c) {
            const std::uint32_t bit = option_bit(*c);
            if (bit == 0) {
                std::printf("Unrecognized option '%c'\n", *c);
            }
            flags |= bit;
        }
    }
    if (arg >= argc || ((flags & FLAG_DECOMPRESS) && (flags & FLAG_FIX_ONLY))) {
        print_usage(argc, argv);
        return 0;
    }
    for (; arg < argc; ++arg) {
        compressify(argv[arg], flags);
    }
    std::printf("Done!\n");
    return 0;
}

}  // namespace driver
