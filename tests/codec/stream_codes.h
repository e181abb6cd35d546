// Test helper: splits a compressor stream into its control codes, to check which copies were chosen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace codec_test {

struct StreamCode {
    unsigned form;  // bytes of the code itself: 1 (literal run or end), 2, 3 or 4 (copies)
    unsigned literals;
    unsigned copy_len;    // 0 for literal runs and end codes
    unsigned distance;    // 0 for literal runs and end codes
    std::size_t copy_at;  // output position where the copy starts
};

// Walks the codes after a 5-byte header; stops at the end of the stream.
// Assumes a well-formed stream as the compressor writes it.
inline std::vector<StreamCode> stream_codes(const std::vector<std::uint8_t>& s) {
    std::vector<StreamCode> codes;
    std::size_t i = 5;
    std::size_t out = 0;
    while (i < s.size()) {
        const unsigned b0 = s[i];
        StreamCode c{};
        if (b0 < 0x80) {
            c = {2, b0 & 3u, ((b0 >> 2) & 7u) + 3, ((b0 & 0x60u) << 3) + s[i + 1] + 1, 0};
        } else if (b0 < 0xC0) {
            c = {3, static_cast<unsigned>(s[i + 1] >> 6), (b0 & 0x3Fu) + 4, ((s[i + 1] & 0x3Fu) << 8) + s[i + 2] + 1,
                 0};
        } else if (b0 < 0xE0) {
            c = {4, b0 & 3u, ((b0 & 0x0Cu) << 6) + s[i + 3] + 5, ((b0 & 0x10u) << 12) + (s[i + 1] << 8u) + s[i + 2] + 1,
                 0};
        } else if (b0 < 0xFC) {
            c = {1, ((b0 & 0x1Fu) + 1) * 4, 0, 0, 0};
        } else {
            c = {1, b0 & 3u, 0, 0, 0};
        }
        i += c.form + c.literals;
        out += c.literals;
        c.copy_at = out;
        out += c.copy_len;
        codes.push_back(c);
    }
    return codes;
}

// The copy that starts at output position `at`, or null.
inline const StreamCode* copy_at(const std::vector<StreamCode>& codes, std::size_t at) {
    for (const auto& c : codes)
        if (c.copy_len != 0 && c.copy_at == at) return &c;
    return nullptr;
}

}  // namespace codec_test
