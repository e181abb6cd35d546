// Tests of the header repair that rebuilds a package header from the index at its end.
#include "dbpf/header_repair.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "fixtures.h"

namespace {

using dbpf::RepairFinding;
using fixture::PackageBuilder;
constexpr auto UNRECOGNIZED_TAIL = RepairFinding::Kind::unrecognized_tail;
constexpr auto BAD_INDEX = RepairFinding::Kind::bad_index;

// A "DBPP" package with n plain resources and an index in the given layout.
PackageBuilder dbpp_package(int n, std::uint32_t flags) {
    // The records get stored sizes of 9 * (3 + i) bytes: 27, 36 and 45 for n = 3. The sizes
    // differ, so a rebuilt index offset or size that is wrong by one record shows up in the
    // comparisons.
    PackageBuilder b;
    b.magic = "DBPP";
    b.index_flags = flags;
    for (int i = 0; i < n; ++i) b.add_plain(fixture::repeat("resource" + std::to_string(i), 3 + i));
    return b;
}

// What one call left behind: whether it rebuilt, the header afterwards and the finding. A refused
// repair can thus be checked for all three at once.
struct RepairOutcome {
    bool result;
    dbpf::PackageHeader header;
    std::optional<RepairFinding> finding;
};

// Runs the repair on a copy of before, so the caller can compare the resulting header with the one
// it passed in. The range runs from start up to end, counted in bytes of file.
RepairOutcome repair(const std::vector<std::uint8_t>& file, std::int64_t start, std::int64_t end, bool force,
                     const dbpf::PackageHeader& before = {}) {
    RepairOutcome out{false, before, {}};
    const dbpf::HeaderRepair repair = dbpf::repair_header(file, out.header, start, end, force);
    out.result = repair.rebuilt;
    out.finding = repair.finding;
    return out;
}

// Compares the whole raw header instead of single fields, so a stray byte anywhere fails.
// index_offset counts from the package's first byte. The ASSERT ends only this helper when nothing
// was rebuilt; the calling test goes on.
void expect_rebuilt(const RepairOutcome& r, std::uint32_t count, std::uint32_t index_offset, std::uint32_t index_size) {
    ASSERT_TRUE(r.result);
    EXPECT_EQ(r.finding, std::nullopt);
    dbpf::PackageHeader expected;
    expected.raw[0] = 'D';
    expected.raw[1] = 'B';
    expected.raw[2] = 'P';
    expected.raw[3] = 'F';
    expected.set(dbpf::PackageHeader::MAJOR_VERSION, 2);
    expected.set(dbpf::PackageHeader::ENTRY_COUNT, count);
    expected.set(dbpf::PackageHeader::INDEX_SIZE, index_size);
    expected.set(dbpf::PackageHeader::INDEX_VERSION, 3);
    expected.set(dbpf::PackageHeader::INDEX_OFFSET, index_offset);
    EXPECT_EQ(r.header.raw, expected.raw);  // nothing of the old header survives
}

// The three low bits of the flags word each move one field (type, group, instance high) out of the
// records into the index header. With three records the index takes 4 + 3 * 32 = 100 bytes for
// flags 0 and 16 + 3 * 20 = 76 for flags 7, so the repair has to cope with each record length.
TEST(HeaderRepair, finds_the_index_in_every_layout) {
    for (std::uint32_t flags : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u}) {
        SCOPED_TRACE(flags);
        const PackageBuilder b = dbpp_package(3, flags);
        const auto file = b.build();
        // The data follows the 96 header bytes and the index runs to the end of the file, so its
        // size is whatever remains after this offset.
        const std::uint32_t index_offset = 96 + static_cast<std::uint32_t>(b.data.size());
        expect_rebuilt(repair(file, 0, static_cast<std::int64_t>(file.size()), false), 3, index_offset,
                       static_cast<std::uint32_t>(file.size()) - index_offset);
    }
}

// The filler on both sides makes the bounds matter. The two resources take 27 + 36 = 63 bytes, so
// the index is at 96 + 63 = 159 in the package and at 1159 in the file; the header must say 159.
// If end were ignored, the last word read would be 0x66666666 from the filler.
TEST(HeaderRepair, counts_index_offset_from_an_embedded_package_start) {
    const PackageBuilder b = dbpp_package(2, 7);
    const auto package = b.build();
    const auto file =
        support::concat({std::vector<std::uint8_t>(1000, 0x55), package, std::vector<std::uint8_t>(300, 0x66)});
    const std::int64_t start = 1000;
    const std::int64_t end = start + static_cast<std::int64_t>(package.size());
    const std::uint32_t index_offset = 96 + static_cast<std::uint32_t>(b.data.size());
    expect_rebuilt(repair(file, start, end, false), 2, index_offset,
                   static_cast<std::uint32_t>(package.size()) - index_offset);
    // The two-argument form covers the whole stream.
    dbpf::PackageHeader header;
    EXPECT_TRUE(dbpf::repair_header(package, header));
    // Same offset as for the embedded copy, since it depends only on the package and not on where
    // the package lies.
    EXPECT_EQ(header.index_offset(), index_offset);
}

TEST(HeaderRepair, skips_a_tail_word_inside_the_last_record) {
    PackageBuilder b = dbpp_package(3, 0);
    // The group now holds a word that otherwise stands at the end of a record. Taking it for such
    // an end would give a wrong record boundary; the count must stay 3 and the index offset
    // unchanged.
    b.records.back().group = dbpf::TAIL_UNCOMPRESSED;
    const auto file = b.build();
    const std::uint32_t index_offset = 96 + static_cast<std::uint32_t>(b.data.size());
    expect_rebuilt(repair(file, 0, static_cast<std::int64_t>(file.size()), false), 3, index_offset,
                   static_cast<std::uint32_t>(file.size()) - index_offset);
}

// A DBPF header is left alone unless force is set, and any other unknown magic is refused even
// with force. Only the magic and force change between the three calls; data and index stay the
// same.
TEST(HeaderRepair, magic_decides_whether_to_repair) {
    PackageBuilder b = dbpp_package(2, 0);
    b.magic = "DBPF";
    const auto dbpf_file = b.build();
    const auto end = static_cast<std::int64_t>(dbpf_file.size());
    dbpf::PackageHeader before;
    // A fill that no rebuilt header consists of: it shows an untouched header as unchanged and
    // would also show leftovers after the forced rebuild below.
    before.raw.fill(0x77);

    const RepairOutcome untouched = repair(dbpf_file, 0, end, false, before);
    EXPECT_FALSE(untouched.result);
    EXPECT_EQ(untouched.finding, std::nullopt);
    EXPECT_EQ(untouched.header.raw, before.raw);

    const std::uint32_t index_offset = 96 + static_cast<std::uint32_t>(b.data.size());
    expect_rebuilt(repair(dbpf_file, 0, end, true, before), 2, index_offset,
                   static_cast<std::uint32_t>(end) - index_offset);

    // The new magic is as long as the old one, so end still fits the newly built file.
    b.magic = "XBPF";
    const RepairOutcome other = repair(b.build(), 0, end, true, before);
    EXPECT_FALSE(other.result);
    EXPECT_EQ(other.finding, std::nullopt);
}

// Packages the repair must refuse, with what it found at the end.
TEST(HeaderRepair, refuses_packages_without_a_usable_index) {
    struct Case {
        const char* name;
        // A plain function pointer, which the lambdas below convert to because they capture
        // nothing. Each case therefore builds its own file from scratch.
        std::vector<std::uint8_t> (*make)();
        // Empty when the repair refuses without reporting anything about the index, as for a file
        // too short to hold a header.
        std::optional<RepairFinding> finding;
    };
    const Case cases[] = {
        {"95 bytes",
         [] {
             auto v = dbpp_package(2, 0).build();
             // One byte less than the 96-byte header.
             v.resize(95);
             return v;
         },
         std::nullopt},
        {"last word 1",
         [] {
             auto v = dbpp_package(2, 0).build();
             // The last four bytes normally hold the last record's compressed marker and tail
             // flag. The finding carries the word that was read there, here 1.
             support::put_le32(v, v.size() - 4, 1);
             return v;
         },
         RepairFinding{UNRECOGNIZED_TAIL, 1}},
        {"single record", [] { return dbpp_package(1, 0).build(); }, RepairFinding{BAD_INDEX, 0xFFFFFFFF}},
        {"96 bytes ending in a tail word",
         [] {
             std::vector<std::uint8_t> v(96, 0);
             v[0] = 'D', v[1] = 'B', v[2] = 'P', v[3] = 'P';
             // The tail word fills bytes 92 to 95, the end of the header itself, so it is
             // recognized but no room is left for an index behind the header.
             support::put_le32(v, 92, dbpf::TAIL_COMPRESSED);
             return v;
         },
         RepairFinding{BAD_INDEX, 0xFFFFFFFF}},
        // The last attempt never reaches a flags word, so a flags word of 8
        // or more still reports 0xFFFFFFFF.
        {"flags word 8",
         [] {
             PackageBuilder b = dbpp_package(3, 0);
             auto v = b.build();
             // The flags word is the first word of the index, right behind the data. 8 is the
             // lowest value with a bit outside the three layout bits.
             support::put_le32(v, 96 + b.data.size(), 8);
             return v;
         },
         RepairFinding{BAD_INDEX, 0xFFFFFFFF}},
        {"uncompressed record with size unlike mem_size",
         [] {
             PackageBuilder b = dbpp_package(3, 0);
             // Unmarked data must have equal stored and memory sizes; this record stores 36 bytes
             // and now claims 37.
             b.records[1].mem_size += 1;
             return b.build();
         },
         RepairFinding{BAD_INDEX, 0xFFFFFFFF}},
        {"compressed record larger than mem_size",
         [] {
             PackageBuilder b = dbpp_package(3, 0);
             b.records[1].compressed = 0xFFFF;
             // Marked compressed, the record may be smaller than its mem_size but not larger: 36
             // stored bytes against 35.
             b.records[1].mem_size -= 1;
             return b.build();
         },
         RepairFinding{BAD_INDEX, 0xFFFFFFFF}},
        {"bit 31 of disk_size clear",
         [] {
             PackageBuilder b = dbpp_package(3, 0);
             // The low 31 bits still give the right length of 27 bytes; only the missing top bit
             // makes the record unacceptable.
             b.records[0].disk_size &= 0x7FFFFFFFu;
             return b.build();
         },
         RepairFinding{BAD_INDEX, 0xFFFFFFFF}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = c.make();
        dbpf::PackageHeader before;
        before.raw.fill(0x42);
        const RepairOutcome r = repair(file, 0, static_cast<std::int64_t>(file.size()), false, before);
        EXPECT_FALSE(r.result);
        EXPECT_EQ(r.finding, c.finding);
        // A refused repair must not leave a half-built header behind, so the fill has to be intact
        // in each case.
        EXPECT_EQ(r.header.raw, before.raw);
    }
}

TEST(HeaderRepair, accepts_a_compressed_record_smaller_than_its_mem_size) {
    PackageBuilder b = dbpp_package(2, 3);
    // The stream is 10 bytes long and stands for 14, the allowed counterpart of the refused record
    // whose stored size exceeds its mem_size.
    b.add(fixture::ZEROS14_STREAM, 14, 0xFFFF);
    const auto file = b.build();
    const std::uint32_t index_offset = 96 + static_cast<std::uint32_t>(b.data.size());
    expect_rebuilt(repair(file, 0, static_cast<std::int64_t>(file.size()), false), 3, index_offset,
                   static_cast<std::uint32_t>(file.size()) - index_offset);
}

TEST(HeaderRepair, reads_zeros_beyond_the_stream_without_overreading) {
    const auto file = dbpp_package(2, 0).build();
    // The file has 96 + 63 + 68 = 227 bytes and the range ends at 291, so the last word lies
    // wholly past the stream and reads as 0. That is the value in the finding.
    const RepairOutcome r = repair(file, 0, static_cast<std::int64_t>(file.size()) + 64, false);
    EXPECT_FALSE(r.result);
    EXPECT_EQ(r.finding, (RepairFinding{UNRECOGNIZED_TAIL, 0}));
    // Here even the start lies past the stream, so there is no magic to accept and force does not
    // help.
    EXPECT_FALSE(repair(file, 5000, 9000, true).result);
}

}  // namespace
