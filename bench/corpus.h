// Benchmark corpus: real files of this machine cut into resource-sized buffers, built deterministically.
//
// Six kinds of content, each filled up to its own byte budget: text (C
// headers, licences, scripts), XML, executables (/usr/bin), shared libraries,
// images that are already compressed (PNG, JPEG), and mostly-zero buffers
// (long zero runs with small islands of library bytes, like padded tables).
// Files are found under fixed roots, sorted by path and then shuffled with a
// fixed seed, so the same machine always yields the same corpus. Each file is
// cut from its start into pieces whose sizes are drawn from 256 bytes to
// 2 MiB, small sizes being the most frequent, as in game packages; no file
// gives more than 2 MiB. A kind whose files are missing on this machine is
// simply smaller or empty.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

namespace bench {

enum class ContentKind { text, xml, executable, library, image, zeros, dxt1, dxt5, mesh, tuning, strings, thumbnail };
// The kinds of this machine's files; game_corpus.h makes the others.
inline constexpr std::array<ContentKind, 6> all_kinds = {ContentKind::text,       ContentKind::xml,
                                                         ContentKind::executable, ContentKind::library,
                                                         ContentKind::image,      ContentKind::zeros};
inline constexpr std::array<ContentKind, 6> game_kinds = {ContentKind::dxt1,    ContentKind::dxt5,
                                                          ContentKind::mesh,    ContentKind::tuning,
                                                          ContentKind::strings, ContentKind::thumbnail};

inline const char* kind_name(ContentKind k) {
    switch (k) {
        case ContentKind::text:
            return "text";
        case ContentKind::xml:
            return "xml";
        case ContentKind::executable:
            return "executable";
        case ContentKind::library:
            return "library";
        case ContentKind::image:
            return "image";
        case ContentKind::zeros:
            return "zeros";
        case ContentKind::dxt1:
            return "dxt1";
        case ContentKind::dxt5:
            return "dxt5";
        case ContentKind::mesh:
            return "mesh";
        case ContentKind::tuning:
            return "tuning";
        case ContentKind::strings:
            return "strings";
        case ContentKind::thumbnail:
            return "thumbnail";
    }
    return "?";
}

struct Buffer {
    ContentKind kind;
    std::vector<std::uint8_t> bytes;
};

struct Corpus {
    std::vector<Buffer> buffers;

    std::size_t total_bytes() const {
        std::size_t n = 0;
        for (const auto& b : buffers) n += b.bytes.size();
        return n;
    }
};

namespace corpus_detail {

// splitmix64, so the corpus does not depend on the standard library's engines.
class Rng {
   public:
    explicit Rng(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }

   private:
    std::uint64_t state_;
};

inline constexpr std::size_t max_piece = 2u << 20;
inline constexpr std::size_t max_per_file = 2u << 20;

// 256 bytes to 2 MiB, each doubling about half as likely as the one before.
inline std::size_t piece_size(Rng& rng) {
    std::size_t size = 256;
    while (size < max_piece && (rng.next() & 3) != 0) size *= 2;
    return size + rng.next() % size;  // anywhere in [size, 2 size)
}

inline bool has_suffix(const std::string& s, const char* suffix) {
    const std::size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

inline std::vector<std::uint8_t> read_file(const std::filesystem::path& p, std::size_t limit) {
    std::ifstream f(p, std::ios::binary);
    std::vector<std::uint8_t> data(limit);
    f.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(limit));
    data.resize(f ? limit : static_cast<std::size_t>(std::max<std::streamsize>(f.gcount(), 0)));
    return data;
}

inline bool is_elf(const std::filesystem::path& p) {
    const auto head = read_file(p, 4);
    return head.size() == 4 && head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F';
}

// Regular files (not links) under the roots that the filter accepts, sorted
// by path then shuffled with the kind's seed.
inline std::vector<std::filesystem::path> find_files(const std::vector<std::string>& roots,
                                                     const std::function<bool(const std::filesystem::path&)>& accept,
                                                     std::uint64_t seed) {
    namespace fs = std::filesystem;
    std::vector<fs::path> found;
    for (const auto& root : roots) {
        std::error_code ec;
        fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
            if (it->file_size(ec) < 256 || ec) continue;
            if (accept(it->path())) found.push_back(it->path());
        }
    }
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    Rng rng(seed);
    for (std::size_t i = found.size(); i > 1; --i) std::swap(found[i - 1], found[rng.next() % i]);
    return found;
}

// Cuts files, in order, into pieces until `budget` bytes are taken.
inline void take_pieces(Corpus& corpus, ContentKind kind, const std::vector<std::filesystem::path>& files,
                        std::size_t budget, std::uint64_t seed) {
    Rng rng(seed);
    std::size_t taken = 0;
    for (const auto& path : files) {
        if (taken >= budget) break;
        const auto data = read_file(path, std::min(max_per_file, budget - taken));
        std::size_t at = 0;
        while (at < data.size()) {
            const std::size_t n = std::min(piece_size(rng), data.size() - at);
            corpus.buffers.push_back(
                {kind, std::vector<std::uint8_t>(data.begin() + static_cast<std::ptrdiff_t>(at),
                                                 data.begin() + static_cast<std::ptrdiff_t>(at + n))});
            at += n;
        }
        taken += data.size();
    }
}

// Zero-filled pieces with a 16- to 128-byte island of `source` every 1 to 8 KiB.
inline void take_zero_runs(Corpus& corpus, const std::vector<std::uint8_t>& source, std::size_t budget,
                           std::uint64_t seed) {
    Rng rng(seed);
    std::size_t taken = 0;
    std::size_t from = 0;
    while (taken < budget) {
        const std::size_t n = std::min(piece_size(rng), budget - taken);
        std::vector<std::uint8_t> piece(n, 0);
        for (std::size_t at = rng.next() % 8192; at < n; at += 1024 + rng.next() % 7168) {
            const std::size_t len = std::min<std::size_t>(16 + rng.next() % 113, n - at);
            for (std::size_t i = 0; i < len && !source.empty(); ++i) piece[at + i] = source[(from + i) % source.size()];
            from += len;
        }
        corpus.buffers.push_back({ContentKind::zeros, std::move(piece)});
        taken += n;
    }
}

}  // namespace corpus_detail

// Builds the corpus with up to `budget_per_kind` bytes of each kind.
inline Corpus build_corpus(std::size_t budget_per_kind) {
    using namespace corpus_detail;
    namespace fs = std::filesystem;
    Corpus corpus;

    const auto text = find_files(
        {"/usr/include", "/usr/share/common-licenses", "/usr/share/perl5", "/usr/lib/python3"},
        [](const fs::path& p) {
            const std::string s = p.string();
            return has_suffix(s, ".h") || has_suffix(s, ".hpp") || has_suffix(s, ".py") || has_suffix(s, ".pm") ||
                   p.parent_path().filename() == "common-licenses";
        },
        1);
    take_pieces(corpus, ContentKind::text, text, budget_per_kind, 11);

    const auto xml = find_files(
        {"/usr/share"},
        [](const fs::path& p) { return has_suffix(p.string(), ".xml") || has_suffix(p.string(), ".svg"); }, 2);
    take_pieces(corpus, ContentKind::xml, xml, budget_per_kind, 12);

    const auto executables = find_files({"/usr/bin", "/usr/sbin"}, is_elf, 3);
    take_pieces(corpus, ContentKind::executable, executables, budget_per_kind, 13);

    const auto libraries = find_files(
        {"/usr/lib", "/usr/lib64"},
        [](const fs::path& p) { return p.string().find(".so") != std::string::npos && is_elf(p); }, 4);
    take_pieces(corpus, ContentKind::library, libraries, budget_per_kind, 14);

    const auto images = find_files(
        {"/usr/share"},
        [](const fs::path& p) {
            const std::string s = p.string();
            return has_suffix(s, ".png") || has_suffix(s, ".jpg") || has_suffix(s, ".jpeg");
        },
        5);
    take_pieces(corpus, ContentKind::image, images, budget_per_kind, 15);

    std::vector<std::uint8_t> islands;
    if (!libraries.empty()) islands = read_file(libraries.front(), 1 << 20);
    take_zero_runs(corpus, islands, budget_per_kind, 16);
    return corpus;
}

}  // namespace bench
