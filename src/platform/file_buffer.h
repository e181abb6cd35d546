// A file's whole content in memory of its own, read once and never changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/platform.h"

namespace platform {

class FileBuffer {
   public:
    // Reads the first min(length, limit) bytes of a file of length bytes.
    // Null on a read error and when the file has become shorter since it was
    // measured. Throws std::bad_alloc when they do not fit in memory.
    static std::shared_ptr<const FileBuffer> read(const FileHandle& file, std::int64_t length, std::int64_t limit);

    // Holds size bytes; only read() makes one.
    struct key {};
    FileBuffer(key, std::size_t size);
    FileBuffer(const FileBuffer&) = delete;
    FileBuffer& operator=(const FileBuffer&) = delete;
    ~FileBuffer();

    std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
    // The length of the whole file, of which bytes() may be only the start.
    std::uint64_t file_length() const { return file_length_; }

   private:
    std::uint8_t* data_ = nullptr;
    std::size_t capacity_ = 0;
    // Holds a small file's memory; a large file's is mapped for it alone.
    std::unique_ptr<std::uint8_t[]> heap_;
    std::size_t size_ = 0;
    std::uint64_t file_length_ = 0;
};

}  // namespace platform
