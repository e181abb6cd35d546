// Package: loads a package from any stream position, keeps each resource once, runs a pass, lays out and writes it.
//
// Loading trusts no header field. Before anything is allocated from them, the
// index must lie inside the stream and be long enough for entry_count records
// in its layout; with force_repair a "DBPF" header that fails this is first
// rebuilt from the index at the package's end. The resources together may
// reach at most max(64 MiB, stream length) bytes past the stream's end (those
// bytes read as zeros), and may not overlap so much that the loader would
// hold more than the stream's length plus that allowance; a resource listed
// again at the same place is held once and counted once. Otherwise the
// package is refused as corrupt, checked before each resource is read.
//
// One resource, held once. Two listings of the index name one resource when
// they are read the same way (the same disk_size, all 32 bits, the same
// mem_size and the same compressed marker) and hold equal stored bytes; two
// listings at the same offset that are read the same way hold equal bytes
// while nothing has changed yet. Equal bytes read another way are another
// resource: a plain resource whose bytes equal another's compressed stream
// means something else. The package keeps one StoredData per resource, made
// from its first listing (place, sizes and markers, tail_flag included), and
// every listing names it with its own key, so a pass changes all of them at
// once.
//
// The search. A listing is looked up by its location (offset, sizes and
// marker), which needs no bytes and serves a resource listed many times; a
// location not seen before is read and looked up by how it is read and a
// hash of all its bytes, a hit confirmed by comparing the bytes. Hashing
// every resource whole would cost a tenth of a load, so the whole hash waits
// for a second resource with the same sample key (how it is read and 64
// bytes spread over it), which equal resources share: most unequal
// resources are never hashed whole. The tables hash under a random key
// (common/keyed_hash.h), so that no file can make its places or its
// resources collide and the lookups quadratic.
//
// Layout. The stored data are kept in the order of their first listings, and
// a write puts them back to back in that order after the header, each once,
// then the index in the most compact of its layouts (which depends on the keys
// alone); every listing's record takes its data's new offset. lay_out() works
// this out once, and the writer and the size computations use what it gives.
#include "dbpf/package.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>
#include <exception>
#include <optional>
#include <unordered_map>

#include "common/bytes.h"
#include "common/keyed_hash.h"
#include "dbpf/errors.h"
#include "dbpf/header_repair.h"

namespace dbpf {

using common::keyed_hash;
using common::read_at;
using common::read_le32_at;
using common::reserve_more;
using common::store_le16;
using common::store_le32;
using common::store_le64;

namespace {

constexpr std::uint64_t MIN_MISSING_ALLOWANCE = 64ull << 20;
constexpr std::uint64_t MAX_PACKAGE_SIZE = 0xFFFFFFFFu;
constexpr std::uint32_t NO_DATA = 0xFFFFFFFFu;

// Why a header's index fields cannot be used, or an empty string.
std::optional<Fatal> index_problem(std::span<const std::uint8_t> stream, std::int64_t start,
                                   const PackageHeader& header) {
    const std::uint64_t count = header.entry_count();
    const std::uint64_t index_pos = static_cast<std::uint64_t>(start) + header.index_offset();
    if (index_pos + header.index_size() > stream.size()) {
        return Fatal(FatalKind::index_outside_file);
    }
    if (count == 0) return std::nullopt;
    const std::uint32_t flags =
        header.index_size() >= 4 ? read_le32_at(stream, static_cast<std::int64_t>(index_pos)) : 0;
    if (header.index_size() < 4 || Index::stored_size(flags, header.entry_count()) > header.index_size()) {
        return Fatal(FatalKind::index_too_short, header.entry_count());
    }
    return std::nullopt;
}

// Where a record says its bytes lie and how they are read: records that agree
// on all of it describe one resource.
struct Location {
    std::uint32_t offset;
    std::uint32_t disk_size;
    std::uint32_t mem_size;
    std::uint16_t compressed;
    bool operator==(const Location&) const = default;

    explicit Location(const IndexRecord& record)
        : offset(record.offset),
          disk_size(record.disk_size),
          mem_size(record.mem_size),
          compressed(record.compressed) {}
};

// The fields of a Location that say how a resource's bytes are read, as bytes.
constexpr std::size_t READING_SIZE = 10;
void store_reading(std::uint8_t* out, std::uint32_t disk_size, std::uint32_t mem_size, std::uint16_t compressed) {
    store_le32(out, disk_size);
    store_le32(out + 4, mem_size);
    store_le16(out + 8, compressed);
}

struct LocationHash {
    std::size_t operator()(const Location& location) const {
        std::array<std::uint8_t, 4 + READING_SIZE> b{};
        store_le32(b.data(), location.offset);
        store_reading(b.data() + 4, location.disk_size, location.mem_size, location.compressed);
        return static_cast<std::size_t>(keyed_hash(b));
    }
};

// Whether a pass over all resources, or over those marked compressed
// (only_marked), works on data.
bool worked_on(const StoredData& data, bool only_marked) { return !only_marked || data.storage().compressed != 0; }

// How a resource is read and a keyed hash of all its bytes: equal resources
// share it, and a resource's first listing is found by it.
struct ContentKey {
    std::uint32_t disk_size;
    std::uint32_t mem_size;
    std::uint16_t compressed;
    std::uint64_t bytes_hash;
    bool operator==(const ContentKey&) const = default;

    explicit ContentKey(const StoredData& data)
        : disk_size(data.storage().disk_size),
          mem_size(data.storage().mem_size),
          compressed(data.storage().compressed),
          bytes_hash(keyed_hash(data.bytes())) {}
};

struct ContentKeyHash {
    std::size_t operator()(const ContentKey& key) const {
        std::array<std::uint8_t, READING_SIZE + 8> b{};
        store_reading(b.data(), key.disk_size, key.mem_size, key.compressed);
        store_le64(b.data() + READING_SIZE, key.bytes_hash);
        return static_cast<std::size_t>(keyed_hash(b));
    }
};

// A keyed hash of how a resource is read (its sizes and marker) and of 64 of
// its bytes spread evenly over it (all of them for a shorter one). Equal
// resources share it; unequal ones of the same size seldom do, and a file
// that makes them share it only makes the loader hash their bytes whole, as
// it would anyway.
std::uint64_t sample_key(const StoredData& data) {
    constexpr std::size_t WORDS = 8;
    constexpr std::size_t WIDTH = 8;
    std::array<std::uint8_t, READING_SIZE + WORDS * WIDTH> sample{};
    const Storage& storage = data.storage();
    store_reading(sample.data(), storage.disk_size, storage.mem_size, storage.compressed);
    const std::size_t size = data.stored_size();
    const std::uint8_t* bytes = data.bytes().data();
    if (size <= WORDS * WIDTH) {
        if (size != 0) std::memcpy(sample.data() + READING_SIZE, bytes, size);
        return keyed_hash(std::span<const std::uint8_t>(sample.data(), READING_SIZE + size));
    }
    for (std::size_t i = 0; i < WORDS; ++i) {
        std::memcpy(sample.data() + READING_SIZE + i * WIDTH, bytes + i * (size - WIDTH) / (WORDS - 1), WIDTH);
    }
    return keyed_hash(sample);
}

// Bounds what a package's records can make the loader hold: the bytes that
// lie past the stream's end (read as zeros) and the bytes of all resources
// read, a resource listed again at the same place counted once. A well-formed
// package holds at most its own length and reaches nothing past the end.
class ReadBudget {
   public:
    explicit ReadBudget(std::uint64_t stream_size)
        : stream_size_(stream_size), allowance_(std::max(MIN_MISSING_ALLOWANCE, stream_size)) {}

    // Accounts for reading size bytes at pos; throws Fatal beyond the budget.
    void take(std::uint64_t pos, std::uint64_t size) {
        const std::uint64_t end = pos + size;
        missing_ += end - std::clamp(stream_size_, pos, end);
        held_ += size;
        if (missing_ > allowance_) {
            throw Fatal(FatalKind::resources_past_end);
        }
        if (held_ > stream_size_ + allowance_) {
            throw Fatal(FatalKind::resources_overlap);
        }
    }

   private:
    std::uint64_t stream_size_;
    std::uint64_t allowance_;
    std::uint64_t missing_ = 0;
    std::uint64_t held_ = 0;
};

}  // namespace

Package::Package(std::span<const std::uint8_t> stream, std::int64_t start, std::int64_t size, bool force_repair,
                 std::shared_ptr<const void> source)
    : source_(std::move(source)) {
    if (size == 0) size = std::max<std::int64_t>(static_cast<std::int64_t>(stream.size()) - start, 0);
    read_at(stream, start, package_header.raw);
    if (package_header.magic_is("DBPP")) {
        if (const HeaderRepair repair = repair_header(stream, package_header, start, start + size, false); !repair) {
            Fatal fatal(FatalKind::header_not_rebuilt);
            if (repair.finding) fatal.findings.push_back(*repair.finding);
            throw fatal;
        }
    }
    if (!package_header.magic_is("DBPF")) throw Fatal(FatalKind::not_dbpf);

    if (std::optional<Fatal> problem = index_problem(stream, start, package_header)) {
        PackageHeader repaired = package_header;
        HeaderRepair repair;
        if (force_repair) repair = repair_header(stream, repaired, start, start + size, true);
        if (!repair || index_problem(stream, start, repaired)) {
            if (repair.finding) problem->findings.push_back(*repair.finding);
            throw *problem;
        }
        package_header = repaired;
    }

    const auto index_pos = static_cast<std::size_t>(start + package_header.index_offset());
    const Index index(stream.subspan(index_pos, package_header.index_size()), package_header.entry_count());

    load_entries(stream, start, index, source_ ? Borrowing::allowed : Borrowing::no);
    keep_source_while_borrowed();
}

void Package::keep_source_while_borrowed() {
    if (std::none_of(stored_.begin(), stored_.end(), [](const StoredData& d) { return d.borrowed(); })) {
        source_.reset();
    }
}

void Package::load_entries(std::span<const std::uint8_t> stream, std::int64_t start, const Index& index,
                           Borrowing borrowing) {
    std::unordered_map<Location, std::uint32_t, LocationHash> by_location;  // -> data
    // Sample key -> the one data with that key not yet in by_content, if any.
    std::unordered_map<std::uint64_t, std::uint32_t> unhashed;
    // Equal keys with unequal bytes take a collision of the keyed hash; they are told apart all the same.
    std::unordered_multimap<ContentKey, std::uint32_t, ContentKeyHash> by_content;  // -> data
    ReadBudget budget(stream.size());
    // stored_ grows as resources turn up: a listing of one already held takes no room there.
    by_location.reserve(index.entries.size());
    unhashed.reserve(index.entries.size());
    entries_.reserve(index.entries.size());

    for (const IndexRecord& record : index.entries) {
        const auto [at, new_location] = by_location.try_emplace(Location(record), NO_DATA);
        if (new_location) {
            budget.take(static_cast<std::uint64_t>(start) + record.offset, record.stored_size());
            StoredData read(stream, start + record.offset, record.storage(), borrowing);
            // Equal resources have equal sample keys, so the bytes are hashed
            // whole only once a second data with the same sample key shows up.
            const auto [sample, first_of_sample] = unhashed.try_emplace(sample_key(read), NO_DATA);
            std::optional<ContentKey> key;
            if (!first_of_sample) {
                if (sample->second != NO_DATA) {
                    by_content.emplace(ContentKey(stored_[sample->second]), sample->second);
                    sample->second = NO_DATA;
                }
                key.emplace(read);
                const std::size_t size = read.stored_size();
                for (auto [same, end] = by_content.equal_range(*key); same != end; ++same) {
                    if (size == 0 ||
                        std::memcmp(stored_[same->second].bytes().data(), read.bytes().data(), size) == 0) {
                        at->second = same->second;
                        break;
                    }
                }
            }
            if (at->second == NO_DATA) {
                at->second = static_cast<std::uint32_t>(stored_.size());
                stored_.push_back(std::move(read));
                if (first_of_sample) {
                    sample->second = at->second;
                } else {
                    by_content.emplace(*key, at->second);
                }
            }
        }
        entries_.push_back({record.key(), at->second});
    }
}

std::uint64_t Package::decoded_package_size(bool only_marked, PassContext& context) const {
    std::vector<const StoredData*> decoded;
    std::vector<std::uint64_t> sizes(stored_.size());
    for (std::size_t i = 0; i < stored_.size(); ++i) {
        const StoredData& data = stored_[i];
        if (worked_on(data, only_marked) && data.is_compressed()) {
            decoded.push_back(&data);
            sizes[i] = data.storage().mem_size;
        } else {
            sizes[i] = data.stored_size();
        }
    }
    if (std::exception_ptr failure =
            context.for_each(decoded.size(), [&](std::size_t i, std::size_t) { decoded[i]->check_stream(); })) {
        std::rethrow_exception(failure);
    }
    return lay_out(sizes).size();
}

// Runs op on the stored data (all, or only_marked: those marked compressed),
// on context's threads. Each holds distinct bytes, so they can change at once, and
// every listing sees its data's new bytes and storage; a failure is the one
// the first failing data in index order reports.
//
// Before op decodes anything, every stream it will decode is measured by
// walking its codes, and the package as it would be with those streams
// decoded must fit the 32-bit offsets: a few kilobytes of streams that each
// expand 257-fold are refused up front, instead of after gigabytes of work.
template <class Op>
void Package::pass(PassContext& context, bool only_marked, StreamCheck stream_check, const Op& op) {
    if (stream_check == StreamCheck::needed) (void)decoded_package_size(only_marked, context);
    std::vector<StoredData*> worked;
    for (StoredData& data : stored_) {
        if (worked_on(data, only_marked)) worked.push_back(&data);
    }
    std::exception_ptr failure = context.for_each(worked.size(), [&](std::size_t i, std::size_t slot) {
        const std::uint64_t stored_size = worked[i]->stored_size();
        op(*worked[i], slot);
        context.resource_done(stored_size);
    });
    keep_source_while_borrowed();
    if (failure) std::rethrow_exception(failure);
}

void Package::compress(PassContext& context, StreamCheck stream_check) {
    pass(context, false, stream_check,
         [&](StoredData& data, std::size_t slot) { data.compress(context, slot, StreamCheck::done); });
}

void Package::decompress(PassContext& context, StreamCheck stream_check) {
    pass(context, false, stream_check, [](StoredData& data, std::size_t) { data.decompress(StreamCheck::done); });
}

void Package::recompress(PassContext& context, StreamCheck stream_check) {
    pass(context, true, stream_check,
         [&](StoredData& data, std::size_t slot) { data.compress(context, slot, StreamCheck::done); });
}

Package::Layout Package::lay_out() const {
    std::vector<std::uint64_t> sizes(stored_.size());
    for (std::size_t i = 0; i < stored_.size(); ++i) sizes[i] = stored_[i].stored_size();
    return lay_out(sizes);
}

// The stored data are in the order of their first listings, so back to back
// in that order each lies where a walk over the index that writes every
// resource at its first listing puts it.
Package::Layout Package::lay_out(std::span<const std::uint64_t> data_sizes) const {
    assert(data_sizes.size() == stored_.size());
    const auto count = static_cast<std::uint32_t>(entries_.size());
    Layout layout{package_header, Index(count)};
    for (std::uint32_t i = 0; i < count; ++i) layout.index.entries[i] = record(i);
    layout.index.choose_compact_layout();

    std::vector<std::uint32_t> offsets(data_sizes.size());
    std::uint64_t total = HEADER_SIZE;
    for (std::size_t d = 0; d < data_sizes.size(); ++d) {
        offsets[d] = static_cast<std::uint32_t>(total);
        total += data_sizes[d];
    }
    if (total + layout.index.size() > MAX_PACKAGE_SIZE) {
        throw Fatal(FatalKind::package_too_large);
    }
    for (std::uint32_t i = 0; i < count; ++i) layout.index.entries[i].offset = offsets[entries_[i].data];
    layout.header.set(PackageHeader::ENTRY_COUNT, count);
    layout.header.set(PackageHeader::INDEX_OFFSET, static_cast<std::uint32_t>(total));
    layout.header.set(PackageHeader::INDEX_SIZE, static_cast<std::uint32_t>(layout.index.size()));
    return layout;
}

std::uint32_t Package::written_size() const { return static_cast<std::uint32_t>(lay_out().size()); }

void Package::write(std::vector<std::uint8_t>& out) {
    const Layout layout = lay_out();
    reserve_more(out, static_cast<std::size_t>(layout.size()));
    common::VectorSink sink(out);
    write(sink, layout);
}

void Package::write(common::ByteSink& out) const { write(out, lay_out()); }

void Package::write(common::ByteSink& out, const Layout& layout) const {
    out.put(layout.header.raw);
    for (const StoredData& data : stored_) data.write(out);
    std::vector<std::uint8_t> index_bytes;
    layout.index.write(index_bytes);
    out.put(index_bytes);
}

}  // namespace dbpf
