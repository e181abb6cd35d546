// The package index: its eight stored layouts, parsing, writing and refactoring.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace dbpf {

inline constexpr std::uint32_t INDEX_CONST_TYPE = 1;
inline constexpr std::uint32_t INDEX_CONST_GROUP = 2;
inline constexpr std::uint32_t INDEX_CONST_INSTANCE_HIGH = 4;

// The key a resource is listed under.
struct ResourceKey {
    std::uint32_t type = 0;
    std::uint32_t group = 0;
    std::uint64_t instance = 0;
    bool operator==(const ResourceKey&) const = default;
};

// Where and how a resource's bytes are stored: the fields of an index record
// other than the key.
struct Storage {
    std::uint32_t offset = 0;
    std::uint32_t disk_size = 0;  // bit 31 is a flag; the stored size is disk_size & 0x7FFFFFFF
    std::uint32_t mem_size = 0;
    std::uint16_t compressed = 0;  // 0xFFFF compressed stream, 0x0000 stored plainly
    std::uint16_t tail_flag = 0;
    bool operator==(const Storage&) const = default;

    std::uint32_t stored_size() const { return disk_size & 0x7FFFFFFFu; }
};

// One resource's index record in memory, whatever the stored layout: its key
// and its storage.
struct IndexRecord : ResourceKey, Storage {
    bool operator==(const IndexRecord&) const = default;

    const ResourceKey& key() const { return *this; }
    const Storage& storage() const { return *this; }
};

struct IndexHeader {
    std::uint32_t flags = 0;
    std::uint32_t type = 0;
    std::uint32_t group = 0;
    std::uint32_t instance_high = 0;
};

class Index {
   public:
    // count zero-filled records, flags 0.
    explicit Index(std::uint32_t count);
    // Parses count records from a stored index beginning with its flags word.
    // The caller guarantees raw holds stored_size(flags, count) bytes; bytes
    // past raw's end would read as zero.
    Index(std::span<const std::uint8_t> raw, std::uint32_t count);

    std::uint32_t flags() const { return header.flags; }

    static std::uint32_t header_size(std::uint32_t flags);
    static std::uint32_t entry_size(std::uint32_t flags);
    static std::uint64_t stored_size(std::uint32_t flags, std::uint32_t count);
    std::uint32_t header_size() const { return header_size(header.flags); }
    std::uint32_t entry_size() const { return entry_size(header.flags); }
    std::uint64_t size() const { return stored_size(header.flags, count()); }
    std::uint32_t count() const { return static_cast<std::uint32_t>(entries.size()); }

    // Appends the whole index (flags word as held, high bits included).
    void write(std::vector<std::uint8_t>& out) const;
    // Picks the most compact layout for the records held; drops flag bits above 2.
    void choose_compact_layout();

    IndexHeader header;
    std::vector<IndexRecord> entries;

   private:
    // Appends record i (i < count()) in the current layout.
    void write_entry(std::vector<std::uint8_t>& out, std::uint32_t i) const;
};

}  // namespace dbpf
