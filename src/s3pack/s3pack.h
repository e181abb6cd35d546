// A Sims3Pack container: manifest head, one item per packaged-file block, packaged files.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/byte_sink.h"
#include "s3pack/errors.h"
#include "s3pack/manifest_entry.h"
#include "s3pack/packaged_file.h"

namespace s3pack {

// Offset, Length and the manifest length are stored as signed 32-bit values.
inline constexpr std::uint64_t MAX_AREA = 0x7FFFFFFFu;

// While loading, a container may hold in memory at most its own length plus
// max(LOAD_SLACK_MIN, its own length): room for zero-filled bytes past the end
// of the file and for packaged files whose ranges overlap. Beyond that it is
// refused with Fatal.
inline constexpr std::uint64_t LOAD_SLACK_MIN = 64u << 20;

// Whether the bytes start like a Sims3Pack: "TS3Pack" after the magic's length.
bool starts_like_sims3pack(std::span<const std::uint8_t> first_bytes);

class Sims3Pack {
   public:
    // Loads the container that starts at stream position start. Throws
    // Fatal on a container (or packaged package) it cannot use. When
    // source owns the stream's memory, packaged files borrow their bytes from
    // it (and keep it alive) instead of copying them.
    explicit Sims3Pack(std::span<const std::uint8_t> stream, std::int64_t start = 0,
                       std::shared_ptr<const void> source = nullptr);
    Sims3Pack(const Sims3Pack&) = delete;
    Sims3Pack& operator=(const Sims3Pack&) = delete;

    // The bytes found where "TS3Pack" belongs, when they are something else;
    // the container is loaded all the same.
    std::optional<JunkMagic> junk_magic;

    // Decompress, or re-encode the compressed resources of, every packaged
    // package, with the package passes run in context. Before any package
    // changes, throw dbpf::Fatal as the package passes would (a stream that
    // does not decode, a package beyond 4 GiB), and Refused when the data
    // area would exceed MAX_AREA with the streams decoded.
    void decompress(dbpf::PassContext& context);
    void recompress(dbpf::PassContext& context);

    // Where the container's parts go when it is written.
    struct Layout {
        std::uint32_t manifest_length = 0;
        std::uint64_t data_area = 0;
        // Each packaged package's layout, in item order (none for a raw
        // file): measured in it, and written in it.
        std::vector<std::optional<dbpf::Package::Layout>> packages;
    };
    // Measures every packaged file as it would be written now (its Length and
    // Crc, keeping none of its bytes) and places it: sets every item's offset,
    // length and crc. Throws Refused, with nothing written, when the data
    // area or the manifest would not fit the 32-bit fields or a block could
    // not describe its file.
    Layout lay_out();
    // Hands the whole container to out as lay_out() placed it: header,
    // manifest, then each packaged file. The packaged files must not have
    // changed since.
    void write(common::ByteSink& out, const Layout& layout);
    // lay_out(), then write(): throws Refused with out untouched.
    void write(common::ByteSink& out);
    void write(std::vector<std::uint8_t>& out);

    // Throws Refused, as lay_out() would, for a container that cannot be
    // written; measures lengths only.
    void check_writable();
    // Throws as decompress() (only_marked false) or recompress() (true) would
    // before changing anything: dbpf::Fatal on a stream that does not decode
    // or a package beyond 4 GiB, Refused when the data area would exceed
    // MAX_AREA with those streams decoded. Decodes nothing; walks the streams
    // on context's threads.
    void check_decoded_area(bool only_marked, dbpf::PassContext& context);
    // The placing step of lay_out(), given each packaged file's size in item
    // order: sets every item's offset and length. Throws Refused as
    // lay_out() does.
    Layout place(std::span<const std::uint64_t> sizes);

    std::vector<std::uint8_t> manifest_head;
    std::vector<std::unique_ptr<ManifestEntry>> items;
    // Elements after the last block (a thumbnail, say), up to the root's
    // closing tag, without the white space before that tag; written back
    // where they stood. Empty when there is nothing but white space.
    std::vector<std::uint8_t> manifest_tail;

   private:
    // Each packaged file's size as written now, each package laid out once
    // into packages; with checksums, also each item's crc (until the data
    // area is known to be too large anyway).
    std::vector<std::uint64_t> measure(bool checksums, std::vector<std::optional<dbpf::Package::Layout>>& packages);
};

}  // namespace s3pack
