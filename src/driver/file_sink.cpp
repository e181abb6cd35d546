// file_sink: pieces of up to DIRECT_WRITE bytes are gathered into writes of
// about GATHER bytes; larger ones go to the file straight from the caller's
// memory, after what is gathered.
#include "driver/file_sink.h"

#include "driver/file_io.h"

namespace driver {

namespace {

constexpr std::size_t GATHER = std::size_t{1} << 20;
constexpr std::size_t DIRECT_WRITE = std::size_t{64} << 10;

}  // namespace

file_sink::file_sink(int fd) : fd_(fd) { pending_.reserve(GATHER); }

void file_sink::put(std::span<const std::uint8_t> bytes) {
    if (!ok_) return;
    if (bytes.size() > DIRECT_WRITE) {
        flush();
        ok_ = ok_ && write_all(fd_, bytes);
        return;
    }
    if (pending_.size() + bytes.size() > GATHER) flush();
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
}

void file_sink::flush() {
    if (ok_ && !pending_.empty()) ok_ = write_all(fd_, pending_);
    pending_.clear();
}

bool file_sink::finish() {
    flush();
    return ok_;
}

}  // namespace driver
