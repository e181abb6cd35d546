// A whole package in memory: load from any stream position, passes, layout and write.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "dbpf/byte_sink.h"
#include "dbpf/entry.h"
#include "dbpf/header.h"
#include "dbpf/index.h"

namespace dbpf {

class DBPF {
   public:
    // Loads the package that starts at stream position start and is size bytes
    // long (0: up to the stream's end). size serves only the repair of a "DBPP"
    // header. With force_repair, a "DBPF" header whose fields do not describe a
    // usable index is rebuilt from the index instead of being refused. When
    // source owns the stream's memory, resources borrow their bytes from it
    // (and keep it alive) instead of copying them. Throws Fatal on a package
    // it cannot use.
    DBPF(std::span<const std::uint8_t> stream, std::int64_t start, std::int64_t size, bool force_repair = false,
         std::shared_ptr<const void> source = nullptr);
    DBPF(const DBPF&) = delete;
    DBPF& operator=(const DBPF&) = delete;

    // The passes: compress() and decompress() work on every resource,
    // recompress() only on those marked compressed. Each throws Fatal, before
    // it changes anything, when a stream it would decode does not decode or
    // the package would exceed 4 GiB with those streams decoded (with
    // StreamCheck::done, the caller has had decoded_package_size() find that
    // already, and the streams are not measured again).
    void compress(StreamCheck stream_check = StreamCheck::needed);
    void decompress(StreamCheck stream_check = StreamCheck::needed);
    void recompress(StreamCheck stream_check = StreamCheck::needed);

    // The size the package would be written with, every stream decoded that
    // a pass decodes (with only_marked: recompress()). Walks those streams
    // without writing and throws Fatal, as the pass would, on the first in
    // index order that does not decode, and beyond 4 GiB.
    std::uint64_t decoded_package_size(bool only_marked) const;

    // Appends the whole package to out; positions inside it count from its first byte.
    void write(std::vector<std::uint8_t>& out);
    // The same bytes, handed to out piece by piece.
    void write(ByteSink& out);
    // The number of bytes write() appends.
    std::uint32_t filesize();

    dbpf_header package_header;
    std::vector<std::unique_ptr<DBPF_ENTRY>> entry_list;

   private:
    // Runs op on every head (only_marked: those marked compressed), then
    // updates every record.
    template <class Op>
    void pass(bool only_marked, StreamCheck stream_check, const Op& op);
    // Gives every record its offset in the layout write() produces, sets the
    // header's index fields and returns the refactored index. Throws Fatal
    // when the package would not fit the 32-bit offsets.
    DBPF_INDEX layout();
    void write_laid_out(ByteSink& out, const DBPF_INDEX& index) const;
    // The size of the most compact index for the records held.
    std::uint64_t compact_index_size() const;
    void load_entries(std::span<const std::uint8_t> stream, std::int64_t start, const DBPF_INDEX& index,
                      const std::shared_ptr<const void>& source);
};

}  // namespace dbpf
