// The compressor's hash chains (Hash) and its match finder (longest_match); internal to the codec.
//
// Hash keeps, for every 16-bit hash of three input bytes, the most recent
// position inserted with it (`head`), and for every inserted position the
// bucket's previous head (`prev`, a ring of WINDOW_SIZE links indexed by
// position AND 0x1FFFF). Walking head -> prev -> prev ... visits the earlier
// positions with the same hash, nearest first. longest_match walks that chain
// from a given first candidate and keeps the first, hence nearest, of the
// longest matches it sees.
//
// How the tables are kept cheap, and why nothing observable changes:
//
// * One pair of tables per thread, allocated on first use (768 KiB) and reused
//   by every later input. A fresh table set would hold "empty" in every head.
//   Instead of refilling 256 KiB per input, each input gets a `base`, and the
//   tables store base + position. A stored value below the current base was
//   written for an earlier input and reads as empty (-1), exactly what a fresh
//   table would hold there. The next input's base is this base plus this
//   input's length, so every value written now is below it. Only when the
//   32-bit counter would overflow are the heads refilled with zero (empty for
//   every base >= 1) and the count restarted.
// * `prev` is never cleared. A link is read only for a position on a chain,
//   and every such position was inserted during the current input, which
//   wrote its link (a position a whole window later may have overwritten it
//   since, but that too happened during the current input). So a link left
//   over from an earlier input is never read, just as the uninitialised
//   entries of a fresh table are never read.
// * The running hash of three fed bytes depends on those bytes alone, and the
//   compressor inserts positions strictly one after another, feeding each
//   position's third byte just before inserting it. So the hash at insertion
//   is simply hash3(src + pos), computed from the three bytes directly.
// * A candidate can only beat the best length found so far if it agrees at
//   offsets best - 1 and best; those two bytes are compared first (one 16-bit
//   load each side), and most candidates on a long chain fail there. The
//   survivors are measured from byte 0 eight bytes at a time (the first word
//   also settles bytes 0 and 1); the last few bytes before max_len are
//   compared one by one, so no load reaches past the end of the input.
//   The length found is the same count of agreeing leading bytes, capped at
//   max_len, that a byte-by-byte comparison gives.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>

#include "codec/codec.h"

namespace codec {

inline constexpr unsigned WINDOW_MASK = WINDOW_SIZE - 1;

// The bucket of the three bytes at p: ((p[0] << 12) ^ (p[1] << 6) ^ p[2]) & 0xFFFF.
inline unsigned hash3(const std::uint8_t* p) {
    return ((static_cast<unsigned>(p[0]) << 12) ^ (static_cast<unsigned>(p[1]) << 6) ^ p[2]) & (HASH_SIZE - 1);
}

class Hash {
public:
    Hash() = default;
    Hash(const Hash&) = delete;
    Hash& operator=(const Hash&) = delete;

    // Makes the tables ready for a new input of n bytes (n <= MAX_INPUT_LEN):
    // every bucket reads as empty. Allocates on first use; false if that fails.
    bool begin(std::uint32_t n) {
        if (!head_) {
            try {
                head_ = std::make_unique<std::uint32_t[]>(HASH_SIZE);  // zero: empty for every base >= 1
                prev_ = std::make_unique_for_overwrite<std::uint32_t[]>(WINDOW_SIZE);
            } catch (const std::bad_alloc&) {
                head_.reset();
                prev_.reset();
                return false;
            }
        }
        if (UINT32_MAX - next_base_ < n) {
            std::memset(head_.get(), 0, HASH_SIZE * sizeof(std::uint32_t));
            next_base_ = 1;
        }
        base_ = next_base_;
        next_base_ = base_ + n;
        return true;
    }

    // Inserts pos into bucket `value`; returns the bucket's previous head, or -1.
    int insert(std::uint32_t pos, unsigned value) {
        const std::uint32_t r = head_[value];
        prev_[pos & WINDOW_MASK] = r;
        head_[value] = base_ + pos;
        return r >= base_ ? static_cast<int>(r - base_) : -1;
    }

    // The stored (base-relative) link of an inserted position; see base().
    std::uint32_t stored_prev(std::uint32_t pos) const { return prev_[pos & WINDOW_MASK]; }

    // A stored value v stands for position v - base(); below base() it is empty.
    std::uint32_t base() const { return base_; }

private:
    std::unique_ptr<std::uint32_t[]> head_;
    std::unique_ptr<std::uint32_t[]> prev_;
    std::uint32_t base_ = 1;
    std::uint32_t next_base_ = 1;
};

inline std::uint64_t load64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline std::uint16_t load16(const std::uint8_t* p) {
    std::uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Number of leading bytes on which a and b agree, at most max_len. Reads
// a[0, max_len) and b[0, max_len) only.
inline unsigned match_length(const std::uint8_t* a, const std::uint8_t* b, unsigned max_len) {
    unsigned k = 0;
    while (k + 8 <= max_len) {
        const std::uint64_t x = load64(a + k) ^ load64(b + k);
        if (x != 0) {
            if constexpr (std::endian::native == std::endian::little)
                return k + static_cast<unsigned>(std::countr_zero(x)) / 8;
            else
                return k + static_cast<unsigned>(std::countl_zero(x)) / 8;
        }
        k += 8;
    }
    while (k < max_len && a[k] == b[k]) ++k;
    return k;
}

// Searches the chain that starts at cur_match (an inserted position at most
// WINDOW_SIZE before pos) for the longest match with src + pos that is longer
// than prev_len. Stores the source position of the match in *match_pos and
// returns its length; returns prev_len and leaves *match_pos alone when no
// candidate is longer; returns `remaining` without searching when prev_len
// already reaches the end of the input.
inline unsigned longest_match(int cur_match, const Hash& hash, const std::uint8_t* src, unsigned pos,
                              unsigned remaining, unsigned prev_len, unsigned* match_pos) {
    unsigned best = prev_len;
    if (best >= remaining) return remaining;

    const unsigned limit = pos > WINDOW_SIZE ? pos - (WINDOW_SIZE - 1) : 0;
    const unsigned max_len = remaining < MAX_MATCH ? remaining : MAX_MATCH;
    const unsigned nice = remaining < NICE_LEN ? remaining : NICE_LEN;
    unsigned budget = prev_len >= GOOD_LEN ? MAX_CHAIN / 4 : MAX_CHAIN;

    // Stored links below `lowest` are empty (below base) or before limit.
    const std::uint32_t base = hash.base();
    const std::uint32_t lowest = base + limit;
    const std::uint8_t* scan = src + pos;
    // best < nice <= remaining throughout, so scan[best] lies inside the input.
    std::uint16_t scan_end = load16(scan + best - 1);

    std::uint32_t c = static_cast<std::uint32_t>(cur_match);
    for (;;) {
        const std::uint8_t* cand = src + c;
        if (load16(cand + best - 1) == scan_end) {
            const unsigned len = match_length(scan, cand, max_len);
            if (len > best) {
                *match_pos = c;
                best = len;
                if (best >= nice) break;
                scan_end = load16(scan + best - 1);
            }
        }
        const std::uint32_t link = hash.stored_prev(c);
        if (link < lowest) break;
        c = link - base;
        if (--budget == 0) break;
    }
    return best;
}

}  // namespace codec
