// Small packages built byte by byte for the package container tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <vector>

#include "dbpf/byte_sink.h"
#include "dbpf/entry.h"
#include "dbpf/fatal.h"
#include "dbpf/index.h"

namespace fixture {

inline void put32(std::vector<std::uint8_t>& v, std::uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
}
inline void put16(std::vector<std::uint8_t>& v, std::uint16_t x) {
    v.push_back(static_cast<std::uint8_t>(x));
    v.push_back(static_cast<std::uint8_t>(x >> 8));
}
inline void set32(std::vector<std::uint8_t>& v, std::size_t pos, std::uint32_t x) {
    for (int i = 0; i < 4; ++i) v[pos + i] = static_cast<std::uint8_t>(x >> (8 * i));
}
inline std::uint32_t get32(const std::vector<std::uint8_t>& v, std::size_t pos) {
    return static_cast<std::uint32_t>(v[pos]) | (static_cast<std::uint32_t>(v[pos + 1]) << 8) |
           (static_cast<std::uint32_t>(v[pos + 2]) << 16) | (static_cast<std::uint32_t>(v[pos + 3]) << 24);
}

// A stored index in the layout given by flags; the constants come from the first record.
inline std::vector<std::uint8_t> index_bytes(std::uint32_t flags, const std::vector<dbpf::index_entry>& records) {
    std::vector<std::uint8_t> v;
    put32(v, flags);
    const dbpf::index_entry first = records.empty() ? dbpf::index_entry{} : records[0];
    if (flags & 1) put32(v, first.type);
    if (flags & 2) put32(v, first.group);
    if (flags & 4) put32(v, static_cast<std::uint32_t>(first.instance >> 32));
    for (const auto& r : records) {
        if (!(flags & 1)) put32(v, r.type);
        if (!(flags & 2)) put32(v, r.group);
        if (!(flags & 4)) put32(v, static_cast<std::uint32_t>(r.instance >> 32));
        put32(v, static_cast<std::uint32_t>(r.instance));
        put32(v, r.offset);
        put32(v, r.disk_size);
        put32(v, r.mem_size);
        put16(v, r.compressed);
        put16(v, r.tail_flag);
    }
    return v;
}

inline std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> v;
    for (const auto& p : parts) {
        const std::size_t at = v.size();
        v.resize(at + p.size());
        std::copy(p.begin(), p.end(), v.begin() + static_cast<std::ptrdiff_t>(at));
    }
    return v;
}

// Builds a package: 96-byte header, the stored bytes back to back, the index.
struct PackageBuilder {
    std::vector<std::uint8_t> data;
    std::vector<dbpf::index_entry> records;
    std::uint32_t flags = 0;
    std::string magic = "DBPF";

    // Appends stored bytes and a record for them with a key of its own.
    dbpf::index_entry& add(const std::vector<std::uint8_t>& stored, std::uint32_t mem_size, std::uint16_t compressed) {
        dbpf::index_entry r;
        r.type = 0x30000 + static_cast<std::uint32_t>(records.size());
        r.group = 0x20;
        r.instance = 0x0000000500000000ull + records.size();
        r.offset = 96 + static_cast<std::uint32_t>(data.size());
        r.disk_size = static_cast<std::uint32_t>(stored.size()) | 0x80000000u;
        r.mem_size = mem_size;
        r.compressed = compressed;
        r.tail_flag = 1;
        data.insert(data.end(), stored.begin(), stored.end());
        records.push_back(r);
        return records.back();
    }
    dbpf::index_entry& add_plain(const std::vector<std::uint8_t>& bytes) {
        return add(bytes, static_cast<std::uint32_t>(bytes.size()), 0);
    }
    // Lists an existing resource again under a new key.
    dbpf::index_entry& add_listing(std::size_t of) {
        dbpf::index_entry r = records[of];
        r.type = 0x30000 + static_cast<std::uint32_t>(records.size());
        r.instance = 0x0000000500000000ull + records.size();
        records.push_back(r);
        return records.back();
    }

    std::vector<std::uint8_t> build() const {
        std::vector<std::uint8_t> v(96, 0);
        for (int i = 0; i < 4; ++i) v[i] = static_cast<std::uint8_t>(magic[i]);
        set32(v, 0x04, 2);
        set32(v, 0x0C, 0xA1A2A3A4);  // reserved bytes that must survive
        set32(v, 0x24, static_cast<std::uint32_t>(records.size()));
        set32(v, 0x3C, 3);
        set32(v, 0x50, 0xB1B2B3B4);
        const auto index = index_bytes(flags, records);
        set32(v, 0x40, static_cast<std::uint32_t>(96 + data.size()));
        set32(v, 0x2C, static_cast<std::uint32_t>(index.size()));
        return concat({v, data, index});
    }
};

// What an object (package or entry) writes.
template <class T>
std::vector<std::uint8_t> written(T& object) {
    std::vector<std::uint8_t> out;
    if constexpr (std::is_convertible_v<T&, const dbpf::DBPF_ENTRY&>) {
        dbpf::VectorSink sink(out);
        object.write(sink);
    } else {
        object.write(out);
    }
    return out;
}

// The message of the Fatal that f throws, or "(no Fatal)".
inline std::string fatal_message(const std::function<void()>& f) {
    try {
        f();
    } catch (const dbpf::Fatal& fatal) {
        return fatal.message();
    }
    return "(no Fatal)";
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
