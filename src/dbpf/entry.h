// One resource of a package: the key it is listed under, and the stored data that all listings of it share.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "codec/codec.h"
#include "dbpf/byte_sink.h"
#include "dbpf/index.h"

namespace dbpf {

// Whether a stream still has to be measured before it is decoded.
enum class StreamCheck { needed, done };

// Whether stored data may view the buffer it is read from, instead of copying
// it; whoever allows it keeps that buffer alive for as long as it is viewed.
enum class Borrowing { no, allowed };

// The compressor StoredData::compress() calls: codec::try_compress, replaceable
// so that tests can feed the verified rewrite a faulty one.
using Compressor = codec::Result<std::vector<std::uint8_t>> (*)(std::span<const std::uint8_t>);
extern Compressor entry_compressor;

// The bytes of one distinct resource exactly as the package stores them (a
// compressed stream or the content itself), with the record fields that
// describe them. compress() and decompress() replace both together, so every
// listing of the resource reads the new bytes and their new description.
//
// The bytes are either held here or borrowed from the buffer they were read
// from, until a pass replaces them; they are never changed in place.
class StoredData {
   public:
    // Reads storage.stored_size() bytes from stream position pos; bytes past
    // the stream's end are zero. With Borrowing::allowed, bytes that lie
    // wholly inside the stream are viewed there instead of copied.
    StoredData(std::span<const std::uint8_t> stream, std::int64_t pos, const Storage& storage,
               Borrowing borrowing = Borrowing::no);

    const Storage& storage() const { return storage_; }
    std::uint32_t stored_size() const { return storage_.stored_size(); }
    // stored_size() bytes.
    std::span<const std::uint8_t> bytes() const { return is_borrowed_ ? borrowed_ : std::span(owned_); }
    bool borrowed() const { return is_borrowed_; }

    // Whether the stored bytes are a stream to be decoded to mem_size bytes:
    // always when the two sizes differ; when they are equal, only for data
    // marked compressed whose bytes decode to exactly that many.
    bool is_compressed() const;

    // Throws Fatal unless the stored stream decodes to exactly mem_size bytes.
    // Walks the stream's codes without writing anything.
    void check_stream() const;

    // Throw Fatal on a stream that does not decode (with StreamCheck::done,
    // the caller has run check_stream() on the bytes held now, and the stream
    // is not walked again before it is decoded), and compress() also when a
    // new stream does not decode back to its source; nothing changes then.
    // compress() keeps the stored bytes, undecoded, of a resource whose
    // content the compressor cannot take (see fits_compressor()).
    void compress(StreamCheck stream_check = StreamCheck::needed);
    void decompress(StreamCheck stream_check = StreamCheck::needed);

    // Whether the content (mem_size bytes) is short enough for the
    // compressor; compress() decodes nothing else.
    bool fits_compressor() const;

    // Appends the stored bytes.
    void write(ByteSink& out) const;

   private:
    // The stored stream expanded to mem_size bytes; Fatal when it does not decode.
    std::vector<std::uint8_t> decoded(StreamCheck stream_check) const;
    // Holds new_bytes from now on; lets go of borrowed ones.
    void take(std::vector<std::uint8_t> new_bytes);

    Storage storage_;
    std::vector<std::uint8_t> owned_;
    std::span<const std::uint8_t> borrowed_;
    bool is_borrowed_ = false;
};

// One listing of a package's index: the key and which of the package's
// stored data it names. A resource listed twice is two entries naming one
// stored data; each entry's record is its key with that data's storage.
struct Listing {
    ResourceKey key;
    std::uint32_t data = 0;
};

}  // namespace dbpf
