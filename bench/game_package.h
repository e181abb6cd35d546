// A package of the game-like corpus: its resources, the kinds taking turns, under a type per kind.
//
// The layout is the plain one the other package benchmarks write: a 96-byte
// header (version 2.0, index version 3), the resources' bytes stored
// uncompressed, then a flags-0 index of 32-byte records. Resources are taken
// from build_game_corpus with a sixth of the size for each kind, one of each
// kind in turn, until `size` bytes of resources are in (the last one whole,
// so a package may pass `size` by one resource; when a kind runs out the
// others go on).
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "game_corpus.h"

namespace bench {

// An arbitrary type number per kind.
inline std::uint32_t game_resource_type(ContentKind kind) { return 0x6A410000u + static_cast<std::uint32_t>(kind); }

struct GamePackage {
    std::vector<std::uint8_t> bytes;
    std::size_t resources = 0;
};

inline GamePackage make_game_package(std::size_t size) {
    const Corpus corpus = build_game_corpus(size / game_kinds.size() + 1);
    std::vector<std::vector<const Buffer*>> by_kind(game_kinds.size());
    for (const auto& b : corpus.buffers) {
        for (std::size_t k = 0; k < game_kinds.size(); ++k)
            if (b.kind == game_kinds[k]) by_kind[k].push_back(&b);
    }
    std::vector<const Buffer*> order;
    std::size_t total = 0;
    for (std::size_t round = 0; total < size; ++round) {
        bool any = false;
        for (const auto& list : by_kind) {
            if (round >= list.size() || total >= size) continue;
            order.push_back(list[round]);
            total += list[round]->bytes.size();
            any = true;
        }
        if (!any) break;
    }

    GamePackage package;
    package.resources = order.size();
    auto& v = package.bytes;
    const auto put32 = [&v](std::size_t pos, std::uint32_t x) {
        for (int i = 0; i < 4; ++i) v[pos + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(x >> (8 * i));
    };
    const std::size_t index_size = 4 + 32 * order.size();
    v.assign(96 + total + index_size, 0);
    std::memcpy(v.data(), "DBPF", 4);
    put32(0x04, 2);
    put32(0x24, static_cast<std::uint32_t>(order.size()));
    put32(0x2C, static_cast<std::uint32_t>(index_size));
    put32(0x3C, 3);
    put32(0x40, static_cast<std::uint32_t>(96 + total));
    std::size_t at = 96, record = 96 + total + 4;
    for (std::size_t i = 0; i < order.size(); ++i, record += 32) {
        const auto& data = order[i]->bytes;
        if (!data.empty()) std::memcpy(v.data() + at, data.data(), data.size());
        const std::uint64_t instance = static_cast<std::uint64_t>(i) * 0x9E3779B97F4A7C15ull;
        const auto length = static_cast<std::uint32_t>(data.size());
        put32(record, game_resource_type(order[i]->kind));
        put32(record + 4, 0);
        put32(record + 8, static_cast<std::uint32_t>(instance >> 32));
        put32(record + 12, static_cast<std::uint32_t>(instance));
        put32(record + 16, static_cast<std::uint32_t>(at));
        put32(record + 20, length | 0x80000000u);
        put32(record + 24, length);
        put32(record + 28, 0x00010000);
        at += data.size();
    }
    return package;
}

}  // namespace bench
