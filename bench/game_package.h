// A package of the game-like corpus: its resources, the kinds taking turns, under a type per kind.
//
// The layout is the plain one the other package benchmarks write: a 96-byte
// header (version 2.0, index version 3), the resources' bytes stored
// uncompressed, then a flags-0 index of 32-byte records. Resources are taken
// from build_game_corpus with an equal share of the size for each kind asked
// for (all six unless told), one of each kind in turn, until `size` bytes of resources are in (the last one whole,
// so a package may pass `size` by one resource; when a kind runs out the
// others go on).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "builders.h"
#include "game_corpus.h"

namespace bench {

// An arbitrary type number per kind.
inline std::uint32_t game_resource_type(ContentKind kind) { return 0x6A410000u + static_cast<std::uint32_t>(kind); }

struct GamePackage {
    std::vector<std::uint8_t> bytes;
    std::size_t resources = 0;
};

inline GamePackage make_game_package(std::size_t size, std::span<const ContentKind> kinds = game_kinds) {
    const Corpus corpus = build_game_corpus(size / kinds.size() + 1, kinds);
    std::vector<std::vector<const Buffer*>> by_kind(kinds.size());
    for (const auto& b : corpus.buffers) {
        for (std::size_t k = 0; k < kinds.size(); ++k)
            if (b.kind == kinds[k]) by_kind[k].push_back(&b);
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
    support::PackageBuilder builder;
    builder.data.reserve(total);
    for (std::size_t i = 0; i < order.size(); ++i) {
        const auto& data = order[i]->bytes;
        const std::uint64_t instance = static_cast<std::uint64_t>(i) * 0x9E3779B97F4A7C15ull;
        builder.add_plain(data, support::Key{game_resource_type(order[i]->kind), 0, instance});
    }
    package.bytes = builder.build();
    return package;
}

}  // namespace bench
