// The literal transcription of the stream decoder: header checks, then one control code per round.
#include "reference_decoder.h"

namespace reference {

namespace {

int header_length(unsigned flags) {
    const int width = (flags & 0x80) ? 4 : 3;
    return (flags & 0x01) ? 2 + 2 * width : 2 + width;
}

}  // namespace

bool decompress_data(const std::uint8_t* src, int src_len, std::uint8_t* dst, int dst_len, bool partial) {
    // 1. Header and at least one code byte; flag and magic.
    if (src_len < 1) return false;
    if (src_len < header_length(src[0]) + 1) return false;
    if ((src[0] & 0x3E) != 0x10) return false;
    if (src[1] != 0xFB) return false;
    if (dst_len < 0) return false;

    // 2. The size fields are skipped unread.
    long long s = header_length(src[0]);
    long long d = 0;
    for (;;) {
        // 3. The code byte.
        const unsigned b0 = src[s];
        s += 1;
        // 4. The rest of the code, and its literal count, copy length and offset.
        long long lit = 0;
        long long n = 0;
        long long dist = 0;
        if (b0 <= 0x7F) {
            if (s == src_len) return false;
            const unsigned b1 = src[s];
            s += 1;
            lit = b0 & 0x03;
            n = ((b0 >> 2) & 0x07) + 3;
            dist = ((b0 & 0x60) << 3) + b1 + 1;
        } else if (b0 <= 0xBF) {
            if (s + 2 > src_len) return false;
            const unsigned b1 = src[s];
            const unsigned b2 = src[s + 1];
            s += 2;
            lit = b1 >> 6;
            n = (b0 & 0x3F) + 4;
            dist = ((b1 & 0x3F) << 8) + b2 + 1;
        } else if (b0 <= 0xDF) {
            if (s + 3 > src_len) return false;
            const unsigned b1 = src[s];
            const unsigned b2 = src[s + 1];
            const unsigned b3 = src[s + 2];
            s += 3;
            lit = b0 & 0x03;
            n = ((b0 & 0x0C) << 6) + b3 + 5;
            dist = ((b0 & 0x10) << 12) + (b1 << 8) + b2 + 1;
        } else if (b0 <= 0xFB) {
            lit = ((b0 & 0x1F) + 1) * 4;
        } else {
            lit = b0 & 0x03;
        }

        // 5. Fit check.
        if (s + lit > src_len || d + lit + n > dst_len) {
            if (!partial) return false;
            const long long room = dst_len - d;
            if (lit > room) lit = room;
            if (n > room - lit) n = room - lit;
            if (s + lit > src_len) return false;
        }

        // 6. Literals.
        for (long long i = 0; i < lit; ++i) dst[d + i] = src[s + i];
        s += lit;
        d += lit;

        // 7. The copy, byte by byte, each byte read after the ones before it are written.
        if (n != 0) {
            if (dist > d) return false;
            for (long long i = 0; i < n; ++i) dst[d + i] = dst[d + i - dist];
            d += n;
        }

        // 8. Another code while both the stream and the output have room.
        if (!(s < src_len && d < dst_len)) break;
    }

    // 9. Prefix mode: the output must be full.
    if (partial) return d == dst_len;

    // 10. Strict mode: only 0xFC bytes may follow, and the output must be full.
    while (s < src_len && src[s] == 0xFC) s += 1;
    return s == src_len && d == dst_len;
}

}  // namespace reference
