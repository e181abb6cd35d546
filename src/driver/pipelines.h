// The two halves of compressify that rewrite a package or a Sims3Pack held in memory.
#pragma once

#include <cstdint>
#include <memory>

#include "driver/file_buffer.h"

namespace driver {

// Both take the whole file's bytes, load the object from them, run the pass
// the flags ask for and replace the file on disk.
void package_pipeline(const char* path, std::shared_ptr<const file_buffer> contents, std::uint32_t flags);
void s3pack_pipeline(const char* path, std::shared_ptr<const file_buffer> contents, std::uint32_t flags);

}  // namespace driver
