// Tests of the match-selection rules on inputs built to sit exactly at each limit:
// distances per code length, the window edge, the candidate budgets, the lazy-match thresholds.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "compress_helpers.h"
#include "generated_inputs.h"
#include "stream_codes.h"

namespace {

using codec_test::append;
using codec_test::Bytes;
using codec_test::copy_at;
using codec_test::stream_codes;

unsigned hash_at(const Bytes& b, std::size_t p) { return ((b[p] << 12) ^ (b[p + 1] << 6) ^ b[p + 2]) & 0xFFFF; }

// Positions strictly between `from` and `to` that share to's hash bucket.
std::size_t bucket_mates_between(const Bytes& b, std::size_t from, std::size_t to) {
    std::size_t count = 0;
    for (std::size_t p = from + 1; p < to; ++p)
        if (hash_at(b, p) == hash_at(b, to)) ++count;
    return count;
}

// A sequence over the bytes 0 to 127 in which no two-byte string occurs twice
// (a de Bruijn sequence), so it holds no match at all.
const Bytes& matchless() {
    static const Bytes seq = [] {
        Bytes out;
        constexpr int k = 128;
        std::vector<int> a(3, 0);
        // FKM algorithm for strings of length 2 over k symbols.
        auto db = [&](auto&& self, int t, int p) -> void {
            if (t > 2) {
                if (2 % p == 0)
                    for (int i = 1; i <= p; ++i) out.push_back(static_cast<std::uint8_t>(a[i]));
                return;
            }
            a[t] = a[t - p];
            self(self, t + 1, p);
            for (int j = a[t - p] + 1; j < k; ++j) {
                a[t] = j;
                self(self, t + 1, t);
            }
        };
        db(db, 1, 1);
        out.push_back(out.front());
        return out;
    }();
    return seq;
}

Bytes matchless(std::size_t n, std::size_t from = 0) {
    return Bytes(matchless().begin() + static_cast<std::ptrdiff_t>(from),
                 matchless().begin() + static_cast<std::ptrdiff_t>(from + n));
}

// Compresses with both compressors, checks they agree and that the stream decodes.
std::vector<codec_test::StreamCode> codes_of(const Bytes& in) {
    const Bytes stream = codec_test::fast_stream(in);
    EXPECT_EQ(stream, codec_test::reference_stream(in));
    EXPECT_EQ(codec_test::decoded(stream, in.size()), in);
    return stream_codes(stream);
}

TEST(MatchRules, filler_holds_no_repeated_pair) {
    EXPECT_EQ(matchless().size(), 128u * 128u + 1);
    const Bytes stream = codec_test::fast_stream(matchless());
    for (const auto& c : stream_codes(stream)) EXPECT_EQ(c.copy_len, 0u);
}

struct DistanceCase {
    const char* name;
    std::size_t match_len;
    std::size_t distance;
    unsigned expected_form;  // 0: stays literal
};

TEST(MatchRules, short_matches_are_coded_only_within_reach_of_their_short_codes) {
    const DistanceCase cases[] = {
        {"3 bytes at 1024: two-byte code", 3, 1024, 2},       {"3 bytes at 1025: literal", 3, 1025, 0},
        {"4 bytes at 1025: three-byte code", 4, 1025, 3},     {"4 bytes at 16384: three-byte code", 4, 16384, 3},
        {"4 bytes at 16385: literal", 4, 16385, 0},           {"5 bytes at 16385: four-byte code", 5, 16385, 4},
        {"10 bytes at 1024: two-byte code", 10, 1024, 2},     {"11 bytes at 1024: three-byte code", 11, 1024, 3},
        {"67 bytes at 16384: three-byte code", 67, 16384, 3}, {"68 bytes at 100: four-byte code", 68, 100, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A marker of high bytes, a filler with no match, the marker again.
        Bytes marker;
        for (std::size_t i = 0; i < c.match_len; ++i) marker.push_back(static_cast<std::uint8_t>(0x80 + i));
        Bytes in = marker;
        append(in, matchless(c.distance - c.match_len));
        append(in, marker);
        const auto codes = codes_of(in);
        const auto* copy = copy_at(codes, c.distance);
        std::size_t copies = 0;
        for (const auto& code : codes) copies += code.copy_len != 0;
        if (c.expected_form == 0) {
            EXPECT_EQ(copies, 0u);
        } else {
            ASSERT_NE(copy, nullptr);
            EXPECT_EQ(copies, 1u);
            EXPECT_EQ(copy->form, c.expected_form);
            EXPECT_EQ(copy->distance, c.distance);
            EXPECT_EQ(copy->copy_len, c.match_len);
        }
    }
}

struct Occurrence {
    std::size_t len;       // how many leading bytes of the marker occur there
    std::size_t distance;  // how far before the last, whole marker
};

struct NearFarCase {
    const char* name;
    std::vector<Occurrence> earlier;  // furthest first
    std::size_t copy_dist;            // expected copy at the last marker (0: none) ...
    std::size_t copy_len;             // ... and length
};

// Where several earlier matches compete, the longest counts even when it is
// then dropped for being out of a short code's reach: a kept shorter match
// nearer by must not take its place, and a longer one further back still wins.
TEST(MatchRules, a_dropped_longest_match_is_not_replaced_by_a_shorter_one) {
    const NearFarCase cases[] = {
        {"3 bytes at 1000, 4 bytes at 20000: 4 wins and is dropped", {{4, 20000}, {3, 1000}}, 0, 0},
        {"3 bytes at 2000, 4 bytes at 10000: 4 kept", {{4, 10000}, {3, 2000}}, 10000, 4},
        {"3 bytes at 2000 alone: dropped", {{3, 2000}}, 0, 0},
        {"4 bytes at 20000, 5 bytes at 30000: 5 kept", {{5, 30000}, {4, 20000}}, 30000, 5},
        {"3 bytes at 500, 5 bytes at 30000: 5 kept", {{5, 30000}, {3, 500}}, 30000, 5},
        {"3 bytes at 1500 and 900, 4 bytes at 17000: 4 wins and is dropped", {{4, 17000}, {3, 1500}, {3, 900}}, 0, 0},
        {"4 bytes at 16384 and 20000, 3 at 1100: 4 kept", {{4, 20000}, {4, 16384}, {3, 1100}}, 16384, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each occurrence and the last marker follow a separator byte of their
        // own and are followed by filler (bytes below 128, the last one by a
        // byte found nowhere else), so a match covers exactly the marker
        // bytes the two share.
        const Bytes marker = {0x80, 0x81, 0x82, 0x83, 0x84};
        codec_test::Rng rng(7);
        Bytes in;
        std::uint8_t separator = 0xF0;
        const std::size_t last = c.earlier.front().distance + 10;
        const auto place = [&](std::size_t at, std::size_t len) {
            while (in.size() + 1 < at) in.push_back(static_cast<std::uint8_t>(rng.below(128)));
            in.push_back(separator++);
            in.insert(in.end(), marker.begin(), marker.begin() + static_cast<std::ptrdiff_t>(len));
        };
        for (const auto& o : c.earlier) place(last - o.distance, o.len);
        place(last, marker.size());
        in.push_back(0xEE);
        for (int i = 0; i < 20; ++i) in.push_back(static_cast<std::uint8_t>(rng.below(128)));
        const auto codes = codes_of(in);
        const auto* copy = copy_at(codes, last);
        if (c.copy_dist == 0) {
            EXPECT_EQ(copy, nullptr);
        } else {
            ASSERT_NE(copy, nullptr);
            EXPECT_EQ(copy->distance, c.copy_dist);
            EXPECT_EQ(copy->copy_len, c.copy_len);
        }
    }
}

// Bytes 0 to 127 at random, with no three-byte string in any bucket of `avoid`.
Bytes filler_avoiding(std::size_t n, const std::vector<unsigned>& avoid, std::uint64_t seed) {
    codec_test::Rng rng(seed);
    Bytes out;
    while (out.size() < n) {
        out.push_back(static_cast<std::uint8_t>(rng.below(128)));
        if (out.size() < 3) continue;
        const unsigned h = hash_at(out, out.size() - 3);
        for (unsigned a : avoid)
            if (h == a) {
                out.pop_back();
                break;
            }
    }
    return out;
}

struct WindowCase {
    const char* name;
    std::size_t long_at;    // where the 16-byte marker first occurs
    std::size_t short_at;   // where its first 8 bytes occur alone (0: nowhere)
    std::size_t again_at;   // where the marker occurs last
    std::size_t copy_dist;  // expected copy at again_at: distance (0: none in the marker) ...
    std::size_t copy_len;   // ... and length
};

TEST(MatchRules, copies_reach_back_131072_bytes_and_no_further) {
    const WindowCase cases[] = {
        // The first candidate may lie exactly 131072 back (here at position 0,
        // so the search at 131072 walks a chain that links 0 to itself).
        {"first candidate at 131072", 0, 0, 131072, 131072, 16},
        // One byte further it is not searched, nor are the marker's later bytes.
        {"first candidate at 131073", 0, 0, 131073, 0, 0},
        // The same from a later position: the first candidate lies before
        // the window's first position that later candidates may occupy, and
        // is still searched.
        {"first candidate at 131072, position 132072", 1000, 0, 132072, 131072, 16},
        // Behind the first candidate, one exactly 131072 back is still
        // visited while the position is at most 131072 ...
        {"later candidate at 131072, position 131072", 0, 20, 131072, 131072, 16},
        // ... and not once the position is past it.
        {"later candidate at 131072, position 131073", 1, 20, 131073, 131073 - 20, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes marker;
        for (unsigned i = 0; i < 16; ++i) marker.push_back(static_cast<std::uint8_t>(0xC0 + i));
        std::vector<unsigned> buckets;
        for (std::size_t i = 0; i + 3 <= marker.size(); ++i) buckets.push_back(hash_at(marker, i));

        Bytes in = filler_avoiding(c.long_at, buckets, 1);
        append(in, marker);
        if (c.short_at != 0) {
            append(in, filler_avoiding(c.short_at - in.size(), buckets, 2));
            append(in, Bytes(marker.begin(), marker.begin() + 8));
        }
        append(in, filler_avoiding(c.again_at - in.size(), buckets, 3));
        append(in, marker);
        append(in, {0x01, 0x02, 0x03, 0x04, 0x05});  // so the match does not end the input
        // The marker's buckets hold only its own occurrences.
        const std::size_t mates = c.short_at != 0 ? 1 : 0;
        ASSERT_EQ(bucket_mates_between(in, c.long_at, c.again_at), mates);
        ASSERT_EQ(bucket_mates_between(in, c.long_at + 1, c.again_at + 1), mates);

        const auto codes = codes_of(in);
        if (c.copy_dist == 0) {
            for (const auto& code : codes)
                EXPECT_FALSE(code.copy_len != 0 && code.copy_at >= c.again_at && code.copy_at < c.again_at + 16)
                    << "copy at " << code.copy_at;
        } else {
            const auto* copy = copy_at(codes, c.again_at);
            ASSERT_NE(copy, nullptr);
            EXPECT_EQ(copy->distance, c.copy_dist);
            EXPECT_EQ(copy->copy_len, c.copy_len);
        }
        for (const auto& code : codes) EXPECT_LE(code.distance, 131072u);
    }
}

// An input whose last phrase T (far_len bytes) first occurs far back, with a
// chain of same-bucket decoys ("T0 T1 T2 EE", matching 3 bytes) between, so
// that the far occurrence is the depth-th candidate of T's search. With
// pending_len > 0 a phrase R = u T[0, pending_len - 1) Z occurs after the
// decoys, so that the byte u before the last T starts a pending match of
// pending_len bytes (and R + 1 is T's first candidate). With last_at > 0
// the first T starts the input and a filler puts the last T at last_at.
struct ChainInput {
    Bytes bytes;
    std::size_t far;    // position of the first T
    std::size_t last;   // position of the last T
    std::size_t other;  // position of R (pending match source), or 0
};

ChainInput chain_input(std::size_t far_len, std::size_t depth, std::size_t pending_len, std::size_t last_at) {
    Bytes t = {0xD1, 0xD2, 0xD3};
    append(t, matchless(far_len - 3, 500));
    const std::uint8_t u = 0xB5;
    std::vector<unsigned> buckets_of_t;
    for (std::size_t i = 0; i + 3 <= t.size(); ++i) buckets_of_t.push_back(hash_at(t, i));

    std::size_t decoys = depth - 1 - (pending_len > 0 ? 1 : 0);
    for (int attempt = 0; attempt < 2; ++attempt) {
        ChainInput ci;
        Bytes& in = ci.bytes;
        if (last_at == 0) in = {0xA0};
        ci.far = in.size();
        append(in, t);
        in.push_back(0xA1);
        for (std::size_t i = 0; i < decoys; ++i) append(in, {t[0], t[1], t[2], 0xEE});
        if (last_at != 0) {
            const std::size_t before_last = 3 + (pending_len > 0 ? pending_len + 1 : 0);
            append(in, filler_avoiding(last_at - in.size() - before_last, buckets_of_t, 4));
        }
        in.push_back(0xA2);
        if (pending_len > 0) {
            ci.other = in.size();
            in.push_back(u);
            in.insert(in.end(), t.begin(), t.begin() + static_cast<std::ptrdiff_t>(pending_len - 1));
            in.push_back(0xA5);
        }
        in.push_back(0xA3);
        in.push_back(u);
        ci.last = in.size();
        if (last_at != 0 && ci.last != last_at) break;
        append(in, t);
        append(in, {0xA6, 0xA7, 0xA8, 0xA9});
        const std::size_t got = 1 + bucket_mates_between(in, ci.far, ci.last);
        if (got == depth) return ci;
        decoys += depth - got;  // hash collisions elsewhere add candidates
    }
    ADD_FAILURE() << "could not build a chain of depth " << depth;
    return {};
}

struct ChainCase {
    const char* name;
    std::size_t far_len;
    std::size_t depth;        // candidate number of the far phrase in the search at `last`
    std::size_t pending_len;  // 0: no pending match at `last`
    bool far_found;           // the search at `last` reaches the far phrase
    std::size_t last_at = 0;  // where the last phrase starts (0: right after the decoys)
};

TEST(MatchRules, search_visits_exactly_the_budgeted_candidates) {
    const ChainCase cases[] = {
        {"no pending match: 4096th candidate found", 40, 4096, 0, true},
        {"no pending match: 4097th candidate missed", 40, 4097, 0, false},
        {"pending 31: 1025th candidate found", 40, 1025, 31, true},
        {"pending 31: 4096th candidate found", 40, 4096, 31, true},
        {"pending 32: 1024th candidate found", 40, 1024, 32, true},
        {"pending 32: 1025th candidate missed, pending match taken", 40, 1025, 32, false},
        {"pending 257: next position still searched", 300, 2, 257, true},
        {"pending 258: taken at once", 300, 2, 258, false},
        // At position 131072 the chain reaches back to position 0, whose
        // entries that position's own insertion has overwritten.
        {"position 131072: 4096th candidate, at 0, found", 40, 4096, 0, true, 131072},
        {"position 131072: 4097th candidate, at 0, missed", 40, 4097, 0, false, 131072},
        {"position 131072, pending 32: 1025th candidate, at 0, missed", 40, 1025, 32, false, 131072},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ChainInput ci = chain_input(c.far_len, c.depth, c.pending_len, c.last_at);
        if (ci.bytes.empty()) continue;
        const auto codes = codes_of(ci.bytes);
        const auto* at_last = copy_at(codes, ci.last);
        if (c.far_found) {
            ASSERT_NE(at_last, nullptr);
            EXPECT_EQ(at_last->distance, ci.last - ci.far);
            EXPECT_EQ(at_last->copy_len, c.far_len);
        } else if (c.pending_len > 0) {
            // The pending match, from R, is taken at the byte before.
            const auto* pending = copy_at(codes, ci.last - 1);
            ASSERT_NE(pending, nullptr);
            EXPECT_EQ(pending->distance, ci.last - 1 - ci.other);
            EXPECT_EQ(pending->copy_len, c.pending_len);
        } else {
            // A nearby 3-byte decoy is pending at `last`; the far phrase is
            // found from the next position, whose chain is short.
            if (at_last != nullptr) {
                EXPECT_NE(at_last->distance, ci.last - ci.far);
            }
            const auto* next = copy_at(codes, ci.last + 1);
            ASSERT_NE(next, nullptr);
            EXPECT_EQ(next->distance, ci.last - ci.far);
            EXPECT_EQ(next->copy_len, c.far_len - 1);
        }
    }
}

TEST(MatchRules, equal_lengths_go_to_the_nearest_candidate) {
    // "wxyz" at 0 and 8, then at 16: both earlier ones match 4 bytes.
    const Bytes in = codec_test::bytes_of("wxyz12--wxyz34..wxyz!!");
    const auto codes = codes_of(in);
    const auto* copy = copy_at(codes, 16);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->distance, 8u);
    EXPECT_EQ(copy->copy_len, 4u);
}

TEST(MatchRules, equal_length_at_next_position_does_not_replace_the_pending_match) {
    // At position 10 "abcd" (4 bytes, from 0) is pending; position 11 offers
    // "bcdX" also 4 bytes (from 5): not strictly longer, so the first stays.
    const Bytes in = codec_test::bytes_of("abcd!bcdX#abcdX?");
    const auto codes = codes_of(in);
    const auto* copy = copy_at(codes, 10);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->distance, 10u);
    EXPECT_EQ(copy->copy_len, 4u);
}

}  // namespace
