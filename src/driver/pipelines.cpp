// The package and Sims3Pack pipelines: load from memory, run one pass, replace the file.
//
// Memory. A package's resources borrow their bytes from the file's buffer
// until a pass replaces them, and the new package streams straight into the
// file that replaces the old one: a package costs its size plus what the pass
// makes anew. A Sims3Pack copies what it needs from the file's buffer, which
// is then freed, and its output is built in memory before it is written: about
// twice its size at the peak.
#include "driver/pipelines.h"

#include <cstdio>
#include <memory>
#include <utility>

#include "dbpf/package.h"
#include "driver/compressify.h"
#include "driver/file_sink.h"
#include "driver/replace_file.h"
#include "s3pack/s3pack.h"

namespace driver {

namespace {

// Prints the path of a file replaced, or says that it could not be.
void report(const char* path, bool replaced) {
    if (replaced) {
        std::printf("%s\n", path);
    } else {
        std::printf("ERROR: Couldn't write %s!\n", path);
    }
}

}  // namespace

void package_pipeline(const char* path, std::shared_ptr<const file_buffer> contents, std::uint32_t flags) {
    auto package = std::make_unique<dbpf::DBPF>(contents->bytes(), 0, 0, (flags & FLAG_FORCE_REPAIR) != 0, contents);
    // Only the part of a longer file that a package can reach was read; a
    // resource that runs on past it would be rewritten with zeros for bytes
    // the file holds.
    if (contents->file_length() > contents->bytes().size()) {
        for (const auto& entry : package->entry_list) {
            if (std::uint64_t{entry->idx.offset} + entry->stored_size() > contents->bytes().size()) {
                std::printf("ERROR: Couldn't read %s!\n", path);
                return;
            }
        }
    }
    contents.reset();

    if (flags & FLAG_DECOMPRESS) {
        package->decompress();
    } else if (!(flags & FLAG_FIX_ONLY)) {
        package->compress();
    }

    if (!can_open_for_writing(path)) {
        std::printf("Couldn't open %s for writing!\n", path);
        return;
    }
    report(path, replace_file(path, [&package](int fd) {
               file_sink sink(fd);
               package->write(sink);
               return sink.finish();
           }));
}

void s3pack_pipeline(const char* path, std::shared_ptr<const file_buffer> contents, std::uint32_t flags) {
    auto pack = std::make_unique<s3pack::S3PACK>(contents->bytes(), 0);
    contents.reset();

    try {
        if (flags & FLAG_DECOMPRESS) {
            pack->decompress();
        } else if (!(flags & FLAG_FIX_ONLY)) {
            pack->recompress();
        }
    } catch (const s3pack::Refused& refused) {
        std::printf("%s", refused.what());
        return;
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
    report(path, replace_file(path, output));
}

}  // namespace driver
