// A file's whole content in memory of its own, read once and never changed.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace driver {

class file_buffer {
   public:
    // Reads the first length bytes of the file (fewer if it has since become
    // shorter). Null on a read error. Throws std::bad_alloc when the file does
    // not fit in memory.
    static std::shared_ptr<const file_buffer> read(int fd, off_t length);

    // Maps size bytes; only read() makes one.
    struct key {};
    file_buffer(key, std::size_t size);
    file_buffer(const file_buffer&) = delete;
    file_buffer& operator=(const file_buffer&) = delete;
    ~file_buffer();

    std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

   private:
    std::uint8_t* data_ = nullptr;
    std::size_t mapped_ = 0;
    std::size_t size_ = 0;
};

}  // namespace driver
