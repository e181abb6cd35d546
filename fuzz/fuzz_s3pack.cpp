// Fuzz target: a Sims3Pack checked, loaded, passed and written twice alike; what was written describes its
// data and loads again.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/byte_sink.h"
#include "dbpf/errors.h"
#include "dbpf/pass_context.h"
#include "s3pack/check.h"
#include "s3pack/s3pack.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const int pass = data[0] % 3;
    const std::span<const std::uint8_t> stream(data + 1, size - 1);
    (void)s3pack::check_blocks(stream);
    std::vector<std::uint8_t> first;
    // The process's pool, as the tool uses it, with tables made for this input alone.
    dbpf::PassWorkers workers(common::WorkerPool::shared());
    dbpf::PassContext context(workers);
    try {
        s3pack::Sims3Pack container(stream);
        if (pass == 1) container.decompress(context);
        if (pass == 2) container.recompress(context);
        if (container.items.empty()) return 0;
        container.write(first);
        std::vector<std::uint8_t> second;
        container.write(second);
        if (second != first) __builtin_trap();
        // The tool never writes a manifest that does not describe its data.
        if (s3pack::check_blocks(first)) __builtin_trap();
        // Borrowing the packaged files' bytes from the loaded buffer, and
        // streaming them as laid out, changes nothing.
        const auto buffer = std::make_shared<const std::vector<std::uint8_t>>(stream.begin(), stream.end());
        s3pack::Sims3Pack borrowing(*buffer, 0, buffer);
        if (pass == 1) borrowing.decompress(context);
        if (pass == 2) borrowing.recompress(context);
        const s3pack::Sims3Pack::Layout layout = borrowing.lay_out();
        std::vector<std::uint8_t> streamed;
        common::VectorSink sink(streamed);
        borrowing.write(sink, layout);
        if (streamed != first) __builtin_trap();
    } catch (const dbpf::Fatal&) {
        return 0;
    } catch (const s3pack::Fatal&) {
        return 0;
    } catch (const s3pack::Refused&) {
        return 0;
    }
    try {
        // A block without Offset or Length is read back from another place,
        // so only loading is checked here, not equality.
        s3pack::Sims3Pack again(first);
        std::vector<std::uint8_t> out;
        again.write(out);
    } catch (const dbpf::Fatal&) {
        __builtin_trap();
    } catch (const s3pack::Fatal&) {
        __builtin_trap();
    }
    return 0;
}
