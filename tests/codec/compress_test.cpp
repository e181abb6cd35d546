// Tests of the compressor's exact output on known inputs, its buffer limits and try_compress's refusals.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "compress_helpers.h"
#include "generated_inputs.h"
#include "reference_compressor.h"

namespace {

using codec_test::Bytes;
using codec_test::bytes_of;
using codec_test::decoded;
using codec_test::fast_stream;
using codec_test::reference_stream;
using codec_test::repeat;

// Joins the parts in order with no separators, so an expected stream can be spelled out as header,
// codes and literal bytes.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) codec_test::append(out, p);
    return out;
}

// The sum wraps modulo 256, so up to 256 bytes are all distinct. Callers ask for 200 at most,
// which leaves nothing for a copy code to match and forces plain literal runs.
Bytes iota_bytes(std::uint8_t first, std::size_t n) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(first + i);
    return out;
}

// One exact pair: both compressors must turn input into stream, and a strict decode must turn
// stream back into input. The name only labels failures.
struct KnownStream {
    const char* name;
    Bytes input;
    Bytes stream;
};

// Built on the first call and shared by the tests that loop over it. To check a row by hand, take
// "abc repeated": the size field 00 01 2C is 300. C7 00 02 24 carries 3 literals, an offset of 2 +
// 1 = 3 and a length of 0x124 + 5 = 297, and 3 + 297 = 300. In the lazy row, "abc" at position 13
// matches only 3 bytes, so the a goes out as a literal and the next position copies 7 bytes from
// offset 14.
const std::vector<KnownStream>& known_streams() {
    static const std::vector<KnownStream> cases = {
        {"empty input is header and end code", {}, {0x10, 0xFB, 0x00, 0x00, 0x00, 0xFC}},
        {"two bytes ride on the end code", {0x78, 0x79}, {0x10, 0xFB, 0x00, 0x00, 0x02, 0xFE, 0x78, 0x79}},
        {"fourteen zeros: literal then copy at offset 1",
         Bytes(14, 0),
         {0x10, 0xFB, 0x00, 0x00, 0x0E, 0x89, 0x40, 0x00, 0x00, 0xFC}},
        {"distinct bytes: literal run and end code with two literals", iota_bytes(0, 14),
         concat({{0x10, 0xFB, 0x00, 0x00, 0x0E, 0xE2}, iota_bytes(0, 12), {0xFE, 0x0C, 0x0D}})},
        {"abc repeated: four-byte code for a long overlapping copy",
         repeat(bytes_of("abc"), 100),
         {0x10, 0xFB, 0x00, 0x01, 0x2C, 0xC7, 0x00, 0x02, 0x24, 0x61, 0x62, 0x63, 0xFC}},
        {"a to h repeated: literal run of eight then one copy", repeat(bytes_of("abcdefgh"), 40),
         concat({{0x10, 0xFB, 0x00, 0x01, 0x40, 0xE1}, bytes_of("abcdefgh"), {0xC4, 0x00, 0x07, 0x33, 0xFC}})},
        {"5000 zeros: copies capped at 1028", Bytes(5000, 0), {0x10, 0xFB, 0x00, 0x13, 0x88, 0xCD, 0x00, 0x00, 0xFF,
                                                               0x00, 0xCC, 0x00, 0x00, 0xFF, 0xCC, 0x00, 0x00, 0xFF,
                                                               0xCC, 0x00, 0x00, 0xFF, 0xCC, 0x00, 0x00, 0x72, 0xFC}},
        {"lazy match: a longer match at the next position wins", bytes_of("bcdefghabc123abcdefgh"),
         concat({{0x10, 0xFB, 0x00, 0x00, 0x15, 0xE2}, bytes_of("bcdefghabc12"), {0x12, 0x0D, 0x33, 0x61, 0xFC}})},
    };
    return cases;
}

TEST(Compressor, writes_known_streams_byte_for_byte) {
    for (const auto& c : known_streams()) {
        SCOPED_TRACE(c.name);
        // Comparing both compressors with a fixed stream, not just with each other, also catches a
        // change that alters the two in the same way.
        EXPECT_EQ(fast_stream(c.input), c.stream);
        EXPECT_EQ(reference_stream(c.input), c.stream);
        EXPECT_EQ(decoded(c.stream, c.input.size()), c.input);
    }
}

TEST(Compressor, try_compress_keeps_only_streams_shorter_than_the_input) {
    for (const auto& c : known_streams()) {
        SCOPED_TRACE(c.name);
        const auto got = codec_test::stream_or_nothing(codec::try_compress(c.input));
        // Both conditions matter: the two shortest rows fail on length, while the lazy row is long
        // enough but its stream takes 23 bytes for 21. Fourteen zeros pass, with 10 bytes for 14.
        if (c.input.size() >= 14 && c.stream.size() < c.input.size()) {
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got, c.stream);
        } else {
            EXPECT_FALSE(got.has_value());
        }
        EXPECT_EQ(got, reference::try_compress(c.input));
    }
}

// Thirteen equal bytes could be coded in 10, so the refusal has to come from the length check and
// not from a lack of savings. That is why the exact error is compared.
TEST(Compressor, try_compress_refuses_inputs_of_13_bytes_or_less) {
    for (std::size_t n = 0; n <= 13; ++n) {
        EXPECT_EQ(codec::try_compress(Bytes(n, 0)).error(), codec::Error::input_too_short) << n;
        EXPECT_EQ(codec::try_compress(Bytes(n, 'a')).error(), codec::Error::input_too_short) << n;
    }
    EXPECT_TRUE(codec::try_compress(Bytes(14, 0)).ok());
}

TEST(Compressor, input_above_24_bit_length_is_refused) {
    Bytes big(codec::MAX_INPUT_LEN + 1, 0);
    // Room is not the obstacle here: zeros cost about 4 bytes per 1,028, some 65 KB for this
    // input, so the error must be about the length.
    std::vector<std::uint8_t> out(1 << 20);
    EXPECT_EQ(codec::compress(big, out, codec::Padding::none).error(), codec::Error::input_too_long);
    EXPECT_EQ(codec::try_compress(big).error(), codec::Error::input_too_long);

    // The largest accepted input: its length fills the 3-byte size field.
    big.pop_back();
    const auto stream = codec::try_compress(big);
    ASSERT_TRUE(stream.ok());
    EXPECT_EQ(Bytes(stream->begin(), stream->begin() + 5), (Bytes{0x10, 0xFB, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(decoded(*stream, big.size()), big);
}

// try_compress accepts a stream of exactly len - 1 bytes and refuses one of len bytes.
TEST(Compressor, try_compress_capacity_is_one_byte_less_than_the_input) {
    // These flags prove that the sweep reached both sides of the boundary. Without them the test
    // could pass with neither case ever tried.
    bool saw_len_minus_one = false;
    bool saw_len = false;
    for (std::size_t zeros = 0; zeros <= 12; ++zeros) {
        for (std::size_t distinct = 0; distinct <= 40; ++distinct) {
            // The zeros save bytes and the distinct tail costs a few, so the two counts move the
            // stream size across the input size. Twelve zeros and four distinct bytes can take 5 +
            // 4 + 5 + 1 = 15 bytes for 16. The tail starts at 1 because a leading 0 would lengthen
            // the run of zeros.
            const Bytes in = concat({Bytes(zeros, 0), iota_bytes(1, distinct)});
            // Shorter inputs are refused as input_too_short, which would break the no_room check
            // below.
            if (in.size() < 14) continue;
            const Bytes stream = fast_stream(in);
            const auto got = codec::try_compress(in);
            if (stream.size() == in.size() - 1) {
                saw_len_minus_one = true;
                ASSERT_TRUE(got.ok()) << zeros << " " << distinct;
                EXPECT_EQ(*got, stream);
            } else if (stream.size() >= in.size()) {
                // Longer streams must be refused too, but only an exact tie counts as having seen
                // the boundary.
                saw_len = saw_len || stream.size() == in.size();
                ASSERT_FALSE(got.ok()) << zeros << " " << distinct;
                EXPECT_EQ(got.error(), codec::Error::no_room) << zeros << " " << distinct;
            }
        }
    }
    EXPECT_TRUE(saw_len_minus_one);
    EXPECT_TRUE(saw_len);
}

TEST(Compressor, stream_fits_a_buffer_of_its_own_size_but_not_one_byte_less) {
    const Bytes inputs[] = {Bytes(14, 0), bytes_of("bcdefghabc123abcdefgh"), iota_bytes(0, 200),
                            codec_test::generate(codec_test::Kind::text, 3000, 7)};
    for (const Bytes& in : inputs) {
        const Bytes stream = fast_stream(in);
        // At an exact fit nothing is left to pad, so both modes must give the same bytes and
        // length.
        for (bool pad : {false, true}) {
            const codec::Padding padding = pad ? codec::Padding::end_codes : codec::Padding::none;
            Bytes out(stream.size());
            codec::Result<std::size_t> length = codec::compress(in, out, padding);
            EXPECT_EQ(length.value(), out.size());
            EXPECT_EQ(out, stream);

            // The spare byte starts as 0, which tells the modes apart: padding turns it into 0xFC
            // and counts it in the returned length, while no padding leaves it alone.
            Bytes longer(stream.size() + 1, 0);
            length = codec::compress(in, longer, padding);
            EXPECT_EQ(length.value(), pad ? longer.size() : stream.size());
            EXPECT_EQ(longer.back(), pad ? 0xFC : 0x00);

            Bytes shorter(stream.size() - 1);
            EXPECT_EQ(codec::compress(in, shorter, padding).error(), codec::Error::no_room);
            EXPECT_EQ(reference::compress(in.data(), in.data() + in.size(), shorter.data(),
                                          shorter.data() + shorter.size(), pad),
                      nullptr);
        }
    }
}

TEST(Compressor, buffer_below_six_bytes_never_fits) {
    const Bytes in;  // the shortest stream: 6 bytes
    for (std::size_t size = 0; size < 6; ++size) {
        // The buffer really holds six bytes although the span admits fewer, so a write beyond the
        // span lands on a 0xAA byte and shows up. Bytes inside the span may change.
        Bytes out(6, 0xAA);
        EXPECT_EQ(codec::compress(in, std::span(out.data(), size), codec::Padding::none).error(), codec::Error::no_room)
            << size;
        EXPECT_EQ(Bytes(out.begin() + static_cast<std::ptrdiff_t>(size), out.end()), Bytes(6 - size, 0xAA))
            << "wrote past the buffer, size " << size;
    }
    Bytes out(6);
    EXPECT_EQ(codec::compress(in, out, codec::Padding::none).value(), 6u);
}

TEST(Compressor, padding_fills_the_rest_of_the_buffer_with_no_op_codes) {
    const Bytes in = repeat(bytes_of("abc"), 100);
    const Bytes stream = fast_stream(in);
    Bytes out(400, 0);
    ASSERT_EQ(codec::compress(in, out, codec::Padding::end_codes).value(), out.size());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(stream.size())), stream);
    // The stream takes 13 bytes, so 387 bytes of 0xFC must follow.
    EXPECT_EQ(Bytes(out.begin() + static_cast<std::ptrdiff_t>(stream.size()), out.end()),
              Bytes(400 - stream.size(), 0xFC));
    // The whole padded buffer is decoded, not just the stream, to show that a strict decode
    // accepts the trailing codes.
    EXPECT_EQ(decoded(out, in.size()), in);

    Bytes ref_out(400, 0);
    reference::compress(in.data(), in.data() + in.size(), ref_out.data(), ref_out.data() + ref_out.size(), true);
    EXPECT_EQ(out, ref_out);
}

TEST(Compressor, a_short_copy_that_ends_the_input_right_after_another_reads_nothing_past_it) {
    // Twenty bytes, ten of them again, then a 3-byte copy of three more that
    // ends the input with no literal before it. The input sits in a buffer of
    // its own size, so reading past its end is caught where buffers are checked.
    Bytes in;
    for (std::uint8_t i = 0; i < 20; ++i) in.push_back(static_cast<std::uint8_t>(0x41 + i));
    for (std::size_t i = 0; i < 10; ++i) in.push_back(in[i]);
    // Starting at index 12 instead of 10 keeps this from extending the previous match. Bytes 20 to
    // 29 copy from 20 back, and bytes 30 to 32 from 18 back, so two separate copies meet.
    for (std::size_t i = 12; i < 15; ++i) in.push_back(in[i]);
    // Growing by push_back can leave spare capacity, which would hide a read just past the 33
    // bytes.
    in.shrink_to_fit();
    const Bytes stream = fast_stream(in);
    EXPECT_EQ(stream, reference_stream(in));
    EXPECT_EQ(decoded(stream, in.size()), in);
}

TEST(Compressor, nothing_is_written_past_the_buffer_when_it_is_too_small) {
    const Bytes in = codec_test::generate(codec_test::Kind::phrases, 5000, 3);
    const Bytes stream = fast_stream(in);
    // The sizes make the room run out at different points: just after the header, early on,
    // halfway and at the very last byte.
    for (std::size_t size : {std::size_t{6}, std::size_t{7}, std::size_t{50}, stream.size() / 2, stream.size() - 1}) {
        // The 64 bytes behind the span act as a guard, wide enough to catch a multi-byte write
        // that starts inside the span and runs over its end.
        Bytes out(size + 64, 0x5A);
        EXPECT_EQ(codec::compress(in, std::span(out.data(), size), codec::Padding::none).error(),
                  codec::Error::no_room);
        EXPECT_EQ(Bytes(out.begin() + static_cast<std::ptrdiff_t>(size), out.end()), Bytes(64, 0x5A)) << size;
    }
}

}  // namespace
