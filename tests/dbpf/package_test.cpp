// Tests of the package object: loading, duplicate chains, the passes, layout and writing.
#include "dbpf/package.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>
#include <string>

#include "codec/codec.h"
#include "dbpf/errors.h"
#include "dbpf/index.h"
#include "fixtures.h"
#include "passes.h"

namespace {

using dbpf::IndexRecord;
using dbpf::Package;
using fixture::PackageBuilder;

using dbpf::FatalKind;
using dbpf::RepairFinding;
using fixture::fatal_of;
using fixture::Thrown;
using fixture::written;

// The stored bytes of entry i as written in a package image.
std::vector<std::uint8_t> stored_in(const std::vector<std::uint8_t>& image, const IndexRecord& r) {
    const auto from = image.begin() + r.offset;
    return {from, from + (r.disk_size & 0x7FFFFFFF)};
}

// For each entry, the nearest earlier entry that names the same stored data
// (the one it is linked to), -1 for none.
std::vector<int> links_of(const Package& p) {
    const auto entries = p.entries();
    std::vector<int> links;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        int link = -1;
        for (std::size_t j = i; j-- > 0;) {
            if (entries[j].data == entries[i].data) {
                link = static_cast<int>(j);
                break;
            }
        }
        links.push_back(link);
    }
    return links;
}

// How many entries name the stored data of entry i.
std::size_t listings_of(const Package& p, std::size_t i) {
    const auto entries = p.entries();
    return static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(),
                                                  [&](const dbpf::Listing& e) { return e.data == entries[i].data; }));
}

// What entry i's stored data writes.
std::vector<std::uint8_t> written_data(const Package& p, std::size_t i) { return written(p.data_of(p.entries()[i])); }

TEST(Package, empty_package_writes_one_hundred_bytes) {
    PackageBuilder b;
    const auto file = b.build();
    Package p(file, 0, 0);
    const auto out = written(p);
    ASSERT_EQ(out.size(), 100u);
    EXPECT_EQ(p.written_size(), 100u);
    EXPECT_EQ(support::get_le32(out, 0x24), 0u);
    EXPECT_EQ(support::get_le32(out, 0x40), 96u);
    EXPECT_EQ(support::get_le32(out, 0x2C), 4u);
    EXPECT_EQ(support::get_le32(out, 96), 0u);
}

TEST(Package, links_resources_listed_twice_and_stores_them_once) {
    struct Case {
        const char* name;
        std::function<void(PackageBuilder&)> second;
        bool linked;
    };
    const auto bytes = fixture::repeat("payload!", 4);
    const Case cases[] = {
        {"same offset", [](PackageBuilder& b) { b.add_listing(0); }, true},
        {"equal bytes elsewhere", [&](PackageBuilder& b) { b.add_plain(bytes); }, true},
        {"equal bytes, bit 31 differs", [&](PackageBuilder& b) { b.add_plain(bytes).disk_size &= 0x7FFFFFFFu; }, false},
        {"same offset, other size", [](PackageBuilder& b) { b.add_listing(0).disk_size -= 1; }, false},
        {"other bytes", [&](PackageBuilder& b) { b.add_plain(fixture::repeat("payload?", 4)); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PackageBuilder b;
        b.add_plain(bytes);
        c.second(b);
        const auto file = b.build();
        Package p(file, 0, 0);
        ASSERT_EQ(p.entries().size(), 2u);
        EXPECT_EQ(links_of(p)[1] == 0, c.linked);
        EXPECT_EQ(p.stored_data().size(), c.linked ? 1u : 2u);
        const auto out = written(p);
        const dbpf::Index index(std::span<const std::uint8_t>(out).subspan(support::get_le32(out, 0x40)), 2);
        const IndexRecord& written_first = index.entries[0];
        const IndexRecord& written_second = index.entries[1];
        EXPECT_EQ(written_first.offset, 96u);
        EXPECT_EQ(written_second.offset == 96, c.linked);
        EXPECT_EQ(written_second.type, b.records[1].type);  // its own key
        EXPECT_EQ(stored_in(out, written_second), stored_in(file, b.records[1]));
    }
}

TEST(Package, three_identical_resources_are_compressed_once) {
    support::Passes passes;
    PackageBuilder b;
    const auto data = fixture::repeat("abc", 100);
    b.add_plain(fixture::repeat("ABCDEFGHIJKLMNOPQRST", 1));  // does not compress
    b.add_plain(data);
    b.add_listing(1);
    b.add_plain(data);
    const auto file = b.build();
    Package p(file, 0, 0);
    EXPECT_EQ(links_of(p), (std::vector<int>{-1, -1, 1, 2}));
    EXPECT_EQ(listings_of(p, 1), 3u);
    p.compress(passes.context);
    const IndexRecord a = p.record(1);
    EXPECT_EQ(a.compressed, 0xFFFF);
    EXPECT_LT(a.disk_size & 0x7FFFFFFF, 300u);
    for (int i : {2, 3}) {
        const IndexRecord e = p.record(i);
        EXPECT_EQ(e.disk_size, a.disk_size);
        EXPECT_EQ(e.mem_size, 300u);
        EXPECT_EQ(e.compressed, 0xFFFF);
        EXPECT_EQ(e.type, b.records[i].type);
    }
    const auto out = written(p);
    EXPECT_EQ(out.size(), p.written_size());
    EXPECT_EQ(support::get_le32(out, 0x40), 96 + 20 + (a.disk_size & 0x7FFFFFFF));  // stored once
    dbpf::Index index(std::span<const std::uint8_t>(out).subspan(support::get_le32(out, 0x40)), 4);
    EXPECT_EQ(index.entries[1].offset, 116u);
    EXPECT_EQ(index.entries[2].offset, 116u);
    EXPECT_EQ(index.entries[3].offset, 116u);
}

// A listing of a resource reads the record of the resource's first listing,
// with its own key: its place, sizes and markers, also a tail_flag of its own,
// are the first's, and stay so when a pass changes the resource.
TEST(Package, listings_of_one_resource_take_the_first_ones_record_with_their_own_keys) {
    support::Passes passes;
    PackageBuilder b;
    const auto data = fixture::repeat("abc", 100);
    b.add_plain(data);
    b.add_listing(0).tail_flag = 0;   // the same place: the same resource
    b.add_plain(data).tail_flag = 7;  // equal bytes elsewhere
    const auto file = b.build();
    Package p(file, 0, 0);
    ASSERT_EQ(p.stored_data().size(), 1u);
    EXPECT_EQ(listings_of(p, 0), 3u);
    const auto check = [&](const char* when) {
        SCOPED_TRACE(when);
        const IndexRecord first = p.record(0);
        for (std::size_t i = 0; i < 3; ++i) {
            const IndexRecord r = p.record(i);
            EXPECT_EQ(r.storage(), first.storage()) << i;
            EXPECT_EQ(r.key(), b.records[i].key()) << i;
        }
        EXPECT_EQ(first.tail_flag, 1u);
    };
    check("loaded");
    EXPECT_EQ(p.record(2).offset, b.records[0].offset);
    p.compress(passes.context);
    EXPECT_EQ(p.record(0).compressed, 0xFFFF);
    check("compressed");
    const Package::Layout layout = p.lay_out();
    for (const IndexRecord& r : layout.index.entries) EXPECT_EQ(r.offset, 96u);
}

TEST(Package, one_resource_listed_100000_times_is_held_compressed_and_written_once) {
    support::Passes passes;
    PackageBuilder b;
    b.add_plain(fixture::repeat("q", 20));
    for (int i = 1; i < 100000; ++i) b.add_listing(0);
    const auto file = b.build();
    Package p(file, 0, 0);
    ASSERT_EQ(p.stored_data().size(), 1u);
    EXPECT_EQ(listings_of(p, 99999), 100000u);
    p.compress(passes.context);
    const auto out = written(p);
    const dbpf::Index index(std::span<const std::uint8_t>(out).subspan(support::get_le32(out, 0x40)), 100000);
    EXPECT_EQ(support::get_le32(out, 0x40), 96 + (p.record(0).disk_size & 0x7FFFFFFF));
    for (std::size_t i : {std::size_t{1}, std::size_t{50000}, std::size_t{99999}}) {
        EXPECT_EQ(index.entries[i].offset, 96u);
        EXPECT_EQ(index.entries[i].disk_size, p.record(0).disk_size);
        EXPECT_EQ(index.entries[i].compressed, 0xFFFF);
        EXPECT_EQ(index.entries[i].instance, b.records[i].instance);
    }
}

// The nearest-first search over all earlier entries, literally.
std::vector<int> nearest_first_links(const std::vector<IndexRecord>& records,
                                     const std::vector<std::vector<std::uint8_t>>& bytes) {
    std::vector<int> dup_of(records.size(), -1);
    std::vector<bool> has_successor(records.size(), false);
    for (std::size_t i = 1; i < records.size(); ++i) {
        for (std::size_t j = i; j-- > 0;) {
            if (has_successor[j]) continue;
            if (records[j].disk_size == records[i].disk_size &&
                (records[j].offset == records[i].offset || bytes[j] == bytes[i])) {
                dup_of[i] = static_cast<int>(j);
                has_successor[j] = true;
                break;
            }
        }
    }
    return dup_of;
}

TEST(Package, duplicate_chains_match_the_nearest_first_search) {
    std::mt19937 rng(1234);
    for (int round = 0; round < 200; ++round) {
        PackageBuilder b;
        const int n = 1 + static_cast<int>(rng() % 40);
        for (int i = 0; i < n; ++i) {
            const unsigned pick = rng() % 6;
            if (pick == 0 && i > 0) {
                b.add_listing(rng() % b.records.size());
            } else {
                // Few distinct contents and sizes, so that equal bytes are common;
                // the longer ones differ, if at all, in one byte that the
                // loader's sample of their bytes may or may not include.
                std::string content(1 + rng() % 3, static_cast<char>('a' + rng() % 3));
                if (pick == 5) {
                    content.assign(200, 'a');
                    constexpr int flips[] = {-1, 0, 50, 120, 199};
                    if (const int at = flips[rng() % 5]; at >= 0) content[static_cast<std::size_t>(at)] = 'b';
                }
                auto& r = b.add_plain(fixture::repeat(content, 1));
                if (rng() % 5 == 0) r.disk_size &= 0x7FFFFFFFu;
            }
        }
        if (round % 7 == 0 && !b.records.empty()) b.records.back().offset = 0x7FFFFF00;  // past the end: zeros
        const auto file = b.build();
        std::vector<std::vector<std::uint8_t>> bytes;
        for (const auto& r : b.records) {
            std::vector<std::uint8_t> v(r.disk_size & 0x7FFFFFFF, 0);
            for (std::size_t k = 0; k < v.size() && r.offset + k < file.size(); ++k) v[k] = file[r.offset + k];
            bytes.push_back(v);
        }
        Package p(file, 0, 0);
        ASSERT_EQ(links_of(p), nearest_first_links(b.records, bytes)) << "round " << round;
    }
}

TEST(Package, writes_identical_bytes_every_time_at_any_position) {
    PackageBuilder b;
    b.index_flags = 6;  // the layout the writer picks for these keys
    b.add_plain(fixture::repeat("abc", 100));
    b.add(fixture::ABC300_STREAM, 300, 0xFFFF);
    b.add_listing(0);
    b.add_plain({});
    const auto package = b.build();
    const std::vector<std::uint8_t> before(777, 0xCC);
    const auto file = support::concat({before, package, std::vector<std::uint8_t>(50, 0xDD)});

    Package p(file, 777, static_cast<std::int64_t>(package.size()));
    const std::uint32_t size = p.written_size();
    std::vector<std::uint8_t> out = before;
    p.write(out);
    ASSERT_EQ(out.size(), 777 + size);
    std::vector<std::uint8_t> again = before;
    EXPECT_EQ(p.written_size(), size);
    p.write(again);
    EXPECT_EQ(again, out);
    // A package already laid out as the writer lays it out comes back byte for byte.
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin() + 777, out.end()), package);

    // The records written are those of the layout, and load back as they were written.
    const Package::Layout layout = p.lay_out();
    EXPECT_EQ(layout.size(), size);
    Package q(out, 777, 0);
    ASSERT_EQ(q.entries().size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(q.record(i), layout.index.entries[i]);
        EXPECT_EQ(written_data(q, i), written_data(p, i));
    }
    // Written in a layout made once, the package is the same again.
    std::vector<std::uint8_t> in_layout = before;
    common::VectorSink sink(in_layout);
    p.write(sink, layout);
    EXPECT_EQ(in_layout, out);
}

TEST(Package, borrowed_bytes_outlive_the_loaders_handle_and_write_the_same_package) {
    support::Passes passes;
    PackageBuilder b;
    b.add_plain(fixture::repeat("abc", 100));
    b.add(fixture::ABC300_STREAM, 300, 0xFFFF);
    b.add_listing(0);
    b.add_plain(fixture::repeat("0123456789ABCDEF", 1));
    auto file = b.build();
    // The last resource reaches past the end, so part of it cannot be borrowed.
    support::put_le32(file, support::get_le32(file, 0x40) + 4 + 3 * 32 + 16,
                      static_cast<std::uint32_t>(file.size() - 6));

    const std::vector<std::function<void(Package&)>> runs = {
        [](Package&) {},
        [&](Package& p) { p.compress(passes.context); },
        [&](Package& p) { p.decompress(passes.context); },
    };
    for (std::size_t i = 0; i < runs.size(); ++i) {
        Package copied(file, 0, 0);
        auto owner = std::make_shared<const std::vector<std::uint8_t>>(file);
        Package borrowed(*owner, 0, 0, false, owner);
        owner.reset();  // the package alone keeps the bytes now
        runs[i](copied);
        runs[i](borrowed);
        EXPECT_EQ(written(borrowed), written(copied)) << "pass " << i;
    }
}

TEST(Package, passes_change_compression_as_asked) {
    support::Passes passes;
    PackageBuilder b;
    b.add_plain(fixture::repeat("abc", 100));             // compressible, plain
    b.add(fixture::ABC300_STREAM, 300, 0xFFFF);           // compressed
    b.add_plain(fixture::repeat("0123456789ABCDEF", 1));  // incompressible
    const auto file = b.build();

    Package compressed(file, 0, 0);
    compressed.compress(passes.context);
    EXPECT_EQ(compressed.record(0).compressed, 0xFFFF);
    EXPECT_EQ(compressed.record(1).compressed, 0xFFFF);
    EXPECT_EQ(compressed.record(2).compressed, 0);

    Package recompressed(file, 0, 0);
    recompressed.recompress(passes.context);
    EXPECT_EQ(recompressed.record(0), b.records[0]);  // plain stays plain
    EXPECT_EQ(recompressed.record(1).compressed, 0xFFFF);

    Package expanded(file, 0, 0);
    expanded.decompress(passes.context);
    for (std::size_t i = 0; i < expanded.entries().size(); ++i) {
        EXPECT_EQ(expanded.record(i).compressed, 0);
        EXPECT_EQ(expanded.record(i).disk_size & 0x7FFFFFFF, expanded.record(i).mem_size);
    }
    EXPECT_EQ(written_data(expanded, 1), fixture::repeat("abc", 100));
}

TEST(Package, corrupt_stream_ends_a_pass_with_its_offset) {
    support::Passes passes;
    PackageBuilder b;
    b.add_plain(fixture::repeat("z", 0x1A0 - 96));
    auto cut = fixture::ABC300_STREAM;
    cut.pop_back();
    cut.pop_back();
    b.add(cut, 300, 0xFFFF);
    const auto file = b.build();
    for (auto pass : {&Package::compress, &Package::decompress, &Package::recompress}) {
        Package p(file, 0, 0);
        EXPECT_EQ(fatal_of([&] { (p.*pass)(passes.context, dbpf::StreamCheck::needed); }),
                  (Thrown{FatalKind::stream_does_not_decode, 0x1A0}));
    }
}

// Heads are converted on several threads at once; the package must still come
// out as a plain loop leaves it, and a failure must name the first corrupt
// resource in index order, whichever thread met it first.
TEST(Package, parallel_pass_reports_the_first_corrupt_resource_in_index_order) {
    support::Passes passes;
    auto cut = fixture::ABC300_STREAM;
    cut.pop_back();
    cut.pop_back();
    for (std::size_t bad_first : {1u, 37u, 198u}) {
        PackageBuilder b;
        for (std::size_t i = 0; i < 200; ++i) {
            if (i == bad_first || i == 199) {
                b.add(cut, 300, 0xFFFF);
            } else {
                b.add_plain(fixture::repeat(std::string(1, static_cast<char>('a' + i % 26)) + "xyz", 40 + int(i)));
            }
        }
        const auto file = b.build();
        const Thrown expected{FatalKind::stream_does_not_decode, b.records[bad_first].offset};
        for (auto pass : {&Package::compress, &Package::decompress, &Package::recompress}) {
            Package p(file, 0, 0);
            EXPECT_EQ(fatal_of([&] { (p.*pass)(passes.context, dbpf::StreamCheck::needed); }), expected);
        }
    }
}

TEST(Package, parallel_pass_gives_the_bytes_of_a_resource_by_resource_pass) {
    support::Passes passes;
    PackageBuilder b;
    for (int i = 0; i < 300; ++i) {
        b.add_plain(fixture::repeat("resource " + std::to_string(i % 37) + " ", 20 + i % 50));
        if (i % 7 == 0) b.add_listing(static_cast<std::size_t>(i / 2));
    }
    const auto file = b.build();
    Package parallel(file, 0, 0);
    parallel.compress(passes.context);
    // The same conversion, one resource at a time, through copies of the stored data.
    const Package loaded(file, 0, 0);
    ASSERT_EQ(parallel.stored_data().size(), loaded.stored_data().size());
    for (std::size_t d = 0; d < loaded.stored_data().size(); ++d) {
        dbpf::StoredData serial = loaded.stored_data()[d];
        serial.compress(passes.context, 0);
        EXPECT_EQ(parallel.stored_data()[d].storage(), serial.storage()) << d;
        EXPECT_EQ(written(parallel.stored_data()[d]), written(serial)) << d;
    }
    for (std::size_t i = 0; i < parallel.entries().size(); ++i) {
        const IndexRecord r = parallel.record(i);
        EXPECT_EQ(r.instance, b.records[i].instance);
        EXPECT_EQ(r.storage(), parallel.data_of(parallel.entries()[i]).storage());
    }
}

TEST(Package, dbpp_package_loads_with_a_rebuilt_header) {
    PackageBuilder b;
    b.magic = "DBPP";
    b.add_plain(fixture::repeat("abc", 10));
    b.add_plain(fixture::repeat("def", 10));
    auto file = b.build();
    support::put_le32(file, 0x08, 9);     // minor version: the rebuilt header says 0
    support::put_le32(file, 0x24, 5000);  // wrong count: the repair counts records
    Package p(file, 0, 0);
    ASSERT_EQ(p.entries().size(), 2u);
    const auto out = written(p);
    EXPECT_EQ(std::string(out.begin(), out.begin() + 4), "DBPF");
    EXPECT_EQ(support::get_le32(out, 0x08), 0u);
    EXPECT_EQ(support::get_le32(out, 0x0C), 0u);  // the rebuilt header is zero elsewhere
}

TEST(Package, resource_past_the_end_is_written_with_zeros) {
    PackageBuilder b;
    b.add_plain(fixture::repeat("abcd", 4));
    auto file = b.build();
    // Point the resource at the last 8 bytes of the file.
    const std::uint32_t index_at = support::get_le32(file, 0x40);
    const auto offset = static_cast<std::uint32_t>(file.size() - 8);
    support::put_le32(file, index_at + 4 + 16, offset);
    Package p(file, 0, 0);
    std::vector<std::uint8_t> expected(file.end() - 8, file.end());
    expected.resize(16, 0);
    EXPECT_EQ(written_data(p, 0), expected);
}

// Headers and indexes that must be refused before anything is read past or allocated from them.
TEST(Package, refuses_malformed_headers_and_indexes) {
    PackageBuilder base;
    base.add_plain(fixture::repeat("abc", 10));
    base.add_plain(fixture::repeat("def", 10));
    const auto good = base.build();
    const std::uint32_t index_at = support::get_le32(good, 0x40);
    struct Case {
        const char* name;
        std::function<void(std::vector<std::uint8_t>&)> damage;
        Thrown message;
    };
    const Thrown outside = Thrown{FatalKind::index_outside_file};
    const Case cases[] = {
        {"not a package", [](auto& f) { f[0] = 'X'; }, Thrown{FatalKind::not_dbpf}},
        {"DBPP without an index", [](auto& f) { f[3] = 'P', support::put_le32(f, f.size() - 4, 7); },
         Thrown{FatalKind::header_not_rebuilt, 0, {{RepairFinding::Kind::unrecognized_tail, 7}}}},
        {"index offset past the end", [](auto& f) { support::put_le32(f, 0x40, 0xFFFFFF00); }, outside},
        {"index size past the end", [](auto& f) { support::put_le32(f, 0x2C, 0x7FFFFFFF); }, outside},
        {"index one byte too long", [](auto& f) { support::put_le32(f, 0x2C, support::get_le32(f, 0x2C) + 1); },
         outside},
        {"index too short for the count", [](auto& f) { support::put_le32(f, 0x24, 3); },
         Thrown{FatalKind::index_too_short, 3}},
        {"huge count", [](auto& f) { support::put_le32(f, 0x24, 0xFFFFFFFF); },
         Thrown{FatalKind::index_too_short, 0xFFFFFFFF}},
        {"index size below a flags word", [](auto& f) { support::put_le32(f, 0x2C, 2); },
         Thrown{FatalKind::index_too_short, 2}},
        {"flags word claiming a longer layout",
         [index_at](auto& f) {
             support::put_le32(f, index_at, 0);
             support::put_le32(f, 0x2C, 40);
         },
         Thrown{FatalKind::index_too_short, 2}},
        {"resource claiming 2 GiB", [index_at](auto& f) { support::put_le32(f, index_at + 4 + 20, 0xFFFFFFFF); },
         Thrown{FatalKind::resources_past_end}},
        {"resources together past the allowance",
         [index_at](auto& f) {
             support::put_le32(f, index_at + 4 + 20, 0x80000000u | (40u << 20));
             support::put_le32(f, index_at + 4 + 32 + 20, 0x80000000u | (40u << 20));
         },
         Thrown{FatalKind::resources_past_end}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto file = good;
        c.damage(file);
        EXPECT_EQ(fatal_of([&] { Package p(file, 0, 0); }), c.message);
        // Within a container, the stream beyond the package does not make a bad index good.
        auto embedded = support::concat({std::vector<std::uint8_t>(64, 0), file});
        EXPECT_EQ(fatal_of([&] { Package p(embedded, 64, static_cast<std::int64_t>(file.size())); }), c.message);
    }
}

TEST(Package, refuses_resources_overlapping_far_beyond_the_file) {
    PackageBuilder b;
    b.add_plain(std::vector<std::uint8_t>(1 << 20, 0x5A));
    for (std::uint32_t i = 1; i < 70; ++i) {
        auto& r = b.add_listing(0);  // shifted by i bytes: another resource each time
        r.offset += i;
        r.disk_size -= i;
        r.mem_size -= i;
    }
    const auto file = b.build();
    EXPECT_EQ(fatal_of([&] { Package p(file, 0, 0); }), Thrown{FatalKind::resources_overlap});
    // The same resource listed at one place any number of times is held once.
    PackageBuilder listed;
    listed.add_plain(std::vector<std::uint8_t>(1 << 20, 0x5A));
    for (int i = 1; i < 200; ++i) listed.add_listing(0);
    const auto listed_file = listed.build();
    Package p(listed_file, 0, 0);
    EXPECT_EQ(listings_of(p, 0), 200u);
    EXPECT_EQ(p.stored_data().size(), 1u);
}

TEST(Package, allows_zero_filled_resources_up_to_the_allowance) {
    PackageBuilder b;
    b.add_plain(fixture::repeat("abc", 10));
    auto file = b.build();
    support::put_le32(file, support::get_le32(file, 0x40) + 4 + 20, 0x80000000u | (64u << 20));
    support::put_le32(file, support::get_le32(file, 0x40) + 4 + 24, 64u << 20);
    support::put_le32(file, support::get_le32(file, 0x40) + 4 + 16, static_cast<std::uint32_t>(file.size()));
    Package p(file, 0, 0);
    EXPECT_EQ(p.stored_data()[0].stored_size(), 64u << 20);
}

TEST(Package, force_repair_rebuilds_a_dbpf_header_with_a_bad_index) {
    PackageBuilder b;
    b.add_plain(fixture::repeat("abc", 10));
    b.add_plain(fixture::repeat("def", 10));
    const auto good = b.build();
    auto bad = good;
    support::put_le32(bad, 0x40, 0xFFFF0000);
    const Thrown refused = Thrown{FatalKind::index_outside_file};
    EXPECT_EQ(fatal_of([&] { Package p(bad, 0, 0); }), refused);

    Package repaired(bad, 0, 0, true);
    Package healthy(good, 0, 0);
    Package healthy_forced(good, 0, 0, true);
    ASSERT_EQ(repaired.entries().size(), 2u);
    EXPECT_EQ(repaired.record(1), healthy.record(1));
    EXPECT_EQ(written(healthy_forced), written(healthy));  // a healthy header is kept as it is

    auto hopeless = bad;
    support::put_le32(hopeless, hopeless.size() - 4, 5);
    // The repair's finding travels with the failure it could not prevent.
    EXPECT_EQ(fatal_of([&] { Package p(hopeless, 0, 0, true); }),
              (Thrown{FatalKind::index_outside_file, 0, {{RepairFinding::Kind::unrecognized_tail, 5}}}));
}

TEST(Package, layout_beyond_32_bit_offsets_is_refused) {
    PackageBuilder b;
    b.add_plain(fixture::repeat("abc", 10));
    b.add_plain(fixture::repeat("def", 10));
    const auto file = b.build();
    Package p(file, 0, 0);
    const Thrown message = Thrown{FatalKind::package_too_large};
    // As if the data had grown that large: 96 + 2 * 0x7FFFFFFF bytes and the
    // index do not fit, one byte less of data does.
    const std::uint64_t index_size = p.lay_out().index.size();
    const std::uint64_t fits = 0xFFFFFFFFull - 96 - index_size;
    EXPECT_EQ(fatal_of([&] { p.lay_out(std::vector<std::uint64_t>{0x7FFFFFFF, fits - 0x7FFFFFFF + 1}); }), message);
    EXPECT_EQ(p.lay_out(std::vector<std::uint64_t>{0x7FFFFFFF, fits - 0x7FFFFFFF}).size(), 0xFFFFFFFFull);
}

}  // namespace

namespace {

using Bytes = std::vector<std::uint8_t>;

// A stream as a plain encoder writes one: 200 literal bytes in two runs, then
// one copy of 11, exactly as long as the 211 bytes it decodes to. Its own
// bytes compress well.
std::pair<Bytes, Bytes> stream_as_long_as_its_content() {
    Bytes stream = {0x10, 0xFB, 0x00, 0x00, 211, 0xFB};  // header, a run of 112 literals
    stream.insert(stream.end(), 112, 'a');
    stream.push_back(0xF5);  // a run of 88 literals
    stream.insert(stream.end(), 88, 'a');
    stream.insert(stream.end(), {0x87, 0x00, 0x00, 0xFC});  // copy 11 at distance 1, end
    return {Bytes(211, 'a'), stream};
}

// The content of a record as it reads: a stream when its sizes differ or, marked
// compressed, when its bytes decode to exactly its size; else the bytes themselves.
Bytes content_of(const Package& p, std::size_t i) {
    const IndexRecord record = p.record(i);
    const Bytes stored = written(p.data_of(p.entries()[i]));
    const bool stream =
        stored.size() != record.mem_size ||
        (record.compressed == 0xFFFF && codec::decoded_size(stored).value_or(SIZE_MAX) == stored.size());
    if (!stream) return stored;
    Bytes out(record.mem_size);
    EXPECT_TRUE(codec::decompress(stored, out, codec::DecodeMode::strict));
    return out;
}

TEST(Package, stream_as_long_as_its_content_is_decoded_not_compressed_again) {
    support::Passes passes;
    const auto [content, stream] = stream_as_long_as_its_content();
    ASSERT_EQ(content.size(), stream.size());
    const Bytes not_a_stream = fixture::repeat("x", 40);
    PackageBuilder b;
    b.add(stream, static_cast<std::uint32_t>(content.size()), 0xFFFF);
    b.add(not_a_stream, 40, 0xFFFF);  // marked, but its bytes are no stream of 40 bytes: plain data
    const auto file = b.build();

    for (auto pass : {&Package::compress, &Package::decompress, &Package::recompress}) {
        Package p(file, 0, 0);
        (p.*pass)(passes.context, dbpf::StreamCheck::needed);
        EXPECT_EQ(content_of(p, 0), content);
        EXPECT_EQ(content_of(p, 1), not_a_stream);
    }
    Package expanded(file, 0, 0);
    expanded.decompress(passes.context);
    EXPECT_EQ(expanded.record(0).compressed, 0);
    EXPECT_EQ(written_data(expanded, 0), content);
    EXPECT_EQ(expanded.record(1), b.records[1]);
}

TEST(Package, resources_read_differently_are_not_merged_for_sharing_bytes) {
    PackageBuilder b;
    b.add(fixture::ABC300_STREAM, 300, 0xFFFF);  // 0: a stream of 300 bytes
    b.add_plain(fixture::ABC300_STREAM);         // 1: the same 13 bytes as plain data
    b.add_listing(0);                            // 2: resource 0 listed again: stored once
    b.add_listing(0).mem_size = 13;              // 3: resource 0's place read as 13 plain bytes
    b.records[3].compressed = 0;
    b.add(fixture::ABC300_STREAM, 300, 0x0000);  // 4: equal bytes and sizes, other marker
    const auto file = b.build();

    Package p(file, 0, 0);
    EXPECT_EQ(links_of(p), (std::vector<int>{-1, -1, 0, 1, -1}));
    const auto out = written(p);
    Package again(out, 0, 0);
    for (std::size_t i = 0; i < b.records.size(); ++i) {
        EXPECT_EQ(again.record(i).mem_size, b.records[i].mem_size) << i;
        EXPECT_EQ(again.record(i).compressed, b.records[i].compressed) << i;
        EXPECT_EQ(content_of(again, i), content_of(p, i)) << i;
    }
    EXPECT_EQ(content_of(again, 1), fixture::ABC300_STREAM);
}

TEST(Package, streams_decoding_beyond_4_GiB_are_refused_before_any_is_decoded) {
    support::Passes passes;
    const Bytes stream = fixture::bomb_stream(14000);
    const std::uint32_t expanded = 1 + 1028 * 14000;
    ASSERT_EQ(codec::decoded_size(stream).value_or(0), expanded);
    PackageBuilder b;
    b.add(stream, expanded, 0xFFFF);
    // The same stream, read under other markers: each a resource of its own.
    for (std::uint16_t i = 1; i < 300; ++i) b.add_listing(0).compressed = static_cast<std::uint16_t>(0xFFFF - i);
    const auto file = b.build();
    for (auto pass : {&Package::compress, &Package::decompress, &Package::recompress}) {
        Package p(file, 0, 0);
        EXPECT_EQ(fatal_of([&] { (p.*pass)(passes.context, dbpf::StreamCheck::needed); }),
                  Thrown{FatalKind::package_too_large});
        EXPECT_EQ(written_data(p, 0), stream);
    }
}

}  // namespace
