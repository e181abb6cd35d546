// SipHash-2-4 under a key drawn once per process: the hash for tables whose keys come from a file.
//
// The loader finds duplicate resources through hash tables keyed by what the
// file says (a resource's place, a hash of its bytes). With a hash anyone can
// compute, a file can be made whose keys all fall into one bucket, or whose
// different resources all share one hash, and every lookup then walks all
// the earlier ones: quadratic time, minutes for a file of a few MiB. SipHash
// is a keyed pseudo-random function; under a secret random key nobody can
// tell which keys collide, so the tables stay linear whatever the file
// holds. Only the speed of the lookups depends on the key: every hit is
// confirmed by comparing the keys (or the bytes) themselves, so the results
// are the same in every run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <span>

#include "common/bytes.h"

namespace common {

struct SipKey {
    std::uint64_t k0;
    std::uint64_t k1;
};

namespace siphash_detail {

inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct State {
    std::uint64_t v0, v1, v2, v3;
    void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
    void absorb(std::uint64_t m) {
        v3 ^= m;
        round();
        round();
        v0 ^= m;
    }
};

}  // namespace siphash_detail

// SipHash-2-4 of bytes under key.
inline std::uint64_t siphash24(const SipKey& key, std::span<const std::uint8_t> bytes) {
    siphash_detail::State s{key.k0 ^ 0x736f6d6570736575ull, key.k1 ^ 0x646f72616e646f6dull,
                            key.k0 ^ 0x6c7967656e657261ull, key.k1 ^ 0x7465646279746573ull};
    const std::size_t n = bytes.size();
    const std::uint8_t* p = bytes.data();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        s.absorb(load_le64(p + i));
    }
    std::uint64_t last = static_cast<std::uint64_t>(n) << 56;
    for (std::size_t k = 0; i + k < n; ++k) last |= static_cast<std::uint64_t>(p[i + k]) << (8 * k);
    s.absorb(last);
    s.v2 ^= 0xff;
    for (int r = 0; r < 4; ++r) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// The key of this process, drawn at first use.
inline const SipKey& process_key() {
    static const SipKey key = [] {
        std::random_device device;
        const auto word = [&] { return (static_cast<std::uint64_t>(device()) << 32) | device(); };
        return SipKey{word(), word()};
    }();
    return key;
}

// Hashes bytes under the process's key.
inline std::uint64_t keyed_hash(std::span<const std::uint8_t> bytes) { return siphash24(process_key(), bytes); }

// A hasher for tables of 64-bit keys taken from a file.
struct KeyedHash {
    std::size_t operator()(std::uint64_t v) const {
        std::uint8_t b[8];
        store_le64(b, v);
        return static_cast<std::size_t>(keyed_hash(b));
    }
};

}  // namespace common
