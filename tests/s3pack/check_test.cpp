// Block check: Offset, Length and Crc against the bytes stored for each packaged file.
#include "s3pack/check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "fixtures.h"
#include "passes.h"
#include "s3pack/crc64.h"
#include "s3pack/s3pack.h"

namespace s3pack {

// GoogleTest finds this printer by argument-dependent lookup, so it has to stand in the namespace
// of BlockProblem and not in the unnamed one below. Both pairs of values are printed because the
// faults use different ones: outside_file is told by stated and actual, crc_mismatch by stated_crc
// and actual_crc. The fault appears as its number in the enumeration.
void PrintTo(const BlockProblem& p, std::ostream* os) {
    *os << "{block " << p.block << ", fault " << static_cast<int>(p.fault) << ", stated " << p.stated << ", actual "
        << p.actual << ", stated_crc " << p.stated_crc << ", actual_crc " << p.actual_crc << "}";
}

namespace {

using support::append;
using support::Bytes;
using support::bytes_of;
using test::block;
using test::Container;
using test::HEAD;

// How a test block writes its Crc element.
enum class Crc { upper, lower, none, off_by_one, not_hex };

// One packaged file of a test container and how its block describes it. The
// files are laid out end to end; Offset is where the file lies, Length its
// size, and Crc the checksum of the bytes that Offset and Length name, unless
// the fields below say otherwise.
struct Packaged {
    Bytes data;
    // A set value goes into the manifest as it stands, and build also takes the checksum over the
    // range it names. Unset, the size of data is used.
    std::optional<std::int64_t> length = std::nullopt;
    // False leaves the Length element out, and a value set in length is then ignored.
    bool has_length = true;
    // Counted from the start of the data area. It changes only what the block says: data stays
    // where the layout put it.
    std::optional<std::int64_t> offset = std::nullopt;
    Crc crc = Crc::upper;
};

std::string hex(std::uint64_t v, const char* format = "%llX") {
    // 64 bits need at most sixteen hexadecimal digits and the terminating zero, so 20 bytes are
    // enough. The format has to consume exactly one unsigned long long.
    char buf[20];
    std::snprintf(buf, sizeof buf, format, static_cast<unsigned long long>(v));
    return buf;
}

Bytes build(const std::vector<Packaged>& files) {
    Container c;
    std::vector<std::int64_t> at;
    // All data is laid out before the first block is described, because the range a checksum
    // covers can run past its own file into a later one or to the end of the area. The vector at
    // keeps where each file really starts.
    for (const auto& f : files) {
        at.push_back(static_cast<std::int64_t>(c.data.size()));
        append(c.data, f.data);
    }
    c.manifest = HEAD;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const Packaged& f = files[i];
        const std::int64_t offset = f.offset.value_or(at[i]);
        const std::int64_t length = f.length.value_or(static_cast<std::int64_t>(f.data.size()));
        const auto area = static_cast<std::int64_t>(c.data.size());
        // A stated Offset can lie far outside the area, and subspan must not be asked for that.
        // With 22 bytes of data, Offset 2147483647 becomes 22 and -2147483648 becomes 0.
        const std::int64_t from = std::clamp<std::int64_t>(offset, 0, area);
        // Without Length, a package reaches to the end of the file and any other file is empty.
        const bool package = f.data.size() >= 4 && f.data[0] == 'D' && f.data[1] == 'B' && f.data[2] == 'P';
        const std::int64_t end = f.has_length ? offset + length : package ? area : offset;
        // The lower bound is from and not 0, so that to - from cannot be negative. Length -1 at
        // Offset 22 gives an end of 21, which is raised to 22: an empty range instead of a huge
        // count after the cast to size_t.
        const std::int64_t to = std::clamp<std::int64_t>(end, from, area);
        const std::uint64_t crc = sims3pack_crc64(std::span<const std::uint8_t>(c.data).subspan(
            static_cast<std::size_t>(from), static_cast<std::size_t>(to - from)));
        // These names count from 0 while BlockProblem counts blocks from 1, so f1 is block 2 in
        // the expected results.
        c.manifest +=
            "<PackagedFile><Name>f" + std::to_string(i) + "</Name><Offset>" + std::to_string(offset) + "</Offset>";
        if (f.has_length) c.manifest += "<Length>" + std::to_string(length) + "</Length>";
        switch (f.crc) {
            case Crc::upper:
                c.manifest += "<Crc>" + hex(crc) + "</Crc>";
                break;
            case Crc::lower:
                c.manifest += "<Crc>" + hex(crc, "%llx") + "</Crc>";
                break;
            case Crc::none:
                break;
            case Crc::off_by_one:
                // Flipping the lowest bit gives a well-formed number that differs from the right
                // one whatever the checksum is.
                c.manifest += "<Crc>" + hex(crc ^ 1) + "</Crc>";
                break;
            case Crc::not_hex:
                // The x is no hexadecimal digit. The check is expected to call such an element
                // unreadable and to report a stated_crc of 0.
                c.manifest += "<Crc>0x" + hex(crc) + "</Crc>";
                break;
        }
        c.manifest += "</PackagedFile>";
    }
    c.manifest += "</Sims3Package>";
    return c.build();
}

std::uint64_t crc_of(const Bytes& b) { return sims3pack_crc64(b); }

BlockProblem problem(std::size_t block, BlockFault fault, std::int64_t stated, std::int64_t actual) {
    return BlockProblem{.block = block, .fault = fault, .stated = stated, .actual = actual};
}

BlockProblem crc_problem(std::size_t block, BlockFault fault, std::uint64_t stated, std::uint64_t actual) {
    return BlockProblem{.block = block, .fault = fault, .stated_crc = stated, .actual_crc = actual};
}

// The package comes in by value, so the caller's copy stays intact and can be patched again for
// another case. Four bytes from pos on must lie inside it.
Bytes with_le32(Bytes b, std::size_t pos, std::uint32_t v) {
    common::store_le32(b.data() + pos, v);
    return b;
}

TEST(BlockCheck, NamesTheFirstBlockWhoseOffsetLengthOrCrcMissesItsData) {
    const Bytes raw = bytes_of("raw bytes of a picture");
    const Bytes other = bytes_of("another raw file");
    const std::string first_resource = "resource one";
    const Bytes pkg = test::make_package({test::plain(first_resource), test::compressed_abc()});
    const auto pkg_size = static_cast<std::int64_t>(pkg.size());
    const std::uint32_t index_offset = common::load_le32(pkg.data() + 0x40);
    const std::uint32_t index_size = common::load_le32(pkg.data() + 0x2C);
    // The first record's offset field: after the index flags, type, group and instance.
    const std::size_t first_record_offset = index_offset + 4 + 16;
    // Header fields of a "DBPP" package are not read: the loader rebuilds them.
    const Bytes dbpp = with_le32(test::make_package({test::plain("x")}, "DBPP"), 0x40, 0x7FFFFFFF);
    // Twelve bytes are fewer than the 96 of a package header, so the magic alone must not make
    // this a package.
    const Bytes short_dbpf = {'D', 'B', 'P', 'F', 2, 0, 0, 0, 0, 0, 0, 0};
    constexpr auto LARGEST = std::numeric_limits<std::int32_t>::max();
    constexpr auto SMALLEST = std::numeric_limits<std::int32_t>::min();

    struct Case {
        const char* catches;
        std::vector<Packaged> files;
        std::optional<BlockProblem> expected;
    };
    // Because build sums the very bytes a block names, a package with a bad range still has a
    // matching Crc and only the range can be faulted. For outside_file, actual is how many bytes
    // the file has from Offset on: 16 bytes with a stated Length of 17 give 17 and 16. For
    // package_outside_length it is how far the package reaches. The file of 'z' bytes keeps the
    // moved index inside the container, so that it breaks the package's Length and not the file's
    // end.
    const Case cases[] = {
        {"nothing: raw files and a package, uppercase Crc", {{raw}, {pkg}, {other}}, std::nullopt},
        {"nothing: lowercase Crc", {{.data = raw, .crc = Crc::lower}, {.data = pkg, .crc = Crc::lower}}, std::nullopt},
        {"nothing: blocks without Crc",
         {{.data = raw, .crc = Crc::none}, {.data = pkg, .crc = Crc::none}},
         std::nullopt},
        {"nothing: a package without Length reaches to the end of the file",
         {{raw}, {.data = pkg, .has_length = false}, {.data = other, .crc = Crc::none}},
         std::nullopt},
        {"nothing: a raw file without Length is empty", {{.data = raw, .has_length = false}}, std::nullopt},
        {"nothing: an empty block lies anywhere", {{.data = raw, .length = 0, .offset = LARGEST}}, std::nullopt},
        {"nothing: too short for a package header, a DBPF file is raw", {{short_dbpf}}, std::nullopt},
        {"nothing: a DBPP package is judged by Length and Crc only", {{dbpp}, {raw}}, std::nullopt},
        {"Length past the end of the file",
         {{raw}, {.data = other, .length = static_cast<std::int64_t>(other.size()) + 1}},
         problem(2, BlockFault::outside_file, static_cast<std::int64_t>(other.size()) + 1,
                 static_cast<std::int64_t>(other.size()))},
        {"the largest Length",
         {{.data = raw, .length = LARGEST}},
         problem(1, BlockFault::outside_file, LARGEST, static_cast<std::int64_t>(raw.size()))},
        {"Offset before the start of the file",
         {{.data = raw, .offset = SMALLEST}},
         problem(1, BlockFault::outside_file, static_cast<std::int64_t>(raw.size()), 0)},
        {"Offset past the end of the file",
         {{.data = raw, .offset = LARGEST}},
         problem(1, BlockFault::outside_file, static_cast<std::int64_t>(raw.size()), 0)},
        {"negative Length", {{raw}, {.data = other, .length = -1}}, problem(2, BlockFault::negative_length, -1, 0)},
        {"wrong Crc",
         {{.data = raw, .crc = Crc::off_by_one}},
         crc_problem(1, BlockFault::crc_mismatch, crc_of(raw) ^ 1, crc_of(raw))},
        {"Crc that is not a hexadecimal number",
         {{.data = raw, .crc = Crc::not_hex}},
         crc_problem(1, BlockFault::crc_unreadable, 0, crc_of(raw))},
        {"a package whose index lies beyond its Length",
         {{with_le32(pkg, 0x40, static_cast<std::uint32_t>(pkg_size))}, {Bytes(index_size + 8, 'z')}},
         problem(1, BlockFault::package_outside_length, pkg_size, pkg_size + index_size)},
        {"a package whose Length cuts off its index",
         {{.data = pkg, .length = index_offset}, {raw}},
         problem(1, BlockFault::package_outside_length, index_offset, pkg_size)},
        {"a package with a resource beyond its Length",
         {{with_le32(pkg, first_record_offset, static_cast<std::uint32_t>(pkg_size))}, {raw}},
         problem(1, BlockFault::package_outside_length, pkg_size,
                 pkg_size + static_cast<std::int64_t>(first_resource.size()))},
        {"a package without Length whose index lies past the end of the file",
         {{raw}, {.data = with_le32(pkg, 0x40, static_cast<std::uint32_t>(pkg_size)), .has_length = false}},
         problem(2, BlockFault::package_outside_length, pkg_size, pkg_size + index_size)},
        {"the first faulty block, not a later one",
         {{raw},
          {.data = other, .crc = Crc::off_by_one},
          {.data = pkg, .length = -5},
          {.data = raw, .length = LARGEST}},
         crc_problem(2, BlockFault::crc_mismatch, crc_of(other) ^ 1, crc_of(other))},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(check_blocks(build(c.files)), c.expected) << c.catches;
    }
}

TEST(BlockCheck, ContainerWrittenByTheToolDescribesItsData) {
    support::Passes passes;
    const Bytes pkg = test::make_package({test::plain("resource one"), test::compressed_abc()});
    Container c;
    const auto pkg_size = static_cast<std::int64_t>(pkg.size());
    c.manifest = HEAD + block("a", 0, 5) + block("p", 5, pkg_size) +
                 "<PackagedFile><Offset>0</Offset><Length>3</Length></PackagedFile>" + "</Sims3Package>";
    c.data = bytes_of("AAAAA");
    append(c.data, pkg);
    const Bytes loaded = c.build();
    // The fixture's blocks state Crc 0.
    EXPECT_EQ(check_blocks(loaded), crc_problem(1, BlockFault::crc_mismatch, 0, crc_of(bytes_of("AAAAA"))));

    // Loading accepts the wrong Crc values of the fixture, and writing replaces them, so the
    // result has to pass both with and without a change to the package. Each round loads afresh,
    // which keeps the recompressed package out of the plain round.
    for (const bool recompress : {false, true}) {
        Sims3Pack pack(loaded);
        if (recompress) pack.recompress(passes.context);
        Bytes written;
        pack.write(written);
        EXPECT_EQ(check_blocks(written), std::nullopt) << "recompress " << recompress;
    }
}

TEST(BlockCheck, BlocksNamingTheSameBytesMoreThanTheFileCanBackAreRefused) {
    // Blocks without Crc that all name the whole data area: the loader would
    // hold a copy for each, and so refuses the file once they exceed the bound.
    const Bytes data(1u << 20, 'd');
    const std::size_t blocks = 72;
    Container c;
    c.manifest = HEAD;
    for (std::size_t i = 0; i < blocks; ++i) {
        c.manifest +=
            "<PackagedFile><Offset>0</Offset><Length>" + std::to_string(data.size()) + "</Length></PackagedFile>";
    }
    c.data = data;
    const Bytes file = c.build();
    const std::uint64_t bound = file.size() + std::max<std::uint64_t>(LOAD_SLACK_MIN, file.size());
    // Division rounds down, so adding one gives the smallest number of blocks whose total exceeds
    // the bound. A bound of 3.5 MiB, for example, would give 4 blocks of 1 MiB. It is also the
    // block's number, as blocks count from 1.
    const std::size_t first_beyond = bound / data.size() + 1;
    // Guards the fixed count of 72: if LOAD_SLACK_MIN grew so far that 72 blocks no longer passed
    // the bound, the test would stop here and not at a misleading mismatch below.
    ASSERT_LE(first_beyond, blocks);
    EXPECT_EQ(check_blocks(file),
              problem(first_beyond, BlockFault::more_than_file_can_back,
                      static_cast<std::int64_t>(first_beyond * data.size()), static_cast<std::int64_t>(file.size())));
}

TEST(BlockCheck, ReadsOnlyInsideTheFileWhateverItsLength) {
    // Every cut of a sound container, and a manifest length past the end:
    // under the sanitizers, no read strays outside the buffer.
    const Bytes pkg = test::make_package({test::plain("resource one"), test::compressed_abc()});
    // The last package has no Length and so depends on where the file ends, which makes it
    // sensitive to each cut.
    const Bytes file = build({{bytes_of("raw")}, {pkg}, {.data = pkg, .has_length = false}});
    ASSERT_EQ(check_blocks(file), std::nullopt);
    for (std::size_t n = 0; n < file.size(); ++n) {
        // Each cut is a buffer of its own and not a view into the whole file, since a read past a
        // view would still land in valid memory and go unnoticed. The result does not matter here,
        // only the reads made on the way.
        const Bytes cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(n));
        (void)check_blocks(cut);
    }
    // The manifest length stands at byte 13, after the magic's length (4), the magic (7) and the
    // header word (2). With this value the data area starts past the end of the file, so the three
    // bytes of the first block have 0 bytes behind them, though the block itself is still found.
    const Bytes beyond = with_le32(file, 13, 0x7FFFFFFF);
    EXPECT_EQ(check_blocks(beyond), problem(1, BlockFault::outside_file, 3, 0));
}

}  // namespace
}  // namespace s3pack
