// Hostile headers and manifests: each is refused or handled with bounded memory and in linear time.
//
// Every case runs the real binary on one crafted file and checks what it
// prints, its exit status, and the growth of its peak resident memory over a
// run on a tiny file (both forked from this process, whose own pages a child
// starts with). The bound is a small multiple of the file's size plus what
// its resources really hold once decoded. No case is timed: the files are
// large enough (hundreds of thousands of records, or blocks, or MiB to scan
// again and again) that a path quadratic in them would run for minutes.
#include <gtest/gtest.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "fixtures.h"
#include "tool_runner.h"

namespace {

namespace fs = std::filesystem;
using fixtures::bytes;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

constexpr std::uint64_t MiB = 1u << 20;

// The bound on peak memory: a multiple of the file's size (an index record of
// 20 bytes becomes an entry of about 190 bytes while the duplicate search
// runs), twice what the resources hold once decoded (the resources and the
// output), where it applies the fixed allowance of 64 MiB that a package or
// Sims3Pack may hold beyond its file's size (zeros past its end, overlapping
// ranges), and room for the runtime.
constexpr std::uint64_t PER_FILE_BYTE = 10;
constexpr std::uint64_t PER_HELD_BYTE = 2;
constexpr std::uint64_t ALLOWANCE = 64 * MiB;
constexpr std::uint64_t RUNTIME = 16 * MiB;

// ---------------------------------------------------------------- crafted packages

struct Record {
    std::uint32_t offset = 96;
    std::uint32_t disk_size = 0;  // the stored size; the flag bit is added
    std::uint32_t mem_size = 0;
    bool compressed = false;
};

// A package whose data area holds data and whose index lists records, in
// the layout with type, group and high instance word shared (20-byte records).
bytes crafted_package(const bytes& data, const std::vector<Record>& records) {
    support::PackageBuilder builder;
    builder.index_flags = 7;
    builder.data = data;
    builder.records.reserve(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        const Record& r = records[i];
        builder.records.push_back(
            dbpf::IndexRecord{{.type = 0x0166038C, .group = 0, .instance = i},
                              {.offset = r.offset,
                               .disk_size = r.disk_size | 0x80000000u,
                               .mem_size = r.mem_size,
                               .compressed = static_cast<std::uint16_t>(r.compressed ? 0xFFFF : 0),
                               .tail_flag = 1}});
    }
    return builder.build();
}

bytes with_field(bytes b, std::size_t pos, std::uint32_t v) {
    support::put_le32(b, pos, v);
    return b;
}

// One plain resource of size bytes, listed count times.
bytes listed_many_times(std::size_t count, std::uint32_t size) {
    return crafted_package(fixtures::compressible(size, 1), std::vector<Record>(count, Record{96, size, size, false}));
}

// ---------------------------------------------------------------- crafted Sims3Packs

// A Sims3Pack; its manifest length field says manifest_length (by default
// the manifest's real length).
bytes crafted_s3pack(const std::string& manifest, const bytes& data, std::optional<std::int32_t> manifest_length = {}) {
    support::Sims3PackBuilder builder;
    builder.manifest = manifest;
    builder.data = data;
    if (manifest_length) builder.manifest_length = static_cast<std::uint32_t>(*manifest_length);
    return builder.build();
}

std::string block(std::int64_t offset, std::int64_t length) {
    return "<PackagedFile><Name>f</Name><Length>" + std::to_string(length) + "</Length><Offset>" +
           std::to_string(offset) + "</Offset><Crc>0</Crc></PackagedFile>";
}

// A Sims3Pack whose count blocks all point at the one packaged file data.
bytes blocks_on_one_file(std::size_t count, const bytes& data) {
    std::string manifest = "<?xml version=\"1.0\"?><Sims3Package>";
    const std::string one = block(0, static_cast<std::int64_t>(data.size()));
    manifest.reserve(manifest.size() + count * one.size() + 32);
    for (std::size_t i = 0; i < count; ++i) manifest += one;
    manifest += "</Sims3Package>";
    return crafted_s3pack(manifest, data);
}

// ---------------------------------------------------------------- the table

struct Case {
    std::string title;
    std::function<bytes()> file;
    std::vector<std::string> options;  // before the file name
    std::string out;                   // "NAME" stands for the file's name, one "*" for any text
    int status = 0;
    std::uint64_t held = 0;  // bytes the resources really hold once decoded
    // Whether the case may use the fixed allowance (ALLOWANCE) for zeros
    // past the file's end and overlapping ranges.
    bool allowance = false;
};

std::vector<Case> cases() {
    std::vector<Case> c;
    // Package headers.
    c.push_back({"entry_count 0xFFFFFFFF with a one-record index",
                 [] { return with_field(listed_many_times(1, 100), 0x24, 0xFFFFFFFFu); },
                 {"-f"},
                 "FATAL: DBPF index too short for its 4294967295 entries: Probably corrupt file\n",
                 1});
    c.push_back({"index_offset past the end",
                 [] { return with_field(listed_many_times(1, 100), 0x40, 0xFFFFFF00u); },
                 {"-f"},
                 "FATAL: DBPF index lies outside the file: Probably corrupt file\n",
                 1});
    c.push_back({"index_size near 2^32",
                 [] { return with_field(listed_many_times(1, 100), 0x2C, 0xFFFFFFF0u); },
                 {"-f"},
                 "FATAL: DBPF index lies outside the file: Probably corrupt file\n",
                 1});
    c.push_back({"resource of 2^31 - 1 bytes",
                 [] {
                     return crafted_package({}, {Record{96, 0x7FFFFFFF, 0x7FFFFFFF, false}});
                 },
                 {"-f"},
                 "FATAL: DBPF resources reach far past the end of the file: Probably corrupt file\n",
                 1});
    c.push_back({"resource at an offset past the end",
                 [] {
                     return crafted_package({}, {Record{0xFFFFFF00u, 4 * MiB, 4 * MiB, false}});
                 },
                 {"-f"},
                 "NAME\nDone!\n",
                 0,
                 4 * MiB});
    c.push_back({"thousands of resources past the end",
                 [] {
                     std::vector<Record> r(20000);
                     for (std::size_t i = 0; i < r.size(); ++i) {
                         r[i] = Record{static_cast<std::uint32_t>(0x10000000u + i * 64), 64 * 1024, 64 * 1024, false};
                     }
                     return crafted_package({}, r);
                 },
                 {"-f"},
                 "FATAL: DBPF resources reach far past the end of the file: Probably corrupt file\n",
                 1,
                 0,
                 true});
    c.push_back({"resources overlapping a MiB each",
                 [] {
                     std::vector<Record> r(20000);
                     for (std::size_t i = 0; i < r.size(); ++i) {
                         r[i] = Record{static_cast<std::uint32_t>(96 + i), MiB, MiB, false};
                     }
                     return crafted_package(fixtures::incompressible(MiB + 20000, 1), r);
                 },
                 {"-f"},
                 "FATAL: DBPF resources overlap far beyond the file's size: Probably corrupt file\n",
                 1,
                 0,
                 true});
    c.push_back(
        {"one resource listed 500,000 times", [] { return listed_many_times(500000, 1000); }, {"-d"}, "NAME\nDone!\n"});
    c.push_back({"500,000 one-byte resources",
                 [] {
                     std::vector<Record> r(500000);
                     for (std::size_t i = 0; i < r.size(); ++i) r[i] = Record{static_cast<std::uint32_t>(96 + i), 1, 1};
                     return crafted_package(fixtures::incompressible(r.size(), 2), r);
                 },
                 {"-f"},
                 "NAME\nDone!\n"});
    // Against hashes anyone can compute, files like the next two made every
    // lookup of the duplicate search walk all earlier resources (458 s for
    // 200,000 such resources, 14 s for the 400,000 places).
    c.push_back({"300,000 resources crafted to share an unkeyed content hash",
                 [] {
                     // The second word cancels the first one's effect on a
                     // hash that mixes each word in as (h ^ w) * M, h ^= h >> 32.
                     constexpr std::uint64_t MUL = 0x9E3779B97F4A7C15ull;
                     constexpr std::size_t N = 300000;
                     bytes data(16 * N);
                     std::vector<Record> r(N);
                     for (std::size_t i = 0; i < N; ++i) {
                         const std::uint64_t w1 = i;
                         std::uint64_t h = (0x80000010ull * MUL ^ w1) * MUL;
                         h ^= h >> 32;
                         const std::uint64_t w2 = h ^ 0x0123456789ABCDEFull;
                         for (int k = 0; k < 8; ++k) {
                             data[16 * i + k] = static_cast<std::uint8_t>(w1 >> (8 * k));
                             data[16 * i + 8 + k] = static_cast<std::uint8_t>(w2 >> (8 * k));
                         }
                         r[i] = Record{static_cast<std::uint32_t>(96 + 16 * i), 16, 16};
                     }
                     return crafted_package(data, r);
                 },
                 {"-f"},
                 "NAME\nDone!\n"});
    c.push_back({"400,000 places crafted to share a bucket of an unkeyed table",
                 [] {
                     constexpr std::size_t N = 400000;
                     std::unordered_map<std::uint64_t, std::uint32_t> table;
                     table.reserve(N);
                     const std::uint64_t buckets = table.bucket_count();
                     const std::uint64_t per_bucket = (std::uint64_t{1} << 32) / buckets;
                     std::vector<Record> r(N);
                     for (std::size_t i = 0; i < N; ++i) {
                         const std::uint64_t offset = i / per_bucket + (i % per_bucket) * buckets;
                         r[i] = Record{static_cast<std::uint32_t>(offset), 0, 0};
                     }
                     return crafted_package({}, r);
                 },
                 {"-f"},
                 "NAME\nDone!\n"});
    c.push_back({"compressed resource claiming 2^31 - 1 bytes",
                 [] {
                     fixtures::Resource r;
                     r.data = fixtures::compressible(1000, 3);
                     r.compressed = true;
                     bytes b = fixtures::package({r});
                     const std::size_t index = support::get_le32(b, 0x40);
                     support::put_le32(b, index + 16 + 12, 0x7FFFFFFF);
                     return b;
                 },
                 {"-d"},
                 "FATAL: Couldn't decompress data at 0x60: Probably corrupt file\n",
                 1});
    c.push_back({"compressed resources that really hold 64 MiB",
                 [] {
                     std::vector<fixtures::Resource> r(4);
                     for (std::size_t i = 0; i < r.size(); ++i) {
                         r[i].instance = i;
                         r[i].data = bytes(16 * MiB - 1, static_cast<std::uint8_t>(i));
                         r[i].compressed = true;
                     }
                     return fixtures::package(r);
                 },
                 {"-d"},
                 "NAME\nDone!\n",
                 0,
                 64 * MiB});
    c.push_back({"DBPP header on 16 MiB without an index",
                 [] {
                     bytes b = fixtures::incompressible(16 * MiB, 4);
                     b[0] = 'D', b[1] = 'B', b[2] = 'P', b[3] = 'P';
                     support::put_le32(b, b.size() - 4, 0x00010000);
                     return b;
                 },
                 {"-f"},
                 "Bad index: 0xFFFFFFFF\nNAME - fix only\nDone!\n",
                 1});
    c.push_back({"DBPP header on 16 MiB of tail words",
                 [] {
                     bytes b(16 * MiB);
                     for (std::size_t i = 0; i < b.size(); i += 4) support::put_le32(b, i, 0x00010000);
                     b[0] = 'D', b[1] = 'B', b[2] = 'P', b[3] = 'P';
                     return b;
                 },
                 {"-f"},
                 "Bad index: 0xFFFFFFFF\nNAME - fix only\nDone!\n",
                 1});

    // Sims3Pack headers and manifests.
    c.push_back({"manifest_length negative",
                 [] { return crafted_s3pack(block(0, 10), bytes(100, 1), -5); },
                 {},
                 "ERROR: Got negative manifest length -5!\n",
                 1});
    c.push_back({"manifest_length 2^31 - 1 without a block",
                 [] { return crafted_s3pack("<Sims3Package/>", bytes(100, 1), 0x7FFFFFFF); },
                 {},
                 "ERROR: Sims3Pack needs 2147483647 bytes of packaged data, more than a file of 132 bytes can back!\n",
                 1});
    c.push_back({"manifest_length 2^31 - 1 before blocks past the end",
                 [] {
                     std::string manifest;
                     for (int i = 0; i < 1000; ++i) manifest += block(i, 100);
                     return crafted_s3pack(manifest, {}, 0x7FFFFFFF);
                 },
                 {},
                 "NAME\nDone!\n",
                 0,
                 100000});
    c.push_back({"Length 2^31 - 1",
                 [] { return crafted_s3pack(block(0, 0x7FFFFFFF), bytes(100, 1)); },
                 {},
                 "ERROR: Sims3Pack needs 2147483647 bytes of packaged data, more than a file of * bytes can back!\n",
                 1});
    c.push_back({"Length negative",
                 [] { return crafted_s3pack(block(0, -100), bytes(100, 1)); },
                 {},
                 "ERROR: Got negative length -100 for packaged file 1!\n",
                 1});
    c.push_back({"200,000 blocks", [] { return blocks_on_one_file(200000, bytes(1, 'x')); }, {"-f"}, "NAME\nDone!\n"});
    c.push_back({"20,000 blocks on one file of a MiB",
                 [] { return blocks_on_one_file(20000, fixtures::incompressible(MiB, 5)); },
                 {"-f"},
                 "ERROR: Sims3Pack needs * bytes can back!\n",
                 1,
                 0,
                 true});
    c.push_back({"20,000 blocks on one package of 50,000 records",
                 // Each block loaded 50,000 entries anew: more than 2 GiB.
                 [] { return blocks_on_one_file(20000, listed_many_times(50000, 100)); },
                 {"-f"},
                 "ERROR: Sims3Pack needs * bytes can back!\n",
                 1,
                 0,
                 true});
    // The header repair reads the whole package, its index at the very end;
    // repeated for every block, it took 92 s on this file of 6 MB.
    c.push_back({"20,000 blocks on one DBPP package of 4 MiB",
                 [] {
                     bytes pkg = crafted_package(bytes(4 * MiB, 0), {Record{96, 10, 10}, Record{106, 10, 10}});
                     pkg[3] = 'P';
                     return blocks_on_one_file(20000, pkg);
                 },
                 {"-f"},
                 "ERROR: Sims3Pack needs * bytes can back!\n",
                 1,
                 0,
                 true});
    return c;
}

TEST(BoundedResources, hostile_headers_and_manifests_are_refused_or_handled_in_bounded_memory) {
    std::printf("%-60s %10s %10s %10s %8s\n", "case", "file bytes", "held", "peak KiB", "seconds");
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.title);
        tool::TempDir dir;
        // Built in a child, so that this process, whose pages every run of
        // the tool starts with, stays small.
        tool::write_from_child(dir.path() / "hostile", c.file);
        const std::uint64_t size = fs::file_size(dir.path() / "hostile");
        tool::write_bytes(dir.path() / "tiny.package", listed_many_times(1, 100));
        const tool::Outcome base = tool::run(dir.path(), {"tiny.package"});
        ASSERT_EQ(base.out, "tiny.package\nDone!\n");

        std::vector<std::string> args = c.options;
        args.push_back("hostile");
        const auto started = std::chrono::steady_clock::now();
        // A cap well above the bound, so that a fault fails the case instead
        // of exhausting the machine.
        const tool::Outcome got = tool::run(
            dir.path(), args,
            {.memory_limit = SANITIZED || !tool::posix_tools() ? std::nullopt
                                                               : std::optional<std::uint64_t>(std::uint64_t{2} << 30)});
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

        std::string expected = c.out;
        for (std::size_t at; (at = expected.find("NAME")) != std::string::npos;) expected.replace(at, 4, "hostile");
        if (const std::size_t star = expected.find('*'); star != std::string::npos) {
            const std::string head = expected.substr(0, star);
            const std::string tail = expected.substr(star + 1);
            EXPECT_TRUE(got.out.size() >= head.size() + tail.size() && got.out.starts_with(head) &&
                        got.out.ends_with(tail))
                << got.out;
        } else {
            EXPECT_EQ(got.out, expected);
        }
        EXPECT_EQ(got.status, c.status);

        const std::uint64_t growth =
            static_cast<std::uint64_t>(std::max(0L, got.max_rss_kib - base.max_rss_kib)) * 1024;
        std::printf("%-60s %10" PRIu64 " %10" PRIu64 " %10" PRIu64 " %8.2f\n", c.title.c_str(), size, c.held,
                    growth >> 10, seconds);
        // The sanitizers keep freed memory in quarantine and map shadow
        // memory: their peak says nothing about the tool's.
        if (!SANITIZED) {
            EXPECT_LE(growth, PER_FILE_BYTE * size + PER_HELD_BYTE * c.held + (c.allowance ? ALLOWANCE : 0) + RUNTIME)
                << "peak memory grew by " << growth << " bytes for a file of " << size << " bytes";
        }
    }
}

}  // namespace
