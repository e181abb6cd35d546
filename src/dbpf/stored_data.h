// The stored data of one distinct resource, which every listing of it in a package shares.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "codec/codec.h"
#include "common/byte_sink.h"
#include "dbpf/index.h"
#include "dbpf/pass_context.h"

namespace dbpf {

// Whether a stream still has to be measured before it is decoded.
enum class StreamCheck { needed, done };

// Whether stored data may view the buffer it is read from, instead of copying
// it; whoever allows it keeps that buffer alive for as long as it is viewed.
enum class Borrowing { no, allowed };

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
    // compress() makes its stream with context's compressor for slot, the
    // slot of the pass's job it runs in (0 outside a pass), and keeps the
    // stored bytes, undecoded, of a resource whose content the compressor
    // cannot take (see fits_compressor()).
    void compress(PassContext& context, std::size_t slot, StreamCheck stream_check = StreamCheck::needed);
    void decompress(StreamCheck stream_check = StreamCheck::needed);

    // Whether the content (mem_size bytes) is short enough for the
    // compressor; compress() decodes nothing else.
    bool fits_compressor() const;

    // Appends the stored bytes.
    void write(common::ByteSink& out) const;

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

}  // namespace dbpf
