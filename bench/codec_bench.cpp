// Codec throughput on a mixed corpus of this machine's files and a game-like corpus, beside zlib level 9, LZ4 and
// memcpy.
//
// Two corpora: this machine's files (corpus.h: text, xml, executable,
// library, image, zeros; the whole of it is "all") and generated game-like
// resources (game_corpus.h: dxt1, dxt5, mesh, tuning, strings, thumbnail;
// the whole of it is "game").
// For each content kind, and for each whole corpus, these benchmarks
// run over the same buffers: try_compress, zlib compress2 at level 9,
// decompress (strict mode, on the streams compress writes), zlib
// uncompress, and memcpy; when liblz4 is found at build time also LZ4's
// high-compression mode (LZ4_compress_HC, default level) and its decoder
// (LZ4_decompress_safe, on the streams LZ4_compress_HC writes). Throughput is
// counted in uncompressed bytes. Sizes follow what a package keeps: a stream
// replaces a buffer only when it is shorter, for every codec. After the runs
// a summary gives MB/s (10^6 bytes per second), the stored/original ratio of
// each codec, and each figure of ours divided by zlib's and LZ4's.
//
// Times are the benchmark thread's CPU time, so that other work on a shared
// machine moves the figures less (it still competes for caches and memory).
// With --benchmark_repetitions=N the summary takes each benchmark's best run.
//
// Flags: --corpus_mib_per_kind=N (default 4, for each kind of both corpora)
// besides Google Benchmark's own.
#include <benchmark/benchmark.h>
#include <zlib.h>
#ifdef COMPRESSIFY_BENCH_LZ4
#include <lz4.h>
#include <lz4hc.h>
#endif

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "corpus.h"
#include "game_corpus.h"

namespace {

std::size_t corpus_mib_per_kind = 4;

const bench::Corpus& machine_corpus() {
    static const bench::Corpus c = bench::build_corpus(corpus_mib_per_kind << 20);
    return c;
}

const bench::Corpus& game_corpus() {
    static const bench::Corpus c = bench::build_game_corpus(corpus_mib_per_kind << 20);
    return c;
}

// The buffers of one kind, or all of them.
struct Slice {
    std::string name;
    std::vector<const std::vector<std::uint8_t>*> buffers;
    std::size_t bytes = 0;
    // Filled lazily, outside the timed loops.
    std::vector<std::vector<std::uint8_t>> streams;   // codec::compress output, one per buffer
    std::vector<std::vector<std::uint8_t>> deflated;  // zlib level 9 output, one per buffer
    std::vector<std::vector<std::uint8_t>> lz4;       // LZ4_compress_HC output, one per buffer
    std::size_t stored_ours = 0;                      // what a package would keep
    std::size_t stored_zlib = 0;
    std::size_t stored_lz4 = 0;
};

// One slice per kind of the corpus, then one of the whole corpus named `whole`.
template <std::size_t N>
void add_slices(std::vector<Slice>& out, const bench::Corpus& corpus, const std::array<bench::ContentKind, N>& kinds,
                const char* whole) {
    Slice all{whole, {}, 0, {}, {}, {}, 0, 0, 0};
    for (auto kind : kinds) {
        Slice one{bench::kind_name(kind), {}, 0, {}, {}, {}, 0, 0, 0};
        for (const auto& b : corpus.buffers) {
            if (b.kind != kind) continue;
            one.buffers.push_back(&b.bytes);
            one.bytes += b.bytes.size();
        }
        if (one.buffers.empty()) continue;
        all.buffers.insert(all.buffers.end(), one.buffers.begin(), one.buffers.end());
        all.bytes += one.bytes;
        out.push_back(std::move(one));
    }
    out.push_back(std::move(all));
}

std::vector<Slice>& slices() {
    static std::vector<Slice> s = [] {
        std::vector<Slice> out;
        add_slices(out, machine_corpus(), bench::all_kinds, "all");
        add_slices(out, game_corpus(), bench::game_kinds, "game");
        return out;
    }();
    return s;
}

// One output buffer for every decode of a slice, so that no run pays for
// zero-filling a buffer it is about to overwrite.
std::vector<std::uint8_t> output_for(const Slice& s) {
    std::size_t largest = 0;
    for (const auto* b : s.buffers) largest = std::max(largest, b->size());
    return std::vector<std::uint8_t>(largest);
}

void prepare_streams(Slice& s) {
    if (!s.streams.empty()) return;
    for (const auto* b : s.buffers) {
        std::vector<std::uint8_t> out(b->size() + b->size() / 100 + 16);
        const codec::Result<std::size_t> length = codec::compress(*b, out, codec::Padding::none);
        if (!length) std::abort();
        out.resize(*length);
        s.streams.push_back(std::move(out));
    }
}

void prepare_deflated(Slice& s) {
    if (!s.deflated.empty()) return;
    for (const auto* b : s.buffers) {
        uLongf len = compressBound(static_cast<uLong>(b->size()));
        std::vector<std::uint8_t> out(len);
        if (compress2(out.data(), &len, b->data(), static_cast<uLong>(b->size()), 9) != Z_OK) std::abort();
        out.resize(len);
        s.deflated.push_back(std::move(out));
    }
}

#ifdef COMPRESSIFY_BENCH_LZ4
int lz4_compress(const std::vector<std::uint8_t>& in, std::vector<std::uint8_t>& out) {
    out.resize(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(in.size()))));
    return LZ4_compress_HC(reinterpret_cast<const char*>(in.data()), reinterpret_cast<char*>(out.data()),
                           static_cast<int>(in.size()), static_cast<int>(out.size()), LZ4HC_CLEVEL_DEFAULT);
}

void prepare_lz4(Slice& s) {
    if (!s.lz4.empty()) return;
    for (const auto* b : s.buffers) {
        std::vector<std::uint8_t> out;
        const int len = lz4_compress(*b, out);
        if (len <= 0) std::abort();
        out.resize(static_cast<std::size_t>(len));
        s.lz4.push_back(std::move(out));
    }
}
#endif

void bm_try_compress(benchmark::State& state, Slice* s) {
    // One compressor for every input, its tables made once, as a worker of the tool keeps one.
    codec::Compressor compressor;
    std::size_t stored = 0;
    for (auto _ : state) {
        stored = 0;
        for (const auto* b : s->buffers) {
            const auto r = compressor.try_compress(*b);
            stored += r ? r->size() : b->size();
            benchmark::DoNotOptimize(r);
        }
    }
    s->stored_ours = stored;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s->bytes));
    state.counters["ratio"] = static_cast<double>(stored) / static_cast<double>(s->bytes);
}

void bm_zlib9_compress(benchmark::State& state, Slice* s) {
    std::vector<std::uint8_t> out;
    std::size_t stored = 0;
    for (auto _ : state) {
        stored = 0;
        for (const auto* b : s->buffers) {
            uLongf len = compressBound(static_cast<uLong>(b->size()));
            out.resize(len);
            compress2(out.data(), &len, b->data(), static_cast<uLong>(b->size()), 9);
            stored += len < b->size() ? len : b->size();
            benchmark::DoNotOptimize(out.data());
        }
    }
    s->stored_zlib = stored;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s->bytes));
    state.counters["ratio"] = static_cast<double>(stored) / static_cast<double>(s->bytes);
}

void bm_decompress(benchmark::State& state, Slice* s) {
    prepare_streams(*s);
    std::vector<std::uint8_t> out = output_for(*s);
    for (auto _ : state) {
        for (std::size_t i = 0; i < s->buffers.size(); ++i) {
            const auto& in = s->streams[i];
            const bool ok =
                codec::decompress(in, std::span(out.data(), s->buffers[i]->size()), codec::DecodeMode::strict).ok();
            if (!ok) state.SkipWithError("stream did not decode");
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s->bytes));
}

void bm_zlib_uncompress(benchmark::State& state, Slice* s) {
    prepare_deflated(*s);
    std::vector<std::uint8_t> out = output_for(*s);
    for (auto _ : state) {
        for (std::size_t i = 0; i < s->buffers.size(); ++i) {
            const auto& in = s->deflated[i];
            uLongf len = static_cast<uLongf>(s->buffers[i]->size());
            if (uncompress(out.data(), &len, in.data(), static_cast<uLong>(in.size())) != Z_OK)
                state.SkipWithError("zlib stream did not inflate");
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s->bytes));
}

#ifdef COMPRESSIFY_BENCH_LZ4
void bm_lz4hc_compress(benchmark::State& state, Slice* s) {
    std::vector<std::uint8_t> out;
    std::size_t stored = 0;
    for (auto _ : state) {
        stored = 0;
        for (const auto* b : s->buffers) {
            const auto len = static_cast<std::size_t>(lz4_compress(*b, out));
            stored += len < b->size() ? len : b->size();
            benchmark::DoNotOptimize(out.data());
        }
    }
    s->stored_lz4 = stored;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s->bytes));
    state.counters["ratio"] = static_cast<double>(stored) / static_cast<double>(s->bytes);
}

void bm_lz4_decompress(benchmark::State& state, Slice* s) {
    prepare_lz4(*s);
    std::vector<std::uint8_t> out = output_for(*s);
    for (auto _ : state) {
        for (std::size_t i = 0; i < s->buffers.size(); ++i) {
            const auto& in = s->lz4[i];
            const int len =
                LZ4_decompress_safe(reinterpret_cast<const char*>(in.data()), reinterpret_cast<char*>(out.data()),
                                    static_cast<int>(in.size()), static_cast<int>(s->buffers[i]->size()));
            if (len != static_cast<int>(s->buffers[i]->size())) state.SkipWithError("LZ4 stream did not decode");
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s->bytes));
}
#endif

void bm_memcpy(benchmark::State& state, Slice* s) {
    std::vector<std::uint8_t> out = output_for(*s);
    for (auto _ : state) {
        for (const auto* b : s->buffers) {
            std::memcpy(out.data(), b->data(), b->size());
            benchmark::DoNotOptimize(out.data());
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s->bytes));
}

// Console output as usual, plus each benchmark's best bytes per second kept for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
   public:
    std::map<std::string, double> bytes_per_second;

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            if (r.run_type != Run::RT_Iteration) continue;
            const auto it = r.counters.find("bytes_per_second");
            if (it == r.counters.end()) continue;
            double& best = bytes_per_second[r.benchmark_name()];
            best = std::max(best, static_cast<double>(it->second.value));
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

void print_summary(const SummaryReporter& rep) {
    const auto mbs = [&](const std::string& name) {
        const auto it = rep.bytes_per_second.find(name);
        return it == rep.bytes_per_second.end() ? 0.0 : it->second / 1e6;
    };
    const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    const auto part = [](std::size_t stored, std::size_t bytes) {
        return static_cast<double>(stored) / static_cast<double>(bytes);
    };
    std::printf(
        "\nSummary (MB/s = 10^6 bytes/s of uncompressed data; stored = kept bytes / original bytes;\n"
        "x zlib, x lz4 = ours / theirs; lz4 = LZ4_compress_HC and LZ4_decompress_safe, 0 if not built)\n");
    std::printf("%-11s %8s %6s | %6s %6s %6s | %9s %7s %7s %7s | %8s %8s %8s %6s %6s | %8s\n", "kind", "buffers", "MiB",
                "stored", "zlib9", "lz4hc", "comp MB/s", "zlib9", "x zlib", "lz4hc", "dec MB/s", "inflate", "lz4",
                "x zlib", "x lz4", "memcpy");
    for (const auto& s : slices()) {
        const double c = mbs("compress/" + s.name), cz = mbs("zlib9/" + s.name), cl = mbs("lz4hc/" + s.name);
        const double d = mbs("decompress/" + s.name), dz = mbs("inflate/" + s.name), dl = mbs("lz4dec/" + s.name);
        std::printf(
            "%-11s %8zu %6.1f | %6.3f %6.3f %6.3f | %9.1f %7.1f %7.2f %7.1f | %8.1f %8.1f %8.1f %6.2f %6.2f | "
            "%8.1f\n",
            s.name.c_str(), s.buffers.size(), static_cast<double>(s.bytes) / (1 << 20), part(s.stored_ours, s.bytes),
            part(s.stored_zlib, s.bytes), part(s.stored_lz4, s.bytes), c, cz, ratio(c, cz), cl, d, dz, dl, ratio(d, dz),
            ratio(d, dl), mbs("memcpy/" + s.name));
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        const char* flag = "--corpus_mib_per_kind=";
        if (std::strncmp(argv[i], flag, std::strlen(flag)) == 0) {
            corpus_mib_per_kind = static_cast<std::size_t>(std::strtoul(argv[i] + std::strlen(flag), nullptr, 10));
        } else {
            std::fprintf(stderr, "unknown flag %s\n", argv[i]);
            return 1;
        }
    }

    for (auto& s : slices()) {
        benchmark::RegisterBenchmark(("compress/" + s.name).c_str(), bm_try_compress, &s)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("zlib9/" + s.name).c_str(), bm_zlib9_compress, &s)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("decompress/" + s.name).c_str(), bm_decompress, &s)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("inflate/" + s.name).c_str(), bm_zlib_uncompress, &s)
            ->Unit(benchmark::kMillisecond);
#ifdef COMPRESSIFY_BENCH_LZ4
        benchmark::RegisterBenchmark(("lz4hc/" + s.name).c_str(), bm_lz4hc_compress, &s)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("lz4dec/" + s.name).c_str(), bm_lz4_decompress, &s)
            ->Unit(benchmark::kMillisecond);
#endif
        benchmark::RegisterBenchmark(("memcpy/" + s.name).c_str(), bm_memcpy, &s)->Unit(benchmark::kMillisecond);
    }

    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    print_summary(reporter);
    benchmark::Shutdown();
    return 0;
}
