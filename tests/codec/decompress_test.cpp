// Tests of the stream decoder: header forms, code forms, strict and prefix modes, malformed streams.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "compress_helpers.h"
#include "reference_decoder.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A 5-byte header (flag 0x10, magic, size field) followed by codes.
Bytes stream(const Bytes& codes, unsigned size_field = 0) {
    // The default size field of 0 is harmless here: the size_field_is_not_read case puts 0xFFFFFF
    // there and still decodes one byte.
    Bytes s;
    s.reserve(5 + codes.size());
    for (unsigned v : {0x10u, 0xFBu, size_field >> 16, size_field >> 8, size_field}) {
        // The cast keeps only the low byte, so the shifts above need no masks: 0x123456 gives
        // 0x12, then 0x34 from 0x1234, then 0x56.
        s.push_back(static_cast<std::uint8_t>(v));
    }
    for (std::uint8_t b : codes) s.push_back(b);
    return s;
}

Bytes repeat(const Bytes& unit, int times) {
    Bytes out;
    for (int i = 0; i < times; ++i) out.insert(out.end(), unit.begin(), unit.end());
    return out;
}

// Decodes into a buffer with guard bytes on both sides, checking that nothing
// outside dst_len was written.
bool decode(const Bytes& src, int dst_len, bool partial, Bytes* out = nullptr) {
    // The extra 32 bytes are 16 guards on each side. The output area starts as 0xA5 too, so a byte
    // the decoder skips while reporting success shows up when the caller compares the output.
    Bytes buf(static_cast<std::size_t>(dst_len) + 32, 0xA5);
    const bool ok = codec::decompress(src, std::span(buf.data() + 16, static_cast<std::size_t>(dst_len)),
                                      codec_test::decode_mode(partial))
                        .ok();
    // A damaged guard fails the running test but leaves the return value alone, so callers that
    // ignore the result still get this check.
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(buf[static_cast<std::size_t>(i)], 0xA5) << "wrote before dst";
        EXPECT_EQ(buf[static_cast<std::size_t>(dst_len + 16 + i)], 0xA5) << "wrote past dst_len";
    }
    // The output is copied even when decoding failed, so a caller must look at the result before
    // comparing bytes.
    if (out) out->assign(buf.begin() + 16, buf.begin() + 16 + dst_len);
    return ok;
}

// One stream decoded into exactly dst_len bytes. Strict mode succeeds only if the stream yields
// that length and ends properly; prefix mode also accepts a stream that could go on after the
// output is full.
struct Case {
    const char* name;
    Bytes src;
    int dst_len;
    bool strict_ok;
    bool prefix_ok;
    Bytes expect;  // checked when the mode succeeds
};

const Bytes kRun = {0xE0, 0x01, 0x02, 0x03, 0x04};  // literal run of 4

// Two codes worked through: 0x89 0x40 0x00 takes one literal, then copies 9 + 4 = 13 bytes from
// distance 0 + 1, which makes 14. 0xC7 0x00 0x02 0x24 takes 3 literals, then copies 256 + 36 + 5 =
// 297 bytes from distance 2 + 1, which makes 300.
std::vector<Case> cases() {
    return {
        {"three_byte_copy_with_one_literal",
         {0x10, 0xFB, 0x00, 0x00, 0x0E, 0x89, 0x40, 0x00, 0x00, 0xFC},
         14,
         true,
         true,
         Bytes(14, 0)},
        {"four_byte_copy_of_297_at_offset_3",
         {0x10, 0xFB, 0x00, 0x01, 0x2C, 0xC7, 0x00, 0x02, 0x24, 0x61, 0x62, 0x63, 0xFC},
         300,
         true,
         true,
         repeat({0x61, 0x62, 0x63}, 100)},
        {"header_alone_fails", stream({}), 0, false, false, {}},
        {"end_code_alone_with_empty_output", stream({0xFC}), 0, true, true, {}},
        {"extra_literal_past_empty_output", stream({0xFD, 0x41}), 0, false, true, {}},
        {"size_field_is_not_read", stream({0xFD, 0x41}, 0xFFFFFF), 1, true, true, {0x41}},
        {"end_code_need_not_come_last",
         stream({0xFD, 0x41, 0xFC, 0xFE, 0x42, 0x43}),
         3,
         true,
         true,
         {0x41, 0x42, 0x43}},
        {"stream_need_not_hold_end_code", stream(kRun), 4, true, true, {1, 2, 3, 4}},
        {"decoding_stops_when_output_is_full", stream({0xFD, 0x41, 0xFD, 0x42}), 1, false, true, {0x41}},
        {"trailing_fc_after_full_output_accepted", stream({0xFD, 0x41, 0xFC, 0xFC}), 1, true, true, {0x41}},
        {"trailing_junk_after_full_output", stream({0xFD, 0x41, 0x00}), 1, false, true, {0x41}},
        {"copy_from_first_output_byte", stream({0xE0, 1, 2, 3, 4, 0x00, 0x03}), 7, true, true, {1, 2, 3, 4, 1, 2, 3}},
        {"rejects_copy_before_output_start", stream({0xE0, 1, 2, 3, 4, 0x00, 0x04}), 7, false, false, {}},
        {"offset_counts_after_own_literals", stream({0x01, 0x00, 0x41}), 4, true, true, {0x41, 0x41, 0x41, 0x41}},
        {"rejects_offset_past_own_literals", stream({0x01, 0x01, 0x41}), 4, false, false, {}},
        {"two_byte_code_cut_short", stream({0xFD, 0x41, 0x00}), 4, false, false, {}},
        {"three_byte_code_cut_short", stream({0xFD, 0x41, 0x80, 0x00}), 5, false, false, {}},
        {"four_byte_code_cut_short", stream({0xFD, 0x41, 0xC0, 0x00, 0x00}), 6, false, false, {}},
        {"literal_run_clipped_in_prefix_mode", stream({0xE1, 1, 2, 3}), 3, false, true, {1, 2, 3}},
        {"literal_run_missing_bytes", stream({0xE1, 1, 2, 3}), 7, false, false, {}},
        {"copy_clipped_in_prefix_mode", stream({0xE0, 1, 2, 3, 4, 0x1C, 0x03}), 6, false, true, {1, 2, 3, 4, 1, 2}},
        {"output_one_longer_than_stream_gives", stream(kRun), 5, false, false, {}},
        {"output_one_shorter_than_stream_gives", stream(kRun), 3, false, true, {1, 2, 3}},
        {"overlapping_copy_repeats_pattern", stream({0xFE, 0x61, 0x62, 0x8C, 0x00, 0x01}), 18, true, true,
         repeat({0x61, 0x62}, 9)},
        {"copy_at_offset_131072", {}, 0, true, true, {}},  // filled in below
        {"rejects_wrong_magic", {0x10, 0xFA, 0, 0, 0, 0xFC}, 0, false, false, {}},
        {"rejects_empty_stream", {}, 0, false, false, {}},
        {"rejects_one_byte_stream", {0x10}, 0, false, false, {}},
    };
}

TEST(Decompress, EdgeCaseTable) {
    // Each case is taken by value because the placeholder for the far copy is filled in inside the
    // loop.
    for (Case c : cases()) {
        if (std::string(c.name) == "copy_at_offset_131072") {
            // 131072 literals, then a copy of 5 from the first of them.
            Bytes lit(131072);
            // The i >> 9 term gives each of the 256 blocks of 512 bytes its own shift. Without it
            // the pattern would repeat every 256 bytes, and a copy from a wrong distance could
            // still match: position 0 holds 0, position 512 holds 1.
            for (std::size_t i = 0; i < lit.size(); ++i) lit[i] = static_cast<std::uint8_t>(i * 7 + (i >> 9));
            Bytes codes;
            // 112 is the longest literal run: its code is 0xE0 + 27 = 0xFB, and the next value,
            // 0xFC, is the end code. 131072 bytes make 1170 full runs and a last one of 32, coded
            // 0xE7; both lengths are multiples of 4, as the run code requires.
            for (std::size_t i = 0; i < lit.size(); i += 112) {
                const std::size_t k = std::min<std::size_t>(112, lit.size() - i);
                codes.push_back(static_cast<std::uint8_t>(0xE0 + k / 4 - 1));
                codes.insert(codes.end(), lit.begin() + static_cast<long>(i), lit.begin() + static_cast<long>(i + k));
            }
            // The stored offset is the distance less one, so 131072 becomes 0x1FFFF. Its 17th bit
            // goes into bit 0x10 of the first byte, giving 0xD0 0xFF 0xFF; the final 0x00 stands
            // for the shortest length of this form, 5.
            const unsigned o = 131071;
            codes.insert(codes.end(), {static_cast<std::uint8_t>(0xC0 + ((o >> 12) & 0x10)),
                                       static_cast<std::uint8_t>(o >> 8), static_cast<std::uint8_t>(o), 0x00});
            c.src = stream(codes);
            c.dst_len = 131072 + 5;
            c.expect = lit;
            c.expect.insert(c.expect.end(), lit.begin(), lit.begin() + 5);
        }
        const std::int64_t size = codec_test::decoded_length(c.src);
        // The length scan must agree with strict decoding: it returns dst_len for exactly those
        // cases that strict mode accepts.
        EXPECT_EQ(size == c.dst_len, c.strict_ok) << c.name << " decoded_size " << size;
        for (bool partial : {false, true}) {
            Bytes out;
            const bool ok = decode(c.src, c.dst_len, partial, &out);
            EXPECT_EQ(ok, partial ? c.prefix_ok : c.strict_ok) << c.name << (partial ? " prefix" : " strict");
            if (ok) {
                EXPECT_EQ(out, c.expect) << c.name << (partial ? " prefix" : " strict");
            }
        }
    }
}

// Bits 1 to 5 of the flag must read 0x10, while bits 0, 6 and 7 are free, which leaves 2 * 2 * 2 =
// 8 accepted values.
TEST(Decompress, AcceptsExactlyTheEightFlagBytes) {
    for (int flag = 0; flag < 256; ++flag) {
        // The header length depends on the flag, so it is asked for each time; with a fixed 5
        // bytes the codes would start in the wrong place for flags such as 0x11 or 0x90.
        const std::size_t block_text = codec::StreamHeader::length(static_cast<std::uint8_t>(flag));
        Bytes s(block_text, 0);
        s[0] = static_cast<std::uint8_t>(flag);
        s[1] = 0xFB;
        s.push_back(0xFD);
        s.push_back(0x41);
        const bool accepted = (flag & 0x3E) == 0x10;
        EXPECT_EQ(decode(s, 1, false), accepted) << "flag " << flag;
    }
}

// The expected lengths are 2 bytes plus one field, or two fields when bit 0x01 is set. A field is
// 3 bytes wide, or 4 with bit 0x80, so 0x91 gives 2 + 4 + 4 = 10. Bit 0x40 changes nothing.
TEST(Decompress, HeaderLengthFollowsFlagBits) {
    const struct {
        unsigned char flag;
        std::size_t len;
    } table[] = {{0x10, 5}, {0x11, 8}, {0x50, 5}, {0x90, 6}, {0x91, 10}, {0xD1, 10}, {0xD0, 6}, {0x51, 8}};
    for (const auto& t : table) EXPECT_EQ(codec::StreamHeader::length(t.flag), t.len) << int(t.flag);
}

TEST(Decompress, written_header_is_flag_magic_and_size_high_byte_first) {
    std::uint8_t header[codec::StreamHeader::WRITTEN_LENGTH] = {};
    codec::StreamHeader::write(header, 0x123456);
    EXPECT_EQ(Bytes(header, header + 5), (Bytes{0x10, 0xFB, 0x12, 0x34, 0x56}));
}

// A size the header cannot hold is a caller's fault, caught where preconditions are checked.
TEST(Decompress, header_size_beyond_24_bits_fails_the_precondition_check) {
#if defined(COMPRESSIFY_ASSERTIONS)
    // 0x1000000 is one more than the largest 24-bit value, 0xFFFFFF.
    std::uint8_t header[codec::StreamHeader::WRITTEN_LENGTH] = {};
    // The death test matches this text against the error output, so rewording the asserted
    // condition in the header writer means changing it here as well.
    EXPECT_DEATH(codec::StreamHeader::write(header, 0x1000000), "decoded_size <= MAX_INPUT_LEN");
#else
    GTEST_SKIP() << "preconditions are checked only in Debug, sanitizer and fuzz builds";
#endif
}

// Every prefix of a valid stream, and every single-byte corruption of it, must
// fail or succeed without touching memory outside the buffers.
TEST(Decompress, TruncatedAndCorruptedStreamsFailCleanly) {
    // Literal run, then each copy form with literals, then a run of 16 and the end code.
    Bytes codes = {0xE0, 1,    2,    3,    4,    0x05, 0x03, 0x41, 0x89, 0x40,
                   0x00, 0x62, 0xC2, 0x00, 0x05, 0x10, 0x61, 0x62, 0xE3};
    // The preceding 0xE3 announces (3 + 1) * 4 = 16 literals, so exactly 16 bytes must follow
    // before the end code.
    codes.insert(codes.end(), 16, 9);
    codes.push_back(0xFC);
    const Bytes good = stream(codes);
    int len = 0;
    {
        // Find the length this stream produces.
        Bytes out(4096);
        // Strict mode accepts a single length, so the loop finds it by trying them all. The codes
        // give 4, then 1 + 4, 1 + 13, 2 + 21 and 16 bytes, 62 in total.
        for (int n = 0; n < 4096; ++n)
            if (codec::decompress(good, std::span(out.data(), static_cast<std::size_t>(n)), codec::DecodeMode::strict))
                len = n;
        // Without a length the loops below would prove nothing, so the test stops here.
        ASSERT_GT(len, 0);
    }
    for (std::size_t cut = 0; cut + 1 < good.size(); ++cut) {  // the last byte is an optional end code
        Bytes part(good.begin(), good.begin() + static_cast<long>(cut));
        EXPECT_FALSE(decode(part, len, false)) << "cut at " << cut;
        // The prefix result is not asserted; the call is made for the guard check inside decode.
        decode(part, len, true);
    }
    for (std::size_t at = 0; at < good.size(); ++at) {
        // The values sit at the borders between code forms: 0x7F and 0x80, 0xBF and 0xC0, 0xDF and
        // 0xE0, then 0xFB as the longest literal run and 0xFF as an end code with 3 literals.
        for (int v : {0x00, 0x7F, 0x80, 0xBF, 0xC0, 0xDF, 0xE0, 0xFB, 0xFF}) {
            Bytes bad = good;
            bad[at] = static_cast<std::uint8_t>(v);
            const std::int64_t size = codec_test::decoded_length(bad);
            for (int n : {0, 1, len - 1, len, len + 1, static_cast<int>(size)}) {
                // Negative lengths must be skipped before decode turns them into a huge unsigned
                // size. For a stream without a valid length, every remaining n then has to fail.
                if (n < 0) continue;
                // decoded_size names the one length a strict decode accepts.
                EXPECT_EQ(decode(bad, n, false), n == size) << "byte " << at << " = " << v << ", length " << n;
                decode(bad, n, true);
            }
        }
    }
}

// Runs of long copies at offset 1 right after each other: the wide copies of
// one code read bytes that the same code writes, which must go through a load
// before the store (found by fuzzing as an overlapping memcpy).
TEST(Decompress, back_to_back_run_copies_decode_like_the_reference) {
    const Bytes stream = {0x10, 0xFB, 0x00, 0x0B, 0xB8, 0xCD, 0x00, 0x00, 0x10, 0xFB, 0x00, 0x0B, 0xB8,
                          0xCD, 0x00, 0x00, 0xFF, 0x41, 0xCC, 0x00, 0x00, 0xFF, 0xCC, 0x00, 0x00, 0xAA,
                          0x00, 0xFF, 0x41, 0xCC, 0x00, 0x00, 0xFF, 0xCC, 0x00, 0x00, 0xAA, 0xFC};
    for (int dst_len : {4296, 4297, 4000, 1028, 3000}) {
        for (bool partial : {false, true}) {
            Bytes fast;
            Bytes slow(static_cast<std::size_t>(dst_len));
            const bool ok = decode(stream, dst_len, partial, &fast);
            const bool ref_ok = reference::decompress_data(stream.data(), static_cast<int>(stream.size()), slow.data(),
                                                           dst_len, partial);
            // Both decoders must agree on failure as well as on success. Bytes are compared only
            // when both succeed, because the two buffers start with different fill values and a
            // failed decode need not have written all of them.
            EXPECT_EQ(ok, ref_ok) << dst_len << (partial ? " prefix" : " strict");
            if (ok && ref_ok) {
                EXPECT_EQ(fast, slow) << dst_len;
            }
        }
    }
}

}  // namespace
