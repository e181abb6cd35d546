// StoredData: one distinct resource's stored bytes and their description, and their compression.
//
// A package keeps the bytes of a resource once, however often its index
// lists the resource: every listing (Listing) names the one StoredData,
// and takes from it everything in its index record but its own key. A pass
// changes the bytes and their description together, here, so no listing can
// be left describing bytes that are gone.
//
// compress() verifies every stream it keeps: the new stream is decoded again
// and compared with its source before it replaces any stored byte, so a
// compressor fault can never reach a user's file.
#include "dbpf/stored_data.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

#include "codec/codec.h"
#include "common/bytes.h"
#include "dbpf/errors.h"

namespace dbpf {

using common::read_at;

namespace {

constexpr std::uint32_t DISK_SIZE_FLAG = 0x80000000u;
constexpr std::uint16_t MARK_COMPRESSED = 0xFFFF;
constexpr std::uint16_t MARK_UNCOMPRESSED = 0x0000;
// A four-byte copy code yields at most 1,028 bytes, the most output any code
// byte can give; a stream of n bytes therefore never expands beyond n * 257.
constexpr std::uint64_t MAX_EXPANSION = 257;

}  // namespace

StoredData::StoredData(std::span<const std::uint8_t> stream, std::int64_t pos, const Storage& storage,
                       Borrowing borrowing)
    : storage_(storage) {
    const auto size = static_cast<std::size_t>(stored_size());
    if (borrowing == Borrowing::allowed && pos >= 0 && static_cast<std::uint64_t>(pos) + size <= stream.size()) {
        borrowed_ = stream.subspan(static_cast<std::size_t>(pos), size);
        is_borrowed_ = true;
        return;
    }
    if (pos < 0) {
        owned_.resize(size);
        read_at(stream, pos, owned_);
    } else {
        // Present bytes are copied once; the zeros past the stream's end are appended.
        const std::size_t from = std::min(static_cast<std::size_t>(pos), stream.size());
        const std::size_t to = std::min(from + size, stream.size());
        owned_.reserve(size);
        owned_.assign(stream.data() + from, stream.data() + to);
        owned_.resize(size);
    }
}

void StoredData::take(std::vector<std::uint8_t> new_bytes) {
    owned_ = std::move(new_bytes);
    borrowed_ = {};
    is_borrowed_ = false;
}

bool StoredData::is_compressed() const {
    if (stored_size() != storage_.mem_size) return true;
    if (storage_.compressed != MARK_COMPRESSED || stored_size() > INT_MAX) return false;
    // Plain encoders may leave a stream exactly as long as its content; bytes
    // that decode to exactly their own length under the compressed marker are
    // such a stream, anything else is the content itself.
    return codec::decoded_size(bytes().first(stored_size())).value_or(SIZE_MAX) == storage_.mem_size;
}

void StoredData::check_stream() const {
    const std::uint32_t src_len = stored_size();
    const std::uint32_t dst_len = storage_.mem_size;
    // A stream that does not produce exactly mem_size bytes fails the decode
    // anyway; walking its codes first keeps a forged mem_size from sizing a
    // huge buffer.
    if (dst_len > INT_MAX || dst_len > static_cast<std::uint64_t>(src_len) * MAX_EXPANSION ||
        codec::decoded_size(bytes().first(src_len)).value_or(SIZE_MAX) != dst_len) {
        throw Fatal(FatalKind::stream_does_not_decode, storage_.offset);
    }
}

std::vector<std::uint8_t> StoredData::decoded(StreamCheck stream_check) const {
    if (stream_check == StreamCheck::needed) check_stream();
    std::vector<std::uint8_t> out(storage_.mem_size);
    if (!codec::decompress(bytes().first(stored_size()), out, codec::DecodeMode::strict)) {
        throw Fatal(FatalKind::stream_does_not_decode, storage_.offset);
    }
    return out;
}

void StoredData::compress(PassContext& context, std::size_t slot, StreamCheck stream_check) {
    const bool was_compressed = is_compressed();
    // Content longer than the compressor takes could never be encoded anew:
    // its stream is kept as it is, without decoding it for nothing. It has
    // been measured all the same, so a stream that does not decode is still
    // found.
    if (!fits_compressor()) {
        if (stream_check == StreamCheck::needed && was_compressed) check_stream();
        return;
    }
    std::vector<std::uint8_t> expanded;
    if (was_compressed) expanded = decoded(stream_check);
    const std::span<const std::uint8_t> source = was_compressed ? std::span<const std::uint8_t>(expanded) : bytes();

    codec::Result<std::vector<std::uint8_t>> stream = context.try_compress(slot, source);
    if (!stream || stream->size() >= stored_size()) return;

    std::vector<std::uint8_t> check(source.size());
    if (!codec::decompress(*stream, check, codec::DecodeMode::strict) ||
        !std::equal(check.begin(), check.end(), source.begin())) {
        throw Fatal(FatalKind::new_stream_does_not_decode_back, storage_.offset);
    }
    const auto new_size = static_cast<std::uint32_t>(stream->size());
    take(std::move(*stream));
    storage_.compressed = MARK_COMPRESSED;
    storage_.disk_size = new_size | DISK_SIZE_FLAG;
}

bool StoredData::fits_compressor() const { return storage_.mem_size <= codec::MAX_INPUT_LEN; }

void StoredData::decompress(StreamCheck stream_check) {
    if (!is_compressed()) return;
    take(decoded(stream_check));
    storage_.disk_size = storage_.mem_size | DISK_SIZE_FLAG;
    storage_.compressed = MARK_UNCOMPRESSED;
}

void StoredData::write(common::ByteSink& out) const {
    if (stored_size() != 0) out.put(bytes());
}

}  // namespace dbpf
