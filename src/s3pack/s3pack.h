// A Sims3Pack container: manifest head, one item per packaged-file block, packaged files.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "dbpf/basicfile.h"

namespace s3pack {

// Thrown by S3PACK::write, before it appends anything, for a container that
// cannot be written. what() is the whole message to print ("ERROR: ...\n");
// the file is to be left as it is and the run goes on.
class Refused : public std::runtime_error {
   public:
    explicit Refused(const std::string& message) : std::runtime_error(message) {}
};

// Offset, Length and the manifest length are stored as signed 32-bit values.
inline constexpr std::uint64_t MAX_AREA = 0x7FFFFFFFu;

// While loading, a container may hold in memory at most its own length plus
// max(LOAD_SLACK_MIN, its own length): room for zero-filled bytes past the end
// of the file and for packaged files whose ranges overlap. Beyond that it is
// refused with dbpf::Fatal.
inline constexpr std::uint64_t LOAD_SLACK_MIN = 64u << 20;

// A packaged file kept as raw bytes.
class CRAPFILE : public dbpf::BASICFILE {
   public:
    // Copies size bytes from stream position pos; bytes outside the stream are zero.
    CRAPFILE(std::span<const std::uint8_t> stream, std::int64_t pos, std::uint32_t size);
    void write(std::vector<std::uint8_t>& out) override;
    std::uint32_t filesize() override { return static_cast<std::uint32_t>(data.size()); }

    std::vector<std::uint8_t> data;
};

// One "<PackagedFile>" block of the manifest and its packaged file.
class S3PACK_ITEM {
   public:
    // hdr runs from "<PackagedFile>" through "</PackagedFile>". Reads offset
    // and length from its first Offset and Length elements (0 when missing).
    explicit S3PACK_ITEM(std::string hdr);

    // Whether the block, with its Offset and Length replaced by these values,
    // still tells a reader where its file lies and how long it is: every
    // Offset, Length and Crc element can be replaced (none begins inside
    // another), a missing Offset stands for 0, and a missing Length for a
    // package that runs to the end or an empty raw file, either of them the
    // last data written (reaches_end), so that it is read back as it was
    // written and its Crc covers all it reaches.
    bool can_describe(std::uint64_t new_offset, std::uint64_t new_length, bool package, bool reaches_end) const;

    // Measures the packaged file as written now: sets length and crc. The
    // second form writes the file at the end of buf, measures it there and
    // cuts buf back to its former size: in spare capacity it allocates nothing.
    void recalc();
    void recalc(std::vector<std::uint8_t>& buf);
    // recalc (measuring in out's spare room), then appends the block with its
    // Offset, Length and Crc replaced.
    void writehdr(std::vector<std::uint8_t>& out);

    std::int32_t offset = 0;
    std::int32_t length = 0;
    bool has_length = false;  // the block has a Length element
    std::uint64_t crc = 0;
    std::string hdr;
    std::unique_ptr<dbpf::BASICFILE> file;

   private:
    void append_block(std::vector<std::uint8_t>& out) const;
};

class S3PACK : public dbpf::BASICFILE {
   public:
    // Loads the container that starts at stream position start. Throws
    // dbpf::Fatal on a container (or packaged package) it cannot use.
    explicit S3PACK(std::span<const std::uint8_t> stream, std::int64_t start = 0);

    // Decompress, or re-encode the compressed resources of, every packaged
    // package. Before any package changes, throw dbpf::Fatal as the package
    // passes would (a stream that does not decode, a package beyond 4 GiB),
    // and Refused when the data area would exceed MAX_AREA with the streams
    // decoded.
    void decompress();
    void recompress();
    // Appends the whole container. Throws Refused, with out untouched, when
    // the data area or the manifest would not fit the 32-bit fields.
    void write(std::vector<std::uint8_t>& out) override;
    // The same bytes as write(), but each packaged file is released as soon as
    // it is in the output, so the container and its output are never both
    // whole in memory. Afterwards the items have no files: the container is
    // fit only for destruction. Throws Refused like write(), with nothing
    // appended or released.
    void write_and_release(std::vector<std::uint8_t>& out);
    int filetype() const override { return dbpf::FILETYPE_S3PACK; }

    std::vector<std::uint8_t> manifest_head;
    std::vector<std::unique_ptr<S3PACK_ITEM>> items;
    // Elements after the last block (a thumbnail, say), up to the root's
    // closing tag, without the white space before that tag; written back
    // where they stood. Empty when there is nothing but white space.
    std::vector<std::uint8_t> manifest_tail;

    // Throws Refused, as write() would, for a container that cannot be written.
    void check_writable();

   private:
    struct Layout {
        std::vector<std::uint32_t> sizes;  // of each packaged file
        std::uint64_t data_area = 0;
        std::uint64_t manifest_bound = 0;
    };
    Layout lay_out();
    void check_decoded_area(bool only_marked);
    void write_container(std::vector<std::uint8_t>& out, bool release);
};

}  // namespace s3pack
