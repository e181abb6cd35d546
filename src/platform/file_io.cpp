// Whole-buffer reads and writes on open files that retry partial transfers.
#include "platform/file_io.h"

#include <algorithm>
#include <cstddef>

namespace platform {

namespace {

// One call moves at most this much, well below what a single read or write
// may be asked for on every platform.
constexpr std::size_t MAX_CHUNK = std::size_t{1} << 30;

// Hands data to put(from, want, done) chunk by chunk until all of it is
// written; fails on an error or a call that writes nothing.
template <class Put>
bool put_all(std::span<const std::uint8_t> data, const Put& put) {
    std::size_t done = 0;
    while (done < data.size()) {
        const std::size_t want = std::min(data.size() - done, MAX_CHUNK);
        const std::int64_t wrote = put(data.data() + done, want, done);
        if (wrote <= 0) return false;
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

}  // namespace

std::optional<std::size_t> read_at(const FileHandle& file, std::int64_t offset, std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        const std::size_t want = std::min(out.size() - done, MAX_CHUNK);
        const std::int64_t got = read_some_at(file, offset + static_cast<std::int64_t>(done), out.data() + done, want);
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

bool write_all(const FileHandle& file, std::span<const std::uint8_t> data) {
    return put_all(data, [&file](const std::uint8_t* from, std::size_t want, std::size_t) {
        return write_some(file, from, want);
    });
}

bool write_all_at(const FileHandle& file, std::int64_t offset, std::span<const std::uint8_t> data) {
    return put_all(data, [&file, offset](const std::uint8_t* from, std::size_t want, std::size_t done) {
        return write_some_at(file, offset + static_cast<std::int64_t>(done), from, want);
    });
}

}  // namespace platform
