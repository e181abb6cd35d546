// The stream decoder and the stream header.
//
// decompress walks the control codes once. Every code is checked before
// it touches memory: its own bytes must lie inside the stream, its literals
// inside the stream and the output, its copy inside the output and not before
// the output's first byte. In prefix mode a code that overruns the output is
// clipped to it first.
//
// Two loops share that walk. The fast loop takes every code that fits, with
// room to spare, in what is left of the stream and of the output: such a code
// passes the checks of its bytes, its literals and the output's room without
// their being made, so only its copy's offset is checked. It decodes every
// code form alike, from a table entry for the code's first byte, because the
// order of the forms in a stream cannot be predicted and a branch on the form
// would be mispredicted for about every other code. It copies literals and
// matches 16 bytes at a time, a single step for the common short ones, and
// lets the last step spill a few bytes past the code's output into the room
// it asked for; the next codes overwrite them (copy_match_wide says why
// overlapping copies still repeat their pattern byte for byte). The first
// code that does not fit, near the end of the stream or of the output, goes
// through the exact path below, with all its checks, writing nothing past
// what the code produces; then the fast loop tries again. Both loops accept
// and refuse the same streams, and the output of a successful decode is the
// same byte for byte.
#include <bit>
#include <cstring>

#include "codec/codec.h"
#include "common/assert.h"
#include "common/bytes.h"

namespace codec {

std::size_t StreamHeader::length(std::uint8_t flags) {
    const std::size_t width = (flags & 0x80) ? 4 : 3;
    return (flags & 0x01) ? 2 + 2 * width : 2 + width;
}

void StreamHeader::write(std::span<std::uint8_t, WRITTEN_LENGTH> out, std::uint32_t decoded_size) {
    COMPRESSIFY_ASSERT(decoded_size <= MAX_INPUT_LEN);
    out[0] = FLAGS;
    out[1] = MAGIC;
    common::store_be24(out.data() + 2, decoded_size);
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
    COMPRESSIFY_ASSERT(dist > 0 && n > 0);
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

inline std::uint64_t load64(const std::uint8_t* p) { return common::load_native<std::uint64_t>(p); }

inline void copy_match_wide(std::uint8_t* out, std::int64_t dist, std::int64_t n) {
    COMPRESSIFY_ASSERT(dist > 0 && n > 0);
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

// What the fast loop reads from a code's first byte: every form is decoded
// the same way from its entry, so that no branch depends on the form. The
// forms come in an order that no predictor learns (even knowing the form
// before it, a code's form carries about 1.7 bits), and a mispredicted
// branch costs more than the few operations that pick the fields instead. The fields are read from the
// code's first 4 bytes taken high byte first (its "word"):
// * the next code starts step bytes on, plus, for a three-byte copy code
//   only, the literal count in the top 2 bits of its second byte;
// * the literals follow the code's size bytes;
// * the copy is (word & len_mask) + len_base bytes long and reaches
//   ((word >> dist_shift) & mask) + base bytes back, mask and base coming
//   from the CodeDistance entry.
// A literal run or an end code reads as a copy of nothing from 0 bytes back:
// 0 passes the offset check, and its copy step reads from NOTHING, not from
// the output, so that it waits on no store (its spill is overwritten).
struct CodeForm {
    std::uint8_t step;
    std::uint8_t size;
    std::uint8_t dist_shift;
    std::uint8_t len_mask;
    std::uint16_t len_base;
    std::uint16_t unused;  // 8 bytes an entry, which an address can scale by
};
static_assert(sizeof(CodeForm) == 8);
struct CodeDistance {
    std::uint32_t mask;
    std::uint32_t base;
};

constexpr CodeForm form_of(unsigned b0) {
    const auto u8 = [](unsigned v) { return static_cast<std::uint8_t>(v); };
    const auto u16 = [](unsigned v) { return static_cast<std::uint16_t>(v); };
    if (b0 < 0x80) return {u8(2 + (b0 & 0x03)), 2, 16, 0, u16(((b0 >> 2) & 0x07) + 3), 0};
    if (b0 < 0xC0) return {3, 3, 8, 0, u16((b0 & 0x3F) + 4), 0};
    if (b0 < 0xE0) return {u8(4 + (b0 & 0x03)), 4, 8, 0xFF, u16(((b0 & 0x0C) << 6) + 5), 0};
    if (b0 < 0xFC) return {u8(1 + ((b0 & 0x1F) + 1) * 4), 1, 0, 0, 0, 0};
    return {u8(1 + (b0 & 0x03)), 1, 0, 0, 0, 0};
}

constexpr CodeDistance dist_of(unsigned b0) {
    if (b0 < 0x80) return {0xFF, ((b0 & 0x60) << 3) + 1};
    if (b0 < 0xC0) return {0x3FFF, 1};
    if (b0 < 0xE0) return {0xFFFF, ((b0 & 0x10) << 12) + 1};
    return {0, 0};
}

struct CodeTables {
    CodeForm form[256];
    CodeDistance dist[256];
    constexpr CodeTables() : form{}, dist{} {
        for (unsigned b = 0; b < 256; ++b) {
            form[b] = form_of(b);
            dist[b] = dist_of(b);
        }
    }
};
inline constexpr CodeTables CODES{};
alignas(16) inline constexpr std::uint8_t NOTHING[16] = {};

// Room the fast loop asks of the stream past a code's literals: their
// 16-byte steps read up to 16 bytes past them, and the next code's word
// must be there.
inline constexpr std::int64_t FAST_IN_ROOM = 16;
// Room it asks of the output past a code's literals and copy: the spill of
// the 16-byte steps of both, and the slack of copy_match_wide.
inline constexpr std::int64_t FAST_SLACK = 32;
static_assert(FAST_SLACK >= 16 && FAST_SLACK > WIDE_COPY_SLACK);

// Decodes codes while each one, with the bytes its wide copies read and
// write beyond it, fits in what is left of the stream and of the output,
// and stops in front of the first that does not. A code that fits passes the
// exact path's checks of its own bytes, of its literals and of the output's
// room without their being made (nor is there anything to clip in prefix
// mode), and leaves bytes in both the stream and the output, so decoding
// goes on as the exact path would; only the copy's offset is checked here.
// False on a copy before the output's first byte. The caller makes sure
// that the stream holds FAST_IN_ROOM + 4 bytes and the output FAST_SLACK
// bytes from where it starts.
inline bool decode_fast(const std::uint8_t* src, std::int64_t src_end, std::uint8_t* dst, std::int64_t dst_end,
                        std::int64_t& s_io, std::int64_t& d_io) {
    COMPRESSIFY_ASSERT(src_end - s_io >= FAST_IN_ROOM + 4 && dst_end - d_io >= FAST_SLACK);
    const std::uint8_t* ip = src + s_io;
    std::uint8_t* op = dst + d_io;
    const std::uint8_t* const ip_limit = src + src_end - FAST_IN_ROOM;
    const std::uint8_t* const op_limit = dst + dst_end - FAST_SLACK;
    bool ok = true;
    for (;;) {
        const unsigned b0 = ip[0];
        const CodeForm f = CODES.form[b0];
        const CodeDistance g = CODES.dist[b0];
        const std::uint32_t word = (std::uint32_t{b0} << 24) | (std::uint32_t{ip[1]} << 16) |
                                   (std::uint32_t{ip[2]} << 8) | std::uint32_t{ip[3]};
        // All ones for a three-byte copy code, else zero.
        const std::size_t three = 0 - static_cast<std::size_t>((b0 & 0xC0) == 0x80);
        const std::uint8_t* const next = ip + f.step + ((std::size_t{ip[1]} >> 6) & three);
        const std::uint8_t* const lits = ip + f.size;
        const std::size_t lit = static_cast<std::size_t>(next - lits);
        const std::size_t n = (word & f.len_mask) + f.len_base;
        const std::size_t dist = ((word >> f.dist_shift) & g.mask) + g.base;
        if (next > ip_limit || op + lit + n > op_limit) break;
        // Literals: one 16-byte step, more for a literal run past 16 (the
        // test around the loop keeps the common case straight; without it
        // the loop measured slower).
        copy16(op, lits);
        if (lit > 16) {
            for (std::size_t i = 16; i < lit; i += 16) copy16(op + i, lits + i);
        }
        ip = next;
        op += lit;
        if (dist > static_cast<std::size_t>(op - dst)) {
            ok = false;
            break;
        }
        std::uint8_t* const out = op;
        op += n;
        // The copy, from NOTHING for a copy of nothing (picked without a
        // branch): 16-byte steps when it does not overlap its first step.
        const std::uintptr_t back = reinterpret_cast<std::uintptr_t>(out - dist);
        const std::uintptr_t none = reinterpret_cast<std::uintptr_t>(NOTHING);
        const std::uintptr_t empty = 0 - static_cast<std::uintptr_t>(n == 0);
        const std::uint8_t* const from = reinterpret_cast<const std::uint8_t*>(back ^ ((back ^ none) & empty));
        if (dist >= (n < 16 ? n : 16)) {
            copy16(out, from);
            if (n > 16) {
                for (std::size_t i = 16; i < n; i += 16) copy16(out + i, from + i);
            }
        } else {
            copy_match_wide(out, static_cast<std::int64_t>(dist), static_cast<std::int64_t>(n));
        }
    }
    s_io = ip - src;
    d_io = op - dst;
    return ok;
}

// The decoder proper: walks the codes until the stream is used up or the
// output is full. False on a malformed code; otherwise s and d tell where the
// stream and the output stand. Without Write it only walks and checks, code
// by code; with Write the fast loop takes every code that fits with room to
// spare, and the exact path below takes the rest.
template <bool Write>
bool decode(const std::uint8_t* src, std::int64_t src_end, std::uint8_t* dst, std::int64_t dst_end, DecodeMode mode,
            std::int64_t& s, std::int64_t& d) {
    if (src_end < 1) return false;
    const auto header = static_cast<std::int64_t>(StreamHeader::length(src[0]));
    if (src_end < header + 1) return false;
    if ((src[0] & 0x3E) != StreamHeader::FLAGS || src[1] != StreamHeader::MAGIC) return false;

    s = header;
    d = 0;
    do {
        if constexpr (Write) {
            if (src_end - s >= FAST_IN_ROOM + 4 && dst_end - d >= FAST_SLACK &&
                !decode_fast(src, src_end, dst, dst_end, s, d)) {
                return false;
            }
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
            if (mode == DecodeMode::strict) return false;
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

Result<std::size_t> decompress(std::span<const std::uint8_t> stream, std::span<std::uint8_t> out, DecodeMode mode) {
    const auto src_len = static_cast<std::int64_t>(stream.size());
    const auto dst_len = static_cast<std::int64_t>(out.size());
    const std::uint8_t* src = stream.data();
    std::int64_t s = 0;
    std::int64_t d = 0;
    if (!decode<true>(src, src_len, out.data(), dst_len, mode, s, d)) return Error::malformed_stream;
    if (mode == DecodeMode::strict) {
        while (s < src_len && src[s] == 0xFC) ++s;
        if (s != src_len) return Error::malformed_stream;
    }
    if (d != dst_len) return Error::malformed_stream;
    return out.size();
}

Result<std::size_t> decoded_size(std::span<const std::uint8_t> stream) {
    // Walked against an output that never fills, the codes run to the end of
    // the stream. Every code but 0xFC produces at least one byte, so a strict
    // decode into exactly the bytes counted here stops where this walk does,
    // with nothing but 0xFC bytes after it, and into any other length fails.
    constexpr std::int64_t unbounded = std::int64_t{1} << 62;
    std::int64_t s = 0;
    std::int64_t d = 0;
    if (!decode<false>(stream.data(), static_cast<std::int64_t>(stream.size()), nullptr, unbounded, DecodeMode::strict,
                       s, d)) {
        return Error::malformed_stream;
    }
    return static_cast<std::size_t>(d);
}

}  // namespace codec
