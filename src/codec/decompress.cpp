// The stream decoder, the header records and their byte stores.
//
// decompress_data walks the control codes once. Every code is checked before
// it touches memory: its own bytes must lie inside the stream, its literals
// inside the stream and the output, its copy inside the output and not before
// the output's first byte. In prefix mode a code that overruns the output is
// clipped to it first.
//
// Two loops share that walk. Far from both ends (at least FAST_IN_ROOM bytes
// of stream and FAST_OUT_ROOM bytes of output left when a code starts), the
// largest code there is fits whole, so the only check left to make is the
// copy's offset; the fast loop copies literals and matches 16 or 8 bytes at a
// time and lets a copy spill a few bytes past its end into output room that
// the next codes overwrite (copy_match_wide says why overlapping copies still
// repeat their pattern byte for byte). Near the ends the exact path takes each
// code with all its checks and writes nothing past what the code produces:
// copies whose source and destination cannot overlap go through memcpy;
// offset 1 is a fill; shorter offsets repeat their pattern, copied in chunks
// that double in width and read only bytes already written. Both loops accept
// and refuse the same streams, and the output that a successful decode
// delivers is the same byte for byte.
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
// Writes nothing past out + n.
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

// The fast loop's wide copies. Source and destination of one call never
// overlap; the callers make sure of that.
inline void copy4(std::uint8_t* to, const std::uint8_t* from) { std::memcpy(to, from, 4); }
inline void copy8(std::uint8_t* to, const std::uint8_t* from) { std::memcpy(to, from, 8); }
inline void copy16(std::uint8_t* to, const std::uint8_t* from) { std::memcpy(to, from, 16); }

// Appends n bytes copied from dist bytes back (dist <= out position, n > 0)
// in 16- or 8-byte steps, so it may write up to WIDE_COPY_SLACK bytes past
// out + n; what lies there is overwritten by the codes that follow. Each step
// reads only bytes written before it, so overlapping copies repeat their
// pattern exactly as a byte-by-byte copy does:
// * dist >= 16 (8 to 15): a 16-byte (8-byte) step reads from at least 16 (8)
//   bytes back, all of which are final by then.
// * dist 1: a fill with the last byte.
// * dist 2 to 7: the first 8 bytes go one by one; from then on the output
//   repeats with the period dist * ceil(8 / dist), a multiple of dist of at
//   least 8, and is copied 8 bytes at a time from that far back.
inline constexpr std::int64_t WIDE_COPY_SLACK = 15;

inline void copy_match_wide(std::uint8_t* out, std::int64_t dist, std::int64_t n) {
    std::uint8_t* const end = out + n;
    const std::uint8_t* from = out - dist;
    if (dist >= 16) {
        do {
            copy16(out, from);
            out += 16;
            from += 16;
        } while (out < end);
    } else if (dist >= 8) {
        do {
            copy8(out, from);
            out += 8;
            from += 8;
        } while (out < end);
    } else if (dist == 1) {
        const std::uint64_t fill = *from * 0x0101010101010101ull;
        do {
            std::memcpy(out, &fill, 8);
            std::memcpy(out + 8, &fill, 8);
            out += 16;
        } while (out < end);
    } else {
        static constexpr std::uint8_t period[8] = {0, 0, 8, 9, 8, 10, 12, 14};
        for (int i = 0; i < 8; ++i) out[i] = from[i];
        from = out + 8 - period[dist];
        out += 8;
        while (out < end) {
            copy8(out, from);
            out += 8;
            from += 8;
        }
    }
}

// What the fast loop needs beyond a code's start: in the stream, the longest
// code (a literal run of 112 behind its code byte, or a 4-byte copy code and
// the 4-byte load of its literals); in the output, the longest code's output
// (3 literals written as 4, then a copy of 1,028) with the copy's slack.
inline constexpr std::int64_t MAX_LITERAL_RUN = 112;
inline constexpr std::int64_t FAST_IN_ROOM = 132;
inline constexpr std::int64_t FAST_OUT_ROOM = 1056;
static_assert(FAST_IN_ROOM >= 1 + MAX_LITERAL_RUN && FAST_IN_ROOM >= 4 + 4);
static_assert(FAST_OUT_ROOM >= 3 + MAX_MATCH + WIDE_COPY_SLACK && FAST_OUT_ROOM >= MAX_LITERAL_RUN);
static_assert(MAX_LITERAL_RUN % 16 == 0);

// Decodes codes while the next one starts at least FAST_IN_ROOM bytes before
// the stream's end and FAST_OUT_ROOM bytes before the output's. There every
// code's bytes and literals lie inside the stream and its output fits, so the
// exact path's checks of those hold without being made (nor is there anything
// to clip in prefix mode); the copy's offset is checked as there. After each
// code the stream and the output both have bytes left, so decoding goes on,
// as the exact path would. False on a copy before the output's first byte.
inline bool decode_fast(const std::uint8_t* src, std::int64_t src_end, std::uint8_t* dst, std::int64_t dst_end,
                        std::int64_t& s_io, std::int64_t& d_io) {
    const std::int64_t s_last = src_end - FAST_IN_ROOM;
    const std::int64_t d_last = dst_end - FAST_OUT_ROOM;
    std::int64_t s = s_io;
    std::int64_t d = d_io;
    bool ok = true;
    while (s <= s_last && d <= d_last) {
        const unsigned b0 = src[s];
        std::int64_t lit;
        std::int64_t n;
        std::int64_t dist;
        if (b0 < 0x80) {
            const unsigned b1 = src[s + 1];
            s += 2;
            lit = b0 & 0x03;
            n = ((b0 >> 2) & 0x07) + 3;
            dist = ((b0 & 0x60) << 3) + b1 + 1;
        } else if (b0 < 0xC0) {
            const unsigned b1 = src[s + 1];
            const unsigned b2 = src[s + 2];
            s += 3;
            lit = b1 >> 6;
            n = (b0 & 0x3F) + 4;
            dist = ((b1 & 0x3F) << 8) + b2 + 1;
        } else if (b0 < 0xE0) {
            const unsigned b1 = src[s + 1];
            const unsigned b2 = src[s + 2];
            const unsigned b3 = src[s + 3];
            s += 4;
            lit = b0 & 0x03;
            n = ((b0 & 0x0C) << 6) + b3 + 5;
            dist = ((b0 & 0x10) << 12) + (b1 << 8) + b2 + 1;
        } else if (b0 < 0xFC) {
            lit = ((b0 & 0x1F) + 1) * 4;
            for (std::int64_t i = 0; i < lit; i += 16) copy16(dst + d + i, src + s + 1 + i);
            s += 1 + lit;
            d += lit;
            continue;
        } else {
            lit = b0 & 0x03;
            copy4(dst + d, src + s + 1);
            s += 1 + lit;
            d += lit;
            continue;
        }
        copy4(dst + d, src + s);
        s += lit;
        d += lit;
        if (dist > d) {
            ok = false;
            break;
        }
        copy_match_wide(dst + d, dist, n);
        d += n;
    }
    s_io = s;
    d_io = d;
    return ok;
}

// The decoder proper: walks the codes until the stream is used up or the
// output is full. False on a malformed code; otherwise s and d tell where the
// stream and the output stand. Without Write it only walks and checks, code
// by code; with Write the fast loop takes every code that starts far enough
// from both ends, and the exact path below takes the rest.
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
        if constexpr (Write) {
            if (!decode_fast(src, src_end, dst, dst_end, s, d)) return false;
        }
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
