// DBPF_ENTRY: one resource's record and stored bytes, its compression, and its duplicate chain.
//
// Entries that store the same bytes form a chain in index order; all members
// share the head's DATA, and a duplicate's record must carry the head's
// offset, sizes and markers with its own key. update_idx() restores that
// after the head changed. Taken literally it would first bring the
// predecessor up to date, recursively up to the head, so every call walks the
// whole chain: quadratic for a resource listed 100,000 times, and as deep a
// recursion. Instead DATA remembers the head, and update_idx() walks up only
// while the predecessor still differs from the head, then hands the head's
// values down to this entry. A member that already equals the head needs no
// update, and neither do the members above it: each update of an entry also
// updated everything above it, so a member can only equal the head while the
// ones above it do too. The result is the recursive one, at constant cost per
// call when the passes update the entries in index order.
//
// compress() verifies every stream it keeps: the new stream is decoded again
// and compared with its source before it replaces any stored byte, so a
// compressor fault can never reach a user's file.
#include "dbpf/entry.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "codec/codec.h"
#include "common/bytes.h"
#include "dbpf/fatal.h"

namespace dbpf {

using common::read_at;

namespace {

constexpr std::uint32_t DISK_SIZE_FLAG = 0x80000000u;
constexpr std::uint16_t MARK_COMPRESSED = 0xFFFF;
constexpr std::uint16_t MARK_UNCOMPRESSED = 0x0000;
// A four-byte copy code yields at most 1,028 bytes, the most output any code
// byte can give; a stream of n bytes therefore never expands beyond n * 257.
constexpr std::uint64_t MAX_EXPANSION = 257;

std::string hex_message(const char* format, std::uint32_t value) {
    char text[128];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

bool same_location(const index_entry& a, const index_entry& b) {
    return a.offset == b.offset && a.disk_size == b.disk_size && a.mem_size == b.mem_size &&
           a.compressed == b.compressed && a.tail_flag == b.tail_flag;
}

// Everything but the key, as update_idx copies it.
void take_location(index_entry& to, const index_entry& from) {
    to.offset = from.offset;
    to.disk_size = from.disk_size;
    to.mem_size = from.mem_size;
    to.compressed = from.compressed;
    to.tail_flag = from.tail_flag;
}

}  // namespace

Compressor entry_compressor = codec::try_compress;

DBPF_ENTRY::DBPF_ENTRY(std::span<const std::uint8_t> stream, std::int64_t pos, const index_entry& record,
                       const std::shared_ptr<const void>& source)
    : idx(record), data(std::make_shared<DATA>()) {
    data->head = this;
    const auto size = static_cast<std::size_t>(stored_size());
    if (source && pos >= 0 && static_cast<std::uint64_t>(pos) + size <= stream.size()) {
        data->bytes = stream.subspan(static_cast<std::size_t>(pos), size);
        data->source = source;
        return;
    }
    std::vector<std::uint8_t> copy;
    if (pos < 0) {
        copy.resize(size);
        read_at(stream, pos, copy);
    } else {
        // Present bytes are copied once; the zeros past the stream's end are appended.
        const std::size_t from = std::min(static_cast<std::size_t>(pos), stream.size());
        const std::size_t to = std::min(from + size, stream.size());
        copy.reserve(size);
        copy.assign(stream.data() + from, stream.data() + to);
        copy.resize(size);
    }
    data->take(std::move(copy));
}

DBPF_ENTRY::DBPF_ENTRY(const index_entry& record) : idx(record) {}

DBPF_ENTRY::~DBPF_ENTRY() {
    if (duplicate_of != nullptr) duplicate_of->duplicated_by = duplicated_by;
    if (duplicated_by != nullptr) duplicated_by->duplicate_of = duplicate_of;
    if (data && data->head == this) data->head = duplicated_by;
}

void DBPF_ENTRY::link_to(DBPF_ENTRY& predecessor) {
    duplicate_of = &predecessor;
    predecessor.duplicated_by = this;
    if (data && data->head == this) data->head = nullptr;
    data = predecessor.data;
    update_idx();
}

void DBPF_ENTRY::update_idx() {
    if (duplicate_of == nullptr) return;
    const DBPF_ENTRY* head = data ? data->head : nullptr;
    if (head == nullptr) {
        // A chain put together by hand: find its head the long way.
        head = duplicate_of;
        while (head->duplicate_of != nullptr) head = head->duplicate_of;
    }
    DBPF_ENTRY* top = this;
    while (top->duplicate_of != head && top->duplicate_of != nullptr &&
           !same_location(top->duplicate_of->idx, head->idx)) {
        top = top->duplicate_of;
    }
    for (DBPF_ENTRY* e = this;; e = e->duplicate_of) {
        take_location(e->idx, head->idx);
        if (e == top) break;
    }
}

bool DBPF_ENTRY::is_compressed() const {
    if (stored_size() != idx.mem_size) return true;
    if (idx.compressed != MARK_COMPRESSED || !data || stored_size() > INT_MAX) return false;
    // Plain encoders may leave a stream exactly as long as its content; bytes
    // that decode to exactly their own length under the compressed marker are
    // such a stream, anything else is the content itself.
    const std::size_t have = std::min<std::size_t>(data->bytes.size(), stored_size());
    return have == stored_size() && codec::decoded_size(data->bytes.first(have)).value_or(SIZE_MAX) == idx.mem_size;
}

void DBPF_ENTRY::check_stream() const {
    const std::uint32_t src_len = stored_size();
    const std::uint32_t dst_len = idx.mem_size;
    // A stream that does not produce exactly mem_size bytes fails the decode
    // anyway; walking its codes first keeps a forged mem_size from sizing a
    // huge buffer.
    if (dst_len > INT_MAX || dst_len > static_cast<std::uint64_t>(src_len) * MAX_EXPANSION || !data ||
        data->bytes.size() < src_len || codec::decoded_size(data->bytes.first(src_len)).value_or(SIZE_MAX) != dst_len) {
        throw Fatal(hex_message("FATAL: Couldn't decompress data at 0x%X: Probably corrupt file\n", idx.offset));
    }
}

std::vector<std::uint8_t> DBPF_ENTRY::decoded(StreamCheck stream_check) const {
    if (stream_check == StreamCheck::needed) check_stream();
    std::vector<std::uint8_t> out(idx.mem_size);
    if (!codec::decompress(data->bytes.first(stored_size()), out, codec::DecodeMode::strict)) {
        throw Fatal(hex_message("FATAL: Couldn't decompress data at 0x%X: Probably corrupt file\n", idx.offset));
    }
    return out;
}

void DBPF_ENTRY::compress(StreamCheck stream_check) {
    if (!data) return;
    const bool was_compressed = is_compressed();
    std::vector<std::uint8_t> expanded;
    if (was_compressed) expanded = decoded(stream_check);
    const std::span<const std::uint8_t> source = was_compressed ? expanded : data->bytes;

    codec::Result<std::vector<std::uint8_t>> stream = entry_compressor(source);
    if (!stream || stream->size() >= stored_size()) return;

    std::vector<std::uint8_t> check(source.size());
    if (!codec::decompress(*stream, check, codec::DecodeMode::strict) ||
        !std::equal(check.begin(), check.end(), source.begin())) {
        throw Fatal(
            hex_message("FATAL: New compressed data at 0x%X does not decode back to the original\n", idx.offset));
    }
    data->take(std::move(*stream));
    idx.compressed = MARK_COMPRESSED;
    idx.disk_size = static_cast<std::uint32_t>(data->bytes.size()) | DISK_SIZE_FLAG;
}

void DBPF_ENTRY::decompress(StreamCheck stream_check) {
    if (!data || !is_compressed()) return;
    data->take(decoded(stream_check));
    idx.disk_size = idx.mem_size | DISK_SIZE_FLAG;
    idx.compressed = MARK_UNCOMPRESSED;
}

void DBPF_ENTRY::write(ByteSink& out) const {
    const std::size_t size = stored_size();
    const std::size_t have = data ? std::min(size, data->bytes.size()) : 0;
    if (have != 0) out.put(data->bytes.first(have));
    out.put_zeros(size - have);
}

}  // namespace dbpf
