// Test helper: runs the fast and the reference compressor and the decoder on whole byte vectors.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "codec/codec.h"
#include "reference_compressor.h"

namespace codec_test {

// Room for any stream of an n-byte input: header, end code, one code byte per 112 literals.
inline std::size_t stream_bound(std::size_t n) { return n + n / 100 + 16; }

inline std::vector<std::uint8_t> fast_stream(const std::vector<std::uint8_t>& in) {
    std::vector<std::uint8_t> out(stream_bound(in.size()));
    const codec::Result<std::size_t> length = codec::compress(in, out, codec::Padding::none);
    out.resize(length ? *length : 0);
    return out;
}

inline std::vector<std::uint8_t> reference_stream(const std::vector<std::uint8_t>& in) {
    std::vector<std::uint8_t> out(stream_bound(in.size()));
    std::uint8_t* end =
        reference::compress(in.data(), in.data() + in.size(), out.data(), out.data() + out.size(), false);
    out.resize(end == nullptr ? 0 : static_cast<std::size_t>(end - out.data()));
    return out;
}

// The strict-mode decoding of a stream into n bytes, or nullopt when it fails.
inline std::optional<std::vector<std::uint8_t>> decoded(const std::vector<std::uint8_t>& stream, std::size_t n) {
    std::vector<std::uint8_t> out(n);
    if (!codec::decompress(stream, out, codec::DecodeMode::strict)) return std::nullopt;
    return out;
}

// The mode a test's flag stands for.
inline codec::DecodeMode decode_mode(bool partial) {
    return partial ? codec::DecodeMode::prefix : codec::DecodeMode::strict;
}

// decoded_size as a number: -1 for a stream no strict decode accepts.
inline std::int64_t decoded_length(std::span<const std::uint8_t> stream) {
    const codec::Result<std::size_t> size = codec::decoded_size(stream);
    return size ? static_cast<std::int64_t>(*size) : -1;
}

// try_compress's stream, or nullopt whatever the error.
inline std::optional<std::vector<std::uint8_t>> stream_or_nothing(codec::Result<std::vector<std::uint8_t>> result) {
    if (!result) return std::nullopt;
    return std::move(*result);
}

}  // namespace codec_test
