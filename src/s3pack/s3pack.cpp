// The Sims3Pack container: loading it into manifest head, blocks and packaged
// files, the passes over its packages, and writing it with a fresh manifest.
//
// The manifest is read into a view (manifest.h, which also gives the
// container's layout): each complete block becomes an item, with the head
// and the tail kept as read. Everything else (white space between blocks, an
// unfinished last block, the root's closing tag and what follows it) is
// dropped: the writer puts the blocks back to back, then the tail, and
// closes the manifest itself.
//
// A packaged file is a package when its block's Length can hold a package
// header (a block without a Length element reaches to the end of the file)
// and its first bytes are "DBPP" or "DBPF" of version 2.0; any other is kept
// as raw bytes, an empty one for a Length of 0.
//
// The header and manifest values are not trusted. Bytes past the end of the
// file read as zeros, but what the container holds in memory is bounded
// (LOAD_SLACK_MIN in s3pack.h): zero-filled tails and overlapping ranges are
// copied up to that bound and the container is refused beyond it. Many
// blocks may name one packaged package, which is then loaded once for each:
// so a package counts its entries as well as its bytes, and a "DBPP" package
// counts the length its header repair reads, before the repair runs; the
// work of loading stays within the bound too, whatever the number of blocks.
// A negative manifest length or Length is refused; a negative Offset is a
// position like any other, before the data area, and what lies before the
// file is zero.
//
// Writing measures every packaged file first: it is handed to a sink that
// keeps nothing but a count and a checksum, which gives its Length and Crc.
// With those the container is placed (every Offset, and the manifest's
// exact length) and refused when it would not fit the 32-bit fields, all
// before a byte is written. The header, the manifest and then the data area
// are streamed straight to the output, each packaged file handed over a
// second time: a package's stored bytes are laid out already, so writing it
// again is a copy and no pass runs twice. Apart from the packaged files
// themselves, writing holds nothing but a block's text at a time. Measuring
// stops checksumming once the data area is known to be too large, so that a
// container to be refused costs little more than its lengths.
//
// Loaded with the buffer it was read from (source), a container borrows its
// packaged files' bytes from that buffer wherever they lie inside it.
#include "s3pack/s3pack.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "common/bytes.h"
#include "dbpf/errors.h"
#include "dbpf/package.h"
#include "dbpf/package_kind.h"
#include "s3pack/manifest.h"
#include "s3pack/measuring_sink.h"

namespace s3pack {
namespace {

constexpr std::uint32_t MAGIC_LENGTH = 7;
constexpr char MAGIC[] = "TS3Pack";
constexpr std::string_view MANIFEST_END = "\r\n</Sims3Package>";
constexpr std::size_t MANIFEST_PAD = 8;
// A rewritten block is at most this much longer than the block as loaded:
// each of Offset and Length gains at most 11 characters, Crc at most 16.
constexpr std::uint64_t BLOCK_GROWTH = 11 + 11 + 16;

// What the bytes at stream position pos say about a package there.
dbpf::PackageKind package_kind_at(std::span<const std::uint8_t> stream, std::int64_t pos) {
    std::array<std::uint8_t, dbpf::HEADER_SIZE> first{};
    common::read_at(stream, pos, first);
    return dbpf::package_kind(first);
}

// What each listing of a package's index is counted as; the figure this
// bound and its message have always used.
constexpr std::uint64_t LISTING_BYTES = 72;

// Bytes a loaded package holds: its header, its listings and each distinct
// resource's stored bytes.
std::uint64_t held_bytes(const dbpf::Package& pkg) {
    std::uint64_t n = dbpf::HEADER_SIZE + pkg.entries().size() * LISTING_BYTES;
    for (const dbpf::StoredData& data : pkg.stored_data()) n += data.bytes().size();
    return n;
}

// Counts what the container holds while it loads and refuses to go past the bound.
class LoadBudget {
   public:
    // junk_magic: what the container found where "TS3Pack" belongs, carried by the failure.
    LoadBudget(std::uint64_t file_length, const std::optional<JunkMagic>& junk_magic)
        : limit_(file_length + std::max<std::uint64_t>(LOAD_SLACK_MIN, file_length)),
          file_length_(file_length),
          junk_magic_(junk_magic) {}

    void take(std::uint64_t n) {
        held_ += n;
        if (held_ > limit_) {
            Fatal fatal(FatalKind::more_than_file_can_back, static_cast<std::int64_t>(held_));
            fatal.file_length = file_length_;
            fatal.junk_magic = junk_magic_;
            throw fatal;
        }
    }

   private:
    std::uint64_t held_ = 0;
    std::uint64_t limit_;
    std::uint64_t file_length_;
    const std::optional<JunkMagic>& junk_magic_;
};

// Runs pass on every packaged package, in item order; raw files are left alone.
template <typename Pass>
void for_each_package(std::vector<std::unique_ptr<ManifestEntry>>& items, Pass pass) {
    for (auto& item : items) {
        if (dbpf::Package* pkg = item->file.package()) pass(*pkg);
    }
}

}  // namespace

bool starts_like_sims3pack(std::span<const std::uint8_t> first_bytes) {
    std::array<std::uint8_t, 7> magic{};
    common::read_at(first_bytes, 4, magic);
    return std::memcmp(magic.data(), MAGIC, magic.size()) == 0;
}

Sims3Pack::Sims3Pack(std::span<const std::uint8_t> stream, std::int64_t start, std::shared_ptr<const void> source) {
    const auto stream_size = static_cast<std::int64_t>(stream.size());
    LoadBudget budget(static_cast<std::uint64_t>(std::max<std::int64_t>(stream_size - start, 0)), junk_magic);
    // A failure after the magic carries what was found there.
    const auto failure = [this](FatalKind kind, std::int64_t value) {
        Fatal fatal(kind, value);
        fatal.junk_magic = junk_magic;
        return fatal;
    };

    const auto magic_length = static_cast<std::int32_t>(common::read_le32_at(stream, start));
    if (magic_length != static_cast<std::int32_t>(MAGIC_LENGTH)) {
        throw Fatal(FatalKind::unexpected_magic_length, magic_length);
    }
    JunkMagic magic{};
    common::read_at(stream, start + 4, magic);
    if (std::memcmp(magic.data(), MAGIC, 7) != 0) junk_magic = magic;
    const ManifestView manifest = read_manifest(stream, start);
    if (manifest.manifest_length < 0) throw failure(FatalKind::negative_manifest_length, manifest.manifest_length);

    if (manifest.blocks.empty()) {
        // No block: the whole manifest is the head, zero-filled past the file's end.
        budget.take(static_cast<std::uint64_t>(manifest.manifest_length));
        manifest_head.resize(static_cast<std::size_t>(manifest.manifest_length));
        common::read_at(stream, start + CONTAINER_HEADER_SIZE, manifest_head);
        return;
    }
    manifest_head.assign(manifest.head.begin(), manifest.head.end());
    budget.take(manifest_head.size());
    for (const ManifestBlock& block : manifest.blocks) {
        items.push_back(std::make_unique<ManifestEntry>(std::string(manifest.block_text(block)), block));
    }
    manifest_tail.assign(manifest.tail.begin(), manifest.tail.end());
    budget.take(manifest_tail.size());

    for (std::size_t i = 0; i < items.size(); ++i) {
        ManifestEntry& item = *items[i];
        const ManifestBlock& block = manifest.blocks[i];
        if (item.length < 0) {
            Fatal fatal = failure(FatalKind::negative_length, item.length);
            fatal.block = i + 1;
            throw fatal;
        }
        const std::int64_t pos = manifest.file_pos(block);
        const dbpf::PackageKind kind = package_kind_at(stream, pos);
        if (block.can_hold_package() &&
            (kind == dbpf::PackageKind::package || kind == dbpf::PackageKind::header_to_rebuild)) {
            // The repair of a "DBPP" header reads the package from its end
            // (the file's end for a length of 0) back to its start.
            if (kind == dbpf::PackageKind::header_to_rebuild) {
                budget.take(static_cast<std::uint64_t>(
                    item.length != 0 ? item.length : std::max<std::int64_t>(stream_size - pos, 0)));
            }
            std::unique_ptr<dbpf::Package> pkg;
            try {
                pkg = std::make_unique<dbpf::Package>(stream, pos, item.length, false, source);
            } catch (const dbpf::Fatal& unusable) {
                Fatal fatal = failure(FatalKind::package_unusable, 0);
                fatal.block = i + 1;
                fatal.package = std::make_shared<const dbpf::Fatal>(unusable);
                throw fatal;
            }
            budget.take(held_bytes(*pkg));
            item.file = PackagedFile(std::move(pkg));
        } else {
            // A package of another version is carried as it is; without a
            // Length element it, like a package, runs to the end of the file.
            const std::uint64_t size =
                std::min<std::uint64_t>(static_cast<std::uint64_t>(file_length_of(block, stream, pos)), MAX_AREA + 1);
            budget.take(size);
            item.file = PackagedFile(RawFile(stream, pos, static_cast<std::uint32_t>(size), source));
        }
    }
}

void Sims3Pack::decompress(dbpf::PassContext& context) {
    check_decoded_area(false, context);
    for_each_package(items, [&](dbpf::Package& pkg) { pkg.decompress(context, dbpf::StreamCheck::done); });
}

void Sims3Pack::recompress(dbpf::PassContext& context) {
    check_decoded_area(true, context);
    for_each_package(items, [&](dbpf::Package& pkg) { pkg.recompress(context, dbpf::StreamCheck::done); });
}

// The data area can hold no more than MAX_AREA bytes, so packages whose
// streams would decode to more are refused before any of them is decoded.
void Sims3Pack::check_decoded_area(bool only_marked, dbpf::PassContext& context) {
    std::uint64_t area = 0;
    for (auto& item : items) {
        if (const dbpf::Package* pkg = item->file.package()) {
            area += pkg->decoded_package_size(only_marked, context);
        } else {
            area += item->file.raw()->bytes().size();
        }
    }
    if (area > MAX_AREA) throw Refused(RefusalKind::data_area_too_large, area);
}

std::vector<std::uint64_t> Sims3Pack::measure(bool checksums,
                                              std::vector<std::optional<dbpf::Package::Layout>>& packages) {
    std::vector<std::uint64_t> sizes(items.size());
    packages.clear();
    packages.reserve(items.size());
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        ManifestEntry& item = *items[i];
        MeasuringSink sink(checksums && total <= MAX_AREA);
        packages.push_back(item.file.lay_out());
        item.file.write(sink, packages.back() ? &*packages.back() : nullptr);
        sizes[i] = sink.count();
        item.crc = sink.checksum();
        total += sizes[i];
    }
    return sizes;
}

Sims3Pack::Layout Sims3Pack::place(std::span<const std::uint64_t> sizes) {
    // The data area and the manifest must fit the signed 32-bit fields, and
    // every block must describe its file where it goes.
    Layout layout;
    std::uint64_t manifest_bound = manifest_head.size() + manifest_tail.size() + MANIFEST_END.size() + MANIFEST_PAD;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        manifest_bound += items[i]->block_text.size() + BLOCK_GROWTH;
        total += sizes[i];
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
        const bool package = items[i]->file.package() != nullptr;
        const bool reaches_end = layout.data_area + sizes[i] == total;
        if (!items[i]->can_describe(layout.data_area, sizes[i], package, reaches_end)) {
            throw Refused(RefusalKind::block_cannot_be_rewritten, 0, i + 1);
        }
        layout.data_area += sizes[i];
    }
    if (layout.data_area > MAX_AREA) throw Refused(RefusalKind::data_area_too_large, layout.data_area);
    if (manifest_bound > MAX_AREA) {
        throw Refused(RefusalKind::manifest_too_large, manifest_bound);
    }

    // Every value fits now; the manifest's exact length follows from them.
    MeasuringSink manifest(false);
    manifest.put(manifest_head);
    std::int32_t running = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        ManifestEntry& item = *items[i];
        item.offset = running;
        item.length = static_cast<std::int32_t>(sizes[i]);
        running += item.length;
        item.write_block(manifest);
    }
    layout.manifest_length =
        static_cast<std::uint32_t>(manifest.count() + manifest_tail.size() + MANIFEST_END.size() + MANIFEST_PAD);
    return layout;
}

Sims3Pack::Layout Sims3Pack::lay_out() {
    std::vector<std::optional<dbpf::Package::Layout>> packages;
    const std::vector<std::uint64_t> sizes = measure(true, packages);
    Layout layout = place(sizes);
    layout.packages = std::move(packages);
    return layout;
}

void Sims3Pack::check_writable() {
    std::vector<std::optional<dbpf::Package::Layout>> packages;
    const std::vector<std::uint64_t> sizes = measure(false, packages);
    (void)place(sizes);
}

void Sims3Pack::write(common::ByteSink& out, const Layout& layout) {
    std::array<std::uint8_t, CONTAINER_HEADER_SIZE> header{};
    common::store_le32(header.data(), MAGIC_LENGTH);
    std::memcpy(header.data() + 4, MAGIC, 7);
    header[11] = 0x01;
    header[12] = 0x01;
    common::store_le32(header.data() + MANIFEST_LENGTH_POS, layout.manifest_length);
    out.put(header);
    out.put(manifest_head);
    for (const auto& item : items) item->write_block(out);
    out.put(manifest_tail);
    out.put(std::span(reinterpret_cast<const std::uint8_t*>(MANIFEST_END.data()), MANIFEST_END.size()));
    out.put_zeros(MANIFEST_PAD);
    for (std::size_t i = 0; i < items.size(); ++i) {
        const dbpf::Package::Layout* package = nullptr;
        if (i < layout.packages.size() && layout.packages[i]) package = &*layout.packages[i];
        items[i]->file.write(out, package);
    }
}

void Sims3Pack::write(common::ByteSink& out) {
    const Layout layout = lay_out();
    write(out, layout);
}

void Sims3Pack::write(std::vector<std::uint8_t>& out) {
    const Layout layout = lay_out();
    common::reserve_more(out, CONTAINER_HEADER_SIZE + layout.manifest_length + layout.data_area);
    common::VectorSink sink(out);
    write(sink, layout);
}

}  // namespace s3pack
