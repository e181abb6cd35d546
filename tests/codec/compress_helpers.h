// Test helper: runs the fast and the reference compressor and the decoder on whole byte vectors.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "codec/codec.h"
#include "reference_compressor.h"

namespace codec_test {

// Room for any stream of an n-byte input: header, end code, one code byte per 112 literals.
inline std::size_t stream_bound(std::size_t n) { return n + n / 100 + 16; }

inline std::vector<std::uint8_t> fast_stream(const std::vector<std::uint8_t>& in) {
    std::vector<std::uint8_t> out(stream_bound(in.size()));
    std::uint8_t* end = codec::compress(in.data(), in.data() + in.size(), out.data(), out.data() + out.size(), false);
    out.resize(end == nullptr ? 0 : static_cast<std::size_t>(end - out.data()));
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
    if (!codec::decompress_data(stream.data(), static_cast<int>(stream.size()), out.data(), static_cast<int>(n), false))
        return std::nullopt;
    return out;
}

}  // namespace codec_test
