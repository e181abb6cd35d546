// The packaged-file checksum: published vectors and the byte-at-a-time definition.
#include "s3pack/crc64.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string_view>
#include <vector>

namespace {

// The checksum exactly as defined: one bit at a time, most significant first.
std::uint64_t reference_crc(std::span<const std::uint8_t> buf) {
    std::uint64_t r = 0xFFFFFFFFFFFF0000ull;
    for (std::uint8_t b : buf) {
        // The byte enters at the top of the register, because the bits leave from there: the loop
        // below shifts left and applies the polynomial whenever a one falls out.
        r ^= static_cast<std::uint64_t>(b) << 56;
        for (int bit = 0; bit < 8; ++bit) {
            r = (r & 0x8000000000000000ull) ? (r << 1) ^ 0x42F0E1EBA9EA3693ull : r << 1;
        }
    }
    // There is no final inversion, so empty input returns the initial register, which is the first
    // vector in the test below.
    return r;
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(sims3pack_crc64, MatchesPublishedVectorsNotOtherCrc64Variants) {
    struct Case {
        std::string_view input;
        std::uint64_t crc;
    };
    const Case cases[] = {
        {"", 0xFFFFFFFFFFFF0000ull},
        {"123456789", 0x6534DB34A3DBDA5Aull},
        {"abc", 0xFB747E3AF90B68FDull},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(s3pack::sims3pack_crc64(as_bytes(c.input)), c.crc) << '"' << c.input << '"';
    }
    // CRC-64/ECMA-182 and CRC-64/WE give other values over the same input.
    EXPECT_NE(s3pack::sims3pack_crc64(as_bytes("123456789")), 0x6C40DF5F0B497347ull);
    EXPECT_NE(s3pack::sims3pack_crc64(as_bytes("123456789")), 0x62EC59E3F1A4F00Aull);
}

TEST(sims3pack_crc64, EightByteStepsAgreeWithBitwiseDefinitionAtEveryLengthAndAlignment) {
    std::mt19937_64 rng(12345);
    std::vector<std::uint8_t> buf(1 << 16);
    for (auto& b : buf) b = static_cast<std::uint8_t>(rng());
    // Lengths up to 40 cover no step up to five whole steps of eight bytes, each with every
    // possible rest of 0 to 7 bytes. The last byte used is well inside the 65536 of buf.
    for (std::size_t len = 0; len <= 40; ++len) {
        for (std::size_t align = 0; align < 8; ++align) {
            const auto part = std::span<const std::uint8_t>(buf).subspan(align, len);
            ASSERT_EQ(s3pack::sims3pack_crc64(part), reference_crc(part)) << "len " << len << " align " << align;
        }
    }
    EXPECT_EQ(s3pack::sims3pack_crc64(buf), reference_crc(buf));
    // 1000 bytes are exactly 125 steps, while 1001 leave one byte over.
    const std::vector<std::uint8_t> zeros(1000, 0), ones(1001, 0xFF);
    EXPECT_EQ(s3pack::sims3pack_crc64(zeros), reference_crc(zeros));
    EXPECT_EQ(s3pack::sims3pack_crc64(ones), reference_crc(ones));
}

TEST(sims3pack_crc64, BytesHandedInPiecesGiveTheChecksumOfTheWhole) {
    std::mt19937_64 rng(777);
    std::vector<std::uint8_t> buf(5000);
    for (auto& b : buf) b = static_cast<std::uint8_t>(rng());
    const std::uint64_t whole = s3pack::sims3pack_crc64(buf);
    // Cuts at every length from 0 to 17 bytes, so pieces end at every
    // position within an eight-byte step; the last piece takes the rest.
    for (std::size_t step = 0; step <= 17; ++step) {
        s3pack::Crc64 crc;
        std::size_t pos = 0;
        for (std::size_t cut = 1; pos < buf.size(); ++cut) {
            // The sizes run in a cycle of 18 and step only shifts where it starts: step 0 begins
            // with 1, 2, 3, and step 17 with an empty piece, as (17 + 1) % 18 is 0. A full cycle
            // takes 153 bytes, so the empty pieces cannot stall the loop.
            const std::size_t n = std::min(buf.size() - pos, (step + cut) % 18);
            crc.update(std::span<const std::uint8_t>(buf).subspan(pos, n));
            pos += n;
        }
        EXPECT_EQ(crc.value(), whole) << "step " << step;
    }
    // An object that was never updated has to agree with the checksum of no bytes.
    EXPECT_EQ(s3pack::Crc64().value(), s3pack::sims3pack_crc64({}));
}

}  // namespace
