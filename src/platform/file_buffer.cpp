// FileBuffer: a file read whole into memory.
//
// A large file is read into memory mapped for it alone, which the kernel may
// back with huge pages, and is asked to: reading a file of a GiB into
// ordinary pages takes a quarter of a million page faults, each zeroing its
// page first, and costs more than the copy itself. A small file is read into
// the heap instead, whose pages are already there: a mapping of its own would
// cost a fault per page and, when it goes, a flush of every core's address
// cache, more than reading the file. The bytes are the same either way.
#include "platform/file_buffer.h"

#include <algorithm>
#include <limits>
#include <new>

#include "platform/file_io.h"

namespace platform {

namespace {

// Below this size a file is read into the heap.
constexpr std::size_t MAP_FROM = std::size_t{1} << 20;

}  // namespace

FileBuffer::FileBuffer(key, std::size_t size) {
    if (size == 0) return;
    capacity_ = size;
    if (size < MAP_FROM) {
        heap_ = std::make_unique_for_overwrite<std::uint8_t[]>(size);
        data_ = heap_.get();
        return;
    }
    data_ = map_memory(size);
    if (data_ == nullptr) throw std::bad_alloc();
}

FileBuffer::~FileBuffer() {
    if (data_ != nullptr && !heap_) unmap_memory(data_, capacity_);
}

std::shared_ptr<const FileBuffer> FileBuffer::read(const FileHandle& file, std::int64_t length, std::int64_t limit) {
    if (length < 0) return nullptr;
    const std::int64_t wanted = std::min(length, limit);
    // Where size_t is narrower than 64 bits, a file may be longer than any buffer.
    if (static_cast<std::uint64_t>(wanted) > std::numeric_limits<std::ptrdiff_t>::max()) throw std::bad_alloc();
    auto buffer = std::make_shared<FileBuffer>(key{}, static_cast<std::size_t>(wanted));
    buffer->file_length_ = static_cast<std::uint64_t>(length);
    const auto got = read_at(file, 0, std::span<std::uint8_t>(buffer->data_, buffer->capacity_));
    // A file that became shorter while it was read (another program
    // truncating it) fails the read: what was read is not the file.
    if (!got || *got != buffer->capacity_) return nullptr;
    buffer->size_ = *got;
    return buffer;
}

}  // namespace platform
