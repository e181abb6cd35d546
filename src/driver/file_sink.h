// Streams a writer's output into an open file, gathering small pieces into large writes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "dbpf/byte_sink.h"

namespace driver {

class file_sink final : public dbpf::ByteSink {
   public:
    explicit file_sink(int fd);

    void put(std::span<const std::uint8_t> bytes) override;
    // Writes what is still gathered. False when any write failed; after a
    // failure everything else is dropped.
    bool finish();

   private:
    void flush();

    int fd_;
    bool ok_ = true;
    std::vector<std::uint8_t> pending_;
};

}  // namespace driver
