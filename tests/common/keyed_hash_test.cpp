// The keyed hash of the loader's tables: SipHash-2-4 as published.
#include "common/keyed_hash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

std::vector<std::uint8_t> counting(std::size_t n) {
    std::vector<std::uint8_t> b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i);
    return b;
}

// The published test values: key 00 01 .. 0f, messages 00 01 .. of length 0, 1 and 15.
TEST(KeyedHash, siphash_gives_the_published_values) {
    const common::SipKey key{0x0706050403020100ull, 0x0F0E0D0C0B0A0908ull};
    EXPECT_EQ(common::siphash24(key, counting(0)), 0x726FDB47DD0E0E31ull);
    EXPECT_EQ(common::siphash24(key, counting(1)), 0x74F839C593DC67FDull);
    EXPECT_EQ(common::siphash24(key, counting(15)), 0xA129CA6149BE45E5ull);
}

}  // namespace
