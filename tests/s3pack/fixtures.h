// What the Sims3Pack tests share: resources of small packages, manifest blocks, the container builder.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "builders.h"

namespace s3pack::test {

using support::Bytes;
using support::bytes_of;

// One resource of a hand-built package.
struct Resource {
    Bytes stored;
    std::uint32_t mem_size;
    bool compressed;
    std::uint32_t type = 0x220557DA;
    std::uint32_t group = 0;
    std::uint64_t instance = 1;
};

// A plain stored resource.
inline Resource plain(std::string_view s, std::uint64_t instance = 1) {
    return Resource{bytes_of(s), static_cast<std::uint32_t>(s.size()), false, 0x220557DA, 0, instance};
}

// A compressed resource: 13 stored bytes that expand to "abc" 100 times.
inline Resource compressed_abc(std::uint64_t instance = 2) {
    return Resource{Bytes{0x10, 0xFB, 0x00, 0x01, 0x2C, 0xC7, 0x00, 0x02, 0x24, 0x61, 0x62, 0x63, 0xFC},
                    300,
                    true,
                    0x220557DA,
                    0,
                    instance};
}

// A package: 96-byte header, the resources back to back, an index with flags
// 0 (32-byte records). With magic "DBPP" the header holds nothing but the magic.
inline Bytes make_package(const std::vector<Resource>& resources, const char* magic = "DBPF") {
    support::PackageBuilder builder;
    builder.magic = magic;
    builder.header_fields = std::strcmp(magic, "DBPF") == 0;
    for (const Resource& r : resources) {
        builder.add(r.stored, r.mem_size, r.compressed ? 0xFFFF : 0x0000, support::Key{r.type, r.group, r.instance});
    }
    return builder.build();
}

// A manifest block with the usual elements.
inline std::string block(const std::string& name, std::int64_t offset, std::int64_t length) {
    return "<PackagedFile><Name>" + name + "</Name><Offset>" + std::to_string(offset) + "</Offset><Length>" +
           std::to_string(length) + "</Length><Crc>0</Crc></PackagedFile>";
}

inline const std::string HEAD = "<?xml version=\"1.0\"?><Sims3Package><Title>t</Title>";

// A whole container.
using Container = support::Sims3PackBuilder;

}  // namespace s3pack::test
