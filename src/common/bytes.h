// Byte access: little-endian fields, the stream header's big-endian size, and bounds-checked reads.
//
// Every parser reads the file from one buffer. Positions past the end of the
// buffer read as zero bytes, which is what a short read into a zero-filled
// buffer gives; nothing ever reads outside the buffer.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace common {

inline std::uint16_t load_le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t load_le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t load_le64(const std::uint8_t* p) {
    return static_cast<std::uint64_t>(load_le32(p)) | (static_cast<std::uint64_t>(load_le32(p + 4)) << 32);
}
inline void store_le16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void store_le32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}
inline void store_le64(std::uint8_t* p, std::uint64_t v) {
    store_le32(p, static_cast<std::uint32_t>(v));
    store_le32(p + 4, static_cast<std::uint32_t>(v >> 32));
}
// Three bytes, high byte first; bits above 23 are dropped.
inline void store_be24(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 16);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v);
}

// Loads in the machine's own byte order, for comparing bytes a word at a
// time (no alignment needed).
template <class Word>
inline Word load_native(const std::uint8_t* p) {
    Word v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Makes room for n more bytes in out. Grows geometrically, so that many
// writers appending to one buffer in turn stay linear overall.
inline void reserve_more(std::vector<std::uint8_t>& out, std::size_t n) {
    const std::size_t need = out.size() + n;
    if (out.capacity() < need) out.reserve(std::max(need, 2 * out.capacity()));
}

// Appends little-endian values to an output buffer.
inline void append_le16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    std::uint8_t b[2];
    store_le16(b, v);
    out.insert(out.end(), b, b + 2);
}
inline void append_le32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    std::uint8_t b[4];
    store_le32(b, v);
    out.insert(out.end(), b, b + 4);
}

// Copies out.size() bytes starting at pos; bytes beyond the stream are zero.
// pos may be negative or far past the end.
inline void read_at(std::span<const std::uint8_t> stream, std::int64_t pos, std::span<std::uint8_t> out) {
    std::fill(out.begin(), out.end(), std::uint8_t{0});
    const auto size = static_cast<std::int64_t>(stream.size());
    const auto want = static_cast<std::int64_t>(out.size());
    const std::int64_t from = std::max<std::int64_t>(pos, 0);
    const std::int64_t to = std::min<std::int64_t>(pos + want, size);
    if (from < to) {
        std::memcpy(out.data() + (from - pos), stream.data() + from, static_cast<std::size_t>(to - from));
    }
}

inline std::uint32_t read_le32_at(std::span<const std::uint8_t> stream, std::int64_t pos) {
    std::uint8_t b[4];
    read_at(stream, pos, b);
    return load_le32(b);
}

}  // namespace common
