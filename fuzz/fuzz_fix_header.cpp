// Fuzz target: header repair over arbitrary bytes, whole stream and embedded ranges.
#include <cstdint>
#include <span>

#include "dbpf/header_repair.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::span<const std::uint8_t> stream(data + 2, size - 2);
    const bool force = data[0] & 1;
    // The package's range may start inside the stream and end before or past its end.
    const std::int64_t start = data[0] >> 1;
    const std::int64_t end = static_cast<std::int64_t>(stream.size()) + static_cast<std::int8_t>(data[1]);
    dbpf::PackageHeader header;
    header.raw.fill(0xEE);
    const dbpf::HeaderRepair repair = dbpf::repair_header(stream, header, start, end, force);
    if (repair.rebuilt) {
        // A finding says why a repair failed: a rebuilt header has none.
        if (repair.finding) __builtin_trap();
        if (!header.magic_is("DBPF") || header.major_version() != 2) __builtin_trap();
        if (header.index_offset() + static_cast<std::int64_t>(header.index_size()) != end - start) __builtin_trap();
    } else {
        for (std::uint8_t b : header.raw)
            if (b != 0xEE) __builtin_trap();
    }
    dbpf::PackageHeader whole;
    (void)dbpf::repair_header(stream, whole, force);
    return 0;
}
