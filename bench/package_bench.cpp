// Package scale benchmark: load, one pass and write for many small resources, many listings, a large package and
// game-like resources.
//
// Each benchmark builds its package in memory once, then times the whole
// in-memory pipeline per iteration: DBPF load from the buffer (resources
// borrow their bytes from it, as in the tool), the pass
// (none for fix only, compress otherwise) and write into a fresh buffer.
// load_ms, pass_ms and write_ms split each iteration's wall time (the pass
// is where compression happens, on all cores). peak_rss_MiB is the
// process's peak resident set so far; run one benchmark per process
// (--benchmark_filter) for a figure that belongs to it alone.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "builders.h"
#include "dbpf/package.h"
#include "game_package.h"
#include "passes.h"

namespace {

struct Resource {
    std::uint32_t offset;
    std::uint32_t size;
};

// A plain package: 96-byte header, the given resources' bytes, a flags-0 index.
std::vector<std::uint8_t> package_of(const std::vector<std::uint8_t>& data, const std::vector<Resource>& resources) {
    support::PackageBuilder builder;
    builder.data = data;
    builder.records.reserve(resources.size());
    for (std::size_t i = 0; i < resources.size(); ++i) {
        builder.records.push_back(dbpf::IndexRecord{
            {.type = 0x034AEECB,
             .group = 0,
             .instance = (static_cast<std::uint64_t>(i >> 16) << 32) | static_cast<std::uint32_t>(i * 2654435761u)},
            {.offset = 96 + resources[i].offset,
             .disk_size = resources[i].size | 0x80000000u,
             .mem_size = resources[i].size,
             .compressed = 0,
             .tail_flag = 1}});
    }
    return builder.build();
}

// A vocabulary of 4,096 pseudo-words of 2 to 9 letters, the text part of mixed content.
const std::vector<std::string>& vocabulary() {
    static const std::vector<std::string> words = [] {
        std::mt19937 rng(99);
        std::vector<std::string> w;
        for (int i = 0; i < 4096; ++i) {
            std::string s;
            for (unsigned n = 2 + rng() % 8; n > 0; --n) s.push_back(static_cast<char>('a' + rng() % 26));
            s.push_back(rng() % 8 == 0 ? '\n' : ' ');
            w.push_back(s);
        }
        return w;
    }();
    return words;
}

// Mixed content: runs of text (compresses well), random bytes (does not) and zeros.
void append_mixed(std::vector<std::uint8_t>& out, std::size_t n, std::mt19937& rng) {
    const auto& words = vocabulary();
    const std::size_t end = out.size() + n;
    while (out.size() < end) {
        const std::size_t left = end - out.size();
        const std::size_t run = std::min<std::size_t>(left, 64 + rng() % 4096);
        switch (rng() % 4) {
            case 0:
                for (std::size_t i = 0; i < run; ++i) out.push_back(static_cast<std::uint8_t>(rng()));
                break;
            case 1:
                out.insert(out.end(), run, 0);
                break;
            default:
                for (std::size_t i = 0; i < run;) {
                    // Zipf-like: low word numbers far more often than high ones.
                    const std::string& w = words[(rng() % 64) * (rng() % 64)];
                    for (std::size_t k = 0; k < w.size() && i < run; ++k, ++i) {
                        out.push_back(static_cast<std::uint8_t>(w[k]));
                    }
                }
        }
    }
}

double peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void run_pipeline(benchmark::State& state, std::vector<std::uint8_t> bytes) {
    // Resources borrow their bytes from the file's buffer, as in the tool.
    const auto shared = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    const std::vector<std::uint8_t>& file = *shared;
    const bool compress = state.range(0) != 0;
    std::size_t written = 0;
    using clock = std::chrono::steady_clock;
    clock::duration load{}, pass{}, write{};
    support::Passes passes;
    for (auto _ : state) {
        const auto t0 = clock::now();
        dbpf::Package package(file, 0, 0, false, shared);
        const auto t1 = clock::now();
        if (compress) package.compress(passes.context);
        const auto t2 = clock::now();
        std::vector<std::uint8_t> out;
        package.write(out);
        written = out.size();
        benchmark::DoNotOptimize(out.data());
        const auto t3 = clock::now();
        load += t1 - t0;
        pass += t2 - t1;
        write += t3 - t2;
    }
    const auto ms = [&](clock::duration d) {
        return std::chrono::duration<double, std::milli>(d).count() / static_cast<double>(state.iterations());
    };
    state.counters["load_ms"] = ms(load);
    state.counters["pass_ms"] = ms(pass);
    state.counters["write_ms"] = ms(write);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.size()));
    state.counters["in_MiB"] = static_cast<double>(file.size()) / (1 << 20);
    state.counters["out_MiB"] = static_cast<double>(written) / (1 << 20);
    state.counters["peak_rss_MiB"] = peak_rss_mib();
    state.SetLabel(compress ? "compress" : "fix only");
}

// 100,000 small resources of 100 to 2,100 bytes, a tenth of them repeats of others.
void BM_SmallResources(benchmark::State& state) {
    std::mt19937 rng(1);
    std::vector<std::uint8_t> data;
    std::vector<Resource> resources;
    for (int i = 0; i < 100000; ++i) {
        if (i > 0 && rng() % 10 == 0) {
            resources.push_back(resources[rng() % resources.size()]);
            continue;
        }
        const auto offset = static_cast<std::uint32_t>(data.size());
        append_mixed(data, 100 + rng() % 2000, rng);
        resources.push_back({offset, static_cast<std::uint32_t>(data.size()) - offset});
    }
    std::vector<std::uint8_t> file = package_of(data, resources);
    std::vector<std::uint8_t>().swap(data);
    run_pipeline(state, std::move(file));
}
BENCHMARK(BM_SmallResources)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// One 64 KiB resource listed 100,000 times.
void BM_OneResourceListedManyTimes(benchmark::State& state) {
    std::mt19937 rng(2);
    std::vector<std::uint8_t> data;
    append_mixed(data, 64 << 10, rng);
    const std::vector<Resource> resources(100000, Resource{0, static_cast<std::uint32_t>(data.size())});
    run_pipeline(state, package_of(data, resources));
}
BENCHMARK(BM_OneResourceListedManyTimes)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// range(1) MiB of mixed data in resources of 16 KiB to 4 MiB.
void BM_LargePackage(benchmark::State& state) {
    std::mt19937 rng(3);
    const std::size_t total = static_cast<std::size_t>(state.range(1)) << 20;
    std::vector<std::uint8_t> data;
    data.reserve(total);
    std::vector<Resource> resources;
    while (data.size() < total) {
        const auto offset = static_cast<std::uint32_t>(data.size());
        append_mixed(data, std::min<std::size_t>(total - data.size(), (16u << 10) + rng() % (4u << 20)), rng);
        resources.push_back({offset, static_cast<std::uint32_t>(data.size()) - offset});
    }
    std::vector<std::uint8_t> file = package_of(data, resources);
    std::vector<std::uint8_t>().swap(data);
    run_pipeline(state, std::move(file));
}
BENCHMARK(BM_LargePackage)
    ->Args({0, 300})
    ->Args({1, 32})
    ->Args({1, 300})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// range(1) MiB of game-like resources (textures, meshes, tuning, string tables, thumbnails).
void BM_GamePackage(benchmark::State& state) {
    run_pipeline(state, bench::make_game_package(static_cast<std::size_t>(state.range(1)) << 20).bytes);
}
BENCHMARK(BM_GamePackage)->Args({1, 32})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
