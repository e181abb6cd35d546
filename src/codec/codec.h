// The compressed resource stream: header records, the decoder and the exact compressor.
//
// A stream is a 5- to 10-byte header (flag byte, magic 0xFB, one or two size
// fields) followed by control codes that mix literal bytes with copies of up
// to 1,028 bytes reaching up to 131,072 bytes back. The codec works on whole
// buffers in memory, does no I/O and prints nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace codec {

// Compressor parameters; every one of them decides output bytes.
inline constexpr unsigned HASH_SIZE = 65536;     // hash buckets (16-bit hash)
inline constexpr unsigned WINDOW_SIZE = 131072;  // link table size and longest copy distance
inline constexpr unsigned MAX_CHAIN = 4096;      // candidates per search (a quarter once prev_len >= GOOD_LEN)
inline constexpr unsigned GOOD_LEN = 32;
inline constexpr unsigned NICE_LEN = 258;            // a search stops at the first match this long
inline constexpr unsigned LAZY_LIMIT = 257;          // the next position is searched only when prev_len <= this
inline constexpr unsigned MAX_MATCH = 1028;          // longest copy a four-byte code carries
inline constexpr unsigned MAX_DIST_LEN3 = 1024;      // furthest a 3-byte match may reach (a further one is dropped)
inline constexpr unsigned MAX_DIST_LEN4 = 16384;     // furthest a 4-byte match may reach (a further one is dropped)
inline constexpr unsigned MAX_INPUT_LEN = 0xFFFFFF;  // largest input the compressor accepts
inline constexpr unsigned MIN_INPUT_LEN = 14;        // try_compress refuses anything shorter

// Two- and three-byte unaligned fields of the stream header.
struct word {
    std::uint8_t b[2];
};
struct word3be {
    std::uint8_t b[3];
};
void put(word& w, unsigned v);     // low byte first
void put(word3be& w, unsigned v);  // high byte first; bits above 23 dropped

// The 5-byte header the compressor writes: flag 0x10, magic 0xFB, size (3 bytes, big-endian).
struct dbpf_compressed_file_header {
    word id;
    word3be size;
    // Header length for a flag byte: 5, 6, 8 or 10.
    static int sz(unsigned char flags);
};

// Expands the stream src[0, src_len) into exactly dst_len bytes at dst.
// Strict mode (partial false): the stream must produce exactly dst_len bytes and
// may be followed only by 0xFC bytes. Prefix mode: the first dst_len bytes are
// delivered and the rest of the stream is not examined. Never reads past
// src_len nor writes past dst_len. On false dst holds garbage.
bool decompress_data(const std::uint8_t* src, int src_len, std::uint8_t* dst, int dst_len, bool partial);

// The number of bytes the stream produces, checked as strictly as a decode
// but without writing anything; -1 when no strict decode of it can succeed.
// decompress_data(src, src_len, dst, n, false) succeeds exactly when n is
// this value, so a caller can refuse a claimed length before allocating it.
std::int64_t decoded_size(const std::uint8_t* src, int src_len);

// Compresses [src, src_end) into [dst, dst_end). Returns one past the stream's
// last byte (dst_end when pad is true: the rest is filled with 0xFC), or null
// when the input exceeds MAX_INPUT_LEN or the stream does not fit.
std::uint8_t* compress(const std::uint8_t* src, const std::uint8_t* src_end, std::uint8_t* dst, std::uint8_t* dst_end,
                       bool pad);

// The stream for src when it is strictly shorter than src (at most len - 1 bytes,
// header included); nullopt for inputs of 13 bytes or less, above MAX_INPUT_LEN, or
// when compression does not pay.
std::optional<std::vector<std::uint8_t>> try_compress(std::span<const std::uint8_t> src);

}  // namespace codec
