// The literal transcription of the compressor: Hash, CompressedOutput, longest_match, compress, try_compress.
#include "reference_compressor.h"

#include <cstdlib>
#include <vector>

namespace reference {

namespace {

// Turns a byte buffer into a 5-byte header followed by control codes that mix literals with copies
// of earlier output. compress makes one pass: it feeds the running hash, takes the newest earlier
// position with the same hash and lets longest_match walk the older ones. Each match is held back
// one position in case the next one gives a longer match. emit then writes the literals gathered
// since the last code together with the copy. Too little output space ends the call with null.
constexpr unsigned HASH_SIZE = 65536;
constexpr unsigned WINDOW_SIZE = 131072;
constexpr unsigned MAX_CHAIN = 4096;
constexpr unsigned GOOD_LEN = 32;
constexpr unsigned NICE_LEN = 258;
constexpr unsigned LAZY_LIMIT = 257;
// The longest copy a 4-byte code can hold: len - 5 has ten bits, so 1023 + 5.
constexpr unsigned MAX_MATCH = 1028;
constexpr unsigned MAX_INPUT_BYTES = 16777215;

class Hash {
   public:
    unsigned value = 0;

    Hash() : head_(HASH_SIZE, -1), prev_(WINDOW_SIZE, 0), written_(WINDOW_SIZE, false) {}

    // Only the last three bytes count: after three more updates a byte has moved 18 bits, out of
    // the 16-bit value. The oldest of the three keeps just its low four bits, so different strings
    // can share a value.
    void update(unsigned c) { value = ((value << 6) ^ c) & 0xFFFF; }

    // Files pos under the current value, so update must have taken in src[pos + 2] first. Returns
    // the previous position with that value, or -1, and overwrites the slot of pos - 131072.
    int insert(unsigned pos) {
        const int r = head_[value];
        prev_[pos & 0x1FFFF] = r;
        written_[pos & 0x1FFFF] = true;
        head_[value] = static_cast<int>(pos);
        return r;
    }

    int getprev(unsigned pos) const {
        // The table is not initialised in the design; reading an entry that
        // was never written would make the output depend on memory contents.
        if (!written_[pos & 0x1FFFF]) std::abort();
        return prev_[pos & 0x1FFFF];
    }

   private:
    std::vector<int> head_;
    std::vector<int> prev_;
    std::vector<bool> written_;
};

class CompressedOutput {
   public:
    CompressedOutput(const unsigned char* src, unsigned char* out, unsigned char* out_end)
        : out_(out), out_end_(out_end), src_(src) {}

    unsigned char* get_end() const { return out_; }

    // Writes the literals from lit_start_ up to pos, then a copy of len bytes; len 0 gives an end
    // code. With 118 literals waiting, 0xFB carries 112, 0xE0 carries 4, and the last 2 go with
    // the final code.
    bool emit(unsigned match_pos, unsigned pos, unsigned len) {
        unsigned l = pos - lit_start_;
        while (l > 3) {
            unsigned k = l / 4;
            if (k > 28) k = 28;
            if (room() < 1 + 4 * k) return false;
            *out_++ = static_cast<unsigned char>(0xE0 + k - 1);
            for (unsigned i = 0; i < 4 * k; ++i) *out_++ = src_[lit_start_ + i];
            lit_start_ += 4 * k;
            l -= 4 * k;
        }
        // Wraps around in the closing call (n, n, 0), where the len == 0 branch never reads it.
        const unsigned o = pos - match_pos - 1;
        if (len == 0) {
            if (room() < 1 + l) return false;
            *out_++ = static_cast<unsigned char>(0xFC + l);
        } else if (o <= 1023 && len >= 3 && len <= 10) {
            // o = 300, len = 5, l = 1 gives 0x29 0x2C: offset bits 8 and 9 land in bits 5 and 6,
            // len - 3 in bits 2 to 4.
            if (room() < 2 + l) return false;
            *out_++ = static_cast<unsigned char>(((o >> 3) & 0x60) + (len - 3) * 4 + l);
            *out_++ = static_cast<unsigned char>(o & 0xFF);
        } else if (o <= 16383 && len >= 4 && len <= 67) {
            if (room() < 3 + l) return false;
            *out_++ = static_cast<unsigned char>(0x80 + len - 4);
            *out_++ = static_cast<unsigned char>(l * 64 + (o >> 8));
            *out_++ = static_cast<unsigned char>(o & 0xFF);
        } else {
            // len must be at least 5 here, as len - 5 is unsigned; compress drops shorter matches
            // at these distances.
            if (room() < 4 + l) return false;
            *out_++ = static_cast<unsigned char>(0xC0 + ((o >> 12) & 0x10) + (((len - 5) >> 6) & 0x0C) + l);
            *out_++ = static_cast<unsigned char>((o >> 8) & 0xFF);
            *out_++ = static_cast<unsigned char>(o & 0xFF);
            *out_++ = static_cast<unsigned char>((len - 5) & 0xFF);
        }
        for (unsigned i = 0; i < l; ++i) *out_++ = src_[lit_start_ + i];
        lit_start_ += l + len;
        return true;
    }

   private:
    unsigned long room() const { return static_cast<unsigned long>(out_end_ - out_); }

    unsigned char* out_;
    unsigned char* out_end_;
    const unsigned char* src_;
    unsigned lit_start_ = 0;
};

unsigned longest_match(int cur_match, const Hash& hash, const unsigned char* src, const unsigned char* src_end,
                       unsigned pos, unsigned remaining, unsigned prev_len, unsigned* match_pos) {
    (void)src_end;
    unsigned best = prev_len;
    if (best >= remaining) return remaining;
    // Never below 0, so the -1 that ends a chain stops the walk as well.
    const int limit = pos > WINDOW_SIZE ? static_cast<int>(pos - 131071) : 0;
    const unsigned max_len = remaining < MAX_MATCH ? remaining : MAX_MATCH;
    const unsigned nice = remaining < NICE_LEN ? remaining : NICE_LEN;
    unsigned budget = prev_len >= GOOD_LEN ? MAX_CHAIN / 4 : MAX_CHAIN;
    int c = cur_match;
    for (;;) {
        unsigned len = 0;
        while (len < max_len && src[c + len] == src[pos + len]) ++len;
        // Strictly longer only: among equal lengths the nearest candidate stays, and a search that
        // cannot beat prev_len leaves *match_pos alone.
        if (len > best) {
            *match_pos = static_cast<unsigned>(c);
            best = len;
            if (best >= nice) break;
        }
        c = hash.getprev(static_cast<unsigned>(c));
        if (c < limit) break;
        --budget;
        if (budget == 0) break;
    }
    return best;
}

}  // namespace

unsigned char* compress(const unsigned char* src, const unsigned char* src_end, unsigned char* dst,
                        unsigned char* dst_end, bool pad) {
    const unsigned long n_long = static_cast<unsigned long>(src_end - src);
    if (n_long > MAX_INPUT_BYTES) return nullptr;
    const unsigned n = static_cast<unsigned>(n_long);
    if (dst_end - dst < 5) return nullptr;  // the output would start past the buffer's end
    CompressedOutput output(src, dst + 5, dst_end);
    Hash hash;
    if (n > 0) hash.update(src[0]);
    if (n > 1) hash.update(src[1]);

    unsigned pos = 0;
    unsigned cur_len = 2;
    unsigned match_pos = 0;
    while (pos < n) {
        const unsigned remaining = n - pos;
        const unsigned prev_len = cur_len;
        const unsigned prev_match = match_pos;
        cur_len = 2;
        int head = -1;
        if (remaining > 2) {
            hash.update(src[pos + 2]);
            head = hash.insert(pos);
        }
        if (head != -1 && prev_len <= LAZY_LIMIT && pos - static_cast<unsigned>(head) <= WINDOW_SIZE) {
            cur_len = longest_match(head, hash, src, src_end, pos, remaining, prev_len, &match_pos);
            const unsigned distance = pos - match_pos;
            // A distance over 1024 needs at least the 3-byte code, whose shortest copy is 4; one
            // over 16384 needs the 4-byte code, whose shortest is 5.
            if ((cur_len <= 3 && distance > 1024) || (cur_len <= 4 && distance > 16384)) cur_len = 2;
        }
        // The match found at pos - 1 is taken once pos offers nothing longer; otherwise the byte
        // at pos - 1 becomes a literal.
        if (prev_len >= 3 && cur_len <= prev_len) {
            if (!output.emit(prev_match, pos - 1, prev_len)) return nullptr;
            // pos - 1 and pos have had their turn; the rest of the match is filed so that later
            // matches can start inside it.
            for (unsigned q = pos + 1; q <= pos + prev_len - 2; ++q) {
                if (q + 3 <= n) {
                    hash.update(src[q + 2]);
                    hash.insert(q);
                }
            }
            pos = pos - 1 + prev_len;
            cur_len = 2;
        } else {
            pos += 1;
        }
    }
    // No match is still pending: one of three or more bytes from pos - 1 leaves pos below n, so
    // another round has emitted it.
    if (!output.emit(n, n, 0)) return nullptr;
    unsigned char* e = output.get_end();
    if (pad && e < dst_end) {
        while (e < dst_end) *e++ = 0xFC;
    }
    dst[0] = 0x10;
    dst[1] = 0xFB;
    dst[2] = static_cast<unsigned char>((n >> 16) & 0xFF);
    dst[3] = static_cast<unsigned char>((n >> 8) & 0xFF);
    dst[4] = static_cast<unsigned char>(n & 0xFF);
    return e;
}

std::optional<std::vector<std::uint8_t>> try_compress(std::span<const std::uint8_t> src) {
    const std::size_t len = src.size();
    if (len <= 13 || len > MAX_INPUT_BYTES) return std::nullopt;
    // One byte less than the input, so a stream that is not shorter runs out of room and gives
    // nullopt.
    std::vector<std::uint8_t> buffer(len - 1);
    unsigned char* e = compress(src.data(), src.data() + len, buffer.data(), buffer.data() + len - 1, false);
    if (e == nullptr) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(e - buffer.data()));
    return buffer;
}

}  // namespace reference
