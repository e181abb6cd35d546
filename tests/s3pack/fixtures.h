// Small Sims3Packs and packages built byte by byte for the tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dbpf/bytes.h"

namespace s3pack::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline void append(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }
inline void append(Bytes& out, const Bytes& b) { out.insert(out.end(), b.begin(), b.end()); }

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
    return Resource{bytes(s), static_cast<std::uint32_t>(s.size()), false, 0x220557DA, 0, instance};
}

// A compressed resource: 13 stored bytes that expand to "abc" 100 times.
inline Resource compressed_abc(std::uint64_t instance = 2) {
    return Resource{Bytes{0x10, 0xFB, 0x00, 0x01, 0x2C, 0xC7, 0x00, 0x02, 0x24, 0x61, 0x62, 0x63, 0xFC}, 300, true,
                    0x220557DA, 0, instance};
}

// A package: 96-byte header, the resources back to back, an index with flags
// 0 (32-byte records). With magic "DBPP" the header holds nothing but the magic.
inline Bytes make_package(const std::vector<Resource>& resources, const char* magic = "DBPF") {
    Bytes pkg(96, 0);
    std::vector<std::uint32_t> offsets;
    for (const auto& r : resources) {
        offsets.push_back(static_cast<std::uint32_t>(pkg.size()));
        append(pkg, r.stored);
    }
    const auto index_offset = static_cast<std::uint32_t>(pkg.size());
    dbpf::append_le32(pkg, 0);
    for (std::size_t i = 0; i < resources.size(); ++i) {
        const auto& r = resources[i];
        dbpf::append_le32(pkg, r.type);
        dbpf::append_le32(pkg, r.group);
        dbpf::append_le32(pkg, static_cast<std::uint32_t>(r.instance >> 32));
        dbpf::append_le32(pkg, static_cast<std::uint32_t>(r.instance));
        dbpf::append_le32(pkg, offsets[i]);
        dbpf::append_le32(pkg, static_cast<std::uint32_t>(r.stored.size()) | 0x80000000u);
        dbpf::append_le32(pkg, r.mem_size);
        dbpf::append_le16(pkg, r.compressed ? 0xFFFF : 0x0000);
        dbpf::append_le16(pkg, 1);
    }
    std::memcpy(pkg.data(), magic, 4);
    if (std::strcmp(magic, "DBPF") == 0) {
        dbpf::store_le32(pkg.data() + 0x04, 2);
        dbpf::store_le32(pkg.data() + 0x24, static_cast<std::uint32_t>(resources.size()));
        dbpf::store_le32(pkg.data() + 0x2C, static_cast<std::uint32_t>(pkg.size()) - index_offset);
        dbpf::store_le32(pkg.data() + 0x3C, 3);
        dbpf::store_le32(pkg.data() + 0x40, index_offset);
    }
    return pkg;
}

// A manifest block with the usual elements.
inline std::string block(const std::string& name, std::int64_t offset, std::int64_t length) {
    return "<PackagedFile><Name>" + name + "</Name><Offset>" + std::to_string(offset) + "</Offset><Length>" +
           std::to_string(length) + "</Length><Crc>0</Crc></PackagedFile>";
}

inline const std::string HEAD = "<?xml version=\"1.0\"?><Sims3Package><Title>t</Title>";

// A whole container.
struct Container {
    std::string manifest;
    Bytes data;
    std::int32_t magic_length = 7;
    std::string magic = "TS3Pack";
    std::uint16_t header_word = 0x0101;
    std::optional<std::uint32_t> manifest_length;  // the real length when not given

    Bytes build() const {
        Bytes out;
        dbpf::append_le32(out, static_cast<std::uint32_t>(magic_length));
        append(out, std::string_view(magic).substr(0, 7));
        dbpf::append_le16(out, header_word);
        dbpf::append_le32(out, manifest_length.value_or(static_cast<std::uint32_t>(manifest.size())));
        append(out, manifest);
        append(out, data);
        return out;
    }
};

}  // namespace s3pack::test
