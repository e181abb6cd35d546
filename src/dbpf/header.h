// The 96-byte package header, read and written field by field.
#pragma once

#include <array>
#include <cstdint>

#include "common/bytes.h"

namespace dbpf {

inline constexpr std::uint32_t HEADER_SIZE = 96;

// The header as raw bytes; fields are read and written through accessors so
// that every reserved byte is carried through as it was read.
struct PackageHeader {
    std::array<std::uint8_t, HEADER_SIZE> raw{};

    static constexpr std::size_t MAGIC = 0x00;
    static constexpr std::size_t MAJOR_VERSION = 0x04;
    static constexpr std::size_t MINOR_VERSION = 0x08;
    static constexpr std::size_t ENTRY_COUNT = 0x24;
    static constexpr std::size_t INDEX_SIZE = 0x2C;
    static constexpr std::size_t INDEX_VERSION = 0x3C;
    static constexpr std::size_t INDEX_OFFSET = 0x40;

    std::uint32_t get(std::size_t field) const { return common::load_le32(raw.data() + field); }
    void set(std::size_t field, std::uint32_t v) { common::store_le32(raw.data() + field, v); }

    // True when the first four bytes are the four characters of m ("DBPF", "DBPP").
    bool magic_is(const char* m) const {
        return raw[0] == static_cast<std::uint8_t>(m[0]) && raw[1] == static_cast<std::uint8_t>(m[1]) &&
               raw[2] == static_cast<std::uint8_t>(m[2]) && raw[3] == static_cast<std::uint8_t>(m[3]);
    }
    std::uint32_t major_version() const { return get(MAJOR_VERSION); }
    std::uint32_t minor_version() const { return get(MINOR_VERSION); }
    std::uint32_t entry_count() const { return get(ENTRY_COUNT); }
    std::uint32_t index_size() const { return get(INDEX_SIZE); }
    std::uint32_t index_offset() const { return get(INDEX_OFFSET); }
};

}  // namespace dbpf
