// Tests of stored data: reading and borrowing, compression state, the verified compression.
#include "dbpf/stored_data.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "codec/codec.h"
#include "dbpf/errors.h"
#include "fixtures.h"
#include "passes.h"
#include "peak_memory.h"

namespace {

using dbpf::Storage;
using dbpf::StoredData;

// Builds the record for `stored`: disk_size is the byte count with bit 31 set, so 13 bytes give
// 0x8000000D. The default offset 0x1A0 is the value the fatal-error tests expect to find in what
// is thrown; it is separate from the position at which StoredData reads its stream.
Storage storage_for(const std::vector<std::uint8_t>& stored, std::uint32_t mem_size, std::uint16_t compressed,
                    std::uint32_t offset = 0x1A0) {
    return Storage{offset, static_cast<std::uint32_t>(stored.size()) | 0x80000000u, mem_size, compressed, 1};
}

// Reads from position 0 whatever offset the record carries, and passes no Borrowing argument; the
// first test expects that default not to borrow.
std::unique_ptr<StoredData> data_of(const std::vector<std::uint8_t>& stored, std::uint32_t mem_size,
                                    std::uint16_t compressed, std::uint32_t offset = 0x1A0) {
    return std::make_unique<StoredData>(stored, 0, storage_for(stored, mem_size, compressed, offset));
}

// The same, with bit 31 of disk_size clear as read: a change sets it, and an
// unchanged record keeps it clear.
std::unique_ptr<StoredData> unflagged_data_of(const std::vector<std::uint8_t>& stored, std::uint32_t mem_size,
                                              std::uint16_t compressed) {
    Storage storage = storage_for(stored, mem_size, compressed);
    // Clears only bit 31, so 0x8000000D becomes 13 and the byte count survives.
    storage.disk_size &= 0x7FFFFFFFu;
    return std::make_unique<StoredData>(stored, 0, storage);
}

using dbpf::FatalKind;
using fixture::fatal_of;
using fixture::Thrown;

std::vector<std::uint8_t> bytes_of(const StoredData& d) { return fixture::written(d); }

TEST(StoredData, reads_its_bytes_and_zero_fills_past_the_stream_end) {
    const std::vector<std::uint8_t> stream = {1, 2, 3, 4, 5};
    // The record describes 4 stored bytes, so each read below takes a 4-byte window of the 5-byte
    // stream.
    const Storage s{0x1A0, 0x80000004u, 4, 0, 1};
    for (const dbpf::Borrowing borrowing : {dbpf::Borrowing::no, dbpf::Borrowing::allowed}) {
        // Position 3 leaves two real bytes, 4 and 5; the other two lie past the end and read as
        // zero.
        EXPECT_EQ(bytes_of(StoredData(stream, 3, s, borrowing)), (std::vector<std::uint8_t>{4, 5, 0, 0}));
        EXPECT_EQ(bytes_of(StoredData(stream, 50, s, borrowing)), (std::vector<std::uint8_t>{0, 0, 0, 0}));
        // A negative position is filled the same way at the front: two zeros for -2 and -1, then
        // the first two bytes of the stream.
        EXPECT_EQ(bytes_of(StoredData(stream, -2, s, borrowing)), (std::vector<std::uint8_t>{0, 0, 1, 2}));
    }
    // Bytes wholly inside the stream are viewed there when that is allowed.
    const StoredData inside(stream, 1, s, dbpf::Borrowing::allowed);
    // Position 1 plus 4 bytes ends exactly at the stream's end, 5, which still counts as wholly
    // inside.
    EXPECT_TRUE(inside.borrowed());
    EXPECT_EQ(inside.bytes().data(), stream.data() + 1);
    EXPECT_FALSE(StoredData(stream, 1, s).borrowed());
    // A window running to position 7 needs zeros the stream doesn't have, so it can't be a view
    // even when borrowing is allowed.
    EXPECT_FALSE(StoredData(stream, 3, s, dbpf::Borrowing::allowed).borrowed());
}

TEST(StoredData, leaves_data_it_cannot_improve_unchanged) {
    support::Passes passes;
    struct Case {
        const char* name;
        std::vector<std::uint8_t> stored;
        std::uint32_t mem_size;
        std::uint16_t compressed;
    };
    const Case cases[] = {
        {"empty", {}, 0, 0},
        {"13 bytes", fixture::repeat("a", 13), 13, 0},
        {"incompressible", fixture::repeat("0123456789ABCDEF", 1), 16, 0},
        // Its new stream is exactly as long as the stored one: not shorter.
        {"compressed, not shorter again", fixture::ZEROS14_STREAM, 14, 0xFFFF},
        // Sizes equal: plain data despite the marker.
        {"equal sizes marked compressed", fixture::repeat("xy", 5), 10, 0xFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool compress : {true, false}) {
            // A fresh object for each operation, so that decompress is not tested on what compress
            // left behind.
            auto d = unflagged_data_of(c.stored, c.mem_size, c.compressed);
            const Storage before = d->storage();
            if (compress) {
                // Decompress is tried only where the stored and expanded sizes match, since a
                // record with differing sizes would really be expanded. Compress must leave every
                // case alone.
                d->compress(passes.context, 0);
            } else if (!c.stored.empty() && c.stored.size() == c.mem_size) {
                d->decompress();
            } else {
                continue;
            }
            // The whole record is compared, so setting bit 31 without changing the data would also
            // fail here.
            EXPECT_EQ(d->storage(), before);
            EXPECT_EQ(bytes_of(*d), c.stored);
        }
    }
}

TEST(StoredData, compress_stores_a_shorter_stream_and_marks_the_record) {
    support::Passes passes;
    const auto data = fixture::repeat("abc", 100);
    auto d = unflagged_data_of(data, 300, 0);  // bit 31 is set by a change
    d->compress(passes.context, 0);
    const auto stored = bytes_of(*d);
    // Being shorter than the input is the condition for replacing it; the fields checked next only
    // make sense once that holds.
    ASSERT_LT(stored.size(), 300u);
    EXPECT_EQ(d->storage().disk_size, static_cast<std::uint32_t>(stored.size()) | 0x80000000u);
    EXPECT_EQ(d->storage().mem_size, 300u);
    EXPECT_EQ(d->storage().compressed, 0xFFFF);
    EXPECT_EQ(d->storage().offset, 0x1A0u);
    EXPECT_EQ(d->storage().tail_flag, 1u);
    std::vector<std::uint8_t> back(300);
    // Decodes with the codec directly, so the result doesn't depend on StoredData's own
    // decompress.
    ASSERT_TRUE(codec::decompress(stored, back, codec::DecodeMode::strict));
    EXPECT_EQ(back, data);
}

TEST(StoredData, compress_reencodes_a_compressed_stream_when_that_is_shorter) {
    support::Passes passes;
    // "abc" x 100 as a wasteful stream: 100 literal runs of "abc" with end codes.
    std::vector<std::uint8_t> wasteful = {0x10, 0xFB, 0x00, 0x01, 0x2C};
    // Five leading bytes plus 100 runs of 4 make 405 bytes, more than the 300 they expand to. Only
    // equal sizes mean plain data, so this longer stream still counts as compressed and has to be
    // decoded before it can be encoded again.
    for (int i = 0; i < 100; ++i) wasteful.insert(wasteful.end(), {0xFF, 'a', 'b', 'c'});
    auto d = data_of(wasteful, 300, 0xFFFF);
    d->compress(passes.context, 0);
    const auto stored = bytes_of(*d);
    EXPECT_LT(stored.size(), 20u);
    EXPECT_EQ(d->storage().disk_size, static_cast<std::uint32_t>(stored.size()) | 0x80000000u);
    std::vector<std::uint8_t> back(300);
    ASSERT_TRUE(codec::decompress(stored, back, codec::DecodeMode::strict));
    EXPECT_EQ(back, fixture::repeat("abc", 100));
}

TEST(StoredData, decompress_expands_and_marks_the_record) {
    auto d = unflagged_data_of(fixture::ABC300_STREAM, 300, 0xFFFF);
    d->decompress();
    EXPECT_EQ(bytes_of(*d), fixture::repeat("abc", 100));
    // disk_size becomes the expanded length with bit 31 set, 0x8000012C, and the compressed marker
    // drops to 0; offset and tail_flag carry over.
    EXPECT_EQ(d->storage(), (Storage{0x1A0, 300 | 0x80000000u, 300, 0, 1}));
}

TEST(StoredData, borrowed_bytes_are_replaced_not_changed_in_place) {
    // Seven filler bytes put the data at position 7, so a write through the view would show up in
    // `stream`. The stream must outlive `d`, which points into it.
    const auto stream = support::concat({fixture::repeat("-", 7), fixture::ABC300_STREAM});
    const auto before = stream;
    StoredData d(stream, 7, storage_for(fixture::ABC300_STREAM, 300, 0xFFFF), dbpf::Borrowing::allowed);
    ASSERT_TRUE(d.borrowed());
    d.decompress();
    EXPECT_FALSE(d.borrowed());
    EXPECT_EQ(bytes_of(d), fixture::repeat("abc", 100));
    EXPECT_EQ(stream, before);
}

TEST(StoredData, undecodable_stream_is_fatal_with_its_offset) {
    support::Passes passes;
    const Thrown message{FatalKind::stream_does_not_decode, 0x1A0};
    auto cut = fixture::ABC300_STREAM;
    cut.erase(cut.end() - 3, cut.end());
    struct Case {
        const char* name;
        std::vector<std::uint8_t> stored;
        std::uint32_t mem_size;
    };
    // Every case is marked compressed with unequal sizes, so none passes as plain data. 0x90000000
    // is 2,415,919,104, above the largest 32-bit int, 2,147,483,647.
    const Case cases[] = {
        {"cut short", cut, 300},
        {"one byte more expected", fixture::ABC300_STREAM, 301},
        {"mem_size beyond any expansion", fixture::ABC300_STREAM, 0xFFFFFFF0u},
        {"mem_size beyond int", fixture::repeat("x", 1 << 20), 0x90000000u},
        {"nothing stored", {}, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = data_of(c.stored, c.mem_size, 0xFFFF);
        const Storage before = d->storage();
        // Compress has to decode the old stream first, so it fails as decompress does. Both run on
        // one object, which the first failure must leave usable for the second.
        EXPECT_EQ(fatal_of([&] { d->compress(passes.context, 0); }), message);
        EXPECT_EQ(fatal_of([&] { d->decompress(); }), message);
        EXPECT_EQ(d->storage(), before);
        EXPECT_EQ(bytes_of(*d), c.stored);
    }
}

// A stream whose codes cannot produce its claimed mem_size is refused before
// a buffer of that size exists: a 16 MiB resource of zeros (what a package
// cut short holds) claiming almost 2 GiB must not touch gigabytes of memory.
TEST(StoredData, forged_mem_size_is_refused_before_its_buffer_is_allocated) {
    const std::vector<std::uint8_t> zeros(16u << 20, 0);
    // 0x7FFF0000, the size claimed below, still fits a 32-bit int, so a range check on int alone
    // would not refuse it.
    for (std::uint8_t flag : {std::uint8_t{0x00}, std::uint8_t{0x10}}) {
        std::vector<std::uint8_t> stored = zeros;
        stored[0] = flag;  // 0x10 gives a valid header whose codes then fail
        stored[1] = 0xFB;
        auto d = data_of(stored, 0x7FFF0000u, 0xFFFF);
        // Taken after the 16 MiB buffers exist, so they are not counted as growth caused by
        // decompress.
        const long before = fixture::peak_memory_kib();
        EXPECT_EQ(fatal_of([&] { d->decompress(); }), (Thrown{FatalKind::stream_does_not_decode, 0x1A0}));
        // The limit is 512 MiB in KiB, well below the almost 2 GiB that filling a buffer of the
        // claimed size would add.
        EXPECT_LT(fixture::peak_memory_kib() - before, 512L * 1024) << "flag " << int(flag);
    }
}

}  // namespace

namespace {

TEST(StoredData, a_stream_that_does_not_decode_back_is_never_stored) {
    struct Case {
        const char* name;
        dbpf::CompressFunction compressor;
    };
    const Case cases[] = {
        // Decodes, but to other bytes ("abd" repeated).
        {"wrong bytes",
         [](codec::Compressor&, std::span<const std::uint8_t>) -> codec::Result<std::vector<std::uint8_t>> {
             // Claims the right length, 300, so only comparing the decoded bytes with the input
             // can reveal the difference.
             return std::vector<std::uint8_t>{0x10, 0xFB, 0x00, 0x01, 0x2C, 0xC7, 0x00,
                                              0x02, 0x24, 'a',  'b',  'd',  0xFC};
         }},
        {"does not decode",
         [](codec::Compressor&, std::span<const std::uint8_t>) -> codec::Result<std::vector<std::uint8_t>> {
             // The first six bytes of the stream above, ending there.
             return std::vector<std::uint8_t>{0x10, 0xFB, 0x00, 0x01, 0x2C, 0xC7};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        support::Passes faulty(c.compressor);
        const auto data = fixture::repeat("abc", 100);
        // The input is plain data, so nothing has to be decoded before compressing and the failure
        // can only come from checking the new stream.
        auto d = data_of(data, 300, 0);
        const Storage before = d->storage();
        EXPECT_EQ(fatal_of([&] { d->compress(faulty.context, 0); }),
                  (Thrown{FatalKind::new_stream_does_not_decode_back, 0x1A0}));
        // The check must come before anything is replaced: after the failure both the record and
        // the bytes are still the original ones.
        EXPECT_EQ(d->storage(), before);
        EXPECT_EQ(bytes_of(*d), data);
    }
}

}  // namespace
