// Sims3Pack reader and writer: manifest blocks, packaged files, rewritten manifest, hostile values.
#include "s3pack/s3pack.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "../dbpf/fixtures.h"
#include "dbpf/errors.h"
#include "dbpf/package.h"
#include "fixtures.h"
#include "passes.h"
#include "s3pack/crc64.h"

namespace s3pack {
namespace {

using support::append;
using support::Bytes;
using support::bytes_of;
using test::block;
using test::Container;
using test::HEAD;

// What the writer puts after the last block: 17 characters of closing text and eight zero bytes,
// all counted in the manifest length. The zeros come from the count constructor because a string
// made from a plain literal would end at the first of them.
const std::string TAIL = std::string("\r\n</Sims3Package>") + std::string(8, '\0');

// The pack is not const because writing also stores the new offset, length and crc in its items.
// Tests that compare those fields therefore have to write first.
Bytes write_all(Sims3Pack& pack) {
    Bytes out;
    pack.write(out);
    return out;
}

// The bytes of packaged file i, which must be a raw file.
Bytes raw(const Sims3Pack& pack, std::size_t i) {
    const RawFile* f = pack.items.at(i)->file.raw();
    // This cannot be an ASSERT, which works only in functions returning void. The failure is
    // recorded and an empty result returned, so that the null pointer is not followed.
    EXPECT_NE(f, nullptr) << "item " << i << " is not a raw file";
    return f ? Bytes(f->bytes().begin(), f->bytes().end()) : Bytes{};
}

// Prints a checksum the way the writer is expected to: uppercase and without leading zeros, so
// that 0 is a single digit.
std::string hex(std::uint64_t v) {
    char buf[20];
    std::snprintf(buf, sizeof buf, "%llX", static_cast<unsigned long long>(v));
    return buf;
}

// The Fatal that loading file throws, or nothing.
std::optional<Fatal> load_failure(const Bytes& file) {
    // Only Fatal is caught. Another exception leaves the function and fails the test that called
    // it.
    try {
        Sims3Pack pack(file);
    } catch (const Fatal& f) {
        return f;
    }
    return std::nullopt;
}

// The block named by the Refused that f throws for a block that cannot be
// rewritten; 0 when f throws nothing.
std::size_t refused_block(const std::function<void()>& f) {
    try {
        f();
    } catch (const Refused& r) {
        EXPECT_EQ(r.kind, RefusalKind::block_cannot_be_rewritten);
        return r.block;
    }
    // Blocks are counted from 1, so 0 cannot be mistaken for one of them.
    return 0;
}

// Eight bytes whose checksum is target: the checksum of eight bytes x is
// L(init ^ x) for a linear, invertible L, so x = init ^ L^-1(target), and
// L^-1 runs the register backwards over eight zero bytes.
Bytes forge_checksum(std::uint64_t target) {
    std::uint64_t table[256];
    // table[i] is what the register becomes when it holds only i in its top byte and eight zero
    // bits are fed in. One forward step over a zero byte is then (v << 8) ^ table[v >> 56].
    for (std::uint64_t i = 0; i < 256; ++i) {
        std::uint64_t r = i << 56;
        for (int bit = 0; bit < 8; ++bit) r = (r >> 63) ? (r << 1) ^ 0x42F0E1EBA9EA3693ull : r << 1;
        table[i] = r;
    }
    std::uint64_t v = target;
    for (int step = 0; step < 8; ++step) {
        std::uint64_t j = 0;
        while ((table[j] & 0xFF) != (v & 0xFF)) ++j;  // the low byte of table[j] is unique
        // Undoes one forward step. The shift left had cleared the low byte, so the low byte of v
        // comes from the table alone and reveals the index j, which was the top byte before the
        // step. Removing table[j], shifting back and putting j on top restores the earlier
        // register.
        v = ((v ^ table[j]) >> 8) | (j << 56);
    }
    // The first eight bytes are simply combined with the initial register, so the same XOR takes
    // it out again. For target 0 each step finds j = 0 and v stays 0, which leaves x equal to the
    // initial value: the bytes FF FF FF FF FF FF 00 00.
    const std::uint64_t x = v ^ 0xFFFFFFFFFFFF0000ull;
    Bytes out;
    // The highest byte goes first, because the checksum takes the first byte of its input into the
    // top of the register.
    for (int k = 7; k >= 0; --k) out.push_back(static_cast<std::uint8_t>(x >> (8 * k)));
    return out;
}

// ---- reading -------------------------------------------------------------

TEST(S3PackReader, LoadsEveryCompleteBlockInOrderWithHeadUpToFirstBlock) {
    Container c;
    c.manifest = HEAD + "\r\n  " + block("a", 0, 3) + "\r\n  " + block("b", 3, 4) + "\r\n  " + block("c", 7, 2) +
                 "\r\n</Sims3Package>";
    c.data = bytes_of("AAABBBBCC");
    const Bytes file = c.build();
    Sims3Pack pack(file);

    // The head keeps everything before the first opening tag, including the line break and the
    // indentation in front of it.
    EXPECT_EQ(std::string(pack.manifest_head.begin(), pack.manifest_head.end()), HEAD + "\r\n  ");
    ASSERT_EQ(pack.items.size(), 3u);
    const char* names[] = {"a", "b", "c"};
    const char* contents[] = {"AAA", "BBBB", "CC"};
    const int offsets[] = {0, 3, 7};
    for (std::size_t i = 0; i < 3; ++i) {
        // block_text is the exact text from the opening to the closing tag, without the white
        // space between blocks. The writer later copies from it whatever it does not replace.
        EXPECT_EQ(pack.items[i]->block_text, block(names[i], offsets[i], static_cast<int>(std::strlen(contents[i]))));
        EXPECT_EQ(pack.items[i]->offset, offsets[i]);
        EXPECT_EQ(pack.items[i]->crc, 0u);
        EXPECT_EQ(raw(pack, i), bytes_of(contents[i])) << i;
        EXPECT_EQ(pack.items[i]->file.package(), nullptr);
    }
    EXPECT_TRUE(starts_like_sims3pack(file));
}

TEST(S3PackReader, ReadsOffsetAndLengthValuesLikeAtoiOverA256ByteBuffer) {
    struct Case {
        std::string inner;
        std::int32_t offset;
        std::int32_t length;
    };
    // An element counts only when its opening tag is followed by its closing tag, and the first
    // such element wins. Values beyond 32 bits stop at the nearest limit. The last two cases probe
    // the buffer, which has room for 255 characters and a terminator: after 254 spaces only the 1
    // of 12 still fits, giving 1, and after 255 spaces no digit does, giving 0.
    const Case cases[] = {
        {"<Length>5</Length><Offset>9</Offset>", 9, 5},
        {"<Offset>9</Offset><Length>5</Length>", 9, 5},
        {"<Offset> 42</Offset>", 42, 0},
        {"<Offset>\t\r\n+13 and more</Offset>", 13, 0},
        {"<Offset>-7x</Offset>", -7, 0},
        {"<Offset>abc</Offset><Length></Length>", 0, 0},
        {"<Offset>5", 0, 0},
        {"</Offset>5<Offset>", 0, 0},
        {"<Offset>1</Offset><Offset>2</Offset>", 1, 0},
        {"<Length>99999999999</Length>", 0, std::numeric_limits<std::int32_t>::max()},
        {"<Length>-99999999999</Length>", 0, std::numeric_limits<std::int32_t>::min()},
        {"<Length>2147483647</Length><Offset>-2147483648</Offset>", std::numeric_limits<std::int32_t>::min(),
         std::numeric_limits<std::int32_t>::max()},
        {"<Length>" + std::string(254, ' ') + "12</Length>", 0, 1},
        {"<Length>" + std::string(255, ' ') + "7</Length>", 0, 0},
    };
    for (const auto& c : cases) {
        // The entry is made from its text alone, without a container to load from, so its file has
        // to be an empty raw one whatever Offset and Length say.
        const ManifestEntry item("<PackagedFile>" + c.inner + "</PackagedFile>");
        EXPECT_EQ(item.offset, c.offset) << c.inner;
        EXPECT_EQ(item.length, c.length) << c.inner;
        EXPECT_EQ(item.crc, 0u);
        EXPECT_EQ(item.file.package(), nullptr);
        ASSERT_NE(item.file.raw(), nullptr);
        EXPECT_TRUE(item.file.raw()->bytes().empty());
    }
}

TEST(S3PackReader, UnfinishedBlockAndEverythingAfterAZeroByteAreNotItems) {
    Container unfinished;
    // The third block has no closing tag. It must be left out without harming the two complete
    // ones before it.
    unfinished.manifest = HEAD + block("a", 0, 1) + block("b", 1, 1) + "<PackagedFile><Offset>0</Offset>";
    unfinished.data = bytes_of("XY");
    const Bytes f1 = unfinished.build();
    Sims3Pack p1(f1);
    ASSERT_EQ(p1.items.size(), 2u);
    EXPECT_EQ(raw(p1, 1), bytes_of("Y"));

    Container hidden;
    // The search for blocks treats the manifest as text that ends at a zero byte, so the complete
    // block after it must not be found.
    hidden.manifest = HEAD + block("a", 0, 1) + std::string(1, '\0') + block("b", 1, 1);
    hidden.data = bytes_of("XY");
    const Bytes f2 = hidden.build();
    Sims3Pack p2(f2);
    EXPECT_EQ(p2.items.size(), 1u);

    Container hidden_all;
    hidden_all.manifest = std::string("<Sims3Package>") + '\0' + block("a", 0, 1);
    const Bytes f3 = hidden_all.build();
    Sims3Pack p3(f3);
    EXPECT_TRUE(p3.items.empty());
    // Hidden is not the same as lost: with no block found the whole manifest becomes the head,
    // including the zero byte and the block behind it.
    EXPECT_EQ(p3.manifest_head, bytes_of(hidden_all.manifest));
}

TEST(S3PackReader, ManifestWithoutBlocksIsAllHeadZeroFilledPastTheEnd) {
    Container c;
    c.manifest = "<Sims3Package></Sims3Package>";
    // No data follows this manifest, so the file ends five bytes before the manifest is said to
    // end. Those five have to appear as zeros in the head.
    c.manifest_length = static_cast<std::uint32_t>(c.manifest.size() + 5);
    const Bytes file = c.build();
    Sims3Pack pack(file);
    EXPECT_TRUE(pack.items.empty());
    Bytes head = bytes_of(c.manifest);
    head.resize(head.size() + 5, 0);
    EXPECT_EQ(pack.manifest_head, head);
}

TEST(S3PackReader, MagicLengthOtherThanSevenIsFatalWithTheValue) {
    // The field is read as a signed number, which is why -1 has to come back as -1 and not as a
    // large positive value.
    for (std::int32_t v : {8, 0, -1, 0x7FFFFFFF}) {
        Container c;
        c.manifest = HEAD + block("a", 0, 1);
        c.magic_length = v;
        const std::optional<Fatal> fatal = load_failure(c.build());
        ASSERT_TRUE(fatal) << v;
        EXPECT_EQ(fatal->kind, FatalKind::unexpected_magic_length);
        EXPECT_EQ(fatal->value, v);
    }
}

// A packaged package that cannot be used fails the load with its own
// failure, the block that holds it, and what was found before it: the
// repair's finding and the junk where the magic belongs.
TEST(S3PackReader, UnusablePackagedPackageNamesItsBlockAndCarriesWhatWasFound) {
    Bytes broken = test::make_package({test::plain("first")});
    broken[3] = 'P';                                           // "DBPP": the header is to be rebuilt
    common::store_le32(broken.data() + broken.size() - 4, 7);  // and no index record ends the package
    Container k;
    // The raw file in front makes the broken package block 2, which shows that the number reported
    // is the block's place in the manifest and not merely the first.
    k.manifest = HEAD + block("raw", 0, 3) + block("p", 3, static_cast<std::int64_t>(broken.size()));
    k.data = bytes_of("AAA");
    append(k.data, broken);
    k.magic = "TS3Pacx";
    // The built file is a temporary that is gone after this statement, so what the Fatal carries
    // must not point into it.
    const std::optional<Fatal> fatal = load_failure(k.build());
    ASSERT_TRUE(fatal);
    EXPECT_EQ(fatal->kind, FatalKind::package_unusable);
    EXPECT_EQ(fatal->block, 2u);
    ASSERT_TRUE(fatal->package);
    // Two kinds are nested here: the outer one says that a packaged package is unusable, and this
    // one, from the package reader, says why.
    EXPECT_EQ(fatal->package->kind, dbpf::FatalKind::header_not_rebuilt);
    EXPECT_EQ(fatal->package->findings,
              (std::vector<dbpf::RepairFinding>{{dbpf::RepairFinding::Kind::unrecognized_tail, 7}}));
    ASSERT_TRUE(fatal->junk_magic);
    EXPECT_EQ(std::string(fatal->junk_magic->begin(), fatal->junk_magic->end()), "TS3Pacx");
}

TEST(S3PackReader, JunkMagicIsReportedAndLoadingGoesOnWhateverTheHeaderWord) {
    struct Case {
        std::string magic;
        bool junk;
    };
    // The second magic has a zero byte in the middle and is given with its length, so the report
    // is shown to hold all seven bytes and not to stop at the zero. The unusual header word goes
    // into every case, the one with the right magic too.
    const Case cases[] = {
        {"TS3Pacx", true},
        {std::string("TS\0Pack", 7), true},
        {"TS3Pack", false},
    };
    for (const auto& c : cases) {
        Container k;
        k.manifest = HEAD + block("a", 0, 2);
        k.data = bytes_of("ok");
        k.magic = c.magic;
        k.header_word = 0xBEEF;
        const Bytes file = k.build();
        Sims3Pack pack(file);
        if (c.junk) {
            ASSERT_TRUE(pack.junk_magic);
            EXPECT_EQ(std::string(pack.junk_magic->begin(), pack.junk_magic->end()), c.magic);
        } else {
            EXPECT_FALSE(pack.junk_magic);
        }
        ASSERT_EQ(pack.items.size(), 1u);
        EXPECT_EQ(raw(pack, 0), bytes_of("ok"));
    }
}

TEST(S3PackReader, RawFileRunningPastTheEndIsZeroFilledToItsFullLength) {
    Container c;
    c.manifest = HEAD + block("a", 2, 6);
    c.data = bytes_of("0123");
    const Bytes file = c.build();
    Sims3Pack pack(file);
    // Only two bytes lie behind Offset 2 in a data area of four. The other four of the stated six
    // are zeros.
    EXPECT_EQ(raw(pack, 0), (Bytes{'2', '3', 0, 0, 0, 0}));
    EXPECT_EQ(pack.items[0]->file.raw()->bytes().size(), 6u);
}

TEST(S3PackReader, PackagesLoadAsPackageObjectsAndDbppHeaderIsRebuiltWithinItsRange) {
    const Bytes dbpf = test::make_package({test::plain("first"), test::plain("second", 2)});
    const Bytes dbpp = test::make_package({test::plain("third", 3), test::plain("fourth", 4)}, "DBPP");
    Container c;
    // The DBPP package is followed by another file, so its end is that of its block and not that
    // of the container. Rebuilding the header depends on this, because the index is recognised at
    // the end of the package. The last four bytes begin like a package magic but match neither, so
    // they stay raw.
    c.manifest = HEAD + block("p", 0, static_cast<std::int64_t>(dbpf.size())) +
                 block("q", static_cast<std::int64_t>(dbpf.size()), static_cast<std::int64_t>(dbpp.size())) +
                 block("r", static_cast<std::int64_t>(dbpf.size() + dbpp.size()), 4);
    c.data = dbpf;
    append(c.data, dbpp);
    append(c.data, "DBPX");
    const Bytes file = c.build();
    Sims3Pack pack(file);
    ASSERT_EQ(pack.items.size(), 3u);
    for (std::size_t i : {0u, 1u}) {
        const dbpf::Package* pkg = pack.items[i]->file.package();
        ASSERT_NE(pkg, nullptr) << i;
        EXPECT_TRUE(pkg->package_header.magic_is("DBPF")) << i;
        EXPECT_EQ(pkg->package_header.entry_count(), 2u);
    }
    EXPECT_EQ(raw(pack, 2), bytes_of("DBPX"));

    // The rebuilt package is written with the magic "DBPF", where its block says.
    const Bytes out = write_all(pack);
    Sims3Pack again(out);
    const Bytes rewritten = write_all(again);
    EXPECT_EQ(rewritten, out);
    // The data area begins after the 17 bytes of fixed header and the manifest, whose length
    // stands at byte 13. Offsets in the blocks count from there.
    const std::size_t data_pos = 17 + common::load_le32(out.data() + 13);
    EXPECT_EQ(std::string(out.begin() + data_pos + again.items[1]->offset,
                          out.begin() + data_pos + again.items[1]->offset + 4),
              "DBPF");
}

TEST(S3PackReader, StartsLikeASims3PackOnlyWithTheMagicAfterItsLength) {
    struct Case {
        Bytes first;
        bool sims3pack;
    };
    // Eleven bytes are enough to decide: four of any value and then the seven of the magic. One
    // byte fewer, or a magic at the very start, is refused.
    const Case cases[] = {
        {Container{}.build(), true},
        {bytes_of(std::string("\x07\0\0\0TS3Pack", 11)), true},
        {bytes_of("XXXXTS3Pack"), true},  // the magic's length is the loader's to judge
        {bytes_of(std::string("\x07\0\0\0TS3Pac", 10)), false},
        {bytes_of("TS3Pack...."), false},
        {bytes_of("DBPF"), false},
        {{}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(starts_like_sims3pack(c.first), c.sims3pack) << std::string(c.first.begin(), c.first.end());
    }
}

TEST(S3PackReader, PackagedFilesBorrowFromTheLoadedBufferOnlyWhereTheyLieInsideIt) {
    const Bytes pkg = test::make_package({test::plain("first"), test::plain("second", 2)});
    Container c;
    // The third block states 1024 bytes from Offset 2, far more than the small data area holds, so
    // its end has to be filled with zeros. Such a file cannot be a view of the buffer and needs
    // storage of its own.
    c.manifest = HEAD + block("raw", 0, 4) + block("p", 4, static_cast<std::int64_t>(pkg.size())) +
                 block("past the end", 2, 1 << 10);
    c.data = bytes_of("RAW!");
    append(c.data, pkg);
    const auto buffer = std::make_shared<const Bytes>(c.build());
    const std::uint8_t* begin = buffer->data();
    const std::uint8_t* end = begin + buffer->size();
    const auto inside = [&](std::span<const std::uint8_t> b) {
        return b.data() >= begin && b.data() + b.size() <= end;
    };

    // The third argument shares ownership of the buffer, and that is what allows the pack to
    // borrow. The plain constructor used further down gets no owner and has to copy.
    Sims3Pack borrowing(*buffer, 0, buffer);
    EXPECT_TRUE(inside(borrowing.items[0]->file.raw()->bytes()));
    EXPECT_FALSE(inside(borrowing.items[2]->file.raw()->bytes()));
    ASSERT_NE(borrowing.items[1]->file.package(), nullptr);
    const dbpf::Package& borrowed_package = *borrowing.items[1]->file.package();
    EXPECT_TRUE(inside(borrowed_package.data_of(borrowed_package.entries()[0]).bytes()));

    Sims3Pack copying(*buffer);
    EXPECT_FALSE(inside(copying.items[0]->file.raw()->bytes()));
    EXPECT_EQ(raw(copying, 0), raw(borrowing, 0));
    EXPECT_EQ(raw(copying, 2), raw(borrowing, 2));
    // Borrowing changes only where the bytes live. The file written must be the same either way.
    EXPECT_EQ(write_all(copying), write_all(borrowing));

    // The borrowed bytes keep the buffer alive after every other owner lets go.
    const Bytes expected = write_all(copying);
    auto owner = std::make_shared<const Bytes>(*buffer);
    const std::weak_ptr<const Bytes> weak = owner;
    Sims3Pack last_owner(*owner, 0, owner);
    // From here on the pack's share is the only one left. If it kept none, the weak pointer would
    // have expired and the write below would read freed memory.
    owner.reset();
    EXPECT_FALSE(weak.expired());
    EXPECT_EQ(write_all(last_owner), expected);
}

// ---- writing -------------------------------------------------------------

TEST(S3PackWriter, RawTenByteFileIsWrittenExactlyWithFreshHeader) {
    const Bytes ten = bytes_of("0123456789");
    Container c;
    c.manifest = HEAD + "\r\n" + "<PackagedFile><Offset>33</Offset><Length>99</Length><Crc>DEAD</Crc></PackagedFile>" +
                 "\r\n</Sims3Package>\r\n";
    // Filling up to 33 bytes puts the ten digits exactly at the Offset the block states. The text
    // around them belongs to no block and must not be written.
    c.data = bytes_of("junk before ");
    c.data.resize(33, '.');
    append(c.data, ten);
    append(c.data, " and after");
    c.header_word = 0xFFFF;
    // The first 99 in the manifest is the one in Length, so this sets the stated size to the ten
    // bytes that are really there.
    c.manifest.replace(c.manifest.find("99"), 2, "10");
    const Bytes file = c.build();
    Sims3Pack pack(file);

    const std::string manifest = HEAD + "\r\n<PackagedFile><Offset>0</Offset><Length>10</Length><Crc>" +
                                 hex(sims3pack_crc64(ten)) + "</Crc></PackagedFile>" + TAIL;
    // The two bytes after the magic are written as 1 and 1, although the file loaded had 0xFFFF
    // there.
    Bytes expected = {7, 0, 0, 0, 'T', 'S', '3', 'P', 'a', 'c', 'k', 1, 1};
    support::append_le32(expected, static_cast<std::uint32_t>(manifest.size()));
    append(expected, manifest);
    append(expected, ten);
    EXPECT_EQ(write_all(pack), expected);
    // Writing has also updated the entry, so that it describes the new file: Offset 0 in place of
    // 33, and the true checksum in place of DEAD.
    EXPECT_EQ(pack.items[0]->offset, 0);
    EXPECT_EQ(pack.items[0]->length, 10);
    EXPECT_EQ(pack.items[0]->crc, sims3pack_crc64(ten));
}

TEST(S3PackWriter, ReplacesOnlyCompleteElementsWhereTheyStandAndCopiesTheRest) {
    const std::string crc = "<Crc>FFFFFFFFFFFF0000</Crc>";  // the checksum of no bytes
    struct Case {
        std::string block;
        std::string written;
    };
    // An element runs from its opening tag to the first matching closing tag, whatever stands
    // between. In the fifth case Offset thus swallows the opening tag of Length, and the remaining
    // 3</Length> is copied as ordinary text. In the sixth, replacing Crc takes the Offset inside
    // it away. An element without a pair of tags, such as <Crc/>, and a second Offset stay as they
    // are.
    const Case cases[] = {
        {"<Offset>1</Offset><Length>2</Length><Crc>3</Crc>", "<Offset>7</Offset><Length>0</Length>" + crc},
        {"\r\n  <Length> 2 </Length>\r\n  <Offset>x</Offset>\r\n  <Crc/>\r\n",
         "\r\n  <Length>0</Length>\r\n  <Offset>7</Offset>\r\n  <Crc/>\r\n"},
        {"<Name>n</Name><Length>2</Length><Offset>1</Offset>", "<Name>n</Name><Length>0</Length><Offset>7</Offset>"},
        {"<Offset>1<Length>2</Length>", "<Offset>1<Length>0</Length>"},
        {"<Offset>1<Length>2</Offset>3</Length>", "<Offset>7</Offset>3</Length>"},
        {"<Crc><Offset>1</Offset></Crc>", crc},
        {"<Offset>1</Offset><Offset>2</Offset>", "<Offset>7</Offset><Offset>2</Offset>"},
        {"</Offset>1<Offset>2", "</Offset>1<Offset>2"},
    };
    for (const auto& c : cases) {
        const std::string block_text = "<PackagedFile>" + c.block + "</PackagedFile>";
        ManifestEntry item(block_text);
        // The fields are set by hand because write_block takes its values from them and not from
        // the text.
        item.offset = 7;
        item.length = 0;
        item.crc = sims3pack_crc64(Bytes{});  // an empty packaged file's
        Bytes out = bytes_of("prefix");
        common::VectorSink sink(out);
        item.write_block(sink);
        EXPECT_EQ(std::string(out.begin(), out.end()), "prefix<PackagedFile>" + c.written + "</PackagedFile>")
            << c.block;
        // The source text must stay unchanged, so that the same entry can be written again with
        // other values.
        EXPECT_EQ(item.block_text, block_text);
    }
}

TEST(S3PackWriter, ChecksumIsUppercaseHexWithoutLeadingZeros) {
    for (std::uint64_t target : {0x0ull, 0xDEADBEEFull, 0x0123456789ABCDEFull, 0xFFFFFFFFFFFFFFFFull, 0xAull}) {
        const Bytes content = forge_checksum(target);
        // Checks the forged bytes before anything is built on them, so that a mistake in the
        // helper does not look like one in the writer.
        ASSERT_EQ(sims3pack_crc64(content), target);
        Container c;
        // Crc stands before Offset and Length here, and the text searched for below expects that
        // order to be kept.
        c.manifest = HEAD + "<PackagedFile><Crc>1</Crc><Offset>0</Offset><Length>8</Length></PackagedFile>";
        c.data = content;
        const Bytes file = c.build();
        Sims3Pack pack(file);
        const Bytes out = write_all(pack);
        const std::string text(out.begin(), out.end());
        EXPECT_NE(text.find("<Crc>" + hex(target) + "</Crc><Offset>0</Offset><Length>8</Length>"), std::string::npos)
            << hex(target);
    }
    // The expectations above rest on this test's own hex, so its form is pinned down with fixed
    // strings too.
    EXPECT_EQ(hex(0), "0");
    EXPECT_EQ(hex(0xDEADBEEF), "DEADBEEF");
}

TEST(S3PackWriter, OutOfOrderGappedAndOverlappingRangesAreWrittenEndToEnd) {
    Container c;
    // The ranges are out of order, b and c share two bytes, and the bytes from 15 on belong to
    // nobody. Written, the files follow each other in block order at Offsets 0, 5 and 9, so the
    // shared bytes appear twice and the data area has 15 bytes. The characters between the blocks
    // are dropped.
    c.manifest = HEAD + " " + block("a", 10, 5) + "\n" + block("b", 0, 4) + "\t" + block("c", 2, 6) + "\r\n";
    c.data = bytes_of("0123456789ABCDEFGHIJ");
    const Bytes file = c.build();
    Sims3Pack pack(file);
    const Bytes out = write_all(pack);

    std::string manifest = HEAD + " ";
    const char* names[] = {"a", "b", "c"};
    const char* contents[] = {"ABCDE", "0123", "234567"};
    std::int64_t offset = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        const std::int64_t len = static_cast<std::int64_t>(std::strlen(contents[i]));
        std::string b = block(names[i], offset, len);
        // The 12 is the length of <Crc>0</Crc>, the element that block writes and the real
        // checksum replaces.
        b.replace(b.find("<Crc>0</Crc>"), 12, "<Crc>" + hex(sims3pack_crc64(bytes_of(contents[i]))) + "</Crc>");
        manifest += b;
        offset += len;
    }
    manifest += TAIL;
    Bytes expected = {7, 0, 0, 0, 'T', 'S', '3', 'P', 'a', 'c', 'k', 1, 1};
    support::append_le32(expected, static_cast<std::uint32_t>(manifest.size()));
    append(expected, manifest);
    append(expected, "ABCDE0123234567");
    EXPECT_EQ(out, expected);
}

Container mixed_container() {
    const Bytes pkg1 = test::make_package({test::plain("plain one"), test::compressed_abc(), test::plain("x", 3)});
    const Bytes pkg2 = test::make_package({test::compressed_abc(7), test::compressed_abc(8)});
    Container c;
    c.manifest = HEAD;
    Bytes data = bytes_of("raw-file-bytes");
    c.manifest += block("raw", 0, static_cast<std::int64_t>(data.size()));
    // Each Offset is the size of data so far, so a block has to be added before its package is
    // appended. The other way round it would point behind its own bytes.
    c.manifest += block("pkg1", static_cast<std::int64_t>(data.size()), static_cast<std::int64_t>(pkg1.size()));
    append(data, pkg1);
    c.manifest += block("pkg2", static_cast<std::int64_t>(data.size()), static_cast<std::int64_t>(pkg2.size()));
    append(data, pkg2);
    // The fourth block names the first three bytes of the raw file again and has neither Name nor
    // Crc, so the tests see both an overlap and a block with fewer elements.
    c.manifest += "<PackagedFile><Offset>0</Offset><Length>3</Length></PackagedFile></Sims3Package>";
    c.data = data;
    return c;
}

TEST(S3PackWriter, WritingTwiceAndRewritingWhatWasWrittenGiveTheSameBytes) {
    const Bytes file = mixed_container().build();
    Sims3Pack pack(file);
    const Bytes first = write_all(pack);
    // The first write has changed the entries, yet a second one must not build on that change:
    // positions are worked out anew each time.
    EXPECT_EQ(write_all(pack), first);
    // The block without a Crc element gains none; its Offset and Length are replaced.
    const std::string text(first.begin(), first.end());
    EXPECT_NE(text.find("<PackagedFile><Offset>" + std::to_string(pack.items[3]->offset) +
                        "</Offset><Length>3</Length></PackagedFile>\r\n</Sims3Package>"),
              std::string::npos);

    // Appending after existing bytes counts every position from where it starts.
    Bytes appended = bytes_of("leading");
    pack.write(appended);
    EXPECT_EQ(Bytes(appended.begin() + 7, appended.end()), first);

    // Laid out first and then streamed piece by piece, from packaged files
    // that borrow their bytes from the loaded buffer, gives the same bytes.
    const auto buffer = std::make_shared<const Bytes>(file);
    Sims3Pack borrowing(*buffer, 0, buffer);
    // The manifest with its length and Offsets stands before the data in the file, so a stream
    // that cannot go back needs all sizes before the first byte. The layout carries them from this
    // step to the write.
    const Sims3Pack::Layout layout = borrowing.lay_out();
    Bytes streamed;
    common::VectorSink sink(streamed);
    borrowing.write(sink, layout);
    EXPECT_EQ(streamed, first);
    // The 17 bytes are the fixed header in front of the manifest, so a caller can tell the size of
    // the whole file before anything is written.
    EXPECT_EQ(17 + layout.manifest_length + layout.data_area, first.size());

    Sims3Pack reloaded(first);
    EXPECT_EQ(reloaded.items.size(), 4u);
    EXPECT_EQ(write_all(reloaded), first);
    // The manifest length covers head, blocks, closing text and padding.
    std::size_t blocks = 0;
    for (const auto& item : reloaded.items) blocks += item->block_text.size();
    EXPECT_EQ(common::load_le32(first.data() + 13), reloaded.manifest_head.size() + blocks + 17 + 8);
}

TEST(S3PackWriter, DecompressGrowsEachPackageMovesLaterOffsetsAndKeepsRawFiles) {
    support::Passes passes;
    const Bytes file = mixed_container().build();
    Sims3Pack before(file);
    // This pack is written as well, so that both sides compare positions set by the writer. The
    // values read from the manifest would not do: the fourth block's Offset, for one, is 0 there.
    write_all(before);
    Sims3Pack after(file);
    after.decompress(passes.context);
    const Bytes out = write_all(after);

    // "abc" x 100 grows from 13 stored bytes to 300, once per compressed resource.
    // pkg2's two resources hold the same bytes and are stored once.
    const std::int32_t growth[] = {0, 287, 287, 0};
    std::int32_t moved = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(after.items[i]->length, before.items[i]->length + growth[i]) << i;
        EXPECT_EQ(after.items[i]->offset, before.items[i]->offset + moved) << i;
        moved += growth[i];
    }
    // Raw files only move. Their checksums cover their bytes and not their position, so they stay
    // the same.
    EXPECT_EQ(after.items[0]->crc, before.items[0]->crc);
    EXPECT_EQ(after.items[3]->crc, before.items[3]->crc);
    EXPECT_EQ(raw(after, 0), bytes_of("raw-file-bytes"));

    Sims3Pack reloaded(out);
    EXPECT_EQ(reloaded.items[2]->length, after.items[2]->length);
    EXPECT_EQ(write_all(reloaded), out);
}

TEST(S3PackWriter, RecompressReencodesOnlyResourcesStoredCompressed) {
    support::Passes passes;
    std::string text;
    // The text is repetitive on purpose: a pass that wrongly compressed the plain resource would
    // make it much shorter, and the size check below would show it.
    for (int i = 0; i < 40; ++i) text += "plain resource bytes that compress well; ";
    const Bytes pkg = test::make_package({test::plain(text), test::compressed_abc()});
    Container c;
    c.manifest = HEAD + block("p", 0, static_cast<std::int64_t>(pkg.size()));
    c.data = pkg;
    const Bytes file = c.build();
    Sims3Pack pack(file);
    pack.recompress(passes.context);
    const Bytes out = write_all(pack);

    Sims3Pack reloaded(out);
    const dbpf::Package* written = reloaded.items.at(0)->file.package();
    ASSERT_NE(written, nullptr);
    ASSERT_EQ(written->entries().size(), 2u);
    const dbpf::IndexRecord plain = written->record(0);
    EXPECT_EQ(plain.compressed, 0x0000);
    // The top bit of the field is not part of the size and is masked off before comparing.
    EXPECT_EQ(plain.disk_size & 0x7FFFFFFFu, text.size());
    const auto plain_bytes = written->data_of(written->entries()[0]).bytes();
    EXPECT_EQ(Bytes(plain_bytes.begin(), plain_bytes.begin() + text.size()), bytes_of(text));
    const dbpf::IndexRecord abc = written->record(1);
    EXPECT_EQ(abc.compressed, 0xFFFF);
    EXPECT_EQ(abc.mem_size, 300u);

    // The data area holds what the package's own recompress pass writes.
    dbpf::Package direct(pkg, 0, 0);
    direct.recompress(passes.context);
    Bytes expected;
    direct.write(expected);
    ASSERT_LE(expected.size(), out.size());
    // The data area is the last part of the file and holds just this one package, so its bytes are
    // found by counting back from the end.
    EXPECT_EQ(Bytes(out.end() - static_cast<std::ptrdiff_t>(expected.size()), out.end()), expected);
}

TEST(S3PackWriter, DataAreaOf2GiBOrMoreIsRefusedBeforeAnythingIsWritten) {
    struct Case {
        std::vector<std::uint32_t> sizes;
        bool refused;
    };
    // The limit applies to the sum and not to a single file: 0x7FFFFFFF alone is one byte below 2
    // GiB, and the one-byte file next to it brings the total to exactly 0x80000000, which is
    // refused already.
    const Case cases[] = {
        {{0x40000000u, 0x40000000u}, true},
        {{0x7FFFFFFFu, 1u}, true},
        {{0xFFFFFFFFu}, true},
        {{0x80000000u}, true},
        {{10u, 0u}, false},
    };
    for (const auto& c : cases) {
        Container k;
        for (std::size_t i = 0; i < c.sizes.size(); ++i) k.manifest += block("f", 0, 0);
        const Bytes file = k.build();
        Sims3Pack pack(file);
        ASSERT_EQ(pack.items.size(), c.sizes.size());
        // Files of these sizes are too large to build: only placed.
        const std::vector<std::uint64_t> sizes(c.sizes.begin(), c.sizes.end());
        if (c.refused) {
            try {
                (void)pack.place(sizes);
                ADD_FAILURE() << "not refused";
            } catch (const Refused& r) {
                EXPECT_EQ(r.kind, RefusalKind::data_area_too_large);
                std::uint64_t area = 0;
                for (std::uint32_t size : c.sizes) area += size;
                EXPECT_EQ(r.value, area);
            }
        } else {
            // For the accepted case the items get real contents of the sizes placed, 10 and 0
            // bytes, so that a complete write can follow.
            pack.items[0]->file = PackagedFile(RawFile(file, 0, 10));
            pack.items[1]->file = PackagedFile(RawFile(file, 0, 0));
            EXPECT_NO_THROW((void)pack.place(sizes));
            Bytes out = bytes_of("untouched");
            EXPECT_NO_THROW(pack.write(out));
        }
    }
}

// ---- values not trusted --------------------------------------------------

TEST(S3PackReader, HostileHeaderAndManifestValuesAreRefusedOrBounded) {
    // More than the file can back: the value is the bytes counted so far, past the bound.
    const std::optional<FatalKind> big_past_end = FatalKind::more_than_file_can_back;
    struct Case {
        const char* name;
        std::string manifest;
        std::optional<std::uint32_t> manifest_length;
        std::optional<FatalKind> fatal;  // nothing when the load succeeds
        std::int64_t value;              // the Fatal's value, for all but more_than_file_can_back
        Bytes first_item;                // expected raw bytes of item 0 when it loads
    };
    // A manifest length of 0xFFFFFFFF is read as -1. Where that length is huge but the blocks are
    // in the file, the load succeeds: the data area starts past the end, so the file consists of
    // zeros. The two files of 40 MiB show that the bound applies to the running total. Offset -16
    // reaches the last 16 characters of the manifest, and the remaining 2 of its 18 bytes are the
    // DA of DATA.
    const Case cases[] = {
        {"negative manifest length", HEAD + block("a", 0, 1), 0xFFFFFFFFu, FatalKind::negative_manifest_length, -1, {}},
        {"manifest length far past the end, no block", HEAD, 0x7FFFFFFFu, big_past_end, 0, {}},
        {"manifest length far past the end, blocks in the file",
         HEAD + block("a", 0, 3),
         0x7FFFFFFFu,
         {},
         0,
         Bytes(3, 0)},
        {"negative length", HEAD + block("a", 0, -5), std::nullopt, FatalKind::negative_length, -5, {}},
        {"largest length", HEAD + block("a", 0, 0x7FFFFFFF), std::nullopt, big_past_end, 0, {}},
        {"length beyond 32 bits", HEAD + block("a", 0, 99999999999), std::nullopt, big_past_end, 0, {}},
        {"two files of 40 MiB past the end",
         HEAD + block("a", 100, 40 << 20) + block("b", 100, 40 << 20),
         std::nullopt,
         big_past_end,
         0,
         {}},
        {"lowest offset", HEAD + block("a", -2147483648LL, 4), std::nullopt, {}, 0, Bytes(4, 0)},
        {"highest offset", HEAD + block("a", 0x7FFFFFFF, 4), std::nullopt, {}, 0, Bytes(4, 0)},
        {"offset back into the manifest",
         HEAD + block("a", -16, 18),
         std::nullopt,
         {},
         0,
         bytes_of("></PackagedFile>DA")},
        {"file past the end within bounds", HEAD + block("a", 2, 1 << 20), std::nullopt, {}, 0, {}},
    };
    for (const auto& c : cases) {
        Container k;
        k.manifest = c.manifest;
        k.manifest_length = c.manifest_length;
        k.data = bytes_of("DATA");
        const Bytes file = k.build();
        if (c.fatal) {
            const std::optional<Fatal> fatal = load_failure(file);
            ASSERT_TRUE(fatal) << c.name;
            EXPECT_EQ(fatal->kind, *c.fatal) << c.name;
            if (*c.fatal == FatalKind::more_than_file_can_back) {
                EXPECT_EQ(fatal->file_length, file.size()) << c.name;
                // The exact count depends on how much had been added up when the bound was passed,
                // so only the lower limit is checked.
                EXPECT_GT(static_cast<std::uint64_t>(fatal->value), file.size() + LOAD_SLACK_MIN) << c.name;
            } else {
                EXPECT_EQ(fatal->value, c.value) << c.name;
                if (*c.fatal == FatalKind::negative_length) {
                    EXPECT_EQ(fatal->block, 1u) << c.name;
                }
            }
            continue;
        }
        Sims3Pack pack(file);
        ASSERT_EQ(pack.items.size(), 1u) << c.name;
        // An empty first_item means that the contents are not compared, as for the file of 1 MiB.
        // It does not mean that the item has to be empty.
        if (!c.first_item.empty()) {
            EXPECT_EQ(raw(pack, 0), c.first_item) << c.name;
        }
        // Whatever was accepted on loading, however odd its Offset, must also be possible to
        // write.
        EXPECT_FALSE(write_all(pack).empty()) << c.name;
    }
}

// What a container holds after it is written and loaded again: each packaged
// file as its kind and its bytes as written.
// (true for a package).
std::vector<std::pair<bool, Bytes>> packaged_files(Sims3Pack& pack) {
    std::vector<std::pair<bool, Bytes>> files;
    for (const auto& item : pack.items) {
        Bytes b;
        // Packages are compared as the writer gives them and not as they were loaded, because
        // writing may arrange a package differently. That makes the lists from before and after a
        // reload comparable.
        item->file.write(b);
        files.emplace_back(item->file.package() != nullptr, b);
    }
    return files;
}

TEST(S3PackReader, EmptyOrTooShortPackagedFileIsRawWhateverItsFirstBytes) {
    const Bytes pkg = test::make_package({test::plain("first")});
    const auto size = static_cast<std::int64_t>(pkg.size());
    Container c;
    // All four blocks start at the same package, so only their Length decides what they are. 95
    // bytes are one short of a package header and stay raw, while the block without Length takes
    // in the whole package.
    c.manifest = HEAD + block("p", 0, size) + block("empty", 0, 0) + block("short", 0, 95) +
                 "<PackagedFile><Name>to the end</Name><Offset>0</Offset></PackagedFile>";
    c.data = pkg;
    const Bytes file = c.build();
    Sims3Pack pack(file);
    Bytes rewritten;
    // The expected bytes come from the package class alone, without a container around it.
    dbpf::Package(pkg, 0, 0).write(rewritten);
    const auto files = packaged_files(pack);
    ASSERT_EQ(files.size(), 4u);
    EXPECT_EQ(files[0], std::make_pair(true, rewritten));
    EXPECT_EQ(files[1], std::make_pair(false, Bytes{}));
    EXPECT_EQ(files[2], std::make_pair(false, Bytes(pkg.begin(), pkg.begin() + 95)));
    EXPECT_EQ(files[3], std::make_pair(true, rewritten));

    // Written and loaded again, every block still names the same file.
    const Bytes out = write_all(pack);
    Sims3Pack again(out);
    EXPECT_EQ(packaged_files(again), files);
    EXPECT_EQ(write_all(again), out);

    // An empty file written first gets the Offset of the package after it.
    Container empty_first;
    // After writing, both blocks state Offset 0, since the empty file takes no room. On reload the
    // Length of 0 must keep the first one raw, although a package starts at the very place it
    // names.
    empty_first.manifest = HEAD + block("empty", 7, 0) + block("p", 0, size);
    empty_first.data = pkg;
    const Bytes empty_first_file = empty_first.build();
    Sims3Pack written_once(empty_first_file);
    const Bytes once = write_all(written_once);
    Sims3Pack reloaded(once);
    EXPECT_EQ(packaged_files(reloaded), packaged_files(written_once));
    EXPECT_EQ(write_all(reloaded), once);
}

TEST(S3PackReader, PackageOfAnotherVersionIsCarriedAsRawBytes) {
    support::Passes passes;
    Bytes old_package = test::make_package({test::compressed_abc()});
    // Overwrites the major version at byte 4. Below, the other package gets minor version 1 at
    // byte 8.
    common::store_le32(old_package.data() + 4, 1);
    Bytes minor_one = test::make_package({test::compressed_abc()});
    common::store_le32(minor_one.data() + 8, 1);
    Container c;
    c.manifest =
        HEAD + block("v1", 0, static_cast<std::int64_t>(old_package.size())) +
        block("v2.1", static_cast<std::int64_t>(old_package.size()), static_cast<std::int64_t>(minor_one.size()));
    c.data = old_package;
    append(c.data, minor_one);
    const Bytes file = c.build();
    // Both packages contain a compressed resource, so a pass that treated them as packages it
    // knows would change their bytes. Each pass starts from a fresh load.
    for (auto pass : {&Sims3Pack::decompress, &Sims3Pack::recompress}) {
        Sims3Pack pack(file);
        (pack.*pass)(passes.context);
        EXPECT_EQ(raw(pack, 0), old_package);
        EXPECT_EQ(raw(pack, 1), minor_one);
    }
}

TEST(S3PackWriter, ElementsAfterTheLastBlockAreKeptWhereTheyStand) {
    const std::string thumbnail = "\r\n  <Thumbnail>AAAA</Thumbnail>";
    struct Case {
        std::string after_blocks;
        std::string written;
    };
    // What is kept ends at the closing tag, at an unfinished block or at the end of the manifest,
    // and white space at its end is dropped. The writer then adds its own closing text, so the
    // second case loses <Late/> and the last one keeps nothing.
    const Case cases[] = {
        {thumbnail + "\r\n</Sims3Package>", thumbnail},
        {thumbnail + "\r\n</Sims3Package>\r\n<Late/>", thumbnail},
        {thumbnail + " \r\n", thumbnail},                             // no closing tag
        {thumbnail + "<PackagedFile><Offset>0</Offset>", thumbnail},  // an unfinished block
        {"\r\n \t</Sims3Package>", ""},
    };
    for (const auto& c : cases) {
        Container k;
        k.manifest = HEAD + block("a", 0, 3) + c.after_blocks;
        k.data = bytes_of("AAA");
        const Bytes file = k.build();
        Sims3Pack pack(file);
        const Bytes out = write_all(pack);
        const std::string manifest(out.begin() + 17, out.begin() + 17 + common::load_le32(out.data() + 13));
        // The container has a single block, so the first closing tag is its end. 15 is the length
        // of that tag.
        EXPECT_EQ(manifest.substr(manifest.find("</PackagedFile>") + 15), c.written + TAIL) << c.after_blocks;
        Sims3Pack again(out);
        EXPECT_EQ(write_all(again), out) << c.after_blocks;
    }
}

TEST(S3PackWriter, BlockThatCouldNotDescribeItsDataIsRefused) {
    Bytes old_package = test::make_package({test::plain("first")});
    common::store_le32(old_package.data() + 4, 1);
    const std::string first = block("first", 0, 3);
    struct Case {
        std::string second;  // the block of a file written after three bytes
        bool refused;
    };
    // The second file is written at Offset 3, so its block must be able to say 3 when it is read
    // back. Without an Offset element the reader would take 0. In the second case the Offset
    // element swallows the opening tag of Length, and in the third the new Crc replaces the Offset
    // inside it, so a number would be lost on writing.
    const Case cases[] = {
        {"<PackagedFile><Length>4</Length></PackagedFile>", true},  // no Offset
        {"<PackagedFile><Offset>3<Length>4</Offset></Length></PackagedFile>", true},
        {"<PackagedFile><Crc><Offset>3</Offset></Crc><Length>4</Length></PackagedFile>", true},
        {"<PackagedFile><Offset>3</Offset></PackagedFile>", false},  // no Length: an empty raw file
        {"<PackagedFile><Length>4</Length><Offset>3</Offset></PackagedFile>", false},
        {"<PackagedFile><Offset>3</Offset><Length>0</Length></PackagedFile>", false},
    };
    for (const auto& c : cases) {
        Container k;
        k.manifest = HEAD + first + c.second;
        k.data = bytes_of("AAABBBB");
        const Bytes file = k.build();
        Sims3Pack pack(file);
        Bytes out = bytes_of("untouched");
        if (c.refused) {
            EXPECT_EQ(refused_block([&] { pack.write(out); }), 2u) << c.second;
            // The refusal has to come before the first byte is added, so the caller's buffer still
            // holds only what it had.
            EXPECT_EQ(out, bytes_of("untouched"));
        } else {
            EXPECT_NO_THROW(pack.write(out)) << c.second;
        }
    }
    // A first block needs no Offset, and a package none of Length.
    Container k;
    // The data of the first block is written at Offset 0, which is also what the reader assumes
    // when the element is absent. The package is last and may run to the end of the file.
    k.manifest = HEAD + "<PackagedFile><Name>p</Name></PackagedFile>";
    k.data = test::make_package({test::plain("first")});
    const Bytes file = k.build();
    Sims3Pack pack(file);
    const Bytes out = write_all(pack);
    Sims3Pack again(out);
    EXPECT_EQ(write_all(again), out);

    // A package without Length reaches to the end of the file, so its Crc
    // would cover what follows it: only the last data may go without Length.
    Container not_last;
    const Bytes first_package = test::make_package({test::plain("first")});
    not_last.manifest = HEAD + "<PackagedFile><Offset>0</Offset><Crc>0</Crc></PackagedFile>" +
                        block("raw", static_cast<std::int64_t>(first_package.size()), 3);
    not_last.data = first_package;
    append(not_last.data, "AAA");
    const Bytes not_last_file = not_last.build();
    Sims3Pack not_last_pack(not_last_file);
    Bytes not_last_out;
    EXPECT_EQ(refused_block([&] { not_last_pack.write(not_last_out); }), 1u);

    // An empty raw file without Length, written where a package starts, would
    // be read back as that package.
    Container before_package;
    before_package.manifest = HEAD + block("raw", 0, 3) + "<PackagedFile><Offset>0</Offset></PackagedFile>" +
                              block("p", 3, static_cast<std::int64_t>(first_package.size()));
    before_package.data = bytes_of("AAA");
    append(before_package.data, first_package);
    const Bytes before_package_file = before_package.build();
    Sims3Pack before_package_pack(before_package_file);
    // When loaded, this block names the start of AAA, which is no package, so it is empty. The
    // trouble comes only with writing, when its position becomes 3, where the package begins.
    EXPECT_EQ(raw(before_package_pack, 1), Bytes{});
    Bytes before_package_out;
    EXPECT_EQ(refused_block([&] { before_package_pack.write(before_package_out); }), 2u);

    // A package of another version without Length runs to the end: no block can say so.
    Container v1;
    v1.manifest = HEAD + "<PackagedFile><Offset>0</Offset></PackagedFile>";
    v1.data = old_package;
    const Bytes v1_file = v1.build();
    Sims3Pack v1_pack(v1_file);
    EXPECT_EQ(raw(v1_pack, 0), old_package);
    Bytes v1_out;
    EXPECT_EQ(refused_block([&] { v1_pack.write(v1_out); }), 1u);
}

TEST(S3PackWriter, DataAreaThatWouldDecodeTo2GiBOrMoreIsRefusedBeforeAnyDecoding) {
    support::Passes passes;
    // 160 streams of 56 KB that each expand 257-fold: 2.3 GB in all.
    const std::uint32_t copies = 14000;
    // Each copy adds 1028 bytes to a single first one, so one stream expands to 14392001 bytes and
    // 160 of them to 2302720160. The limit of 2 GiB is 2147483648.
    const std::uint32_t expanded = 1 + 1028 * copies;
    Bytes stream = fixture::bomb_stream(copies);
    std::vector<test::Resource> resources;
    for (std::uint64_t i = 0; i < 160; ++i) {
        // Equal resources are stored once, so identical streams would count as one and stay far
        // below the limit. Changing one byte keeps all 160 apart, and i stays below 256, so no
        // value repeats.
        stream[9] = static_cast<std::uint8_t>(i);  // each its own stream
        resources.push_back({stream, expanded, true, 0x220557DA, 0, i});
    }
    const Bytes pkg = test::make_package(resources);
    Container c;
    c.manifest = HEAD + block("p", 0, static_cast<std::int64_t>(pkg.size()));
    c.data = pkg;
    const Bytes file = c.build();
    // With the sizes above this comes to 2302723472 bytes. The refusal has to name exactly this
    // number, although it is worked out from the stated sizes before a single stream is expanded.
    const std::uint64_t area = 96 + 160ull * expanded + 16 + 160 * 20;  // header, data, compact index
    // Recompressing is refused as well, even though its result could be small: the limit looks at
    // the decoded size, which this pass would have to go through.
    for (auto pass : {&Sims3Pack::decompress, &Sims3Pack::recompress}) {
        Sims3Pack pack(file);
        try {
            (pack.*pass)(passes.context);
            ADD_FAILURE() << "not refused";
        } catch (const Refused& r) {
            EXPECT_EQ(r.kind, RefusalKind::data_area_too_large);
            EXPECT_EQ(r.value, area);
        }
    }
}

}  // namespace
}  // namespace s3pack
