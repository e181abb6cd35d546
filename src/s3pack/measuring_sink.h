// A sink that keeps nothing: it counts the bytes handed to it and checksums them.
#pragma once

#include <cstdint>
#include <span>

#include "common/byte_sink.h"
#include "s3pack/crc64.h"

namespace s3pack {

class MeasuringSink final : public common::ByteSink {
   public:
    // Without with_checksum, only counts.
    explicit MeasuringSink(bool with_checksum = true) : with_checksum_(with_checksum) {}

    void put(std::span<const std::uint8_t> bytes) override {
        count_ += bytes.size();
        if (with_checksum_) crc_.update(bytes);
    }

    std::uint64_t count() const { return count_; }
    // sims3pack_crc64 of everything put (of nothing without with_checksum).
    std::uint64_t checksum() const { return crc_.value(); }

   private:
    bool with_checksum_;
    std::uint64_t count_ = 0;
    Crc64 crc_;
};

}  // namespace s3pack
