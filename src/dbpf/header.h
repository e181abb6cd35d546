// The 96-byte package header and its repair from the index at the end of a package.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "common/bytes.h"

namespace dbpf {

inline constexpr std::uint32_t HEADER_SIZE = 96;

// Tail words that end every well-formed index record: compressed 0x0000/0xFFFF, tail_flag 1.
inline constexpr std::uint32_t TAIL_UNCOMPRESSED = 0x00010000;
inline constexpr std::uint32_t TAIL_COMPRESSED = 0x0001FFFF;
inline bool is_tail_word(std::uint32_t w) { return w == TAIL_UNCOMPRESSED || w == TAIL_COMPRESSED; }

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

// What a repair that looked for the index and did not find it saw at the package's end.
struct RepairFinding {
    enum class Kind {
        // The package's last word, value, is no tail word: no index record ends there.
        unrecognized_tail,
        // No stride gave records that pass: value is the flags word of the last index
        // header tried (8 or more), or 0xFFFFFFFF when the last attempt found none.
        bad_index,
    };
    Kind kind;
    std::uint32_t value;
    bool operator==(const RepairFinding&) const = default;
};

// The outcome of a header repair: whether the header was rebuilt, and what
// the repair found when it searched for the index in vain.
struct HeaderRepair {
    bool rebuilt = false;
    std::optional<RepairFinding> finding;
    explicit operator bool() const { return rebuilt; }
};

// Rebuilds *header from the index that ends the package occupying stream
// positions [start, end). Reads past the stream's end read zeros. header is
// changed only when the result says rebuilt; a repair that searched the end
// for the index and did not find it says what it found there.
HeaderRepair repair_header(std::span<const std::uint8_t> stream, PackageHeader& header, std::int64_t start,
                           std::int64_t end, bool force);
// The package runs from 0 to the stream's end.
HeaderRepair repair_header(std::span<const std::uint8_t> stream, PackageHeader& header, bool force = false);

}  // namespace dbpf
