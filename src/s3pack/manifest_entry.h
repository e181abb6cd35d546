// One "<PackagedFile>" block of a Sims3Pack's manifest, with the packaged file it describes.
#pragma once

#include <cstdint>
#include <string>

#include "common/byte_sink.h"
#include "s3pack/manifest.h"
#include "s3pack/packaged_file.h"

namespace s3pack {

// One "<PackagedFile>" block of the manifest and its packaged file.
class ManifestEntry {
   public:
    // block_text runs from "<PackagedFile>" through "</PackagedFile>"; block
    // is what read_block() reads from it (the one-argument form reads it).
    // offset and length start as the block's values. The packaged file is
    // empty until the container sets it.
    ManifestEntry(std::string block_text, const ManifestBlock& block);
    explicit ManifestEntry(std::string block_text);

    // Whether the block, with its Offset and Length replaced by these values,
    // still tells a reader where its file lies and how long it is: every
    // Offset, Length and Crc element can be replaced (none begins inside
    // another), a missing Offset stands for 0, and a missing Length for a
    // package that runs to the end or an empty raw file, either of them the
    // last data written (reaches_end), so that it is read back as it was
    // written and its Crc covers all it reaches.
    bool can_describe(std::uint64_t new_offset, std::uint64_t new_length, bool package, bool reaches_end) const;

    // Hands the block to out with its Offset, Length and Crc replaced by the
    // item's values.
    void write_block(common::ByteSink& out) const;

    // The Length element's presence, as read.
    bool has_length() const { return block_.has_length(); }

    std::int32_t offset = 0;
    std::int32_t length = 0;
    std::uint64_t crc = 0;
    std::string block_text;
    PackagedFile file;

   private:
    // The elements of block_text, as read.
    ManifestBlock block_;
};

}  // namespace s3pack
