// Whole-buffer reads and writes on file descriptors that retry interrupted and partial transfers.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>

namespace driver {

// Reads up to out.size() bytes at offset. Returns the number of bytes read,
// less than out.size() only at the end of the file, or nothing on a read error.
std::optional<std::size_t> read_at(int fd, off_t offset, std::span<std::uint8_t> out);

// Writes all of data at the file's current position, or at offset. False on
// any error (disk full, file-size limit, I/O error).
bool write_all(int fd, std::span<const std::uint8_t> data);
bool write_all_at(int fd, off_t offset, std::span<const std::uint8_t> data);

}  // namespace driver
