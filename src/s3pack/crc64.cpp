// The packaged-file checksum: a CRC-64 computed eight bytes at a time.
//
// The checksum is the plain byte-at-a-time CRC, most significant bit first:
//
//     R = 0xFFFFFFFFFFFF0000
//     for each byte b:  R = (R << 8) ^ T0[(R >> 56) ^ b]
//
// where T0[i] is i << 56 after eight shift-and-XOR steps of the polynomial
// 0x42F0E1EBA9EA3693. There is no reflection and no final XOR.
//
// Slicing by eight. The CRC is linear over GF(2), so the effect of eight bytes
// can be split into the effect of each byte followed by the zero bytes that
// come after it. Let Tn[i] be the register after feeding i << 56 through one
// table step and then n zero bytes: T0 as above, Tn[i] = (Tn-1[i] << 8) ^
// T0[Tn-1[i] >> 56]. XOR the register with the next eight bytes read as one
// big-endian word x; byte k of x counted from the top (k = 0..7) is followed
// by 7 - k more bytes, so the new register is the XOR of T(7-k)[byte k]. The
// result is bit for bit the byte-at-a-time value; the tail of fewer than
// eight bytes runs byte at a time. The register is all the state there is,
// so bytes handed in pieces (Crc64) give the same value however they are cut.
#include "s3pack/crc64.h"

#include <array>

namespace s3pack {
namespace {

constexpr std::uint64_t POLY = 0x42F0E1EBA9EA3693ull;

using Tables = std::array<std::array<std::uint64_t, 256>, 8>;

constexpr Tables make_tables() {
    Tables t{};
    for (std::uint64_t i = 0; i < 256; ++i) {
        std::uint64_t r = i << 56;
        for (int bit = 0; bit < 8; ++bit) {
            r = (r & 0x8000000000000000ull) ? (r << 1) ^ POLY : r << 1;
        }
        t[0][i] = r;
    }
    for (std::size_t n = 1; n < 8; ++n) {
        for (std::size_t i = 0; i < 256; ++i) {
            const std::uint64_t prev = t[n - 1][i];
            t[n][i] = (prev << 8) ^ t[0][prev >> 56];
        }
    }
    return t;
}

constexpr Tables TABLES = make_tables();
static_assert(TABLES[0][0] == 0 && TABLES[0][1] == POLY);

inline std::uint64_t load_be64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int k = 0; k < 8; ++k) v = (v << 8) | p[k];
    return v;
}

}  // namespace

std::uint64_t sims3pack_crc64(std::span<const std::uint8_t> buf) {
    Crc64 crc;
    crc.update(buf);
    return crc.value();
}

void Crc64::update(std::span<const std::uint8_t> buf) {
    std::uint64_t r = value_;
    const std::uint8_t* p = buf.data();
    std::size_t n = buf.size();
    for (; n >= 8; n -= 8, p += 8) {
        const std::uint64_t x = r ^ load_be64(p);
        r = TABLES[7][x >> 56] ^ TABLES[6][(x >> 48) & 0xFF] ^ TABLES[5][(x >> 40) & 0xFF] ^
            TABLES[4][(x >> 32) & 0xFF] ^ TABLES[3][(x >> 24) & 0xFF] ^ TABLES[2][(x >> 16) & 0xFF] ^
            TABLES[1][(x >> 8) & 0xFF] ^ TABLES[0][x & 0xFF];
    }
    for (; n > 0; --n, ++p) {
        r = (r << 8) ^ TABLES[0][(r >> 56) ^ *p];
    }
    value_ = r;
}

}  // namespace s3pack
