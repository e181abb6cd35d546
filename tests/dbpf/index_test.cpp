// Tests of the package index: its eight layouts, byte-exact writing and refactoring.
#include "dbpf/index.h"

#include <gtest/gtest.h>

#include "fixtures.h"

namespace {

using dbpf::Index;
using dbpf::IndexRecord;

// n shifts offset, disk_size and mem_size together, so records with different n differ in their
// storage fields as well as in their keys. The compressed marker and tail flag are the same for
// each.
IndexRecord record(std::uint32_t type, std::uint32_t group, std::uint64_t instance, std::uint32_t n = 0) {
    return IndexRecord{{type, group, instance}, {0x100 + n, 0x80000010 + n, 0x20 + n, 0xFFFF, 1}};
}

std::vector<std::uint8_t> written(const Index& index) {
    std::vector<std::uint8_t> out = {0xEE};  // writing appends after what is there
    index.write(out);
    EXPECT_EQ(out.front(), 0xEE);
    out.erase(out.begin());
    return out;
}

TEST(Index, parses_and_writes_back_every_layout_byte_for_byte) {
    // Records with the same type, group and instance high, so any layout holds them.
    const std::vector<IndexRecord> records = {record(7, 9, 0x0000000300000001ull, 0),
                                              record(7, 9, 0x0000000300000002ull, 1),
                                              record(7, 9, 0x00000003FFFFFFFFull, 2)};
    // Only the low three bits choose the layout; the others must survive parsing and writing.
    // 0xFFFFFFF8 is laid out like 0, with 4 + 3 * 32 = 100 bytes, and 0x80000005 like 5, with 12 +
    // 3 * 24 = 84.
    for (std::uint32_t flags : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 0x100u, 0xFFFFFFF8u, 0x80000005u}) {
        SCOPED_TRACE(flags);
        const auto stored = support::index_bytes(flags, records);
        const Index index(stored, 3);
        EXPECT_EQ(index.flags(), flags);
        EXPECT_EQ(index.size(), stored.size());
        EXPECT_EQ(index.entries, records);
        EXPECT_EQ(written(index), stored);
    }
}

TEST(Index, takes_constant_fields_from_the_index_header) {
    std::vector<std::uint8_t> stored;
    support::append_le32(stored, 7);           // type, group and instance high constant
    support::append_le32(stored, 0x11);        // type
    support::append_le32(stored, 0x22);        // group
    support::append_le32(stored, 0xAABBCCDD);  // instance high
    // With all three fields constant, a record starts directly with the low half of its instance,
    // then offset, disk_size and mem_size.
    for (std::uint32_t w : {0x12345678u, 96u, 0x80000004u, 4u}) support::append_le32(stored, w);
    support::append_le16(stored, 0);
    support::append_le16(stored, 1);
    const Index index(stored, 1);
    ASSERT_EQ(index.entries.size(), 1u);
    // The instance joins both halves: 0xAABBCCDD from the index header above, 0x12345678 from the
    // record below.
    EXPECT_EQ(index.entries[0], (IndexRecord{{0x11, 0x22, 0xAABBCCDD12345678ull}, {96, 0x80000004u, 4, 0, 1}}));
}

TEST(Index, refactor_keeps_a_field_constant_only_when_all_records_share_it) {
    struct Case {
        const char* name;
        IndexRecord second;
        std::uint32_t flags;
    };
    // Bit 1 stands for the type, 2 for the group and 4 for the instance's high half, so a
    // difference in one of them takes its bit from 7. The low half is stored with each record and
    // never affects the flags.
    const IndexRecord first = record(7, 0, 0x0000000100000002ull);
    const Case cases[] = {
        {"low instance differs", record(7, 0, 0x0000000100000003ull), 7},
        {"type differs", record(8, 0, 0x0000000100000002ull), 6},
        {"group differs", record(7, 5, 0x0000000100000003ull), 5},
        {"instance high differs", record(7, 0, 0x0000000200000002ull), 3},
        {"everything differs", record(8, 5, 0x0000000200000002ull), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Index index(2);
        index.header.flags = 0xF0;  // bits above the layout are dropped
        index.entries[0] = first;
        index.entries[1] = c.second;
        index.choose_compact_layout();
        EXPECT_EQ(index.flags(), c.flags);
        // The header takes the first record's values even for fields whose bit is clear: with
        // differing types the flags are 6, yet header.type is still 7.
        EXPECT_EQ(index.header.type, 7u);
        EXPECT_EQ(index.header.group, 0u);
        EXPECT_EQ(index.header.instance_high, 1u);
        // What it writes parses back to the same records.
        const Index again(written(index), 2);
        EXPECT_EQ(again.entries, index.entries);
    }
}

// The records share type 7 and instance high 1 but not the group, hence flags 1 + 4 = 5. The
// header is flags plus two constants, 12 bytes; each record drops two of its eight words, leaving
// 24, so 12 + 2 * 24 = 60.
TEST(Index, worked_example_writes_sixty_bytes) {
    Index index(2);
    index.entries[0] = IndexRecord{{7, 0, 0x0000000100000002ull}, {96, 0x80000003u, 3, 0, 1}};
    index.entries[1] = IndexRecord{{7, 5, 0x0000000100000003ull}, {99, 0x80000004u, 9, 0xFFFF, 1}};
    index.choose_compact_layout();
    EXPECT_EQ(index.flags(), 5u);
    EXPECT_EQ(index.size(), 60u);
    std::vector<std::uint8_t> expected;
    for (std::uint32_t w : {5u, 7u, 1u}) support::append_le32(expected, w);
    // The group comes first because it varies, then the low half of the instance; type and
    // instance high are not repeated here.
    for (std::uint32_t w : {0u, 2u, 96u, 0x80000003u, 3u}) support::append_le32(expected, w);
    support::append_le16(expected, 0);
    support::append_le16(expected, 1);
    for (std::uint32_t w : {5u, 3u, 99u, 0x80000004u, 9u}) support::append_le32(expected, w);
    support::append_le16(expected, 0xFFFF);
    support::append_le16(expected, 1);
    EXPECT_EQ(written(index), expected);
}

TEST(Index, sizes_of_empty_and_single_record_indexes) {
    Index empty(0);
    empty.choose_compact_layout();
    EXPECT_EQ(empty.flags(), 0u);
    EXPECT_EQ(empty.size(), 4u);
    EXPECT_EQ(written(empty), (std::vector<std::uint8_t>{0, 0, 0, 0}));

    // Even bit 0x10 stays, which choosing a layout would drop if there were records.
    const auto stored = support::index_bytes(0x13, {});
    Index parsed_empty(stored, 0);
    parsed_empty.choose_compact_layout();
    EXPECT_EQ(parsed_empty.flags(), 0x13u);  // nothing to choose from: unchanged
    EXPECT_EQ(written(parsed_empty), stored);

    // A single record shares every field with itself, so all three become constant: 4 + 3 * 4 = 16
    // header bytes and 32 - 12 = 20 for the record.
    Index one(1);
    one.entries[0] = record(1, 2, 3);
    one.choose_compact_layout();
    EXPECT_EQ(one.flags(), 7u);
    EXPECT_EQ(one.header_size(), 16u);
    EXPECT_EQ(one.entry_size(), 20u);
    EXPECT_EQ(one.size(), 36u);
}

TEST(Index, short_buffer_reads_zeros_instead_of_overreading) {
    auto stored = support::index_bytes(0, {record(1, 2, 3), record(4, 5, 6)});
    // Two full records take 4 + 2 * 32 = 68 bytes, now 58. The second starts at 36, so its offset
    // at 52 to 55 is whole, disk_size is cut in the middle, and mem_size at 60 and all after it
    // read as zero.
    stored.resize(stored.size() - 10);
    const Index index(stored, 2);
    EXPECT_EQ(index.entries[0].type, 1u);
    EXPECT_EQ(index.entries[1].offset, 0x100u);
    EXPECT_EQ(index.entries[1].mem_size, 0u);
    EXPECT_EQ(index.entries[1].tail_flag, 0u);
    // The count is still honoured without any bytes: one entry exists, and it is all zero.
    const Index nothing(std::span<const std::uint8_t>(), 1);
    EXPECT_EQ(nothing.entries[0], IndexRecord{});
}

}  // namespace
