// file_buffer: a file read whole into an anonymous mapping.
//
// A large file is read into memory the kernel may back with huge pages, which
// it is asked for: reading a file of a GiB into ordinary pages takes a
// quarter of a million page faults, each zeroing its page first, and costs
// more than the copy itself. The bytes are the same either way.
#include "driver/file_buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <limits>
#include <new>

#include "driver/file_io.h"

namespace driver {

namespace {

// From this size on, huge pages are worth asking for.
constexpr std::size_t HUGE_PAGE_SIZE = std::size_t{2} << 20;

}  // namespace

file_buffer::file_buffer(key, std::size_t size) {
    if (size == 0) return;
    void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) throw std::bad_alloc();
    // Only advice: without huge pages the mapping works all the same.
    if (size >= HUGE_PAGE_SIZE) (void)::madvise(map, size, MADV_HUGEPAGE);
    data_ = static_cast<std::uint8_t*>(map);
    mapped_ = size;
}

file_buffer::~file_buffer() {
    if (mapped_ != 0) ::munmap(data_, mapped_);
}

std::shared_ptr<const file_buffer> file_buffer::read(int fd, off_t length, off_t limit) {
    if (length < 0) return nullptr;
    const off_t wanted = std::min(length, limit);
    // Where size_t is narrower than off_t, a file may be longer than any buffer.
    if (static_cast<std::uint64_t>(wanted) > std::numeric_limits<std::ptrdiff_t>::max()) throw std::bad_alloc();
    auto buffer = std::make_shared<file_buffer>(key{}, static_cast<std::size_t>(wanted));
    buffer->file_length_ = static_cast<std::uint64_t>(length);
    const auto got = read_at(fd, 0, std::span<std::uint8_t>(buffer->data_, buffer->mapped_));
    // A file that became shorter while it was read (another program
    // truncating it) fails the read: what was read is not the file.
    if (!got || *got != buffer->mapped_) return nullptr;
    buffer->size_ = *got;
    return buffer;
}

}  // namespace driver
