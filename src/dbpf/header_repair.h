// Rebuilding a package's header from the index at the package's end.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "dbpf/header.h"

namespace dbpf {

// Tail words that end every well-formed index record: compressed 0x0000/0xFFFF, tail_flag 1.
inline constexpr std::uint32_t TAIL_UNCOMPRESSED = 0x00010000;
inline constexpr std::uint32_t TAIL_COMPRESSED = 0x0001FFFF;
inline bool is_tail_word(std::uint32_t w) { return w == TAIL_UNCOMPRESSED || w == TAIL_COMPRESSED; }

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
