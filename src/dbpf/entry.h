// One resource of a package, with its record and its (possibly shared) stored bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "dbpf/index.h"

namespace dbpf {

class DBPF;

// The stored bytes of one resource, shared by the members of a duplicate
// chain; the shared_ptr's count is the number of entries using it.
struct DATA {
    std::vector<std::uint8_t> buf;
};

class DBPF_ENTRY {
   public:
    // Copies record and reads its stored bytes (disk_size & 0x7FFFFFFF of them)
    // from stream position pos; bytes past the stream's end are zero.
    DBPF_ENTRY(std::span<const std::uint8_t> stream, std::int64_t pos, const index_entry& record);
    DBPF_ENTRY(const DBPF_ENTRY&) = delete;
    DBPF_ENTRY& operator=(const DBPF_ENTRY&) = delete;
    // Takes the entry out of its chain, joining its neighbours.
    ~DBPF_ENTRY();

    std::uint32_t stored_size() const { return idx.disk_size & 0x7FFFFFFFu; }
    bool is_compressed() const { return stored_size() != idx.mem_size; }
    const std::uint8_t* getdata() const { return data->buf.data(); }

    // Heads only. Throw Fatal on a stream that does not decode.
    void compress();
    void decompress();
    void write(std::vector<std::uint8_t>& out) const;
    // Gives a duplicate its head's offset, sizes and markers; keeps its own key.
    void update_idx();

    DBPF* owner = nullptr;
    index_entry idx;
    DBPF_ENTRY* duplicate_of = nullptr;
    DBPF_ENTRY* duplicated_by = nullptr;
    std::shared_ptr<DATA> data;
};

}  // namespace dbpf
