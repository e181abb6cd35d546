// Packages and Sims3Packs built byte by byte from named fields.
#include "builders.h"

#include <algorithm>
#include <cstring>

namespace support {

void append_le16(Bytes& out, std::uint16_t value) {
    const std::uint8_t field[2] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)};
    out.insert(out.end(), field, field + 2);
}

void append_le32(Bytes& out, std::uint32_t value) {
    const std::uint8_t field[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                   static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
    out.insert(out.end(), field, field + 4);
}

void append(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// Overwrites four bytes that must already exist and never grows the buffer; at() throws
// std::out_of_range when pos + 3 lies past the end.
void put_le32(Bytes& out, std::size_t pos, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) out.at(pos + i) = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t get_le32(const Bytes& in, std::size_t pos) {
    std::uint32_t value = 0;
    // The cast comes before the shift because a byte would otherwise promote to signed int, and a
    // top byte of 0x80 or more shifted by 24 would not fit.
    for (std::size_t i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(in.at(pos + i)) << (8 * i);
    return value;
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes concat(std::initializer_list<Bytes> parts) {
    std::size_t total = 0;
    for (const Bytes& part : parts) total += part.size();
    Bytes out(total);
    auto at = out.begin();
    for (const Bytes& part : parts) at = std::copy(part.begin(), part.end(), at);
    return out;
}

// Bits 1, 2 and 4 of flags move the type, the group and the high half of the instance out of the
// records into one shared word each, taken from the first record. Every record then costs 32 bytes
// less 4 per set bit: two records take 4 + 2 * 32 = 68 bytes with flags 0, and 4 + 12 + 2 * 20 =
// 56 with flags 7. A set bit drops differing values in later records.
Bytes index_bytes(std::uint32_t flags, const std::vector<dbpf::IndexRecord>& records) {
    Bytes out;
    append_le32(out, flags);
    const dbpf::IndexRecord first = records.empty() ? dbpf::IndexRecord{} : records[0];
    if (flags & 1) append_le32(out, first.type);
    if (flags & 2) append_le32(out, first.group);
    if (flags & 4) append_le32(out, static_cast<std::uint32_t>(first.instance >> 32));
    for (const dbpf::IndexRecord& r : records) {
        if (!(flags & 1)) append_le32(out, r.type);
        if (!(flags & 2)) append_le32(out, r.group);
        if (!(flags & 4)) append_le32(out, static_cast<std::uint32_t>(r.instance >> 32));
        append_le32(out, static_cast<std::uint32_t>(r.instance));
        append_le32(out, r.offset);
        append_le32(out, r.disk_size);
        append_le32(out, r.mem_size);
        append_le16(out, r.compressed);
        append_le16(out, r.tail_flag);
    }
    return out;
}

// Starts with all three bits and clears one as soon as a record differs from the first in that
// field, so a single record gives 7.
std::uint32_t most_compact_flags(const std::vector<dbpf::IndexRecord>& records) {
    if (records.empty()) return 0;
    std::uint32_t flags = 7;
    for (const dbpf::IndexRecord& r : records) {
        if (r.type != records[0].type) flags &= ~1u;
        if (r.group != records[0].group) flags &= ~2u;
        if ((r.instance >> 32) != (records[0].instance >> 32)) flags &= ~4u;
    }
    return flags;
}

namespace {

// Only the type and the low half of the instance vary with n, so two or more records with these
// keys yield compact flags of 6.
Key own_key(std::size_t n) { return Key{0x30000 + static_cast<std::uint32_t>(n), 0x20, 0x0000000500000000ull + n}; }

}  // namespace

// The returned reference lets a caller alter the record, but it points into the records vector, so
// a later add may invalidate it.
dbpf::IndexRecord& PackageBuilder::add(const Bytes& stored, std::uint32_t mem_size, std::uint16_t compressed,
                                       std::optional<Key> key) {
    const Key k = key.value_or(own_key(records.size()));
    dbpf::IndexRecord r;
    r.type = k.type;
    r.group = k.group;
    r.instance = k.instance;
    // Taken before the bytes are appended: data.size() is still the start of this entry, and 96 is
    // the header that build() puts in front.
    r.offset = 96 + static_cast<std::uint32_t>(data.size());
    // The top bit is set on top of the size, so 10 stored bytes give 0x8000000A.
    r.disk_size = static_cast<std::uint32_t>(stored.size()) | 0x80000000u;
    r.mem_size = mem_size;
    r.compressed = compressed;
    r.tail_flag = 1;
    data.insert(data.end(), stored.begin(), stored.end());
    records.push_back(r);
    return records.back();
}

dbpf::IndexRecord& PackageBuilder::add_plain(const Bytes& content, std::optional<Key> key) {
    return add(content, static_cast<std::uint32_t>(content.size()), 0, key);
}

// Lists an existing entry's bytes a second time: offset, sizes and group are kept, while type and
// instance are new. The record is copied by value since push_back may reallocate the vector.
dbpf::IndexRecord& PackageBuilder::add_listing(std::size_t of) {
    dbpf::IndexRecord r = records.at(of);
    const Key k = own_key(records.size());
    r.type = k.type;
    r.instance = k.instance;
    records.push_back(r);
    return records.back();
}

Bytes PackageBuilder::build() const {
    Bytes header(96, 0);
    // A magic shorter than four bytes leaves the rest zero.
    std::memcpy(header.data(), magic.data(), std::min<std::size_t>(magic.size(), 4));
    const Bytes index = index_bytes(index_flags.value_or(most_compact_flags(records)), records);
    if (header_fields) {
        put_le32(header, 0x04, 2);
        put_le32(header, 0x24, static_cast<std::uint32_t>(records.size()));
        put_le32(header, 0x2C, static_cast<std::uint32_t>(index.size()));
        put_le32(header, 0x3C, 3);
        // The index follows the data, so 10 data bytes place it at 106.
        put_le32(header, 0x40, static_cast<std::uint32_t>(96 + data.size()));
    }
    // Applied last so that these words override the fields above.
    for (const auto& [pos, value] : header_words) put_le32(header, pos, value);
    return concat({header, data, index});
}

Bytes Sims3PackBuilder::build() const {
    Bytes out;
    // 17 is 4 + 7 + 2 + 4, the fixed fields around a seven-byte magic.
    out.reserve(17 + manifest.size() + data.size());
    append_le32(out, static_cast<std::uint32_t>(magic_length));
    append(out, std::string_view(magic).substr(0, 7));
    append_le16(out, header_word);
    // An explicit manifest_length changes only the written count; the whole manifest still
    // follows.
    append_le32(out, manifest_length.value_or(static_cast<std::uint32_t>(manifest.size())));
    append(out, manifest);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

}  // namespace support
