// Test helper: deterministic generators of compressor inputs (random, runs, phrases, text, binary records).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace codec_test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline Bytes repeat(const Bytes& unit, std::size_t times) {
    Bytes out;
    out.reserve(unit.size() * times);
    for (std::size_t i = 0; i < times; ++i) out.insert(out.end(), unit.begin(), unit.end());
    return out;
}

inline void append(Bytes& to, const Bytes& what) { to.insert(to.end(), what.begin(), what.end()); }

// splitmix64: small, fast and the same on every platform.
class Rng {
   public:
    explicit Rng(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform enough in [0, n) for test data.
    std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(next() % n); }
    std::uint8_t byte() { return static_cast<std::uint8_t>(next()); }

   private:
    std::uint64_t state_;
};

enum class Kind { random, small_alphabet, runs, phrases, text, records, mixed };

inline const char* kind_name(Kind k) {
    switch (k) {
        case Kind::random:
            return "random";
        case Kind::small_alphabet:
            return "small_alphabet";
        case Kind::runs:
            return "runs";
        case Kind::phrases:
            return "phrases";
        case Kind::text:
            return "text";
        case Kind::records:
            return "records";
        case Kind::mixed:
            return "mixed";
    }
    return "?";
}

namespace detail {

inline void fill_random(Bytes& out, std::size_t n, Rng& rng) {
    while (out.size() < n) out.push_back(rng.byte());
}

// Few distinct symbols: many short matches and long hash chains.
inline void fill_small_alphabet(Bytes& out, std::size_t n, Rng& rng) {
    const std::uint32_t symbols = 2 + rng.below(4);
    while (out.size() < n) out.push_back(static_cast<std::uint8_t>('a' + rng.below(symbols)));
}

// Runs of one byte, of every length from 1 to a few thousand.
inline void fill_runs(Bytes& out, std::size_t n, Rng& rng) {
    while (out.size() < n) {
        const std::uint8_t b = rng.below(4) == 0 ? 0 : rng.byte();
        const std::size_t len = 1 + (rng.below(3) == 0 ? rng.below(3000) : rng.below(12));
        for (std::size_t i = 0; i < len && out.size() < n; ++i) out.push_back(b);
    }
}

// A small dictionary of phrases (3 to 600 bytes) repeated in random order,
// now and then with a changed byte: matches of every length and distance.
inline void fill_phrases(Bytes& out, std::size_t n, Rng& rng) {
    std::vector<Bytes> dict(4 + rng.below(28));
    for (auto& p : dict) {
        const std::size_t len = 3 + (rng.below(4) == 0 ? rng.below(600) : rng.below(40));
        for (std::size_t i = 0; i < len; ++i) p.push_back(rng.byte());
    }
    while (out.size() < n) {
        const Bytes& p = dict[rng.below(static_cast<std::uint32_t>(dict.size()))];
        for (std::size_t i = 0; i < p.size() && out.size() < n; ++i)
            out.push_back(rng.below(97) == 0 ? rng.byte() : p[i]);
    }
}

// Words from syllables, with punctuation and line breaks: like text or XML.
inline void fill_text(Bytes& out, std::size_t n, Rng& rng) {
    static const char* const syllables[] = {"the", "an",  "ing", "re",   "con",  "ter",    "al", "ly",  "pro",
                                            "de",  "in",  "ex",  "tion", "ment", "<item ", "/>", "=\"", "\"",
                                            "sim", "obj", "ect", "data", "key",  "0x",     "val"};
    constexpr std::uint32_t count = sizeof syllables / sizeof syllables[0];
    while (out.size() < n) {
        const std::uint32_t parts = 1 + rng.below(4);
        for (std::uint32_t i = 0; i < parts; ++i)
            for (const char* s = syllables[rng.below(count)]; *s != 0; ++s)
                out.push_back(static_cast<std::uint8_t>(*s));
        const std::uint32_t r = rng.below(20);
        out.push_back(r == 0 ? '\n' : r == 1 ? ',' : r == 2 ? '.' : ' ');
    }
    out.resize(n);
}

// Fixed-size little-endian records with counters, small values and padding.
inline void fill_records(Bytes& out, std::size_t n, Rng& rng) {
    const std::uint32_t record = 8 + 4 * rng.below(12);
    std::uint32_t counter = rng.below(1000);
    while (out.size() < n) {
        for (std::uint32_t i = 0; i < record && out.size() < n; i += 4) {
            std::uint32_t v;
            switch ((i / 4) % 4) {
                case 0:
                    v = counter++;
                    break;
                case 1:
                    v = rng.below(8);
                    break;
                case 2:
                    v = 0;
                    break;
                default:
                    v = 0x3F800000u + (rng.below(16) << 16);
                    break;
            }
            for (int b = 0; b < 4 && out.size() < n; ++b) out.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
        }
    }
}

}  // namespace detail

// n bytes of the given kind, the same for the same seed.
inline Bytes generate(Kind kind, std::size_t n, std::uint64_t seed) {
    Rng rng(seed * 0x100000001B3ull + static_cast<std::uint64_t>(kind));
    Bytes out;
    out.reserve(n);
    switch (kind) {
        case Kind::random:
            detail::fill_random(out, n, rng);
            break;
        case Kind::small_alphabet:
            detail::fill_small_alphabet(out, n, rng);
            break;
        case Kind::runs:
            detail::fill_runs(out, n, rng);
            break;
        case Kind::phrases:
            detail::fill_phrases(out, n, rng);
            break;
        case Kind::text:
            detail::fill_text(out, n, rng);
            break;
        case Kind::records:
            detail::fill_records(out, n, rng);
            break;
        case Kind::mixed:
            // Segments of every other kind, so matches cross kinds and window borders.
            while (out.size() < n) {
                const auto part = static_cast<Kind>(rng.below(6));
                const std::size_t len = out.size() + 1 + rng.below(40000);
                Bytes seg = generate(part, (len < n ? len : n) - out.size(), rng.next());
                append(out, seg);
            }
            break;
    }
    return out;
}

}  // namespace codec_test
