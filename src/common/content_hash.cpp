// XXH3-128 from xxHash, compiled into this unit (header-only), so that the program needs no library beside it.
#include "common/content_hash.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace common {

namespace {

ContentHash from(XXH128_hash_t hash) { return {hash.low64, hash.high64}; }

}  // namespace

ContentHash content_hash(std::span<const std::uint8_t> bytes) { return from(XXH3_128bits(bytes.data(), bytes.size())); }

// XXH3_state_t asks for 64-byte alignment, which new gives it.
struct ContentHasher::State {
    XXH3_state_t xxh{};
};

ContentHasher::ContentHasher() : state_(std::make_unique<State>()) { XXH3_128bits_reset(&state_->xxh); }

ContentHasher::~ContentHasher() = default;

void ContentHasher::update(std::span<const std::uint8_t> bytes) {
    XXH3_128bits_update(&state_->xxh, bytes.data(), bytes.size());
}

ContentHash ContentHasher::digest() const { return from(XXH3_128bits_digest(&state_->xxh)); }

}  // namespace common
