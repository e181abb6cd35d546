// The start of handling any file: open it, measure it, read its first bytes, tell its kind.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "dbpf/header.h"
#include "driver/file_outcome.h"
#include "platform/file_buffer.h"
#include "platform/platform.h"

namespace driver {

struct FileStart {
    std::shared_ptr<platform::FileHandle> file;
    std::int64_t length = 0;
    // The first 96 bytes as read (zeros past a short file's end).
    std::array<std::uint8_t, dbpf::HEADER_SIZE> first_bytes{};
};

// Opens path (for reading and writing when writable) and reads its first
// bytes. Nothing, with what is to be said in outcome, for a file that cannot
// be opened or read, that is not a regular file (nothing said), or that is
// too short for a package header ("Bad file"; nothing said for a found file
// that does not begin like a package or a Sims3Pack).
std::optional<FileStart> start_file(const char* path, bool writable, bool walked, FileOutcome& outcome);

// Reads the whole file, or for a package only what a package can reach of it
// (its first 4 GiB). Null on a read error or a file that became shorter.
std::shared_ptr<const platform::FileBuffer> read_contents(const FileStart& start, bool package);

}  // namespace driver
