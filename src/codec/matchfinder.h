// The compressor's hash chains (Hash, which owns their tables, and Chains, one
// input's view of them) and its match finder (longest_match); internal to the codec.
//
// The chains
// ----------
// The chains keep, for every 16-bit hash of three input bytes, the most recent
// position inserted with it (`head`), and for every inserted position the
// bucket's previous head (`prev`, a ring of WINDOW_SIZE links indexed by
// position AND 0x1FFFF). Walking head -> prev -> prev ... visits the earlier
// positions with the same hash, nearest first: the candidates. longest_match
// visits them from a given first candidate, at most `budget` of them, and
// keeps the first, hence nearest, of the longest matches it sees. The budget
// counts every candidate, including those that merely share the hash, so the
// output depends on exactly this chain; nothing here changes which candidate
// is the k-th.
//
// Keeping the tables cheap, with the same result as fresh ones
// -------------------------------------------------------------
// * One set of tables per Compressor (codec.h), allocated on its first use
//   and kept for its later inputs. A fresh table would hold "empty" in every head. Instead of
//   refilling the heads per input, each input gets a `base`, and the tables
//   store base + position. A stored value below the current base was written
//   for an earlier input and reads as empty (-1), exactly what a fresh table
//   would hold there. The next input's base is this base plus this input's
//   length, so every value written now is below it. Only when the 32-bit
//   counter would overflow are the heads refilled with zero (empty for every
//   base >= 1) and the count restarted.
// * Links are never cleared. A link is read only for a position on a chain,
//   and every such position was inserted during the current input, which
//   wrote its link (a position a whole window later may have overwritten it
//   since, but that too happened during the current input). So a link left
//   over from an earlier input is never read, just as the uninitialised
//   entries of a fresh table are never read.
// * The running hash of three fed bytes depends on those bytes alone, and the
//   compressor inserts positions strictly one after another, feeding each
//   position's third byte just before inserting it. So the hash at insertion
//   is simply hash3(src + pos), computed from the three bytes directly; and
//   where a copy's positions are inserted one after another, it rolls on from
//   one position to the next exactly as the running hash does.
// * All tables are one block (ChainTables), and a Chains holds its address
//   and the input's base by value: the compiler keeps both in registers,
//   where members of the owning object would be read again after every store
//   to a table (a store of a 32-bit entry might, for all it knows, change them).
//
// Visiting a candidate cheaply
// ----------------------------
// A candidate can only beat the best length so far if it agrees at offsets
// best - 1 and best; those two bytes are compared first (one 16-bit load each
// side), and most candidates fail there. On the prefix walk (below), where
// the bar is 3 or more, the four bytes that end at the bar are compared
// first (one 32-bit load each side), which turns away more of them. The
// survivors are measured from byte 0 eight bytes at a time (the first word
// also settles bytes 0 and 1); the last few bytes before max_len are compared
// one by one, so no load reaches past the end of the input. The length is
// the same count of agreeing leading bytes, capped at max_len, that a
// byte-by-byte comparison gives.
//
// Not visiting candidates that cannot win
// ---------------------------------------
// Walking a chain is a series of dependent loads, and on long chains (code,
// tables, text, padding) almost every visited candidate fails the two-byte
// test; on top of that the main chain's hash keeps only part of the three
// bytes (the first byte's high half is shifted out), so many candidates
// merely share it. A candidate can only replace the best match so far if it
// agrees on the first best + 1 bytes, so every other candidate may be passed
// over unseen; what must be kept is where the walk would have stopped. More
// tables make that possible:
// * `rank`: for every inserted position, how many positions its bucket had
//   received before it. A bucket is one 64-bit word, its count and its head,
//   and an inserted position's main link is its bucket's word as it was: so
//   the link holds both prev and rank, written by one store and read from one
//   cache line. A candidate's place in the walk is rank(first candidate) -
//   rank(candidate) + 1, and the walk reaches it exactly when that place is
//   within the budget and the candidate is not before `limit` (chains only go
//   backwards, so both conditions, once failed, fail for every older
//   candidate too).
// * Prefix chains, built like the main one but keyed by a good hash of the
//   first K = 4 and 8 bytes (PREFIX_LEN). Every earlier position that agrees
//   with pos on its first K bytes is on pos's K-byte chain (with a few that
//   merely share the hash), nearest first. A level may also be left unbuilt
//   for a while: the search then uses the shorter levels alone. The 8-byte
//   level is built, when the compressor finds it pays, by inserting the
//   window's positions up to the current one into it, in order, which leaves
//   its chains exactly as if it had been built all along (positions older
//   than the window are never read: a link or head before `limit` ends a
//   walk either way).
// A winner must agree with pos on its first bar + 1 bytes, where bar is the
// best length so far. So it is on pos's K-byte chain for the largest
// K <= bar + 1, and, with shift = bar + 1 - K, its K bytes at shift agree
// with pos's K bytes at shift: it is on the chain of pos + shift, `shift`
// places further on. Either chain alone therefore holds every winner, in
// order, and the search walks both: at each step the one whose next position
// lies further back, so that the sparser chain does the walking, and every
// fourth step the other one, which may have become the sparser. Whatever one
// chain has passed needs no visit on the other (`done_from`). A position that
// agrees on K bytes also agrees on 3, so it is on the main chain: if its
// place is beyond the budget the search ends, otherwise it is compared
// exactly as the main walk would compare it; when either chain runs out of
// the window no winner is left. So the candidates that can change the result
// are met in the same order, and the search ends where the main walk would
// have ended, or earlier when no remaining candidate can win: the same length
// and position. Two cautions:
// * The shifted chain lacks the winners nearer than shift: their K bytes at
//   shift lie at or after pos + 1, not inserted yet (a periodic stretch
//   gives exactly such a near, long match). It joins the walk only once
//   pos's own chain has gone back past pos - shift.
// * When the bar rises (a longer match, or a longer K), the shifted chain is
//   looked up again for the new shift and walked from its head; pos's chain
//   goes on, or starts again from pos at a longer K, passing over what is
//   done.
// Before any match is in hand (prev_len 2), the walk also knows what the
// compressor does with its result: a 3-byte match further back than 1,024
// or a 4-byte one further back than 16,384 is dropped, just like no match.
// So once the walk is that far back, it asks for 4 (or 5) bytes: the
// compressor writes the same codes, though longest_match may then return
// prev_len where the plain walk returned such a dropped match.
// On block-compressed textures and vertex data most searches with no match
// in hand find nothing that is kept, and some of them need no walk at all: with no match in hand, a
// first candidate further back than 1,024 and pos's own 4-byte link (the
// bucket's head before pos, written just now, hence in the cache) before
// `limit` mean that no position in the window agrees with pos on 4 bytes and
// none agrees on 3 bytes within 1,024, so whatever the walk found would be
// dropped: the search returns prev_len at once. (Not when the first
// candidate is itself before limit, exactly WINDOW_SIZE back: the walk
// compares it, and it may be long.) On 4 MiB of DXT1 textures this ends 22%
// of the searches with no match in hand, before any candidate's bytes or link
// are fetched. The same holds when the 4-byte chain holds, from limit on,
// only hash mates: positions with pos's 4-byte hash but other bytes (on
// those textures most 4-byte chains begin with one). So the check steps
// over up to EARLY_MATES of them, comparing each one's 4 bytes, and returns
// when the chain leaves the window behind them; at a position that agrees on
// 4 bytes, or at one mate too many, the search goes on as usual. (Not at
// pos = WINDOW_SIZE, whose insertion overwrote position 0's 4-byte link.)
// Two cases walk the main chain plainly, because an entry they would read
// has been overwritten by a position a whole window later: a first candidate
// exactly WINDOW_SIZE back, and the search at position WINDOW_SIZE itself
// (whose insertion overwrote position 0's entries). And if the prefix chains
// turn out to hold few real candidates among many hash mates, the search
// goes back to the main chain after `budget` steps, so no search costs more
// than a few times the plain one.
//
// The measurements behind these choices, and what was tried and dropped,
// are in docs/codec-notes.md.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "codec/codec.h"
#include "codec/uninitialized_array.h"
#include "common/assert.h"
#include "common/bytes.h"

namespace codec {

inline constexpr unsigned WINDOW_MASK = WINDOW_SIZE - 1;
// How many hash mates on pos's 4-byte chain the early end of a search with
// no match in hand steps over before it leaves the question to the walk.
inline constexpr unsigned EARLY_MATES = 4;

// Words in the machine's byte order, for comparing bytes.
inline std::uint64_t load64(const std::uint8_t* p) { return common::load_native<std::uint64_t>(p); }
inline std::uint32_t load32(const std::uint8_t* p) { return common::load_native<std::uint32_t>(p); }
inline std::uint16_t load16(const std::uint8_t* p) { return common::load_native<std::uint16_t>(p); }

// The bucket of the three bytes at p: ((p[0] << 12) ^ (p[1] << 6) ^ p[2]) & 0xFFFF.
inline unsigned hash3(const std::uint8_t* p) {
    return ((static_cast<unsigned>(p[0]) << 12) ^ (static_cast<unsigned>(p[1]) << 6) ^ p[2]) & (HASH_SIZE - 1);
}

// Prefix chains: levels keyed by the first PREFIX_LEN[level] bytes, shortest first.
inline constexpr unsigned PREFIX_LEN[] = {4, 8};
inline constexpr unsigned PREFIX_LEVELS = sizeof PREFIX_LEN / sizeof PREFIX_LEN[0];
// Bits of each level's hash. The 4-byte chains of block-compressed textures
// and vertex data hold many positions that merely share a 16-bit hash; a
// 17-bit one halves them for 256 KiB more.
inline constexpr unsigned PREFIX_HASH_BITS[] = {17, 16};
static_assert(sizeof PREFIX_HASH_BITS == sizeof PREFIX_LEN);

// The hash bits of the level keyed by K bytes.
template <unsigned K, unsigned L = 0>
constexpr unsigned prefix_hash_bits() {
    if constexpr (PREFIX_LEN[L] == K)
        return PREFIX_HASH_BITS[L];
    else
        return prefix_hash_bits<K, L + 1>();
}

// The first K bytes at p (3 <= K <= 16) as two words: overlapping loads
// that together cover exactly p[0, K) and read nothing beyond it, so two
// positions agree on K bytes exactly when their words agree.
template <unsigned K>
inline bool same_prefix_k(const std::uint8_t* a, const std::uint8_t* b) {
    static_assert(K >= 3 && K <= 16);
    if constexpr (K == 3) {
        return load16(a) == load16(b) && a[2] == b[2];
    } else if constexpr (K <= 8) {
        return load32(a) == load32(b) && load32(a + K - 4) == load32(b + K - 4);
    } else {
        return load64(a) == load64(b) && load64(a + K - 8) == load64(b + K - 8);
    }
}

// Whether a and b agree on their first PREFIX_LEN[level] bytes.
template <unsigned L = 0>
inline bool same_prefix(unsigned level, const std::uint8_t* a, const std::uint8_t* b) {
    if constexpr (L + 1 == PREFIX_LEVELS)
        return same_prefix_k<PREFIX_LEN[L]>(a, b);
    else
        return level == L ? same_prefix_k<PREFIX_LEN[L]>(a, b) : same_prefix<L + 1>(level, a, b);
}

// A position's first 16 bytes as two little-endian words; bytes past the
// input's end read as zero. Each level's hash takes its first K bytes of
// them, so it depends on those bytes alone, however they were read.
struct Lead {
    std::uint64_t lo;
    std::uint64_t hi;
};

inline Lead lead_of(const std::uint8_t* p, std::uint32_t available) {
    if (available >= 16) return {load64(p), load64(p + 8)};
    std::uint8_t bytes[16] = {};
    std::memcpy(bytes, p, available);
    return {load64(bytes), load64(bytes + 8)};
}

// The bucket of the first K bytes of a lead.
template <unsigned K>
inline unsigned prefix_hash(const Lead& lead) {
    static_assert(K >= 3 && K <= 16);
    constexpr std::uint64_t k1 = 0x9E3779B97F4A7C15ull;
    constexpr std::uint64_t k2 = 0xC2B2AE3D27D4EB4Full;
    std::uint64_t h;
    if constexpr (K == 4) {
        // Four bytes take a 32-bit multiply, whose constant fits in the instruction.
        return static_cast<std::uint32_t>(lead.lo) * 0x9E3779B1u >> (32 - prefix_hash_bits<K>());
    } else if constexpr (K < 8) {
        h = (lead.lo & ((std::uint64_t{1} << (8 * K)) - 1)) * k1;
    } else if constexpr (K == 8) {
        h = lead.lo * k1;
    } else if constexpr (K < 16) {
        h = (lead.lo * k1) ^ ((lead.hi & ((std::uint64_t{1} << (8 * (K - 8))) - 1)) * k2);
    } else {
        h = (lead.lo * k1) ^ (lead.hi * k2);
    }
    return static_cast<unsigned>(h >> (64 - prefix_hash_bits<K>()));
}

// The bucket of the first PREFIX_LEN[level] bytes of a lead.
template <unsigned L = 0>
inline unsigned prefix_hash_at(unsigned level, const Lead& lead) {
    if constexpr (L + 1 == PREFIX_LEVELS)
        return prefix_hash<PREFIX_LEN[L]>(lead);
    else
        return level == L ? prefix_hash<PREFIX_LEN[L]>(lead) : prefix_hash_at<L + 1>(level, lead);
}

// Every table in one block, so that one base address reaches them all.
struct ChainTables {
    // A bucket is how many positions it has received (high half) and its head
    // (low half). An inserted position's link is its bucket as it was, so
    // its rank is the link's high half.
    std::uint64_t buckets[HASH_SIZE];
    std::uint64_t links[WINDOW_SIZE];
    std::uint32_t prefix_prev[PREFIX_LEVELS][WINDOW_SIZE];
    std::uint32_t prefix_heads_0[std::size_t{1} << PREFIX_HASH_BITS[0]];
    std::uint32_t prefix_heads_1[std::size_t{1} << PREFIX_HASH_BITS[1]];

    template <unsigned L>
    std::uint32_t* prefix_heads() {
        static_assert(PREFIX_LEVELS == 2);
        if constexpr (L == 0)
            return prefix_heads_0;
        else
            return prefix_heads_1;
    }
};

// The chains of one input: the tables and the input's base, held by value so
// that they stay in registers while the tables are written. InWindow: the
// whole input fits in the window, so a position is its own link index, and
// every earlier position is within reach of every later one.
template <bool InWindow>
class Chains {
   public:
    Chains(ChainTables& t, std::uint32_t base) : t_(&t), base_(base) {}

    // The link index of a position.
    static std::uint32_t index(std::uint32_t pos) {
        COMPRESSIFY_ASSERT(!InWindow || pos < WINDOW_SIZE);
        return InWindow ? pos : pos & WINDOW_MASK;
    }

    // Inserts pos into bucket `value`; returns the bucket's previous head, or -1.
    int insert(std::uint32_t pos, unsigned value) const {
        ChainTables& t = *t_;
        const std::uint64_t w = t.buckets[value];
        t.links[index(pos)] = w;
        t.buckets[value] = next_bucket(w, base_ + pos);
        const auto r = static_cast<std::uint32_t>(w);
        return r >= base_ ? static_cast<int>(r - base_) : -1;
    }

    // Inserts position pos of src (pos + 3 <= n) into the main chain and
    // into each of the first Levels prefix levels it has the bytes for.
    template <unsigned Levels>
    int insert_all(const std::uint8_t* src, std::uint32_t pos, std::uint32_t n) const {
        COMPRESSIFY_ASSERT(pos + 3 <= n);
        const std::uint8_t* p = src + pos;
        const std::uint32_t available = n - pos;
        const Lead lead = lead_of(p, available);
        insert_levels(lead, pos, available, std::make_index_sequence<Levels>{});
        return insert(pos, hash3(p));
    }

    // Inserts positions from to last (last + 3 <= n) one after another, as
    // insert_all does.
    template <unsigned Levels>
    void insert_run(const std::uint8_t* src, std::uint32_t from, std::uint32_t last, std::uint32_t n) const {
        COMPRESSIFY_ASSERT(from <= last && last + 3 <= n);
        // Positions before `whole` have 16 bytes or more left.
        const std::uint32_t whole = n >= 16 ? std::min(last + 1, n - 15) : from;
        std::uint32_t q = from;
        if (q < whole) insert_whole(src, q, whole, std::make_index_sequence<Levels>{});
        for (; q <= last; ++q) insert_all<Levels>(src, q, n);
    }

    // Inserts positions from, from + 1, ..., end - 1 (end + 2 <= n) into
    // prefix level L alone, each that has the level's bytes, in the order
    // insert_all would have: the level's chains come out as if it had been
    // built with the others from `from` on.
    template <unsigned L>
    void insert_level(const std::uint8_t* src, std::uint32_t from, std::uint32_t end, std::uint32_t n) const {
        static_assert(PREFIX_LEN[L] <= 8);
        COMPRESSIFY_ASSERT(from <= end && end + 2 <= n);
        const std::uint32_t whole = n >= 8 ? std::min(end, n - 7) : from;
        for (std::uint32_t q = from; q < whole; ++q)
            insert_prefix<L>(q, prefix_hash<PREFIX_LEN[L]>(Lead{load64(src + q), 0}));
        for (std::uint32_t q = std::max(from, whole); q < end; ++q)
            if (n - q >= PREFIX_LEN[L]) insert_prefix<L>(q, prefix_hash<PREFIX_LEN[L]>(lead_of(src + q, n - q)));
    }

    // The stored link of an inserted position; a stored value v stands for
    // position v - base(), and below base() it is empty.
    std::uint32_t stored_prev(std::uint32_t pos) const { return static_cast<std::uint32_t>(t_->links[index(pos)]); }
    std::uint32_t base() const { return base_; }

    // How many positions pos's bucket had received before pos.
    std::uint32_t rank(std::uint32_t pos) const { return static_cast<std::uint32_t>(t_->links[index(pos)] >> 32); }

    // The stored head of a prefix chain's bucket.
    std::uint32_t prefix_head(unsigned level, unsigned value) const {
        return level == 0 ? t_->prefix_heads_0[value] : t_->prefix_heads_1[value];
    }

    // The stored link of pos on its prefix chain of the given level.
    std::uint32_t stored_prefix_prev(unsigned level, std::uint32_t pos) const {
        return t_->prefix_prev[level][index(pos)];
    }

   private:
    // The bucket w after it has received the position of stored value v: its
    // low half filled with ones, plus one, carries into the count and leaves
    // the head zero for v.
    static std::uint64_t next_bucket(std::uint64_t w, std::uint32_t v) {
        return (w | std::uint64_t{0xFFFFFFFF}) + 1 + v;
    }

    // Inserts q, q + 1, ..., end - 1, each with 16 bytes or more left.
    template <std::size_t... L>
    void insert_whole(const std::uint8_t* src, std::uint32_t& q, std::uint32_t end, std::index_sequence<L...>) const {
        ChainTables& t = *t_;
        // The bucket of q's three bytes rolls on from the one before: shifted by
        // six bits, the oldest byte falls out of the 16 bits and the new one is
        // mixed in.
        unsigned h3 = hash3(src + q);
        for (; q < end; ++q) {
            const std::uint8_t* p = src + q;
            const std::uint32_t i = index(q);
            const std::uint32_t v = base_ + q;
            insert_prefixes(Lead{load64(p), load64(p + 8)}, i, v, std::index_sequence<L...>{});
            const std::uint64_t w = t.buckets[h3];
            t.links[i] = w;
            t.buckets[h3] = next_bucket(w, v);
            h3 = ((h3 << 6) ^ p[3]) & (HASH_SIZE - 1);
        }
    }

    // Inserts the position of link index i and stored value v, whose lead is
    // whole, into levels L...
    template <std::size_t... L>
    void insert_prefixes(const Lead& lead, std::uint32_t i, std::uint32_t v, std::index_sequence<L...>) const {
        ChainTables& t = *t_;
        ((t.prefix_prev[L][i] = t.template prefix_heads<L>()[prefix_hash<PREFIX_LEN[L]>(lead)],
          t.template prefix_heads<L>()[prefix_hash<PREFIX_LEN[L]>(lead)] = v),
         ...);
    }

    template <std::size_t... L>
    void insert_levels(const Lead& lead, std::uint32_t pos, std::uint32_t available, std::index_sequence<L...>) const {
        ((available >= PREFIX_LEN[L] ? insert_prefix<L>(pos, prefix_hash<PREFIX_LEN[L]>(lead)) : void()), ...);
    }

    template <std::size_t L>
    void insert_prefix(std::uint32_t pos, unsigned value) const {
        ChainTables& t = *t_;
        t.prefix_prev[L][index(pos)] = t.template prefix_heads<L>()[value];
        t.template prefix_heads<L>()[value] = base_ + pos;
    }

    ChainTables* t_;
    std::uint32_t base_;
};

static_assert(std::is_trivially_default_constructible_v<ChainTables>);

// Owns the tables and hands out the chains of each input.
class Hash {
   public:
    Hash() = default;
    Hash(const Hash&) = delete;
    Hash& operator=(const Hash&) = delete;

    // Makes the tables ready for a new input of n bytes (n <= MAX_INPUT_LEN):
    // every bucket reads as empty. Allocates on first use; false if that fails.
    bool begin(std::uint32_t n) {
        COMPRESSIFY_ASSERT(n <= MAX_INPUT_LEN);
        if (!t_) {
            try {
                t_ = make_uninitialized<ChainTables>();
            } catch (const std::bad_alloc&) {
                return false;
            }
            clear_heads();
            next_base_ = 1;
        }
        if (UINT32_MAX - next_base_ < n) {
            clear_heads();
            next_base_ = 1;
        }
        base_ = next_base_;
        next_base_ = base_ + n;
        return true;
    }

    // The chains of the input begun last; InWindow only if it is at most
    // WINDOW_SIZE bytes long.
    template <bool InWindow>
    Chains<InWindow> chains() const {
        return Chains<InWindow>(*t_, base_);
    }

   private:
    void clear_heads() {
        std::fill_n(t_->buckets, HASH_SIZE, std::uint64_t{0});
        std::fill_n(t_->prefix_heads_0, std::size_t{1} << PREFIX_HASH_BITS[0], 0u);
        std::fill_n(t_->prefix_heads_1, std::size_t{1} << PREFIX_HASH_BITS[1], 0u);
    }

    std::unique_ptr<ChainTables> t_;
    std::uint32_t base_ = 1;
    std::uint32_t next_base_ = 1;
};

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
//
// With prev_len 2 the result may differ from the plain walk's in one way
// only: a 3-byte match further back than MAX_DIST_LEN3, or a 4-byte one
// further back than MAX_DIST_LEN4, which the compressor drops, may come back
// as no match (prev_len); the compressor writes the same codes for both.
// The search uses the first Levels prefix levels (the others may be unbuilt);
// with fewer than all, it adds to `walked` the steps along its chains that
// the next level would have passed over: those taken with a match in hand as
// long as that level's prefix.
// Inlined into the compressor's loop, where the tables' addresses and the
// input's bounds stay in registers from one search to the next.
template <unsigned Levels, bool InWindow>
[[gnu::always_inline]] inline unsigned longest_match(int cur_match, const Chains<InWindow>& hash,
                                                     const std::uint8_t* src, unsigned pos, unsigned remaining,
                                                     unsigned prev_len, unsigned* match_pos, unsigned& walked) {
    unsigned best = prev_len;
    if (best >= remaining) return remaining;

    const unsigned limit = !InWindow && pos > WINDOW_SIZE ? pos - (WINDOW_SIZE - 1) : 0;
    const unsigned max_len = remaining < MAX_MATCH ? remaining : MAX_MATCH;
    const unsigned nice = remaining < NICE_LEN ? remaining : NICE_LEN;
    const unsigned budget = prev_len >= GOOD_LEN ? MAX_CHAIN / 4 : MAX_CHAIN;

    // Stored links below `lowest` are empty (below base) or before limit.
    const std::uint32_t base = hash.base();
    const std::uint32_t lowest = base + limit;
    const std::uint8_t* scan = src + pos;
    // A candidate counts only if it is longer than `bar`: best, or more once
    // the walk is further back than a short match may reach and none is in
    // hand. bar < nice <= remaining throughout, so scan[bar] lies inside the input.
    unsigned bar = best;
    std::uint16_t scan_end = load16(scan + bar - 1);

    // Compares candidate c; true when the search is over.
    const auto consider = [&](std::uint32_t c) {
        const std::uint8_t* cand = src + c;
        if (load16(cand + bar - 1) != scan_end) return false;
        const unsigned len = match_length(scan, cand, max_len);
        if (len <= bar) return false;
        *match_pos = c;
        best = bar = len;
        if (best >= nice) return true;
        scan_end = load16(scan + bar - 1);
        return false;
    };

    // With no match in hand, the length a candidate at x must exceed to give
    // a match the compressor keeps; raise_bar sets bar to it, false when no
    // candidate can be that long.
    const auto floor_at = [&](std::uint32_t x) {
        return pos - x > MAX_DIST_LEN4 ? 4u : pos - x > MAX_DIST_LEN3 ? 3u : 2u;
    };
    const auto raise_bar = [&](std::uint32_t x) {
        bar = floor_at(x);
        if (bar >= max_len) return false;
        scan_end = load16(scan + bar - 1);
        return true;
    };

    std::uint32_t c = static_cast<std::uint32_t>(cur_match);
    // With no match in hand: when the nearest candidate lies further back
    // than a 3-byte match may reach, and pos's 4-byte chain holds no position
    // from limit on that agrees with pos on 4 bytes (pos's own link, the
    // bucket's head before pos, is the newest such position; up to
    // EARLY_MATES hash mates are stepped over), every candidate agrees on 3
    // bytes at most and is too far back to be kept. (A first candidate before
    // limit, exactly WINDOW_SIZE back, may still give a long match: it takes
    // the walk.)
    if (best == 2 && remaining >= PREFIX_LEN[0] && c >= limit && pos - c > MAX_DIST_LEN3) {
        std::uint32_t link4 = hash.stored_prefix_prev(0, pos);
        if (link4 < lowest) return best;
        if (InWindow || pos != WINDOW_SIZE) {
            for (unsigned mates = 0; mates < EARLY_MATES; ++mates) {
                const std::uint32_t x = link4 - base;
                if (same_prefix_k<PREFIX_LEN[0]>(src + x, scan)) break;
                link4 = hash.stored_prefix_prev(0, x);
                if (link4 < lowest) return best;
            }
        }
    }
    unsigned place = 1;  // c's place in the walk
    bool may_skip = c >= limit && (InWindow || pos != WINDOW_SIZE);
    for (;;) {
        if (consider(c)) return best;

        if (may_skip && bar + 1 >= PREFIX_LEN[0]) {
            // Walk pos's prefix chain; everything at c or nearer is done.
            // Ends the search, or falls back to the main chain at `c`.
            const std::uint32_t first_rank = hash.rank(static_cast<std::uint32_t>(cur_match)) + 1;
            unsigned level = 0;
            std::uint32_t done_from = c;
            std::uint32_t link = hash.stored_prefix_prev(0, pos);
            // A winner agrees on scan[0, bar], so its K bytes at offset
            // shift = bar + 1 - K agree with scan's there too: it is on the
            // chain of scan + shift, shifted by shift.
            unsigned shift = 0;
            std::uint32_t filter = 0;
            // The shifted chain serves once pos's chain is at or before
            // ready_at (the stored value of pos - shift); 0 while it cannot.
            std::uint32_t ready_at = 0;
            // What a step adds to `walked`: 1 while the next level would serve.
            unsigned step_walk = 0;
            // Chooses the chains for the current bar.
            const auto set_chains = [&] {
                if constexpr (Levels > 1) {
                    if (level + 1 < Levels && bar + 1 >= PREFIX_LEN[level + 1]) {
                        while (level + 1 < Levels && bar + 1 >= PREFIX_LEN[level + 1]) ++level;
                        link = hash.stored_prefix_prev(level, pos);
                    }
                }
                shift = bar + 1 - PREFIX_LEN[level];
                if constexpr (Levels < PREFIX_LEVELS) step_walk = bar + 1 >= PREFIX_LEN[Levels];
                ready_at = shift != 0 && pos >= shift ? base + (pos - shift) : 0;
                if (shift != 0)
                    filter = hash.prefix_head(level, prefix_hash_at(level, lead_of(scan + shift, remaining - shift)));
            };
            set_chains();
            unsigned steps = 0;
            for (;;) {
                if (++steps > budget) break;
                // Steps the next level would have served.
                if constexpr (Levels < PREFIX_LEVELS) walked += step_walk;
                if (link < lowest) return best;  // no candidate left that could win
                // The shifted chain holds every winner up to pos - shift (whose
                // K bytes at shift are inserted already), pos's chain the
                // nearer ones too: the shifted one serves once pos's chain is
                // past them.
                // (link >= lowest >= base here, so link <= ready_at says
                // link - base <= pos - shift.)
                const bool filter_ready = link <= ready_at;
                if (filter_ready && filter < lowest + shift) return best;
                // Step the chain that is further along, and now and then the other.
                const bool step_filter = filter_ready && ((filter - shift < link) != ((steps & 3) == 0));
                std::uint32_t x;
                if (step_filter) {
                    x = filter - base - shift;
                    filter = hash.stored_prefix_prev(level, filter - base);
                } else {
                    x = link - base;
                    link = hash.stored_prefix_prev(level, x);
                }
                if (x >= done_from) continue;
                // Every candidate nearer than x has been met on one chain or the other.
                done_from = x;
                if (best == 2 && bar < floor_at(x)) {
                    if (!raise_bar(x)) return best;
                    set_chains();
                }
                if (!same_prefix(level, src + x, scan)) continue;
                // A winner agrees on the four bytes that end at bar. (A
                // candidate passed over here may lie beyond the budget: the
                // next one that is not passed over lies further still, and
                // ends the search.)
                if (load32(src + x + bar - 3) != load32(scan + bar - 3)) continue;
                // x agrees on 3 bytes or more: it is on the main chain.
                const std::uint32_t x_place = first_rank - hash.rank(x);
                if (x_place > budget) return best;
                c = x;
                place = x_place;
                const unsigned before = bar;
                if (consider(x)) return best;
                if (bar != before) set_chains();
            }
            may_skip = false;  // resume the plain walk after c
        }

        const std::uint32_t link = hash.stored_prev(c);
        if (link < lowest) break;
        c = link - base;
        if (++place > budget) break;
        if (best == 2 && bar < floor_at(c) && !raise_bar(c)) break;
    }
    return best;
}

}  // namespace codec
