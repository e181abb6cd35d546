// The Sims3Pack container: loading it into manifest head, blocks and packaged
// files, the passes over its packages, and writing it with a fresh manifest.
//
// Layout: a 17-byte header (magic length 7, "TS3Pack", a 16-bit word, the
// manifest length), the manifest text, then the data area, where each block's
// Offset counts from the data area's first byte.
//
// The manifest is read as text up to its first zero byte and searched for
// "<PackagedFile>" blocks; each complete block becomes an item, the text
// before the first block is the head, and the elements after the last block
// (up to the root's closing tag or an unfinished block, without the white
// space before it) are the tail. Everything else (white space between
// blocks, an unfinished last block, the root's closing tag and what follows
// it) is dropped: the writer puts the blocks back to back, then the tail, and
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
// Writing lays the container out from the packaged files' filesize() first,
// refuses it when it would not fit the 32-bit fields, and reserves the whole
// output. Each packaged file is then measured by writing it into the
// output's spare room past the manifest written so far; its length and
// checksum are taken there, the output is cut back and the block is written.
// The data area is written last. Measuring thus costs no memory beyond the
// output itself. Pages of the reserved output count only once written, so
// write_and_release, which frees each packaged file once it is in the data
// area, keeps the peak near one copy of the container plus one packaged file.
#include "s3pack/s3pack.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "common/bytes.h"
#include "dbpf/fatal.h"
#include "dbpf/messages.h"
#include "dbpf/package.h"
#include "s3pack/manifest.h"

namespace s3pack {
namespace {

constexpr std::int64_t HEADER_SIZE = 17;
constexpr std::uint32_t MAGIC_LENGTH = 7;
constexpr char MAGIC[] = "TS3Pack";
constexpr std::string_view ROOT_CLOSE = "</Sims3Package>";
constexpr std::string_view MANIFEST_END = "\r\n</Sims3Package>";
constexpr std::size_t MANIFEST_PAD = 8;
// A rewritten block is at most this much longer than the block as loaded:
// each of Offset and Length gains at most 11 characters, Crc at most 16.
constexpr std::uint64_t BLOCK_GROWTH = 11 + 11 + 16;

template <typename... Args>
std::string format(const char* fmt, Args... args) {
    const int n = std::snprintf(nullptr, 0, fmt, args...);
    std::string s(static_cast<std::size_t>(n), '\0');
    std::snprintf(s.data(), s.size() + 1, fmt, args...);
    return s;
}

bool magic_at(std::span<const std::uint8_t> stream, std::int64_t pos, const char* magic) {
    std::uint8_t m[4];
    common::read_at(stream, pos, m);
    return std::memcmp(m, magic, 4) == 0;
}

// A package this tool handles: "DBPP", or "DBPF" of version 2.0.
bool is_package(std::span<const std::uint8_t> stream, std::int64_t pos) {
    if (magic_at(stream, pos, "DBPP")) return true;
    return magic_at(stream, pos, "DBPF") && common::read_le32_at(stream, pos + 4) == 2 &&
           common::read_le32_at(stream, pos + 8) == 0;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Bytes a loaded package holds: its header, its entries and each chain
// head's stored bytes.
std::uint64_t held_bytes(const dbpf::DBPF& pkg) {
    std::uint64_t n = dbpf::HEADER_SIZE + pkg.entry_list.size() * sizeof(dbpf::DBPF_ENTRY);
    for (const auto& e : pkg.entry_list) {
        if (e && !e->duplicate_of && e->data) n += e->data->bytes.size();
    }
    return n;
}

// Counts what the container holds while it loads and refuses to go past the bound.
class LoadBudget {
   public:
    explicit LoadBudget(std::uint64_t file_length)
        : limit_(file_length + std::max<std::uint64_t>(LOAD_SLACK_MIN, file_length)), file_length_(file_length) {}

    void take(std::uint64_t n) {
        held_ += n;
        if (held_ > limit_) {
            throw dbpf::Fatal(
                format("ERROR: Sims3Pack needs %llu bytes of packaged data, more than a file of "
                       "%llu bytes can back!\n",
                       static_cast<unsigned long long>(held_), static_cast<unsigned long long>(file_length_)));
        }
    }

   private:
    std::uint64_t held_ = 0;
    std::uint64_t limit_;
    std::uint64_t file_length_;
};

std::string data_area_too_large(std::uint64_t size) {
    return format("ERROR: Sims3Pack data area would be %llu bytes, 2 GiB or more; not written!\n",
                  static_cast<unsigned long long>(size));
}

// Runs pass on every packaged package, in item order; raw files are left alone.
template <typename Pass>
void for_each_package(std::vector<std::unique_ptr<S3PACK_ITEM>>& items, Pass pass) {
    for (auto& item : items) {
        if (!item->file || (item->file->filetype() & 0xFF) != dbpf::FILETYPE_DBPF) continue;
        if (auto* pkg = dynamic_cast<dbpf::DBPF*>(item->file.get())) pass(*pkg);
    }
}

}  // namespace

S3PACK::S3PACK(std::span<const std::uint8_t> stream, std::int64_t start) {
    const auto stream_size = static_cast<std::int64_t>(stream.size());
    LoadBudget budget(static_cast<std::uint64_t>(std::max<std::int64_t>(stream_size - start, 0)));

    const auto magic_length = static_cast<std::int32_t>(common::read_le32_at(stream, start));
    if (magic_length != static_cast<std::int32_t>(MAGIC_LENGTH)) {
        throw dbpf::Fatal(format("ERROR: Got unexpected value %d instead of 7?\n", magic_length));
    }
    char magic[8] = {};
    common::read_at(stream, start + 4, std::span(reinterpret_cast<std::uint8_t*>(magic), 7));
    if (std::memcmp(magic, MAGIC, 7) != 0) {
        dbpf::message("ERROR: Got junk '%s' instead of 'TS3Pack'!\n", magic);
    }
    const auto manifest_length = static_cast<std::int32_t>(common::read_le32_at(stream, start + 13));
    if (manifest_length < 0) {
        throw dbpf::Fatal(format("ERROR: Got negative manifest length %d!\n", manifest_length));
    }

    // The manifest as text: the bytes the file holds, up to the first zero.
    const std::int64_t manifest_pos = start + HEADER_SIZE;
    const std::int64_t manifest_end = std::min(manifest_pos + manifest_length, stream_size);
    std::string_view text;
    if (manifest_pos >= 0 && manifest_pos < manifest_end) {
        text = std::string_view(reinterpret_cast<const char*>(stream.data() + manifest_pos),
                                static_cast<std::size_t>(manifest_end - manifest_pos));
        text = text.substr(0, text.find('\0'));
    }

    auto block = find_element(text, PACKAGED_FILE);
    if (!block) {
        // No block: the whole manifest is the head, zero-filled past the file's end.
        budget.take(static_cast<std::uint64_t>(manifest_length));
        manifest_head.resize(static_cast<std::size_t>(manifest_length));
        common::read_at(stream, manifest_pos, manifest_head);
        return;
    }
    manifest_head.assign(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(block->begin));
    budget.take(manifest_head.size());
    std::size_t blocks_end = 0;
    for (; block; block = find_element(text, PACKAGED_FILE, block->end)) {
        const std::string_view hdr = text.substr(block->begin, block->end - block->begin);
        items.push_back(std::make_unique<S3PACK_ITEM>(std::string(hdr)));
        blocks_end = block->end;
    }
    std::string_view tail = text.substr(blocks_end);
    tail = tail.substr(0, std::min(tail.find(ROOT_CLOSE), tail.find(PACKAGED_FILE.open)));
    while (!tail.empty() && is_space(tail.back())) tail.remove_suffix(1);
    manifest_tail.assign(tail.begin(), tail.end());
    budget.take(manifest_tail.size());

    const std::int64_t data_pos = manifest_pos + manifest_length;
    for (std::size_t i = 0; i < items.size(); ++i) {
        S3PACK_ITEM& item = *items[i];
        if (item.length < 0) {
            throw dbpf::Fatal(format("ERROR: Got negative length %d for packaged file %zu!\n", item.length, i + 1));
        }
        const std::int64_t pos = data_pos + item.offset;
        const bool can_hold_package = !item.has_length || item.length >= static_cast<std::int32_t>(dbpf::HEADER_SIZE);
        if (can_hold_package && is_package(stream, pos)) {
            // The repair of a "DBPP" header reads the package from its end
            // (the file's end for a length of 0) back to its start.
            if (magic_at(stream, pos, "DBPP")) {
                budget.take(static_cast<std::uint64_t>(
                    item.length != 0 ? item.length : std::max<std::int64_t>(stream_size - pos, 0)));
            }
            auto pkg = std::make_unique<dbpf::DBPF>(stream, pos, item.length);
            budget.take(held_bytes(*pkg));
            item.file = std::move(pkg);
        } else {
            // A package of another version is carried as it is; without a
            // Length element it, like a package, runs to the end of the file.
            std::uint64_t size = static_cast<std::uint64_t>(item.length);
            if (!item.has_length && magic_at(stream, pos, "DBPF")) {
                size = std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max<std::int64_t>(stream_size - pos, 0)),
                                               MAX_AREA + 1);
            }
            budget.take(size);
            item.file = std::make_unique<CRAPFILE>(stream, pos, static_cast<std::uint32_t>(size));
        }
    }
}

void S3PACK::decompress() {
    check_decoded_area(false);
    for_each_package(items, [](dbpf::DBPF& pkg) { pkg.decompress(dbpf::StreamCheck::done); });
}

void S3PACK::recompress() {
    check_decoded_area(true);
    for_each_package(items, [](dbpf::DBPF& pkg) { pkg.recompress(dbpf::StreamCheck::done); });
}

// The data area can hold no more than MAX_AREA bytes, so packages whose
// streams would decode to more are refused before any of them is decoded.
void S3PACK::check_decoded_area(bool only_marked) {
    std::uint64_t area = 0;
    for (auto& item : items) {
        if (!item->file) continue;
        if (const auto* pkg = dynamic_cast<const dbpf::DBPF*>(item->file.get())) {
            area += pkg->decoded_package_size(only_marked);
        } else {
            area += item->file->filesize();
        }
    }
    if (area > MAX_AREA) throw Refused(data_area_too_large(area));
}

void S3PACK::write(std::vector<std::uint8_t>& out) { write_container(out, false); }

void S3PACK::write_and_release(std::vector<std::uint8_t>& out) { write_container(out, true); }

S3PACK::Layout S3PACK::lay_out() {
    // The data area and the manifest must fit the signed 32-bit fields, and
    // every block must describe its file where it goes.
    Layout layout;
    layout.sizes.resize(items.size());
    layout.manifest_bound = manifest_head.size() + manifest_tail.size() + MANIFEST_END.size() + MANIFEST_PAD;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        layout.sizes[i] = items[i]->file ? items[i]->file->filesize() : 0;
        layout.manifest_bound += items[i]->hdr.size() + BLOCK_GROWTH;
        total += layout.sizes[i];
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
        const bool package = items[i]->file && (items[i]->file->filetype() & 0xFF) == dbpf::FILETYPE_DBPF;
        const bool reaches_end = layout.data_area + layout.sizes[i] == total;
        if (!items[i]->can_describe(layout.data_area, layout.sizes[i], package, reaches_end)) {
            throw Refused(
                format("ERROR: Sims3Pack block %zu has an Offset, Length or Crc that cannot be rewritten; "
                       "not written!\n",
                       i + 1));
        }
        layout.data_area += layout.sizes[i];
    }
    if (layout.data_area > MAX_AREA) throw Refused(data_area_too_large(layout.data_area));
    if (layout.manifest_bound > MAX_AREA) {
        throw Refused(format("ERROR: Sims3Pack manifest would be %llu bytes, 2 GiB or more; not written!\n",
                             static_cast<unsigned long long>(layout.manifest_bound)));
    }
    return layout;
}

void S3PACK::check_writable() { (void)lay_out(); }

void S3PACK::write_container(std::vector<std::uint8_t>& out, bool release) {
    // Lay out first: nothing is written when the container cannot be.
    const Layout layout = lay_out();
    const std::vector<std::uint32_t>& sizes = layout.sizes;
    const std::uint64_t data_area = layout.data_area;
    const std::uint64_t manifest_bound = layout.manifest_bound;
    out.reserve(out.size() + HEADER_SIZE + manifest_bound + data_area);

    const std::size_t start = out.size();
    common::append_le32(out, MAGIC_LENGTH);
    out.insert(out.end(), MAGIC, MAGIC + 7);
    out.push_back(0x01);
    out.push_back(0x01);
    common::append_le32(out, static_cast<std::uint32_t>(manifest_head.size()));  // filled in below
    out.insert(out.end(), manifest_head.begin(), manifest_head.end());

    std::int32_t running = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        S3PACK_ITEM& item = *items[i];
        item.offset = running;
        item.length = static_cast<std::int32_t>(sizes[i]);
        running += item.length;
        item.writehdr(out);
    }
    out.insert(out.end(), manifest_tail.begin(), manifest_tail.end());
    out.insert(out.end(), MANIFEST_END.begin(), MANIFEST_END.end());
    out.insert(out.end(), MANIFEST_PAD, std::uint8_t{0});
    common::store_le32(out.data() + start + 13, static_cast<std::uint32_t>(out.size() - start - HEADER_SIZE));

    for (auto& item : items) {
        if (item->file) item->file->write(out);
        if (release) item->file.reset();
    }
}

}  // namespace s3pack
