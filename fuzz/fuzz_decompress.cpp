// Fuzz target: the stream decoder in both modes, judged by the byte-by-byte reference decoder.
#include <cstdint>
#include <span>
#include <vector>

#include "codec/codec.h"
#include "codec/reference_decoder.h"

namespace {

// Decodes with both decoders; any difference in result or delivered bytes is a fault.
bool decode_alike(const std::uint8_t* src, int src_len, int dst_len, bool partial, std::vector<std::uint8_t>& out) {
    out.assign(static_cast<std::size_t>(dst_len), 0);
    std::vector<std::uint8_t> ref(static_cast<std::size_t>(dst_len), 0);
    const bool ok = codec::decompress(std::span(src, static_cast<std::size_t>(src_len)), out,
                                      partial ? codec::DecodeMode::prefix : codec::DecodeMode::strict)
                        .ok();
    const bool ref_ok = reference::decompress_data(src, src_len, ref.data(), dst_len, partial);
    if (ok != ref_ok || (ok && out != ref)) __builtin_trap();
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    // The first two bytes choose the output length; the rest is the stream.
    const int dst_len = (data[0] | (data[1] << 8)) % 20000;
    const std::uint8_t* src = data + 2;
    const int src_len = static_cast<int>(size - 2);
    std::vector<std::uint8_t> strict;
    std::vector<std::uint8_t> prefix;
    const bool strict_ok = decode_alike(src, src_len, dst_len, false, strict);
    const bool prefix_ok = decode_alike(src, src_len, dst_len, true, prefix);
    // Whatever strict mode accepts, prefix mode accepts with the same bytes.
    if (strict_ok && (!prefix_ok || strict != prefix)) __builtin_trap();
    // decoded_size names the one length a strict decode accepts.
    const codec::Result<std::size_t> walked = codec::decoded_size(std::span(src, static_cast<std::size_t>(src_len)));
    const std::int64_t size_walked = walked ? static_cast<std::int64_t>(*walked) : -1;
    if (strict_ok != (size_walked == dst_len)) __builtin_trap();
    if (size_walked >= 0 && size_walked <= 20000 && size_walked != dst_len) {
        std::vector<std::uint8_t> exact;
        if (!decode_alike(src, src_len, static_cast<int>(size_walked), false, exact)) __builtin_trap();
    }
    return 0;
}
