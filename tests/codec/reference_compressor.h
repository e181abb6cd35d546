// A plain, literal transcription of the compressor, used by the tests to judge the fast one.
//
// Nothing here is optimised: fresh tables per call, a running hash fed byte by
// byte, candidates compared byte by byte from their first byte. Any output
// that differs from codec::compress is a fault of the fast compressor.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace reference {

// codec::compress in the original's form: one past the stream's last byte
// (dst_end when pad is true, as Padding::end_codes), or null on any error.
std::uint8_t* compress(const std::uint8_t* src, const std::uint8_t* src_end, std::uint8_t* dst, std::uint8_t* dst_end,
                       bool pad);

// codec::try_compress in the original's form: nullopt on any error.
std::optional<std::vector<std::uint8_t>> try_compress(std::span<const std::uint8_t> src);

}  // namespace reference
