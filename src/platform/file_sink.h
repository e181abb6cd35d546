// Streams a writer's output into an open file, gathering small pieces into large writes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/byte_sink.h"
#include "common/content_hash.h"
#include "platform/platform.h"

namespace platform {

class FileSink final : public common::ByteSink {
   public:
    // With a hasher, every byte handed to the file also goes through it, in
    // order: the hash of what the file holds, without reading it back.
    explicit FileSink(const FileHandle& file, common::ContentHasher* hasher = nullptr);

    void put(std::span<const std::uint8_t> bytes) override;
    // Writes what is still gathered. False when any write failed; after a
    // failure everything else is dropped.
    bool finish();
    // Bytes handed to the file so far; after finish(), all of them.
    std::uint64_t written() const { return written_; }

   private:
    void flush();
    void write(std::span<const std::uint8_t> bytes);

    const FileHandle& file_;
    common::ContentHasher* hasher_;
    // Where the sink's first byte goes in the file; negative where the
    // file has no position (a pipe).
    std::int64_t base_;
    bool ok_ = true;
    std::uint64_t written_ = 0;
    std::uint64_t started_ = 0;
    std::vector<std::uint8_t> pending_;
};

}  // namespace platform
