// Header repair: rebuilds a package header from nothing but the index that ends the package.
//
// An index record always ends in a tail word (compressed 0x0000/0xFFFF, then
// tail_flag 1), so the tail words at the end of a package mark the records of
// its index. The repair guesses the record size (the stride) from the distance
// between the package's last word and an earlier tail word, counts how many
// records of that stride end in a tail word, and accepts the guess when the
// index header that must then precede them has a flags word that fits and every
// record's sizes look sane. Attempt a takes the (a+1)-th tail word met scanning
// backwards from 20 bytes before the end; a word inside the last records that
// happens to equal a tail word gives a stride that is not a record size, or
// records that fail the checks, and the next attempt tries the next tail word.
//
// The backward scan is done once and its first 32 tail words remembered:
// attempt a would rescan the same words in the same order and stop at the
// (a+1)-th, so the result is the same, without 32 passes over a large file.
#include "dbpf/header_repair.h"

#include <array>

#include "common/bytes.h"

namespace dbpf {

using common::load_le16;
using common::load_le32;
using common::read_at;
using common::read_le32_at;

namespace {

constexpr int MAX_ATTEMPTS = 32;
constexpr std::uint32_t NO_INDEX_TYPE = 0xFFFFFFFF;

// Index header size for a record size, 0 when the stride is not a record size.
std::int64_t index_header_size_for_stride(std::int64_t stride) {
    switch (stride) {
        case 20:
            return 16;
        case 24:
            return 12;
        case 28:
            return 8;
        case 32:
            return 4;
        default:
            return 0;
    }
}

std::uint32_t word_at(std::span<const std::uint8_t> stream, std::int64_t pos) {
    if (pos >= 0 && pos + 4 <= static_cast<std::int64_t>(stream.size())) {
        return load_le32(stream.data() + pos);
    }
    return read_le32_at(stream, pos);
}

bool record_passes(std::span<const std::uint8_t> stream, std::int64_t record_end) {
    std::uint8_t tail[12];
    read_at(stream, record_end - 12, tail);
    const std::uint32_t disk_size = load_le32(tail);
    const std::uint32_t mem_size = load_le32(tail + 4);
    const std::uint16_t compressed = load_le16(tail + 8);
    const std::uint16_t tail_flag = load_le16(tail + 10);
    if ((disk_size & 0x80000000u) == 0 || tail_flag != 1) return false;
    const std::uint32_t size = disk_size & 0x7FFFFFFFu;
    return compressed == 0 ? size == mem_size : size <= mem_size;
}

}  // namespace

HeaderRepair repair_header(std::span<const std::uint8_t> stream, PackageHeader& header, std::int64_t start,
                           std::int64_t end, bool force) {
    PackageHeader found;
    read_at(stream, start, std::span<std::uint8_t>(found.raw.data(), 4));
    if (found.magic_is("DBPF")) {
        if (!force) return {};
    } else if (!found.magic_is("DBPP")) {
        return {};
    }
    if (end - start <= 95) return {};

    const std::uint32_t last = word_at(stream, end - 4);
    if (!is_tail_word(last)) {
        return {.rebuilt = false, .finding = RepairFinding{RepairFinding::Kind::unrecognized_tail, last}};
    }

    // Positions of the first tail words met scanning backwards from end - 20.
    std::array<std::int64_t, MAX_ATTEMPTS> tails{};
    int tails_found = 0;
    for (std::int64_t pos = end - 20; pos >= start + 96 && tails_found < MAX_ATTEMPTS; pos -= 4) {
        if (is_tail_word(word_at(stream, pos))) tails[tails_found++] = pos;
    }

    std::uint32_t index_type = NO_INDEX_TYPE;
    std::int64_t count = 0;
    std::int64_t index_start = 0;
    bool found_index = false;
    for (int a = 0; a < MAX_ATTEMPTS && !found_index; ++a) {
        index_type = NO_INDEX_TYPE;
        if (a >= tails_found) continue;
        const std::int64_t stride = end - (tails[a] + 4);

        // A stride that is no record size fails whatever the count would be.
        const std::int64_t head_size = index_header_size_for_stride(stride);
        if (head_size == 0) continue;

        count = 1;
        for (std::int64_t pos = end - 4 - stride; pos >= start + 96 && is_tail_word(word_at(stream, pos));
             pos -= stride) {
            ++count;
        }

        index_start = end - count * stride - head_size;
        const std::uint32_t flags = word_at(stream, index_start);
        if (flags >= 8) {
            index_type = flags;
            continue;
        }
        bool records_pass = true;
        for (std::int64_t k = 0; k < count && records_pass; ++k) {
            records_pass = record_passes(stream, index_start + head_size + (k + 1) * stride);
        }
        if (!records_pass) continue;
        index_type = flags;
        found_index = true;
    }
    if (!found_index) {
        return {.rebuilt = false, .finding = RepairFinding{RepairFinding::Kind::bad_index, index_type}};
    }

    PackageHeader rebuilt;
    rebuilt.raw[0] = 'D';
    rebuilt.raw[1] = 'B';
    rebuilt.raw[2] = 'P';
    rebuilt.raw[3] = 'F';
    rebuilt.set(PackageHeader::MAJOR_VERSION, 2);
    rebuilt.set(PackageHeader::ENTRY_COUNT, static_cast<std::uint32_t>(count));
    rebuilt.set(PackageHeader::INDEX_SIZE, static_cast<std::uint32_t>(end - index_start));
    rebuilt.set(PackageHeader::INDEX_VERSION, 3);
    rebuilt.set(PackageHeader::INDEX_OFFSET, static_cast<std::uint32_t>(index_start - start));
    header = rebuilt;
    return {.rebuilt = true, .finding = std::nullopt};
}

HeaderRepair repair_header(std::span<const std::uint8_t> stream, PackageHeader& header, bool force) {
    return repair_header(stream, header, 0, static_cast<std::int64_t>(stream.size()), force);
}

}  // namespace dbpf
