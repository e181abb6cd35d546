// A plain, literal transcription of the stream decoder, used by the tests to judge the fast one.
//
// One code at a time, every byte copied by itself, each check written where
// the decoding steps name it. Any result or output byte that differs from
// codec::decompress is a fault of the fast decoder.
#pragma once

#include <cstdint>

namespace reference {

// codec::decompress in the original's form: true on success, partial for
// DecodeMode::prefix, dst_len bytes at dst.
bool decompress_data(const std::uint8_t* src, int src_len, std::uint8_t* dst, int dst_len, bool partial);

}  // namespace reference
