// Judges the fast decoder by the literal transcription on random, compressed and corrupted streams.
//
// Each stream is decoded by codec::decompress and by the byte-by-byte
// reference decoder, in both modes, into many output lengths around the one
// the stream produces (the fast loop hands over to the exact path at a
// different code for each). Both must give the same result, a successful
// decode the same bytes, and the fast decoder must write nothing outside its
// output. decoded_size must name the one length a strict decode accepts.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "compress_helpers.h"
#include "generated_inputs.h"
#include "reference_decoder.h"

namespace {

using codec_test::Bytes;
using codec_test::Kind;
using codec_test::Rng;

constexpr std::size_t kGuard = 64;
constexpr std::uint8_t kGuardByte = 0xA5;

// Decodes with both decoders into dst_len bytes and compares; returns the result.
bool expect_same_decoding(const Bytes& src, int dst_len, bool partial, const std::string& what) {
    Bytes fast(static_cast<std::size_t>(dst_len) + 2 * kGuard, kGuardByte);
    Bytes ref(static_cast<std::size_t>(dst_len));
    const bool fast_ok = codec::decompress(src, std::span(fast.data() + kGuard, static_cast<std::size_t>(dst_len)),
                                           codec_test::decode_mode(partial))
                             .ok();
    const bool ref_ok =
        reference::decompress_data(src.data(), static_cast<int>(src.size()), ref.data(), dst_len, partial);
    const std::string where = what + ", length " + std::to_string(dst_len) + (partial ? ", prefix" : ", strict");
    EXPECT_EQ(fast_ok, ref_ok) << where;
    for (std::size_t i = 0; i < kGuard; ++i) {
        if (fast[i] != kGuardByte || fast[kGuard + static_cast<std::size_t>(dst_len) + i] != kGuardByte) {
            ADD_FAILURE() << where << ": wrote outside the output";
            break;
        }
    }
    if (fast_ok && ref_ok) {
        const Bytes got(fast.begin() + kGuard, fast.begin() + kGuard + dst_len);
        if (got != ref) {
            std::size_t i = 0;
            while (got[i] == ref[i]) ++i;
            ADD_FAILURE() << where << ": output differs from byte " << i;
        }
    }
    return ref_ok;
}

// Both modes at one length; decoded_size agrees with the strict result.
void check_length(const Bytes& src, std::int64_t size, int dst_len, const std::string& what) {
    if (dst_len < 0) return;
    const bool strict_ok = expect_same_decoding(src, dst_len, false, what);
    EXPECT_EQ(strict_ok, size == dst_len) << what << ", length " << dst_len << ": decoded_size " << size;
    expect_same_decoding(src, dst_len, true, what);
}

// Every length from `produced` - 1,100 to `produced` + 2, and a few spread below.
void check_lengths_around(const Bytes& src, int produced, const std::string& what, Rng& rng) {
    const std::int64_t size = codec_test::decoded_length(src);
    for (int n = produced - 1100; n <= produced + 2; ++n) check_length(src, size, n, what);
    for (int i = 0; i < 8 && produced > 0; ++i)
        check_length(src, size, static_cast<int>(rng.below(static_cast<std::uint32_t>(produced))), what);
}

// A few lengths near the stream's and the original's, and some far beyond
// them, which keep the fast loop going up to a cut or a corruption.
void check_some_lengths(const Bytes& src, int produced, const std::string& what, Rng& rng) {
    const std::int64_t size = codec_test::decoded_length(src);
    for (int n : {0, 1, produced - 1, produced, produced + 1, static_cast<int>(size), static_cast<int>(size) - 1,
                  static_cast<int>(size) + 1, static_cast<int>(size) - 1040, static_cast<int>(size) - 1060,
                  produced + 1100, produced + 3000})
        check_length(src, size, n, what);
    if (produced > 0) check_length(src, size, static_cast<int>(rng.below(static_cast<std::uint32_t>(produced))), what);
}

// Appends a copy code of the given form (2, 3 or 4 bytes) with lit literals.
void append_copy(Bytes& s, unsigned form, unsigned lit, unsigned n, std::int64_t dist, Rng& rng) {
    const unsigned o = static_cast<unsigned>(dist - 1);
    if (form == 2) {
        s.push_back(static_cast<std::uint8_t>(((o >> 3) & 0x60) | ((n - 3) << 2) | lit));
        s.push_back(static_cast<std::uint8_t>(o));
    } else if (form == 3) {
        s.push_back(static_cast<std::uint8_t>(0x80 | (n - 4)));
        s.push_back(static_cast<std::uint8_t>((lit << 6) | (o >> 8)));
        s.push_back(static_cast<std::uint8_t>(o));
    } else {
        s.push_back(static_cast<std::uint8_t>(0xC0 | ((o >> 12) & 0x10) | (((n - 5) >> 6) & 0x0C) | lit));
        s.push_back(static_cast<std::uint8_t>(o >> 8));
        s.push_back(static_cast<std::uint8_t>(o));
        s.push_back(static_cast<std::uint8_t>(n - 5));
    }
    for (unsigned i = 0; i < lit; ++i) s.push_back(rng.byte());
}

// A valid stream of random codes of every form producing about `target`
// bytes: offsets of 1 to 20 (every case of the wide copies) half the time,
// any reachable offset otherwise, lengths up to each form's longest, now and
// then a 0xFC no-op. Returns the stream; `produced` gets its output length.
Bytes random_stream(Rng& rng, int target, int& produced) {
    Bytes s = {0x10, 0xFB, 0, 0, 0};
    std::int64_t d = 0;
    const auto literals = [&](unsigned count) {
        for (unsigned i = 0; i < count; ++i) s.push_back(rng.below(3) == 0 ? 0 : rng.byte());
        d += count;
    };
    while (d < target) {
        const unsigned form = rng.below(10);
        if (form == 0 || d == 0) {
            const unsigned quads = rng.below(2) == 0 ? 27 : rng.below(28);
            s.push_back(static_cast<std::uint8_t>(0xE0 + quads));
            literals((quads + 1) * 4);
            continue;
        }
        if (form == 1) {
            const unsigned lit = rng.below(4);
            s.push_back(static_cast<std::uint8_t>(0xFC + lit));
            literals(lit);
            continue;
        }
        const unsigned lit = rng.below(4);
        // 2-, 3- or 4-byte copy: longest copy and furthest offset of each.
        const unsigned kind = form < 5 ? 2 : form < 8 ? 3 : 4;
        const unsigned max_n = kind == 2 ? 10 : kind == 3 ? 67 : 1028;
        const unsigned min_n = kind == 2 ? 3 : kind == 3 ? 4 : 5;
        const std::int64_t max_dist = kind == 2 ? 1024 : kind == 3 ? 16384 : 131072;
        const std::int64_t reach = std::min<std::int64_t>(d + lit, max_dist);
        const std::int64_t dist = rng.below(2) == 0
                                      ? 1 + rng.below(static_cast<std::uint32_t>(std::min<std::int64_t>(reach, 20)))
                                      : 1 + rng.below(static_cast<std::uint32_t>(reach));
        const unsigned n = rng.below(4) == 0 ? max_n : min_n + rng.below(max_n - min_n + 1);
        append_copy(s, kind, lit, n, dist, rng);
        d += lit + n;
    }
    if (rng.below(2) == 0) s.push_back(0xFC);
    produced = static_cast<int>(d);
    return s;
}

TEST(DecoderDifferential, random_streams_of_every_code_form_decode_alike) {
    Rng rng(7);
    for (int i = 0; i < 12; ++i) {
        int produced = 0;
        const Bytes s = random_stream(rng, 1 + static_cast<int>(rng.below(i < 4 ? 3000 : 60000)), produced);
        ASSERT_EQ(codec_test::decoded_length(s), produced) << "generator fault";
        check_lengths_around(s, produced, "random stream " + std::to_string(i), rng);
    }
}

TEST(DecoderDifferential, copy_reaching_before_the_output_fails_in_both_loops) {
    // A copy of each form, with 0 to 3 literals, whose offset reaches exactly
    // the first output byte (decodes) or one before it (fails), early in a
    // stream long enough for the fast loop, and at its very end.
    Rng rng(10);
    for (unsigned form : {2u, 3u, 4u}) {
        for (unsigned lit = 0; lit < 4; ++lit) {
            for (int past : {0, 1}) {
                for (bool early : {true, false}) {
                    Bytes s = {0x10, 0xFB, 0, 0, 0, 0xE3};
                    for (int i = 0; i < 16; ++i) s.push_back(rng.byte());
                    int produced = 16;
                    const auto tail = [&] {
                        for (int k = 0; k < 20; ++k) {
                            s.push_back(0xFB);
                            for (int i = 0; i < 112; ++i) s.push_back(rng.byte());
                            produced += 112;
                        }
                    };
                    if (!early) tail();
                    const unsigned n = form == 2 ? 10 : form == 3 ? 67 : 1028;
                    append_copy(s, form, lit, n,
                                std::min<std::int64_t>(produced + lit + past, form == 2 ? 1024 : 16384), rng);
                    produced += static_cast<int>(lit + n);
                    if (early) tail();
                    const std::string what = "form " + std::to_string(form) + " lit " + std::to_string(lit) +
                                             (past ? " one before" : " at first byte") + (early ? " early" : " late");
                    check_lengths_around(s, produced, what, rng);
                    if (form == 2 && !early && past) continue;  // the offset could not reach that far
                    EXPECT_EQ(codec_test::decoded_length(s), past ? -1 : produced) << what;
                }
            }
        }
    }
}

TEST(DecoderDifferential, compressor_streams_decode_alike) {
    Rng rng(8);
    const struct {
        Kind kind;
        std::size_t size;
    } inputs[] = {{Kind::text, 40000},   {Kind::records, 30000},       {Kind::runs, 50000}, {Kind::phrases, 70000},
                  {Kind::mixed, 140000}, {Kind::small_alphabet, 5000}, {Kind::random, 3000}};
    for (const auto& in : inputs) {
        const Bytes data = codec_test::generate(in.kind, in.size, rng.next());
        const Bytes s = codec_test::fast_stream(data);
        const std::string what = std::string(codec_test::kind_name(in.kind)) + " " + std::to_string(in.size);
        check_lengths_around(s, static_cast<int>(data.size()), what, rng);
        EXPECT_EQ(codec_test::decoded(s, data.size()), data) << what;
    }
}

TEST(DecoderDifferential, corrupted_and_truncated_streams_fail_alike) {
    Rng rng(9);
    for (int i = 0; i < 6; ++i) {
        int produced = 0;
        Bytes good;
        if (i % 2 == 0) {
            good = random_stream(rng, 2000 + static_cast<int>(rng.below(20000)), produced);
        } else {
            const Bytes data =
                codec_test::generate(static_cast<Kind>(rng.below(7)), 2000 + rng.below(20000), rng.next());
            good = codec_test::fast_stream(data);
            produced = static_cast<int>(data.size());
        }
        const std::string what = "stream " + std::to_string(i);
        // Changed bytes anywhere, more of them near the end where the loops hand over.
        for (int k = 0; k < 150; ++k) {
            Bytes bad = good;
            const std::size_t at =
                k % 3 == 0
                    ? bad.size() - 1 - rng.below(static_cast<std::uint32_t>(std::min<std::size_t>(bad.size(), 200)))
                    : rng.below(static_cast<std::uint32_t>(bad.size()));
            bad[at] = rng.below(2) == 0 ? rng.byte() : static_cast<std::uint8_t>(bad[at] ^ (1u << rng.below(8)));
            check_some_lengths(bad, produced, what + " byte " + std::to_string(at), rng);
        }
        // Cut short: every cut within the last 200 bytes, and some anywhere.
        for (std::size_t cut = good.size() > 200 ? good.size() - 200 : 0; cut < good.size(); ++cut) {
            const Bytes part(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut));
            check_some_lengths(part, produced, what + " cut " + std::to_string(cut), rng);
        }
        for (int k = 0; k < 20; ++k) {
            const std::size_t cut = rng.below(static_cast<std::uint32_t>(good.size()));
            const Bytes part(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut));
            check_some_lengths(part, produced, what + " cut " + std::to_string(cut), rng);
        }
    }
}

}  // namespace
