// How a file being prepared asks for more of the memory budget once it knows what it will hold.
#pragma once

#include <cstdint>
#include <functional>

namespace driver {

// Raises the claim of the file being prepared to the given number of bytes
// (a claim is never lowered), waiting until that much fits beside the files
// prepared with it, or until it is the only file holding a claim. False when
// the run has stopped meanwhile: the file's work is to be dropped undone.
// An empty claim stands for a file prepared alone, which always has room.
using MemoryClaim = std::function<bool(std::uint64_t)>;

// Asks claim for bytes; true at once for an empty claim.
inline bool raise_claim(const MemoryClaim& claim, std::uint64_t bytes) { return !claim || claim(bytes); }

}  // namespace driver
