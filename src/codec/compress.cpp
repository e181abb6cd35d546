// The exact compressor: one-pass LZ77 with hash chains and one-step lazy matching.
//
// The algorithm
// -------------
// The input is read once, left to right. Every position q with at least three
// bytes left is inserted into a hash chain keyed by a 16-bit hash of
// src[q, q + 3), exactly once and in increasing order, so the search at a
// position sees every earlier position and nothing later (matchfinder.h).
//
// At each position `pos` the compressor holds the match found at pos - 1
// (`prev_len` bytes from `prev_match`; a length of 2 means none). It inserts
// pos and, unless the pending match is longer than LAZY_LIMIT (257), searches
// pos's chain for a match longer than the pending one. The search visits
// candidates nearest first, at most MAX_CHAIN (4,096) of them, or a quarter
// of that once the pending match is GOOD_LEN (32) bytes or more; it stops at
// the first candidate reaching NICE_LEN (258) or the end of the input, and at
// the first candidate that lies too far back. A match counts only if it is
// strictly longer than the best so far, so among equal lengths the nearest
// wins. Matches are at most MAX_MATCH (1,028) bytes. A 3-byte match further
// than 1,024 back, or a 4-byte match further than 16,384 back, is dropped:
// the short copy codes cannot reach that far, and a four-byte code for them
// would save nothing.
//
// Then the lazy decision: if a match is pending and the match at pos is not
// strictly longer, the pending match is emitted, the positions it covers are
// inserted without searching, and the scan resumes after it. Otherwise the
// scan moves on by one byte; the byte left behind joins the literal run (or
// starts the new pending match).
//
// CompressedOutput turns the decisions into control codes. Pending literals
// go out as runs of 112 bytes, then one run of the largest multiple of 4
// left; the last 0 to 3 ride on the next copy code or the end code. A copy
// takes the first form that can carry it: two bytes (length 3 to 10, offset
// up to 1,024), three bytes (4 to 67, up to 16,384), four bytes (5 to 1,028,
// up to 131,072). The 5-byte header (flag 0x10, magic 0xFB, input length
// high byte first) is written last, in front of the codes.
//
// Why it is fast, with the same bytes
// -----------------------------------
// * The hash tables belong to the Compressor and are reused for its every
//   input; a generation base makes them read
//   exactly as fresh tables (matchfinder.h).
// * The hash of a position is computed from its three bytes: the running
//   hash the design feeds byte by byte equals it at every insertion.
// * Candidates are rejected on two bytes before any full comparison and
//   measured eight bytes at a time. The search follows chains of 4- and
//   8-byte prefixes, both the one of pos and the one of the bytes that end
//   where a longer match would end, and counts its way along the main chain
//   by rank, so candidates that cannot win are not visited at all; with no
//   match in hand it does not look for a short match where one would be
//   dropped (matchfinder.h).
// * An input begins with the 4-byte prefix chains alone, which is all that
//   textures, thumbnails and most XML need, and builds the 8-byte ones
//   partway through, for what the window holds so far, once its searches
//   show they would pay (WALK_ALLOWANCE).
// * An input no longer than the window is scanned by a copy of the loop made
//   for it: a position is its own link index, and every earlier position is
//   within reach, so neither takes a mask or a test.
// * The positions a copy covers are inserted in one tight loop, and so are
//   the literals met with no match pending and no candidate to search.
// * Literal runs are copied with memcpy, and room in the output is checked
//   once per code; a copy's code and the 0 to 3 literals riding on it are
//   written as two whole words. Where no predictor can know the answer, no
//   branch asks: a copy's code form is chosen by selects, and a short run of
//   literals is written whether or not there is one.
// None of these changes which match is kept or which code is written, so
// the stream is the same byte for byte.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "codec/codec.h"
#include "codec/matchfinder.h"

namespace codec {

namespace {

inline constexpr unsigned HEADER_LEN = StreamHeader::WRITTEN_LENGTH;
inline constexpr unsigned MAX_LITERAL_RUN = 112;
// Fewer pending literals than this go out in one short run, written without
// a branch on its length (see CompressedOutput::emit).
inline constexpr unsigned SHORT_RUN = 16;

// A match of len bytes from dist back, or 2 (no match) when its copy code
// could not reach that far: a 3-byte match further than MAX_DIST_LEN3, a
// 4-byte one further than MAX_DIST_LEN4. Told by one comparison against the
// reach the length allows: whether a short match is kept is hard to predict,
// and one branch mispredicts less than two.
inline unsigned kept_length(unsigned len, unsigned dist) {
    const unsigned reach = len <= 3 ? MAX_DIST_LEN3 : len == 4 ? MAX_DIST_LEN4 : ~0u;
    return dist > reach ? 2 : len;
}

// Writes control codes for literal runs and copies into [out, out_end).
class CompressedOutput {
   public:
    CompressedOutput(const std::uint8_t* src, unsigned n, std::uint8_t* out, std::uint8_t* out_end)
        : out_(out), out_end_(out_end), src_(src), n_(n) {}

    std::uint8_t* get_end() const { return out_; }

    // Writes the literals pending up to input position pos, then a copy of
    // len bytes from input position match_pos, or with len 0 the end code.
    // False when the output is full.
    bool emit(unsigned match_pos, unsigned pos, unsigned len) {
        COMPRESSIFY_ASSERT(pos >= lit_start_ && (len == 0 || (match_pos < pos && len >= 3 && len <= MAX_MATCH)));
        unsigned lits = pos - lit_start_;
        if (lits < SHORT_RUN && room() >= 1 + SHORT_RUN + 8 && n_ - lit_start_ >= SHORT_RUN) {
            // Whether a copy has 4 or more literals before it is hard to
            // predict, so the run's code and a whole SHORT_RUN bytes from the
            // input are written either way, and the output moves on only
            // over the run (none at all with fewer than 4 literals); what
            // lies past it is written over by the codes that follow, or lies
            // past the stream's end.
            const unsigned run = lits & ~3u;
            out_[0] = static_cast<std::uint8_t>(0xE0 + run / 4 - 1);
            std::memcpy(out_ + 1, src_ + lit_start_, SHORT_RUN);
            out_ += run + (run != 0);
            lit_start_ += run;
            lits -= run;
        }
        while (lits > 3) {
            const unsigned run = lits < MAX_LITERAL_RUN ? lits & ~3u : MAX_LITERAL_RUN;
            if (room() < 1 + run) return false;
            *out_++ = static_cast<std::uint8_t>(0xE0 + run / 4 - 1);
            std::memcpy(out_, src_ + lit_start_, run);
            out_ += run;
            lit_start_ += run;
            lits -= run;
        }

        const unsigned o = pos - match_pos - 1;
        std::uint8_t code[4];
        std::size_t code_len;
        if (len == 0) {
            code[0] = static_cast<std::uint8_t>(0xFC + lits);
            code_len = 1;
        } else {
            // All three forms, then the first that can carry the copy, chosen
            // by selects: which form a copy takes is hard to predict.
            const std::uint32_t two = (((o >> 3) & 0x60) + (len - 3) * 4 + lits) | (o & 0xFF) << 8;
            const std::uint32_t three = (0x80 + len - 4) | (lits * 64 + (o >> 8)) << 8 | (o & 0xFF) << 16;
            const std::uint32_t four = (0xC0 + ((o >> 12) & 0x10) + (((len - 5) >> 6) & 0x0C) + lits) |
                                       ((o >> 8) & 0xFF) << 8 | (o & 0xFF) << 16 | ((len - 5) & 0xFF) << 24;
            const bool fits_two = o < MAX_DIST_LEN3 && len <= 10;
            const bool fits_three = o < MAX_DIST_LEN4 && len >= 4 && len <= 67;
            std::uint32_t word = fits_three ? three : four;
            word = fits_two ? two : word;
            code_len = fits_two ? 2 : fits_three ? 3 : 4;
            common::store_le32(code, word);
        }
        if (len != 0 && room() >= 8) {
            // Whole words, whatever the lengths: the code, then the literals.
            // The copy's len bytes follow the literals in the input, so the
            // word read from lit_start_ stays inside it whenever lits + len
            // is 4 or more; otherwise there are no literals, and any word
            // inside the input will do. The bytes written past the code and
            // the literals are written over by the codes that follow, or lie
            // past the stream's end.
            std::memcpy(out_, code, 4);
            out_ += code_len;
            std::memcpy(out_, src_ + std::min(lit_start_, pos + len - 4), 4);
            out_ += lits;
        } else {
            if (room() < code_len + lits) return false;
            std::memcpy(out_, code, code_len);
            out_ += code_len;
            for (unsigned i = 0; i < lits; ++i) *out_++ = src_[lit_start_ + i];
        }
        lit_start_ += lits + len;
        return true;
    }

   private:
    std::size_t room() const { return static_cast<std::size_t>(out_end_ - out_); }

    std::uint8_t* out_;
    std::uint8_t* out_end_;
    const std::uint8_t* src_;
    unsigned n_;
    unsigned lit_start_ = 0;  // first input byte not yet represented in the output
};

// Where the scan of an input stands between two positions: every position
// before pos is inserted, and a match of cur_len bytes from match_pos is
// pending at pos - 1 (cur_len 2: none).
struct Scan {
    unsigned pos = 0;
    unsigned cur_len = 2;
    unsigned match_pos = 0;
};

enum class Stop { done, no_room, more_levels };

// When the 8-byte prefix level pays for itself. Building it costs every
// inserted position a head and a link more; it saves the searches with a
// match of 7 bytes or more in hand the steps along the 4-byte chains that the
// 8-byte ones would have passed over. DXT1 textures walk a sixth of such a
// step per input byte, DXT5 textures and XML tuning under a half: the 8-byte
// level costs them more than it saves (in memory traffic above all). Meshes
// walk nine tenths, executables one and a third, string tables 26. So an
// input goes on with the 4-byte level alone while it has walked at most half
// such a step per byte scanned, plus an allowance for a busy start, or once
// less of it is left to scan than the 8-byte level would have to take in.
inline constexpr unsigned WALK_ALLOWANCE = 256;

// Scans the input on from `s` with the first Levels prefix levels, writing
// its codes; with fewer than all levels it may stop early (Stop::more_levels)
// where more levels would pay for themselves.
template <unsigned Levels, bool InWindow>
Stop scan_input(const Chains<InWindow> hash, const std::uint8_t* src, unsigned n, CompressedOutput& out, Scan& s) {
    // The output and the scan's state are copied in and out, so that they
    // stay in registers in between.
    CompressedOutput output = out;
    unsigned pos = s.pos;
    unsigned cur_len = s.cur_len;
    unsigned match_pos = s.match_pos;
    unsigned walked = 0;
    const auto pause = [&] {
        s = Scan{pos, cur_len, match_pos};
        out = output;
        return Stop::more_levels;
    };
    while (pos < n) {
        if constexpr (Levels < PREFIX_LEVELS) {
            if (walked > pos / 2 + WALK_ALLOWANCE && n - pos > std::min(pos, WINDOW_SIZE)) return pause();
        }
        if (cur_len == 2) {
            // No match pending. A position without a candidate in the window
            // is a literal; those are inserted in a loop of their own.
            int head;
            for (;;) {
                if (n - pos <= 2) {  // the last bytes are literals
                    out = output;
                    return Stop::done;
                }
                head = hash.template insert_all<Levels>(src, pos, n);
                if (head != -1 && (InWindow || pos - static_cast<unsigned>(head) <= WINDOW_SIZE)) break;
                ++pos;
            }
            cur_len = longest_match<Levels>(head, hash, src, pos, n - pos, 2, &match_pos, walked);
            cur_len = kept_length(cur_len, pos - match_pos);
            ++pos;
            continue;
        }

        // A match of prev_len bytes from prev_match is pending at pos - 1.
        const unsigned prev_len = cur_len;
        const unsigned prev_match = match_pos;
        const unsigned remaining = n - pos;
        cur_len = 2;
        int head = -1;
        if (remaining > 2) head = hash.template insert_all<Levels>(src, pos, n);

        if (head != -1 && prev_len <= LAZY_LIMIT && (InWindow || pos - static_cast<unsigned>(head) <= WINDOW_SIZE)) {
            cur_len = longest_match<Levels>(head, hash, src, pos, remaining, prev_len, &match_pos, walked);
            cur_len = kept_length(cur_len, pos - match_pos);
        }

        if (cur_len <= prev_len) {
            if (!output.emit(prev_match, pos - 1, prev_len)) return Stop::no_room;
            // Insert the positions the copy covers; pos - 1 and pos already are.
            const unsigned last = pos + prev_len - 2;
            const unsigned last_insertable = n - 3;  // n >= 3 here: a match needs 3 bytes
            const unsigned stop = last < last_insertable ? last : last_insertable;
            if (pos + 1 <= stop) hash.template insert_run<Levels>(src, pos + 1, stop, n);
            pos = pos - 1 + prev_len;
            cur_len = 2;
        } else {
            ++pos;
        }
    }
    out = output;
    return Stop::done;
}

// Scans the whole input. It begins with the 4-byte prefix level alone; the
// 8-byte one is built, from the earliest position the window still holds,
// once the searches have walked enough of the 4-byte chains to pay for it.
template <bool InWindow>
Stop scan_all(const Chains<InWindow> hash, const std::uint8_t* src, unsigned n, CompressedOutput& output) {
    Scan scan;
    Stop stop = scan_input<1>(hash, src, n, output, scan);
    if (stop == Stop::more_levels) {
        // Positions from n - 2 on are never inserted.
        const unsigned end = std::min(scan.pos, n - 2);
        const unsigned from = end > WINDOW_SIZE ? end - WINDOW_SIZE : 0;
        hash.template insert_level<1>(src, from, end, n);
        stop = scan_input<PREFIX_LEVELS>(hash, src, n, output, scan);
    }
    return stop;
}

}  // namespace

Compressor::Compressor() noexcept = default;
Compressor::~Compressor() = default;
Compressor::Compressor(Compressor&&) noexcept = default;
Compressor& Compressor::operator=(Compressor&&) noexcept = default;

Result<std::size_t> Compressor::compress(std::span<const std::uint8_t> input, std::span<std::uint8_t> out,
                                         Padding padding) {
    COMPRESSIFY_ASSERT(input.empty() || out.empty() || input.data() + input.size() <= out.data() ||
                       out.data() + out.size() <= input.data());
    const std::size_t input_len = input.size();
    if (input_len > MAX_INPUT_LEN) return Error::input_too_long;
    // The header and the end code alone take 6 bytes.
    if (out.size() < HEADER_LEN + 1) return Error::no_room;
    const auto n = static_cast<unsigned>(input_len);
    const std::uint8_t* const src = input.data();
    std::uint8_t* const dst = out.data();
    std::uint8_t* const dst_end = out.data() + out.size();

    if (!hash_) {
        try {
            hash_ = std::make_unique<Hash>();
        } catch (const std::bad_alloc&) {
            return Error::out_of_memory;
        }
    }
    if (!hash_->begin(n)) return Error::out_of_memory;
    CompressedOutput output(src, n, dst + HEADER_LEN, dst_end);
    const Stop stop = n <= WINDOW_SIZE ? scan_all(hash_->chains<true>(), src, n, output)
                                       : scan_all(hash_->chains<false>(), src, n, output);
    if (stop == Stop::no_room) return Error::no_room;

    if (!output.emit(n, n, 0)) return Error::no_room;
    std::uint8_t* end = output.get_end();
    if (padding == Padding::end_codes && end < dst_end) {
        std::memset(end, 0xFC, static_cast<std::size_t>(dst_end - end));
        end = dst_end;
    }

    StreamHeader::write(out.first<HEADER_LEN>(), n);
    return static_cast<std::size_t>(end - dst);
}

Result<std::vector<std::uint8_t>> Compressor::try_compress(std::span<const std::uint8_t> input) {
    if (input.size() < MIN_INPUT_LEN) return Error::input_too_short;
    if (input.size() > MAX_INPUT_LEN) return Error::input_too_long;
    try {
        const std::size_t capacity = input.size() - 1;
        const auto buffer = make_uninitialized_array<std::uint8_t>(capacity);
        const Result<std::size_t> length = compress(input, std::span(buffer.get(), capacity), Padding::none);
        if (!length) return length.error();
        return std::vector<std::uint8_t>(buffer.get(), buffer.get() + *length);
    } catch (const std::bad_alloc&) {
        return Error::out_of_memory;
    }
}

Result<std::size_t> compress(std::span<const std::uint8_t> input, std::span<std::uint8_t> out, Padding padding) {
    return Compressor().compress(input, out, padding);
}

Result<std::vector<std::uint8_t>> try_compress(std::span<const std::uint8_t> input) {
    return Compressor().try_compress(input);
}

}  // namespace codec
