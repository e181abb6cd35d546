// Packages and Sims3Packs built byte by byte from named fields, for the tests and the benchmarks.
//
// Nothing here reads a file: the builders write exactly the fields they are
// given, so a test can make any file, well formed or not, and say in its own
// terms what is odd about it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dbpf/index.h"

namespace support {

using Bytes = std::vector<std::uint8_t>;

// Little-endian fields, appended or set in place.
void append_le16(Bytes& out, std::uint16_t value);
void append_le32(Bytes& out, std::uint32_t value);
void append(Bytes& out, std::string_view text);
void append(Bytes& out, const Bytes& more);
void put_le32(Bytes& out, std::size_t pos, std::uint32_t value);
std::uint32_t get_le32(const Bytes& in, std::size_t pos);

Bytes bytes_of(std::string_view text);
Bytes concat(std::initializer_list<Bytes> parts);

// A resource's key: what names it in the index.
using Key = dbpf::ResourceKey;

// A stored index in the layout flags give: the flags word, the fields every
// record shares (taken from the first record), then the records.
Bytes index_bytes(std::uint32_t flags, const std::vector<dbpf::IndexRecord>& records);
// The layout that writes once every key field all records share with the first.
std::uint32_t most_compact_flags(const std::vector<dbpf::IndexRecord>& records);

// A package: the 96-byte header, the stored bytes from offset 96, the index.
struct PackageBuilder {
    std::string magic = "DBPF";
    // Whether the header holds its fields (version 2.0, entry count, index
    // size, index version 3, index offset); without them it holds the magic
    // alone and zeros, like a damaged header.
    bool header_fields = true;
    // Further header words by offset (reserved fields, or a field made wrong),
    // written over the fields above.
    std::map<std::size_t, std::uint32_t> header_words;
    // The index layout; none: the most compact one.
    std::optional<std::uint32_t> index_flags = 0;
    Bytes data;  // the stored bytes, from offset 96
    std::vector<dbpf::IndexRecord> records;

    // Appends stored bytes and a record for them: offset, stored size (with
    // bit 31 set), mem_size and the compressed marker (0xFFFF or 0), tail
    // flag 1. Without a key the record gets one of its own.
    dbpf::IndexRecord& add(const Bytes& stored, std::uint32_t mem_size, std::uint16_t compressed,
                           std::optional<Key> key = std::nullopt);
    dbpf::IndexRecord& add_plain(const Bytes& content, std::optional<Key> key = std::nullopt);
    // Lists resource `of` again under a key of its own.
    dbpf::IndexRecord& add_listing(std::size_t of);

    Bytes build() const;
};

// A Sims3Pack: the magic's length and text, a header word, the manifest's
// length, the manifest, then the data area.
struct Sims3PackBuilder {
    std::int32_t magic_length = 7;
    std::string magic = "TS3Pack";  // its first 7 characters are written
    std::uint16_t header_word = 0x0101;
    std::optional<std::uint32_t> manifest_length;  // none: the manifest's real length
    std::string manifest;
    Bytes data;

    Bytes build() const;
};

}  // namespace support
