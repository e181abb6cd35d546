// The start of handling any file: open it, measure it, read its first bytes, tell its kind.
//
// Only the first 96 bytes are read until the file is known to be a package or
// a Sims3Pack, so an unrelated large file costs one small read.
#include "driver/file_start.h"

#include <limits>

#include "dbpf/package_kind.h"
#include "driver/messages.h"
#include "platform/file_io.h"
#include "s3pack/s3pack.h"

namespace driver {

namespace {

// Files of this many bytes or fewer cannot hold a package header.
constexpr std::int64_t MAX_BAD_LENGTH = 95;

// A package's offsets are 32-bit: nothing from 4 GiB on belongs to it, so no
// more of a longer file is read.
constexpr std::int64_t PACKAGE_REACH = std::int64_t{1} << 32;
constexpr std::int64_t WHOLE_FILE = std::numeric_limits<std::int64_t>::max();

}  // namespace

std::optional<FileStart> start_file(const char* path, bool writable, bool walked, FileOutcome& outcome) {
    FileStart start;
    // A file found in a folder is opened only if it is no link: one may have
    // taken its place since the walk, and a walk follows no link.
    start.file = std::make_shared<platform::FileHandle>(platform::open_existing(path, writable, !walked));
    if (!*start.file) {
        const platform::SystemError error = platform::last_system_error();
        if (walked && platform::is_link(path)) return std::nullopt;
        outcome.text += line_of(FileLine::cannot_open, path);
        outcome.unchanged = open_failure(error, path, writable);
        outcome.unread = true;
        return std::nullopt;
    }
    // Directories, pipes and devices are no package; they are passed over
    // like any other file of unknown kind and are never replaced.
    const std::optional<std::int64_t> length = platform::regular_file_size(*start.file);
    if (!length) {
        outcome.other_kind = true;
        return std::nullopt;
    }

    start.length = *length;
    if (!platform::read_at(*start.file, 0, start.first_bytes)) {
        outcome.text += line_of(FileLine::cannot_read, path);
        outcome.unchanged = read_failure();
        outcome.unread = true;
        return std::nullopt;
    }
    if (start.length <= MAX_BAD_LENGTH) {
        // A small file found in a folder is just a file of another kind,
        // unless it begins like one of ours.
        const bool like_ours =
            dbpf::starts_like_package(start.first_bytes) || s3pack::starts_like_sims3pack(start.first_bytes);
        if (!walked || like_ours) outcome.text += bad_file_line(path, start.length);
        outcome.other_kind = !like_ours;
        outcome.too_short = like_ours;
        return std::nullopt;
    }
    return start;
}

std::shared_ptr<const platform::FileBuffer> read_contents(const FileStart& start, bool package) {
    return platform::FileBuffer::read(*start.file, start.length, package ? PACKAGE_REACH : WHOLE_FILE);
}

}  // namespace driver
