// The two halves of compressify that rewrite a package or a Sims3Pack held in memory.
#pragma once

#include <cstdint>
#include <vector>

namespace driver {

// Both take the whole file's bytes, free them once the object is loaded,
// run the pass the flags ask for and replace the file on disk.
void package_pipeline(const char* path, std::vector<std::uint8_t> contents, std::uint32_t flags);
void s3pack_pipeline(const char* path, std::vector<std::uint8_t> contents, std::uint32_t flags);

}  // namespace driver
