// Whether the blocks of a Sims3Pack's manifest describe the packaged files stored for them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace s3pack {

// What is wrong with one packaged-file block as it is stored. The comment of
// each kind says what BlockProblem's values hold for it; "the Length" of a
// block without a Length element is the length it is read with (to the end of
// the file for a package, 0 for any other file).
enum class BlockFault {
    // The Length is negative; stated: the Length.
    negative_length,
    // Some of the bytes the block names lie outside the file (its Offset and
    // Length run past the end, or begin before the start); stated: the
    // Length; actual: how many of those bytes the file holds.
    outside_file,
    // The blocks up to this one name more bytes in all than a file of this
    // size can back (the bound the loader holds to, LOAD_SLACK_MIN in
    // s3pack.h), so the container cannot be loaded; stated: the bytes the
    // blocks so far name; actual: the file's length.
    more_than_file_can_back,
    // The packaged file is a package ("DBPF" of version 2.0) that reaches past
    // its Length: its header, its index or a resource the index lists;
    // stated: the Length; actual: the bytes the package reaches, counted from
    // its first byte (header and index, and every resource when the index
    // lies within the Length).
    package_outside_length,
    // The Crc element holds no 64-bit hexadecimal number; actual_crc: the
    // checksum of the block's bytes.
    crc_unreadable,
    // The Crc differs from the checksum of the block's bytes; stated_crc: the
    // Crc; actual_crc: the checksum.
    crc_mismatch,
};

struct BlockProblem {
    std::size_t block = 0;  // 1-based, in manifest order
    BlockFault fault = BlockFault::outside_file;
    std::int64_t stated = 0;  // a length the manifest states, as BlockFault says; else 0
    std::int64_t actual = 0;  // the length the data has, as BlockFault says; else 0
    std::uint64_t stated_crc = 0;
    std::uint64_t actual_crc = 0;
    bool operator==(const BlockProblem&) const = default;
};

// The first problem, in manifest order, of the blocks of the Sims3Pack that
// fills file: the first block whose Offset, Length or Crc does not describe
// the bytes stored for it, with the first of its faults in the order of
// BlockFault. Nothing when every block describes its data. Blocks are read as
// the loader reads them; a header the loader refuses (a negative manifest
// length, say) is the loader's to report, and a "DBPP" package, whose header
// is rebuilt on loading, is judged only by its Length and Crc. Reads only
// inside file, copies no packaged file, and takes time linear in file's size.
std::optional<BlockProblem> check_blocks(std::span<const std::uint8_t> file);

}  // namespace s3pack
