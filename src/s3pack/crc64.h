// The 64-bit checksum that a Sims3Pack manifest stores for each packaged file.
#pragma once

#include <cstdint>
#include <span>

namespace s3pack {

// CRC-64, polynomial 0x42F0E1EBA9EA3693, most significant bit first, initial
// value 0xFFFFFFFFFFFF0000, no final XOR.
std::uint64_t sims3pack_crc64(std::span<const std::uint8_t> buf);

// The same checksum over bytes handed in pieces: after update() with every
// piece in order, value() is sims3pack_crc64 of all of them together.
class Crc64 {
   public:
    void update(std::span<const std::uint8_t> bytes);
    std::uint64_t value() const { return value_; }

   private:
    std::uint64_t value_ = 0xFFFFFFFFFFFF0000ull;
};

}  // namespace s3pack
