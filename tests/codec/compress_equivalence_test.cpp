// Judges the fast compressor by the literal transcription on generated inputs, and checks round trips.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "codec/matchfinder.h"
#include "compress_helpers.h"
#include "generated_inputs.h"

namespace {

using codec_test::append;
using codec_test::Bytes;
using codec_test::Kind;
using codec_test::Rng;

void expect_same_as_reference(const Bytes& in, const char* what) {
    const Bytes fast = codec_test::fast_stream(in);
    const Bytes ref = codec_test::reference_stream(in);
    ASSERT_FALSE(ref.empty()) << what;
    if (fast != ref) {
        std::size_t i = 0;
        while (i < fast.size() && i < ref.size() && fast[i] == ref[i]) ++i;
        FAIL() << what << ": streams differ from byte " << i << " (fast " << fast.size() << " bytes, reference "
               << ref.size() << ")";
    }
    EXPECT_EQ(codec_test::decoded(fast, in.size()), in) << what;
}

struct Sizes {
    Kind kind;
    std::vector<std::size_t> sizes;
};

// Small sizes for every kind and sizes around the 131,072-byte window (an
// input of up to that size takes a scan that never checks the window). Text
// and small alphabets walk full 4,096-candidate chains at nearly every
// position, which the literal search pays for dearly: fewer large ones.
const Sizes plan[] = {
    {Kind::random, {0, 1, 2, 3, 4, 13, 14, 15, 100, 1000, 131071, 131072, 131073, 140000, 300000}},
    {Kind::runs, {3, 5, 17, 1000, 20000, 131073, 262200}},
    {Kind::phrases, {14, 300, 5000, 65536, 131072, 131075, 200000}},
    {Kind::records, {64, 4096, 70000, 140000}},
    {Kind::mixed, {50000, 180000}},
    {Kind::text, {20, 700, 9000, 40000, 140000}},
    {Kind::small_alphabet, {10, 500, 6000, 30000, 135000}},
};

TEST(CompressorEquivalence, fast_compressor_writes_the_reference_stream) {
    std::uint64_t seed = 1;
    for (const auto& p : plan) {
        for (std::size_t n : p.sizes) {
            const Bytes in = codec_test::generate(p.kind, n, seed++);
            const std::string what = std::string(codec_test::kind_name(p.kind)) + " " + std::to_string(n);
            expect_same_as_reference(in, what.c_str());
        }
    }
}

TEST(CompressorEquivalence, chains_built_partway_through_give_the_same_stream) {
    // Random bytes walk few chain steps, a small alphabet many: the
    // compressor builds its 8-byte chains once the alphabet has begun. These
    // inputs (seeds chosen for it) have them built 1,117 and 1,146 bytes into
    // the alphabet, and at 153,936, where the window no longer reaches back
    // to the start; the last one ends too soon after its alphabet begins for
    // them to be built at all.
    struct Case {
        std::size_t random_len;
        std::size_t alphabet_len;
        std::uint64_t seed;
    };
    const Case cases[] = {{1000, 6000, 500}, {20000, 40000, 502}, {140000, 150000, 504}, {2000, 2500, 506}};
    for (const auto& c : cases) {
        Bytes in = codec_test::generate(Kind::random, c.random_len, c.seed);
        append(in, codec_test::generate(Kind::small_alphabet, c.alphabet_len, c.seed + 1));
        expect_same_as_reference(
            in, ("random then small alphabet " + std::to_string(c.random_len) + " + " + std::to_string(c.alphabet_len))
                    .c_str());
    }
}

TEST(CompressorEquivalence, many_small_inputs_agree) {
    // Resource-sized inputs, one after another, as a package pass makes them:
    // each must see tables that read as fresh.
    codec_test::Rng rng(99);
    for (int i = 0; i < 300; ++i) {
        const auto kind = static_cast<Kind>(rng.below(7));
        const std::size_t n = rng.below(4) == 0 ? rng.below(20) : rng.below(3000);
        const Bytes in = codec_test::generate(kind, n, rng.next());
        expect_same_as_reference(in, codec_test::kind_name(kind));
    }
}

// Once a match of best bytes is in hand, the search also follows the chain
// of the bytes that end at offset best. A candidate nearer than that offset
// has those bytes at positions not inserted yet, so only pos's own chain can
// yield it. Here the search after a pending match finds three candidates: the
// nearest shares only three bytes (a repeat inside the period), the next is
// one period back in a periodic stretch and matches longest, and a far copy
// of the stretch's start, on both chains, matches less. A decoy copy of the
// stretch's first period lets the compressor step over it without a search.
Bytes near_and_far(Rng& rng) {
    Bytes out;
    const auto noise = [&](std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(0x80 | rng.byte()));
    };
    const std::size_t period = 8 + rng.below(33);
    Bytes unit(period);
    for (auto& b : unit) b = static_cast<std::uint8_t>(rng.below(64));
    const std::size_t again = 4 + rng.below(static_cast<std::uint32_t>(period - 7));
    std::copy(unit.begin(), unit.begin() + 3, unit.begin() + static_cast<std::ptrdiff_t>(again));
    unit[again + 3] = static_cast<std::uint8_t>(unit[3] ^ 1);
    const auto stretch = [&](std::size_t from, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) out.push_back(unit[(from + i) % period]);
    };
    const std::size_t near_len = 20 + rng.below(300);
    const std::size_t far_len = 16 + rng.below(static_cast<std::uint32_t>(near_len));
    const std::size_t pending_len = 3 + rng.below(static_cast<std::uint32_t>(far_len));
    noise(1000);
    stretch(period - 1, pending_len);  // the pending match of the last byte of the first period
    noise(1 + rng.below(2000));
    stretch(0, far_len);
    noise(1 + rng.below(2000));
    const std::size_t lead_at = out.size();
    noise(8);
    const Bytes lead(out.begin() + static_cast<std::ptrdiff_t>(lead_at), out.end());
    stretch(0, period - 1);  // the decoy
    noise(1 + rng.below(2000));
    append(out, lead);
    stretch(0, period + near_len);
    noise(200);
    return out;
}

TEST(CompressorEquivalence, near_overlapping_candidates_beat_far_copies) {
    Rng rng(2024);
    for (int i = 0; i < 400; ++i) {
        const Bytes in = near_and_far(rng);
        expect_same_as_reference(in, ("near and far " + std::to_string(i)).c_str());
        if (HasFatalFailure() || HasFailure()) return;
    }
}

// With no match in hand and the nearest 3-byte candidate more than 1,024
// back, the search may end at once when pos's 4-byte chain holds only hash
// mates: positions with pos's 4-byte hash but other bytes. Here a kept 4-byte
// match (under 16,384 back) lies behind 0 to 6 such mates, nearer ones
// first, so an early end that gave up on a chain of mates too soon would
// drop it.
Bytes match_behind_hash_mates(Rng& rng, unsigned mates) {
    const auto word = [](const std::uint8_t* b) {
        std::uint64_t w = 0;
        for (int i = 3; i >= 0; --i) w = (w << 8) | b[i];
        return w;
    };
    const auto hash4 = [&](const std::uint8_t* b) { return codec::prefix_hash<4>(codec::Lead{word(b), 0}); };
    std::uint8_t target[4];
    for (auto& b : target) b = static_cast<std::uint8_t>(rng.below(128));
    Bytes out;
    const auto noise = [&](std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(0x80 | rng.byte()));
    };
    noise(100);
    out.insert(out.end(), target, target + 4);
    out.push_back(0x11);
    noise(2000 + rng.below(3000));
    for (unsigned m = 0; m < mates; ++m) {
        std::uint8_t mate[4];
        do {
            for (auto& b : mate) b = static_cast<std::uint8_t>(rng.below(128));
        } while (hash4(mate) != hash4(target) || codec::hash3(mate) == codec::hash3(target));
        out.insert(out.end(), mate, mate + 4);
        noise(1 + rng.below(200));
    }
    noise(1100 + rng.below(500));
    out.insert(out.end(), target, target + 4);
    out.push_back(0x22);
    noise(50);
    return out;
}

TEST(CompressorEquivalence, a_kept_match_behind_hash_mates_is_found) {
    Rng rng(77);
    for (unsigned mates = 0; mates <= 6; ++mates) {
        for (int i = 0; i < 3; ++i) {
            const Bytes in = match_behind_hash_mates(rng, mates);
            expect_same_as_reference(in, ("mates " + std::to_string(mates)).c_str());
        }
    }
}

TEST(CompressorEquivalence, earlier_inputs_do_not_leak_into_later_ones) {
    // A large input fills the tables with positions and links; a following
    // small input with the same content must compress as if alone.
    const Bytes big = codec_test::generate(Kind::phrases, 200000, 5);
    const Bytes small(big.begin() + 1000, big.begin() + 5000);
    const Bytes alone = codec_test::fast_stream(small);
    codec_test::fast_stream(big);
    EXPECT_EQ(codec_test::fast_stream(small), alone);
    EXPECT_EQ(alone, codec_test::reference_stream(small));
}

TEST(CompressorEquivalence, each_thread_gets_the_same_streams) {
    const Bytes a = codec_test::generate(Kind::mixed, 60000, 11);
    const Bytes b = codec_test::generate(Kind::text, 20000, 12);
    const Bytes expect_a = codec_test::fast_stream(a);
    const Bytes expect_b = codec_test::fast_stream(b);
    Bytes got_a, got_b;
    std::thread ta([&] { got_a = codec_test::fast_stream(a); });
    std::thread tb([&] {
        codec_test::fast_stream(a);
        got_b = codec_test::fast_stream(b);
    });
    ta.join();
    tb.join();
    EXPECT_EQ(got_a, expect_a);
    EXPECT_EQ(got_b, expect_b);
}

TEST(HashTables, every_new_input_starts_with_empty_buckets_even_when_the_count_wraps) {
    // Inputs of the largest size advance the position count by 2^24 each; 300
    // of them wrap the 32-bit count at least once.
    codec::Hash hash;
    for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(hash.begin(codec::MAX_INPUT_LEN));
        const codec::Chains<false> chains = hash.chains<false>();
        EXPECT_EQ(chains.insert(0, 0x1234), -1) << i;
        EXPECT_EQ(chains.insert(7, 0x1234), 0) << i;
        EXPECT_EQ(chains.insert(codec::MAX_INPUT_LEN - 1, 0x1234), 7) << i;
        EXPECT_EQ(chains.insert(8, 0x0042), -1) << i;
        // Each position's link leads to the one before it in its bucket, and
        // its rank counts one more than that one's.
        EXPECT_EQ(chains.stored_prev(codec::MAX_INPUT_LEN - 1), chains.base() + 7) << i;
        EXPECT_EQ(chains.stored_prev(7), chains.base() + 0) << i;
        EXPECT_EQ(chains.rank(codec::MAX_INPUT_LEN - 1) - chains.rank(7), 1u) << i;
        EXPECT_EQ(chains.rank(7) - chains.rank(0), 1u) << i;
    }
}

}  // namespace
