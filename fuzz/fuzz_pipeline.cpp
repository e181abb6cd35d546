// Fuzz target: the whole per-file pipeline on a file in a temporary folder.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "driver/file_work.h"

namespace {

const std::string& folder() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/compressify-fuzz-XXXXXX";
        const char* made = mkdtemp(tmpl);
        if (!made) std::abort();
        return std::string(made);
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    using driver::Mode;
    // The five ways of rewriting: the three modes, and the two that can rebuild a header by force.
    static const Mode modes[] = {Mode::recompress, Mode::decompress, Mode::fix_only, Mode::recompress, Mode::fix_only};
    driver::Options options;
    options.mode = modes[data[0] % 5];
    options.force_repair = data[0] % 5 >= 3;
    const std::string path = folder() + "/input.package";
    // Registered once the folder's name exists, so it runs before that name is destroyed.
    static const bool remove_folder_at_exit = std::atexit([] { (void)rmdir(folder().c_str()); }) == 0;
    (void)remove_folder_at_exit;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (size > 1 && std::fwrite(data + 1, 1, size - 1, f) != size - 1) std::abort();
    std::fclose(f);
    dbpf::PassWorkers workers(common::WorkerPool::shared());
    dbpf::PassContext context(workers);
    driver::FileOutcome outcome = driver::prepare_file(path.c_str(), options, false, context);
    (void)driver::finish_file(outcome);
    unlink(path.c_str());
    return 0;
}
