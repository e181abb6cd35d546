// Round trips over generated packages and Sims3Packs: no mode may change what a file means.
//
// One generator builds a few hundred small files, each from its own seed, in
// the layouts the tool must accept: resources in any order with gaps between
// them and the index anywhere; resources listed several times under other
// keys; plain, empty and incompressible resources; streams from the
// compressor and streams made by hand (other header forms, end codes after
// the last code, a stream exactly as long as its content, plain bytes under
// the compressed marker); a plain resource whose bytes are another's stream;
// every index layout the keys allow. Sims3Packs hold packages and raw files
// out of order with gaps, empty packaged files (some pointing at a package),
// block elements in any order, and elements after the last block.
//
// The real binary runs over all of them at once in the modes default, -d,
// default and -f, each twice in a row. After each run one checker, with a
// reader of its own, demands of every file:
// - every resource's content, read by its compressed marker and keyed by its
//   key and listing position, and every packaged file's content, are the ones
//   generated;
// - the layout the README promises: resources back to back from byte 96 in
//   index order, a resource listed more than once stored once, the most
//   compact index; a manifest that keeps everything but the values it
//   recomputes, with Offset, Length and Crc describing data end to end;
// - what the mode promises: the default mode stores nothing bigger and leaves
//   a Sims3Pack's plain resources plain, -d leaves nothing compressed, -f
//   changes no stored bytes;
// - that what a mode writes is a fixed point of that mode: the second run in
//   a row changes no byte of any file and prints only the names, as the
//   first did.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "../codec/generated_inputs.h"
#include "codec/codec.h"
#include "fixtures.h"
#include "s3pack/crc64.h"
#include "tool_runner.h"

namespace {

using fixtures::bytes;
using Span = std::span<const std::uint8_t>;

constexpr int PACKAGES = 200;
constexpr int SIMS3PACKS = PACKAGES / 2;
constexpr std::size_t FILES_SHOWN = 40;

constexpr std::size_t HEADER_SIZE = 96;
constexpr std::uint32_t DISK_SIZE_FLAG = 0x80000000u;
constexpr std::uint16_t MARK_PLAIN = 0x0000;
constexpr std::uint16_t MARK_COMPRESSED = 0xFFFF;

// ---------------------------------------------------------------- bytes and text

std::uint32_t load_le32(Span b, std::size_t pos) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(b[pos + i]) << (8 * i);
    return v;
}
std::uint16_t load_le16(Span b, std::size_t pos) {
    return static_cast<std::uint16_t>(b[pos] | (static_cast<unsigned>(b[pos + 1]) << 8));
}
void append_le32(bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void append_le16(bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}

std::string hex64(std::uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "%" PRIX64, v);
    return text;
}

// The codec tests' generator (the same files on every platform and standard
// library), with what the layouts here draw besides.
class Rng : public codec_test::Rng {
   public:
    using codec_test::Rng::Rng;
    // A number in [0, n).
    std::uint32_t below(std::uint64_t n) { return static_cast<std::uint32_t>(next() % n); }
    bool one_in(std::uint64_t n) { return below(n) == 0; }
    bytes junk(std::size_t n) {
        bytes b(n);
        for (auto& x : b) x = static_cast<std::uint8_t>(next());
        return b;
    }
    template <class T>
    void shuffle(std::vector<T>& v) {
        for (std::size_t i = v.size(); i > 1; --i) std::swap(v[i - 1], v[below(i)]);
    }
};

// ---------------------------------------------------------------- what a file means

struct Key {
    std::uint32_t type = 0;
    std::uint32_t group = 0;
    std::uint64_t instance = 0;
    bool operator==(const Key&) const = default;
};

// One index record: its key, the content its bytes are read as, and which
// stored resource it names (listings of one resource must be stored once).
struct Listing {
    Key key;
    bytes content;
    std::size_t resource = 0;
};

// A packaged file: a package's listings, or raw bytes.
struct Packaged {
    bool is_package = false;
    std::vector<Listing> listings;
    bytes raw;
};

struct Generated {
    std::string name{};
    bytes file{};
    bool is_s3pack = false;
    std::vector<Listing> listings{};   // a package
    std::vector<Packaged> packaged{};  // a Sims3Pack, in block order
    std::string manifest{};            // a Sims3Pack's manifest_meaning()
};

// ---------------------------------------------------------------- the generator

// One resource as a package stores it: its bytes, its record's sizes and
// marker, and the content the bytes are read as.
struct Stored {
    bytes data;
    std::uint32_t mem_size = 0;
    std::uint16_t marker = MARK_PLAIN;
    bytes content;
};

Stored plain(bytes content) {
    const auto size = static_cast<std::uint32_t>(content.size());
    return {content, size, MARK_PLAIN, content};
}

// Up to max bytes of text with a few bytes changed, or of noise.
bytes some_content(Rng& rng, std::size_t max) {
    const std::size_t n = rng.below(max + 1);
    if (rng.one_in(3)) return fixtures::incompressible(n, static_cast<std::uint32_t>(rng.next()));
    bytes b = fixtures::compressible(n, static_cast<std::uint8_t>(rng.next()));
    for (std::size_t i = n / 16; i > 0; --i) b[rng.below(n)] = static_cast<std::uint8_t>(rng.next());
    return b;
}

// content as the compressor's stream, sometimes with another header form
// (flag bit 6, two size fields, four-byte size fields: the decoder skips the
// fields unread) or with end codes after the last code.
Stored compressed(Rng& rng, bytes content) {
    bytes stream(content.size() + content.size() / 64 + 64);
    stream.resize(codec::compress(content, stream, codec::Padding::none).value());
    const auto size = static_cast<std::uint32_t>(content.size());
    if (rng.one_in(3)) {
        static constexpr std::uint8_t FLAGS[] = {0x50, 0x11, 0x90, 0xD1};
        const std::uint8_t flag = FLAGS[rng.below(4)];
        const int width = (flag & 0x80) ? 4 : 3;
        bytes header = {flag, 0xFB};
        for (int field = 0; field < ((flag & 1) ? 2 : 1); ++field) {
            for (int i = width - 1; i >= 0; --i) header.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
        }
        stream.erase(stream.begin(), stream.begin() + 5);
        stream.insert(stream.begin(), header.begin(), header.end());
    }
    if (rng.one_in(4)) stream.insert(stream.end(), 1 + rng.below(3), 0xFC);
    return {stream, size, MARK_COMPRESSED, std::move(content)};
}

// A stream exactly as long as its content, as plain encoders make them: runs
// of literal text, then one copy that wins back the header and the codes.
Stored stream_as_long_as_content(Rng& rng) {
    const std::uint32_t runs = 1 + rng.below(3);
    const std::uint32_t pad = rng.below(3);
    const std::uint32_t copy = 8 + runs + pad;  // header 5, a code per run, copy code 3, end codes
    bytes content;
    bytes stream = {0x10, 0xFB, 0, 0, 0};
    for (std::uint32_t r = 0; r < runs; ++r) {
        const std::uint32_t quads = 4 + rng.below(25);
        const bytes text = fixtures::compressible(4 * quads, static_cast<std::uint8_t>(rng.next()));
        stream.push_back(static_cast<std::uint8_t>(0xE0 + quads - 1));
        stream.insert(stream.end(), text.begin(), text.end());
        content.insert(content.end(), text.begin(), text.end());
    }
    const std::uint32_t distance = 1 + rng.below(content.size());
    stream.push_back(static_cast<std::uint8_t>(0x80 + copy - 4));
    stream.push_back(static_cast<std::uint8_t>((distance - 1) >> 8));
    stream.push_back(static_cast<std::uint8_t>(distance - 1));
    stream.insert(stream.end(), pad, 0xFC);
    for (std::uint32_t i = 0; i < copy; ++i) {
        const std::uint8_t repeated = content[content.size() - distance];
        content.push_back(repeated);
    }
    const auto size = static_cast<std::uint32_t>(content.size());
    for (int i = 0; i < 3; ++i) stream[2 + i] = static_cast<std::uint8_t>(size >> (16 - 8 * i));
    return {stream, size, MARK_COMPRESSED, content};
}

// Plain bytes under the compressed marker, stored size equal to their size:
// bytes that are no stream are read as they are.
Stored plain_marked_compressed(bytes content) {
    if (!content.empty() && (content[0] & 0x3E) == 0x10) content[0] = 0;
    Stored s = plain(std::move(content));
    s.marker = MARK_COMPRESSED;
    return s;
}

std::uint32_t vary(Rng& rng, bool shared, std::uint32_t base) { return shared ? base : base + rng.below(3); }

struct GeneratedPackage {
    bytes file;
    std::vector<Listing> listings;
};

// A package of up to max_resources resources of up to max_size bytes.
GeneratedPackage make_package(Rng& rng, std::uint32_t max_resources, std::size_t max_size) {
    std::vector<Stored> stored;
    // For a copy: the resource whose bytes and record it repeats at another place.
    std::vector<std::size_t> same_as;
    const std::uint32_t count = rng.below(max_resources + 1);
    for (std::uint32_t i = 0; i < count; ++i) {
        std::vector<std::size_t> streams;
        for (std::size_t j = 0; j < stored.size(); ++j) {
            if (stored[j].marker == MARK_COMPRESSED && stored[j].data.size() != stored[j].mem_size) {
                streams.push_back(j);
            }
        }
        std::size_t resource = stored.size();
        switch (rng.below(10)) {
            case 0:
            case 1:
                stored.push_back(plain(some_content(rng, max_size)));
                break;
            case 2:
                stored.push_back(plain({}));
                break;
            case 3:
            case 4:
                stored.push_back(compressed(rng, some_content(rng, max_size)));
                break;
            case 5:
                stored.push_back(stream_as_long_as_content(rng));
                break;
            case 6:
                stored.push_back(plain_marked_compressed(some_content(rng, max_size)));
                break;
            case 7:  // plain bytes that equal another resource's stream
                if (streams.empty()) {
                    stored.push_back(compressed(rng, some_content(rng, max_size)));
                } else {
                    bytes stream = stored[streams[rng.below(streams.size())]].data;
                    stored.push_back(plain(std::move(stream)));
                }
                break;
            default:  // another resource's bytes and record again, at a place of their own
                if (stored.empty()) {
                    stored.push_back(plain(some_content(rng, max_size)));
                } else {
                    resource = same_as[rng.below(stored.size())];
                    Stored copy = stored[resource];
                    stored.push_back(std::move(copy));
                }
                break;
        }
        same_as.push_back(resource);
    }

    // Keys: each field shared by all records or not, so that every index
    // layout turns up; a resource may be listed again under other keys.
    const bool same_type = rng.one_in(2), same_group = rng.one_in(2), same_high = rng.one_in(2);
    struct Listed {
        Key key;
        std::size_t stored;
    };
    std::vector<Listed> records;
    for (std::size_t s = 0; s < stored.size(); ++s) {
        const std::uint32_t listed = rng.one_in(4) ? 2 + rng.below(3) : 1;
        for (std::uint32_t l = 0; l < listed; ++l) {
            const Key key{vary(rng, same_type, 0x0166038C), vary(rng, same_group, 0),
                          (std::uint64_t{vary(rng, same_high, 0x12345)} << 32) | rng.below(1u << 31)};
            records.push_back({key, s});
        }
    }
    rng.shuffle(records);

    std::uint32_t allowed = 7;
    for (const Listed& r : records) {
        if (r.key.type != records[0].key.type) allowed &= ~1u;
        if (r.key.group != records[0].key.group) allowed &= ~2u;
        if ((r.key.instance >> 32) != (records[0].key.instance >> 32)) allowed &= ~4u;
    }
    const std::uint32_t flags = allowed & rng.below(8);
    const int constants = std::popcount(flags);
    const std::size_t index_size = 4 + 4 * constants + records.size() * (32 - 4 * constants);

    // Places: the resources and the index in any order, gaps of junk between.
    std::vector<std::size_t> order(stored.size() + 1);  // stored.size() stands for the index
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    rng.shuffle(order);
    bytes file(HEADER_SIZE, 0);
    std::vector<std::uint32_t> offsets(stored.size());
    std::size_t index_offset = 0;
    for (std::size_t piece : order) {
        if (!rng.one_in(3)) {
            const bytes gap = rng.junk(rng.below(24));
            file.insert(file.end(), gap.begin(), gap.end());
        }
        if (piece == stored.size()) {
            index_offset = file.size();
            file.resize(file.size() + index_size);
        } else {
            offsets[piece] = static_cast<std::uint32_t>(file.size());
            file.insert(file.end(), stored[piece].data.begin(), stored[piece].data.end());
        }
    }
    if (rng.one_in(4)) {
        const bytes tail = rng.junk(rng.below(24));
        file.insert(file.end(), tail.begin(), tail.end());
    }

    bytes index;
    append_le32(index, flags);
    const Key first = records.empty() ? Key{} : records[0].key;
    if (flags & 1) append_le32(index, first.type);
    if (flags & 2) append_le32(index, first.group);
    if (flags & 4) append_le32(index, static_cast<std::uint32_t>(first.instance >> 32));
    GeneratedPackage result;
    for (const Listed& r : records) {
        const Stored& s = stored[r.stored];
        if (!(flags & 1)) append_le32(index, r.key.type);
        if (!(flags & 2)) append_le32(index, r.key.group);
        if (!(flags & 4)) append_le32(index, static_cast<std::uint32_t>(r.key.instance >> 32));
        append_le32(index, static_cast<std::uint32_t>(r.key.instance));
        append_le32(index, offsets[r.stored]);
        append_le32(index, static_cast<std::uint32_t>(s.data.size()) | DISK_SIZE_FLAG);
        append_le32(index, s.mem_size);
        append_le16(index, s.marker);
        append_le16(index, 1);
        result.listings.push_back({r.key, s.content, same_as[r.stored]});
    }
    std::copy(index.begin(), index.end(), file.begin() + static_cast<std::ptrdiff_t>(index_offset));

    std::copy_n("DBPF", 4, file.begin());
    support::put_le32(file, 0x04, 2);
    support::put_le32(file, 0x24, static_cast<std::uint32_t>(records.size()));
    support::put_le32(file, 0x2C, static_cast<std::uint32_t>(index_size));
    support::put_le32(file, 0x3C, 3);
    support::put_le32(file, 0x40, static_cast<std::uint32_t>(index_offset));
    result.file = std::move(file);
    return result;
}

std::string manifest_meaning(std::string_view manifest);

// A Sims3Pack of one to four packaged files.
Generated make_s3pack(Rng& rng, std::string name) {
    Generated g{.name = std::move(name), .is_s3pack = true};
    std::vector<bytes> data;  // each packaged file's bytes
    const std::uint32_t count = 1 + rng.below(4);
    for (std::uint32_t i = 0; i < count; ++i) {
        Packaged p;
        if (rng.one_in(2)) {
            GeneratedPackage package = make_package(rng, 6, 300);
            p.is_package = true;
            p.listings = std::move(package.listings);
            data.push_back(std::move(package.file));
        } else if (!rng.one_in(3)) {
            p.raw = some_content(rng, 300);
            if (p.raw.size() >= 4 && p.raw[0] == 'D') p.raw[0] = 'd';
            // Raw bytes that begin like a package: too short to hold a package
            // header, or of another version.
            if (p.raw.size() >= 8 && rng.one_in(4)) {
                const char magic[] = "DBPF";
                std::copy(magic, magic + 4, p.raw.begin());
                for (std::size_t k = 4; k < 8; ++k) p.raw[k] = 0;
                p.raw[4] = p.raw.size() < 96 ? 2 : 1;
            }
            data.push_back(p.raw);
        } else {
            data.emplace_back();  // an empty packaged file
        }
        g.packaged.push_back(std::move(p));
    }

    // The files in any order with gaps; an empty one anywhere, often where a package starts.
    std::vector<std::size_t> order;
    std::vector<std::size_t> packages;
    for (std::size_t i = 0; i < count; ++i) {
        if (!data[i].empty()) order.push_back(i);
        if (g.packaged[i].is_package) packages.push_back(i);
    }
    rng.shuffle(order);
    bytes area;
    std::vector<std::size_t> offsets(count);
    for (std::size_t i : order) {
        if (!rng.one_in(2)) {
            const bytes gap = rng.junk(rng.below(16));
            area.insert(area.end(), gap.begin(), gap.end());
        }
        offsets[i] = area.size();
        area.insert(area.end(), data[i].begin(), data[i].end());
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (!data[i].empty() || g.packaged[i].is_package) continue;
        offsets[i] = !packages.empty() && !rng.one_in(3) ? offsets[packages[rng.below(packages.size())]]
                                                         : rng.below(area.size() + 1);
    }

    static constexpr std::string_view SEPARATORS[] = {"", "\r\n    ", " ", "\n\t\t"};
    std::string manifest =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<Sims3Package Type=\"Object\" SubType=\"0x00000000\">\r\n"
        "  <ArchiveVersion>1.4</ArchiveVersion>\r\n  <DisplayName>Chair " +
        std::to_string(rng.below(1000)) + "</DisplayName>\r\n  ";
    for (std::size_t i = 0; i < count; ++i) {
        std::string crc = rng.one_in(2)   ? hex64(s3pack::sims3pack_crc64(data[i]))
                          : rng.one_in(2) ? "0"
                                          : hex64(rng.next());
        std::vector<std::string> elements = {
            "<Name>file" + std::to_string(i) + "</Name>",
            "<Offset>" + std::to_string(offsets[i]) + "</Offset>",
            "<Length>" + std::to_string(data[i].size()) + "</Length>",
            "<Guid>0x" + hex64(rng.next()) + "</Guid>",
        };
        if (!rng.one_in(8)) elements.push_back("<Crc>" + crc + "</Crc>");
        if (rng.one_in(2)) elements.push_back("<ContentType>Object</ContentType>");
        rng.shuffle(elements);
        const std::string_view separator = SEPARATORS[rng.below(4)];
        if (i > 0) manifest += SEPARATORS[rng.below(4)];
        manifest += "<PackagedFile>";
        for (const std::string& e : elements) manifest += std::string(separator) + e;
        manifest += std::string(separator) + "</PackagedFile>";
    }
    manifest += "\r\n";
    if (rng.one_in(2)) manifest += "  <Thumbnail>iVBORw0KGgoAAAANSUhEUg==</Thumbnail>\r\n";
    if (rng.one_in(3)) manifest += "  <Dependencies><Dependency>0x0000000000000001</Dependency></Dependencies>\r\n";
    manifest += "</Sims3Package>";
    if (rng.one_in(3)) manifest.append(8, '\0');
    g.manifest = manifest_meaning(manifest);

    append_le32(g.file, 7);
    support::append(g.file, "TS3Pack");
    const bytes header_word = rng.junk(2);
    g.file.insert(g.file.end(), header_word.begin(), header_word.end());
    append_le32(g.file, static_cast<std::uint32_t>(manifest.size()));
    support::append(g.file, manifest);
    g.file.insert(g.file.end(), area.begin(), area.end());
    return g;
}

// The packages and Sims3Packs, two packages to a Sims3Pack, each from a seed of its own.
std::vector<Generated> generate() {
    std::vector<Generated> files;
    char name[32];
    for (int i = 0; i < PACKAGES; ++i) {
        Rng rng(0x5EED0000u + static_cast<std::uint64_t>(i));
        std::snprintf(name, sizeof name, "p%03d.package", i);
        GeneratedPackage package = make_package(rng, 12, 600);
        files.push_back({.name = name, .file = std::move(package.file), .listings = std::move(package.listings)});
        if (const int s = i / 2; i % 2 == 1 && s < SIMS3PACKS) {
            Rng s3pack_rng(0x5EED8000u + static_cast<std::uint64_t>(s));
            std::snprintf(name, sizeof name, "s%03d.sims3pack", s);
            files.push_back(make_s3pack(s3pack_rng, name));
        }
    }
    return files;
}

// ---------------------------------------------------------------- the checker

enum class Mode { compress, decompress, fix };

// Problems found, each prefixed with where it was found.
struct Report {
    std::vector<std::string>& problems;
    std::string where;
    void operator()(const std::string& what) const { problems.push_back(where + ": " + what); }
    Report at(const std::string& more) const { return {problems, where + ", " + more}; }
};

// A package as this checker reads it, independently of the tool.
struct Record {
    Key key;
    std::uint32_t offset = 0;
    std::uint32_t disk_size = 0;
    std::uint32_t mem_size = 0;
    std::uint16_t marker = 0;
    std::uint16_t tail = 0;
    std::uint32_t stored_size() const { return disk_size & ~DISK_SIZE_FLAG; }
    bool same_place(const Record& o) const {
        return offset == o.offset && disk_size == o.disk_size && mem_size == o.mem_size && marker == o.marker;
    }
};
struct Resource {
    Record record;
    Span stored;
    std::optional<bytes> content;  // none when the stream does not decode
    bool read_compressed = false;
};
struct ReadPackage {
    std::uint32_t index_offset = 0;
    std::uint32_t index_size = 0;
    std::uint32_t flags = 0;
    std::vector<Resource> resources;
};

// The content of stored bytes as their record reads them: under the
// compressed marker the decoded stream, which must give mem_size bytes, except
// that bytes as long as mem_size that do not decode to exactly that are plain.
void read_content(Resource& r) {
    const Record& rec = r.record;
    if (rec.marker == MARK_COMPRESSED) {
        if (codec::decoded_size(r.stored).value_or(SIZE_MAX) == rec.mem_size) {
            bytes out(rec.mem_size + 1);
            if (codec::decompress(r.stored, std::span(out.data(), rec.mem_size), codec::DecodeMode::strict)) {
                out.resize(rec.mem_size);
                r.content = std::move(out);
                r.read_compressed = true;
            }
            return;
        }
        if (r.stored.size() != rec.mem_size) return;
    }
    r.content = bytes(r.stored.begin(), r.stored.end());
}

std::optional<ReadPackage> read_package(Span p, const Report& report) {
    if (p.size() < HEADER_SIZE + 4) {
        report("a package of " + std::to_string(p.size()) + " bytes");
        return std::nullopt;
    }
    if (!std::equal(p.begin(), p.begin() + 4, "DBPF") || load_le32(p, 4) != 2 || load_le32(p, 8) != 0) {
        report("not a DBPF 2.0 header");
        return std::nullopt;
    }
    ReadPackage pkg;
    const std::uint32_t count = load_le32(p, 0x24);
    pkg.index_size = load_le32(p, 0x2C);
    pkg.index_offset = load_le32(p, 0x40);
    if (std::uint64_t{pkg.index_offset} + pkg.index_size > p.size() || pkg.index_size < 4) {
        report("index outside the package");
        return std::nullopt;
    }
    pkg.flags = load_le32(p, pkg.index_offset);
    const int constants = std::popcount(pkg.flags & 7);
    const std::uint64_t record_size = 32 - 4 * constants;
    if (pkg.flags > 7 || 4 + 4 * constants + count * record_size != pkg.index_size) {
        report("index flags " + std::to_string(pkg.flags) + " and size " + std::to_string(pkg.index_size) +
               " do not fit " + std::to_string(count) + " records");
        return std::nullopt;
    }
    std::size_t pos = pkg.index_offset + 4;
    const auto next = [&] {
        const std::uint32_t v = load_le32(p, pos);
        pos += 4;
        return v;
    };
    const std::uint32_t type = (pkg.flags & 1) ? next() : 0;
    const std::uint32_t group = (pkg.flags & 2) ? next() : 0;
    const std::uint32_t high = (pkg.flags & 4) ? next() : 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        Resource r;
        Record& rec = r.record;
        rec.key.type = (pkg.flags & 1) ? type : next();
        rec.key.group = (pkg.flags & 2) ? group : next();
        rec.key.instance = std::uint64_t{(pkg.flags & 4) ? high : next()} << 32;
        rec.key.instance |= next();
        rec.offset = next();
        rec.disk_size = next();
        rec.mem_size = next();
        rec.marker = load_le16(p, pos);
        rec.tail = load_le16(p, pos + 2);
        pos += 4;
        if (std::uint64_t{rec.offset} + rec.stored_size() > p.size()) {
            report("record " + std::to_string(i) + " reaches past the package");
            return std::nullopt;
        }
        r.stored = p.subspan(rec.offset, rec.stored_size());
        read_content(r);
        pkg.resources.push_back(std::move(r));
    }
    return pkg;
}

std::string describe(const Key& k) {
    char text[80];
    std::snprintf(text, sizeof text, "%08X:%08X:%016" PRIX64, k.type, k.group, k.instance);
    return text;
}

// Checks a package after a run in mode against what it was generated as and
// against before, the package the run read (empty for none).
void check_package(Span after, Span before, const std::vector<Listing>& listings, Mode mode, bool in_s3pack,
                   const Report& report) {
    const std::optional<ReadPackage> pkg = read_package(after, report);
    if (!pkg) return;
    const std::vector<Resource>& res = pkg->resources;
    if (res.size() != listings.size()) {
        report(std::to_string(res.size()) + " records, not " + std::to_string(listings.size()));
        return;
    }

    // Layout: resources back to back from byte 96 in index order, a listing
    // of a resource stored before sharing its place; the most compact index
    // right after them, ending the package.
    std::uint64_t end = HEADER_SIZE;
    std::uint32_t compact = 7;
    for (std::size_t i = 0; i < res.size(); ++i) {
        const Record& r = res[i].record;
        if (!(r.disk_size & DISK_SIZE_FLAG) || r.tail != 1 || (r.marker != MARK_PLAIN && r.marker != MARK_COMPRESSED)) {
            report("record " + std::to_string(i) + " is not well-formed");
        }
        if (r.key.type != res[0].record.key.type) compact &= ~1u;
        if (r.key.group != res[0].record.key.group) compact &= ~2u;
        if ((r.key.instance >> 32) != (res[0].record.key.instance >> 32)) compact &= ~4u;
        for (std::size_t j = 0; j < i; ++j) {
            if (listings[j].resource != listings[i].resource) continue;
            if (res[j].record.offset != r.offset) {
                report("listings " + std::to_string(j) + " and " + std::to_string(i) +
                       " of one resource are stored apart");
            }
            break;
        }
        bool stored_before = false;
        for (std::size_t j = 0; j < i && !stored_before; ++j) stored_before = res[j].record.same_place(r);
        if (stored_before) continue;
        if (r.offset != end) {
            report("record " + std::to_string(i) + " at " + std::to_string(r.offset) + ", not back to back at " +
                   std::to_string(end));
        }
        end = std::max<std::uint64_t>(end, std::uint64_t{r.offset} + r.stored_size());
    }
    if (pkg->index_offset != end || pkg->index_offset + pkg->index_size != after.size()) {
        report("index at " + std::to_string(pkg->index_offset) + " of " + std::to_string(after.size()) +
               " bytes, not right after the resources ending at " + std::to_string(end));
    }
    if (!res.empty() && pkg->flags != compact) {
        report("index flags " + std::to_string(pkg->flags) + ", not the most compact " + std::to_string(compact));
    }

    // Content, by listing position.
    for (std::size_t i = 0; i < res.size(); ++i) {
        const Resource& r = res[i];
        const std::string which = "listing " + std::to_string(i) + " (" + describe(listings[i].key) + ")";
        if (r.record.key != listings[i].key) report(which + " has the key " + describe(r.record.key));
        if (!r.content) {
            report(which + " does not decode to its " + std::to_string(r.record.mem_size) + " bytes");
        } else if (*r.content != listings[i].content) {
            report(which + " reads as " + std::to_string(r.content->size()) + " bytes (stored " +
                   std::to_string(r.stored.size()) + (r.read_compressed ? " compressed" : " plain") +
                   ") that differ from its " + std::to_string(listings[i].content.size()));
        }
    }

    // What the mode promises, listing by listing, against what the run read.
    if (mode == Mode::decompress) {
        for (std::size_t i = 0; i < res.size(); ++i) {
            if (res[i].read_compressed) report("listing " + std::to_string(i) + " still compressed after -d");
        }
    }
    if (before.empty()) return;
    std::vector<std::string> ignored;
    const std::optional<ReadPackage> old = read_package(before, {ignored, ""});
    if (!old || old->resources.size() != res.size()) return;
    for (std::size_t i = 0; i < res.size(); ++i) {
        const Resource& was = old->resources[i];
        const Resource& now = res[i];
        const std::string which = "listing " + std::to_string(i);
        if (mode == Mode::compress && now.stored.size() > was.stored.size()) {
            report(which + " stored in " + std::to_string(now.stored.size()) + " bytes, more than its " +
                   std::to_string(was.stored.size()));
        }
        if (mode == Mode::compress && in_s3pack && was.record.marker == MARK_PLAIN && now.record.marker != MARK_PLAIN) {
            report(which + " was plain and is marked compressed");
        }
        if (mode == Mode::fix &&
            (!std::ranges::equal(now.stored, was.stored) || now.read_compressed != was.read_compressed)) {
            report(which + " changed its stored bytes or how they are read under -f");
        }
    }
}

// ---------------------------------------------------------------- Sims3Packs

struct Block {
    std::string_view text;
    std::optional<std::int64_t> offset, length;
    std::optional<std::string_view> crc;
};
struct ReadS3pack {
    std::string_view manifest;  // up to its first zero byte
    std::vector<Block> blocks;
    Span data;
};

// The text of the first element tagged name in text, if it is closed.
std::optional<std::string_view> element(std::string_view text, std::string_view name) {
    const std::string open = "<" + std::string(name) + ">";
    const std::string close = "</" + std::string(name) + ">";
    const std::size_t begin = text.find(open);
    if (begin == std::string_view::npos) return std::nullopt;
    const std::size_t end = text.find(close, begin + open.size());
    if (end == std::string_view::npos) return std::nullopt;
    return text.substr(begin + open.size(), end - begin - open.size());
}

std::optional<std::int64_t> decimal(std::optional<std::string_view> text) {
    if (!text || text->empty() || text->size() > 10) return std::nullopt;
    std::int64_t v = 0;
    for (char c : *text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

std::vector<std::string_view> blocks_of(std::string_view manifest) {
    std::vector<std::string_view> blocks;
    for (std::size_t from = 0;;) {
        const std::size_t begin = manifest.find("<PackagedFile>", from);
        if (begin == std::string_view::npos) break;
        const std::size_t end = manifest.find("</PackagedFile>", begin);
        if (end == std::string_view::npos) break;
        from = end + 15;
        blocks.push_back(manifest.substr(begin, from - begin));
    }
    return blocks;
}

// A manifest's meaning: its text up to the first zero byte, without the
// values of each block's Offset, Length and Crc (the writer recomputes them)
// and without white space between elements.
std::string manifest_meaning(std::string_view manifest) {
    manifest = manifest.substr(0, manifest.find('\0'));
    std::string text;
    std::size_t copied = 0;
    for (std::string_view block : blocks_of(manifest)) {
        const std::size_t begin = static_cast<std::size_t>(block.data() - manifest.data());
        text += manifest.substr(copied, begin - copied);
        std::string b(block);
        for (std::string_view name : {"Offset", "Length", "Crc"}) {
            if (const auto value = element(b, name)) {
                b.erase(static_cast<std::size_t>(value->data() - b.data()), value->size());
            }
        }
        text += b;
        copied = begin + block.size();
    }
    text += manifest.substr(copied);
    std::string meaning;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t j = i;
        while (j < text.size() && std::string_view(" \t\r\n").find(text[j]) != std::string_view::npos) ++j;
        if (j == i) {
            meaning += text[i++];
            continue;
        }
        const bool between_elements = (i == 0 || text[i - 1] == '>') && (j == text.size() || text[j] == '<');
        if (!between_elements) meaning += text.substr(i, j - i);
        i = j;
    }
    return meaning;
}

std::optional<ReadS3pack> read_s3pack(Span file, const Report& report) {
    if (file.size() < 17 || load_le32(file, 0) != 7 || !std::equal(file.begin() + 4, file.begin() + 11, "TS3Pack")) {
        report("not a Sims3Pack");
        return std::nullopt;
    }
    const std::uint64_t manifest_length = load_le32(file, 13);
    if (17 + manifest_length > file.size()) {
        report("manifest past the end of the file");
        return std::nullopt;
    }
    ReadS3pack pack;
    pack.manifest = std::string_view(reinterpret_cast<const char*>(file.data()) + 17, manifest_length);
    pack.manifest = pack.manifest.substr(0, pack.manifest.find('\0'));
    pack.data = file.subspan(17 + manifest_length);
    for (std::string_view text : blocks_of(pack.manifest)) {
        pack.blocks.push_back(
            {text, decimal(element(text, "Offset")), decimal(element(text, "Length")), element(text, "Crc")});
    }
    return pack;
}

// A packaged file's bytes as a block describes them; empty when it does not.
Span packaged_bytes(const ReadS3pack& pack, const Block& block) {
    if (!block.offset || !block.length || *block.offset + *block.length > static_cast<std::int64_t>(pack.data.size())) {
        return {};
    }
    return pack.data.subspan(static_cast<std::size_t>(*block.offset), static_cast<std::size_t>(*block.length));
}

void check_s3pack(const Generated& g, Span after, Span before, Mode mode, const Report& report) {
    const std::optional<ReadS3pack> pack = read_s3pack(after, report);
    if (!pack) return;
    if (const std::string meaning = manifest_meaning(pack->manifest); meaning != g.manifest) {
        const auto at = static_cast<std::size_t>(std::ranges::mismatch(meaning, g.manifest).in1 - meaning.begin());
        report("the manifest's text differs (white space and recomputed values aside) at " + std::to_string(at) +
               ": \"" + meaning.substr(at, 60) + "\" instead of \"" + g.manifest.substr(at, 60) + "\"");
    }
    if (pack->blocks.size() != g.packaged.size()) {
        report(std::to_string(pack->blocks.size()) + " blocks, not " + std::to_string(g.packaged.size()));
        return;
    }
    std::vector<std::string> ignored;
    const std::optional<ReadS3pack> old = read_s3pack(before, {ignored, ""});
    const bool old_fits = old && old->blocks.size() == g.packaged.size();

    std::int64_t end = 0;
    for (std::size_t i = 0; i < g.packaged.size(); ++i) {
        const Block& b = pack->blocks[i];
        const Packaged& expected = g.packaged[i];
        const Report in_file = report.at("packaged file " + std::to_string(i));
        if (!b.offset || !b.length) {
            in_file("no Offset or Length value");
            return;
        }
        if (*b.offset != end) {
            in_file("at Offset " + std::to_string(*b.offset) + ", not end to end at " + std::to_string(end));
        }
        end = *b.offset + *b.length;
        if (end > static_cast<std::int64_t>(pack->data.size())) {
            in_file("Length " + std::to_string(*b.length) + " reaches past the data area");
            return;
        }
        const Span content = packaged_bytes(*pack, b);
        if (b.crc && *b.crc != hex64(s3pack::sims3pack_crc64(content))) {
            in_file("Crc " + std::string(*b.crc) + " is not the checksum " + hex64(s3pack::sims3pack_crc64(content)));
        }
        if (expected.is_package) {
            const Span was = old_fits ? packaged_bytes(*old, old->blocks[i]) : Span{};
            check_package(content, was, expected.listings, mode, true, in_file);
        } else if (!std::ranges::equal(content, expected.raw)) {
            in_file("raw file of " + std::to_string(content.size()) + " bytes instead of its " +
                    std::to_string(expected.raw.size()));
        }
    }
    if (end != static_cast<std::int64_t>(pack->data.size())) {
        report("data area of " + std::to_string(pack->data.size()) + " bytes, the files end at " + std::to_string(end));
    }
}

void check_file(const Generated& g, Span after, Span before, Mode mode, const Report& report) {
    if (g.is_s3pack) {
        check_s3pack(g, after, before, mode, report);
    } else {
        check_package(after, before, g.listings, mode, false, report);
    }
}

// ---------------------------------------------------------------- the round trip

// One run of the tool over every file.
struct Step {
    std::string title;
    std::vector<std::string> options;
    Mode mode;
    // The same mode ran just before: no byte may change.
    bool again;
};

// Runs the steps one after another over a fresh copy of the generated files
// and checks every file after each; the problems found, in problems.
void run_steps(const std::vector<Generated>& files, const std::vector<Step>& steps, std::vector<std::string>& problems,
               std::set<std::string>& failing, std::string& shown) {
    const tool::TempDir dir;
    std::vector<bytes> current;
    std::vector<std::string> names;
    std::string expected_out;
    for (const Generated& g : files) {
        tool::write_bytes(dir.path() / g.name, g.file);
        current.push_back(g.file);
        names.push_back(g.name);
        expected_out += g.name + "\n";
    }
    expected_out += "Done!\n";

    for (const Step& step : steps) {
        std::vector<std::string> args = step.options;
        args.insert(args.end(), names.begin(), names.end());
        const tool::Outcome outcome = tool::run(dir.path(), args);
        EXPECT_EQ(outcome.out, expected_out) << "after " << step.title;
        EXPECT_EQ(outcome.status, 0) << "after " << step.title;
        for (std::size_t i = 0; i < files.size(); ++i) {
            const bytes after = tool::read_bytes(dir.path() / files[i].name);
            const Report report{problems, files[i].name + " after " + step.title};
            const std::size_t known = problems.size();
            check_file(files[i], after, current[i], step.mode, report);
            if (step.again && after != current[i]) {
                const auto at = std::ranges::mismatch(after, current[i]).in1 - after.begin();
                report("the second run in a row changed its bytes (" + std::to_string(current[i].size()) + " to " +
                       std::to_string(after.size()) + ", first at " + std::to_string(at) + ")");
            }
            if (problems.size() > known && failing.insert(files[i].name).second && failing.size() <= FILES_SHOWN) {
                shown += problems[known] + "\n";
            }
            current[i] = after;
        }
        if (outcome.status != 0) break;
    }
}

TEST(RoundTrip, no_mode_changes_what_a_file_means_or_how_the_readme_says_it_is_laid_out) {
    const std::vector<Generated> files = generate();
    // Each mode twice in a row, from the generated files and from another
    // mode's output: what a mode writes is a fixed point of that mode.
    const std::vector<std::vector<Step>> chains = {
        {{"default", {}, Mode::compress, false},
         {"default again", {}, Mode::compress, true},
         {"-d", {"-d"}, Mode::decompress, false},
         {"-d again", {"-d"}, Mode::decompress, true},
         {"default after -d", {}, Mode::compress, false},
         {"default after -d again", {}, Mode::compress, true},
         {"-f", {"-f"}, Mode::fix, false},
         {"-f again", {"-f"}, Mode::fix, true}},
        {{"-f first", {"-f"}, Mode::fix, false},
         {"-f first again", {"-f"}, Mode::fix, true},
         {"-d first", {"-d"}, Mode::decompress, false},
         {"-d first again", {"-d"}, Mode::decompress, true}},
    };
    std::vector<std::string> problems;
    std::set<std::string> failing;
    std::string shown;
    for (const std::vector<Step>& steps : chains) run_steps(files, steps, problems, failing, shown);

    EXPECT_TRUE(problems.empty()) << problems.size() << " problems in " << failing.size()
                                  << " files; the first of each of the first ones:\n"
                                  << shown;
}

// --check beside the rewriting modes, on the generated files and on damaged
// copies of them (a byte changed, or the file cut short), all in one folder
// so that no file ends a run: whenever a mode does not rewrite a file (it
// refuses it, or would end the run on it), --check must not call it OK; what
// it calls REPAIRABLE, the remedy it names repairs; and where it calls
// BROKEN a file that every mode rewrites, the reason must be a block whose
// Offset, Length or Crc does not describe its data.
TEST(RoundTrip, check_calls_ok_only_what_every_mode_rewrites) {
    const std::vector<Generated> generated = generate();
    std::vector<std::pair<std::string, bytes>> files;
    Rng rng(0x5EEDC4EC);
    // Every other generated file, which keeps the four runs short.
    for (std::size_t i = 0; i < generated.size(); i += 2) {
        const Generated& g = generated[i];
        files.emplace_back(g.name, g.file);
        bytes changed = g.file;
        // Half of the changes fall in the last quarter, where the index and
        // the packaged files' ends lie.
        const std::size_t from = rng.one_in(2) ? 0 : changed.size() * 3 / 4;
        changed[from + rng.below(changed.size() - from)] ^= static_cast<std::uint8_t>(1 + rng.below(255));
        files.emplace_back("changed-" + g.name, std::move(changed));
        bytes cut = g.file;
        cut.resize(HEADER_SIZE + rng.below(cut.size() - HEADER_SIZE));
        files.emplace_back("cut-" + g.name, std::move(cut));
    }

    // The lines each run prints, by file: what was printed before its name, then its name.
    const auto run = [&](const std::vector<std::string>& options) {
        const tool::TempDir dir;
        std::filesystem::create_directory(dir.path() / "f");
        for (const auto& [name, content] : files) tool::write_bytes(dir.path() / "f" / name, content);
        std::vector<std::string> args = options;
        args.push_back("f");
        return tool::run(dir.path(), args).out;
    };
    const auto has_line = [](const std::string& out, const std::string& line) {
        return out.starts_with(line + "\n") || out.find("\n" + line + "\n") != std::string::npos;
    };
    const std::string checked = run({"--check"});
    const std::vector<std::string> rewritten = {run({}), run({"-d"}), run({"-f"})};

    std::size_t ok = 0;
    std::size_t broken = 0;
    for (const auto& [name, content] : files) {
        const std::string path = "f/" + name;
        const bool every_mode_rewrites = std::all_of(rewritten.begin(), rewritten.end(),
                                                     [&](const std::string& out) { return has_line(out, path); });
        if (has_line(checked, path + ": OK")) {
            ++ok;
            EXPECT_TRUE(every_mode_rewrites) << path << " is called OK, but a mode does not rewrite it";
            continue;
        }
        // The words after "NAME: VERDICT: " on the file's line, if it has that verdict.
        const auto said = [&](const std::string& verdict) -> std::optional<std::string> {
            const std::string prefix = path + ": " + verdict + ": ";
            const std::size_t at = checked.find("\n" + prefix);
            if (at == std::string::npos && !checked.starts_with(prefix)) return std::nullopt;
            const std::size_t reason_at = (at == std::string::npos ? 0 : at + 1) + prefix.size();
            return checked.substr(reason_at, checked.find('\n', reason_at) - reason_at);
        };
        if (const std::optional<std::string> why = said("REPAIRABLE")) {
            ++broken;
            // The remedy named works: -f rewrites the file (a "DBPP" header
            // rebuilt in place says so), and so does every mode.
            if (why->ends_with("(-f rebuilds it)")) {
                EXPECT_TRUE(has_line(rewritten[2], path + " - fix only")) << path << ": " << *why;
            } else {
                EXPECT_TRUE(every_mode_rewrites) << path << " is called REPAIRABLE (" << *why << ")";
            }
            continue;
        }
        const std::optional<std::string> reason = said("BROKEN");
        if (!reason) continue;
        ++broken;
        if (every_mode_rewrites) {
            EXPECT_TRUE(reason->starts_with("block "))
                << path << " is called BROKEN (" << *reason << "), but every mode rewrites it";
        }
    }
    // Both verdicts are met, so the comparison tests something.
    EXPECT_GT(ok, files.size() / 4);
    EXPECT_GT(broken, files.size() / 4);
}

}  // namespace
