// DBPF: loads a package from any stream position, links duplicates, runs a pass, lays out and writes it.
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
// The duplicate search. Entry i is linked to the nearest earlier entry that is
// the last of its chain, is read the same way (the same disk_size, all 32
// bits, the same mem_size and the same compressed marker) and has either the
// same offset or equal stored bytes. Equal bytes alone are not enough: a plain
// resource whose bytes happen to equal another's compressed stream means
// something else, and taking that one's record would change its content.
// While loading, no bytes have changed yet, so the same offset and disk_size
// imply equal bytes: "matches" means "read the same way and equal bytes", an
// equivalence. Each equivalence class therefore forms exactly one chain, in
// index order, whose last member is the class's latest entry and its only
// member still open to links, and the nearest qualifying match is that last
// member. So each class is looked up directly: by its record's location
// (offset, sizes and marker), which needs no bytes at all and serves a
// resource listed many times, else by a hash of the bytes, confirmed by the
// sizes, the marker and a byte comparison. Equal resources share a cheap
// sample key (sizes, marker and 64 bytes spread over them), and a resource's
// bytes are hashed whole only once a second class with its sample key appears
// (the first class of each key waits unhashed until then), so most unequal
// resources are never hashed whole. The outcome equals the nearest-first scan
// over all earlier entries, in time linear in the package's size. The tables
// hash under a random key (common/keyed_hash.h), so that no file can make its places
// or its resources collide and the lookups quadratic.
#include "dbpf/package.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <unordered_map>

#include "common/bytes.h"
#include "common/keyed_hash.h"
#include "common/parallel_for.h"
#include "dbpf/fatal.h"

namespace dbpf {

using common::keyed_hash;
using common::parallel_for;
using common::read_at;
using common::read_le32_at;
using common::reserve_more;
using common::store_le16;
using common::store_le32;

namespace {

constexpr std::uint64_t MIN_MISSING_ALLOWANCE = 64ull << 20;
constexpr std::uint64_t MAX_PACKAGE_SIZE = 0xFFFFFFFFu;
constexpr std::uint32_t NO_CHAIN = 0xFFFFFFFFu;
constexpr const char* TOO_LARGE = "FATAL: Package would exceed 4 GiB, beyond the reach of its 32-bit offsets\n";

// Why a header's index fields cannot be used, or an empty string.
std::string index_problem(std::span<const std::uint8_t> stream, std::int64_t start, const dbpf_header& header) {
    const std::uint64_t count = header.entry_count();
    const std::uint64_t index_pos = static_cast<std::uint64_t>(start) + header.index_offset();
    if (index_pos + header.index_size() > stream.size()) {
        return "FATAL: DBPF index lies outside the file: Probably corrupt file\n";
    }
    if (count == 0) return {};
    const std::uint32_t flags =
        header.index_size() >= 4 ? read_le32_at(stream, static_cast<std::int64_t>(index_pos)) : 0;
    if (header.index_size() < 4 || DBPF_INDEX::stored_size(flags, header.entry_count()) > header.index_size()) {
        char text[128];
        std::snprintf(text, sizeof text, "FATAL: DBPF index too short for its %u entries: Probably corrupt file\n",
                      header.entry_count());
        return text;
    }
    return {};
}

// Where a record says its bytes lie and how they are read: records that agree
// on all of it describe one resource.
struct Location {
    std::uint32_t offset;
    std::uint32_t disk_size;
    std::uint32_t mem_size;
    std::uint16_t compressed;
    bool operator==(const Location&) const = default;

    explicit Location(const index_entry& record)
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

bool read_alike(const index_entry& a, const index_entry& b) {
    return a.disk_size == b.disk_size && a.mem_size == b.mem_size && a.compressed == b.compressed;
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
// (only_marked), works on entry.
bool worked_on(const DBPF_ENTRY& entry, bool only_marked) { return !only_marked || entry.idx.compressed != 0; }

// A keyed hash of how a resource is read (its sizes and marker) and of 64 of
// its bytes spread evenly over it (all of them for a shorter one). Equal
// resources share it; unequal ones of the same size seldom do, and a file
// that makes them share it only makes the loader hash their bytes whole, as
// it would anyway.
std::uint64_t sample_key(const DBPF_ENTRY& entry) {
    constexpr std::size_t WORDS = 8;
    constexpr std::size_t WIDTH = 8;
    std::array<std::uint8_t, READING_SIZE + WORDS * WIDTH> sample{};
    store_reading(sample.data(), entry.idx.disk_size, entry.idx.mem_size, entry.idx.compressed);
    const std::size_t size = entry.stored_size();
    const std::uint8_t* bytes = entry.getdata();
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
            throw Fatal("FATAL: DBPF resources reach far past the end of the file: Probably corrupt file\n");
        }
        if (held_ > stream_size_ + allowance_) {
            throw Fatal("FATAL: DBPF resources overlap far beyond the file's size: Probably corrupt file\n");
        }
    }

   private:
    std::uint64_t stream_size_;
    std::uint64_t allowance_;
    std::uint64_t missing_ = 0;
    std::uint64_t held_ = 0;
};

}  // namespace

DBPF::DBPF(std::span<const std::uint8_t> stream, std::int64_t start, std::int64_t size, bool force_repair,
           std::shared_ptr<const void> source) {
    if (size == 0) size = std::max<std::int64_t>(static_cast<std::int64_t>(stream.size()) - start, 0);
    read_at(stream, start, package_header.raw);
    if (package_header.magic_is("DBPP") && !fix_header(stream, package_header, start, start + size, false)) {
        throw Fatal("FAIL: Couldn't fix bad DBPF header!\n");
    }
    if (!package_header.magic_is("DBPF")) throw Fatal("FATAL: Specified file is not recognizeable DBPF!\n");

    if (const std::string problem = index_problem(stream, start, package_header); !problem.empty()) {
        dbpf_header repaired = package_header;
        if (!force_repair || !fix_header(stream, repaired, start, start + size, true) ||
            !index_problem(stream, start, repaired).empty()) {
            throw Fatal(problem);
        }
        package_header = repaired;
    }

    const auto index_pos = static_cast<std::size_t>(start + package_header.index_offset());
    const DBPF_INDEX index(stream.subspan(index_pos, package_header.index_size()), package_header.entry_count());

    load_entries(stream, start, index, source);
}

void DBPF::load_entries(std::span<const std::uint8_t> stream, std::int64_t start, const DBPF_INDEX& index,
                        const std::shared_ptr<const void>& source) {
    struct Chain {
        DBPF_ENTRY* last;
        std::uint32_t next_same_hash;
    };
    std::vector<Chain> chains;
    std::unordered_map<Location, std::uint32_t, LocationHash> by_location;  // -> chain
    // Sample key -> the one chain with that key not yet in by_content, if any.
    std::unordered_map<std::uint64_t, std::uint32_t> by_sample;
    // Keyed hash of the bytes -> first chain with it; the keys are keyed
    // hashes already, and need no hashing again.
    std::unordered_map<std::uint64_t, std::uint32_t> by_content;
    ReadBudget budget(stream.size());
    chains.reserve(index.entries.size());
    by_location.reserve(index.entries.size());
    by_sample.reserve(index.entries.size());
    entry_list.reserve(index.entries.size());

    const auto add_to_content = [&](std::uint32_t chain, std::uint64_t hash) {
        const auto first = by_content.try_emplace(hash, NO_CHAIN).first;
        chains[chain].next_same_hash = first->second;
        first->second = chain;
    };
    const auto hash_of = [](const DBPF_ENTRY& e) {
        return keyed_hash(std::span<const std::uint8_t>(e.getdata(), e.stored_size()));
    };

    for (const index_entry& record : index.entries) {
        const Location location(record);
        std::uint32_t chain = NO_CHAIN;
        std::unique_ptr<DBPF_ENTRY> entry;
        if (auto it = by_location.find(location); it != by_location.end()) {
            chain = it->second;
            entry = std::make_unique<DBPF_ENTRY>(record);
        } else {
            budget.take(static_cast<std::uint64_t>(start) + record.offset, record.disk_size & 0x7FFFFFFFu);
            entry = std::make_unique<DBPF_ENTRY>(stream, start + record.offset, record, source);
            // Equal resources have equal sample keys, so the bytes are hashed
            // whole only once a second chain with the same sample key shows up.
            const auto [same_sample, first_of_sample] = by_sample.try_emplace(sample_key(*entry), NO_CHAIN);
            std::uint64_t hash = 0;
            if (!first_of_sample) {
                if (const std::uint32_t unhashed = same_sample->second; unhashed != NO_CHAIN) {
                    add_to_content(unhashed, hash_of(*chains[unhashed].last));
                    same_sample->second = NO_CHAIN;
                }
                hash = hash_of(*entry);
                const std::size_t size = entry->stored_size();
                if (const auto first = by_content.find(hash); first != by_content.end()) {
                    for (std::uint32_t c = first->second; c != NO_CHAIN; c = chains[c].next_same_hash) {
                        if (read_alike(chains[c].last->idx, record) &&
                            (size == 0 || std::memcmp(chains[c].last->getdata(), entry->getdata(), size) == 0)) {
                            chain = c;
                            break;
                        }
                    }
                }
            }
            if (chain == NO_CHAIN) {
                chain = static_cast<std::uint32_t>(chains.size());
                chains.push_back({entry.get(), NO_CHAIN});
                if (first_of_sample) {
                    same_sample->second = chain;
                } else {
                    add_to_content(chain, hash);
                }
            }
            by_location.emplace(location, chain);
        }
        entry->owner = this;
        if (chains[chain].last != entry.get()) {
            entry->link_to(*chains[chain].last);
            chains[chain].last = entry.get();
        }
        entry_list.push_back(std::move(entry));
    }
}

std::uint64_t DBPF::decoded_package_size(bool only_marked) const {
    std::vector<const DBPF_ENTRY*> decoded;
    std::uint64_t total = HEADER_SIZE;
    for (const auto& entry : entry_list) {
        if (entry->duplicate_of != nullptr) continue;
        if (worked_on(*entry, only_marked) && entry->is_compressed()) {
            decoded.push_back(entry.get());
            total += entry->idx.mem_size;
        } else {
            total += entry->stored_size();
        }
    }
    if (std::exception_ptr failure = parallel_for(decoded.size(), [&](std::size_t i) { decoded[i]->check_stream(); })) {
        std::rethrow_exception(failure);
    }
    total += compact_index_size();
    if (total > MAX_PACKAGE_SIZE) throw Fatal(TOO_LARGE);
    return total;
}

// Runs op on the heads (all, or only_marked: those marked compressed), on all
// cores, then brings every entry's record in line in index order. Heads own
// distinct bytes, so they can change at once; the records come out as a plain
// loop would leave them, and a failure is the one the first failing head in
// index order reports.
//
// Before op decodes anything, every stream it will decode is measured by
// walking its codes, and the package as it would be with those streams
// decoded must fit the 32-bit offsets: a few kilobytes of streams that each
// expand 257-fold are refused up front, instead of after gigabytes of work.
template <class Op>
void DBPF::pass(bool only_marked, StreamCheck stream_check, const Op& op) {
    if (stream_check == StreamCheck::needed) (void)decoded_package_size(only_marked);
    std::vector<DBPF_ENTRY*> heads;
    for (auto& entry : entry_list) {
        if (entry->duplicate_of == nullptr && worked_on(*entry, only_marked)) heads.push_back(entry.get());
    }
    if (std::exception_ptr failure = parallel_for(heads.size(), [&](std::size_t i) { op(*heads[i]); })) {
        std::rethrow_exception(failure);
    }
    for (auto& entry : entry_list) entry->update_idx();
}

std::uint64_t DBPF::compact_index_size() const {
    DBPF_INDEX index(static_cast<std::uint32_t>(entry_list.size()));
    for (std::size_t i = 0; i < entry_list.size(); ++i) index.entries[i] = entry_list[i]->idx;
    index.refactor();
    return index.size();
}

void DBPF::compress(StreamCheck stream_check) {
    pass(false, stream_check, [](DBPF_ENTRY& head) { head.compress(StreamCheck::done); });
}

void DBPF::decompress(StreamCheck stream_check) {
    pass(false, stream_check, [](DBPF_ENTRY& head) { head.decompress(StreamCheck::done); });
}

void DBPF::recompress(StreamCheck stream_check) {
    pass(true, stream_check, [](DBPF_ENTRY& head) { head.compress(StreamCheck::done); });
}

DBPF_INDEX DBPF::layout() {
    const auto count = static_cast<std::uint32_t>(entry_list.size());
    DBPF_INDEX index(count);
    std::uint64_t total = HEADER_SIZE;
    for (std::uint32_t i = 0; i < count; ++i) {
        DBPF_ENTRY& entry = *entry_list[i];
        entry.idx.offset = static_cast<std::uint32_t>(total);
        if (entry.duplicate_of != nullptr) {
            entry.update_idx();
        } else {
            total += entry.stored_size();
        }
        index.entries[i] = entry.idx;
    }
    index.refactor();
    if (total + index.size() > MAX_PACKAGE_SIZE) {
        throw Fatal(TOO_LARGE);
    }
    package_header.set(dbpf_header::ENTRY_COUNT, count);
    package_header.set(dbpf_header::INDEX_OFFSET, static_cast<std::uint32_t>(total));
    package_header.set(dbpf_header::INDEX_SIZE, static_cast<std::uint32_t>(index.size()));
    return index;
}

std::uint32_t DBPF::filesize() {
    const DBPF_INDEX index = layout();
    return package_header.index_offset() + static_cast<std::uint32_t>(index.size());
}

void DBPF::write(std::vector<std::uint8_t>& out) {
    const DBPF_INDEX index = layout();
    reserve_more(out, package_header.index_offset() + static_cast<std::size_t>(index.size()));
    VectorSink sink(out);
    write_laid_out(sink, index);
}

void DBPF::write(ByteSink& out) { write_laid_out(out, layout()); }

void DBPF::write_laid_out(ByteSink& out, const DBPF_INDEX& index) const {
    out.put(package_header.raw);
    for (const auto& entry : entry_list) {
        if (entry->duplicate_of == nullptr) entry->write(out);
    }
    std::vector<std::uint8_t> index_bytes;
    index.writeall(index_bytes);
    out.put(index_bytes);
}

}  // namespace dbpf
