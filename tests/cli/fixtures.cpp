// Small packages and Sims3Packs built byte by byte for the tests.
#include "fixtures.h"

#include <cinttypes>
#include <cstdio>
#include <stdexcept>

#include "codec/codec.h"
#include "s3pack/crc64.h"

namespace fixtures {

namespace {

void append_le32(bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void append_le16(bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void append_text(bytes& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }

bytes encode(const bytes& data) {
    bytes out(data.size() + 64);
    std::uint8_t* end =
        codec::compress(data.data(), data.data() + data.size(), out.data(), out.data() + out.size(), false);
    if (end == nullptr) throw std::runtime_error("fixture resource does not compress");
    out.resize(static_cast<std::size_t>(end - out.data()));
    return out;
}

struct Stored {
    bytes bytes_;
    std::uint32_t mem_size;
    bool compressed;
};

}  // namespace

void put_le32(bytes& b, std::size_t pos, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.at(pos + static_cast<std::size_t>(i)) = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t get_le32(const bytes& b, std::size_t pos) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(b.at(pos + static_cast<std::size_t>(i))) << (8 * i);
    return v;
}

static bytes layout(const std::vector<Resource>& resources, const std::vector<Stored>& stored) {
    bytes out(96, 0);
    out[0] = 'D';
    out[1] = 'B';
    out[2] = 'P';
    out[3] = 'F';
    put_le32(out, 0x04, 2);
    put_le32(out, 0x24, static_cast<std::uint32_t>(resources.size()));
    put_le32(out, 0x3C, 3);
    std::vector<std::uint32_t> offsets;
    for (const Stored& s : stored) {
        offsets.push_back(static_cast<std::uint32_t>(out.size()));
        out.insert(out.end(), s.bytes_.begin(), s.bytes_.end());
    }
    const std::uint32_t index_offset = static_cast<std::uint32_t>(out.size());

    // The most compact layout: a key field that every record shares with the
    // first is written once in the index header.
    std::uint32_t flags = 0;
    if (!resources.empty()) {
        flags = 7;
        for (const Resource& r : resources) {
            if (r.type != resources[0].type) flags &= ~1u;
            if (r.group != resources[0].group) flags &= ~2u;
            if ((r.instance >> 32) != (resources[0].instance >> 32)) flags &= ~4u;
        }
    }
    append_le32(out, flags);
    if (!resources.empty()) {
        if (flags & 1) append_le32(out, resources[0].type);
        if (flags & 2) append_le32(out, resources[0].group);
        if (flags & 4) append_le32(out, static_cast<std::uint32_t>(resources[0].instance >> 32));
    }
    for (std::size_t i = 0; i < resources.size(); ++i) {
        const Resource& r = resources[i];
        if (!(flags & 1)) append_le32(out, r.type);
        if (!(flags & 2)) append_le32(out, r.group);
        if (!(flags & 4)) append_le32(out, static_cast<std::uint32_t>(r.instance >> 32));
        append_le32(out, static_cast<std::uint32_t>(r.instance));
        append_le32(out, offsets[i]);
        append_le32(out, static_cast<std::uint32_t>(stored[i].bytes_.size()) | 0x80000000u);
        append_le32(out, stored[i].mem_size);
        append_le16(out, stored[i].compressed ? 0xFFFF : 0x0000);
        append_le16(out, 1);
    }
    put_le32(out, 0x2C, static_cast<std::uint32_t>(out.size() - index_offset));
    put_le32(out, 0x40, index_offset);
    return out;
}

bytes package(const std::vector<Resource>& resources) {
    std::vector<Stored> stored;
    for (const Resource& r : resources) {
        if (r.compressed) {
            stored.push_back({encode(r.data), static_cast<std::uint32_t>(r.data.size()), true});
        } else {
            stored.push_back({r.data, static_cast<std::uint32_t>(r.data.size()), false});
        }
    }
    return layout(resources, stored);
}

bytes corrupt_package() {
    Resource r;
    r.data = bytes(100, 0);
    return layout({r}, {Stored{bytes(16, 0), 100, true}});
}

bytes compressible(std::size_t n, std::uint8_t seed) {
    const std::string words = "the quick brown fox jumps over the lazy dog; ";
    bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(words[(i + seed) % words.size()]);
    return b;
}

bytes incompressible(std::size_t n, std::uint32_t seed) {
    bytes b(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b[i] = static_cast<std::uint8_t>(x);
    }
    return b;
}

static const char* const MANIFEST_HEAD =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
    "<Sims3Package Type=\"Object\" SubType=\"0x00000000\">\r\n"
    "  <ArchiveVersion>1.4</ArchiveVersion>\r\n"
    "  <DisplayName>Chair \xC3\xBC</DisplayName>\r\n  ";

static bytes container(const std::string& manifest, const bytes& data) {
    bytes out;
    append_le32(out, 7);
    append_text(out, "TS3Pack");
    out.push_back(1);
    out.push_back(1);
    append_le32(out, static_cast<std::uint32_t>(manifest.size()));
    append_text(out, manifest);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

bytes s3pack(const std::vector<Packaged>& files, bool canonical) {
    std::string manifest = MANIFEST_HEAD;
    bytes data;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const Packaged& f = files[i];
        char crc[32];
        std::snprintf(crc, sizeof crc, "%" PRIX64, canonical ? s3pack::S3PackCRC64(f.data) : std::uint64_t{0});
        const std::string length = std::to_string(f.data.size());
        const std::string offset = std::to_string(data.size());
        if (!canonical && i > 0) manifest += "\r\n  ";
        manifest += "<PackagedFile>\r\n    <Name>" + f.name + "</Name>\r\n    <Length>" + length +
                    "</Length>\r\n    <Offset>" + offset + "</Offset>\r\n    <Crc>" + crc + "</Crc>\r\n    <Guid>0x" +
                    std::to_string(1000 + i) + "</Guid>\r\n  </PackagedFile>";
        data.insert(data.end(), f.data.begin(), f.data.end());
    }
    manifest += "\r\n</Sims3Package>";
    if (canonical) manifest.append(8, '\0');
    return container(manifest, data);
}

bytes s3pack_without_blocks() {
    return container(std::string(MANIFEST_HEAD) + "\r\n</Sims3Package>", compressible(300, 1));
}

}  // namespace fixtures
