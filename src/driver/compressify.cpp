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
#include <new>
#include <string>
#include <utility>

#include "dbpf/fatal.h"
#include "dbpf/header.h"
#include "dbpf/messages.h"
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

namespace {

// The front of the pipeline, up to the hand-over to the package or Sims3Pack
// pipeline. Throws dbpf::Fatal on a file it cannot use.
void handle(const char* path, std::uint32_t flags, bool walked, FileOutcome& outcome) {
    const bool fix_only = (flags & FLAG_FIX_ONLY) != 0;
    // Fix only may write the header back through this descriptor. O_NONBLOCK
    // keeps a named pipe from blocking the open; it means nothing for a file.
    auto fd = std::make_shared<unique_fd>(::open(path, (fix_only ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NONBLOCK));
    if (!*fd) {
        outcome.print("Could not stat %s\n", path);
        return;
    }
    // Directories, pipes and devices are no package; they are passed over
    // like any other file of unknown kind and are never replaced.
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return;

    const off_t length = ::lseek(fd->get(), 0, SEEK_END);
    if (length < 0) {
        outcome.print("ERROR: Couldn't read %s!\n", path);
        return;
    }

    dbpf::dbpf_header header;
    const auto got = read_at(fd->get(), 0, header.raw);
    if (!got) {
        outcome.print("ERROR: Couldn't read %s!\n", path);
        return;
    }
    const std::array<std::uint8_t, dbpf::HEADER_SIZE> first_bytes = header.raw;
    if (length <= MAX_BAD_LENGTH) {
        // A small file found in a folder is just a file of another kind,
        // unless it begins like one of ours.
        if (walked && !header.magic_is("DBPF") && !header.magic_is("DBPP") && !is_s3pack(first_bytes)) return;
        outcome.print("%s: Bad file %d!\n", path, static_cast<int>(length));
        return;
    }

    std::shared_ptr<const file_buffer> contents;
    if (header.magic_is("DBPP")) {
        contents = file_buffer::read(fd->get(), length, PACKAGE_REACH);
        if (!contents) {
            outcome.print("ERROR: Couldn't read %s!\n", path);
            return;
        }
        // On failure the repair says why and leaves header as it was read.
        (void)dbpf::fix_header(contents->bytes(), header, (flags & FLAG_FORCE_REPAIR) != 0);
        if (fix_only) {
            // Only the 96 header bytes change; one small write either happens
            // or not, and it is synced before success is reported.
            outcome.replace = [fd, header] {
                return write_all_at(fd->get(), 0, header.raw) && ::fsync(fd->get()) == 0 && fd->close();
            };
            outcome.replaced_text = std::string(path) + " - fix only\n";
            outcome.failed_text = std::string("ERROR: Couldn't write ") + path + "!\n";
            outcome.size_before = outcome.size_after = static_cast<std::uint64_t>(length);
            return;
        }
    }

    // A "DBPP" header whose repair failed is still "DBPP" here and, with no
    // "TS3Pack" behind it, is passed over without another message.
    const bool package = header.magic_is("DBPF");
    if (!package && !is_s3pack(first_bytes)) return;
    if (package && (header.major_version() != 2 || header.minor_version() != 0)) {
        outcome.print("%s: not a Sims3 package?\n", path);
        return;
    }

    if (!contents) {
        contents = file_buffer::read(fd->get(), length, package ? PACKAGE_REACH : WHOLE_FILE);
        if (!contents) {
            outcome.print("ERROR: Couldn't read %s!\n", path);
            return;
        }
    }
    fd.reset();
    if (package) {
        package_pipeline(path, std::move(contents), flags, outcome);
    } else {
        s3pack_pipeline(path, std::move(contents), flags, outcome);
    }
}

}  // namespace

FileOutcome prepare_file(const char* path, std::uint32_t flags, bool walked) {
    FileOutcome outcome;
    try {
        const dbpf::MessageCollector collector(outcome.text);
        handle(path, flags, walked, outcome);
    } catch (const dbpf::Fatal& fatal) {
        outcome.fatal = fatal.message();
    } catch (const std::bad_alloc&) {
        outcome.fatal = OUT_OF_MEMORY;
    }
    if (outcome.fatal) outcome.replace = nullptr;
    return outcome;
}

std::string finish_file(FileOutcome& outcome) {
    if (!outcome.replace) return {};
    const bool replaced = outcome.replace();
    outcome.replace = nullptr;
    return replaced ? outcome.replaced_text : outcome.failed_text;
}

void compressify(const char* path, std::uint32_t flags) {
    FileOutcome outcome = prepare_file(path, flags, false);
    std::fputs(outcome.text.c_str(), stdout);
    if (outcome.fatal) throw dbpf::Fatal(*outcome.fatal);
    std::fputs(finish_file(outcome).c_str(), stdout);
}

}  // namespace driver
