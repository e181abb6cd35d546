// A whole package in memory: load from any stream position, passes, layout and write.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "common/byte_sink.h"
#include "dbpf/header.h"
#include "dbpf/index.h"
#include "dbpf/pass_context.h"
#include "dbpf/stored_data.h"

namespace dbpf {

// One listing of a package's index: the key and which of the package's
// stored data it names. A resource listed twice is two entries naming one
// stored data; each entry's record is its key with that data's storage.
struct Listing {
    ResourceKey key;
    std::uint32_t data = 0;
};

class Package {
   public:
    // Loads the package that starts at stream position start and is size bytes
    // long (0: up to the stream's end). size serves only the repair of a "DBPP"
    // header. With force_repair, a "DBPF" header whose fields do not describe a
    // usable index is rebuilt from the index instead of being refused. When
    // source owns the stream's memory, resources borrow their bytes from it
    // (and the package keeps it alive while any does) instead of copying them.
    // Throws Fatal on a package it cannot use.
    Package(std::span<const std::uint8_t> stream, std::int64_t start, std::int64_t size, bool force_repair = false,
            std::shared_ptr<const void> source = nullptr);
    Package(const Package&) = delete;
    Package& operator=(const Package&) = delete;

    // Where a write puts everything: the header, then every stored data back
    // to back in the order of stored_data(), then the index.
    struct Layout {
        // The package's header with this layout's entry count, index offset and index size.
        PackageHeader header;
        // One record per entry, in index order, its offset that of its data in
        // this layout, in the most compact of the index layouts.
        Index index;

        // The number of bytes the package is written with.
        std::uint64_t size() const { return header.index_offset() + index.size(); }
    };
    // The layout write() writes the package in, as it stands. Throws Fatal
    // when the package would not fit the 32-bit offsets.
    Layout lay_out() const;
    // The same, as if each stored data had the given stored size (one size
    // per stored_data(), as a pass might leave them); the records keep the
    // sizes the data has now.
    Layout lay_out(std::span<const std::uint64_t> data_sizes) const;

    // The passes, run on context's threads: compress() and decompress() work
    // on every resource, recompress() only on those marked compressed. Each
    // throws Fatal, before it changes anything, when a stream it would decode
    // does not decode or the package would exceed 4 GiB with those streams
    // decoded (with StreamCheck::done, the caller has had
    // decoded_package_size() find that already, and the streams are not
    // measured again).
    void compress(PassContext& context, StreamCheck stream_check = StreamCheck::needed);
    void decompress(PassContext& context, StreamCheck stream_check = StreamCheck::needed);
    void recompress(PassContext& context, StreamCheck stream_check = StreamCheck::needed);

    // The size the package would be written with, every stream decoded that
    // a pass decodes (with only_marked: recompress()). Walks those streams
    // without writing, on context's threads, and throws Fatal, as the pass
    // would, on the first in index order that does not decode, and beyond
    // 4 GiB.
    std::uint64_t decoded_package_size(bool only_marked, PassContext& context) const;

    // Each lays the package out once and writes it in that layout; positions
    // inside it count from its first byte.
    void write(std::vector<std::uint8_t>& out);
    // The same bytes, handed to out piece by piece.
    void write(common::ByteSink& out) const;
    // Writes the package in layout, which lay_out() made for it as it stands.
    void write(common::ByteSink& out, const Layout& layout) const;
    // The number of bytes write() appends.
    std::uint32_t written_size() const;

    // The listings of the index, in index order.
    std::span<const Listing> entries() const { return entries_; }
    // The distinct stored data, in the order of their first listings.
    std::span<const StoredData> stored_data() const { return stored_; }
    const StoredData& data_of(const Listing& entry) const { return stored_[entry.data]; }
    // Entry i's index record as it stands: its key with its data's storage.
    IndexRecord record(std::size_t i) const { return {entries_[i].key, data_of(entries_[i]).storage()}; }

    // The header as loaded (or rebuilt by the repair); a layout carries a
    // copy with its own index fields.
    PackageHeader package_header;

   private:
    // Runs op on every stored data (only_marked: those marked compressed).
    template <class Op>
    void pass(PassContext& context, bool only_marked, StreamCheck stream_check, const Op& op);
    void load_entries(std::span<const std::uint8_t> stream, std::int64_t start, const Index& index,
                      Borrowing borrowing);
    // Lets go of source_ once no stored data borrows from it.
    void keep_source_while_borrowed();

    std::vector<Listing> entries_;
    std::vector<StoredData> stored_;
    // The buffer stored data borrow their bytes from; let go of once none does.
    std::shared_ptr<const void> source_;
};

}  // namespace dbpf
