// Small packages and Sims3Packs built byte by byte for the tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "builders.h"

namespace fixtures {

using bytes = std::vector<std::uint8_t>;

struct Resource {
    std::uint32_t type = 0x0166038C;
    std::uint32_t group = 0;
    std::uint64_t instance = 1;
    bytes data;               // the resource's content
    bool compressed = false;  // stored as a compressed stream of data
};

// A package laid out exactly as the tool writes one: the 96-byte header
// (magic, version 2.0, entry count, index size, index version 3, index
// offset, zeros elsewhere), the stored bytes back to back from 96, then the
// index in its most compact layout.
bytes package(const std::vector<Resource>& resources);

// A package whose single resource claims to be compressed but holds bytes
// that do not decode.
bytes corrupt_package();

// Bytes that a compressor turns into something much shorter, and bytes that
// it cannot shorten.
bytes compressible(std::size_t n, std::uint8_t seed);
bytes incompressible(std::size_t n, std::uint32_t seed);

struct Packaged {
    std::string name;
    bytes data;
};

// A Sims3Pack holding the files end to end, each block with Length before
// Offset and its elements on indented lines. canonical: the manifest exactly
// as the tool writes one (blocks back to back, the right checksums, the
// closing text and 8 zero bytes). Otherwise: blocks on lines of their own, a
// Crc of 0, and no zero bytes after the closing text.
bytes s3pack(const std::vector<Packaged>& files, bool canonical);

// A Sims3Pack whose manifest holds no packaged-file block.
bytes s3pack_without_blocks();

}  // namespace fixtures
