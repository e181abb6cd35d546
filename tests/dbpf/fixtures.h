// What the package container tests share: a package builder's defaults, hand-made streams, helpers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "builders.h"
#include "common/byte_sink.h"
#include "dbpf/errors.h"
#include "dbpf/index.h"
#include "dbpf/stored_data.h"

namespace fixture {

// The package builder with two reserved header words set, which every
// rewrite must carry through as they were read.
struct PackageBuilder : support::PackageBuilder {
    PackageBuilder() { header_words = {{0x0C, 0xA1A2A3A4}, {0x50, 0xB1B2B3B4}}; }
};

// What an object (package or stored data) writes.
template <class T>
std::vector<std::uint8_t> written(T& object) {
    std::vector<std::uint8_t> out;
    if constexpr (std::is_convertible_v<T&, const dbpf::StoredData&>) {
        common::VectorSink sink(out);
        object.write(sink);
    } else {
        object.write(out);
    }
    return out;
}

}  // namespace fixture

namespace dbpf {
inline void PrintTo(const RepairFinding& finding, std::ostream* out) {
    *out << (finding.kind == RepairFinding::Kind::unrecognized_tail ? "unrecognized tail 0x" : "bad index 0x")
         << std::hex << finding.value << std::dec;
}
}  // namespace dbpf

namespace fixture {

// A Fatal's kind, value and findings, comparable and printable.
struct Thrown {
    dbpf::FatalKind kind;
    std::uint32_t value = 0;
    std::vector<dbpf::RepairFinding> findings = {};
    bool operator==(const Thrown&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Thrown& thrown) {
    out << "kind " << static_cast<int>(thrown.kind) << ", value 0x" << std::hex << thrown.value;
    out << std::dec;
    for (const dbpf::RepairFinding& f : thrown.findings) {
        out << ", finding ";
        dbpf::PrintTo(f, &out);
    }
    return out;
}

// The Fatal that f throws, or nothing.
inline std::optional<Thrown> fatal_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const dbpf::Fatal& fatal) {
        return Thrown{fatal.kind, fatal.value, fatal.findings};
    }
    return std::nullopt;
}

inline std::vector<std::uint8_t> repeat(const std::string& s, int times) {
    std::vector<std::uint8_t> v;
    for (int i = 0; i < times; ++i) v.insert(v.end(), s.begin(), s.end());
    return v;
}

// Streams of the compressed resource format, written by hand.
// 14 zero bytes: one literal and a copy of 13 at offset 1.
inline const std::vector<std::uint8_t> ZEROS14_STREAM = {0x10, 0xFB, 0x00, 0x00, 0x0E, 0x89, 0x40, 0x00, 0x00, 0xFC};
// "abc" 100 times: three literals and a copy of 297 at offset 3.
inline const std::vector<std::uint8_t> ABC300_STREAM = {0x10, 0xFB, 0x00, 0x01, 0x2C, 0xC7, 0x00,
                                                        0x02, 0x24, 0x61, 0x62, 0x63, 0xFC};

// A stream that expands 257-fold, the most the format allows (56 KB for
// 14,000 copies): one literal, then copies of 1,028 bytes at distance 1.
inline std::vector<std::uint8_t> bomb_stream(std::uint32_t copies) {
    const std::uint32_t size = 1 + 1028 * copies;
    std::vector<std::uint8_t> s = {0x10,
                                   0xFB,
                                   static_cast<std::uint8_t>(size >> 16),
                                   static_cast<std::uint8_t>(size >> 8),
                                   static_cast<std::uint8_t>(size),
                                   0xCD,
                                   0x00,
                                   0x00,
                                   0xFF,
                                   'z'};
    for (std::uint32_t i = 1; i < copies; ++i) s.insert(s.end(), {0xCC, 0x00, 0x00, 0xFF});
    s.push_back(0xFC);
    return s;
}

}  // namespace fixture
