// Fuzz target: the stream decoder in both modes, with the output length taken from the input.
#include <cstdint>
#include <vector>

#include "codec/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    // The first two bytes choose the output length; the rest is the stream.
    const int dst_len = (data[0] | (data[1] << 8)) % 20000;
    const std::uint8_t* src = data + 2;
    const int src_len = static_cast<int>(size - 2);
    std::vector<std::uint8_t> strict(static_cast<std::size_t>(dst_len));
    std::vector<std::uint8_t> prefix(static_cast<std::size_t>(dst_len));
    const bool strict_ok = codec::decompress_data(src, src_len, strict.data(), dst_len, false);
    const bool prefix_ok = codec::decompress_data(src, src_len, prefix.data(), dst_len, true);
    // Whatever strict mode accepts, prefix mode accepts with the same bytes.
    if (strict_ok && (!prefix_ok || strict != prefix)) __builtin_trap();
    return 0;
}
