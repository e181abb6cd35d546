// FileBuffer: a file read whole into memory mapped for it alone.
//
// A large file is read into memory the kernel may back with huge pages, which
// it is asked for: reading a file of a GiB into ordinary pages takes a
// quarter of a million page faults, each zeroing its page first, and costs
// more than the copy itself. The bytes are the same either way.
#include "platform/file_buffer.h"

#include <algorithm>
#include <limits>
#include <new>

#include "platform/file_io.h"

namespace platform {

FileBuffer::FileBuffer(key, std::size_t size) {
    if (size == 0) return;
    data_ = map_memory(size);
    if (data_ == nullptr) throw std::bad_alloc();
    mapped_ = size;
}

FileBuffer::~FileBuffer() {
    if (mapped_ != 0) unmap_memory(data_, mapped_);
}

std::shared_ptr<const FileBuffer> FileBuffer::read(const FileHandle& file, std::int64_t length, std::int64_t limit) {
    if (length < 0) return nullptr;
    const std::int64_t wanted = std::min(length, limit);
    // Where size_t is narrower than 64 bits, a file may be longer than any buffer.
    if (static_cast<std::uint64_t>(wanted) > std::numeric_limits<std::ptrdiff_t>::max()) throw std::bad_alloc();
    auto buffer = std::make_shared<FileBuffer>(key{}, static_cast<std::size_t>(wanted));
    buffer->file_length_ = static_cast<std::uint64_t>(length);
    const auto got = read_at(file, 0, std::span<std::uint8_t>(buffer->data_, buffer->mapped_));
    // A file that became shorter while it was read (another program
    // truncating it) fails the read: what was read is not the file.
    if (!got || *got != buffer->mapped_) return nullptr;
    buffer->size_ = *got;
    return buffer;
}

}  // namespace platform
