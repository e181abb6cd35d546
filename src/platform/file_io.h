// Whole-buffer reads and writes on open files that retry partial transfers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "platform/platform.h"

namespace platform {

// Reads up to out.size() bytes at offset. Returns the number of bytes read,
// less than out.size() only at the end of the file, or nothing on a read error.
std::optional<std::size_t> read_at(const FileHandle& file, std::int64_t offset, std::span<std::uint8_t> out);

// Writes all of data at the file's current position, or at offset. False on
// any error (disk full, file-size limit, I/O error).
bool write_all(const FileHandle& file, std::span<const std::uint8_t> data);
bool write_all_at(const FileHandle& file, std::int64_t offset, std::span<const std::uint8_t> data);

}  // namespace platform
