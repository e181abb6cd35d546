// Byte access: field order of the stores and loads, and reads past either end of a buffer.
#include "common/bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Checks the fixed-size stores and loads against written-out byte sequences, then reads at
// positions before, across and beyond the ends of a five-byte stream, where bytes outside it must
// come back as zero.
TEST(Bytes, stores_low_byte_first_and_the_stream_size_high_byte_first) {
    std::uint8_t b[8] = {};
    common::store_le16(b, 0xFB10);
    EXPECT_EQ(Bytes(b, b + 2), (Bytes{0x10, 0xFB}));
    EXPECT_EQ(common::load_le16(b), 0xFB10);
    common::store_le32(b, 0x12345678);
    EXPECT_EQ(Bytes(b, b + 4), (Bytes{0x78, 0x56, 0x34, 0x12}));
    EXPECT_EQ(common::load_le32(b), 0x12345678u);
    common::store_le64(b, 0x0102030405060708ull);
    EXPECT_EQ(Bytes(b, b + 8), (Bytes{8, 7, 6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(common::load_le64(b), 0x0102030405060708ull);
    common::store_be24(b, 0xAB123456);  // bits above 23 dropped
    EXPECT_EQ(Bytes(b, b + 3), (Bytes{0x12, 0x34, 0x56}));
}

TEST(Bytes, reads_past_either_end_give_zeros) {
    const Bytes stream = {1, 2, 3, 4, 5};
    const struct {
        std::int64_t pos;
        Bytes expect;
    } cases[] = {{0, {1, 2, 3, 4}}, {3, {4, 5, 0, 0}}, {-2, {0, 0, 1, 2}}, {-9, {0, 0, 0, 0}}, {1 << 30, {0, 0, 0, 0}}};
    for (const auto& c : cases) {
        // Filled with 0xEE so that an expected zero proves read_at wrote it.
        Bytes out(4, 0xEE);
        common::read_at(stream, c.pos, out);
        EXPECT_EQ(out, c.expect) << c.pos;
    }
    // The bytes 4, 5, 0, 0 with the lowest first: 4 + (5 << 8) = 0x0504.
    EXPECT_EQ(common::read_le32_at(stream, 3), 0x0504u);
}

}  // namespace
