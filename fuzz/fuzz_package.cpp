// Fuzz target: a package loaded, passed, written and loaded again.
#include <cstdint>
#include <new>
#include <span>
#include <vector>

#include "dbpf/dbpf.h"

namespace {

std::vector<std::uint8_t> written(dbpf::Package& package) {
    std::vector<std::uint8_t> out;
    package.write(out);
    if (out.size() != package.written_size()) __builtin_trap();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const int pass = data[0] & 3;
    const bool force = data[0] & 4;
    const std::span<const std::uint8_t> stream(data + 1, size - 1);
    std::vector<std::uint8_t> first;
    // The process's pool, as the tool uses it, with tables made for this input alone.
    dbpf::PassWorkers workers(common::WorkerPool::shared());
    dbpf::PassContext context(workers);
    try {
        dbpf::Package package(stream, 0, 0, force);
        if (pass == 1) package.compress(context);
        if (pass == 2) package.decompress(context);
        if (pass == 3) package.recompress(context);
        first = written(package);
        // Writing again gives the same bytes.
        if (written(package) != first) __builtin_trap();
    } catch (const dbpf::Fatal&) {
        return 0;
    }
    // What was written loads again. Without a pass it writes back unchanged;
    // after one, two resources may have become equal bytes and are then stored
    // once, so only the next round must be a fixed point.
    try {
        dbpf::Package again(first, 0, 0);
        const std::vector<std::uint8_t> second = written(again);
        if (pass == 0 && second != first) __builtin_trap();
        dbpf::Package third(second, 0, 0);
        if (written(third) != second) __builtin_trap();
    } catch (const dbpf::Fatal&) {
        __builtin_trap();
    }
    return 0;
}
