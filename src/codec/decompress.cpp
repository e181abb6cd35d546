// The stream decoder, the header records and their byte stores.
//
// decompress_data walks the control codes once. Every code is checked before
// it touches memory: its own bytes must lie inside the stream, its literals
// inside the stream and the output, its copy inside the output and not before
// the output's first byte. In prefix mode a code that overruns the output is
// clipped to it first.
//
// Two loops share that walk. The fast loop takes every code that fits, with
// room to spare, in what is left of the stream and of the output: such a code
// passes the checks of its bytes, its literals and the output's room without
// their being made, so only its copy's offset is checked. It copies literals
// and matches 4, 8 or 16 bytes at a time, a fixed number of steps for the
// common short copies, and lets the last step spill a few bytes past the
// code's output into the room it asked for; the next codes overwrite them
// (copy_match_wide says why overlapping copies still repeat their pattern
// byte for byte). The first code that does not fit, near the end of the
// stream or of the output, goes through the exact path below, with all its
// checks, writing nothing past what the code produces; then the fast loop
// tries again. Both loops accept and refuse the same streams, and the output
// of a successful decode is the same byte for byte.
#include <bit>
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

// Fixed-width copies: one load, then one store, so source and destination
// may overlap (a copy that does not overlap itself still reads, in its last
// step, bytes of the step it is writing; they only feed the spill).
template <std::size_t Width>
inline void copy_fixed(std::uint8_t* to, const std::uint8_t* from) {
    std::uint8_t held[Width];
    std::memcpy(held, from, Width);
    std::memcpy(to, held, Width);
}
inline void copy4(std::uint8_t* to, const std::uint8_t* from) { copy_fixed<4>(to, from); }
inline void copy8(std::uint8_t* to, const std::uint8_t* from) { copy_fixed<8>(to, from); }
inline void copy16(std::uint8_t* to, const std::uint8_t* from) { copy_fixed<16>(to, from); }

// Copies exactly n bytes between buffers that do not overlap, in fixed-width
// pieces (the last one overlapping the one before it) rather than through a
// library call, which costs more than the copy at these sizes.
inline void copy_exact(std::uint8_t* to, const std::uint8_t* from, std::int64_t n) {
    if (n >= 16) {
        for (std::int64_t i = 0; i < n - 16; i += 16) copy16(to + i, from + i);
        copy16(to + n - 16, from + n - 16);
    } else if (n >= 8) {
        copy8(to, from);
        copy8(to + n - 8, from + n - 8);
    } else if (n >= 4) {
        copy4(to, from);
        copy4(to + n - 4, from + n - 4);
    } else {
        for (std::int64_t i = 0; i < n; ++i) to[i] = from[i];
    }
}

// Appends n bytes copied from dist bytes back; dist <= out position, n > 0.
// Writes nothing past out + n.
inline void copy_match(std::uint8_t* out, std::int64_t dist, std::int64_t n) {
    const std::uint8_t* from = out - dist;
    if (dist >= n) {
        copy_exact(out, from, n);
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
            copy_exact(cur, from, chunk);
            cur += chunk;
            n -= chunk;
        }
    }
}

// Appends n bytes copied from dist bytes back (dist <= out position, n > 0)
// in 16- or 8-byte steps, so it may write up to WIDE_COPY_SLACK bytes past
// out + n; what lies there is overwritten by the codes that follow. Every
// byte up to out + n gets what a byte-by-byte copy would give it:
// * dist >= 16, or dist >= n: each 16-byte step reads from 16 or more bytes
//   back, bytes final by then, or (when dist >= n) gives out + n and beyond
//   nothing but the spill.
// * dist 8 to 15: likewise in 8-byte steps.
// * dist 1 to 7: the dist bytes before out are a period of the pattern; it
//   is widened to 8 bytes, and these are stored every so many bytes (the
//   largest multiple of dist up to 8), each store starting at the pattern's
//   first byte. The load reads a few bytes at out and beyond, which are
//   masked off.
inline constexpr std::int64_t WIDE_COPY_SLACK = 15;

inline std::uint64_t load64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

inline void copy_match_wide(std::uint8_t* out, std::int64_t dist, std::int64_t n) {
    std::uint8_t* const end = out + n;
    const std::uint8_t* from = out - dist;
    if (dist >= 16 || dist >= n) {
        copy16(out, from);
        while (out + 16 < end) {
            out += 16;
            from += 16;
            copy16(out, from);
        }
    } else if (dist >= 8) {
        do {
            copy8(out, from);
            out += 8;
            from += 8;
        } while (out < end);
    } else {
        static constexpr std::uint8_t step[8] = {0, 8, 8, 6, 8, 5, 6, 7};
        std::uint64_t pattern;
        if constexpr (std::endian::native == std::endian::little) {
            pattern = load64(from) & (~std::uint64_t{0} >> (64 - 8 * dist));
            for (std::int64_t width = dist; width < 8; width *= 2) pattern |= pattern << (8 * width);
        } else {
            std::uint8_t bytes[8];
            for (std::int64_t i = 0; i < 8; ++i) bytes[i] = i < dist ? from[i] : bytes[i - dist];
            std::memcpy(&pattern, bytes, 8);
        }
        const std::int64_t stride = step[dist];
        do {
            std::memcpy(out, &pattern, 8);
            std::memcpy(out + stride, &pattern, 8);
            out += 2 * stride;
        } while (out < end);
    }
}

// Room the fast loop asks of the stream when a code starts: a copy code of
// up to 4 bytes and the 4-byte load of its literals. A literal run asks for
// the 32 or 112 bytes it copies, and one more byte in both the stream and
// the output.
inline constexpr std::int64_t MAX_LITERAL_RUN = 112;
inline constexpr std::int64_t FAST_IN_ROOM = 8;
static_assert(MAX_LITERAL_RUN % 16 == 0);
// Room it asks of the output for a two-byte copy code: 3 literals and a copy
// of up to 10 bytes, with the copy's slack.
inline constexpr std::int64_t SHORT_COPY_ROOM = 32;
static_assert(SHORT_COPY_ROOM > 3 + 10 + WIDE_COPY_SLACK);
// Room it asks of the output beyond a longer copy code's literals and copy:
// the slack of copy_match_wide, or of the two 16-byte steps that a three-byte
// code's copy (4 bytes or more) always makes.
inline constexpr std::int64_t FAST_SLACK = 32;
static_assert(FAST_SLACK > WIDE_COPY_SLACK && 4 + FAST_SLACK >= 2 * 16);

// Decodes codes while each one, with the bytes its wide copies read and
// write beyond it, fits in what is left of the stream and of the output,
// and stops in front of the first that does not. A code that fits passes the
// exact path's checks of its own bytes, of its literals and of the output's
// room without their being made (nor is there anything to clip in prefix
// mode), and leaves bytes in both the stream and the output, so decoding
// goes on as the exact path would; only the copy's offset is checked here.
// False on a copy before the output's first byte.
inline bool decode_fast(const std::uint8_t* src, std::int64_t src_end, std::uint8_t* dst, std::int64_t dst_end,
                        std::int64_t& s_io, std::int64_t& d_io) {
    std::int64_t s = s_io;
    std::int64_t d = d_io;
    bool ok = true;
    while (s + FAST_IN_ROOM <= src_end) {
        const unsigned b0 = src[s];
        if (b0 < 0x80) {
            // The most frequent code, and the shortest copy: one 16-byte step
            // does it unless it overlaps itself.
            if (d + SHORT_COPY_ROOM > dst_end) break;
            const unsigned b1 = src[s + 1];
            const std::int64_t lit = b0 & 0x03;
            copy4(dst + d, src + s + 2);
            s += 2 + lit;
            d += lit;
            const std::int64_t dist = ((b0 & 0x60) << 3) + b1 + 1;
            if (dist > d) {
                ok = false;
                break;
            }
            const std::int64_t n = ((b0 >> 2) & 0x07) + 3;
            if (dist >= n) {
                copy16(dst + d, dst + d - dist);
            } else {
                copy_match_wide(dst + d, dist, n);
            }
            d += n;
        } else if (b0 < 0xC0) {
            const unsigned b1 = src[s + 1];
            const unsigned b2 = src[s + 2];
            const std::int64_t lit = b1 >> 6;
            const std::int64_t n = (b0 & 0x3F) + 4;
            if (d + lit + n + FAST_SLACK > dst_end) break;
            copy4(dst + d, src + s + 3);
            s += 3 + lit;
            d += lit;
            const std::int64_t dist = ((b1 & 0x3F) << 8) + b2 + 1;
            if (dist > d) {
                ok = false;
                break;
            }
            std::uint8_t* out = dst + d;
            d += n;
            if (dist >= 16 || dist >= n) {
                // Two 16-byte steps do most of these copies.
                copy16(out, out - dist);
                copy16(out + 16, out + 16 - dist);
                for (std::int64_t i = 32; i < n; i += 16) copy16(out + i, out + i - dist);
            } else {
                copy_match_wide(out, dist, n);
            }
        } else if (b0 < 0xE0) {
            const unsigned b1 = src[s + 1];
            const unsigned b2 = src[s + 2];
            const unsigned b3 = src[s + 3];
            const std::int64_t lit = b0 & 0x03;
            const std::int64_t n = ((b0 & 0x0C) << 6) + b3 + 5;
            if (d + lit + n + FAST_SLACK > dst_end) break;
            copy4(dst + d, src + s + 4);
            s += 4 + lit;
            d += lit;
            const std::int64_t dist = ((b0 & 0x10) << 12) + (b1 << 8) + b2 + 1;
            if (dist > d) {
                ok = false;
                break;
            }
            copy_match_wide(dst + d, dist, n);
            d += n;
        } else if (b0 < 0xFC) {
            // A literal run: 32 bytes at once, all 112 when longer.
            const std::int64_t lit = ((b0 & 0x1F) + 1) * 4;
            const std::int64_t span = lit > 32 ? MAX_LITERAL_RUN : 32;
            if (s + 1 + span >= src_end || d + span >= dst_end) break;
            copy16(dst + d, src + s + 1);
            copy16(dst + d + 16, src + s + 17);
            if (lit > 32) {
                for (int i = 32; i < MAX_LITERAL_RUN; i += 16) copy16(dst + d + i, src + s + 1 + i);
            }
            s += 1 + lit;
            d += lit;
        } else {
            if (d + 4 > dst_end) break;
            const std::int64_t lit = b0 & 0x03;
            copy4(dst + d, src + s + 1);
            s += 1 + lit;
            d += lit;
        }
    }
    s_io = s;
    d_io = d;
    return ok;
}

// The decoder proper: walks the codes until the stream is used up or the
// output is full. False on a malformed code; otherwise s and d tell where the
// stream and the output stand. Without Write it only walks and checks, code
// by code; with Write the fast loop takes every code that fits with room to
// spare, and the exact path below takes the rest.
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
            if constexpr (Write) copy_exact(dst + d, src + s, lit);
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
