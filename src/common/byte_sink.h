// Where a writer's bytes go: a growing buffer in memory, a file the driver streams to, or a count and checksum.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "common/bytes.h"

namespace common {

class ByteSink {
   public:
    ByteSink() = default;
    ByteSink(const ByteSink&) = delete;
    ByteSink& operator=(const ByteSink&) = delete;
    virtual ~ByteSink() = default;

    // Appends bytes; they need stay valid only for the call.
    virtual void put(std::span<const std::uint8_t> bytes) = 0;

    // Appends n zero bytes.
    void put_zeros(std::size_t n) {
        static constexpr std::array<std::uint8_t, 4096> zeros{};
        while (n != 0) {
            const std::size_t step = std::min(n, zeros.size());
            put(std::span<const std::uint8_t>(zeros.data(), step));
            n -= step;
        }
    }
};

// Appends to a vector.
class VectorSink final : public ByteSink {
   public:
    explicit VectorSink(std::vector<std::uint8_t>& out) : out_(out) {}
    void put(std::span<const std::uint8_t> bytes) override {
        reserve_more(out_, bytes.size());
        out_.insert(out_.end(), bytes.begin(), bytes.end());
    }

   private:
    std::vector<std::uint8_t>& out_;
};

}  // namespace common
