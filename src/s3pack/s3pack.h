// A Sims3Pack container: manifest head, one item per packaged-file block, packaged files.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "dbpf/basicfile.h"

namespace s3pack {

// A packaged file kept as raw bytes.
class CRAPFILE : public dbpf::BASICFILE {
   public:
    // Copies size bytes from stream position pos; bytes past the stream's end are zero.
    CRAPFILE(std::span<const std::uint8_t> stream, std::int64_t pos, std::uint32_t size);
    void write(std::vector<std::uint8_t>& out) override;
    std::uint32_t filesize() override { return static_cast<std::uint32_t>(data.size()); }

    std::vector<std::uint8_t> data;
};

// One "<PackagedFile>" block of the manifest and its packaged file.
class S3PACK_ITEM {
   public:
    // hdr runs from "<PackagedFile>" through "</PackagedFile>".
    explicit S3PACK_ITEM(std::string hdr);

    // Measures the packaged file as written now: sets length and crc.
    void recalc();
    // recalc, then appends the block with its Offset, Length and Crc replaced.
    void writehdr(std::vector<std::uint8_t>& out);

    std::int32_t offset = 0;
    std::int32_t length = 0;
    std::uint64_t crc = 0;
    std::string hdr;
    std::unique_ptr<dbpf::BASICFILE> file;
};

class S3PACK : public dbpf::BASICFILE {
   public:
    // Loads the container that starts at stream position start. Throws
    // dbpf::Fatal on a container (or packaged package) it cannot use.
    explicit S3PACK(std::span<const std::uint8_t> stream, std::int64_t start = 0);

    void decompress();
    void recompress();
    void write(std::vector<std::uint8_t>& out) override;
    int filetype() const override { return dbpf::FILETYPE_S3PACK; }

    std::vector<std::uint8_t> manifest_head;
    std::vector<std::unique_ptr<S3PACK_ITEM>> items;
};

}  // namespace s3pack
