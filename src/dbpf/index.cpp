// Index: parses the eight stored index layouts, writes them back, and picks the most compact one.
#include "dbpf/index.h"

#include <bit>

#include "common/assert.h"
#include "common/bytes.h"

namespace dbpf {

using common::append_le32;
using common::load_le16;
using common::load_le32;
using common::read_at;
using common::reserve_more;
using common::store_le16;
using common::store_le32;

namespace {

constexpr std::uint32_t LAYOUT_BITS = INDEX_CONST_TYPE | INDEX_CONST_GROUP | INDEX_CONST_INSTANCE_HIGH;
constexpr std::uint32_t MAX_RECORD_SIZE = 32;

// Parses one record in the layout of header.flags from p.
IndexRecord parse_record(const IndexHeader& header, const std::uint8_t* p) {
    IndexRecord e;
    if (header.flags & INDEX_CONST_TYPE) {
        e.type = header.type;
    } else {
        e.type = load_le32(p);
        p += 4;
    }
    if (header.flags & INDEX_CONST_GROUP) {
        e.group = header.group;
    } else {
        e.group = load_le32(p);
        p += 4;
    }
    std::uint32_t high = header.instance_high;
    if (!(header.flags & INDEX_CONST_INSTANCE_HIGH)) {
        high = load_le32(p);
        p += 4;
    }
    e.instance = (static_cast<std::uint64_t>(high) << 32) | load_le32(p);
    e.offset = load_le32(p + 4);
    e.disk_size = load_le32(p + 8);
    e.mem_size = load_le32(p + 12);
    e.compressed = load_le16(p + 16);
    e.tail_flag = load_le16(p + 18);
    return e;
}

}  // namespace

Index::Index(std::uint32_t count) : entries(count) {}

Index::Index(std::span<const std::uint8_t> raw, std::uint32_t count) {
    std::uint8_t head[16];
    read_at(raw, 0, head);
    header.flags = load_le32(head);
    const std::uint8_t* constant = head + 4;
    if (header.flags & INDEX_CONST_TYPE) {
        header.type = load_le32(constant);
        constant += 4;
    }
    if (header.flags & INDEX_CONST_GROUP) {
        header.group = load_le32(constant);
        constant += 4;
    }
    if (header.flags & INDEX_CONST_INSTANCE_HIGH) header.instance_high = load_le32(constant);

    entries.resize(count);
    const std::uint64_t record_size = entry_size();
    std::uint64_t pos = header_size();
    for (std::uint32_t i = 0; i < count; ++i, pos += record_size) {
        if (pos + record_size <= raw.size()) {
            entries[i] = parse_record(header, raw.data() + pos);
        } else {
            // A record cut off by the buffer's end reads zeros for the missing bytes.
            std::uint8_t record[MAX_RECORD_SIZE];
            read_at(raw, static_cast<std::int64_t>(pos), std::span<std::uint8_t>(record, record_size));
            entries[i] = parse_record(header, record);
        }
    }
}

std::uint32_t Index::header_size(std::uint32_t flags) {
    return 4 + 4 * static_cast<std::uint32_t>(std::popcount(flags & LAYOUT_BITS));
}

std::uint32_t Index::entry_size(std::uint32_t flags) {
    return MAX_RECORD_SIZE - 4 * static_cast<std::uint32_t>(std::popcount(flags & LAYOUT_BITS));
}

std::uint64_t Index::stored_size(std::uint32_t flags, std::uint32_t count) {
    return header_size(flags) + static_cast<std::uint64_t>(count) * entry_size(flags);
}

void Index::write(std::vector<std::uint8_t>& out) const {
    reserve_more(out, static_cast<std::size_t>(size()));
    append_le32(out, header.flags);
    if (header.flags & INDEX_CONST_TYPE) append_le32(out, header.type);
    if (header.flags & INDEX_CONST_GROUP) append_le32(out, header.group);
    if (header.flags & INDEX_CONST_INSTANCE_HIGH) append_le32(out, header.instance_high);
    for (std::uint32_t i = 0; i < count(); ++i) write_entry(out, i);
}

void Index::write_entry(std::vector<std::uint8_t>& out, std::uint32_t i) const {
    COMPRESSIFY_ASSERT(i < count());
    const IndexRecord* e = &entries[i];
    std::uint8_t record[MAX_RECORD_SIZE];
    std::uint8_t* p = record;
    if (!(header.flags & INDEX_CONST_TYPE)) {
        store_le32(p, e->type);
        p += 4;
    }
    if (!(header.flags & INDEX_CONST_GROUP)) {
        store_le32(p, e->group);
        p += 4;
    }
    if (!(header.flags & INDEX_CONST_INSTANCE_HIGH)) {
        store_le32(p, static_cast<std::uint32_t>(e->instance >> 32));
        p += 4;
    }
    store_le32(p, static_cast<std::uint32_t>(e->instance));
    store_le32(p + 4, e->offset);
    store_le32(p + 8, e->disk_size);
    store_le32(p + 12, e->mem_size);
    store_le16(p + 16, e->compressed);
    store_le16(p + 18, e->tail_flag);
    out.insert(out.end(), record, p + 20);
}

void Index::choose_compact_layout() {
    if (entries.empty()) return;
    const IndexRecord& first = entries.front();
    header.type = first.type;
    header.group = first.group;
    header.instance_high = static_cast<std::uint32_t>(first.instance >> 32);
    std::uint32_t flags = LAYOUT_BITS;
    for (const IndexRecord& e : entries) {
        if (e.type != header.type) flags &= ~INDEX_CONST_TYPE;
        if (e.group != header.group) flags &= ~INDEX_CONST_GROUP;
        if (static_cast<std::uint32_t>(e.instance >> 32) != header.instance_high) flags &= ~INDEX_CONST_INSTANCE_HIGH;
    }
    header.flags = flags;
}

}  // namespace dbpf
