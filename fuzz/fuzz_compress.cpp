// Fuzz target: the compressor round-trips and matches its literal transcription byte for byte.
#include <cstdint>
#include <span>
#include <vector>

#include "codec/codec.h"
#include "codec/reference_compressor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Stretch small inputs into long repetitive ones now and then, so the
    // window, the budgets and the long-match limits are reached.
    std::vector<std::uint8_t> input(data, data + size);
    if (size > 4 && data[0] == 0xA5) {
        const std::size_t want = (static_cast<std::size_t>(data[1]) << 11) + size;
        while (input.size() < want) input.insert(input.end(), data + 2, data + size);
    }
    const std::size_t n = input.size();
    std::vector<std::uint8_t> fast(n + n / 8 + 64);
    std::vector<std::uint8_t> slow(fast.size());
    const codec::Result<std::size_t> fast_len = codec::compress(input, fast, codec::Padding::none);
    std::uint8_t* slow_end =
        reference::compress(input.data(), input.data() + n, slow.data(), slow.data() + slow.size(), false);
    if (fast_len.ok() != (slow_end != nullptr)) __builtin_trap();
    if (!fast_len) return 0;
    const std::size_t len = *fast_len;
    if (len != static_cast<std::size_t>(slow_end - slow.data())) __builtin_trap();
    for (std::size_t i = 0; i < len; ++i)
        if (fast[i] != slow[i]) __builtin_trap();
    std::vector<std::uint8_t> back(n);
    if (!codec::decompress(std::span(fast.data(), len), back, codec::DecodeMode::strict)) __builtin_trap();
    if (back != input) __builtin_trap();
    return 0;
}
