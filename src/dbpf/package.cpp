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
// mem_size and the same compressed marker) and have either the same offset or
// equal stored bytes. Equal bytes alone are not enough: a plain resource whose
// bytes happen to equal another's compressed stream means something else, and
// taking that one's record would change its content. While loading, no bytes
// have changed yet, so the same offset and disk_size imply equal bytes:
// "names the same resource" means "read the same way and equal bytes", an
// equivalence. The package keeps one StoredData per class, made from the
// class's first listing, and every listing of the class names it: the record
// of a listing is its own key with the place, sizes and markers of the first
// listing (tail_flag included), which a pass then changes for all of them at
// once. This is what linking each listing to the nearest earlier one that
// matches and is not yet linked to, and taking the first one's record, comes
// to: such chains are exactly the classes in index order.
//
// The search. Each listing's class is looked up directly: by its record's
// location (offset, sizes and marker), which needs no bytes at all and serves
// a resource listed many times, else by a hash of the bytes, confirmed by the
// sizes, the marker and a byte comparison. Equal resources share a cheap
// sample key (sizes, marker and 64 bytes spread over them), and a resource's
// bytes are hashed whole only once a second class with its sample key appears
// (the first class of each key waits unhashed until then), so most unequal
// resources are never hashed whole. The outcome equals the nearest-first scan
// over all earlier listings, in time linear in the package's size. The tables
// hash under a random key (common/keyed_hash.h), so that no file can make its places
// or its resources collide and the lookups quadratic.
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

bool read_alike(const Storage& a, const Storage& b) {
    return a.disk_size == b.disk_size && a.mem_size == b.mem_size && a.compressed == b.compressed;
}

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
    // Stored data with the same keyed hash of their bytes, as a list through this.
    std::vector<std::uint32_t> next_same_hash;
    std::unordered_map<Location, std::uint32_t, LocationHash> by_location;  // -> data
    // Sample key -> the one data with that key not yet in by_content, if any.
    std::unordered_map<std::uint64_t, std::uint32_t> by_sample;
    // Keyed hash of the bytes -> first data with it; the keys are keyed
    // hashes already, and need no hashing again.
    std::unordered_map<std::uint64_t, std::uint32_t> by_content;
    ReadBudget budget(stream.size());
    // stored_ grows as resources turn up: a listing of one already held takes no room there.
    next_same_hash.reserve(index.entries.size());
    by_location.reserve(index.entries.size());
    by_sample.reserve(index.entries.size());
    entries_.reserve(index.entries.size());

    const auto add_to_content = [&](std::uint32_t data, std::uint64_t hash) {
        const auto first = by_content.try_emplace(hash, NO_DATA).first;
        next_same_hash[data] = first->second;
        first->second = data;
    };
    const auto hash_of = [](const StoredData& d) { return keyed_hash(d.bytes()); };

    for (const IndexRecord& record : index.entries) {
        const Location location(record);
        std::uint32_t data = NO_DATA;
        if (auto it = by_location.find(location); it != by_location.end()) {
            data = it->second;
        } else {
            budget.take(static_cast<std::uint64_t>(start) + record.offset, record.stored_size());
            StoredData read(stream, start + record.offset, record.storage(), borrowing);
            // Equal resources have equal sample keys, so the bytes are hashed
            // whole only once a second data with the same sample key shows up.
            const auto [same_sample, first_of_sample] = by_sample.try_emplace(sample_key(read), NO_DATA);
            std::uint64_t hash = 0;
            if (!first_of_sample) {
                if (const std::uint32_t unhashed = same_sample->second; unhashed != NO_DATA) {
                    add_to_content(unhashed, hash_of(stored_[unhashed]));
                    same_sample->second = NO_DATA;
                }
                hash = hash_of(read);
                const std::size_t size = read.stored_size();
                if (const auto first = by_content.find(hash); first != by_content.end()) {
                    for (std::uint32_t d = first->second; d != NO_DATA; d = next_same_hash[d]) {
                        if (read_alike(stored_[d].storage(), read.storage()) &&
                            (size == 0 || std::memcmp(stored_[d].bytes().data(), read.bytes().data(), size) == 0)) {
                            data = d;
                            break;
                        }
                    }
                }
            }
            if (data == NO_DATA) {
                data = static_cast<std::uint32_t>(stored_.size());
                stored_.push_back(std::move(read));
                next_same_hash.push_back(NO_DATA);
                if (first_of_sample) {
                    same_sample->second = data;
                } else {
                    add_to_content(data, hash);
                }
            }
            by_location.emplace(location, data);
        }
        entries_.push_back({record.key(), data});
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
    std::exception_ptr failure =
        context.for_each(worked.size(), [&](std::size_t i, std::size_t slot) { op(*worked[i], slot); });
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
