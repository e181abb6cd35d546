// Tests of package entries: compression state, the shared data of duplicate chains, update_idx.
#include "dbpf/entry.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "codec/codec.h"
#include "dbpf/fatal.h"
#include "fixtures.h"
#include "peak_memory.h"

namespace {

using dbpf::DBPF_ENTRY;
using dbpf::index_entry;

// Builds package entries from hand-made records and checks what compress, decompress and
// update_idx do to the stored bytes and to the record. Most tests take a copy of the record or of
// the expected bytes, run one operation and compare both sides, so a change to one without the
// other shows up. Chains of linked entries test the shared data, the record passed down from the
// head, and the repair of links when a member is destroyed. The last test swaps in faulty
// compressors to show that a new stream is decoded again before it replaces the old data.
index_entry record_for(const std::vector<std::uint8_t>& stored, std::uint32_t mem_size, std::uint16_t compressed,
                       std::uint32_t offset = 0x1A0) {
    // Bit 31 of disk_size is a flag on top of the length: 300 stored bytes give 0x8000012C. The
    // leading 1, 2, 3 are the key, and the final 1 is tail_flag.
    return index_entry{1,        2,          3, offset, static_cast<std::uint32_t>(stored.size()) | 0x80000000u,
                       mem_size, compressed, 1};
}

std::unique_ptr<DBPF_ENTRY> entry_of(const std::vector<std::uint8_t>& stored, std::uint32_t mem_size,
                                     std::uint16_t compressed, std::uint32_t offset = 0x1A0) {
    return std::make_unique<DBPF_ENTRY>(stored, 0, record_for(stored, mem_size, compressed, offset));
}

using fixture::fatal_message;

std::vector<std::uint8_t> bytes_of(const DBPF_ENTRY& e) { return fixture::written(e); }

TEST(Entry, reads_its_bytes_and_zero_fills_past_the_stream_end) {
    const std::vector<std::uint8_t> stream = {1, 2, 3, 4, 5};
    // The sizes are set by hand because the record claims four bytes whatever the stream can
    // supply.
    index_entry r = record_for({}, 0, 0);
    r.disk_size = 0x80000004u;
    r.mem_size = 4;
    // Starting at 3 only the bytes 4 and 5 exist, so two zeros follow; starting at -2 the zeros
    // come first.
    EXPECT_EQ(bytes_of(DBPF_ENTRY(stream, 3, r)), (std::vector<std::uint8_t>{4, 5, 0, 0}));
    EXPECT_EQ(bytes_of(DBPF_ENTRY(stream, 50, r)), (std::vector<std::uint8_t>{0, 0, 0, 0}));
    EXPECT_EQ(bytes_of(DBPF_ENTRY(stream, -2, r)), (std::vector<std::uint8_t>{0, 0, 1, 2}));
}

TEST(Entry, leaves_data_it_cannot_improve_unchanged) {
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
            auto e = entry_of(c.stored, c.mem_size, c.compressed);
            // With the flag cleared beforehand, an operation that rewrote the record and set it
            // would fail the comparison below.
            e->idx.disk_size &= 0x7FFFFFFFu;  // an unchanged record keeps bit 31 as read
            const index_entry before = e->idx;
            if (compress) {
                e->compress();
            } else if (!c.stored.empty() && c.stored.size() == c.mem_size) {
                e->decompress();
            } else {
                // The empty entry and the one that really is compressed are tested with compress
                // only; expanding the latter would rightly change it.
                continue;
            }
            EXPECT_EQ(e->idx, before);
            EXPECT_EQ(bytes_of(*e), c.stored);
        }
    }
}

TEST(Entry, compress_stores_a_shorter_stream_and_marks_the_record) {
    const auto data = fixture::repeat("abc", 100);
    auto e = entry_of(data, 300, 0);
    // Cleared here so that the flag expected below can only come from compress.
    e->idx.disk_size = 300;  // bit 31 is set by a change
    e->compress();
    const auto stored = bytes_of(*e);
    ASSERT_LT(stored.size(), 300u);
    EXPECT_EQ(e->idx.disk_size, static_cast<std::uint32_t>(stored.size()) | 0x80000000u);
    EXPECT_EQ(e->idx.mem_size, 300u);
    EXPECT_EQ(e->idx.compressed, 0xFFFF);
    EXPECT_EQ(e->idx.offset, 0x1A0u);
    EXPECT_EQ(e->idx.tail_flag, 1u);
    std::vector<std::uint8_t> back(300);
    ASSERT_TRUE(codec::decompress(stored, back, codec::DecodeMode::strict));
    EXPECT_EQ(back, data);
}

TEST(Entry, compress_reencodes_a_compressed_stream_when_that_is_shorter) {
    // "abc" x 100 as a wasteful stream: 100 literal runs of "abc" with end codes.
    std::vector<std::uint8_t> wasteful = {0x10, 0xFB, 0x00, 0x01, 0x2C};
    // 0xFF is an end code with three literals, so each round adds four bytes: 5 + 100 * 4 = 405,
    // longer than the 300 bytes it stands for. The header's 0x00012C is that 300.
    for (int i = 0; i < 100; ++i) wasteful.insert(wasteful.end(), {0xFF, 'a', 'b', 'c'});
    auto e = entry_of(wasteful, 300, 0xFFFF);
    e->compress();
    const auto stored = bytes_of(*e);
    EXPECT_LT(stored.size(), 20u);
    EXPECT_EQ(e->idx.disk_size, static_cast<std::uint32_t>(stored.size()) | 0x80000000u);
    std::vector<std::uint8_t> back(300);
    ASSERT_TRUE(codec::decompress(stored, back, codec::DecodeMode::strict));
    EXPECT_EQ(back, fixture::repeat("abc", 100));
}

TEST(Entry, decompress_expands_and_marks_the_record) {
    auto e = entry_of(fixture::ABC300_STREAM, 300, 0xFFFF);
    // Clears the flag so that the full record compared below shows decompress setting it, along
    // with the new size and a compressed field of 0.
    e->idx.disk_size &= 0x7FFFFFFFu;
    e->decompress();
    EXPECT_EQ(bytes_of(*e), fixture::repeat("abc", 100));
    EXPECT_EQ(e->idx, (index_entry{1, 2, 3, 0x1A0, 300 | 0x80000000u, 300, 0, 1}));
}

TEST(Entry, undecodable_stream_is_fatal_with_its_offset) {
    const std::string message = "FATAL: Couldn't decompress data at 0x1A0: Probably corrupt file\n";
    auto cut = fixture::ABC300_STREAM;
    // Without its last three bytes the stream can no longer be decoded to the 300 bytes the record
    // claims.
    cut.erase(cut.end() - 3, cut.end());
    struct Case {
        const char* name;
        std::vector<std::uint8_t> stored;
        std::uint32_t mem_size;
    };
    const Case cases[] = {
        {"cut short", cut, 300},
        {"one byte more expected", fixture::ABC300_STREAM, 301},
        {"mem_size beyond any expansion", fixture::ABC300_STREAM, 0xFFFFFFF0u},
        {"mem_size beyond int", fixture::repeat("x", 1 << 20), 0x90000000u},
        {"nothing stored", {}, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = entry_of(c.stored, c.mem_size, 0xFFFF);
        const index_entry before = e->idx;
        // compress has to decode a compressed entry before it can encode it anew, so it meets the
        // same error as decompress.
        EXPECT_EQ(fatal_message([&] { e->compress(); }), message);
        EXPECT_EQ(fatal_message([&] { e->decompress(); }), message);
        // Both failed calls ran on the same entry; neither may leave a half-made change in the
        // record or the data.
        EXPECT_EQ(e->idx, before);
        EXPECT_EQ(bytes_of(*e), c.stored);
    }
}

// A stream whose codes cannot produce its claimed mem_size is refused before
// a buffer of that size exists: a 16 MiB resource of zeros (what a package
// cut short holds) claiming almost 2 GiB must not touch gigabytes of memory.
TEST(Entry, forged_mem_size_is_refused_before_its_buffer_is_allocated) {
    const std::vector<std::uint8_t> zeros(16u << 20, 0);
    for (std::uint8_t flag : {std::uint8_t{0x00}, std::uint8_t{0x10}}) {
        std::vector<std::uint8_t> stored = zeros;
        // With flag 0x00 the header itself is wrong. With 0x10 the first code is 0x00 0x00, a
        // three-byte copy from distance 1 while no output exists yet.
        stored[0] = flag;  // 0x10 gives a valid header whose codes then fail
        stored[1] = 0xFB;
        auto e = entry_of(stored, 0x7FFF0000u, 0xFFFF);
        // Taken after the entry is built, so the 16 MiB buffers of the setup are not counted.
        const long before = fixture::peak_memory_kib();
        EXPECT_EQ(fatal_message([&] { e->decompress(); }),
                  "FATAL: Couldn't decompress data at 0x1A0: Probably corrupt file\n");
        // The limit is 512 MiB, about a quarter of the claimed size, so a buffer of that size
        // would stand out once touched.
        EXPECT_LT(fixture::peak_memory_kib() - before, 512L * 1024) << "flag " << int(flag);
    }
}

// A chain built as the package builds it: each new entry linked to the last.
std::vector<std::unique_ptr<DBPF_ENTRY>> chain_of(std::size_t n, const std::vector<std::uint8_t>& stored,
                                                  std::uint32_t mem_size, std::uint16_t compressed) {
    std::vector<std::unique_ptr<DBPF_ENTRY>> chain;
    for (std::size_t i = 0; i < n; ++i) {
        // Each member starts with an offset of its own, 0x100, 0x101 and so on, so a record taken
        // over from the head can be told from an untouched one.
        auto e = entry_of(stored, mem_size, compressed, 0x100 + static_cast<std::uint32_t>(i));
        e->idx.instance = 1000 + i;
        // The links point at the entries, not at the vector's slots, so they stay valid when the
        // vector grows and moves its unique_ptrs.
        if (!chain.empty()) e->link_to(*chain.back());
        chain.push_back(std::move(e));
    }
    return chain;
}

TEST(Entry, linked_entries_share_one_data_and_take_the_heads_record) {
    auto chain = chain_of(3, fixture::repeat("abc", 100), 300, 0);
    EXPECT_EQ(chain[0]->data.use_count(), 3);
    EXPECT_EQ(chain[1]->duplicate_of, chain[0].get());
    EXPECT_EQ(chain[0]->duplicated_by, chain[1].get());
    EXPECT_EQ(chain[2]->duplicate_of, chain[1].get());
    EXPECT_EQ(chain[1]->data, chain[2]->data);
    // The later two were built with 0x101 and 0x102; linking replaced those with the head's
    // offset.
    for (const auto& e : chain) EXPECT_EQ(e->idx.offset, 0x100u);
}

TEST(Entry, update_idx_brings_a_stale_middle_member_along) {
    auto chain = chain_of(3, fixture::repeat("abc", 100), 300, 0);
    chain[0]->compress();  // B and C still hold the old values
    chain[0]->idx.offset = 0x4444;
    // Called on the last member only, yet the loop below expects the middle one to be current too.
    chain[2]->update_idx();
    const index_entry& a = chain[0]->idx;
    for (std::size_t i = 1; i < 3; ++i) {
        const index_entry& e = chain[i]->idx;
        EXPECT_EQ(e.offset, 0x4444u);
        EXPECT_EQ(e.disk_size, a.disk_size);
        EXPECT_EQ(e.mem_size, a.mem_size);
        EXPECT_EQ(e.compressed, 0xFFFF);
        EXPECT_EQ(e.tail_flag, a.tail_flag);
        EXPECT_EQ(e.instance, 1000 + i);  // each keeps its own key
    }
}

TEST(Entry, update_idx_reaches_the_end_of_a_very_long_chain) {
    // Long enough that a walk using one stack frame per member could run out of stack. The test's
    // end also destroys all 100000 linked members.
    auto chain = chain_of(100000, fixture::repeat("q", 20), 20, 0);
    chain[0]->idx.offset = 0x9999;
    chain.back()->update_idx();
    EXPECT_EQ(chain.back()->idx.offset, 0x9999u);
    EXPECT_EQ(chain[1]->idx.offset, 0x9999u);
    EXPECT_EQ(chain[0]->data.use_count(), 100000);
}

TEST(Entry, destroying_members_joins_the_chain_and_keeps_the_bytes) {
    const auto data = fixture::repeat("abc", 100);
    auto chain = chain_of(3, data, 300, 0);
    chain[1].reset();  // the middle one
    // Both directions must be joined, or a later walk would go through the destroyed member.
    EXPECT_EQ(chain[2]->duplicate_of, chain[0].get());
    EXPECT_EQ(chain[0]->duplicated_by, chain[2].get());
    chain[0].reset();  // the head: its successor becomes the head
    EXPECT_EQ(chain[2]->duplicate_of, nullptr);
    // The last member is now the sole owner, and the bytes outlive the head they were shared with.
    EXPECT_EQ(chain[2]->data.use_count(), 1);
    EXPECT_EQ(bytes_of(*chain[2]), data);
    chain[2]->compress();  // acts as a head now
    EXPECT_EQ(chain[2]->idx.compressed, 0xFFFF);
}

TEST(Entry, destroying_a_head_hands_the_chain_to_its_successor) {
    auto chain = chain_of(3, fixture::repeat("abc", 100), 300, 0);
    chain[0].reset();
    // Changed by hand on the new head, so the value can reach the last member only through the
    // repaired link.
    chain[1]->idx.offset = 0x777;
    chain[2]->update_idx();
    EXPECT_EQ(chain[2]->idx.offset, 0x777u);
}

}  // namespace

namespace {

// Restores the real compressor when a test that replaced it ends.
struct CompressorSwap {
    explicit CompressorSwap(dbpf::Compressor c) { dbpf::entry_compressor = c; }
    // Puts back codec::try_compress itself and not the value found on entry, so an inner swap
    // would also end an outer one.
    ~CompressorSwap() { dbpf::entry_compressor = codec::try_compress; }
};

TEST(Entry, a_stream_that_does_not_decode_back_is_never_stored) {
    struct Case {
        const char* name;
        dbpf::Compressor compressor;
    };
    const Case cases[] = {
        // Decodes, but to other bytes ("abd" repeated).
        {"wrong bytes",
         [](std::span<const std::uint8_t>) -> codec::Result<std::vector<std::uint8_t>> {
             // 0xC7 0x00 0x02 0x24 means three literals, then a copy of 256 + 0x24 + 5 = 297 bytes
             // from distance 3: 300 bytes in all, the right size with the wrong content.
             return std::vector<std::uint8_t>{0x10, 0xFB, 0x00, 0x01, 0x2C, 0xC7, 0x00,
                                              0x02, 0x24, 'a',  'b',  'd',  0xFC};
         }},
        {"does not decode",
         [](std::span<const std::uint8_t>) -> codec::Result<std::vector<std::uint8_t>> {
             // The same start cut after 0xC7, a code that needs three more bytes.
             return std::vector<std::uint8_t>{0x10, 0xFB, 0x00, 0x01, 0x2C, 0xC7};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Lives for one round of the loop, so the real compressor is back before the next case.
        const CompressorSwap swap(c.compressor);
        const auto data = fixture::repeat("abc", 100);
        auto e = entry_of(data, 300, 0);
        const index_entry before = e->idx;
        // Both false streams, 13 and 6 bytes, are far shorter than 300, so length alone would let
        // them through; only decoding them again finds the fault.
        EXPECT_EQ(fatal_message([&] { e->compress(); }),
                  "FATAL: New compressed data at 0x1A0 does not decode back to the original\n");
        EXPECT_EQ(e->idx, before);
        EXPECT_EQ(bytes_of(*e), data);
    }
}

}  // namespace
