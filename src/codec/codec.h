// The compressed resource stream: header records, the decoder and the exact compressor.
//
// A stream is a 5- to 10-byte header (flag byte, magic 0xFB, one or two size
// fields) followed by control codes that mix literal bytes with copies of up
// to 1,028 bytes reaching up to 131,072 bytes back. The codec works on whole
// buffers in memory, does no I/O and prints nothing. Every call takes spans
// and returns a Result: its value, or the Error that prevented it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/assert.h"

namespace codec {

// Compressor parameters; every one of them decides output bytes.
inline constexpr unsigned HASH_SIZE = 65536;     // hash buckets (16-bit hash)
inline constexpr unsigned WINDOW_SIZE = 131072;  // link table size and longest copy distance
inline constexpr unsigned MAX_CHAIN = 4096;      // candidates per search (a quarter once prev_len >= GOOD_LEN)
inline constexpr unsigned GOOD_LEN = 32;
inline constexpr unsigned NICE_LEN = 258;               // a search stops at the first match this long
inline constexpr unsigned LAZY_LIMIT = 257;             // the next position is searched only when prev_len <= this
inline constexpr unsigned MAX_MATCH = 1028;             // longest copy a four-byte code carries
inline constexpr unsigned MAX_DIST_LEN3 = 1024;         // furthest a 3-byte match may reach (a further one is dropped)
inline constexpr unsigned MAX_DIST_LEN4 = 16384;        // furthest a 4-byte match may reach (a further one is dropped)
inline constexpr std::size_t MAX_INPUT_LEN = 0xFFFFFF;  // largest input the compressor accepts
inline constexpr std::size_t MIN_INPUT_LEN = 14;        // try_compress refuses anything shorter

// Why a call below did not do what was asked.
enum class Error : std::uint8_t {
    malformed_stream,  // the stream does not decode to the length asked for (or not at all)
    input_too_short,   // try_compress: fewer than MIN_INPUT_LEN bytes
    input_too_long,    // more than MAX_INPUT_LEN bytes to compress
    no_room,           // the stream does not fit the output (try_compress: it would not be shorter)
    out_of_memory,     // no memory for the compressor's tables or the stream
};

// A value, or the Error that prevented it.
template <class T>
class [[nodiscard]] Result {
   public:
    Result(T value) : value_(std::move(value)) {}  // NOLINT: a value converts implicitly
    Result(Error error) : error_(error) {}         // NOLINT: so does an error
    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    Error error() const {
        COMPRESSIFY_ASSERT(!ok());
        return *error_;
    }
    const T& value() const& {
        COMPRESSIFY_ASSERT(ok());
        return value_;
    }
    T& value() & {
        COMPRESSIFY_ASSERT(ok());
        return value_;
    }
    T&& value() && {
        COMPRESSIFY_ASSERT(ok());
        return std::move(value_);
    }
    T value_or(T other) const { return ok() ? value_ : other; }
    const T& operator*() const& { return value(); }
    T& operator*() & { return value(); }
    const T* operator->() const { return &value(); }
    T* operator->() { return &value(); }

   private:
    T value_{};
    std::optional<Error> error_;
};

// The stream header: flag byte, magic 0xFB, the decoded size (3 bytes, or
// 4 with flag bit 7, high byte first), and with flag bit 0 a second size field
// of the same width. The compressor writes the 5-byte form: flag 0x10, magic,
// 3-byte size.
struct StreamHeader {
    static constexpr std::uint8_t FLAGS = 0x10;
    static constexpr std::uint8_t MAGIC = 0xFB;
    static constexpr std::size_t WRITTEN_LENGTH = 5;

    // Header length for a flag byte: 5, 6, 8 or 10.
    static std::size_t length(std::uint8_t flags);
    // Writes the compressor's header for decoded_size bytes (at most MAX_INPUT_LEN) at out.
    static void write(std::span<std::uint8_t, WRITTEN_LENGTH> out, std::uint32_t decoded_size);
};

// How much of a stream a decode asks for.
enum class DecodeMode {
    strict,  // the stream produces exactly out.size() bytes, followed by nothing but 0xFC bytes
    prefix,  // its first out.size() bytes; the rest of the stream is not examined
};

// What the compressor leaves in the output after the stream.
enum class Padding {
    none,       // nothing: the result tells where the stream ends
    end_codes,  // the rest of the output is filled with 0xFC bytes
};

// Expands stream into exactly out.size() bytes at out; the result is
// out.size(), or Error::malformed_stream. Never reads outside stream nor
// writes outside out; after a failure out holds garbage.
Result<std::size_t> decompress(std::span<const std::uint8_t> stream, std::span<std::uint8_t> out, DecodeMode mode);

// The number of bytes the stream produces, checked as strictly as a decode
// but without writing anything; Error::malformed_stream when no strict decode
// of it can succeed. A strict decompress into n bytes succeeds exactly when n
// is this value, so a caller can refuse a claimed length before allocating it.
Result<std::size_t> decoded_size(std::span<const std::uint8_t> stream);

class Hash;

// The exact compressor with its work tables: made at its first input and
// reused for every later one, so a thread that compresses many inputs keeps
// one Compressor. One input at a time: a Compressor is not shared by threads
// at once.
class Compressor {
   public:
    Compressor() noexcept;
    ~Compressor();
    Compressor(Compressor&&) noexcept;
    Compressor& operator=(Compressor&&) noexcept;
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;

    // Compresses input into out (which must not overlap it). The result is
    // the length of the stream (out.size() with Padding::end_codes), or
    // Error::input_too_long, Error::no_room when the stream does not fit, or
    // Error::out_of_memory.
    Result<std::size_t> compress(std::span<const std::uint8_t> input, std::span<std::uint8_t> out, Padding padding);

    // The stream for input when it is strictly shorter than input (at most
    // input.size() - 1 bytes, header included); otherwise
    // Error::input_too_short (13 bytes or less), Error::input_too_long,
    // Error::no_room (compression does not pay) or Error::out_of_memory.
    Result<std::vector<std::uint8_t>> try_compress(std::span<const std::uint8_t> input);

   private:
    std::unique_ptr<Hash> hash_;
};

// The same with a Compressor of their own, its tables made for this input alone.
Result<std::size_t> compress(std::span<const std::uint8_t> input, std::span<std::uint8_t> out, Padding padding);
Result<std::vector<std::uint8_t>> try_compress(std::span<const std::uint8_t> input);

}  // namespace codec
