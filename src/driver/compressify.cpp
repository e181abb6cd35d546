// The front of the per-file pipeline: open, size check, header repair, and the test of the file's kind.
//
// Only the first 96 bytes are read until the file is known to be a package or
// a Sims3Pack, so an unrelated large file costs one small read. Both kinds are
// then read whole into one buffer, and the input is closed before anything
// is written.
#include "driver/compressify.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include "dbpf/header.h"
#include "driver/file_buffer.h"
#include "driver/file_io.h"
#include "driver/pipelines.h"
#include "driver/unique_fd.h"

namespace driver {

namespace {

// Files of this many bytes or fewer cannot hold a package header.
constexpr off_t MAX_BAD_LENGTH = 95;

constexpr char S3PACK_MAGIC[] = "TS3Pack";
constexpr std::size_t S3PACK_MAGIC_POS = 4;
constexpr std::size_t S3PACK_MAGIC_LEN = 7;

// A package's offsets are 32-bit: nothing from 4 GiB on belongs to it, so no
// more of a longer file is read.
constexpr off_t PACKAGE_REACH = off_t{1} << 32;
constexpr off_t WHOLE_FILE = std::numeric_limits<off_t>::max();

bool is_s3pack(const std::array<std::uint8_t, dbpf::HEADER_SIZE>& first_bytes) {
    return std::memcmp(first_bytes.data() + S3PACK_MAGIC_POS, S3PACK_MAGIC, S3PACK_MAGIC_LEN) == 0;
}

}  // namespace

void compressify(const char* path, std::uint32_t flags) {
    const bool fix_only = (flags & FLAG_FIX_ONLY) != 0;
    // Fix only may write the header back through this descriptor. O_NONBLOCK
    // keeps a named pipe from blocking the open; it means nothing for a file.
    unique_fd fd(::open(path, (fix_only ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        std::printf("Could not stat %s\n", path);
        return;
    }
    // Directories, pipes and devices are no package; they are passed over
    // like any other file of unknown kind and are never replaced.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;

    const off_t length = ::lseek(fd.get(), 0, SEEK_END);
    if (length < 0) {
        std::printf("ERROR: Couldn't read %s!\n", path);
        return;
    }
    if (length <= MAX_BAD_LENGTH) {
        std::printf("%s: Bad file %d!\n", path, static_cast<int>(length));
        return;
    }

    dbpf::dbpf_header header;
    if (!read_at(fd.get(), 0, header.raw)) {
        std::printf("ERROR: Couldn't read %s!\n", path);
        return;
    }
    const std::array<std::uint8_t, dbpf::HEADER_SIZE> first_bytes = header.raw;

    std::shared_ptr<const file_buffer> contents;
    if (header.magic_is("DBPP")) {
        contents = file_buffer::read(fd.get(), length, PACKAGE_REACH);
        if (!contents) {
            std::printf("ERROR: Couldn't read %s!\n", path);
            return;
        }
        // On failure the repair prints why and leaves header as it was read.
        (void)dbpf::fix_header(contents->bytes(), header, (flags & FLAG_FORCE_REPAIR) != 0);
        if (fix_only) {
            // Only the 96 header bytes change; one small write either happens
            // or not, and it is synced before success is reported.
            if (write_all_at(fd.get(), 0, header.raw) && ::fsync(fd.get()) == 0 && fd.close()) {
                std::printf("%s - fix only\n", path);
            } else {
                std::printf("ERROR: Couldn't write %s!\n", path);
            }
            return;
        }
    }

    // A "DBPP" header whose repair failed is still "DBPP" here and, with no
    // "TS3Pack" behind it, is passed over without another message.
    const bool package = header.magic_is("DBPF");
    if (!package && !is_s3pack(first_bytes)) return;
    if (package && (header.major_version() != 2 || header.minor_version() != 0)) {
        std::printf("%s: not a Sims3 package?\n", path);
        return;
    }

    if (!contents) {
        contents = file_buffer::read(fd.get(), length, package ? PACKAGE_REACH : WHOLE_FILE);
        if (!contents) {
            std::printf("ERROR: Couldn't read %s!\n", path);
            return;
        }
    }
    fd.reset();
    if (package) {
        package_pipeline(path, std::move(contents), flags);
    } else {
        s3pack_pipeline(path, std::move(contents), flags);
    }
}

}  // namespace driver
