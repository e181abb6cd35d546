// The package and Sims3Pack pipelines: load from memory, run one pass, replace the file.
//
// Memory: the file's bytes are freed as soon as the object holds what it
// needs, and the object is freed once its output is built, so a file costs
// about twice its size at the peak (object plus output).
#include "driver/pipelines.h"

#include <cstdio>
#include <memory>
#include <utility>

#include "dbpf/package.h"
#include "driver/compressify.h"
#include "driver/replace_file.h"
#include "s3pack/s3pack.h"

namespace driver {

namespace {

void release(std::vector<std::uint8_t>& buffer) { std::vector<std::uint8_t>().swap(buffer); }

// Replaces the file and prints the path, or says that it could not.
void finish(const char* path, std::span<const std::uint8_t> output) {
    if (replace_file(path, output)) {
        std::printf("%s\n", path);
    } else {
        std::printf("ERROR: Couldn't write %s!\n", path);
    }
}

}  // namespace

void package_pipeline(const char* path, std::vector<std::uint8_t> contents, std::uint32_t flags) {
    auto package = std::make_unique<dbpf::DBPF>(contents, 0, 0, (flags & FLAG_FORCE_REPAIR) != 0);
    release(contents);

    if (flags & FLAG_DECOMPRESS) {
        package->decompress();
    } else if (!(flags & FLAG_FIX_ONLY)) {
        package->compress();
    }

    if (!can_open_for_writing(path)) {
        std::printf("Couldn't open %s for writing!", path);
        return;
    }
    std::vector<std::uint8_t> output;
    output.reserve(package->filesize());
    package->write(output);
    package.reset();
    finish(path, output);
}

void s3pack_pipeline(const char* path, std::vector<std::uint8_t> contents, std::uint32_t flags) {
    auto pack = std::make_unique<s3pack::S3PACK>(contents, 0);
    release(contents);

    if (flags & FLAG_DECOMPRESS) {
        pack->decompress();
    } else if (!(flags & FLAG_FIX_ONLY)) {
        pack->recompress();
    }

    if (!can_open_for_writing(path)) {
        std::printf("ERROR: Couldn't reopen %s as writeable!\n", path);
        return;
    }
    // Without a single packaged-file block there is nothing to recompute, and
    // a rewrite would only add a second closing tag: the file stays as it is.
    if (pack->items.empty()) {
        std::printf("%s\n", path);
        return;
    }
    std::vector<std::uint8_t> output;
    try {
        // Each packaged file is freed once it is in the output, so the peak
        // stays near the larger of input and output rather than their sum.
        pack->write_and_release(output);
    } catch (const s3pack::Refused& refused) {
        std::printf("%s", refused.what());
        return;
    }
    pack.reset();
    finish(path, output);
}

}  // namespace driver
