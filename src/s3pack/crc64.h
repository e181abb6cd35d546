// The 64-bit checksum that a Sims3Pack manifest stores for each packaged file.
#pragma once

#include <cstdint>
#include <span>

namespace s3pack {

// CRC-64, polynomial 0x42F0E1EBA9EA3693, most significant bit first, initial
// value 0xFFFFFFFFFFFF0000, no final XOR.
std::uint64_t S3PackCRC64(std::span<const std::uint8_t> buf);

}  // namespace s3pack
