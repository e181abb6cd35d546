// FileSink: pieces of up to DIRECT_WRITE bytes are gathered into writes of
// about GATHER bytes; larger ones go to the file straight from the caller's
// memory, after what is gathered.
//
// Every WRITEBACK_STEP bytes written, the kernel is asked to start writing
// them to the disk. The caller syncs the whole file at the end anyway; left
// to itself the kernel would hold all of it in memory until then (a GiB is
// far below its own threshold), and the sync would wait for the disk to
// write everything at once instead of what is left. The request changes
// nothing but when the disk does its work, and it is only advice: the final
// sync reports any error.
#include "platform/file_sink.h"

#include <algorithm>

#include "platform/file_io.h"

namespace platform {

namespace {

constexpr std::size_t GATHER = std::size_t{1} << 20;
constexpr std::size_t DIRECT_WRITE = std::size_t{64} << 10;
constexpr std::size_t WRITEBACK_STEP = std::size_t{32} << 20;

}  // namespace

FileSink::FileSink(const FileHandle& file, common::ContentHasher* hasher)
    : file_(file), hasher_(hasher), base_(file_position(file)) {}

void FileSink::put(std::span<const std::uint8_t> bytes) {
    if (!ok_) return;
    if (bytes.size() > DIRECT_WRITE) {
        flush();
        while (ok_ && !bytes.empty()) {
            const std::size_t step = std::min(bytes.size(), WRITEBACK_STEP);
            write(bytes.first(step));
            bytes = bytes.subspan(step);
        }
        return;
    }
    if (pending_.size() + bytes.size() > GATHER) flush();
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
}

void FileSink::flush() {
    if (!pending_.empty()) write(pending_);
    pending_.clear();
}

void FileSink::write(std::span<const std::uint8_t> bytes) {
    if (!ok_) return;
    if (hasher_ != nullptr) hasher_->update(bytes);
    ok_ = write_all(file_, bytes);
    written_ += bytes.size();
    if (ok_ && base_ >= 0 && written_ - started_ >= WRITEBACK_STEP) {
        start_writeback(file_, base_ + static_cast<std::int64_t>(started_),
                        static_cast<std::int64_t>(written_ - started_));
        started_ = written_;
    }
}

bool FileSink::finish() {
    flush();
    return ok_;
}

}  // namespace platform
