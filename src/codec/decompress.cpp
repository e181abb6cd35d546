// The stream decoder, the header records and their byte stores.
//
// decompress_data walks the control codes once. Every code is checked before
// it touches memory: its own bytes must lie inside the stream, its literals
// inside the stream and the output, its copy inside the output and not before
// the output's first byte. In prefix mode a code that overruns the output is
// clipped to it first. Copies whose source and destination cannot overlap go
// through memcpy; offset 1 is a fill; shorter offsets repeat their pattern,
// copied in chunks that double in width and read only bytes already written.
#include <cstring>

#include "codec/codec.h"

namespace codec {

void put(word& w, unsigned v) {
    w.b[0] = static_cast<std::uint8_t>(v & 0xFF);
    w.b[1] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
}

void put(word3be& w, unsigned v) {
    w.b[0] = static_cast<std::uint8_t>((v >> 16) & 0xFF);
    w.b[1] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
    w.b[2] = static_cast<std::uint8_t>(v & 0xFF);
}

int dbpf_compressed_file_header::sz(unsigned char flags) {
    const int width = (flags & 0x80) ? 4 : 3;
    return (flags & 0x01) ? 2 + 2 * width : 2 + width;
}

namespace {

// Appends n bytes copied from dist bytes back; dist <= out position, n > 0.
inline void copy_match(std::uint8_t* out, std::int64_t dist, std::int64_t n) {
    const std::uint8_t* from = out - dist;
    if (dist >= n) {
        std::memcpy(out, from, static_cast<std::size_t>(n));
    } else if (dist == 1) {
        std::memset(out, *from, static_cast<std::size_t>(n));
    } else {
        // Overlapping: the bytes from `from` to `out` hold whole periods of
        // the pattern, so they can be copied as one chunk; the chunk doubles
        // each round and never overlaps its own destination.
        std::uint8_t* cur = out;
        while (n > 0) {
            const std::int64_t have = cur - from;
            const std::int64_t chunk = n < have ? n : have;
            std::memcpy(cur, from, static_cast<std::size_t>(chunk));
            cur += chunk;
            n -= chunk;
        }
    }
}

}  // namespace

namespace {

// The decoder proper: walks the codes until the stream is used up or the
// output is full. False on a malformed code; otherwise s and d tell where the
// stream and the output stand. Without Write it only walks and checks.
template <bool Write>
bool decode(const std::uint8_t* src, std::int64_t src_end, std::uint8_t* dst, std::int64_t dst_end, bool partial,
            std::int64_t& s, std::int64_t& d) {
    if (src_end < 1) return false;
    const int header = dbpf_compressed_file_header::sz(src[0]);
    if (src_end < header + 1) return false;
    if ((src[0] & 0x3E) != 0x10 || src[1] != 0xFB) return false;

    s = header;
    d = 0;
    do {
        const unsigned b0 = src[s++];
        std::int64_t lit;
        std::int64_t n = 0;
        std::int64_t dist = 0;
        if (b0 < 0x80) {
            if (s == src_end) return false;
            const unsigned b1 = src[s++];
            lit = b0 & 0x03;
            n = ((b0 >> 2) & 0x07) + 3;
            dist = ((b0 & 0x60) << 3) + b1 + 1;
        } else if (b0 < 0xC0) {
            if (s + 2 > src_end) return false;
            const unsigned b1 = src[s];
            const unsigned b2 = src[s + 1];
            s += 2;
            lit = b1 >> 6;
            n = (b0 & 0x3F) + 4;
            dist = ((b1 & 0x3F) << 8) + b2 + 1;
        } else if (b0 < 0xE0) {
            if (s + 3 > src_end) return false;
            const unsigned b1 = src[s];
            const unsigned b2 = src[s + 1];
            const unsigned b3 = src[s + 2];
            s += 3;
            lit = b0 & 0x03;
            n = ((b0 & 0x0C) << 6) + b3 + 5;
            dist = ((b0 & 0x10) << 12) + (b1 << 8) + b2 + 1;
        } else if (b0 < 0xFC) {
            lit = ((b0 & 0x1F) + 1) * 4;
        } else {
            lit = b0 & 0x03;
        }

        if (s + lit > src_end || d + lit + n > dst_end) {
            if (!partial) return false;
            const std::int64_t room = dst_end - d;
            if (lit > room) lit = room;
            if (n > room - lit) n = room - lit;
            if (s + lit > src_end) return false;
        }
        if (lit > 0) {
            if constexpr (Write) std::memcpy(dst + d, src + s, static_cast<std::size_t>(lit));
            s += lit;
            d += lit;
        }
        if (n != 0) {
            if (dist > d) return false;
            if constexpr (Write) copy_match(dst + d, dist, n);
            d += n;
        }
    } while (s < src_end && d < dst_end);
    return true;
}

}  // namespace

bool decompress_data(const std::uint8_t* src, int src_len, std::uint8_t* dst, int dst_len, bool partial) {
    if (dst_len < 0) return false;
    std::int64_t s = 0;
    std::int64_t d = 0;
    if (!decode<true>(src, src_len, dst, dst_len, partial, s, d)) return false;
    if (partial) return d == dst_len;
    while (s < src_len && src[s] == 0xFC) ++s;
    return s == src_len && d == dst_len;
}

std::int64_t decoded_size(const std::uint8_t* src, int src_len) {
    // Walked against an output that never fills, the codes run to the end of
    // the stream. Every code but 0xFC produces at least one byte, so a strict
    // decode into exactly the bytes counted here stops where this walk does,
    // with nothing but 0xFC bytes after it, and into any other length fails.
    constexpr std::int64_t unbounded = std::int64_t{1} << 62;
    std::int64_t s = 0;
    std::int64_t d = 0;
    if (!decode<false>(src, src_len, nullptr, unbounded, false, s, d)) return -1;
    return d;
}

}  // namespace codec
