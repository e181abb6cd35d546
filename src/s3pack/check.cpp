// The block check: whether each packaged-file block of a Sims3Pack describes the bytes stored for it.
//
// The manifest is read as the loader reads it, by read_manifest()
// (manifest.h): a block's bytes start at the data area plus its Offset and
// run for its Length; a block without a Length element runs to the end of
// the file when it begins like a package ("DBPF" or "DBPP") and is empty
// otherwise (file_length_of()).
//
// Each block, in manifest order, is then held to these, and the first one it
// fails is its fault (the order of BlockFault):
//   1. its Length is not negative;
//   2. its bytes lie inside the file (an empty block lies anywhere);
//   3. with the blocks before it, it names no more bytes than the file can
//      back: the bound the loader holds to. This also keeps the check linear
//      in the file's size however many blocks name the same bytes, since
//      every later step reads only the block's own bytes;
//   4. when it holds a package, "DBPF" of version 2.0 at its start and a
//      Length that can hold the 96-byte header (or no Length), the package
//      stays within the Length: its header, its index (index_offset and
//      index_size from the header, counted from the package's first byte,
//      or the records entry_count asks for if they need more), and the
//      stored bytes of every record of that index;
//   5. when it has a Crc element, the element holds hexadecimal digits (either
//      case, around them XML white space) whose value is the checksum of the
//      block's bytes.
// Every read is a span of the file, taken once the range is known to lie
// inside it, or a bounds-checked read that yields zeros past the end.
#include "s3pack/check.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "common/bytes.h"
#include "dbpf/header.h"
#include "dbpf/index.h"
#include "dbpf/package_kind.h"
#include "s3pack/crc64.h"
#include "s3pack/manifest.h"
#include "s3pack/s3pack.h"

namespace s3pack {
namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The value of a Crc text: hexadecimal digits of either case, white space
// around them allowed; nothing for any other text or a value beyond 64 bits.
std::optional<std::uint64_t> parse_crc(std::string_view text) {
    while (!text.empty() && is_xml_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_xml_space(text.back())) text.remove_suffix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (const char c : text) {
        const int d = hex_digit(c);
        if (d < 0 || (v >> 60) != 0) return std::nullopt;
        v = (v << 4) | static_cast<std::uint64_t>(d);
    }
    return v;
}

// A package that the loader would hold as such and this check judges: "DBPF"
// of version 2.0. ("DBPP" gets a rebuilt header and is left out.)
bool is_dbpf_v2(const dbpf::PackageHeader& header) {
    return dbpf::package_kind(header.raw) == dbpf::PackageKind::package;
}

// How far a package reaches from its first byte: its header, its index and,
// when the index lies within package, the stored bytes of each record.
std::uint64_t package_reach(std::span<const std::uint8_t> package, const dbpf::PackageHeader& header) {
    const std::uint64_t index_offset = header.index_offset();
    std::uint64_t index_size = header.index_size();
    std::uint64_t reach = std::max<std::uint64_t>(dbpf::HEADER_SIZE, index_offset + index_size);
    if (reach > package.size()) return reach;
    // An index too short for entry_count records reaches as far as they do.
    const std::uint32_t count = header.entry_count();
    if (count != 0) {
        const std::uint32_t flags = common::read_le32_at(package, static_cast<std::int64_t>(index_offset));
        index_size = std::max(index_size, dbpf::Index::stored_size(flags, count));
        reach = std::max(reach, index_offset + index_size);
        if (reach > package.size()) return reach;
    }

    const dbpf::Index index(package.subspan(index_offset, index_size), count);
    for (const dbpf::IndexRecord& e : index.entries) {
        reach = std::max<std::uint64_t>(reach, std::uint64_t{e.offset} + e.stored_size());
    }
    return reach;
}

}  // namespace

std::optional<BlockProblem> check_blocks(std::span<const std::uint8_t> file) {
    const auto file_size = static_cast<std::int64_t>(file.size());
    const ManifestView manifest = read_manifest(file, 0);

    const std::uint64_t bound = file.size() + std::max<std::uint64_t>(LOAD_SLACK_MIN, file.size());
    std::uint64_t named = 0;
    std::size_t number = 0;
    for (const ManifestBlock& block : manifest.blocks) {
        ++number;
        const std::string_view block_text = manifest.block_text(block);
        BlockProblem problem{.block = number};
        const auto fail = [&](BlockFault fault, std::int64_t stated, std::int64_t actual) {
            problem.fault = fault;
            problem.stated = stated;
            problem.actual = actual;
            return problem;
        };

        const std::int64_t pos = manifest.file_pos(block);
        if (block.length < 0) return fail(BlockFault::negative_length, block.length, 0);
        // Begins like a package without a Length: pos lies inside the file.
        const std::int64_t length = file_length_of(block, file, pos);

        if (length > 0 && (pos < 0 || pos + length > file_size)) {
            const std::int64_t held = std::min(pos + length, file_size) - std::max<std::int64_t>(pos, 0);
            return fail(BlockFault::outside_file, length, std::max<std::int64_t>(held, 0));
        }
        named += static_cast<std::uint64_t>(length);
        if (named > bound) {
            return fail(BlockFault::more_than_file_can_back, static_cast<std::int64_t>(named), file_size);
        }
        const std::span<const std::uint8_t> bytes =
            length > 0 ? file.subspan(static_cast<std::size_t>(pos), static_cast<std::size_t>(length))
                       : std::span<const std::uint8_t>();

        if (block.can_hold_package()) {
            dbpf::PackageHeader header;
            common::read_at(bytes, 0, header.raw);
            if (is_dbpf_v2(header)) {
                const std::uint64_t reach = package_reach(bytes, header);
                if (reach > bytes.size()) {
                    return fail(BlockFault::package_outside_length, length, static_cast<std::int64_t>(reach));
                }
            }
        }

        if (block.crc_element) {
            problem.actual_crc = sims3pack_crc64(bytes);
            const auto stated = parse_crc(element_value(block_text, CRC, *block.crc_element));
            if (!stated) return fail(BlockFault::crc_unreadable, 0, 0);
            if (*stated != problem.actual_crc) {
                problem.stated_crc = *stated;
                return fail(BlockFault::crc_mismatch, 0, 0);
            }
        }
    }
    return std::nullopt;
}

}  // namespace s3pack
