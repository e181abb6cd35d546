// The 128-bit hash that tells one file's content from another's: XXH3-128 from xxHash.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <span>

namespace common {

struct ContentHash {
    std::uint64_t low = 0;
    std::uint64_t high = 0;
    auto operator<=>(const ContentHash&) const = default;
};

// The hash of bytes taken whole.
ContentHash content_hash(std::span<const std::uint8_t> bytes);

// The same hash of bytes that come piece by piece, as a file is written:
// update() with every piece in order, then digest() gives what
// content_hash() gives for all of them at once.
class ContentHasher {
   public:
    ContentHasher();
    ~ContentHasher();
    ContentHasher(const ContentHasher&) = delete;
    ContentHasher& operator=(const ContentHasher&) = delete;

    void update(std::span<const std::uint8_t> bytes);
    ContentHash digest() const;

   private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace common
