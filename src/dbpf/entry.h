// One resource of a package, with its record and its (possibly shared) stored bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "codec/codec.h"
#include "dbpf/byte_sink.h"
#include "dbpf/index.h"

namespace dbpf {

class DBPF;
class DBPF_ENTRY;

// Whether a stream still has to be measured before it is decoded.
enum class StreamCheck { needed, done };

// The compressor DBPF_ENTRY::compress() calls: codec::try_compress, replaceable
// so that tests can feed the verified rewrite a faulty one.
using Compressor = codec::Result<std::vector<std::uint8_t>> (*)(std::span<const std::uint8_t>);
extern Compressor entry_compressor;

// The stored bytes of one resource, shared by the members of a duplicate
// chain; the shared_ptr's count is the number of entries using it.
//
// bytes either lie in owned, or are borrowed from the buffer the package was
// loaded from, which source then keeps alive; they are never changed in place.
struct DATA {
    std::span<const std::uint8_t> bytes;
    std::vector<std::uint8_t> owned;
    std::shared_ptr<const void> source;
    // The chain's first member, whose record describes bytes. Kept by link_to()
    // and ~DBPF_ENTRY(); lets update_idx() reach it without walking the chain.
    DBPF_ENTRY* head = nullptr;

    // Replaces the bytes with new ones, held here; lets go of the source.
    void take(std::vector<std::uint8_t> new_bytes) {
        owned = std::move(new_bytes);
        bytes = owned;
        source.reset();
    }
};

class DBPF_ENTRY {
   public:
    // Copies record and reads its stored bytes (disk_size & 0x7FFFFFFF of them)
    // from stream position pos; bytes past the stream's end are zero. When
    // source owns the stream's memory, bytes that lie wholly inside the stream
    // are borrowed from it instead of copied.
    DBPF_ENTRY(std::span<const std::uint8_t> stream, std::int64_t pos, const index_entry& record,
               const std::shared_ptr<const void>& source = nullptr);
    // Copies record without reading any bytes; the entry has no DATA until it
    // is linked to a predecessor with link_to().
    explicit DBPF_ENTRY(const index_entry& record);
    DBPF_ENTRY(const DBPF_ENTRY&) = delete;
    DBPF_ENTRY& operator=(const DBPF_ENTRY&) = delete;
    // Takes the entry out of its chain, joining its neighbours.
    ~DBPF_ENTRY();

    std::uint32_t stored_size() const { return idx.disk_size & 0x7FFFFFFFu; }
    // Whether the stored bytes are a stream to be decoded to mem_size bytes:
    // always when the two sizes differ; when they are equal, only for a record
    // marked compressed whose bytes decode to exactly that many.
    bool is_compressed() const;
    const std::uint8_t* getdata() const { return data->bytes.data(); }

    // Makes this entry the new last member of predecessor's chain: gives up its
    // own DATA, shares predecessor's and takes the head's record values.
    // predecessor must be the last member of its chain (duplicated_by null).
    void link_to(DBPF_ENTRY& predecessor);

    // Throws Fatal unless the stored stream decodes to exactly mem_size bytes.
    // Walks the stream's codes without writing anything.
    void check_stream() const;

    // Heads only. Throw Fatal on a stream that does not decode (with
    // StreamCheck::done, the caller has run check_stream() on the bytes held
    // now, and the stream is not walked again before it is decoded), and compress()
    // also when a new stream does not decode back to its source.
    void compress(StreamCheck stream_check = StreamCheck::needed);
    void decompress(StreamCheck stream_check = StreamCheck::needed);
    // Appends the stored bytes, stored_size() of them (zeros where the entry
    // holds fewer).
    void write(ByteSink& out) const;
    // Gives a duplicate its head's offset, sizes and markers, and every stale
    // member between the head and it likewise; each keeps its own key.
    void update_idx();

    DBPF* owner = nullptr;
    index_entry idx;
    DBPF_ENTRY* duplicate_of = nullptr;
    DBPF_ENTRY* duplicated_by = nullptr;
    std::shared_ptr<DATA> data;

   private:
    // The stored stream expanded to mem_size bytes; Fatal when it does not decode.
    std::vector<std::uint8_t> decoded(StreamCheck stream_check) const;
};

}  // namespace dbpf
