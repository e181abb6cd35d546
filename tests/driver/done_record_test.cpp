// Tests of the record of files already done as bytes: what survives a round trip, what is refused, what the cap drops.
#include "driver/done_record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using driver::ContentHash;
using driver::DoneRecord;
using driver::FileStamp;

// The two keys share a version and differ only in the mode number, so a test that finds one set's
// entry in the other shows that the mode is being ignored.
const DoneRecord::SetKey DEFAULT_MODE{0, "1.1.0"};
const DoneRecord::SetKey DECOMPRESS{1, "1.1.0"};

// The second word is n itself, so different n give different hashes, and the first wraps modulo
// 2^64, which unsigned arithmetic defines. hash(0) is {1, 0}, not all zeros.
ContentHash hash(std::uint64_t n) { return {n * 0x9E3779B97F4A7C15u + 1, n}; }

// Everything but the device follows from the inode: stamp(10) has index 10, size 1010, and a
// change time 5 after its modification time. Stamps of two inodes therefore differ in four fields
// at once; tests that need a single difference alter one field by hand.
FileStamp stamp(std::uint64_t inode) {
    FileStamp s;
    s.id = {7, inode};
    s.size = 1000 + inode;
    s.modified = 1'700'000'000'000'000'000 + static_cast<std::int64_t>(inode);
    s.changed = s.modified + 5;
    return s;
}

// The last argument of each add is the generation in which the entry was last used. hash(2) and
// hash(4) have no file on purpose: a content can be done without a stamp leading to it.
DoneRecord sample() {
    DoneRecord r;
    r.generation = 3;
    r.add_done(DEFAULT_MODE, hash(1), 1);
    r.add_done(DEFAULT_MODE, hash(2), 2);
    r.add_done(DECOMPRESS, hash(3), 3);
    r.add_done({200, "9.9.9"}, hash(4), 3);  // a mode and version this one does not know
    r.add_file(stamp(10), hash(1), 2);
    r.add_file(stamp(11), hash(3), 3);
    return r;
}

TEST(DoneRecord, keeps_every_entry_and_each_modes_set_apart_through_its_bytes) {
    // The decoded result holds a problem and an optional record. The ASSERT leaves the test on a
    // refusal, so the dereference below is not reached without a record.
    const driver::DecodedRecord decoded = DoneRecord::decode(sample().encode());
    ASSERT_EQ(decoded.problem, DoneRecord::Problem::none);
    const DoneRecord& r = *decoded.record;
    EXPECT_EQ(r.generation, 3u);
    EXPECT_TRUE(r.is_done(DEFAULT_MODE, hash(1)));
    EXPECT_TRUE(r.is_done(DEFAULT_MODE, hash(2)));
    EXPECT_TRUE(r.is_done(DECOMPRESS, hash(3)));
    // A content done in one mode is not done in another, nor in another version.
    EXPECT_FALSE(r.is_done(DECOMPRESS, hash(1)));
    EXPECT_FALSE(r.is_done({0, "1.2.0"}, hash(1)));
    // Entries under a key this program does not use must come through the bytes too, or saving
    // would lose what another version had noted.
    EXPECT_TRUE(r.is_done({200, "9.9.9"}, hash(4)));
    EXPECT_EQ(r.content_of(stamp(10)), hash(1));
    EXPECT_EQ(r.content_of(stamp(11)), hash(3));
}

TEST(DoneRecord, quick_path_knows_a_file_only_by_its_very_stamp) {
    const DoneRecord r = sample();
    // The unchanged stamp is found first, so each miss below is due to the one field that its case
    // alters.
    ASSERT_EQ(r.content_of(stamp(10)), hash(1));
    struct Case {
        const char* what;
        // A lambda without captures converts to a plain function pointer, which keeps the table
        // simple.
        void (*change)(FileStamp&);
    };
    const Case cases[] = {
        {"another file", [](FileStamp& s) { s.id.index += 100; }},
        {"another device", [](FileStamp& s) { s.id.device += 1; }},
        {"another size", [](FileStamp& s) { s.size += 1; }},
        {"another modification time", [](FileStamp& s) { s.modified -= 1; }},
        {"changed in place with size and modification time put back", [](FileStamp& s) { s.changed += 1; }},
    };
    for (const Case& c : cases) {
        FileStamp s = stamp(10);
        c.change(s);
        EXPECT_FALSE(r.content_of(s)) << c.what;
    }
}

TEST(DoneRecord, refuses_a_damaged_truncated_or_foreign_record_whole) {
    const std::vector<std::uint8_t> good = sample().encode();
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        DoneRecord::Problem problem;
    };
    std::vector<Case> cases;
    cases.push_back({"empty", {}, DoneRecord::Problem::corrupt});
    cases.push_back({"text", std::vector<std::uint8_t>(100, 'x'), DoneRecord::Problem::corrupt});
    // Each cut is taken off the end, so the last one, size() - 40, leaves just the first 40 bytes.
    for (std::size_t cut : {std::size_t{1}, std::size_t{16}, good.size() / 2, good.size() - 40}) {
        cases.push_back(
            {"cut short", std::vector<std::uint8_t>(good.begin(), good.end() - cut), DoneRecord::Problem::corrupt});
    }
    std::vector<std::uint8_t> longer = good;
    // The appended zero must be refused as well: a record has to end exactly where its contents
    // do.
    longer.push_back(0);
    cases.push_back({"one byte more", longer, DoneRecord::Problem::corrupt});
    for (std::size_t at : {std::size_t{3}, std::size_t{20}, std::size_t{40}, good.size() / 2, good.size() - 1}) {
        std::vector<std::uint8_t> flipped = good;
        // 0x10 flips a single bit, near the start, in the middle and in the very last byte.
        flipped[at] ^= 0x10;
        cases.push_back({"one bit flipped", flipped, DoneRecord::Problem::corrupt});
    }
    std::vector<std::uint8_t> later = good;
    // Only byte 8 differs from the good bytes, yet the answer must be other_format and not
    // corrupt, because the store starts a damaged record afresh but leaves another format's alone.
    later[8] = 2;  // a later format version
    cases.push_back({"later format", later, DoneRecord::Problem::other_format});
    for (const Case& c : cases) {
        const driver::DecodedRecord decoded = DoneRecord::decode(c.bytes);
        EXPECT_EQ(decoded.problem, c.problem) << c.what;
        EXPECT_FALSE(decoded.record) << c.what;
    }
}

TEST(DoneRecord, merging_keeps_both_sides_and_the_younger_entry_of_a_file) {
    DoneRecord older = sample();
    DoneRecord younger;
    younger.add_done(DEFAULT_MODE, hash(5), 0);
    // It keeps the id of stamp(10) but not its size, as a file written again in place would. The
    // merge must replace the old entry for that id, so the old stamp no longer finds anything
    // while hash(1) stays done.
    FileStamp rewritten = stamp(10);
    rewritten.size = 5;
    younger.add_file(rewritten, hash(5), 0);
    // The incoming entries carry generation 0; it is the 4 given here that makes them the younger.
    older.merge(younger, 4);
    EXPECT_TRUE(older.is_done(DEFAULT_MODE, hash(1)));
    EXPECT_TRUE(older.is_done(DEFAULT_MODE, hash(5)));
    EXPECT_FALSE(older.content_of(stamp(10)));
    EXPECT_EQ(older.content_of(rewritten), hash(5));
    EXPECT_EQ(older.content_of(stamp(11)), hash(3));
}

TEST(DoneRecord, cap_drops_the_entries_used_longest_ago) {
    DoneRecord r;
    for (std::uint64_t i = 0; i < 100; ++i) {
        // Generations run from 0 to 9 with ten entries each. Even i go to DECOMPRESS, so entry 0
        // has to be used again under that key below.
        r.add_done(i % 2 ? DEFAULT_MODE : DECOMPRESS, hash(i), i / 10);
        r.add_file(stamp(i), hash(i), i / 10);
    }
    // An old entry used again is young.
    DoneRecord used;
    used.add_done(DECOMPRESS, hash(0), 0);
    used.add_file(stamp(0), hash(0), 0);
    r.merge(used, 10);
    // Files: entry 0 and 80 to 99 make 21, so 4 more come from 70 to 79. Contents, counted over
    // both sets: entry 0 and 70 to 99 make 31, so 4 more come from 60 to 69. Which 4 is left open,
    // so the loops below test neither group.
    r.cap(25, 35);
    EXPECT_EQ(r.files(), 25u);
    EXPECT_EQ(r.contents(), 35u);
    EXPECT_EQ(r.content_of(stamp(0)), hash(0));
    EXPECT_TRUE(r.is_done(DECOMPRESS, hash(0)));
    for (std::uint64_t i = 80; i < 100; ++i) {
        EXPECT_EQ(r.content_of(stamp(i)), hash(i)) << i;
        EXPECT_TRUE(r.is_done(i % 2 ? DEFAULT_MODE : DECOMPRESS, hash(i))) << i;
    }
    // Of age 7 and younger: 21 files and 31 contents; the rest are of age 6.
    for (std::uint64_t i = 1; i < 70; ++i) EXPECT_FALSE(r.content_of(stamp(i))) << i;
    for (std::uint64_t i = 1; i < 60; ++i) EXPECT_FALSE(r.is_done(i % 2 ? DEFAULT_MODE : DECOMPRESS, hash(i))) << i;
    EXPECT_EQ(DoneRecord::decode(r.encode()).problem, DoneRecord::Problem::none);
}

TEST(DoneRecord, a_full_record_stays_within_its_documented_size) {
    DoneRecord r;
    // Ten entries more than the limit, all distinct, make sure that cap has something to drop and
    // leaves the record exactly full.
    for (std::uint64_t i = 0; i < driver::MAX_RECORDED_CONTENTS + 10; ++i) r.add_done(DEFAULT_MODE, hash(i), i);
    for (std::uint64_t i = 0; i < driver::MAX_RECORDED_FILES + 10; ++i) r.add_file(stamp(i), hash(i), i);
    r.cap(driver::MAX_RECORDED_FILES, driver::MAX_RECORDED_CONTENTS);
    const std::vector<std::uint8_t> bytes = r.encode();
    EXPECT_LE(bytes.size(), driver::MAX_RECORD_BYTES);
    // A fixed bound of 24 MiB, so raising MAX_RECORD_BYTES alone cannot make this test pass with a
    // larger record.
    EXPECT_LE(bytes.size(), std::size_t{24} << 20);
    EXPECT_EQ(DoneRecord::decode(bytes).problem, DoneRecord::Problem::none);
}

}  // namespace
